// Small helpers shared by the benchmark programs: process memory from /proc/self/status, a
// monotonic clock, file writing, and "key=value" result lines that .ci/bench.sh reads.
#ifndef QEL_BENCH_BENCH_UTIL_H_
#define QEL_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qel_bench {

// A field of a process's status file (this process's by default) in bytes ("VmHWM" is the peak
// resident set, "VmRSS" the current one); 0 when the field or the file is missing.
inline uint64_t StatusBytes(const char* field, const std::string& status = "/proc/self/status")
{
    FILE* f = std::fopen(status.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    uint64_t kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::strtoull(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib * 1024;
}

inline double Now()
{
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Writes `size` bytes to `path` (created or truncated); false on any error.
inline bool WriteFile(const std::string& path, const void* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Copies `from` to `to` in 64 KiB pieces, so the copy itself adds next to no memory.
inline bool CopyFile(const std::string& from, const std::string& to)
{
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) {
        std::fclose(in);
        return false;
    }
    std::vector<char> buf(1u << 16);
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        ok = ok && std::fwrite(buf.data(), 1, n, out) == n;
    }
    ok = ok && std::ferror(in) == 0;
    std::fclose(in);
    return std::fclose(out) == 0 && ok;
}

inline void Result(const char* key, double value) { std::printf("%s=%.6f\n", key, value); }
inline void Result(const char* key, uint64_t value) { std::printf("%s=%llu\n", key, static_cast<unsigned long long>(value)); }

// Prints the figures of a finished run: the median and best of `times` (seconds), the peak memory
// before the run (`base`) and what the run added to it.
inline void ReportRun(const std::vector<double>& times, uint64_t base)
{
    const uint64_t peak = StatusBytes("VmHWM");
    Result("seconds", Median(times));
    Result("seconds_best", *std::min_element(times.begin(), times.end()));
    Result("base_bytes", base);
    Result("peak_extra_bytes", peak > base ? peak - base : 0);
}

// The value of "--name VALUE" in argv, or `fallback`.
inline std::string Flag(int argc, char** argv, const char* name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

inline uint64_t FlagU64(int argc, char** argv, const char* name, uint64_t fallback)
{
    std::string v = Flag(argc, argv, name, "");
    return v.empty() ? fallback : std::strtoull(v.c_str(), nullptr, 0);
}

}  // namespace qel_bench

#endif  // QEL_BENCH_BENCH_UTIL_H_
