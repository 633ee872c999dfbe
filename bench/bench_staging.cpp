// Staging benchmark: one case with an input tensor and an output of the same size through the copy
// kernel, run with RunKernel. .ci/bench.sh compares its wall time with a plain host program doing the
// same copy, with cp of the same file and with the floor of the design.
//
//   qel_bench_staging case --dir DIR --name NAME --bytes N
//       writes DIR/kernel_meta/NAME.cfg and the input DIR/kernel_meta/NAME_input.bin of N bytes
//       (the descriptor and kernel object are built into DIR/kernel_meta by CMake)
//   qel_bench_staging run --dir DIR --name NAME
//       runs the case from DIR; prints its wall time, the peak memory the run added to this process
//       and the peak of the largest process it started and ended (the device process)
//   qel_bench_staging plain --dir DIR --name NAME
//       what a user could do without the system: read the input file into memory, copy it on 8
//       threads into an output buffer, write the output file; prints the same figures
//   qel_bench_staging floor --dir DIR --name NAME [--shared 1]
//       the floor of the work the data path requires of the same case: the input file read
//       into the runner's buffer, the input copied to the host staging buffer, from there to device
//       memory, the output's device memory filled with 0xA5 (fresh device memory reads so), the input
//       copied by 8 threads into it as the kernel does, copied back into the runner's output (zeros
//       until then: a fresh mapping, not written) and written to the output file; every buffer a fresh
//       mapping touched once, all in one process, and every step on 8 threads (the file read with
//       pread in parts, the output file copied into a mapping of it), since a fresh page costs most
//       at its first touch and the first touches of several threads run at once. With --shared 1 the
//       two device buffers are pages of one memory file, as the simulated device's are, shared with
//       its device process: the floor of the design, not of the required work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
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

// The largest peak resident set of this process's running children: the device process, which
// outlives the case (it ends with the host). 0 when there is none.
uint64_t ChildrenPeak()
{
    uint64_t peak = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        FILE* f = std::fopen((std::string("/proc/self/task/") + task->d_name + "/children").c_str(), "r");
        if (f == nullptr) {
            continue;
        }
        unsigned long pid = 0;
        while (std::fscanf(f, "%lu", &pid) == 1) {
            peak = std::max(peak, StatusBytes("VmHWM", "/proc/" + std::to_string(pid) + "/status"));
        }
        std::fclose(f);
    }
    ::closedir(tasks);
    return peak;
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
    Result("child_peak_bytes", ChildrenPeak());
    return 0;
}

