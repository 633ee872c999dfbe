// The library's comparison of outputs as its report gives it (QelCompareReport): the rules
// themselves are pinned by the hand-computed reports of tests/qel/cli_table.py, which qel compare
// prints from this report; here the request and the report's own members.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"
#include "qel_profiling_elements.h"

namespace {

using nlohmann::json;

// Writes the raw bytes of the floats in host byte order with no header, so a file's element count
// is its size divided by four. Paths are relative, so each test makes its ScopedWorkDir before the
// first call.
void WriteFloats(const std::string& path, const std::vector<float>& values)
{
    qel_test::WriteFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

// Sends the request as JSON text and parses the reply. The string from dump() lives until the
// whole expression ends, so its pointer holds during the call. A reply that is not JSON makes
// parse throw, which fails the test.
json Compare(const json& request) { return json::parse(QelCompareReport(request.dump().c_str())); }

// Two of four elements differ: index 1 (2 against 2.5) and index 3 (0 against 4). Each expected
// number below follows from these two pairs.
TEST(CompareReport, ReportsMismatchesAndTheLargestErrors)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("got.bin", {1, 2, 3, 0});
    WriteFloats("want.bin", {1, 2.5, 3, 4});
    // A "listed" of 1 caps only the list under "first"; the mismatch count still covers both
    // differing elements.
    const json r = Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", "float32"}, {"listed", 1}});
    ASSERT_TRUE(r.at("ok").get<bool>()) << r.dump();
    EXPECT_EQ(r.at("count"), 4);
    EXPECT_EQ(r.at("mismatches"), 2);
    EXPECT_FALSE(r.at("passed").get<bool>());
    EXPECT_EQ(r.at("max_abs"), json::parse(R"({"value": 4.0, "text": "4", "index": 3})"));
    // The relative error divides by the wanted value: 4 / 4 = 1 at index 3 beats 0.5 / 2.5 = 0.2
    // at index 1.
    EXPECT_EQ(r.at("max_rel"), json::parse(R"({"value": 1.0, "index": 3})"));
    // The difference is got minus want, hence 2 - 2.5 = -0.5 with its sign.
    EXPECT_EQ(r.at("first"), json::parse(R"([{"index": 1, "got": "2", "want": "2.5", "diff": "-0.5"}])"));
    EXPECT_EQ(r.at("rule"), "exactly equal (-0 = +0, NaN = NaN)");
    // The type may also be given by its code, here 9 for float32. The largest error is exactly 4,
    // so passing with an "atol" of 4 shows that the bound is inclusive.
    const json within = Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", 9}, {"atol", 4}, {"count", 4}});
    EXPECT_TRUE(within.at("passed").get<bool>()) << within.dump();
}

TEST(CompareReport, InfiniteRelativeErrorIsText)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("got.bin", {1});
    WriteFloats("want.bin", {0});
    // Got 1 against want 0 divides by zero. JSON has no number for infinity, so the value is the
    // string "inf" and a reader must accept either type.
    EXPECT_EQ(Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", "float32"}}).at("/max_rel/value"_json_pointer),
              "inf");
}

TEST(CompareReport, RefusesABadRequestOrAMissingFile)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("f.bin", {1});
    // Built from the table rather than written out, so the expected message stays right when an
    // element type is added.
    std::string names;  // the element types of the library's table, as its messages list them
    const json table = json::parse(QelDtypeTable());
    for (const json& t : table.at("dtypes")) {
        names += (names.empty() ? "" : ", ") + t.at("name").get<std::string>();
    }
    struct Row {
        json request;
        std::string message;
    };
    // Each request has a single fault and is otherwise complete, so the message can only come from
    // the check under test. The file holds 4 bytes, one whole element of either type used here.
    const Row rows[] = {
        {{{"want", "f.bin"}, {"dtype", "float32"}}, "the request needs \"got\", a file path"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "half"}}, "the request needs \"dtype\" (" + names + ")"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "int32"}, {"ulp", 1}},
         "\"ulp\" applies to float types only, not int32"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "int32"}, {"rtol", -1}}, "\"rtol\" must be a number >= 0"},
        {{{"got", "none.bin"}, {"want", "f.bin"}, {"dtype", "int32"}}, "none.bin does not exist"},
        {{{"got", "f.bin"}, {"want", "."}, {"dtype", "int32"}}, ". is not a regular file"},
    };
    for (const Row& row : rows) {
        const json r = Compare(row.request);
        EXPECT_FALSE(r.at("ok").get<bool>()) << row.request.dump();
        EXPECT_EQ(r.at("/error/message"_json_pointer), row.message);
    }
    // A null request still gets a JSON report with "ok" false, not a null pointer or a crash.
    EXPECT_FALSE(json::parse(QelCompareReport(nullptr)).at("ok").get<bool>());
}

// The element texts that hosts print (qel show) are the report's: the same value gives the same
// text through QelDecodeElement and QelFormatElement as in QelCompareReport's "got".
TEST(ElementText, IsTheTextOfTheReport)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("got.bin", {0.1f, -3.0f, 1e-45f});
    WriteFloats("want.bin", {0, 0, 0});
    // Every wanted value is 0, so all three elements mismatch and appear in "first" in file order,
    // without a "listed" in the request.
    const json first = Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", "float32"}}).at("first");
    const float values[] = {0.1f, -3.0f, 1e-45f};
    // Stops the test here if an element is absent, since the loop indexes the list by k.
    ASSERT_EQ(first.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        QelElementValue v{};
        ASSERT_EQ(QelDecodeElement(QEL_DTYPE_FLOAT32, &values[k], &v), 0);
        char text[QEL_ELEMENT_TEXT_MAX];
        const int n = QelFormatElement(QEL_DTYPE_FLOAT32, &v, text, sizeof(text));
        EXPECT_EQ(std::string(text), first[k].at("got").get<std::string>());
        // The returned length leaves out the terminating zero, as snprintf does.
        EXPECT_EQ(n, static_cast<int>(std::string(text).size()));
    }
}

