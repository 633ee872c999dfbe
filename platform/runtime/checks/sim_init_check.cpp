// QEL_SIM_CHECK=init: reads of device memory that nothing has written, found with page protection.
// Every page of the device arena has a state:
//   kUntracked  not under the check (as without it)
//   kUntouched  no copy, fill or kernel write touched it: inaccessible; a kernel's read of it is
//               reported, a write makes it written
//   kWritten    touched: accessible
//   kFilledOnly an output's page that only the launch layer's init fill wrote: readable; a kernel's
//               write makes it written. The copy back of an output warns about pages in this or
//               the untouched state.
// The runtime's own copies and fills mark pages before they touch them; its guard checks open
// pages only for the time they read them. States are atomics, so block threads that fault on the
// same page at once agree, and the fault handler can use them.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "checks/sim_init_check.h"
#include "memory/sim_access.h"
#include "memory/sim_memory.h"

namespace qel_sim {
namespace {

enum PageState : uint8_t { kUntracked = 0, kUntouched = 1, kWritten = 2, kFilledOnly = 3 };

std::atomic<uint8_t>* g_states = nullptr;  // one per page of the arena, once the check tracked one
// First touches of untouched pages that FaultAccess could not call a read or a write.
std::atomic<uint64_t> g_undecided{0};
uintptr_t g_base = 0;
uint64_t g_pages = 0;

uintptr_t PageBytes()
{
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The arena's pages that [start, start + bytes) overlaps, as indices [*first, *last).
bool Pages(uintptr_t start, uint64_t bytes, uint64_t* first, uint64_t* last)
{
    if (g_states == nullptr || bytes == 0 || start < g_base) {
        return false;
    }
    uint64_t from = (start - g_base) / PageBytes();
    uint64_t to = (start - g_base + bytes + PageBytes() - 1) / PageBytes();
    if (from >= g_pages) {
        return false;
    }
    *first = from;
    *last = to > g_pages ? g_pages : to;
    return true;
}

// Calls each(page) for every tracked page that [start, start + bytes) overlaps.
template <typename Each>
void EachPage(uintptr_t start, uint64_t bytes, Each each)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (Pages(start, bytes, &first, &last)) {
        for (uint64_t p = first; p < last; ++p) {
            each(p);
        }
    }
}

void Protect(uint64_t page, int prot)
{
    mprotect(reinterpret_cast<void*>(g_base + page * PageBytes()), PageBytes(), prot);
}

int ProtectionOf(uint8_t state)
{
    switch (state) {
        case kUntouched: return PROT_NONE;
        case kFilledOnly: return PROT_READ;
        default: return PROT_READ | PROT_WRITE;
    }
}

// Block threads that first write pages at the same time each change a protection, and each change
// takes the process's memory map lock for writing: eight threads waiting on it in the kernel spin
// on it (more than half of the device process's time at 256 MiB). They wait here instead, on a flag
// that yields the processor, so the kernel's lock is taken by one at a time. A fault handler may
// take it: nothing that holds it can fault on device memory, and a block is stopped (its thread
// jumps away) only where it runs its kernel's own code, never in here.
std::atomic_flag g_opening = ATOMIC_FLAG_INIT;

void OpenOnePage(uint64_t page)
{
    while (g_opening.test_and_set(std::memory_order_acquire)) {
        sched_yield();
    }
    if (g_states[page].load() != kWritten) {
        Protect(page, PROT_READ | PROT_WRITE);
        g_states[page].store(kWritten);
    }
    g_opening.clear(std::memory_order_release);
}

}  // namespace

void InitCheckTrack(uintptr_t start, uint64_t bytes)
{
    if (g_states == nullptr) {
        g_base = DeviceArenaBase();
        if (g_base == 0) {
            return;
        }
        g_pages = DeviceArenaBytes() / PageBytes();
        // Kept for the process: the handler reads it. In the arena's file, the device process reads
        // and writes the same states.
        void* shared = DeviceArenaStates();
        g_states = shared != nullptr ? static_cast<std::atomic<uint8_t>*>(shared) : new std::atomic<uint8_t>[g_pages]();
    }
    uint64_t first = 0;
    uint64_t last = 0;
    if (Pages(start, bytes, &first, &last)) {
        for (uint64_t p = first; p < last; ++p) {
            g_states[p].store(kUntouched);
        }
        // One call for the range, not one per page (each also split the mapping).
        mprotect(reinterpret_cast<void*>(g_base + first * PageBytes()), (last - first) * PageBytes(), PROT_NONE);
    }
}

void InitCheckForget(uintptr_t start, uint64_t bytes)
{
    EachPage(start, bytes, [](uint64_t p) { g_states[p].store(kUntracked); });
}

void InitCheckWritten(uintptr_t start, uint64_t bytes)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (!Pages(start, bytes, &first, &last)) {
        return;
    }
    // Each run of pages that become written is opened with one call.
    uint64_t run = last;
    for (uint64_t p = first; p <= last; ++p) {
        const uint8_t s = p < last ? g_states[p].load() : static_cast<uint8_t>(kWritten);
        const bool opens = s == kUntouched || s == kFilledOnly;
        if (opens && run == last) {
            run = p;
        } else if (!opens && run != last) {
            mprotect(reinterpret_cast<void*>(g_base + run * PageBytes()), (p - run) * PageBytes(), PROT_READ | PROT_WRITE);
            for (uint64_t q = run; q < p; ++q) {
                g_states[q].store(kWritten);
            }
            run = last;
        }
    }
}

