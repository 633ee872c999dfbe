// Device and host memory of the simulated device. Every allocation is its own mapping:
//
//   [PROT_NONE page][the allocation | patterned guard bytes up to the page end][PROT_NONE page]
//
// so a write just past the end lands in the guard (found by CheckGuards after a launch, or at
// rtFree), a write further on or just before the start faults at once, and an allocation of 0 bytes
// is a single PROT_NONE page: a unique address that must not be touched.
//
// Fresh device memory reads as 0xA5, but the fill is only done when something could see it: a copy
// or fill that writes only part of the buffer fills the rest first, a copy back or a launch (the
// kernel may read any device buffer) fills what is still unfilled, and a copy or fill that covers
// the whole buffer first leaves nothing to fill. Until then the buffer's pages are not touched.
// Host memory is never filled: its pages are first touched by whoever uses them.
//
// The data pages of a large allocation start on a 2 MiB boundary, so that a host whose transparent
// huge pages are on for every mapping backs them with huge pages. The runtime does not advise them
// (MADV_HUGEPAGE) itself: where huge pages are only given on advice, advised faults compact memory
// on the spot, which made the 1 GiB staging benchmark 1.2 to 1.5 times slower (bench/README.md).
// What the runtime is about to write whole is faulted in with one call (MADV_POPULATE_WRITE).
//
// Large copies and fills of arena memory (2 MiB or more) go through the arena's memory file (pwrite,
// pread) instead of the host's mapping of it: the pages then never enter the host's page tables.
// A page written whole through the file is allocated without being zeroed first, the pages count
// once in memory (in the device process, whose kernels map them) instead of in both processes, and
// rtFree has no host mapping of them to tear down. Staging 256 MiB through the copy kernel: 0.65x
// of the time of the copies and fills through the mapping and of freeing them (bench/README.md).
//
// Device allocations live in one arena reserved (inaccessible) at the first device allocation, each
// with at least kArenaGap inaccessible bytes on either side. A kernel that runs kilobytes or
// megabytes past its buffer then faults in the gap instead of writing into whatever the host has
// mapped next to it (its heap, a thread stack, a sanitizer's tables). When the arena is full, or
// cannot be reserved, a device allocation gets a mapping of its own as host allocations do.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/sim_config.h"
#include "checks/sim_init_check.h"
#include "device/sim_spawn.h"
#include "launch/sim_exec.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

constexpr uint8_t kFreshByte = 0xA5;
// Live bytes each side may hold; the simulation lives in host RAM.
constexpr uint64_t kCapacity = 4ull << 30;
// At least this many guard bytes follow every allocation, even one that ends on a page boundary.
constexpr uint64_t kMinGuardBytes = 64;
constexpr uint32_t kControlBytes = 4096;
// The device arena: room for the capacity and the gaps of many allocations; only reserved address
// space, no memory.
constexpr uint64_t kArenaBytes = 3 * kCapacity;
constexpr uint64_t kArenaGap = 8ull << 20;
// Data of at least a huge page starts on a huge-page boundary.
constexpr uint64_t kHugePage = 2ull << 20;
// Where the arena is asked for: far below where the host's loader and mmap place libraries and
// thread stacks, so the device process, which must map the arena at the same address, finds the
// range free too. On x86-64 it lies inside ThreadSanitizer's application range for modules and
// stacks (0x7e8000000000 to 0x800000000000 in GCC's libtsan and in clang's runtime alike), which
// refuses MAP_FIXED mappings anywhere else, so a device program carrying that runtime maps the
// arena where the host put it; the range is AddressSanitizer's high memory too. 1.5 TiB below
// the top of the address space, it is still far below the host's own mappings.
#if defined(__x86_64__)
constexpr uintptr_t kArenaHint = 0x7e8000000000ull;
#else
constexpr uintptr_t kArenaHint = 0x6e0000000000ull;
#endif
uintptr_t g_arena = 0;      // 0: not reserved (yet, or refused)
int g_arenaFd = -1;         // the memory file behind the arena, shared with the device process
bool g_arenaRequired = false;  // the device process runs the kernels: no device memory outside it
void* g_states = nullptr;   // the page-state region of the file, once mapped

size_t PageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The page states of QEL_SIM_CHECK=init follow the arena in its memory file: one byte per page.
uint64_t StatesBytes()
{
    uint64_t pages = kArenaBytes / PageSize();
    return (pages + PageSize() - 1) / PageSize() * PageSize();
}

