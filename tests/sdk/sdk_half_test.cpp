// qel_sim::Half: FloatToHalf's rounding on every binary16 value and every midpoint between two,
// and the arithmetic and comparison operators against a reference of the test's own.
#include <gtest/gtest.h>
#include <qel_sim/kernel.h>

#include <cmath>
#include <vector>

namespace {

using qel_sim::FloatToHalf;
using qel_sim::Half;
using qel_sim::HalfToFloat;

constexpr uint16_t kPlusInf = 0x7C00;
constexpr uint16_t kMinusInf = 0xFC00;
constexpr uint16_t kMinusZero = 0x8000;
constexpr uint16_t kMaxFinite = 0x7BFF;  // 65504
constexpr uint16_t kQuietNan = 0x7E00;

bool IsNan(uint16_t bits)
{
    return (bits & 0x7C00u) == 0x7C00u && (bits & 0x3FFu) != 0;
}

// The value of a binary16 pattern of magnitude bits at most 0x7C00, with infinity counted as 65536:
// the value that rounding between the largest finite value and infinity goes by.
double Magnitude(uint16_t magnitudeBits)
{
    return magnitudeBits == kPlusInf ? 65536.0 : static_cast<double>(HalfToFloat(Half{magnitudeBits}));
}

// The binary16 value nearest to x, ties to the even pattern, found by searching the ordered
// magnitudes: a reference that shares no code with FloatToHalf. x must not be NaN.
uint16_t NearestHalf(double x)
{
    uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    double m = std::fabs(x);
    uint16_t low = 0;
    uint16_t high = kPlusInf;
    if (m >= Magnitude(kPlusInf)) {
        return static_cast<uint16_t>(sign | kPlusInf);
    }
    while (high - low > 1) {  // Magnitude(low) <= m < Magnitude(high)
        uint16_t mid = static_cast<uint16_t>((low + high) / 2);
        (Magnitude(mid) <= m ? low : high) = mid;
    }
    double below = m - Magnitude(low);
    double above = Magnitude(high) - m;
    uint16_t nearest = below < above ? low : above < below ? high : (low % 2 == 0 ? low : high);
    return static_cast<uint16_t>(sign | nearest);
}

TEST(SdkHalf, EveryValueSurvivesTheRoundTrip)
{
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        Half h{static_cast<uint16_t>(bits)};
        Half back = FloatToHalf(HalfToFloat(h));
        if (IsNan(h.bits)) {
            EXPECT_TRUE(IsNan(back.bits)) << std::hex << bits;
            EXPECT_EQ(h.bits & 0x8000u, back.bits & 0x8000u) << std::hex << bits;
        } else {
            EXPECT_EQ(h.bits, back.bits) << std::hex << bits;
        }
    }
}

TEST(SdkHalf, FloatToHalfRoundsEveryMidpointToEven)
{
    // Between each pair of neighbours (the last pair is the largest finite value and infinity), the
    // exact midpoint goes to the even pattern and the floats just beside it go to the nearer one.
    for (uint16_t low = 0; low < kPlusInf; ++low) {
        uint16_t high = static_cast<uint16_t>(low + 1);
        float mid = static_cast<float>((Magnitude(low) + Magnitude(high)) / 2);
        ASSERT_EQ(static_cast<double>(mid), (Magnitude(low) + Magnitude(high)) / 2) << "midpoint not exact";
        uint16_t even = low % 2 == 0 ? low : high;
        for (uint16_t sign : {uint16_t{0}, kMinusZero}) {
            float s = sign != 0 ? -1.0f : 1.0f;
            SCOPED_TRACE(testing::Message() << std::hex << "low 0x" << low << " sign 0x" << sign);
            EXPECT_EQ(sign | even, FloatToHalf(s * mid).bits);
            EXPECT_EQ(sign | low, FloatToHalf(s * std::nextafter(mid, 0.0f)).bits);
            EXPECT_EQ(sign | high, FloatToHalf(s * std::nextafter(mid, INFINITY)).bits);
        }
    }
}

TEST(SdkHalf, FloatToHalfEdgeValues)
{
    struct Case {
        float in;
        uint16_t out;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, kMinusZero},
        {1e-45f, 0x0000},             // a float subnormal is far below the smallest half
        {-1e-45f, kMinusZero},
        {std::ldexp(1.0f, -25), 0x0000},  // half the smallest subnormal: a tie, to even zero
        {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},  // the smallest normal
        {65504.0f, kMaxFinite},
        {65519.99f, kMaxFinite},
        {65520.0f, kPlusInf},         // a tie between 65504 (odd) and 65536: up, to infinity
        {1e30f, kPlusInf},
        {-1e30f, kMinusInf},
        {INFINITY, kPlusInf},
        {-INFINITY, kMinusInf},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, FloatToHalf(c.in).bits) << c.in;
    }
    EXPECT_TRUE(IsNan(FloatToHalf(NAN).bits));
}

Half H(float value)
{
    return FloatToHalf(value);
}

Half Bits(uint16_t bits)
{
    return Half{bits};
}

