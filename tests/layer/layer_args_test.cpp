// The argument block built from staged scalars alone: packing per dtype tag, the slot count, the
// binary16 and single-precision conversions, the L2 pairs and the slot limits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "layer.h"
#include "layer_test_util.h"

namespace {

using namespace qel_profiling;
using layer_test::FailureOf;

// Each tag in dtypes draws the next value from the one list that suits it, so the lists are
// shorter than dtypes. With the tags INT32, FLOAT16, INT64, UINT8 and the lists {255}, {-2, 7},
// {1.5}, the scalars are -2, 1.5, 7 and 255.
struct Scalars {
    std::vector<uint32_t> dtypes;
    std::vector<uint64_t> uintValues;
    std::vector<int64_t> intValues;
    std::vector<double> doubleValues;
};

using Slots = std::vector<uint64_t>;
// The first code past the table of element types: no type has it.
constexpr uint32_t UNKNOWN_TAG = QEL_DTYPE_COUNT;

class ArgumentBlock : public layer_test::LayerTest {
protected:
    // Stages the input and flow-table scalars and builds a block without any buffers; returns the
    // fatal message or "".
    std::string Build(const Scalars& input, const Scalars& flowTable = {})
    {
        // All eight lists are passed on each call, the empty ones with a count of 0, where data()
        // may be null.
        SaveInputScalarValue(input.dtypes.data(), Count(input.dtypes));
        SaveInputScalarValueUint(input.uintValues.data(), Count(input.uintValues));
        SaveInputScalarValueInt(input.intValues.data(), Count(input.intValues));
        SaveInputScalarValueDouble(input.doubleValues.data(), Count(input.doubleValues));
        SaveFtValue(flowTable.dtypes.data(), Count(flowTable.dtypes));
        SaveFtValueUint(flowTable.uintValues.data(), Count(flowTable.uintValues));
        SaveFtValueInt(flowTable.intValues.data(), Count(flowTable.intValues));
        SaveFtValueDouble(flowTable.doubleValues.data(), Count(flowTable.doubleValues));
        // After a refusal the run state is already clean, while a block that was built stays in
        // place. A test that builds again after a success therefore calls CleanAfterRun first.
        return FailureOf([] { CreateArgs(0, 0, 0); });
    }
    // Returned by value, so the slots can still be compared after a cleanup has emptied the run
    // state.
    Slots Built() const { return InspectRunState().args; }

