// The element types of the system's cases as qel uses them (the library's table,
// qel_profiling_dtypes.h, with the float layout of each float type), and one little-endian element
// decoded into a value that keeps integers exact and written as text: both the library's
// (qel_profiling_elements.h), so that qel shows every value as the library's reports do.
#ifndef QEL_TOOLS_QEL_DTYPE_H_
#define QEL_TOOLS_QEL_DTYPE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_tool {

enum class DtypeClass { Unsigned, Signed, Float };
// The bit layout of a float type; None for integer types.
enum class FloatFormat { None, Binary16, Binary32 };

struct Dtype {
    const char* name;  // "float16"
    uint32_t code;     // the case configuration's dtype code (8)
    uint32_t bytes;
    DtypeClass cls;
    const char* npy;  // numpy's type string ("<f2")
    FloatFormat format;
    double floatMax;  // a float type's largest finite value
};

// By name ("float32") or by code ("9"); null when neither.
const Dtype* FindDtype(const std::string& nameOrCode);
const Dtype* DtypeByCode(uint32_t code);
// "uint8, int8, ..., float32", for messages and --help.
std::string DtypeNameList();
// The codes from the first to the last, "0-9", for messages.
std::string DtypeCodeRange();

// One decoded element: `u` for unsigned types, `i` for signed ones, `f` for floats (exact: a
// float16 or float32 value is always representable as a double).
struct Value {
    DtypeClass cls;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
};

Value Decode(const Dtype& dtype, const uint8_t* bytes);
double HalfToDouble(uint16_t bits);
// Shortest text that reads back as the same value of the type ("0.1", "-3", "nan", "inf").
std::string FormatValue(const Dtype& dtype, const Value& value);
// A double as text with up to `digits` significant digits ("0.5", "inf", "nan").
std::string FormatDouble(double value, int digits = 9);
// Whether `value` lies in the dtype's range (floats: within its largest finite value).
bool FitsUnsigned(const Dtype& dtype, uint64_t value);
bool FitsSigned(const Dtype& dtype, int64_t value);
bool FitsFloat(const Dtype& dtype, double value);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_DTYPE_H_