uintptr_t Arena()
{
    static bool tried = false;
    if (!tried && g_arena == 0) {
        tried = true;
        int fd = NewMemoryFile("qel_sim_device_memory");
        if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(kArenaBytes + StatesBytes())) != 0 || !SealSize(fd))) {
            close(fd);
            fd = -1;
        }
        void* map = MAP_FAILED;
        if (fd >= 0) {
            map = mmap(reinterpret_cast<void*>(kArenaHint), kArenaBytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        }
        if (map == MAP_FAILED) {
            if (fd >= 0) {
                close(fd);
            }
        } else {
            g_arena = reinterpret_cast<uintptr_t>(map);
            g_arenaFd = fd;
        }
    }
    return g_arena;
}

// Freed device memory of at least this many bytes leaves the memory file on a thread of its own.
constexpr uint64_t kBackgroundReleaseBytes = 32ull << 20;

// Returning the pages of a large freed buffer to the system (a hole punched into the memory file,
// which also takes them out of the device process's page tables) takes about 0.3 s a GiB here, and
// nothing the host does next needs it done: it runs on a thread of its own, on a descriptor of its
// own (so that a later close of the arena's descriptor cannot redirect it), while rtFree returns.
// The arena's range stays reserved, and the next device allocation waits until every release has
// ended, so no allocation is handed pages that a release is still taking away. Never destroyed: a
// release may still run while the process ends.
class Releases {
public:
    static Releases& Get()
    {
        static Releases* releases = [] {
            Releases* r = new Releases();
            // A forked child has none of the parent's threads: it starts with none pending, and
            // with a lock that no thread of the parent may be holding (only one thread runs there).
            (void)pthread_atfork(nullptr, nullptr, [] { new (&Get()) Releases(); });
            return r;
        }();
        return *releases;
    }

