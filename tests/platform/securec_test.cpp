// Tests of the bounds-checked function stand-ins: every violated constraint is refused with a
// non-zero result and leaves the destination as the contract says; valid calls do their work.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "securec.h"

namespace qel_test {
namespace {

// Checks memcpy_s, memset_s and snprintf_s by their return value and by the bytes they leave
// behind. The tests start mostly from buffers of known characters, so a byte that was written,
// zeroed or left alone can be told apart. This pattern of eight 'x' is const and copied by each
// test that uses it, so no test depends on what another one wrote.
const std::vector<char> FILLED(8, 'x');

TEST(MemcpyS, CopiesWithinTheDestination)
{
    std::vector<char> dest(FILLED);
    EXPECT_EQ(memcpy_s(dest.data(), dest.size(), "abcd", 4), EOK);
    EXPECT_EQ(std::string(dest.begin(), dest.end()), "abcdxxxx");
}

// Each row breaks one constraint. The expected bytes depend on whether the stated size can be
// used: with 8 the destination is zeroed, while with 0 or the largest size_t nothing may be
// written and the 'x' bytes stay.
TEST(MemcpyS, ViolationsAreRefused)
{
    const char src[16] = "0123456789abcde";
    struct {
        const char* name;
        // The size the call is told, not the real one: the buffer behind it holds 8 bytes in every
        // row.
        size_t destMax;
        const void* source;
        size_t count;
        bool zeroed;
    } cases[] = {
        {"count above the destination size", 8, src, 9, true},
        {"null source", 8, nullptr, 4, true},
        {"destination size beyond the maximum", static_cast<size_t>(-1), src, 4, false},
        {"count into an empty destination", 0, src, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, or the zeroes left by one row would satisfy the next.
        std::vector<char> dest(FILLED);
        EXPECT_NE(memcpy_s(dest.data(), c.destMax, c.source, c.count), EOK);
        EXPECT_EQ(dest, c.zeroed ? std::vector<char>(8, '\0') : FILLED);
    }
    EXPECT_NE(memcpy_s(nullptr, 8, src, 4), EOK);
}

TEST(MemcpyS, OverlapIsRefusedAndZeroesTheDestination)
{
    char buffer[16] = "0123456789abcde";
    // The source is bytes 0 to 7 and the destination bytes 2 to 9, so they share bytes 2 to 7.
    // Zeroing starts at the destination, which is why "01" in front of it survives.
    EXPECT_NE(memcpy_s(buffer + 2, 8, buffer, 8), EOK);
    EXPECT_EQ(std::string(buffer + 2, 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(buffer, 2), "01");
}

TEST(MemcpyS, NothingIntoAnEmptyDestinationSucceeds)
{
    // An empty tensor or output: a valid address with no room, nothing to copy.
    char byte = 'x';
    EXPECT_EQ(memcpy_s(&byte, 0, "a", 0), EOK);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(memcpy_s(&byte, 1, "a", 0), EOK);
}

TEST(MemsetS, FillsAndRefuses)
{
    std::vector<char> dest(FILLED);
    EXPECT_EQ(memset_s(dest.data(), dest.size(), 'z', 3), EOK);
    EXPECT_EQ(std::string(dest.begin(), dest.end()), "zzzxxxxx");
    // Too many: the whole destination is set, and the call fails.
    EXPECT_NE(memset_s(dest.data(), dest.size(), 0, 9), EOK);
    EXPECT_EQ(dest, std::vector<char>(8, '\0'));
    EXPECT_NE(memset_s(nullptr, 8, 0, 1), EOK);
    char byte = 'x';
    EXPECT_EQ(memset_s(&byte, 0, 0, 0), EOK);
    EXPECT_EQ(byte, 'x');
}

TEST(SnprintfS, FormatsWhatFits)
{
    char out[16];
    EXPECT_EQ(snprintf_s(out, sizeof(out), sizeof(out) - 1, "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(out, "42-ab");
    // Fifteen digits and the terminator fill the 16 bytes exactly, the longest output that is
    // still accepted.
    EXPECT_EQ(snprintf_s(out, sizeof(out), sizeof(out) - 1, "%015d", 7), 15);
}

// 12345 has five characters. In the first row the buffer has room for three and the terminator; in
// the second the buffer would do, but a count of 3 refuses it.
TEST(SnprintfS, OutputThatDoesNotFitIsRefused)
{
    struct {
        const char* name;
        size_t destMax;
        size_t count;
        const char* format;
        int value;
    } cases[] = {
        {"longer than the buffer", 4, 3, "%d", 12345},
        {"longer than count", 16, 3, "%d", 12345},
        {"width beyond the buffer", 8192, 8191, "%9000d", 1},
        {"width with flags", 8192, 8191, "%-#09000x", 1},
        {"precision of an integer", 8192, 8191, "%.9000d", 1},
        {"huge width", 8192, 8191, "%99999999999999999999d", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.destMax, 'x');
        EXPECT_EQ(snprintf_s(out.data(), c.destMax, c.count, c.format, c.value), -1);
        // The buffer was filled with 'x', so this terminator can only come from the refused call.
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(SnprintfS, PrecisionOfAStringIsOnlyAnUpperBound)
{
    char out[16];
    EXPECT_EQ(snprintf_s(out, sizeof(out), sizeof(out) - 1, "%.9000s", "abc"), 3);
    EXPECT_STREQ(out, "abc");
    // %g drops trailing zeros, so 1.0 takes one character whatever the precision.
    EXPECT_EQ(snprintf_s(out, sizeof(out), sizeof(out) - 1, "%.9000g", 1.0), 1);
    EXPECT_STREQ(out, "1");
}

TEST(SnprintfS, FloatPrecisionThatCannotFitIsRefused)
{
    std::vector<char> out(8192);
    // %f does write every decimal: 1.0 needs 2 + 9000 = 9002 characters here, above the 8191
    // allowed, and 2 + 100 = 102 in the next call.
    EXPECT_EQ(snprintf_s(out.data(), out.size(), out.size() - 1, "%.9000f", 1.0), -1);
    EXPECT_EQ(snprintf_s(out.data(), out.size(), out.size() - 1, "%.100f", 1.0), 102);
}

TEST(SnprintfS, BadArgumentsAreRefused)
{
    char out[8] = "xxxxxxx";
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%d", 1), -1);
    EXPECT_EQ(snprintf_s(out, 0, 0, "%d", 1), -1);
    EXPECT_EQ(out[0], 'x');
}

}  // namespace
}  // namespace qel_test
