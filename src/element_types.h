// What the library's readers and writers share about the element types of a case, over the one
// table of them (qel_profiling_dtypes.h, indexed by dtype code): the lookups by name or code text,
// the list of names for messages, and the bit layout that a float type is decoded and written by.
#ifndef QEL_SRC_ELEMENT_TYPES_H_
#define QEL_SRC_ELEMENT_TYPES_H_

#include <cstdint>
#include <string>

#include "qel_profiling_dtypes.h"

namespace qel_profiling {

inline constexpr uint32_t ELEMENT_TYPE_COUNT = QEL_DTYPE_COUNT;

// By name ("float32") or by code as decimal text ("9"); null when neither.
inline const ElementType* FindElementType(const std::string& nameOrCode)
{
    for (const ElementType& type : ELEMENT_TYPES) {
        if (nameOrCode == type.name || nameOrCode == std::to_string(type.code)) {
            return &type;
        }
    }
    return nullptr;
}

// "uint8, int8, ..., float32", for messages.
inline std::string ElementTypeNames()
{
    std::string names;
    for (const ElementType& t : ELEMENT_TYPES) {
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    }
    return names;
}

// The bit layout of a float type. Code that converts floats switches over it without a default, so
// that a new layout is a compile error at every such place until it is handled there.
enum class FloatFormat { BINARY16, BINARY32 };

// The layout of each float type of the table; a float type missing here stops the build below.
constexpr bool FloatFormatOf(const ElementType& type, FloatFormat* format)
{
    switch (type.code) {
        case QEL_DTYPE_FLOAT16:
            *format = FloatFormat::BINARY16;
            return true;
        case QEL_DTYPE_FLOAT32:
            *format = FloatFormat::BINARY32;
            return true;
        default:
            return false;
    }
}

constexpr bool EveryFloatTypeHasAFormat()
{
    for (const ElementType& type : ELEMENT_TYPES) {
        FloatFormat format = FloatFormat::BINARY32;
        if (type.IsFloat() && !FloatFormatOf(type, &format)) {
            return false;
        }
    }
    return true;
}
static_assert(EveryFloatTypeHasAFormat(), "a float type of the table needs its FloatFormat here");

// The layout of a float type (the table's float types all have one, checked above).
constexpr FloatFormat FloatFormatOf(const ElementType& type)
{
    FloatFormat format = FloatFormat::BINARY32;
    (void)FloatFormatOf(type, &format);
    return format;
}

}  // namespace qel_profiling

#endif  // QEL_SRC_ELEMENT_TYPES_H_