    // Punches [offset, offset + bytes) out of the memory file `fd`, in the background where a thread
    // can be had, else at once.
    void Punch(int fd, off_t offset, off_t bytes)
    {
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) {
            (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pending_;
        }
        try {
            std::thread([this, own, offset, bytes] {
                (void)fallocate(own, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
                (void)close(own);
                Done();
            }).detach();
        } catch (const std::system_error&) {
            (void)fallocate(own, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes);
            (void)close(own);
            Done();
        }
    }

    // Returns once no release is running.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    Releases() = default;
    void Done()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --pending_;
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    unsigned pending_ = 0;
};

// Where the control area sits: the middle of the arena's last gap.
uintptr_t ControlPlace()
{
    return g_arena + kArenaBytes - kArenaGap / 2;
}

// The arena's bytes at p, from its memory file: mapped shared at the same place, so the device
// process sees what the host wrote. MAP_FAILED when the host refuses.
void* MapArenaFile(uintptr_t p, size_t bytes, int prot)
{
    return mmap(reinterpret_cast<void*>(p), bytes, prot, MAP_SHARED | MAP_NORESERVE | MAP_FIXED, g_arenaFd,
                static_cast<off_t>(p - g_arena));
}

bool InArena(uintptr_t p)
{
    return g_arena != 0 && p >= g_arena && p - g_arena < kArenaBytes;
}

// The guard's byte at offset i: varies along the guard, so a stray fill of one value shows.
uint8_t GuardByte(uint64_t i)
{
    return static_cast<uint8_t>(0x5C ^ static_cast<uint8_t>(i * 0x1D));
}

int Side(bool device)
{
    return device ? 1 : 0;
}

std::string NameOf(const Allocation& a, uintptr_t p)
{
    std::string name = (a.device ? "d" : "h") + std::to_string(a.serial);
    if (p != a.base) {
        name += "+" + std::to_string(p - a.base);
    }
    return name;
}

// Where a mapping whose data starts one page in must start for that data to be huge-page aligned.
uintptr_t HugeAlignedMapping(uintptr_t at, size_t page)
{
    return (at + page + kHugePage - 1) / kHugePage * kHugePage - page;
}

// A fresh inaccessible mapping of `bytes` outside the arena, placed as HugeAlignedMapping says when
// asked; MAP_FAILED when none.
void* HostMap(size_t bytes, bool hugeAligned)
{
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (!hugeAligned) {
        return mmap(nullptr, bytes, PROT_NONE, flags, -1, 0);
    }
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_NONE, flags, -1, 0);
    if (raw == MAP_FAILED) {
        return MAP_FAILED;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = HugeAlignedMapping(start, PageSize());
    if (aligned > start) {
        munmap(raw, aligned - start);
    }
    uintptr_t end = start + bytes + kHugePage;
    if (end > aligned + bytes) {
        munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    }
    return reinterpret_cast<void*>(aligned);
}

// The pages of [p, p + bytes) are about to be written whole: fault them in with one call instead of
// one fault each. Advice only: without it the writes fault the pages in as usual.
void Prefault(uintptr_t p, uint64_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = PageSize();
    uintptr_t from = (p + page - 1) / page * page;
    uintptr_t to = (p + bytes) / page * page;
    if (to > from && to - from >= kHugePage) {
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

// Copies and fills of at least this many bytes go through the arena's file (see the top).
constexpr uint64_t kFileCopyBytes = kHugePage;
// The largest piece of one pwrite or pread (the kernel's limit is a little below 2 GiB).
constexpr uint64_t kFilePieceBytes = 1ull << 30;

// True when `bytes` of allocation a are written, or read, through the arena's file. Pages that
// QEL_SIM_CHECK=init tracks are read through the file only when all of them were written (`written`):
// a read of a page nothing wrote is the check's to see, through the mapping.
bool ThroughFile(const Allocation& a, uint64_t bytes, bool written = true)
{
    return bytes >= kFileCopyBytes && a.device && (written || !a.tracked) && g_arenaFd >= 0 && InArena(a.base);
}

bool FileCopyPart(bool toFile, uintptr_t p, void* host, uint64_t bytes);

// Reads from the file of at least this many bytes are split among threads.
constexpr uint64_t kParallelReadBytes = 32ull << 20;
constexpr unsigned kReadThreads = 8;

// [p, p + bytes) of the arena from or to the host's bytes at `host`, through the file, in pieces;
// false with errno set when not all bytes were moved. A large read is split among up to 8 threads
// (writes into the file are not: the file's lock keeps them one at a time), so that the host's
// pages, often fresh, are faulted in by several at once.
bool FileCopy(bool toFile, uintptr_t p, void* host, uint64_t bytes)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t parts = std::min<uint64_t>({bytes / (kParallelReadBytes / 4), kReadThreads, cores});
    if (toFile || bytes < kParallelReadBytes || parts < 2) {
        return FileCopyPart(toFile, p, host, bytes);
    }
    const uint64_t part = bytes / parts / PageSize() * PageSize();
    char* at = static_cast<char*>(host);
    std::vector<int> errors(parts, 0);
    std::vector<std::thread> threads;
    uint64_t started = 1;
    auto copy = [&](uint64_t i) {
        const uint64_t from = i * part;
        const uint64_t count = i + 1 == parts ? bytes - from : part;
        if (!FileCopyPart(false, p + from, at + from, count)) {
            errors[i] = errno != 0 ? errno : EIO;
        }
    };
    try {
        threads.reserve(parts - 1);
        for (; started < parts; ++started) {
            threads.emplace_back(copy, started);
        }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    copy(0);
    for (uint64_t i = started; i < parts; ++i) {
        copy(i);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int err : errors) {
        if (err != 0) {
            errno = err;
            return false;
        }
    }
    return true;
}

bool FileCopyPart(bool toFile, uintptr_t p, void* host, uint64_t bytes)
{
    char* at = static_cast<char*>(host);
    const off_t offset = static_cast<off_t>(p - g_arena);
    for (uint64_t done = 0; done < bytes;) {
        const size_t piece = static_cast<size_t>(std::min(bytes - done, kFilePieceBytes));
        const off_t where = offset + static_cast<off_t>(done);
        const ssize_t n = toFile ? pwrite(g_arenaFd, at + done, piece, where) : pread(g_arenaFd, at + done, piece, where);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// The 0xA5 fill of [p, p + bytes) of the arena through the file; false with errno set when it failed.
bool FileFill(uintptr_t p, uint64_t bytes)
{
    static const std::vector<uint8_t> fresh(1u << 20, kFreshByte);
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t piece = std::min<uint64_t>(bytes - done, fresh.size());
        if (!FileCopy(true, p + done, const_cast<uint8_t*>(fresh.data()), piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

// The status and reason of a copy through the file that failed with error number `err`.
int32_t FileCopyFailure(int err, bool toDevice, const std::string& host, const std::string& device,
                        std::string* why)
{
    if (err == EFAULT) {
        *why = "the host's bytes at " + host + " cannot be " + (toDevice ? "read" : "written");
        return QEL_SIM_ERROR_BAD_ADDRESS;
    }
    *why = "the host has no memory for the pages of " + device + ": " + std::strerror(err);
    return QEL_SIM_ERROR_OUT_OF_MEMORY;
}

}  // namespace

uint8_t GuardByteAt(uint64_t i)
{
    return GuardByte(i);
}

uintptr_t DeviceArenaBase()
{
    return g_arena;
}

uint64_t DeviceArenaBytes()
{
    return g_arena != 0 ? kArenaBytes : 0;
}

std::string Memory::GuardDamage(Allocation& a, bool repair, uintptr_t* firstAt, uint8_t* firstPattern)
{
    // Each guard: where it starts and how many bytes; the first damaged byte is reported.
    enum Kind { kAfter, kPadding, kFront };
    struct Guard {
        uint8_t* start;
        uint64_t bytes;
        Kind kind;
    };
    const uint64_t declared = a.paddingGuarded ? a.declaredBytes : a.size;
    InitCheckOpen open(a.base - a.frontBytes, a.frontBytes + a.size + a.guardBytes);
    const Guard guards[] = {
        {reinterpret_cast<uint8_t*>(a.base + a.size), a.guardBytes, kAfter},
        {reinterpret_cast<uint8_t*>(a.base + declared), a.size - declared, kPadding},
        {reinterpret_cast<uint8_t*>(a.base - a.frontBytes), a.frontBytes, kFront},
    };
    std::string found;
    for (const Guard& g : guards) {
        for (uint64_t i = 0; i < g.bytes; ++i) {
            if (g.start[i] == GuardByte(i)) {
                continue;
            }
            uintptr_t at = reinterpret_cast<uintptr_t>(g.start + i);
            if (found.empty() && firstAt != nullptr) {
                *firstAt = at;
                *firstPattern = GuardByte(i);
            }
            if (found.empty()) {
                if (g.kind == kFront) {
                    found = "wrote before the start of " + Title(a) + ": its front guard is damaged at " + Hex(at) +
                            ", " + std::to_string(a.base - at) + " bytes before it";
                } else if (g.kind == kPadding) {
                    found = "wrote past the declared end of " + Title(a) + ", into the padding at " + NameOf(a, at);
                } else {
                    found = "wrote past the end of " + Title(a) + ": its guard is damaged at " + NameOf(a, at);
                }
            }
            if (repair) {
                for (uint64_t j = i; j < g.bytes; ++j) {
                    g.start[j] = GuardByte(j);
                }
            }
            break;
        }
    }
    return found;
}

void* Memory::ArenaMap(size_t bytes, bool hugeAligned) const
{
    uintptr_t arena = Arena();
    if (arena == 0) {
        return MAP_FAILED;
    }
    const size_t page = PageSize();
    auto place = [&](uintptr_t at) { return hugeAligned ? HugeAlignedMapping(at, page) : at; };
    // First fit between the arena's live mappings (in address order, as live_ is), gaps kept.
    uintptr_t candidate = place(arena + kArenaGap);
    for (const auto& entry : live_) {
        uintptr_t start = reinterpret_cast<uintptr_t>(entry.second.mapping);
        if (!InArena(start)) {
            continue;
        }
        if (start >= candidate && start - candidate >= bytes + kArenaGap) {
            break;
        }
        candidate = std::max(candidate, place(start + entry.second.mappingBytes + kArenaGap));
    }
    if (candidate + bytes + kArenaGap > arena + kArenaBytes) {
        return MAP_FAILED;
    }
    return MapArenaFile(candidate, bytes, PROT_NONE);
}

void Memory::Unmap(void* mapping, size_t bytes)
{
    if (InArena(reinterpret_cast<uintptr_t>(mapping))) {
        InitCheckForget(reinterpret_cast<uintptr_t>(mapping), bytes);
        // Back to reserved, inaccessible address space: the pages go from the memory file too (the
        // device process's view of them with it), the arena stays whole. A large buffer's pages go
        // in the background (Releases).
        mmap(mapping, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        const off_t offset = static_cast<off_t>(reinterpret_cast<uintptr_t>(mapping) - g_arena);
        if (bytes >= kBackgroundReleaseBytes) {
            Releases::Get().Punch(g_arenaFd, offset, static_cast<off_t>(bytes));
        } else {
            (void)fallocate(g_arenaFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(bytes));
        }
    } else {
        munmap(mapping, bytes);
    }
}

bool Memory::InDeviceArena(uintptr_t p) const
{
    return InArena(p);
}

int32_t Memory::Allocate(bool device, uint64_t size, bool exactEnd, bool trackInit, void** out, std::string* why)
{
    int side = Side(device);
    if (size > kCapacity - liveBytes_[side]) {
        *why = "cannot allocate " + std::to_string(size) + " bytes: " + std::to_string(liveBytes_[side]) +
               " of the simulated " + (device ? "device" : "host") + " memory's " + std::to_string(kCapacity) +
               " bytes are in use";
        return QEL_SIM_ERROR_OUT_OF_MEMORY;
    }
    size_t page = PageSize();
    Allocation a;
    a.device = device;
    a.size = size;
    size_t dataBytes = 0;
    if (size == 0) {
        a.mappingBytes = page;
    } else {
        uint64_t guard = exactEnd ? 0 : kMinGuardBytes;
        dataBytes = static_cast<size_t>((size + guard + page - 1) / page * page);
        a.mappingBytes = dataBytes + 2 * page;
    }
    const bool huge = dataBytes >= kHugePage;
    if (device) {
        // The arena's free ranges may still be losing the pages of a buffer freed before.
        Releases::Get().Wait();
    }
    void* map = device ? ArenaMap(a.mappingBytes, huge) : MAP_FAILED;
    if (map == MAP_FAILED && device && g_arenaRequired) {
        *why = "cannot allocate " + std::to_string(size) + " bytes: the device arena has no room left between its " +
               std::to_string(Live(true)) + " live device allocations";
        return QEL_SIM_ERROR_OUT_OF_MEMORY;
    }
    if (map == MAP_FAILED) {
        if (device) {
            // The fallback mapping is placed by the host next to anything: the gaps that catch a
            // kernel running far past its buffer are gone for it, which a run must not hide.
            static std::atomic<bool> said{false};
            if (!said.exchange(true)) {
                Complain("rtMalloc", "the device arena has no room left (or could not be reserved): this and later "
                                     "device allocations get mappings of their own, without the inaccessible gaps "
                                     "between buffers, so a write far past a buffer may go unseen");
            }
        }
        map = HostMap(a.mappingBytes, huge);
    }
    if (map == MAP_FAILED) {
        *why = "the host refused a mapping of " + std::to_string(a.mappingBytes) + " bytes: " + std::strerror(errno);
        return QEL_SIM_ERROR_OUT_OF_MEMORY;
    }
    a.mapping = map;
    uint8_t* bytes = static_cast<uint8_t*>(map);
    if (size == 0) {
        a.base = reinterpret_cast<uintptr_t>(bytes);
    } else {
        uint8_t* data = bytes + page;
        if (mprotect(data, dataBytes, PROT_READ | PROT_WRITE) != 0) {
            *why = std::string("mprotect failed: ") + std::strerror(errno);
            Unmap(map, a.mappingBytes);
            return QEL_SIM_ERROR_OUT_OF_MEMORY;
        }
        if (exactEnd) {
            a.frontBytes = dataBytes - size;
            for (uint64_t i = 0; i < a.frontBytes; ++i) {
                data[i] = GuardByte(i);
            }
            data += a.frontBytes;
        }
        a.guardBytes = exactEnd ? 0 : dataBytes - size;
        for (uint64_t i = 0; i < a.guardBytes; ++i) {
            data[size + i] = GuardByte(i);
        }
        a.base = reinterpret_cast<uintptr_t>(data);
        // Device memory is filled when something could first see it (see the top); under
        // QEL_SIM_CHECK=init its pages become inaccessible right away, and the fill then goes through
        // the memory file, so that it does not count as a write.
        a.unfilled = device;
        a.tracked = device && trackInit && InArena(a.base);
        if (trackInit && InArena(a.base)) {
            EnsureFaultHandlers();
            InitCheckTrack(reinterpret_cast<uintptr_t>(bytes + page), dataBytes);
        }
    }
    a.serial = nextSerial_[side]++;
    liveBytes_[side] += size;
    live_[a.base] = a;
    *out = reinterpret_cast<void*>(a.base);
    return 0;
}

void Memory::Fill(Allocation& a, uint64_t from, uint64_t to)
{
    // Under bounds a described output's padding is a guard, already patterned.
    const uint64_t end = a.paddingGuarded ? a.declaredBytes : a.size;
    // The fill of [start, start + bytes): through the file when it is large or its pages are tracked,
    // else (or when the file refuses) through the mapping, which tracked pages are opened for without
    // counting as written.
    auto fill = [&](uint64_t start, uint64_t bytes) {
        if (bytes == 0 || ((ThroughFile(a, bytes) || a.tracked) && FileFill(a.base + start, bytes))) {
            return;
        }
        InitCheckOpen open(a.base + start, bytes);
        if (!a.tracked) {
            Prefault(a.base + start, bytes);
        }
        std::memset(reinterpret_cast<uint8_t*>(a.base) + start, kFreshByte, static_cast<size_t>(bytes));
    };
    fill(0, std::min(from, end));
    if (to < end) {
        fill(to, end - to);
    }
    a.unfilled = false;
}

Allocation* Memory::Unfilled(uintptr_t p)
{
    auto it = live_.upper_bound(p);
    if (it == live_.begin()) {
        return nullptr;
    }
    --it;
    Allocation& a = it->second;
    return a.unfilled && p - a.base < a.size ? &a : nullptr;
}

void Memory::WillWrite(uintptr_t p, uint64_t count)
{
    if (Allocation* a = Unfilled(p)) {
        if (!ThroughFile(*a, count) && !a->tracked) {
            Prefault(p, count);
        }
        Fill(*a, p - a->base, p - a->base + count);
    }
}

int32_t Memory::CopyToDevice(uintptr_t p, const void* from, uint64_t count, std::string* why)
{
    const Allocation* a = Find(p);
    if (a != nullptr && ThroughFile(*a, count)) {
        if (FileCopy(true, p, const_cast<void*>(from), count)) {
            return 0;
        }
        return FileCopyFailure(errno, true, Name(reinterpret_cast<uintptr_t>(from)), Name(p), why);
    }
    std::memcpy(reinterpret_cast<void*>(p), from, static_cast<size_t>(count));
    return 0;
}

int32_t Memory::CopyFromDevice(void* to, uintptr_t p, uint64_t count, std::string* why)
{
    const Allocation* a = Find(p);
    // Tracked pages that nothing wrote are read through the mapping, where the check sees the read.
    uint64_t from = 0;
    uint64_t upTo = 0;
    const bool written = a != nullptr && a->tracked && !InitCheckUnwritten(p, count, &from, &upTo);
    if (a != nullptr && ThroughFile(*a, count, written)) {
        if (FileCopy(false, p, to, count)) {
            return 0;
        }
        return FileCopyFailure(errno, false, Name(reinterpret_cast<uintptr_t>(to)), Name(p), why);
    }
    std::memcpy(to, reinterpret_cast<const void*>(p), static_cast<size_t>(count));
    return 0;
}

void Memory::WillRead(uintptr_t p)
{
    if (Allocation* a = Unfilled(p)) {
        Fill(*a, 0, 0);
    }
}

void Memory::FillForLaunch()
{
    for (auto& entry : live_) {
        if (entry.second.unfilled) {
            Fill(entry.second, 0, 0);
        }
    }
}

int32_t Memory::Free(bool device, uintptr_t p, std::string* why)
{
    auto it = live_.find(p);
    if (it == live_.end() || it->second.device != device) {
        const Allocation* inside = Find(p);
        if (inside != nullptr && inside->device == device) {
            *why = Name(p) + " is inside an allocation, not its start";
        } else if (inside != nullptr) {
            *why = Name(p) + " is " + (device ? "host" : "device") + " memory";
        } else {
            *why = "no live " + std::string(device ? "device" : "host") + " allocation starts at " + Hex(p);
        }
        return QEL_SIM_ERROR_BAD_ADDRESS;
    }
    Allocation& a = it->second;
    int32_t status = 0;
    std::string damage = GuardDamage(a, false);
    if (!damage.empty()) {
        *why = "something " + damage;
        status = QEL_SIM_ERROR_GUARD_DAMAGED;
    }
    liveBytes_[Side(device)] -= a.size;
    Unmap(a.mapping, a.mappingBytes);
    live_.erase(it);
    return status;
}

const Allocation* Memory::Find(uintptr_t p) const
{
    auto it = live_.upper_bound(p);
    if (it == live_.begin()) {
        return nullptr;
    }
    --it;
    const Allocation& a = it->second;
    if (p == a.base || p - a.base < a.size) {
        return &a;
    }
    return nullptr;
}

const Allocation* Memory::Below(uintptr_t p) const
{
    auto it = live_.lower_bound(p);
    if (it == live_.begin()) {
        return nullptr;
    }
    return &(--it)->second;
}

const Allocation* Memory::Above(uintptr_t p) const
{
    auto it = live_.upper_bound(p);
    return it == live_.end() ? nullptr : &it->second;
}

const Allocation* Memory::FindMapping(uintptr_t p) const
{
    for (const auto& entry : live_) {
        uintptr_t start = reinterpret_cast<uintptr_t>(entry.second.mapping);
        if (p >= start && p - start < entry.second.mappingBytes) {
            return &entry.second;
        }
    }
    return nullptr;
}

bool Memory::RangeInside(bool device, uintptr_t p, uint64_t count, std::string* why) const
{
    const char* side = device ? "device" : "host";
    const Allocation* a = Find(p);
    if (a == nullptr || a->device != device) {
        *why = (p == 0 ? std::string("null") : Name(p)) + " is not inside a live " + side + " allocation";
        return false;
    }
    uint64_t offset = p - a->base;
    if (count > a->size - offset) {
        *why = std::to_string(count) + " bytes at " + Name(p) + " run past the end of " + NameOf(*a, a->base) +
               " (" + std::to_string(a->size) + " bytes)";
        return false;
    }
    return true;
}

std::string Memory::Name(uintptr_t p) const
{
    if (p == 0) {
        return "null";
    }
    if (control_ != 0 && p >= control_ && p - control_ < kControlBytes) {
        return p == control_ ? "c2c" : "c2c+" + std::to_string(p - control_);
    }
    const Allocation* a = Find(p);
    return a == nullptr ? "?" : NameOf(*a, p);
}

std::vector<std::string> Memory::CheckGuards(bool device, std::vector<uintptr_t>* at, std::vector<uint8_t>* pattern)
{
    std::vector<std::string> damaged;
    for (auto& entry : live_) {
        Allocation& a = entry.second;
        if (a.device != device) {
            continue;
        }
        uintptr_t first = 0;
        uint8_t byte = 0;
        std::string damage = GuardDamage(a, true, &first, &byte);
        if (!damage.empty()) {
            damaged.push_back(damage);
            if (at != nullptr) {
                at->push_back(first);
            }
            if (pattern != nullptr) {
                pattern->push_back(byte);
            }
        }
    }
    return damaged;
}

void Memory::ReleaseAll(uint64_t* device, uint64_t* host)
{
    *device = Live(true);
    *host = Live(false);
    for (auto& entry : live_) {
        Unmap(entry.second.mapping, entry.second.mappingBytes);
    }
    live_.clear();
    liveBytes_[0] = liveBytes_[1] = 0;
    nextSerial_[0] = nextSerial_[1] = 1;
    if (control_ != 0) {
        std::memset(reinterpret_cast<void*>(control_), 0, kControlBytes);
    }
}

std::vector<const Allocation*> Memory::DeviceAllocations() const
{
    std::vector<const Allocation*> out;
    for (const auto& entry : live_) {
        if (entry.second.device) {
            out.push_back(&entry.second);
        }
    }
    return out;
}

uint64_t Memory::Live(bool device) const
{
    uint64_t n = 0;
    for (const auto& entry : live_) {
        n += entry.second.device == device ? 1 : 0;
    }
    return n;
}

uintptr_t Memory::ControlArea(uint32_t* length)
{
    if (control_ == 0) {
        // In the arena's last gap, which no allocation uses, so the device process sees it too.
        void* map = MAP_FAILED;
        if (Arena() != 0) {
            map = MapArenaFile(ControlPlace(), kControlBytes, PROT_READ | PROT_WRITE);
        }
        if (map == MAP_FAILED) {
            map = mmap(nullptr, kControlBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (map == MAP_FAILED) {
            return 0;
        }
        control_ = reinterpret_cast<uintptr_t>(map);
    }
    *length = kControlBytes;
    return control_;
}

}  // namespace qel_sim

namespace qel_sim {

int DeviceArenaFd()
{
    return Arena() != 0 ? g_arenaFd : -1;
}

void RequireDeviceArena()
{
    g_arenaRequired = true;
}

void* DeviceArenaStates()
{
    if (g_states == nullptr && Arena() != 0) {
        void* map = mmap(nullptr, StatesBytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, g_arenaFd,
                         static_cast<off_t>(kArenaBytes));
        g_states = map == MAP_FAILED ? nullptr : map;
    }
    return g_states;
}

bool AttachDeviceArena(int fd, uintptr_t at, std::string* why)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != kArenaBytes + StatesBytes()) {
        *why = "the device memory file is not the size this runtime makes it";
        return false;
    }
    void* map = mmap(reinterpret_cast<void*>(at), kArenaBytes, PROT_NONE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (map == MAP_FAILED) {
        *why = std::string("the device arena could not be mapped: ") + std::strerror(errno);
        return false;
    }
    if (reinterpret_cast<uintptr_t>(map) != at) {
        munmap(map, kArenaBytes);
        *why = "the device arena's address range " + Hex(at) + " is taken in the device process";
        return false;
    }
    g_arena = at;
    g_arenaFd = fd;
    g_arenaRequired = true;
    return true;
}

void OpenDeviceRange(uintptr_t p, uint64_t bytes, bool open)
{
    if (InArena(p) && bytes > 0) {
        (void)mprotect(reinterpret_cast<void*>(p), static_cast<size_t>(bytes), open ? PROT_READ | PROT_WRITE : PROT_NONE);
    }
}

uint64_t DeviceControlBytes()
{
    return kControlBytes;
}

std::vector<Allocation> Memory::Snapshot() const
{
    std::vector<Allocation> out;
    out.reserve(live_.size());
    for (const auto& entry : live_) {
        out.push_back(entry.second);
    }
    return out;
}

void Memory::Adopt(const std::vector<Allocation>& live, uintptr_t control)
{
    live_.clear();
    liveBytes_[0] = liveBytes_[1] = 0;
    for (const Allocation& a : live) {
        live_[a.base] = a;
        liveBytes_[Side(a.device)] += a.size;
    }
    control_ = control;
}

void Memory::ReplaceArenaFile()
{
    if (g_arena == 0) {
        return;
    }
    int fd = NewMemoryFile("qel_sim_device_memory");
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kArenaBytes + StatesBytes())) != 0 || !SealSize(fd)) {
        // Without a file of its own the process cannot keep its device memory apart: it gives up the
        // arena, so later allocations get private mappings, and keeps the shared ones it has.
        if (fd >= 0) {
            close(fd);
        }
        g_arena = 0;
        return;
    }
    const int old = g_arenaFd;
    g_arenaFd = fd;
    // Writes what the process sees of [p, p + bytes) into the new file, at the same place.
    auto copyOut = [&](uintptr_t p, size_t bytes) {
        (void)mprotect(reinterpret_cast<void*>(p), bytes, PROT_READ);
        const char* from = reinterpret_cast<const char*>(p);
        const off_t at = static_cast<off_t>(p - g_arena);
        for (size_t done = 0; done < bytes;) {
            ssize_t n = pwrite(fd, from + done, bytes - done, at + static_cast<off_t>(done));
            if (n <= 0 && errno != EINTR) {
                break;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
    };
    const size_t page = PageSize();
    for (auto& entry : live_) {
        const Allocation& a = entry.second;
        const uintptr_t start = reinterpret_cast<uintptr_t>(a.mapping);
        if (!a.device || !InArena(start)) {
            continue;
        }
        if (a.size > 0) {
            copyOut(start + page, a.mappingBytes - 2 * page);
        }
        MapArenaFile(start, a.mappingBytes, PROT_NONE);
        if (a.size > 0) {
            (void)mprotect(reinterpret_cast<void*>(start + page), a.mappingBytes - 2 * page, PROT_READ | PROT_WRITE);
        }
    }
    if (control_ != 0 && InArena(control_)) {
        copyOut(control_, kControlBytes);
        MapArenaFile(control_, kControlBytes, PROT_READ | PROT_WRITE);
    }
    if (g_states != nullptr) {
        void* states = mmap(nullptr, StatesBytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd,
                            static_cast<off_t>(kArenaBytes));
        if (states != MAP_FAILED) {
            std::memcpy(states, g_states, StatesBytes());
            mmap(g_states, StatesBytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_FIXED, fd,
                 static_cast<off_t>(kArenaBytes));
            munmap(states, StatesBytes());
        }
    }
    close(old);
}

}  // namespace qel_sim
