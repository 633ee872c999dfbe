// The device printf's format grammar, as the printf analysis renders records: after '%', the flags
// '0' and '#', a width and a precision ('.' and digits) make up a conversion, which ends at one of
// the letters d f o x s c and takes the next argument; "%%" is a percent sign. Any other character
// inside a conversion is dropped and the conversion stays open, so it runs on into the text that
// follows ("%u" and the 'l' of "%ld" are not part of it). One argument per conversion: an Array is
// one argument, printed value by value.
//
// CheckPrintfFormat judges a format against its arguments' element types by that grammar. It is
// constexpr, so that qel_sim::Printf checks a literal format when the kernel compiles, and the
// simulated device checks each record with the same code at run time (QEL_SIM_CHECK=print).
#ifndef QEL_SIM_PRINTF_FORMAT_H_
#define QEL_SIM_PRINTF_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "qel_sim/kernel_abi.h"

namespace qel_sim {

// What is wrong with a format, the first thing found.
struct PrintfFormatFinding {
    enum Kind : uint32_t {
        kNone = 0,
        kUnknownLetter,     // `letter` is no part of a conversion: it is dropped, the conversion stays open
        kOpenAtEnd,         // the format ends inside a conversion (a lone '%' at its end)
        kFloatForInteger,   // conversion d, o, x, s or c gets a float16 or float32 argument
        kArgumentCount,     // `arguments` for `conversions`
    };
    Kind kind = kNone;
    char letter = 0;          // kUnknownLetter
    size_t start = 0;         // the conversion's '%' in the format (kUnknownLetter, kOpenAtEnd, kFloatForInteger)
    size_t end = 0;           // one past the letter that shows it
    uint32_t argument = 0;    // kFloatForInteger: which argument, from 1
    uint32_t typeCode = 0;    // kFloatForInteger: its element type (QEL_SIM_PRINT_*)
    uint32_t conversions = 0; // every conversion the format holds, as the analysis counts them
    uint32_t arguments = 0;
};

// The element types of printf arguments by their QEL_SIM_PRINT_* code (the analysis's order), with
// the names qel and .expect.json give them.
struct PrintElementType {
    const char* name;
    uint32_t bytes;
    bool isFloat;
    bool isSigned;
};
constexpr PrintElementType kPrintTypes[] = {
    {"uint8", 1, false, false},  {"int8", 1, false, true},   {"uint16", 2, false, false}, {"int16", 2, false, true},
    {"float16", 2, true, true},  {"uint32", 4, false, false}, {"int32", 4, false, true},  {"float32", 4, true, true},
    {"uint64", 8, false, false}, {"int64", 8, false, true},
};
constexpr uint32_t kPrintTypeCount = sizeof(kPrintTypes) / sizeof(kPrintTypes[0]);

constexpr const char* PrintTypeName(uint32_t typeCode)
{
    return typeCode < kPrintTypeCount ? kPrintTypes[typeCode].name : "unknown";
}

namespace detail {

constexpr bool InSet(const char* set, char c)
{
    for (; *set != '\0'; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

constexpr const char* kPrintfFlagsAndWidth = "0#.123456789";
constexpr const char* kPrintfConversions = "dfoxsc";

constexpr bool IsFloatTypeCode(uint32_t typeCode)
{
    return typeCode < kPrintTypeCount && kPrintTypes[typeCode].isFloat;
}

}  // namespace detail

// Judges the first `length` bytes of `format` against `count` arguments whose element types are
// typeCodes[0..count). The first finding in the format (an unknown letter, a float for an integer
// conversion, a format that ends inside a conversion) comes before a count that differs.
constexpr PrintfFormatFinding CheckPrintfFormat(const char* format, size_t length, const uint32_t* typeCodes,
                                                uint32_t count)
{
    PrintfFormatFinding first;
    uint32_t conversions = 0;
    bool open = false;
    size_t start = 0;
    bool dropped = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = format[i];
        if (!open) {
            if (c == '%') {
                open = true;
                start = i;
                dropped = false;
            }
            continue;
        }
        if (detail::InSet(detail::kPrintfFlagsAndWidth, c)) {
            continue;
        }
        if (detail::InSet(detail::kPrintfConversions, c)) {
            const uint32_t argument = conversions++;
            if (first.kind == PrintfFormatFinding::kNone && argument < count && c != 'f' &&
                detail::IsFloatTypeCode(typeCodes[argument])) {
                first.kind = PrintfFormatFinding::kFloatForInteger;
                first.start = start;
                first.end = i + 1;
                first.argument = argument + 1;
                first.typeCode = typeCodes[argument];
            }
            open = false;
            continue;
        }
        if (c == '%') {  // "%%", or a percent sign that ends an open conversion: a literal '%'
            open = false;
            continue;
        }
        if (!dropped && first.kind == PrintfFormatFinding::kNone) {
            first.kind = PrintfFormatFinding::kUnknownLetter;
            first.letter = c;
            first.start = start;
            first.end = i + 1;
        }
        dropped = true;
    }
    if (open && first.kind == PrintfFormatFinding::kNone) {
        first.kind = PrintfFormatFinding::kOpenAtEnd;
        first.start = start;
        first.end = length;
    }
    if (first.kind == PrintfFormatFinding::kNone && conversions != count) {
        first.kind = PrintfFormatFinding::kArgumentCount;
    }
    first.conversions = conversions;
    first.arguments = count;
    return first;
}

}  // namespace qel_sim

#endif  // QEL_SIM_PRINTF_FORMAT_H_
