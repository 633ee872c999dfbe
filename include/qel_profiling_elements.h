/*
 * One element of a case's element types (qel_profiling_dtypes.h) decoded from its bytes and
 * written as text, exactly as the library's own reports write values (QelCompareReport's "got",
 * "want" and "text", the run report's tables), and an element's place in a shape as the run report
 * writes it: for hosts that list values (qel show, qel compare) and must print the same texts
 * rather than keep a second decoder and formatter. Usable from C and C++. The functions never
 * throw and keep no state.
 *
 * The text functions write like snprintf: the whole text and a terminating zero when they fit in
 * `capacity` bytes, else as much as fits and a zero (nothing when `capacity` is 0); they return the
 * text's whole length without the zero, so a result >= capacity says the text was cut short, and
 * -1 when no text could be made (see each function). An element's or a number's text always fits
 * QEL_ELEMENT_TEXT_MAX bytes.
 */
#ifndef QEL_PROFILING_ELEMENTS_H_
#define QEL_PROFILING_ELEMENTS_H_

#include <stddef.h>
#include <stdint.h>

#include "qel_profiling.h"

#define QEL_ELEMENT_TEXT_MAX 64

#ifdef __cplusplus
extern "C" {
#endif

/* One decoded element; only the member of its type's kind is set, the others are 0. */
typedef struct QelElementValue {
    uint64_t u; /* the unsigned types (kind UINT) */
    int64_t i;  /* the signed integer types (kind INT), sign-extended from the element's width */
    double f;   /* the float types (kind FLOAT), exact: every float16 and float32 value is a double */
} QelElementValue;

/* Decodes the little-endian element of dtype code `dtype` at `bytes` (the type's size of them).
 * Returns 0, or -1 (and a zeroed value) for a code that no element type has. */
QEL_EXPORT int QelDecodeElement(uint32_t dtype, const void* bytes, QelElementValue* value);

/* The shortest text that reads back as the same value of the type: integers in decimal ("-3",
 * "18446744073709551615"); floats in the fewest significant digits that name the value among the
 * type's values ("0.1", "1.001" for the float16 next above 1, "65504"), "nan", "inf" and "-inf".
 * `value` as QelDecodeElement gives it. Returns the length (see above), or -1 for an unknown code. */
QEL_EXPORT int QelFormatElement(uint32_t dtype, const QelElementValue* value, char* text, size_t capacity);

/* A double in up to `digits` significant digits as printf's %g writes it ("0.5", "1e-06"), and
 * "nan", "inf", "-inf": the library's text of errors, tolerances and means. `digits` from 1 to 17
 * (others are taken as the nearer bound). Returns the length (see above). */
QEL_EXPORT int QelFormatNumber(double value, int digits, char* text, size_t capacity);

/* Where element `index` of a row-major array of `dimensions` dimensions lies: "[1, 3]" for index 7
 * of shape {2, 4}; "[7]" for no dimensions (a flat index). An index past the shape's element count
 * wraps in the outermost coordinate; a dimension of 0 takes the index as it is. Returns the length
 * (see above), or -1 when `shape` is null with dimensions; the text has at most 2 + 22 bytes a
 * dimension. */
QEL_EXPORT int QelIndexText(uint64_t index, const uint64_t* shape, size_t dimensions, char* text, size_t capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_PROFILING_ELEMENTS_H_ */