void InitCheckFilledOnly(uintptr_t start, uint64_t bytes)
{
    EachPage(start, bytes, [](uint64_t p) {
        if (g_states[p].load() == kWritten) {
            g_states[p].store(kFilledOnly);
            Protect(p, PROT_READ);
        }
    });
}

bool InitCheckUnwritten(uintptr_t start, uint64_t bytes, uint64_t* from, uint64_t* to)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (!Pages(start, bytes, &first, &last)) {
        return false;
    }
    uint64_t p = first;
    while (p < last && g_states[p].load() != kUntouched && g_states[p].load() != kFilledOnly) {
        ++p;
    }
    if (p == last) {
        return false;
    }
    uint64_t q = p;
    while (q < last && (g_states[q].load() == kUntouched || g_states[q].load() == kFilledOnly)) {
        ++q;
    }
    uintptr_t lo = g_base + p * PageBytes();
    uintptr_t hi = g_base + q * PageBytes();
    *from = (lo > start ? lo : start) - start;
    *to = (hi < start + bytes ? hi : start + bytes) - start;
    return true;
}

bool InitCheckTracks(uintptr_t start, uint64_t bytes)
{
    bool tracked = false;
    EachPage(start, bytes, [&](uint64_t p) { tracked = tracked || g_states[p].load() != kUntracked; });
    return tracked;
}

InitCheckOpen::InitCheckOpen(uintptr_t start, uint64_t bytes)
{
    opened_ = Pages(start, bytes, &first_, &last_);
    if (opened_) {
        for (uint64_t p = first_; p < last_; ++p) {
            if (g_states[p].load() != kWritten && g_states[p].load() != kUntracked) {
                Protect(p, PROT_READ | PROT_WRITE);
            }
        }
    }
}

InitCheckOpen::~InitCheckOpen()
{
    if (opened_) {
        for (uint64_t p = first_; p < last_; ++p) {
            uint8_t s = g_states[p].load();
            if (s != kWritten && s != kUntracked) {
                Protect(p, ProtectionOf(s));
            }
        }
    }
}

InitFault InitCheckFault(uintptr_t address, AccessKind access)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (!Pages(address, 1, &first, &last)) {
        return InitFault::kNotTracked;
    }
    if (access == AccessKind::kFetch) {
        return InitFault::kNotTracked;  // device memory is never executable: opening it cannot help
    }
    uint8_t s = g_states[first].load();
    if (s == kUntouched && access == AccessKind::kRead) {
        return InitFault::kUnwrittenRead;
    }
    if (s == kUntouched || s == kFilledOnly) {
        // A write (or an access that neither the frame nor the instruction tells apart, counted for
        // the warning after the launch): the page is written from now on. On a filled-only page,
        // which is readable, only a write faults.
        if (s == kUntouched && access == AccessKind::kUnknown) {
            g_undecided.fetch_add(1, std::memory_order_relaxed);
        }
        OpenOnePage(first);
        return InitFault::kOpened;
    }
    if (s == kWritten) {
        // Another thread opened it between the fault and now: try again, once. A second fault at the
        // same address on an open page is not about initialisation (an access the frame did not tell
        // apart, or one no protection here allows) and must end the block, not retry forever.
        thread_local uintptr_t t_retried = 0;
        if (t_retried == address) {
            t_retried = 0;
            return InitFault::kNotTracked;
        }
        t_retried = address;
        return InitFault::kOpened;
    }
    return InitFault::kNotTracked;
}

uint64_t InitCheckTakeUndecided()
{
    return g_undecided.exchange(0, std::memory_order_relaxed);
}

void InitCheckOpenForRead(uintptr_t address)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (Pages(address, 1, &first, &last)) {
        Protect(first, PROT_READ | PROT_WRITE);
        g_states[first].store(kWritten);
    }
}

void InitCheckApplyProtections(uintptr_t start, uint64_t bytes)
{
    uint64_t first = 0;
    uint64_t last = 0;
    if (!Pages(start, bytes, &first, &last)) {
        return;
    }
    // One call per run of pages in the same state.
    uint64_t p = first;
    while (p < last) {
        uint8_t s = g_states[p].load();
        uint64_t q = p + 1;
        while (q < last && g_states[q].load() == s) {
            ++q;
        }
        if (s != kUntracked) {
            mprotect(reinterpret_cast<void*>(g_base + p * PageBytes()), (q - p) * PageBytes(), ProtectionOf(s));
        }
        p = q;
    }
}

void InitCheckAttach()
{
    void* shared = DeviceArenaStates();
    if (shared != nullptr && g_states == nullptr) {
        g_base = DeviceArenaBase();
        g_pages = DeviceArenaBytes() / PageBytes();
        g_states = static_cast<std::atomic<uint8_t>*>(shared);
    }
}

}  // namespace qel_sim
