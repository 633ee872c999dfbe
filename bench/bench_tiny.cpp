// Tiny case benchmark: the `add` example end to end with run_kernel, against a bare host program
// that does the least the same result needs. Two commands (.ci/bench.sh runs them):
//
//   qel_bench_tiny bare --name NAME --blocks N
//       the bare host, run in the case's directory: reads kernel_meta/x.bin and y.bin, loads
//       kernel_meta/NAME.o with dlopen, runs its kernel NAME(x, y, z, print workspace) on N threads,
//       each as one block, and writes output/z.bin and the print workspace to NAME_bare_workspace.data
//   qel_bench_tiny pairs --pairs N --dir DIR --a "CMD ..." --b "CMD ..."
//       runs the two commands in turn in DIR (A B A B ...), N times each, standard output and error
//       thrown away, and prints one line "pair=A_SECONDS B_SECONDS" per pair: the wall time of each
//       process from its start to its exit. The command words are split at blanks; no shell runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "runtime/qel_sim_control.h"
#include "runtime/rt.h"

extern char** environ;

namespace qel_bench {
namespace {

// The print workspace of the `add` case (its descriptor's one workspace).
constexpr uint64_t PRINT_WORKSPACE_BYTES = 16384;

bool ReadWhole(const std::string& path, std::vector<char>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

using Kernel = void (*)(void*, void*, void*, void*);

int Bare(int argc, char** argv)
{
    const std::string name = Flag(argc, argv, "--name", "add");
    const uint32_t blocks = static_cast<uint32_t>(FlagU64(argc, argv, "--blocks", 8));
    std::vector<char> x;
    std::vector<char> y;
    if (blocks == 0 || !ReadWhole("kernel_meta/x.bin", &x) || !ReadWhole("kernel_meta/y.bin", &y) ||
        x.size() != y.size()) {
        std::fprintf(stderr, "bare: need kernel_meta/x.bin and y.bin of one size, and --blocks > 0\n");
        return 2;
    }
    const std::string object = "kernel_meta/" + name + ".o";
    void* handle = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    Kernel kernel = handle == nullptr ? nullptr : reinterpret_cast<Kernel>(dlsym(handle, name.c_str()));
    if (kernel == nullptr) {
        std::fprintf(stderr, "bare: cannot load %s from %s: %s\n", name.c_str(), object.c_str(), dlerror());
        return 1;
    }
    // The kernel's printf wants its workspace in device memory; everything else is plain memory.
    void* workspace = nullptr;
    if (rtSetDevice(0) != 0 || rtMalloc(&workspace, PRINT_WORKSPACE_BYTES, RT_MEMORY_HBM, 0) != 0) {
        std::fprintf(stderr, "bare: cannot get the print workspace\n");
        return 1;
    }
    std::vector<char> z(x.size());
    std::vector<std::thread> threads;
    threads.reserve(blocks);
    for (uint32_t b = 0; b < blocks; ++b) {
        threads.emplace_back([&, b]() {
            qelSimSetHostBlock(b, blocks);
            kernel(x.data(), y.data(), z.data(), workspace);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const bool ok = WriteFile("output/z.bin", z.data(), z.size()) &&
                    WriteFile(name + "_bare_workspace.data", workspace, PRINT_WORKSPACE_BYTES);
    (void)rtFree(workspace);
    (void)rtDeviceReset(0);
    dlclose(handle);
    return ok ? 0 : 1;
}

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Wall seconds of one run of `words` from spawn to exit; -1 when it cannot start or fails.
double TimeOnce(const std::vector<std::string>& words)
{
    std::vector<char*> args;
    for (const std::string& w : words) {
        args.push_back(const_cast<char*>(w.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double t0 = Now();
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    const double t1 = Now();
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? t1 - t0 : -1;
}

int Pairs(int argc, char** argv)
{
    const uint64_t pairs = FlagU64(argc, argv, "--pairs", 5);
    const std::string dir = Flag(argc, argv, "--dir", ".");
    const std::vector<std::string> a = Words(Flag(argc, argv, "--a", ""));
    const std::vector<std::string> b = Words(Flag(argc, argv, "--b", ""));
    if (a.empty() || b.empty() || pairs == 0 || ::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "pairs: need --a, --b, --pairs > 0 and an existing --dir\n");
        return 2;
    }
    for (uint64_t i = 0; i < pairs; ++i) {
        const double ta = TimeOnce(a);
        const double tb = TimeOnce(b);
        if (ta < 0 || tb < 0) {
            std::fprintf(stderr, "pairs: %s failed\n", (ta < 0 ? a : b)[0].c_str());
            return 1;
        }
        std::printf("pair=%.6f %.6f\n", ta, tb);
    }
    return 0;
}

}  // namespace
}  // namespace qel_bench

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "bare") return qel_bench::Bare(argc, argv);
    if (cmd == "pairs") return qel_bench::Pairs(argc, argv);
    std::fprintf(stderr, "usage: %s bare|pairs [flags] (see the head of bench_tiny.cpp)\n", argv[0]);
    return 2;
}
