/*
 * The element types of a case: the one table of them, which every part of qel_profiling expands
 * where it needs it (the case reader, the launch layer's scalar packing, the expected-output reader
 * and reports, qel, the fuzz targets) and which the library also hands out as data
 * (QelDtypeTable() in qel_profiling.h, for hosts such as the Python module that cannot include a
 * header). Usable from C and C++; C++ gets a constexpr array of records as well.
 *
 * QEL_PROFILING_DTYPES(X) calls X once per element type, in code order:
 *
 *   X(NAME, name, code, bytes, kind, printType, typestr, floatMax)
 *     NAME       upper-case name: QEL_DTYPE_NAME below, NAME_TAG in the launch layer
 *     name       the type's name as an identifier, to be stringified ("uint8"); numpy's name too
 *     code       the dtype code of the case configuration, of the staged scalars and of the
 *                argument block; the codes run from 0 without a gap
 *     bytes      element size in bytes
 *     kind       UINT, INT or FLOAT: how the case reader holds a scalar of the type (unsigned or
 *                signed 64-bit integer, double) and whether it is an integer or a float type;
 *                UINT types are unsigned, INT and FLOAT types signed
 *     printType  the same element type in the printf analysis's own order (its DATA_TYPE, an
 *                argument head's type code modulo 10), which is not `code`; -1 when the printf
 *                records have no such type
 *     typestr    numpy's array-interface type string of the little-endian element ("<f2")
 *     floatMax   a float type's largest finite value; 0 for integer types (their range follows
 *                from size and signedness)
 *
 * A type added here is taken up by every part that expands the table; the parts that need code of
 * their own for a type (a float type's conversions) fail to compile until they have it.
 */
#ifndef QEL_PROFILING_DTYPES_H_
#define QEL_PROFILING_DTYPES_H_

/* clang-format off */
#define QEL_PROFILING_DTYPES(X)                                        \
    X(UINT8,   uint8,   0, 1, UINT,  0, "|u1", 0)                      \
    X(INT8,    int8,    1, 1, INT,   1, "|i1", 0)                      \
    X(UINT16,  uint16,  2, 2, UINT,  2, "<u2", 0)                      \
    X(INT16,   int16,   3, 2, INT,   3, "<i2", 0)                      \
    X(UINT32,  uint32,  4, 4, UINT,  5, "<u4", 0)                      \
    X(INT32,   int32,   5, 4, INT,   6, "<i4", 0)                      \
    X(UINT64,  uint64,  6, 8, UINT,  8, "<u8", 0)                      \
    X(INT64,   int64,   7, 8, INT,   9, "<i8", 0)                      \
    X(FLOAT16, float16, 8, 2, FLOAT, 4, "<f2", 65504.0)                \
    X(FLOAT32, float32, 9, 4, FLOAT, 7, "<f4", 3.4028234663852886e38)
/* clang-format on */

/* The codes by name: QEL_DTYPE_UINT8 ... QEL_DTYPE_FLOAT32; QEL_DTYPE_COUNT is the number of types
 * (every code is below it). */
#define QEL_DTYPE_ENUMERATOR_(NAME, name, code, ...) QEL_DTYPE_##NAME = code,
#define QEL_DTYPE_PLUS_ONE_(...) +1
enum QelDtypeCode { QEL_PROFILING_DTYPES(QEL_DTYPE_ENUMERATOR_) };
enum { QEL_DTYPE_COUNT = 0 QEL_PROFILING_DTYPES(QEL_DTYPE_PLUS_ONE_) };
#undef QEL_DTYPE_ENUMERATOR_
#undef QEL_DTYPE_PLUS_ONE_

/* The kinds of the `kind` column. */
enum QelDtypeKind { QEL_DTYPE_KIND_UINT = 0, QEL_DTYPE_KIND_INT = 1, QEL_DTYPE_KIND_FLOAT = 2 };

#ifdef __cplusplus
#include <cstdint>
#include <cstring>

namespace qel_profiling {

/* One row of the table. */
struct ElementType {
    uint32_t code;
    const char* name;
    uint32_t bytes;
    QelDtypeKind kind;
    int printType;
    const char* typestr;
    double floatMax;

    constexpr bool IsFloat() const { return kind == QEL_DTYPE_KIND_FLOAT; }
    constexpr bool IsSigned() const { return kind != QEL_DTYPE_KIND_UINT; }
    /* The case reader's name of the kind: "uint", "int" or "float". */
    constexpr const char* KindName() const
    {
        return kind == QEL_DTYPE_KIND_UINT ? "uint" : kind == QEL_DTYPE_KIND_INT ? "int" : "float";
    }
};

#define QEL_DTYPE_ROW_(NAME, name, code, bytes, kind, printType, typestr, floatMax) \
    ElementType{code, #name, bytes, QEL_DTYPE_KIND_##kind, printType, typestr, floatMax},
inline constexpr ElementType ELEMENT_TYPES[] = {QEL_PROFILING_DTYPES(QEL_DTYPE_ROW_)};
#undef QEL_DTYPE_ROW_

constexpr bool ElementCodesRunFromZero()
{
    for (uint32_t i = 0; i < QEL_DTYPE_COUNT; ++i) {
        if (ELEMENT_TYPES[i].code != i) {
            return false;
        }
    }
    return true;
}
static_assert(ElementCodesRunFromZero(), "the table lists the element types in code order, without a gap");

/* The type of a code; null when no type has it. */
constexpr const ElementType* ElementTypeByCode(uint64_t code)
{
    return code < QEL_DTYPE_COUNT ? &ELEMENT_TYPES[code] : nullptr;
}

/* The type of a name ("float32"); null when no type has it. */
inline const ElementType* ElementTypeByName(const char* name)
{
    for (const ElementType& type : ELEMENT_TYPES) {
        if (std::strcmp(type.name, name) == 0) {
            return &type;
        }
    }
    return nullptr;
}

/* The type that the printf analysis numbers `printType`; null when none. */
constexpr const ElementType* ElementTypeByPrintType(int printType)
{
    for (const ElementType& type : ELEMENT_TYPES) {
        if (printType >= 0 && type.printType == printType) {
            return &type;
        }
    }
    return nullptr;
}

}  // namespace qel_profiling
#endif /* __cplusplus */

#endif /* QEL_PROFILING_DTYPES_H_ */
