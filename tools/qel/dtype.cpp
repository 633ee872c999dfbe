// Element types (see dtype.h).
#include "dtype.h"

#include "qel_profiling_dtypes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qel_tool {
namespace {

constexpr DtypeClass ClassOf(QelDtypeKind kind)
{
    return kind == QEL_DTYPE_KIND_UINT ? DtypeClass::Unsigned
                                       : kind == QEL_DTYPE_KIND_INT ? DtypeClass::Signed : DtypeClass::Float;
}

// The float formats qel decodes, by element type; a float type of the table that is not here stops
// the build (below) until qel learns its format.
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
static_assert(EveryFloatHasAFormat(), "a float type of the table needs its format (decoding, text, range) in qel");

uint64_t LoadLittle(const uint8_t* bytes, uint32_t count)
{
    uint64_t value = 0;
    for (uint32_t k = 0; k < count; ++k) {
        value |= static_cast<uint64_t>(bytes[k]) << (8 * k);
    }
    return value;
}

// The value of a float element's raw bits.
double FloatValue(FloatFormat format, uint64_t raw)
{
    switch (format) {
        case FloatFormat::Binary16:
            return HalfToDouble(static_cast<uint16_t>(raw));
        case FloatFormat::Binary32: {
            float f = 0.0f;
            const uint32_t word = static_cast<uint32_t>(raw);
            std::memcpy(&f, &word, sizeof(f));
            return f;
        }
        case FloatFormat::None:  // not a float type: every float type has a format (see DTYPES)
            break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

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
    const int sign = (bits >> 15) != 0 ? -1 : 1;
    const int exponent = (bits >> 10) & 0x1F;
    const int fraction = bits & 0x3FF;
    if (exponent == 0x1F) {
        return fraction == 0 ? sign * std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::quiet_NaN();
    }
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<double>(fraction), -24);
    }
    return sign * std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
}

Value Decode(const Dtype& dtype, const uint8_t* bytes)
{
    Value v;
    v.cls = dtype.cls;
    const uint64_t raw = LoadLittle(bytes, dtype.bytes);
    switch (dtype.cls) {
        case DtypeClass::Unsigned:
            v.u = raw;
            break;
        case DtypeClass::Signed: {
            // Sign-extend from the element's width.
            const uint32_t shift = 64 - 8 * dtype.bytes;
            v.i = static_cast<int64_t>(raw << shift) >> shift;
            break;
        }
        case DtypeClass::Float:
            v.f = FloatValue(dtype.format, raw);
            break;
    }
    return v;
}

int64_t OrderedFloatBits(const Dtype& dtype, const uint8_t* bytes)
{
    const uint64_t raw = LoadLittle(bytes, dtype.bytes);
    const uint64_t signBit = uint64_t{1} << (8 * dtype.bytes - 1);
    const int64_t magnitude = static_cast<int64_t>(raw & (signBit - 1));
    return (raw & signBit) != 0 ? -magnitude : magnitude;
}

std::string FormatDouble(double value, int digits)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char text[64];
    (void)std::snprintf(text, sizeof(text), "%.*g", digits, value);
    return text;
}

namespace {

// A finite float16 value: whole numbers as they are (every float16 of 2048 and more is one); else
// the fewest digits that read back as the same half value, that is closer to it than half the
// distance to its neighbours (the lower one is nearer at a power of two).
std::string HalfText(double value)
{
    const double magnitude = std::fabs(value);
    if (magnitude >= 1 && std::floor(magnitude) == magnitude) {
        return FormatDouble(value, 6);
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);
    const bool normal = magnitude >= std::ldexp(1.0, -14);
    const double ulp = normal ? std::ldexp(1.0, exponent - 11) : std::ldexp(1.0, -24);
    const double bound = (normal && mantissa == 0.5) ? ulp / 4 : ulp / 2;
    for (int digits = 1; digits < 17; ++digits) {
        const std::string text = FormatDouble(value, digits);
        if (std::fabs(std::strtod(text.c_str(), nullptr) - value) < bound) {
            return text;
        }
    }
    return FormatDouble(value, 17);
}

}  // namespace

std::string FormatValue(const Dtype& dtype, const Value& value)
{
    switch (value.cls) {
        case DtypeClass::Unsigned:
            return std::to_string(value.u);
        case DtypeClass::Signed:
            return std::to_string(value.i);
        case DtypeClass::Float:
            break;
    }
    if (!std::isfinite(value.f)) {
        return FormatDouble(value.f);
    }
    switch (dtype.format) {
        case FloatFormat::Binary16:
            return HalfText(value.f);
        case FloatFormat::Binary32: {
            char text[64];
            const auto result = std::to_chars(text, text + sizeof(text), static_cast<float>(value.f));
            return std::string(text, result.ptr);
        }
        case FloatFormat::None:  // not a float type: every float type has a format (see DTYPES)
            break;
    }
    return FormatDouble(value.f, 17);
}

bool FitsUnsigned(const Dtype& dtype, uint64_t value)
{
    return dtype.bytes >= 8 || value < (uint64_t{1} << (8 * dtype.bytes));
}

bool FitsSigned(const Dtype& dtype, int64_t value)
{
    if (dtype.bytes >= 8) {
        return true;
    }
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
