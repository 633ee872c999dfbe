/* A small C library of the kind a kernel being ported pulls in: it works on copies of its inputs in
 * heap buffers (malloc, calloc, realloc, free, and the C library's qsort, which allocates its own
 * scratch), one of them large enough to be mapped by the allocator rather than carved from its heap.
 * Plain C, built as a static library into a kernel object (tests/sim/thirdparty_case_test.py). */
#ifndef QEL_TESTS_SIM_THIRDPARTY_VECOPS_H_
#define QEL_TESTS_SIM_THIRDPARTY_VECOPS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* out[i] = x[i] + y[i] for i < n. 0, or -1 when memory could not be had. */
int vecops_add(const float* x, const float* y, float* out, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* QEL_TESTS_SIM_THIRDPARTY_VECOPS_H_ */
