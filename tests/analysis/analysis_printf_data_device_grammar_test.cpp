// The kernel SDK judges Printf formats by the device printf's grammar (qel_sim/printf_format.h),
// which must be the grammar this renderer applies: for every byte, what the renderer does with it
// inside a conversion (a conversion letter, a flag or width, or a dropped byte) is what the SDK's
// checker takes it for.
#include <sstream>
#include <string>

#include "qel_sim/printf_format.h"
#include "workspace_encoder.h"

namespace {

using namespace qel_test;

std::string Render(const std::string& format, const Args& args)
{
    const int64_t slot = static_cast<int64_t>(EncodeRecord(format, args).size()) + 32;
    WorkspaceDump dump(1, 64 + slot, slot);
    dump.AddRecord(0, 0, format, args);
    qel_profiling::WorkspaceData workspace = ViewsOf(dump.Bytes());
    std::ostringstream out;
    qel_profiling::PrintfConfig config(false, "out");
    config.printfFile = &out;
    qel_profiling::DealEachPrint(workspace, 64, 64 + slot, config);
    return out.str();
}

enum class Role { kConversion, kFlagOrWidth, kDropped };

// "%" c "3x" of 7: a conversion letter converts at c and leaves "3x" as text; a flag or width
// changes how "3x" converts; a dropped byte leaves "%3x", "  7".
Role RendererRole(char c)
{
    const std::string text = Render(std::string("%") + c + "3x", {Uint32s({7})});
    if (text == "  7") {
        return Role::kDropped;
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "3x") == 0) {
        return Role::kConversion;
    }
    return Role::kFlagOrWidth;
}

Role CheckerRole(char c)
{
    const uint32_t types[] = {QEL_SIM_PRINT_U32};
    const std::string format = std::string("%") + c + "3x";
    const qel_sim::PrintfFormatFinding found = qel_sim::CheckPrintfFormat(format.data(), format.size(), types, 1);
    if (found.kind == qel_sim::PrintfFormatFinding::kUnknownLetter) {
        return Role::kDropped;
    }
    // A conversion at c leaves "3x" as text: one conversion, the argument taken.
    const std::string single = std::string("%") + c;
    const qel_sim::PrintfFormatFinding alone = qel_sim::CheckPrintfFormat(single.data(), single.size(), types, 1);
    return alone.kind == qel_sim::PrintfFormatFinding::kNone ? Role::kConversion : Role::kFlagOrWidth;
}

TEST(PrintfDeviceGrammar, EveryByteInsideAConversionIsWhatTheSdkTakesItFor)
{
    for (int b = 1; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (c == '%') {
            continue;  // "%%" is a percent sign for both: shown in the SDK's own tests
        }
        EXPECT_EQ(static_cast<int>(RendererRole(c)), static_cast<int>(CheckerRole(c))) << "byte " << b;
    }
}

TEST(PrintfDeviceGrammar, UnsignedConversionGarblesTheTextAsTheSdkWarns)
{
    // "%u" is dropped; the conversion runs on to the 'o' of "of" and prints in octal.
    EXPECT_EQ("11f 3\n", Render("%u of %d\n", {Uint32s({9}), Int32s({3})}));
    const uint32_t types[] = {QEL_SIM_PRINT_U32, QEL_SIM_PRINT_I32};
    const char* format = "%u of %d\n";
    const qel_sim::PrintfFormatFinding found = qel_sim::CheckPrintfFormat(format, 9, types, 2);
    EXPECT_EQ(qel_sim::PrintfFormatFinding::kUnknownLetter, found.kind);
    EXPECT_EQ('u', found.letter);
    EXPECT_EQ(2u, found.conversions);
}

}  // namespace
