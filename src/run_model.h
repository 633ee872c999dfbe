// Private declarations of the case runner (run_model.cpp).
#ifndef QEL_SRC_RUN_MODEL_H_
#define QEL_SRC_RUN_MODEL_H_

#include "qel_profiling.h"

namespace qel_profiling {
// The command line: banner, RunKernel(argv[1]); a fatal error is written to stderr and gives 1.
// Exported for run_kernel only; not part of the public header.
QEL_EXPORT int RunKernelMain(int argc, char** argv);
}  // namespace qel_profiling

#endif  // QEL_SRC_RUN_MODEL_H_
