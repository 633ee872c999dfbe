/*
 * The binary magic names that a kernel descriptor's "magic" may give, and the device runtime's
 * magic number that the launch registers the kernel object with for each: the one table of them,
 * which the launch layer expands into its lookup and qel check into its list of known names. Usable
 * from C and C++.
 *
 * QEL_PROFILING_BINARY_MAGICS(X) calls X(name, registeredAs) once per known name: `name` is the
 * descriptor's text as an identifier (stringify it), `registeredAs` the runtime's macro of the magic
 * number (RT_DEV_BINARY_MAGIC_* of the runtime's rt.h; stringify it for its name, or expand it where
 * rt.h is included for the number). QEL_PROFILING_BINARY_MAGIC_OTHERWISE(X) calls X(registeredAs)
 * with what every other name is registered as.
 */
#ifndef QEL_PROFILING_DESCRIPTOR_H_
#define QEL_PROFILING_DESCRIPTOR_H_

/* clang-format off */
#define QEL_PROFILING_BINARY_MAGICS(X)                                   \
    X(RT_DEV_BINARY_MAGIC_ELF,        RT_DEV_BINARY_MAGIC_ELF)           \
    X(RT_DEV_BINARY_MAGIC_ELF_AIVEC,  RT_DEV_BINARY_MAGIC_ELF_AIVEC)     \
    X(RT_DEV_BINARY_MAGIC_ELF_AICUBE, RT_DEV_BINARY_MAGIC_ELF_AICUBE)    \
    X(FFTS_BINARY_MAGIC_ELF_MIX_AIC,  RT_DEV_BINARY_MAGIC_ELF_AIVEC)     \
    X(FFTS_BINARY_MAGIC_ELF_MIX_AIV,  RT_DEV_BINARY_MAGIC_ELF_AICUBE)
#define QEL_PROFILING_BINARY_MAGIC_OTHERWISE(X) X(RT_DEV_BINARY_MAGIC_ELF)
/* clang-format on */

#endif /* QEL_PROFILING_DESCRIPTOR_H_ */