    template <typename T>
    static uint32_t Count(const std::vector<T>& list)
    {
        return static_cast<uint32_t>(list.size());
    }
};

// A scalar of up to 32 bits takes half an 8-byte slot, the low half first; a 64-bit one takes a
// whole slot and leaves a half-filled slot before it as it is. Thus 1, 2, 3, 4, 5 become
// 0x0000000200000001, 0x0000000400000003 and 5. Narrow values are cut to their width and padded
// with zeros, so an int8 of -1 gives 0xFF and not a sign-extended half.
TEST_F(ArgumentBlock, PackingRulesPerTag)
{
    const struct {
        const char* name;
        Scalars scalars;
        Slots slots;
    } cases[] = {
        {"halves share a slot, a whole one starts a new slot",
         {{UINT32_TAG, UINT64_TAG, UINT32_TAG}, {1, 0x1122334455667788u, 3}, {}, {}},
         {1, 0x1122334455667788u, 3}},
        {"five bytes in three slots", {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {}, {}}, {0x0000000200000001u, 0x0000000400000003u, 5}},
        {"uint8 keeps the low 8 bits", {{UINT8_TAG}, {0x1FF}, {}, {}}, {0xFF}},
        {"int8 two's complement", {{INT8_TAG}, {}, {-1}, {}}, {0xFF}},
        {"uint16 keeps the low 16 bits", {{UINT16_TAG}, {0x12345}, {}, {}}, {0x2345}},
        {"int16 two's complement", {{INT16_TAG}, {}, {-2}, {}}, {0xFFFE}},
        {"uint32 keeps the low 32 bits", {{UINT32_TAG}, {0x1FFFFFFFFu}, {}, {}}, {0xFFFFFFFFu}},
        {"int32 two's complement", {{INT32_TAG}, {}, {-2}, {}}, {0xFFFFFFFEu}},
        {"int64 whole", {{INT64_TAG}, {}, {-2}, {}}, {0xFFFFFFFFFFFFFFFEu}},
        {"uint64 after a half", {{UINT8_TAG, UINT64_TAG}, {7, 8}, {}, {}}, {7, 8}},
        {"float32 nearest to 0.1", {{FLOAT32_TAG}, {}, {}, {0.1}}, {0x3DCCCCCDu}},
        {"float32 then float16", {{FLOAT32_TAG, FLOAT16_TAG}, {}, {}, {0.25, 1.5}}, {0x00003E003E800000u}},
        {"unknown tag takes a zero half and no value", {{UNKNOWN_TAG, UINT8_TAG}, {7}, {}, {}}, {0x0000000700000000u}},
        {"worked example scalars",
         {{INT32_TAG, FLOAT16_TAG, INT64_TAG, UINT8_TAG}, {255}, {-2, 7}, {1.5}},
         {0x00003E00FFFFFFFEu, 7, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Build(c.scalars), "");
        EXPECT_EQ(Built(), c.slots);
        EXPECT_EQ(InspectRunState().argSize, c.slots.size());
        // The count worked out from the tags alone must agree with the block actually packed, or
        // the two would disagree on the argument size.
        EXPECT_EQ(CalculateInputArgs(c.scalars.dtypes), c.slots.size());
        CleanAfterRun();
    }
}

// A half left open by a 64-bit scalar is not filled later: UINT8, INT64, UINT8, UINT8, UINT64
// needs one slot for the lone half, one whole, one for the two halves together and one whole,
// which makes 4. Unknown tags count as halves.
TEST_F(ArgumentBlock, SlotCountOfMixedTagsMatchesTheLayout)
{
    const struct {
        std::vector<uint32_t> dtypes;
        uint32_t slots;
    } cases[] = {
        {{}, 0},
        {{FLOAT16_TAG}, 1},
        {{FLOAT16_TAG, FLOAT16_TAG}, 1},
        {{FLOAT16_TAG, FLOAT16_TAG, FLOAT16_TAG}, 2},
        {{UINT64_TAG}, 1},
        {{UINT8_TAG, UINT64_TAG}, 2},
        {{UINT64_TAG, UINT8_TAG}, 2},
        {{UINT8_TAG, INT64_TAG, UINT8_TAG, UINT8_TAG, UINT64_TAG}, 4},
        {{INT64_TAG, INT64_TAG, UNKNOWN_TAG, UNKNOWN_TAG + 1}, 3},
    };
    for (const auto& c : cases) {
        Scalars scalars;
        scalars.dtypes = c.dtypes;
        // Each list gets one value per tag, enough for whatever mixture the case has, so no build
        // here can run out of values.
        scalars.uintValues.assign(c.dtypes.size(), 1);
        scalars.intValues.assign(c.dtypes.size(), 1);
        scalars.doubleValues.assign(c.dtypes.size(), 1.0);
        EXPECT_EQ(CalculateInputArgs(c.dtypes), c.slots);
        // An empty tag list counts 0 slots, but CreateArgs refuses a block without slots, so that
        // case checks the count alone.
        if (c.slots > 0) {
            ASSERT_EQ(Build(scalars), "");
            EXPECT_EQ(Built().size(), c.slots);
            CleanAfterRun();
        }
    }
}

// The flow-table scalars start a slot of their own: 0.25 (0x3E800000) does not move into the high
// half that the UINT8 scalar 255 left free.
TEST_F(ArgumentBlock, FlowTableScalarsComeAfterTheInputScalarsFromTheirOwnLists)
{
    ASSERT_EQ(Build({{INT32_TAG, FLOAT16_TAG, INT64_TAG, UINT8_TAG}, {255}, {-2, 7}, {1.5}},
                    {{FLOAT32_TAG}, {}, {}, {0.25}}),
              "");
    EXPECT_EQ(Built(), (Slots{0x00003E00FFFFFFFEu, 7, 0xFF, 0x3E800000u}));
    const RunStateView view = InspectRunState();
    // The cursors tell how many values each list gave up: one unsigned, two signed and one double
    // for the input, and a single double for the flow table.
    EXPECT_EQ(view.inputScalarValueUintIdx, 1u);
    EXPECT_EQ(view.inputScalarValueIntIdx, 2u);
    EXPECT_EQ(view.inputScalarValueDoubleIdx, 1u);
    EXPECT_EQ(view.ftValueDoubleIdx, 1u);
    EXPECT_EQ(view.ftValueUintIdx, 0u);
    CleanAfterRun();
    EXPECT_TRUE(InspectRunState().IsClean()) << "the cleanup must reset the cursors";
}

// The lists do not stand in for one another: the UINT16 flow-table tag fails although the signed
// list still holds a 5. In the case before it, UINT64 uses up the single unsigned value and UINT8
// finds none.
TEST_F(ArgumentBlock, ExhaustedValueListIsRefused)
{
    const struct {
        const char* name;
        Scalars input;
        Scalars flowTable;
    } cases[] = {
        {"input int", {{INT32_TAG, INT32_TAG}, {}, {1}, {}}, {}},
        {"input double", {{FLOAT16_TAG}, {}, {}, {}}, {}},
        {"input uint behind a whole slot", {{UINT64_TAG, UINT8_TAG}, {1}, {}, {}}, {}},
        {"flow-table uint", {}, {{UINT16_TAG}, {}, {5}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = Build(c.input, c.flowTable);
        // rfind from position 0 matches a prefix, which leaves the rest of the message open.
        EXPECT_EQ(message.rfind("scalar value list exhausted", 0), 0u) << message;
        EXPECT_TRUE(InspectRunState().IsClean());
    }
}

TEST_F(ArgumentBlock, SlotLimitIs127)
{
    Scalars scalars;
    scalars.dtypes.assign(127, UINT64_TAG);
    scalars.uintValues.assign(127, 3);
    ASSERT_EQ(Build(scalars), "");
    EXPECT_EQ(InspectRunState().argSize, 127u);
    CleanAfterRun();

    // One more whole slot makes 128, the first count that is refused.
    scalars.dtypes.push_back(UINT64_TAG);
    scalars.uintValues.push_back(3);
    EXPECT_EQ(Build(scalars), "Arg size is less than 0 or larger than 128!");
    EXPECT_TRUE(InspectRunState().IsClean());
    EXPECT_EQ(Build({}), "Arg size is less than 0 or larger than 128!") << "a block without any slot";
}

// Every slot is followed, behind the whole block, by a pair of all ones and zero, so n slots grow
// to 3n. Hence 42 scalars give 126 slots and still fit below the limit of 127.
TEST_F(ArgumentBlock, L2ModeAppendsOnePairPerSlot)
{
    SaveEnableL2(true);
    ASSERT_EQ(Build({{UINT8_TAG, UINT64_TAG}, {9, 10}, {}, {}}), "");
    EXPECT_EQ(Built(), (Slots{9, 10, ~0ull, 0, ~0ull, 0}));
    EXPECT_EQ(InspectRunState().argSize, 6u);
    CleanAfterRun();

    // The L2 switch is not staged again: it outlives CleanAfterRun, and the second block is
    // tripled too.
    Scalars scalars;
    scalars.dtypes.assign(42, UINT64_TAG);
    scalars.uintValues.assign(42, 1);
    ASSERT_EQ(Build(scalars), "");
    EXPECT_EQ(InspectRunState().argSize, 126u);
    EXPECT_EQ(Built().size(), 126u);
}

// Bits beyond the ten of the fraction are dropped. 1.00146484375 is 1 + 1.5/1024, so one unit
// remains and the result is 0x3C01; -2^-20 is 16 units of 2^-24, which gives 0x8010.
TEST(Binary16, InRangeValuesAreTruncatedAndTheRestAreProperPatterns)
{
    const struct {
        double value;
        uint16_t bits;
    } cases[] = {
        {0.0, 0x0000},
        {-0.0, 0x8000},
        {1.0, 0x3C00},
        {1.5, 0x3E00},
        {-2.0, 0xC000},
        {65504.0, 0x7BFF},
        {65535.0, 0x7BFF},            // below 65536: truncated, not infinity
        {1.00146484375, 0x3C01},      // truncated; rounding would give 0x3C02
        {std::ldexp(1.0, -14), 0x0400},  // smallest normal
        {65536.0, 0x7C00},
        {-1e10, 0xFC00},
        {1e300, 0x7C00},  // beyond the single-precision range as well
        {std::numeric_limits<double>::infinity(), 0x7C00},
        {-std::numeric_limits<double>::infinity(), 0xFC00},
        {std::ldexp(1.0, -15), 0x0200},   // subnormals in units of 2^-24
        {-std::ldexp(1.0, -20), 0x8010},
        {std::ldexp(1.0, -24), 0x0001},
        {std::ldexp(1.5, -24), 0x0001},   // truncated like the normal range
        {std::ldexp(1.0, -25), 0x0000},
        {-1e-30, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FloatToHalfBits(DoubleToFloat(c.value)), c.bits) << c.value;
    }
    for (const double nan : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}) {
        const uint16_t bits = FloatToHalfBits(DoubleToFloat(nan));
        // The mask covers the five exponent bits and the top fraction bit; the remaining payload
        // bits are not checked.
        EXPECT_EQ(bits & 0x7E00, 0x7E00) << std::hex << bits << ": a quiet NaN";
        EXPECT_EQ(bits & 0x8000, std::signbit(nan) ? 0x8000 : 0) << std::hex << bits;
    }
}

TEST(SinglePrecision, DoublesOutsideTheFloatRangeRoundLikeIeee)
{
    EXPECT_EQ(DoubleToFloat(0.1), 0.1f);
    // The excess of one part in 10^9 is less than half the spacing of floats near FLT_MAX, so the
    // nearest float is FLT_MAX itself. A plain cast of a double beyond the float range is
    // undefined in C++.
    EXPECT_EQ(DoubleToFloat(static_cast<double>(FLT_MAX) * (1 + 1e-9)), FLT_MAX);
    EXPECT_EQ(DoubleToFloat(-static_cast<double>(FLT_MAX) * (1 + 1e-9)), -FLT_MAX);
    EXPECT_EQ(DoubleToFloat(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(DoubleToFloat(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(DoubleToFloat(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
