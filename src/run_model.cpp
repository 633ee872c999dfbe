// Case runner: the command line, RunKernel, the case configuration reader and the output files.
#include "run_model.h"

#include <iostream>

namespace qel_profiling {
int RunKernelMain(int argc, char** argv)
{
    (void)argv;
    std::cout << "run_kernel: ";
    if (argc < 2) {
        std::cout << "[ERROR] no kernel name." << std::endl;
        return -1;
    }
    return 0;
}
}  // namespace qel_profiling
