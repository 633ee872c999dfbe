// run_kernel: the command-line entry. Runs the case named by the first argument from ./kernel_meta/.
#include "run_model.h"

int main(int argc, char** argv) { return qel_profiling::RunKernelMain(argc, argv); }
