// Element types (see dtype.h).
#include "dtype.h"

#include "qel_profiling_dtypes.h"
#include "qel_profiling_elements.h"

#include <algorithm>
#include <cmath>

namespace qel_tool {
namespace {

constexpr DtypeClass ClassOf(QelDtypeKind kind)
{
    return kind == QEL_DTYPE_KIND_UINT ? DtypeClass::Unsigned
                                       : kind == QEL_DTYPE_KIND_INT ? DtypeClass::Signed : DtypeClass::Float;
}

// The bit layout of each float type, as qel names it (the decoding and the texts are the library's);
// a float type of the table that is not here stops the build (below) until qel names its layout.
constexpr FloatFormat FormatOf(uint32_t code, QelDtypeKind kind)
{
    if (kind != QEL_DTYPE_KIND_FLOAT) {
        return FloatFormat::None;
    }
    switch (code) {
        case QEL_DTYPE_FLOAT16:
            return FloatFormat::Binary16;
        case QEL_DTYPE_FLOAT32:
            return FloatFormat::Binary32;
        default:
            return FloatFormat::None;
    }
}

#define QEL_TOOL_DTYPE_(NAME, name, code, bytes, kind, printType, typestr, floatMax) \
    Dtype{#name, code, bytes, ClassOf(QEL_DTYPE_KIND_##kind), typestr, FormatOf(code, QEL_DTYPE_KIND_##kind), floatMax},
constexpr Dtype DTYPES[] = {QEL_PROFILING_DTYPES(QEL_TOOL_DTYPE_)};
#undef QEL_TOOL_DTYPE_

constexpr bool EveryFloatHasAFormat()
{
    for (const Dtype& d : DTYPES) {
        if (d.cls == DtypeClass::Float && d.format == FloatFormat::None) {
            return false;
        }
    }
    return true;
}
static_assert(EveryFloatHasAFormat(), "a float type of the table needs its FloatFormat in qel");

// The library's decoded element as qel's value of the type's class.
Value FromLibrary(const Dtype& dtype, const QelElementValue& decoded)
{
    Value v;
    v.cls = dtype.cls;
    v.u = decoded.u;
    v.i = decoded.i;
    v.f = decoded.f;
    return v;
}

// A text that the library wrote into a buffer of QEL_ELEMENT_TEXT_MAX bytes, `length` as it returned.
std::string LibraryText(const char* text, int length)
{
    return std::string(text, static_cast<size_t>(std::min(std::max(length, 0), QEL_ELEMENT_TEXT_MAX - 1)));
}

}  // namespace

// Accepts the exact name or the decimal code, so "float32" and "9" find the same entry, while "09"
// finds none. The pointer refers to the static table and must not be freed.
const Dtype* FindDtype(const std::string& nameOrCode)
{
    for (const Dtype& d : DTYPES) {
        if (nameOrCode == d.name || nameOrCode == std::to_string(d.code)) {
            return &d;
        }
    }
    return nullptr;
}

const Dtype* DtypeByCode(uint32_t code) { return code < std::size(DTYPES) ? &DTYPES[code] : nullptr; }

std::string DtypeNameList()
{
    std::string names;
    for (const Dtype& d : DTYPES) {
        names += (names.empty() ? "" : ", ") + std::string(d.name);
    }
    return names;
}

std::string DtypeCodeRange()
{
    return std::to_string(DTYPES[0].code) + "-" + std::to_string(DTYPES[std::size(DTYPES) - 1].code);
}

double HalfToDouble(uint16_t bits)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>(bits >> 8)};
    QelElementValue decoded{};
    (void)QelDecodeElement(QEL_DTYPE_FLOAT16, bytes, &decoded);
    return decoded.f;
}

Value Decode(const Dtype& dtype, const uint8_t* bytes)
{
    QelElementValue decoded{};
    (void)QelDecodeElement(dtype.code, bytes, &decoded);  // every Dtype is a row of the library's table
    return FromLibrary(dtype, decoded);
}

std::string FormatDouble(double value, int digits)
{
    char text[QEL_ELEMENT_TEXT_MAX];
    return LibraryText(text, QelFormatNumber(value, digits, text, sizeof(text)));
}

std::string FormatValue(const Dtype& dtype, const Value& value)
{
    const QelElementValue decoded{value.u, value.i, value.f};
    char text[QEL_ELEMENT_TEXT_MAX];
    return LibraryText(text, QelFormatElement(dtype.code, &decoded, text, sizeof(text)));
}

bool FitsUnsigned(const Dtype& dtype, uint64_t value)
{
    // The width test comes first because shifting by 64 bits would be undefined. For uint8 the
    // limit is 256, so 255 fits.
    return dtype.bytes >= 8 || value < (uint64_t{1} << (8 * dtype.bytes));
}

bool FitsSigned(const Dtype& dtype, int64_t value)
{
    if (dtype.bytes >= 8) {
        return true;
    }
    // Two's complement range: an int8 limit of 128 admits -128 to 127. Eight-byte types have
    // returned already, as 2^63 does not fit int64.
    const int64_t limit = int64_t{1} << (8 * dtype.bytes - 1);
    return value >= -limit && value < limit;
}

bool FitsFloat(const Dtype& dtype, double value)
{
    if (!std::isfinite(value)) {
        return true;  // an infinity or NaN stays one
    }
    return dtype.cls != DtypeClass::Float || std::fabs(value) <= dtype.floatMax;
}

}  // namespace qel_tool
