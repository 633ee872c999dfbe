// QEL_SIM_CHECK=order: a launch runs twice, its blocks one at a time in ascending and then in
// descending order, each on its own copy of device memory; when any device buffer ends up different,
// the results depend on the order in which blocks run, which a real device does not promise (a
// missing SyncAll, a block reading what another block writes). The ascending run's memory is kept.
//
// Device memory in the arena is not copied for this. Each allocation's data pages are mapped
// privately over the memory file for the ascending run: what the kernel writes goes into private
// copies of the pages it writes, and the file keeps the bytes from before the launch. A buffer the
// run wrote (it holds private pages, /proc/self/pagemap says) has that view moved aside and the file
// mapped back in its place for the descending run, which writes the file; the view is the
// ascending run's memory to compare with and to keep. A buffer the run did not write keeps its
// private mapping for the descending run, whose writes then stay private; the file is the ascending
// run's memory. The check thus takes one more copy of the pages the kernel writes, not three copies
// of every buffer, and maps no page twice. A page of a private view that the run did not write still
// shows the file, which the descending run writes: before that run, each such page of a view set
// aside is made the view's own copy (none, for a buffer the run wrote whole). Pages that
// QEL_SIM_CHECK=init tracks keep the protections of their states on every mapping. Memory outside
// the arena is copied as before.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "checks/sim_findings.h"
#include "checks/sim_init_check.h"
#include "checks/sim_order_check.h"
#include "launch/sim_exec.h"
#include "launch/sim_schedule.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

// The SDK's exact binary16 widening, without its Printf check (this is no kernel).
#define QEL_SIM_NO_PRINTF_CHECK
#include "qel_sim/kernel.h"
#include "qel_sim/printf_format.h"

