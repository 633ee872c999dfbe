// Rendering of one printf record through the mini-language: each case is one record of a small
// workspace, decoded and rendered in memory, with the exact text it must produce.
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "workspace_encoder.h"

namespace {

using namespace qel_test;
using qel_profiling::PrintfConfig;

struct Rendered {
    std::string text;
    std::string error;
};

// Renders `format` with `args` as the one record of a one-core workspace. `declared` overrides the
// argument count of the print head (-1: the number of args).
Rendered RenderRecord(const std::string& format, const Args& args, int64_t declared = -1)
{
    // Room for one zero-filled argument head after the record, as a device's slot filler would be.
    const int64_t slot = static_cast<int64_t>(EncodeRecord(format, args).size()) + 32;
    WorkspaceDump dump(1, 64 + slot, slot);
    dump.AddRecord(0, 0, format, args);
    if (declared >= 0) {
        dump.SetRecordWord(0, 0, RECORD_ARGS_WORD, declared);
    }
    qel_profiling::WorkspaceData workspace = ViewsOf(dump.Bytes());
    std::ostringstream out;
    PrintfConfig config(false, "out");
    config.printfFile = &out;
    qel_profiling::DealEachPrint(workspace, 64, 64 + slot, config);
    return {out.str(), config.errorMessage};
}

struct RenderCase {
    const char* name;
    std::string format;
    Args args;
    std::string expected;
    std::string error = "";
    int64_t declared = -1;
};

std::ostream& operator<<(std::ostream& os, const RenderCase& c) { return os << c.name; }

class PrintfRender : public testing::TestWithParam<RenderCase> {};

TEST_P(PrintfRender, PrintsExactly)
{
    const RenderCase& c = GetParam();
    Rendered rendered = RenderRecord(c.format, c.args, c.declared);
    EXPECT_EQ(rendered.text, c.expected);
    EXPECT_EQ(rendered.error, c.error);
}

const std::string WIDEST(8190, ' ');

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintfRender,
    testing::Values(
        // Values, flags, width, precision.
        RenderCase{"ValuesJoinedByBlanks", "v=%d\n", {Int32s({1, -2, 3})}, "v=1 -2 3\n"},
        RenderCase{"Width", "%5d|", {Int32s({7})}, "    7|"},
        RenderCase{"ZeroFlag", "%05d", {Int32s({7})}, "00007"},
        RenderCase{"MinusFlagDropped", "%-5d", {Int32s({7})}, "    7"},
        RenderCase{"PlusAndBlankFlagsDropped", "%+ d", {Int32s({7})}, "7"},
        RenderCase{"Precision", "%.3d", {Int32s({7})}, "007"},
        RenderCase{"AlternateForm", "%#x %#o", {Uint32s({255}), Uint32s({8})}, "0xff 010"},
        // Percent signs.
        RenderCase{"PercentPercentBeforeConversion", "a%%b%d", {Int32s({1})}, "a%b1"},
        RenderCase{"PercentPercentAfterLastArgument", "%d%%\n", {Int32s({1})}, "1%\n"},
        RenderCase{"FourPercentsBecomeTwo", "%d%%%%", {Int32s({1})}, "1%%"},
        RenderCase{"OpenSpecificationEndedByPercent", "a%5%b%d", {Int32s({1})}, "a%b1"},
        RenderCase{"LoneTrailingPercentDropped", "a=%d b %", {Int32s({1}), Int32s({2})}, "a=1 b "},
        // Characters outside the three sets are dropped while the conversion stays open.
        RenderCase{"LengthModifierDropped", "%ld", {Int64s({4294967301LL, -1})}, "5 -1"},
        RenderCase{"DroppedLetterSwallowsConversion", "n=%lu\n", {Uint64s({1})}, "n="},
        RenderCase{"NulInsideSpecificationDropped", std::string("%\0d", 3), {Int32s({4})}, "4"},
        RenderCase{"NulInLiteralTextKept", std::string("a\0b%d", 5), {Int32s({1})}, std::string("a\0b1", 4)},
        // Arguments running out, or missing.
        RenderCase{"ConversionsAfterLastArgumentLiteral", "%d %x %%\n", {Int32s({5})}, "5 %x %\n"},
        RenderCase{"TwoConversionsOneArgument", "%d and %d%%\n", {Int32s({1})}, "1 and %d%\n"},
        RenderCase{"FormatWithoutConversionIgnoresArgument", "plain\n", {Int32s({1})}, "plain\n"},
        RenderCase{"NoArgumentsPrintsWholeFormat", "x=%d %%\n", {}, "x=%d %%\n"},
        RenderCase{"NoArgumentsLeadingConversion", "%d apples\n", {}, " apples\n"},
        RenderCase{"DiscardWarning", "v=%d\n", {Int32s({1})}, "warning: discard 2 args,v=1\n", "", 3},
        RenderCase{"ZeroElementArray", "a=%d;\n", {Int32s({})}, "a=;\n"},
        // Unsigned types print "d" as "u".
        RenderCase{"Uint8DPrintsAsU", "%d", {Uint8s({255})}, "255"},
        RenderCase{"Uint16DPrintsAsU", "%d", {Uint16s({65535})}, "65535"},
        RenderCase{"Uint32DPrintsAsU", "%d", {Uint32s({4294967295u})}, "4294967295"},
        RenderCase{"SignedByteHexSignExtended", "%x", {Int8s({-1})}, "ffffffff"},
        RenderCase{"SignedShortOctalSignExtended", "%o", {Int16s({-2})}, "37777777776"},
        // 64-bit values print their low 32 bits.
        RenderCase{"Int64LowBitsSigned", "%d", {Int64s({2147483648LL})}, "-2147483648"},
        RenderCase{"Uint64LowBitsUnsigned", "%d", {Uint64s({0x100000007ULL})}, "7"},
        RenderCase{"Uint64HexLowBits", "%x", {Uint64s({0xFFFFFFFFFFFFFFFFULL})}, "ffffffff"},
        RenderCase{"Int64AsDoubleKeepsAllBits", "%.0f", {Int64s({4294967301LL})}, "4294967301"},
        // Floating conversions of integers and floating elements.
        RenderCase{"Uint16AsDouble", "%f", {Uint16s({65535})}, "65535.000000"},
        RenderCase{"Float32DTruncatesTowardZero", "%d", {Floats({1.5f, -1.5f})}, "1 -1"},
        RenderCase{"Float32Precision", "%.2f", {Floats({2.25f})}, "2.25"},
        RenderCase{"Float32HexOfTruncatedValue", "%x", {Floats({-1.5f})}, "ffffffff"},
        RenderCase{"Float32CharOfTruncatedValue", "%c", {Floats({65.9f})}, "A"},
        RenderCase{"Float32OutOfRangeSaturates", "%d", {Floats({1e20f, -1e20f, NAN})}, "-1 0 0"},
        // Half floats through Half2float, with no special cases.
        RenderCase{"HalfPrecision", "%.2f", {Halves({0x3C00, 0x3555})}, "1.00 0.33"},
        RenderCase{"HalfInfinityPatternIsFinite", "%f", {Halves({0x7C00, 0xFC00})}, "65536.000000 -65536.000000"},
        RenderCase{"HalfNanPatternIsFinite", "%f", {Halves({0x7E00})}, "98304.000000"},
        RenderCase{"HalfSubnormalNotNormalised", "%f", {Halves({0x0001})}, "0.000000"},
        RenderCase{"HalfDTruncates", "%d", {Halves({0xC000, 0x7BFF, 0x3E00})}, "-2 65504 1"},
        RenderCase{"HalfHexOfTruncatedValue", "%x", {Halves({0x5140})}, "2a"},
        // "c" and "s".
        RenderCase{"CharPrintsLowByte", "%c", {Uint8s({72, 105})}, "H i"},
        RenderCase{"CharOfWideValuePrintsLowByte", "%c", {Int32s({0x141})}, "A"},
        RenderCase{"SPrintsLikeD", "%3s|", {Int32s({-3})}, " -3|"},
        RenderCase{"SPrintsUnsignedLikeU", "%s", {Uint32s({4294967295u})}, "4294967295"},
        // Values that need more than 8191 characters.
        RenderCase{"WidestValueFits", "%8191d", {Int32s({1})}, WIDEST + "1"},
        RenderCase{"TooWideIsAnError", "x%9000d y", {Int32s({1})}, "x y", "snprintf_s error"},
        RenderCase{"TooPreciseIsAnError", "%.9000f", {Floats({1.0f})}, "", "snprintf_s error"},
        RenderCase{"HugeWidthIsAnError", "%99999999999d", {Int32s({1})}, "", "snprintf_s error"},
        RenderCase{"ZeroFlagsBeforeWidthAreFlags", "%0008191d", {Int32s({1})}, std::string(8190, '0') + "1"},
        // Without elements nothing is formatted, so no conversion can fail.
        RenderCase{"TooWideWithoutElementsIsNoError", "a=%9000d;\n", {Int32s({})}, "a=;\n"},
        RenderCase{"UndefinedConversionWithoutElementsIsNoError", "<%1.2.3d>", {Int32s({})}, "<>"},
        // Conversions printf does not define are refused the same way.
        RenderCase{"FlagAfterWidthIsAnError", "<%5#x>", {Uint32s({255})}, "<>", "snprintf_s error"},
        RenderCase{"TwoPointsAreAnError", "<%1.2.3d>", {Int32s({1})}, "<>", "snprintf_s error"},
        RenderCase{"EmptyPrecisionIsZero", "<%.d>", {Int32s({0})}, "<>"},
        RenderCase{"ErrorKeepsRestOfRecord", "%9000d|%d\n", {Int32s({1, 2}), Int32s({3})}, "|3\n",
                   "snprintf_s error"}),
    CaseName());

// No width or precision alone is too large here, but the value with its precision needs more than
// 8191 characters: the formatting itself refuses it.
TEST(PrintfRender, LongValueWithPrecisionIsAnError)
{
    Rendered rendered = RenderRecord("<%.8160f>", {Floats({3e38f})});
    EXPECT_EQ(rendered.text, "<>");
    EXPECT_EQ(rendered.error, "snprintf_s error");
}

struct HalfCase {
    uint16_t bits;
    uint32_t pattern;
};

TEST(PrintfRender, Half2floatMovesFieldsWithoutSpecialCases)
{
    const HalfCase cases[] = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},
        {0x7BFF, 0x477FE000}, {0x0001, 0x00002000}, {0x83FF, 0x807FE000}, {0x7C00, 0x47800000},
        {0xFC00, 0xC7800000}, {0x7E00, 0x47C00000}, {0xFFFF, 0xC7FFE000},
    };
    for (const HalfCase& c : cases) {
        const float value = qel_profiling::Half2float(c.bits);
        uint32_t pattern = 0;
        std::memcpy(&pattern, &value, sizeof(pattern));
        EXPECT_EQ(pattern, c.pattern) << "bits 0x" << std::hex << c.bits;
    }
}

}  // namespace
