// Large buffers written whole right after they are made: their first touch split among threads.
#include "fresh_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace qel_profiling {
namespace {

constexpr size_t MAX_THREADS = 8;
// Each thread takes at least this many bytes.
constexpr size_t THREAD_BYTES = size_t{8} << 20;

// Runs work(offset, count) over [0, bytes) in up to MAX_THREADS parts, one per hardware thread at
// most, each part's start a multiple of `align`; part 0, and any part no thread could be started
// for, runs on the calling thread.
void ForParts(size_t bytes, size_t align, const std::function<void(size_t, size_t)>& work)
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t parts = std::max<size_t>(1, std::min({bytes / THREAD_BYTES, MAX_THREADS, cores}));
    const size_t part = bytes / parts / align * align;
    if (part == 0) {
        parts = 1;
    }
    std::vector<std::thread> threads;
    size_t started = 1;
    try {
        threads.reserve(parts - 1);
        for (; started < parts; ++started) {
            const size_t at = started * part;
            threads.emplace_back(work, at, started + 1 == parts ? bytes - at : part);
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(0, parts == 1 ? bytes : part);
    if (started < parts) {
        work(started * part, bytes - started * part);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace

void PrefaultForWrite(void* p, size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (p == nullptr || bytes < PARALLEL_TOUCH_BYTES || pageSize <= 0) {
        return;
    }
    const uintptr_t page = static_cast<uintptr_t>(pageSize);
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t from = (start + page - 1) / page * page;
    const uintptr_t to = (start + bytes) / page * page;
    if (to <= from) {
        return;
    }
    // Parts in whole pages, so that no page is faulted in by two threads.
    ForParts(to - from, page, [&](size_t at, size_t count) {
        (void)madvise(reinterpret_cast<void*>(from + at), count, MADV_POPULATE_WRITE);
    });
#else
    (void)p;
    (void)bytes;
#endif
}

void ParallelCopy(void* to, const void* from, size_t bytes)
{
    if (bytes < PARALLEL_TOUCH_BYTES) {
        if (bytes > 0) {
            std::memcpy(to, from, bytes);
        }
        return;
    }
    char* out = static_cast<char*>(to);
    const char* in = static_cast<const char*>(from);
    ForParts(bytes, 1, [&](size_t at, size_t count) { std::memcpy(out + at, in + at, count); });
}

bool InParts(size_t bytes, const std::function<bool(size_t at, size_t count)>& work)
{
    if (bytes < PARALLEL_TOUCH_BYTES) {
        return work(0, bytes);
    }
    std::atomic<bool> all{true};
    ForParts(bytes, 1, [&](size_t at, size_t count) {
        if (!work(at, count)) {
            all = false;
        }
    });
    return all;
}

bool ParallelRead(int fd, void* to, size_t bytes, long long offset)
{
    char* out = static_cast<char*>(to);
    std::atomic<bool> complete{true};
    auto readPart = [&](size_t at, size_t count) {
        size_t got = 0;
        while (got < count && complete.load(std::memory_order_relaxed)) {
            const ssize_t n = pread(fd, out + at + got, count - got, static_cast<off_t>(offset + static_cast<long long>(at + got)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                complete = false;
                return;
            }
            got += static_cast<size_t>(n);
        }
    };
    if (bytes < PARALLEL_TOUCH_BYTES) {
        readPart(0, bytes);
    } else {
        ForParts(bytes, 1, readPart);
    }
    return complete;
}

}  // namespace qel_profiling
