// QEL_SIM_CHECK=print: after a launch, one line per block and kind of loss when Printf lost
// something: arguments that did not fit their record's slot (the record keeps the ones before them),
// and records that a full print ring overwrote; and one line per block and format that the device
// printf's grammar (qel_sim/printf_format.h, the analysis's renderer) cannot show as meant: a
// letter it does not know, a float for an integer conversion, a count of arguments other than the
// conversions'. The dump and its analysis stay as they are.
#include <cstdio>

#include "checks/sim_print_check.h"
#include "launch/sim_code_site.h"
#include "launch/sim_print.h"
#include "qel_sim/printf_format.h"

namespace qel_sim {
namespace {

// Distinct findings kept per block: a kernel that prints one bad format in a loop says it once.
constexpr size_t kMaxFormatNotes = 16;
// Bytes of a format shown in a line.
constexpr size_t kShownFormatBytes = 80;

// One byte as C writes it in a string literal.
std::string Escaped(char c)
{
    switch (c) {
        case '\n': return "\\n";
        case '\t': return "\\t";
        case '\r': return "\\r";
        case '"': return "\\\"";
        case '\\': return "\\\\";
        default: break;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
        char text[8];
        std::snprintf(text, sizeof(text), "\\x%02x", static_cast<unsigned int>(u));
        return text;
    }
    return std::string(1, c);
}

std::string Quoted(const char* text, uint64_t length)
{
    std::string out = "\"";
    for (uint64_t i = 0; i < length && i < kShownFormatBytes; ++i) {
        out += Escaped(text[i]);
    }
    return out + (length > kShownFormatBytes ? "...\"" : "\"");
}

std::string Count(uint32_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

void CheckPrintFormat(PrintState& state, const char* format, uint64_t formatLength, const QelSimPrintArg* args,
                      uint32_t argCount)
{
    std::vector<uint32_t> types(argCount);
    for (uint32_t i = 0; i < argCount; ++i) {
        types[i] = args[i].typeCode;
    }
    const PrintfFormatFinding found =
        CheckPrintfFormat(format, static_cast<size_t>(formatLength), types.data(), argCount);
    if (found.kind == PrintfFormatFinding::kNone) {
        return;
    }
    const std::string printf = "Printf " + Quoted(format, formatLength);
    std::string text;
    switch (found.kind) {
        case PrintfFormatFinding::kUnknownLetter:
            text = printf + ": " + Escaped(found.letter) + " is not a conversion of the device printf (d f o x s c)";
            break;
        case PrintfFormatFinding::kOpenAtEnd:
            text = printf + " ends inside a conversion (write %% for a percent sign)";
            break;
        case PrintfFormatFinding::kFloatForInteger:
            text = printf + " gets a " + PrintTypeName(found.typeCode) + " argument (argument " +
                   std::to_string(found.argument) +
                   (found.conversions > 1 ? ", for " + std::string(format + found.start, found.end - found.start) : "") +
                   ")";
            break;
        case PrintfFormatFinding::kArgumentCount:
            text = printf + ": " + Count(found.arguments, "argument") + " for " + Count(found.conversions, "conversion");
            break;
        case PrintfFormatFinding::kNone:
            return;
    }
    for (PrintState::FormatNote& note : state.formatNotes) {
        if (note.text == text) {
            ++note.times;
            return;
        }
    }
    if (state.formatNotes.size() < kMaxFormatNotes) {
        state.formatNotes.push_back(PrintState::FormatNote{text, KernelCallSite(), 1});
    }
}

std::vector<std::string> PrintCheckLines(uint32_t block, const PrintState& state)
{
    std::vector<std::string> lines;
    std::string name = "block " + std::to_string(block);
    for (const PrintState::FormatNote& note : state.formatNotes) {
        lines.push_back(name + ": " + note.text + AtKernelCode(note.site) +
                        (note.times > 1 ? " (" + std::to_string(note.times) + " records)" : ""));
    }
    if (state.argsLost > 0) {
        lines.push_back(name + ": " + std::to_string(state.argsLost) + " of " + std::to_string(state.argsGiven) +
                        " Printf arguments did not fit a " + std::to_string(state.lostSlot) + "-byte slot; a slot of " +
                        std::to_string(state.neededSlot) + " bytes holds them" + AtKernelCode(state.lostSite));
    }
    if (state.overwritten > 0) {
        lines.push_back(name + " overwrote its " + std::to_string(state.overwritten) + " oldest record" +
                        (state.overwritten == 1 ? "" : "s") + "; raise the print workspace size");
    }
    return lines;
}

}  // namespace qel_sim