TEST(ElementText, DecodesByKindAndWritesLikeSnprintf)
{
    struct Row {
        uint32_t dtype;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Bytes stand in memory order, low byte first: {0x01, 0x3C} is the half 0x3C01, which is 1 +
    // 1/1024 = 1.0009765625 and prints as 1.001.
    const Row rows[] = {
        {QEL_DTYPE_INT8, {0x80}, "-128"},
        {QEL_DTYPE_INT64, std::vector<uint8_t>(8, 0xFF), "-1"},
        {QEL_DTYPE_UINT64, std::vector<uint8_t>(8, 0xFF), "18446744073709551615"},
        {QEL_DTYPE_FLOAT16, {0x01, 0x3C}, "1.001"},
        {QEL_DTYPE_FLOAT16, {0x00, 0xFC}, "-inf"},
        {QEL_DTYPE_FLOAT16, {0x00, 0x7E}, "nan"},
        {QEL_DTYPE_FLOAT32, {0x00, 0x00, 0x00, 0x80}, "-0"},
    };
    for (const Row& row : rows) {
        QelElementValue v{};
        ASSERT_EQ(QelDecodeElement(row.dtype, row.bytes.data(), &v), 0) << row.text;
        char text[QEL_ELEMENT_TEXT_MAX];
        EXPECT_EQ(QelFormatElement(row.dtype, &v, text, sizeof(text)), static_cast<int>(row.text.size()));
        EXPECT_EQ(std::string(text), row.text);
        // Cut short: as much as fits and a zero, the whole length returned; nothing at all for 0.
        char small[3] = {'x', 'x', 'x'};
        // A size of 2 leaves room for one character and the zero: "-128" becomes "-" while 4 is
        // returned, so a caller detects the cut by comparing the result with its size.
        EXPECT_EQ(QelFormatElement(row.dtype, &v, small, 2), static_cast<int>(row.text.size()));
        EXPECT_EQ(std::string(small), row.text.substr(0, 1));
        // With size 0 a null buffer is allowed, which lets a caller measure the text before
        // allocating.
        EXPECT_EQ(QelFormatElement(row.dtype, &v, nullptr, 0), static_cast<int>(row.text.size()));
    }
    // Starts with nonzero members so that the checks below prove a refused decode clears them
    // instead of leaving old values behind.
    QelElementValue v{1, 2, 3.0};
    const uint8_t byte = 1;
    EXPECT_EQ(QelDecodeElement(QEL_DTYPE_COUNT, &byte, &v), -1);
    EXPECT_EQ(v.u, 0u);
    EXPECT_EQ(v.f, 0.0);
    // Formatting reports an unknown type as -1, which no text length can be.
    EXPECT_EQ(QelFormatElement(QEL_DTYPE_COUNT, &v, nullptr, 0), -1);
    char text[QEL_ELEMENT_TEXT_MAX];
    EXPECT_EQ(QelFormatNumber(1e-6, 9, text, sizeof(text)), 5);
    EXPECT_EQ(std::string(text), "1e-06");
    EXPECT_EQ(QelFormatNumber(-INFINITY, 9, text, sizeof(text)), 4);
    EXPECT_EQ(std::string(text), "-inf");
}

// The place of an element as the run report and qel compare write it.
TEST(ElementText, PlacesAnIndexInItsShape)
{
    struct Row {
        uint64_t index;
        std::vector<uint64_t> shape;
        std::string text;
    };
    // The last dimension varies fastest. For 23 in {2, 3, 4}: 23 % 4 = 3 and 23 / 4 = 5, then 5 %
    // 3 = 2 and 5 / 3 = 1, giving [1, 2, 3]. An empty shape leaves the flat index.
    const Row rows[] = {
        {7, {}, "[7]"},
        {7, {8}, "[7]"},
        {7, {2, 4}, "[1, 3]"},
        {23, {2, 3, 4}, "[1, 2, 3]"},
        {UINT64_MAX, {}, "[18446744073709551615]"},
        {5, {0, 4}, "[1, 1]"},  // a dimension of 0 divides nothing
    };
    for (const Row& row : rows) {
        char text[128];
        EXPECT_EQ(QelIndexText(row.index, row.shape.data(), row.shape.size(), text, sizeof(text)),
                  static_cast<int>(row.text.size()));
        EXPECT_EQ(std::string(text), row.text);
    }
    char text[4];
    const uint64_t shape[] = {10, 10};
    // The full text "[9, 9]" has 6 characters; the buffer of 4 keeps three of them and the zero.
    EXPECT_EQ(QelIndexText(99, shape, 2, text, sizeof(text)), 6);
    EXPECT_EQ(std::string(text), "[9,");
    // A null shape is refused when the rank says there are dimensions to read.
    EXPECT_EQ(QelIndexText(1, nullptr, 1, text, sizeof(text)), -1);
}

}  // namespace
