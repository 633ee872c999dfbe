/*
 * Stand-in for the platform's bounds-checked C functions (C11 Annex K shapes). Returns 0 on
 * success; non-zero on a violated constraint. snprintf_s returns the length written, or -1.
 * On a violated constraint with a usable destination, the destination is zero-filled (memcpy_s,
 * memset_s) or set to the empty string (snprintf_s), as the contract says.
 */
#ifndef QEL_PLATFORM_SECUREC_H_
#define QEL_PLATFORM_SECUREC_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

#define EOK 0
/* Non-zero results; the real library has its own numbers, callers only test for non-zero. */
#define QEL_SECUREC_EINVAL 22
#define QEL_SECUREC_ERANGE 34
#define QEL_SECUREC_EOVERLAP 54

errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
errno_t memset_s(void* dest, size_t destMax, int c, size_t count);
/* Formats at most destMax - 1 characters plus the terminator; -1 when the output would not fit
 * (or a width, or a precision that is a minimum for its conversion, alone could not fit, which is
 * refused before any formatting). A destination of size 0 takes a count of 0 for memcpy_s and
 * memset_s. */
int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLATFORM_SECUREC_H_ */
