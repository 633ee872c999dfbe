// run_kernel: the command-line entry. Runs the case named by the first argument from ./kernel_meta/.
#include <cstdio>
#include <cstring>

#include "run_model.h"

int main(int argc, char** argv)
{
    // No case can sensibly be called -h or --help, so these two first arguments ask for the usage;
    // every other first argument is a case name, and the arguments after it are ignored.
    if (argc >= 2 && argv[1] != nullptr && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        // stdio, not iostreams: the program then needs no C++ runtime of its own at start.
        std::puts("usage: run_kernel NAME: runs the case ./kernel_meta/NAME.cfg (with NAME.json and the kernel "
                  "object) from the current directory; `qel check NAME` says what a run would do wrong, "
                  "`qel run NAME` runs it against its expected outputs (qel --help)");
        std::fflush(stdout);
        return 0;
    }
    return qel_profiling::RunKernelMain(argc, argv);
}
