// Staging benchmark: one case with an input tensor and an output of the same size through the copy
// kernel, run with RunKernel. .ci/bench.sh compares its wall time with cp of the same file.
//
//   qel_bench_staging case --dir DIR --name NAME --bytes N
//       writes DIR/kernel_meta/NAME.cfg and the input DIR/kernel_meta/NAME_input.bin of N bytes
//       (the descriptor and kernel object are built into DIR/kernel_meta by CMake)
//   qel_bench_staging run --dir DIR --name NAME
//       runs the case from DIR; prints its wall time and the peak memory the run added
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "qel_profiling.h"

namespace qel_bench {
namespace {

// Input bytes: a splitmix64 stream, so no page of the tensor is all zeros.
bool WriteInput(const std::string& path, uint64_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::vector<uint64_t> chunk(1u << 20);
    uint64_t state = 0x243F6A8885A308D3ull;
    bool ok = true;
    for (uint64_t done = 0; done < bytes && ok;) {
        for (uint64_t& w : chunk) {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            w = z ^ (z >> 27);
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - done, chunk.size() * sizeof(uint64_t)));
        ok = std::fwrite(chunk.data(), 1, n, f) == n;
        done += n;
    }
    return (std::fclose(f) == 0) && ok;
}

int Case(int argc, char** argv)
{
    std::string dir = Flag(argc, argv, "--dir", "");
    std::string name = Flag(argc, argv, "--name", "bench_copy");
    uint64_t bytes = FlagU64(argc, argv, "--bytes", 1ull << 30);
    if (dir.empty() || bytes == 0 || bytes > 0xffffffffull) {
        std::fprintf(stderr, "case: need --dir and 0 < --bytes < 4 GiB\n");
        return 2;
    }
    const std::string meta = dir + "/kernel_meta/";
    const std::string n = std::to_string(bytes);
    const std::string cfg =
        "{\n"
        "    \"inputs\": {\n"
        "        \"num\": 2,\n"
        "        \"type\": [\n            0,\n            1\n        ],\n"
        "        \"dtype\": [\n            0,\n            6\n        ],\n"
        "        \"size\": [\n            " + n + ",\n            8\n        ],\n"
        "        \"data\": [\n"
        "            \"./kernel_meta/" + name + "_input.bin\",\n"
        "            \"" + n + "\"\n"
        "        ]\n"
        "    },\n"
        "    \"outputs\": {\n"
        "        \"num\": 1,\n"
        "        \"size\": [\n            " + n + "\n        ],\n"
        "        \"data\": [\n            \"./kernel_meta/" + name + "_output.bin\"\n        ]\n"
        "    },\n"
        "    \"output_need_init_list\": [\n        0\n    ]\n"
        "}\n";
    if (!WriteFile(meta + name + ".cfg", cfg.data(), cfg.size()) || !WriteInput(meta + name + "_input.bin", bytes)) {
        std::fprintf(stderr, "case: cannot write the case into %s\n", meta.c_str());
        return 1;
    }
    return 0;
}

int Run(int argc, char** argv)
{
    std::string dir = Flag(argc, argv, "--dir", "");
    std::string name = Flag(argc, argv, "--name", "bench_copy");
    if (dir.empty() || ::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "run: need an existing --dir\n");
        return 2;
    }
    const uint64_t base = StatusBytes("VmHWM");
    double t0 = Now();
    try {
        RunKernel(name.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run: the case failed:\n%s\n", e.what());
        return 1;
    }
    ReportRun({Now() - t0}, base);
    return 0;
}

}  // namespace
}  // namespace qel_bench

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "case") return qel_bench::Case(argc, argv);
    if (cmd == "run") return qel_bench::Run(argc, argv);
    std::fprintf(stderr, "usage: %s case|run [flags] (see the head of bench_staging.cpp)\n", argv[0]);
    return 2;
}