TEST(SdkHalf, ArithmeticRoundsToNearestEven)
{
    struct Case {
        const char* what;
        Half result;
        uint16_t expected;
    };
    const Case cases[] = {
        {"1 + 2", H(1) + H(2), 0x4200},
        {"2048 + 1 ties to even 2048", H(2048) + H(1), 0x6800},
        {"2048 + 3 ties to even 2052", H(2048) + H(3), 0x6802},
        {"65504 + 8 stays finite", H(65504) + H(8), kMaxFinite},
        {"65504 + 16 overflows", H(65504) + H(16), kPlusInf},
        {"65504 * 2 overflows", H(65504) * H(2), kPlusInf},
        {"-65504 * 2 overflows negative", H(-65504) * H(2), kMinusInf},
        {"-65504 - 65504", H(-65504) - H(65504), kMinusInf},
        {"smallest subnormal / 2 ties to zero", Bits(0x0001) / H(2), 0x0000},
        {"3 subnormal steps / 2 ties to 2", Bits(0x0003) / H(2), 0x0002},
        {"-smallest subnormal * 0.5", Bits(0x8001) * H(0.5f), kMinusZero},
        {"smallest normal - smallest subnormal", Bits(0x0400) - Bits(0x0001), 0x03FF},
        {"1 / 3", H(1) / H(3), 0x3555},
        {"1 / 0", H(1) / H(0), kPlusInf},
        {"1 / -0", H(1) / Bits(kMinusZero), kMinusInf},
        {"1 - 1 is +0", H(1) - H(1), 0x0000},
        {"-0 + -0", Bits(kMinusZero) + Bits(kMinusZero), kMinusZero},
        {"-0 + +0", Bits(kMinusZero) + H(0), 0x0000},
        {"-(+0)", -H(0), kMinusZero},
        {"-(-inf)", -Bits(kMinusInf), kPlusInf},
        {"-(1.5)", -H(1.5f), 0xBE00},
        {"-(NaN) flips only the sign", -Bits(kQuietNan), 0xFE00},
        {"+(1.5)", +H(1.5f), 0x3E00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.result.bits) << c.what;
    }
    for (Half nan : {H(0) / H(0), Bits(kPlusInf) - Bits(kPlusInf), Bits(kPlusInf) * H(0), Bits(kQuietNan) + H(1)}) {
        EXPECT_TRUE(IsNan(nan.bits)) << std::hex << nan.bits;
    }
}

TEST(SdkHalf, CompoundAssignmentEqualsTheOperator)
{
    const Half a = H(3.25f);
    const Half b = H(-0.375f);
    Half x = a;
    EXPECT_EQ(&x, &(x += b));
    EXPECT_EQ((a + b).bits, x.bits);
    x = a;
    x -= b;
    EXPECT_EQ((a - b).bits, x.bits);
    x = a;
    x *= b;
    EXPECT_EQ((a * b).bits, x.bits);
    x = a;
    x /= b;
    EXPECT_EQ((a / b).bits, x.bits);
    Half big = H(65504);
    big += big;
    EXPECT_EQ(kPlusInf, big.bits);
}

// Sums, differences and products of two finite halves are exact in double, so the reference rounds
// the exact result once. Every 61st and 67th pattern pairs up values from all binades of both signs.
TEST(SdkHalf, ArithmeticMatchesTheExactResultRoundedOnce)
{
    std::vector<uint16_t> finite;
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        if ((bits & 0x7C00u) != 0x7C00u) {
            finite.push_back(static_cast<uint16_t>(bits));
        }
    }
    uint64_t mismatches = 0;
    for (size_t i = 0; i < finite.size(); i += 61) {
        for (size_t j = 0; j < finite.size(); j += 67) {
            Half a{finite[i]};
            Half b{finite[j]};
            double x = HalfToFloat(a);
            double y = HalfToFloat(b);
            struct Op {
                char name;
                uint16_t got;
                double exact;
            };
            for (const Op& op : {Op{'+', (a + b).bits, x + y}, Op{'-', (a - b).bits, x - y},
                                 Op{'*', (a * b).bits, x * y}}) {
                uint16_t want = NearestHalf(op.exact);  // double gives zeros their IEEE sign too
                if (op.got != want) {
                    if (++mismatches <= 10) {
                        ADD_FAILURE() << std::hex << "0x" << a.bits << ' ' << op.name << " 0x" << b.bits << " gave 0x"
                                      << op.got << ", nearest is 0x" << want;
                    }
                }
            }
        }
    }
    EXPECT_EQ(0u, mismatches);
}

TEST(SdkHalf, ComparisonsCompareValues)
{
    struct Case {
        const char* what;
        Half a;
        Half b;
        bool eq, ne, lt, le, gt, ge;
    };
    const Half nan = Bits(kQuietNan);
    const Case cases[] = {
        {"1 vs 2", H(1), H(2), false, true, true, true, false, false},
        {"2 vs 1", H(2), H(1), false, true, false, false, true, true},
        {"1 vs 1", H(1), H(1), true, false, false, true, false, true},
        {"-0 vs +0", Bits(kMinusZero), H(0), true, false, false, true, false, true},
        {"NaN vs 1", nan, H(1), false, true, false, false, false, false},
        {"1 vs NaN", H(1), nan, false, true, false, false, false, false},
        {"NaN vs the same NaN", nan, nan, false, true, false, false, false, false},
        {"-inf vs -65504", Bits(kMinusInf), H(-65504), false, true, true, true, false, false},
        {"smallest subnormal vs 0", Bits(0x0001), H(0), false, true, false, false, true, true},
        {"-1 vs 1", H(-1), H(1), false, true, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.eq, c.a == c.b);
        EXPECT_EQ(c.ne, c.a != c.b);
        EXPECT_EQ(c.lt, c.a < c.b);
        EXPECT_EQ(c.le, c.a <= c.b);
        EXPECT_EQ(c.gt, c.a > c.b);
        EXPECT_EQ(c.ge, c.a >= c.b);
    }
}

}  // namespace
