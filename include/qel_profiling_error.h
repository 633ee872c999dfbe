/*
 * qel_profiling for C++ hosts: the exception type that every throwing entry point of
 * qel_profiling.h (RunKernel, InitAndReadAndExecute, PrintAnalysisValue, ...) lets through to its
 * caller. Its what() is the whole fatal text: the message, the source position and a stack trace.
 *
 *     #include <qel_profiling.h>
 *     #include <qel_profiling_error.h>
 *     try { RunKernel("add"); } catch (const dmlc::Error& e) { std::cerr << e.what(); }
 *
 * The type information lives in libqel_profiling.so, so a host catches it by type.
 */
#ifndef QEL_PROFILING_ERROR_H_
#define QEL_PROFILING_ERROR_H_

#ifndef __cplusplus
#error "qel_profiling_error.h is for C++ hosts; C hosts use the *NoThrow functions and QelLastError()"
#endif

#include <stdexcept>
#include <string>

namespace dmlc {

class __attribute__((visibility("default"))) Error : public std::runtime_error {
public:
    explicit Error(const std::string& s) : std::runtime_error(s) {}
    ~Error() override;
};

}  // namespace dmlc

#endif /* QEL_PROFILING_ERROR_H_ */
