// The atomics' results on one thread: what each returns and leaves behind, signed wrap-around,
// the float order of zeros and NaN, and compare-exchange by bits. Contention is the launch test's.
#include <gtest/gtest.h>
#include <qel_sim/kernel.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using qel_sim::AtomicAdd;
using qel_sim::AtomicCompareExchange;
using qel_sim::AtomicExchange;
using qel_sim::AtomicMax;
using qel_sim::AtomicMin;

// Runs short chains of atomic calls on a local variable and compares results and cell contents
// with values worked out by hand. The integer tests are instantiated once for each type in
// IntegerTypes, so their literals must fit signed and unsigned types alike. The float tests are
// plain tests and go through BitsOf where == cannot tell two results apart. Within a chain each
// call starts from what the previous one left, so the order of calls matters; no state passes
// between tests.
template <class T>
class SdkAtomicInteger : public ::testing::Test {};

using IntegerTypes = ::testing::Types<int32_t, uint32_t, int64_t, uint64_t, long long, unsigned long long>;
// Where int64_t is long, long long is a distinct type of the same width, so the list covers both
// for overload and template selection.
TYPED_TEST_SUITE(SdkAtomicInteger, IntegerTypes);

TYPED_TEST(SdkAtomicInteger, EachOperationReturnsTheOldValue)
{
    using T = TypeParam;
    T cell = 40;
    EXPECT_EQ(T{40}, AtomicAdd(&cell, 2));
    EXPECT_EQ(T{42}, cell);
    // Min and max each meet an operand that loses and one that wins: 50 leaves 42 in place, 7
    // replaces it.
    EXPECT_EQ(T{42}, AtomicMin(&cell, 50));
    EXPECT_EQ(T{42}, cell);
    EXPECT_EQ(T{42}, AtomicMin(&cell, 7));
    EXPECT_EQ(T{7}, cell);
    EXPECT_EQ(T{7}, AtomicMax(&cell, 3));
    EXPECT_EQ(T{7}, cell);
    EXPECT_EQ(T{7}, AtomicMax(&cell, 90));
    EXPECT_EQ(T{90}, cell);
    EXPECT_EQ(T{90}, AtomicExchange(&cell, 11));
    EXPECT_EQ(T{11}, cell);
    EXPECT_EQ(T{11}, AtomicCompareExchange(&cell, 12, 99));  // no match: left alone
    EXPECT_EQ(T{11}, cell);
    EXPECT_EQ(T{11}, AtomicCompareExchange(&cell, 11, 99));
    EXPECT_EQ(T{99}, cell);
}

TYPED_TEST(SdkAtomicInteger, AddWrapsAroundAtTheTypesEnds)
{
    using T = TypeParam;
    T cell = std::numeric_limits<T>::max();
    // For int32_t, 2147483647 + 1 gives -2147483648; for uint32_t, 4294967295 + 1 gives 0, which
    // is lowest() there.
    EXPECT_EQ(std::numeric_limits<T>::max(), AtomicAdd(&cell, 1));
    EXPECT_EQ(std::numeric_limits<T>::lowest(), cell);
    // Adding the all-ones pattern is subtracting one, for signed and unsigned types alike.
    EXPECT_EQ(std::numeric_limits<T>::lowest(), AtomicAdd(&cell, static_cast<T>(~T{0})));
    EXPECT_EQ(std::numeric_limits<T>::max(), cell);
}

TYPED_TEST(SdkAtomicInteger, MinAndMaxCompareInTheTypesOwnOrder)
{
    using T = TypeParam;
    // Zero exposes a comparison of the wrong signedness: read as unsigned, the signed lowest would
    // exceed 0 and min would keep 0; read as signed, the unsigned maximum would be -1 and max
    // would keep 0.
    T cell = 0;
    AtomicMin(&cell, std::numeric_limits<T>::lowest());
    EXPECT_EQ(std::numeric_limits<T>::lowest(), cell);
    AtomicMax(&cell, std::numeric_limits<T>::max());
    EXPECT_EQ(std::numeric_limits<T>::max(), cell);
}