// Reads all of `fd` into `to`, `n` bytes; false on an error or a short file.
bool ReadAll(int fd, char* to, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = ::read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

int Plain(int argc, char** argv)
{
    std::string dir = Flag(argc, argv, "--dir", "");
    std::string name = Flag(argc, argv, "--name", "bench_copy");
    const std::string input = dir + "/kernel_meta/" + name + "_input.bin";
    const std::string output = dir + "/kernel_meta/" + name + "_output.bin";
    const uint64_t base = StatusBytes("VmHWM");
    double t0 = Now();
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    off_t end = in >= 0 ? ::lseek(in, 0, SEEK_END) : -1;
    if (in < 0 || end <= 0 || ::lseek(in, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "plain: cannot read %s\n", input.c_str());
        return 2;
    }
    const size_t n = static_cast<size_t>(end);
    char* from = static_cast<char*>(std::malloc(n));
    char* to = static_cast<char*>(std::malloc(n));
    if (from == nullptr || to == nullptr) {
        std::fprintf(stderr, "plain: no memory\n");
        return 1;
    }
    if (!ReadAll(in, from, n)) {
        std::fprintf(stderr, "plain: cannot read %s\n", input.c_str());
        return 1;
    }
    ::close(in);
    std::vector<std::thread> threads;
    const size_t part = n / 8;
    for (size_t b = 0; b < 8; ++b) {
        threads.emplace_back([=] { std::memcpy(to + b * part, from + b * part, b == 7 ? n - 7 * part : part); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (!WriteFile(output, to, n)) {
        std::fprintf(stderr, "plain: cannot write %s\n", output.c_str());
        return 1;
    }
    std::free(from);
    std::free(to);
    ReportRun({Now() - t0}, base);
    return 0;
}

// A fresh mapping of `bytes`: private memory, or the pages of `file` from `offset` when it is >= 0.
char* Fresh(size_t bytes, int file, off_t offset)
{
    void* p = file >= 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, offset)
                        : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Runs work(at, count) over [0, bytes) on 8 threads, each a part of whole pages.
template <typename Work>
void OnThreads(size_t bytes, Work work)
{
    constexpr size_t kThreads = 8;
    const size_t part = bytes / kThreads / 4096 * 4096;
    std::vector<std::thread> threads;
    for (size_t b = 0; b < kThreads; ++b) {
        const size_t at = b * part;
        threads.emplace_back([=] { work(at, b + 1 == kThreads ? bytes - at : part); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

void CopyOnThreads(char* to, const char* from, size_t n)
{
    OnThreads(n, [=](size_t at, size_t count) { std::memcpy(to + at, from + at, count); });
}

// The output file written as the fastest writer here writes it: its blocks reserved, then copied into
// a shared mapping of it on 8 threads; written with one write where that cannot be done.
bool WriteOnThreads(const std::string& path, const char* data, size_t n)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    void* map = MAP_FAILED;
    if (fallocate(fd, 0, 0, static_cast<off_t>(n)) == 0) {
        map = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
        ::close(fd);
        return WriteFile(path, data, n);
    }
    CopyOnThreads(static_cast<char*>(map), data, n);
    ::munmap(map, n);
    return ::close(fd) == 0;
}

int Floor(int argc, char** argv)
{
    std::string dir = Flag(argc, argv, "--dir", "");
    std::string name = Flag(argc, argv, "--name", "bench_copy");
    const bool shared = Flag(argc, argv, "--shared", "0") == "1";
    const std::string input = dir + "/kernel_meta/" + name + "_input.bin";
    const std::string output = dir + "/kernel_meta/" + name + "_output.bin";
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    off_t end = in >= 0 ? ::lseek(in, 0, SEEK_END) : -1;
    if (in < 0 || end <= 0) {
        std::fprintf(stderr, "floor: cannot read %s\n", input.c_str());
        return 2;
    }
    const size_t n = static_cast<size_t>(end);
    int file = -1;
    if (shared) {
        file = memfd_create("qel_bench_device_memory", MFD_CLOEXEC);
        if (file < 0 || ftruncate(file, static_cast<off_t>(2 * n)) != 0) {
            std::fprintf(stderr, "floor: no memory file\n");
            return 1;
        }
    }
    const uint64_t base = StatusBytes("VmHWM");
    double t0 = Now();
    char* runnerIn = Fresh(n, -1, 0);
    char* runnerOut = Fresh(n, -1, 0);
    char* h1 = Fresh(n, -1, 0);
    char* d1 = Fresh(n, file, 0);
    char* d2 = Fresh(n, file, static_cast<off_t>(n));
    if (runnerIn == nullptr || runnerOut == nullptr || h1 == nullptr || d1 == nullptr || d2 == nullptr) {
        std::fprintf(stderr, "floor: no memory\n");
        return 1;
    }
    std::atomic<bool> readAll{true};
    OnThreads(n, [&](size_t at, size_t count) {
        for (size_t got = 0; got < count;) {
            ssize_t r = ::pread(in, runnerIn + at + got, count - got, static_cast<off_t>(at + got));
            if (r <= 0) {
                readAll = false;
                return;
            }
            got += static_cast<size_t>(r);
        }
    });
    if (!readAll) {
        std::fprintf(stderr, "floor: cannot read %s\n", input.c_str());
        return 1;
    }
    ::close(in);
    CopyOnThreads(h1, runnerIn, n);
    CopyOnThreads(d1, h1, n);
    // Fresh device memory reads as 0xA5 (docs/sim-device.md), the output's too, before the kernel writes it.
    OnThreads(n, [=](size_t at, size_t count) { std::memset(d2 + at, 0xA5, count); });
    std::vector<std::thread> blocks;
    const size_t part = n / 8;
    for (size_t b = 0; b < 8; ++b) {
        blocks.emplace_back([=] { std::memcpy(d2 + b * part, d1 + b * part, b == 7 ? n - 7 * part : part); });
    }
    for (std::thread& t : blocks) {
        t.join();
    }
    CopyOnThreads(runnerOut, d2, n);
    if (!WriteOnThreads(output, runnerOut, n)) {
        std::fprintf(stderr, "floor: cannot write %s\n", output.c_str());
        return 1;
    }
    for (char* p : {runnerIn, runnerOut, h1, d1, d2}) {
        ::munmap(p, n);
    }
    if (file >= 0) {
        (void)fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(2 * n));
        ::close(file);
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
    if (cmd == "plain") return qel_bench::Plain(argc, argv);
    if (cmd == "floor") return qel_bench::Floor(argc, argv);
    std::fprintf(stderr, "usage: %s case|run|plain|floor [flags] (see the head of bench_staging.cpp)\n", argv[0]);
    return 2;
}