namespace qel_sim {
namespace {

uint64_t PageBytes()
{
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// One device allocation under the check.
struct Buffer {
    enum Kind {
        kCopied,     // its bytes are copied: `before`, then `ascending`
        kPrivate,    // arena memory mapped privately over the file, for the ascending run
        kAside,      // the ascending run wrote it: that view is at `view`, the file is mapped in its place
        kUnwritten,  // the ascending run left it alone: still mapped privately, the file is its memory
        kShared,     // mapped shared again, as before the check
    };
    Kind kind = kCopied;
    uintptr_t base = 0;
    uint64_t size = 0;
    uintptr_t pages = 0;  // its data pages (whole pages around base and size, guards included)
    uint64_t pageBytes = 0;
    uint8_t* view = nullptr;
    std::vector<uint8_t> before;
    std::vector<uint8_t> ascending;  // kUnwritten: empty while the descending run did not write it either
    bool equal = false;              // both runs left the same bytes, all of them compared

    // The ascending run's bytes of the buffer, once the descending run has run.
    const uint8_t* Ascending() const
    {
        if (kind == kAside) {
            return view + (base - pages);
        }
        if (kind == kUnwritten && ascending.empty()) {
            return reinterpret_cast<const uint8_t*>(base);
        }
        return ascending.data();
    }
};

// Maps [pages, pages + bytes) of the arena over its memory file at the same place: privately (writes
// stay in this process) or shared, with the protections of the pages' init states. False when the
// host refuses.
bool MapArenaPages(uintptr_t pages, uint64_t bytes, bool privately)
{
    void* at = reinterpret_cast<void*>(pages);
    void* map = mmap(at, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                     (privately ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED | MAP_NORESERVE, DeviceArenaFd(),
                     static_cast<off_t>(pages - DeviceArenaBase()));
    if (map != at) {
        return false;
    }
    InitCheckApplyProtections(pages, bytes);
    return true;
}

// Bit 63: present, 62: swapped, 61: a page of a file (or shared). A present page that is not the
// file's, or one swapped out, is a private copy.
bool PrivatePage(uint64_t entry)
{
    return ((entry >> 62) & 1) != 0 || (((entry >> 63) & 1) != 0 && ((entry >> 61) & 1) == 0);
}

// Makes every page of the private view [view, view + bytes) this process's own copy, with the bytes
// it shows now (the file's, where the run did not write). The view is then readable only.
void OwnEveryPage(uint8_t* view, uint64_t bytes)
{
    const uint64_t page = PageBytes();
    mprotect(view, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    std::vector<uint64_t> entries(4096);
    const uint64_t first = reinterpret_cast<uintptr_t>(view) / page;
    for (uint64_t done = 0, total = bytes / page; done < total;) {
        const uint64_t n = std::min<uint64_t>(total - done, entries.size());
        const size_t want = static_cast<size_t>(n * sizeof(uint64_t));
        const bool known = fd >= 0 && pread(fd, entries.data(), want,
                                            static_cast<off_t>((first + done) * sizeof(uint64_t))) ==
                                          static_cast<ssize_t>(want);
        for (uint64_t i = 0; i < n; ++i) {
            if (!known || !PrivatePage(entries[i])) {
                volatile uint8_t* at = view + (done + i) * page;
                *at = *at;
            }
        }
        done += n;
    }
    if (fd >= 0) {
        close(fd);
    }
    mprotect(view, static_cast<size_t>(bytes), PROT_READ);
}

// True when this process holds a private copy of any page of [pages, pages + bytes), which a write
// through a private mapping of the file makes. Also true when that cannot be told.
bool WrotePrivately(uintptr_t pages, uint64_t bytes)
{
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const uint64_t page = PageBytes();
    std::vector<uint64_t> entries(4096);
    bool wrote = false;
    for (uint64_t first = pages / page, left = bytes / page; left > 0 && !wrote;) {
        const uint64_t n = std::min<uint64_t>(left, entries.size());
        const size_t want = static_cast<size_t>(n * sizeof(uint64_t));
        if (pread(fd, entries.data(), want, static_cast<off_t>(first * sizeof(uint64_t))) != static_cast<ssize_t>(want)) {
            wrote = true;
            break;
        }
        for (uint64_t i = 0; i < n && !wrote; ++i) {
            wrote = PrivatePage(entries[i]);
        }
        first += n;
        left -= n;
    }
    close(fd);
    return wrote;
}

// The memory file's bytes of b (what it holds, not this process's view of them).
std::vector<uint8_t> FileBytes(const Buffer& b)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(b.size));
    const off_t at = static_cast<off_t>(b.base - DeviceArenaBase());
    for (uint64_t done = 0; done < b.size;) {
        const ssize_t n = pread(DeviceArenaFd(), bytes.data() + done, static_cast<size_t>(b.size - done),
                                at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // a file that cannot be read back leaves zeros: a difference, which is said
        }
        done += static_cast<uint64_t>(n);
    }
    return bytes;
}

// Ends a private mapping of b, its bytes kept: what this process sees of the pages is written into the
// memory file, which is then mapped shared there.
bool KeepPrivateBytes(Buffer& b)
{
    const uint8_t* from = reinterpret_cast<const uint8_t*>(b.pages);
    // Pages init keeps inaccessible are read too (MapArenaPages protects them again).
    mprotect(reinterpret_cast<void*>(b.pages), static_cast<size_t>(b.pageBytes), PROT_READ);
    const off_t at = static_cast<off_t>(b.pages - DeviceArenaBase());
    bool ok = true;
    for (uint64_t done = 0; done < b.pageBytes;) {
        const ssize_t n = pwrite(DeviceArenaFd(), from + done, static_cast<size_t>(b.pageBytes - done),
                                 at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    ok = MapArenaPages(b.pages, b.pageBytes, false) && ok;
    b.kind = Buffer::kShared;
    return ok;
}

// Moves b's private view aside and maps the file, which holds the bytes from before the launch, in
// its place. Where the view cannot be moved, its bytes are copied instead, and b is then a copied
// buffer. False when the host refuses the mappings (b is then shared, with the ascending run's bytes).
bool MoveAside(Buffer& b)
{
    void* aside = mmap(nullptr, static_cast<size_t>(b.pageBytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    void* moved = aside == MAP_FAILED ? MAP_FAILED
                                      : mremap(reinterpret_cast<void*>(b.pages), static_cast<size_t>(b.pageBytes),
                                               static_cast<size_t>(b.pageBytes), MREMAP_MAYMOVE | MREMAP_FIXED, aside);
    if (moved == MAP_FAILED) {
        if (aside != MAP_FAILED) {
            munmap(aside, static_cast<size_t>(b.pageBytes));
        }
        {
            InitCheckOpen open(b.base, b.size);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(b.base);
            b.ascending.assign(p, p + b.size);
        }
        if (!MapArenaPages(b.pages, b.pageBytes, false)) {
            b.ascending = std::vector<uint8_t>();
            (void)KeepPrivateBytes(b);
            return false;
        }
        b.kind = Buffer::kCopied;
        return true;
    }
    if (!MapArenaPages(b.pages, b.pageBytes, false)) {
        // Without the file in place the range is a hole: the view goes back, bytes and all.
        (void)mremap(moved, static_cast<size_t>(b.pageBytes), static_cast<size_t>(b.pageBytes),
                     MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(b.pages));
        (void)KeepPrivateBytes(b);
        return false;
    }
    b.view = static_cast<uint8_t*>(moved);
    OwnEveryPage(b.view, b.pageBytes);
    b.kind = Buffer::kAside;
    return true;
}

// Unmapping a view frees a private copy of every page the ascending run wrote (at 256 MiB about a
// tenth of the checked run, in the page allocator): a thread of its own does it while the launch
// returns, since nothing reads the view or reuses its addresses after this.
void DropView(Buffer& b)
{
    if (b.view == nullptr) {
        return;
    }
    void* view = b.view;
    const size_t bytes = static_cast<size_t>(b.pageBytes);
    b.view = nullptr;
    try {
        std::thread([view, bytes] { munmap(view, bytes); }).detach();
    } catch (const std::system_error&) {
        munmap(view, bytes);  // no thread to be had: here, as the launch would have anyway
    }
}

// An output is there to be written: its private copies are made here by the kernel
// (MADV_POPULATE_WRITE) on eight threads at once, not one write fault at a time in the ascending
// run, which runs its blocks on one thread. Each copy holds the file's bytes, which is what the run would have seen; the run then
// counts as having written the buffer, which changes only how its memory is set aside. Pages that
// QEL_SIM_CHECK=init keeps closed are left to their faults.
void PopulatePrivately(uintptr_t pages, uint64_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    if (InitCheckTracks(pages, bytes)) {
        return;
    }
    // Below some megabytes a thread costs more than it saves.
    const uint64_t chunk = bytes < (8u << 20) ? bytes : (bytes / 8 + PageBytes() - 1) / PageBytes() * PageBytes();
    if (chunk == bytes) {
        (void)madvise(reinterpret_cast<void*>(pages), static_cast<size_t>(bytes), MADV_POPULATE_WRITE);
        return;
    }
    std::vector<std::thread> threads;
    for (uint64_t at = 0; at < bytes; at += chunk) {
        const uint64_t n = std::min(chunk, bytes - at);
        void* from = reinterpret_cast<void*>(pages + at);
        try {
            threads.emplace_back([=] { (void)madvise(from, static_cast<size_t>(n), MADV_POPULATE_WRITE); });
        } catch (const std::system_error&) {
            (void)madvise(from, static_cast<size_t>(n), MADV_POPULATE_WRITE);  // no thread: on this one
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
#else
    (void)pages;
    (void)bytes;
#endif
}

// Every live device allocation, its arena pages mapped privately or its bytes copied. Caller holds
// the state lock.
std::vector<Buffer> Prepare(const Memory& memory)
{
    std::vector<Buffer> buffers;
    const uint64_t page = PageBytes();
    for (const Allocation* a : memory.DeviceAllocations()) {
        Buffer b;
        b.base = a->base;
        b.size = a->size;
        b.pages = reinterpret_cast<uintptr_t>(a->mapping) + page;
        b.pageBytes = a->mappingBytes > 2 * page ? a->mappingBytes - 2 * page : 0;
        if (a->size > 0 && b.pageBytes > 0 && DeviceArenaFd() >= 0 && memory.InDeviceArena(b.pages) &&
            MapArenaPages(b.pages, b.pageBytes, true)) {
            b.kind = Buffer::kPrivate;
            if (a->described && a->role == 1) {
                PopulatePrivately(b.pages, b.pageBytes);
            }
        } else {
            InitCheckOpen open(a->base, a->size);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(a->base);
            b.before.assign(p, p + a->size);
        }
        buffers.push_back(std::move(b));
    }
    return buffers;
}

void CopyInto(uintptr_t base, const uint8_t* from, uint64_t size)
{
    InitCheckOpen open(base, size);
    if (size > 0) {
        std::memcpy(reinterpret_cast<void*>(base), from, static_cast<size_t>(size));
    }
}

// After the ascending run: its memory is set aside and the memory from before the launch is back.
// False when the host refused a mapping (every buffer is then shared with the ascending run's bytes).
bool SetAscendingAside(std::vector<Buffer>& buffers)
{
    bool ok = true;
    for (Buffer& b : buffers) {
        if (b.kind == Buffer::kCopied) {
            InitCheckOpen open(b.base, b.size);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(b.base);
            b.ascending.assign(p, p + b.size);
            CopyInto(b.base, b.before.data(), b.before.size());
            b.before = std::vector<uint8_t>();
        } else if (!WrotePrivately(b.pages, b.pageBytes)) {
            b.kind = Buffer::kUnwritten;
        } else {
            ok = MoveAside(b) && ok;
        }
    }
    return ok;
}

// After the descending run: the memory it left, compared below, is where the kernel sees it; the
// ascending run's bytes of a buffer that run did not write are the file's.
void ReadAscendingBytes(std::vector<Buffer>& buffers)
{
    for (Buffer& b : buffers) {
        // When the descending run did not write it either, both runs see the file.
        if (b.kind == Buffer::kUnwritten && WrotePrivately(b.pages, b.pageBytes)) {
            b.ascending = FileBytes(b);
        }
    }
}

// The ascending run's memory is kept; every buffer is as it was before the check (shared).
void KeepAscending(std::vector<Buffer>& buffers)
{
    for (Buffer& b : buffers) {
        switch (b.kind) {
            case Buffer::kAside:
                if (!b.equal) {
                    InitCheckOpen open(b.base, b.size);
                    if (std::memcmp(reinterpret_cast<const void*>(b.base), b.Ascending(), static_cast<size_t>(b.size)) != 0) {
                        CopyInto(b.base, b.Ascending(), b.size);
                    }
                }
                DropView(b);
                b.kind = Buffer::kShared;
                break;
            case Buffer::kUnwritten:
                // The descending run's private copies go; the file is the ascending run's memory.
                (void)MapArenaPages(b.pages, b.pageBytes, false);
                b.kind = Buffer::kShared;
                break;
            case Buffer::kCopied:
                CopyInto(b.base, b.ascending.data(), b.ascending.size());
                break;
            default:
                break;
        }
    }
}

// After a failed run the memory stays as that run left it: private views' bytes go into the file.
void KeepWhatTheRunLeft(std::vector<Buffer>& buffers)
{
    for (Buffer& b : buffers) {
        if (b.kind == Buffer::kPrivate || b.kind == Buffer::kUnwritten) {
            (void)KeepPrivateBytes(b);
        }
        DropView(b);
    }
}

// True when the 4-byte words around every differing byte are normal float32 values within a
// relative 1e-5 of each other: what float atomics give when blocks add in another order.
bool OnlyFloatRounding(const uint8_t* a, const uint8_t* b, size_t size)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (std::memcmp(&a[i], &b[i], 4) == 0) {
            continue;
        }
        float x = 0;
        float y = 0;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        // Small integers read as subnormal floats: only normal values can be told to be rounding.
        if (!std::isnormal(x) || !std::isnormal(y) || std::fabs(x - y) > 1e-5f * std::fmax(std::fabs(x), std::fabs(y))) {
            return false;
        }
    }
    size_t tail = size / 4 * 4;
    return std::memcmp(a + tail, b + tail, size - tail) == 0;
}

// One element of an output as the order check compares it.
struct Element {
    bool isFloat = false;
    double real = 0;       // float types
    long double whole = 0;  // integer types, exact for 64-bit values
    uint64_t ordinal = 0;  // float types: its place among the values of the type, for ulp
    std::string text;
};

Element Load(const uint8_t* p, uint32_t type)
{
    const PrintElementType& t = kPrintTypes[type];
    uint64_t bits = 0;
    std::memcpy(&bits, p, t.bytes);
    Element e;
    e.isFloat = t.isFloat;
    char text[64];
    if (t.isFloat) {
        float f = 0;
        if (t.bytes == 2) {
            f = HalfToFloat(Half{static_cast<uint16_t>(bits)});
        } else {
            std::memcpy(&f, &bits, sizeof(f));
        }
        e.real = f;
        // Ordinals make adjacent values adjacent numbers, negatives below positives, -0 = +0.
        const uint64_t sign = 1ull << (8 * t.bytes - 1);
        e.ordinal = (bits & sign) != 0 ? sign - (bits & (sign - 1)) : sign + bits;
        std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(f));
    } else if (t.isSigned) {
        const int shift = 64 - 8 * static_cast<int>(t.bytes);
        const int64_t v = static_cast<int64_t>(bits << shift) >> shift;
        e.whole = static_cast<long double>(v);
        std::snprintf(text, sizeof(text), "%" PRId64, v);
    } else {
        e.whole = static_cast<long double>(bits);
        std::snprintf(text, sizeof(text), "%" PRIu64, bits);
    }
    e.text = text;
    return e;
}

// Whether got lies within the tolerance of want, by the rules of qel compare (NaN equals NaN).
bool Within(const Element& got, const Element& want, const OutputType& t)
{
    if (!got.isFloat) {
        const long double diff = got.whole > want.whole ? got.whole - want.whole : want.whole - got.whole;
        return diff <= static_cast<long double>(t.atol) + static_cast<long double>(t.rtol) * std::fabs(want.whole);
    }
    if (std::isnan(got.real) || std::isnan(want.real)) {
        return std::isnan(got.real) && std::isnan(want.real);
    }
    if (std::isinf(got.real) || std::isinf(want.real)) {
        return got.real == want.real;
    }
    if (t.hasUlp) {
        const uint64_t apart = got.ordinal > want.ordinal ? got.ordinal - want.ordinal : want.ordinal - got.ordinal;
        if (apart <= t.ulp) {
            return true;
        }
        return t.rtol > 0 && std::fabs(got.real - want.real) <= t.rtol * std::fabs(want.real);
    }
    return std::fabs(got.real - want.real) <= t.atol + t.rtol * std::fabs(want.real);
}

std::string Tolerance(const OutputType& t)
{
    char text[96];
    if (t.hasUlp) {
        std::snprintf(text, sizeof(text), "ulp %" PRIu64 "%s", t.ulp, t.rtol > 0 ? " or rtol" : "");
    } else {
        std::snprintf(text, sizeof(text), "rtol %g, atol %g", t.rtol, t.atol);
    }
    std::string out = text;
    if (t.hasUlp && t.rtol > 0) {
        std::snprintf(text, sizeof(text), " %g", t.rtol);
        out += text;
    }
    return out;
}

}  // namespace

int32_t RunLaunchInBothOrders(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                              std::string* why)
{
    std::vector<Buffer> buffers;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        buffers = Prepare(DeviceMemory());
    }
    Schedule ascending = schedule;
    ascending.kind = Schedule::kSerial;
    int32_t status = RunLaunch(launch, timeoutSeconds, ascending, checkPrint, why);
    {
        std::lock_guard<std::mutex> lock(StateLock());
        if (status != 0) {
            KeepWhatTheRunLeft(buffers);
            return status;
        }
        if (!SetAscendingAside(buffers)) {
            const int err = errno;
            KeepAscending(buffers);
            *why = "kernel " + Printable(launch.name.c_str()) +
                   ": the host gave no mapping for the descending run of QEL_SIM_CHECK=order (" + std::strerror(err) +
                   ")";
            return QEL_SIM_ERROR_RESOURCE;
        }
    }
    // The second run goes in descending order, or in the shuffled one when the schedule asks for
    // it: its seed is then said with every difference, so that the run can be had again.
    Schedule second = schedule;
    const bool shuffled = schedule.kind == Schedule::kShuffle;
    if (!shuffled) {
        second.kind = Schedule::kReverse;
    }
    const std::string other = shuffled ? "shuffled" : "descending";
    const std::string otherRun =
        shuffled ? "in the order of QEL_SIM_SCHEDULE=" + ScheduleName(schedule) : std::string("in descending order");
    // The print check has spoken after the first run; the second would repeat it.
    status = RunLaunch(launch, timeoutSeconds, second, false, why);
    if (status != 0) {
        std::lock_guard<std::mutex> lock(StateLock());
        KeepWhatTheRunLeft(buffers);
        *why += " (in the " + other + " run of QEL_SIM_CHECK=order" +
                (shuffled ? ", QEL_SIM_SCHEDULE=" + ScheduleName(schedule) : std::string()) +
                "; the ascending run passed)";
        return status;
    }
    // The descending run's memory is compared where it is.
    std::lock_guard<std::mutex> lock(StateLock());
    ReadAscendingBytes(buffers);
    Memory& memory = DeviceMemory();
    std::string prefix = "kernel " + Printable(launch.name.c_str()) + ": ";
    // Once a launch layer has said what the buffers are, only the outputs' declared bytes are results:
    // inputs and workspaces (the print workspace, scratch, timings, tickets) may differ with block
    // order in correct kernels, so a difference there is said, not failed.
    bool described = false;
    for (const Allocation* a : memory.DeviceAllocations()) {
        described = described || a->described;
    }
    for (Buffer& buffer : buffers) {
        const Allocation* found = memory.Find(buffer.base);
        const bool result = !described || (found != nullptr && found->described && found->role == 1);
        size_t bytes = static_cast<size_t>(buffer.size);
        if (found != nullptr && found->described && found->role == 1) {
            bytes = std::min<size_t>(bytes, static_cast<size_t>(found->declaredBytes));
        }
        const uint8_t* a = buffer.Ascending();
        if (bytes == 0) {
            continue;
        }
        InitCheckOpen open(buffer.base, bytes);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(buffer.base);
        if (std::memcmp(a, b, bytes) == 0) {
            buffer.equal = bytes == buffer.size;
            continue;
        }
        size_t at = 0;
        while (a[at] == b[at]) {
            ++at;
        }
        std::string name = found != nullptr ? Memory::Title(*found) : memory.Name(buffer.base);
        // An output whose element type is known (QEL_SIM_OUTPUT_TYPES) is compared element by
        // element within its tolerance, and said in its elements.
        const OutputType* type = nullptr;
        for (const OutputType& t : launch.outputTypes) {
            if (found != nullptr && found->described && found->role == 1 && found->roleIndex == t.output) {
                type = &t;
            }
        }
        if (result && type != nullptr) {
            const size_t size = kPrintTypes[type->type].bytes;
            const size_t count = bytes / size;
            uint64_t beyond = 0;
            uint64_t differing = 0;
            size_t firstBeyond = count;
            size_t firstDiffering = count;
            for (size_t e = 0; e < count; ++e) {
                if (std::memcmp(a + e * size, b + e * size, size) == 0) {
                    continue;
                }
                firstDiffering = differing++ == 0 ? e : firstDiffering;
                if (!Within(Load(b + e * size, type->type), Load(a + e * size, type->type), *type)) {
                    firstBeyond = beyond++ == 0 ? e : firstBeyond;
                }
            }
            const size_t shown = beyond > 0 ? firstBeyond : firstDiffering;
            if (shown < count) {
                const std::string element =
                    name + " element " + std::to_string(shown) + " (ascending: " +
                    Load(a + shown * size, type->type).text + ", " + other + ": " +
                    Load(b + shown * size, type->type).text + ")";
                const uint64_t more = (beyond > 0 ? beyond : differing) - 1;
                const std::string others = more > 0 ? " and " + std::to_string(more) + " more of its " +
                                                          std::to_string(count) + " " + kPrintTypes[type->type].name +
                                                          " elements"
                                                    : "";
                if (beyond == 0) {
                    NoteFinding(FindingKind::kWarning,
                                prefix + element + others + " differ" + (more > 0 ? "" : "s") +
                                    " with block order only within the tolerance of its expectation (" +
                                    Tolerance(*type) + ") (QEL_SIM_CHECK=order)");
                    continue;
                }
                KeepAscending(buffers);
                *why = prefix + "results depend on block order: " + element + others + " differ" +
                       (more > 0 ? "" : "s") + " beyond " + Tolerance(*type) +
                       " between running blocks in ascending and " + otherRun +
                       "; is a SyncAll missing? (QEL_SIM_CHECK=order)";
                return QEL_SIM_ERROR_KERNEL_ORDER;
            }
            continue;
        }
        std::string where = name + " at +" + std::to_string(at) + " (ascending: 0x" + Hex(a[at]).substr(2) + ", " +
                            other + ": 0x" + Hex(b[at]).substr(2) + ")";
        if (!result) {
            NoteFinding(FindingKind::kWarning, prefix + where +
                                                   " differs with block order; it is not an output, so the launch "
                                                   "passes (QEL_SIM_CHECK=order)");
            continue;
        }
        if (OnlyFloatRounding(a, b, bytes)) {
            NoteFinding(FindingKind::kWarning, prefix + "float results differ with block order only in rounding, first " +
                                                   where + " (QEL_SIM_CHECK=order)");
            continue;
        }
        KeepAscending(buffers);
        *why = prefix + "results depend on block order: " + where + " differs between running blocks in ascending and " +
               otherRun + "; is a SyncAll missing? (QEL_SIM_CHECK=order)";
        return QEL_SIM_ERROR_KERNEL_ORDER;
    }
    KeepAscending(buffers);
    return 0;
}

}  // namespace qel_sim