uint32_t BitsOf(float f)
{
    uint32_t bits;
    // Copying the bytes keeps the sign of a zero and the payload of a NaN, and avoids reading a
    // float through an integer pointer.
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

TEST(SdkAtomicFloat, EachOperationReturnsTheOldValue)
{
    float cell = 1.5f;
    EXPECT_EQ(1.5f, AtomicAdd(&cell, 0.25f));
    EXPECT_EQ(1.75f, cell);
    EXPECT_EQ(1.75f, AtomicMin(&cell, -3.0f));
    EXPECT_EQ(-3.0f, cell);
    EXPECT_EQ(-3.0f, AtomicMax(&cell, 8.0f));
    EXPECT_EQ(8.0f, cell);
    EXPECT_EQ(8.0f, AtomicMax(&cell, 2.0f));
    EXPECT_EQ(8.0f, cell);
    EXPECT_EQ(8.0f, AtomicExchange(&cell, -0.5f));
    EXPECT_EQ(-0.5f, cell);
    EXPECT_EQ(-0.5f, AtomicCompareExchange(&cell, -0.5f, 4.0f));
    EXPECT_EQ(4.0f, cell);
}

TEST(SdkAtomicFloat, AddOverflowsToInfinity)
{
    float cell = std::numeric_limits<float>::max();
    AtomicAdd(&cell, std::numeric_limits<float>::max());
    EXPECT_EQ(INFINITY, cell);
    // Infinity minus infinity is NaN, which EXPECT_EQ could not match, hence isnan.
    AtomicAdd(&cell, -INFINITY);
    EXPECT_TRUE(std::isnan(cell));
}

TEST(SdkAtomicFloat, MinAndMaxOrderZerosAndSkipNan)
{
    struct Case {
        const char* what;
        bool min;
        float stored;
        float value;
        uint32_t resultBits;
    };
    // Zeros and NaN appear in both operand orders, since the result must not depend on which one
    // is already in the cell.
    const Case cases[] = {
        {"min(+0, -0) is -0", true, 0.0f, -0.0f, BitsOf(-0.0f)},
        {"min(-0, +0) is -0", true, -0.0f, 0.0f, BitsOf(-0.0f)},
        {"max(-0, +0) is +0", false, -0.0f, 0.0f, BitsOf(0.0f)},
        {"max(+0, -0) is +0", false, 0.0f, -0.0f, BitsOf(0.0f)},
        {"min(NaN, 1) is 1", true, NAN, 1.0f, BitsOf(1.0f)},
        {"max(NaN, -1) is -1", false, NAN, -1.0f, BitsOf(-1.0f)},
        {"min(1, NaN) is 1", true, 1.0f, NAN, BitsOf(1.0f)},
        {"max(1, NaN) is 1", false, 1.0f, NAN, BitsOf(1.0f)},
        {"min(-inf, 0) is -inf", true, -INFINITY, 0.0f, BitsOf(-INFINITY)},
        {"max(+inf, 0) is +inf", false, INFINITY, 0.0f, BitsOf(INFINITY)},
    };
    for (const Case& c : cases) {
        float cell = c.stored;
        float old = c.min ? AtomicMin(&cell, c.value) : AtomicMax(&cell, c.value);
        // A stored NaN must come back unchanged, and == would reject it even then.
        EXPECT_EQ(BitsOf(c.stored), BitsOf(old)) << c.what;
        EXPECT_EQ(c.resultBits, BitsOf(cell)) << c.what;
    }
}

TEST(SdkAtomicFloat, CompareExchangeMatchesBits)
{
    float cell = 0.0f;
    // -0 equals +0 as a value but not as bits: no exchange.
    EXPECT_EQ(BitsOf(0.0f), BitsOf(AtomicCompareExchange(&cell, -0.0f, 5.0f)));
    EXPECT_EQ(BitsOf(0.0f), BitsOf(cell));
    // A NaN never equals itself as a value, but its own bits match.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cell = nan;
    EXPECT_EQ(BitsOf(nan), BitsOf(AtomicCompareExchange(&cell, nan, 5.0f)));
    EXPECT_EQ(5.0f, cell);
}

}  // namespace
