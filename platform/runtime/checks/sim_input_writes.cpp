// The input pages of the running launch and the writes noted into them. The table is filled before
// the blocks start and read by the fault handler, which only touches atomics and mprotect.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/sim_runtime.h"
#include "checks/sim_init_check.h"
#include "checks/sim_input_writes.h"
#include "memory/sim_memory.h"

namespace qel_sim {
namespace {

constexpr size_t kMaxInputs = 128;
constexpr size_t kMaxNotes = 64;
// Lines said per input; the rest are counted.
constexpr size_t kShownPerInput = 4;

struct Input {
    uintptr_t pagesStart = 0;  // the data pages of its allocation
    uintptr_t pagesEnd = 0;
    uintptr_t base = 0;
    uintptr_t end = 0;  // base + its declared bytes
    bool readOnly = false;
    std::string title;
};

struct Note {
    uint32_t input = 0;
    uint32_t block = 0;
    uint64_t offset = 0;
    CodeSite site;
};

Input g_inputs[kMaxInputs];
std::atomic<size_t> g_count{0};  // inputs in the table; 0 outside a launch
Note g_notes[kMaxNotes];
std::atomic<size_t> g_notes_taken{0};  // slots claimed
std::atomic<size_t> g_notes_ready{0};  // slots written
std::atomic<uint64_t> g_notes_lost{0};

uintptr_t PageBytes()
{
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The table's input whose pages hold address, or kMaxInputs.
size_t InputAt(uintptr_t address)
{
    const size_t count = g_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        if (address >= g_inputs[i].pagesStart && address < g_inputs[i].pagesEnd) {
            return i;
        }
    }
    return kMaxInputs;
}

}  // namespace

void ProtectInputs(const std::vector<uint32_t>& readOnlyParams)
{
    std::lock_guard<std::mutex> lock(StateLock());
    size_t count = 0;
    for (const Allocation* a : DeviceMemory().DeviceAllocations()) {
        if (!a->described || a->role != 0 || a->size == 0 || count == kMaxInputs) {
            continue;
        }
        Input& in = g_inputs[count++];
        const uintptr_t page = PageBytes();
        in.pagesStart = reinterpret_cast<uintptr_t>(a->mapping) + page;
        in.pagesEnd = reinterpret_cast<uintptr_t>(a->mapping) + a->mappingBytes - page;
        in.base = a->base;
        in.end = a->base + a->declaredBytes;
        in.readOnly = std::find(readOnlyParams.begin(), readOnlyParams.end(), a->paramIndex) != readOnlyParams.end();
        in.title = Memory::Title(*a);
        mprotect(reinterpret_cast<void*>(in.pagesStart), in.pagesEnd - in.pagesStart, PROT_READ);
    }
    g_notes_taken.store(0);
    g_notes_ready.store(0);
    g_notes_lost.store(0);
    g_count.store(count, std::memory_order_release);
}

std::vector<std::string> UnprotectInputs()
{
    const size_t count = g_count.exchange(0);
    for (size_t i = 0; i < count; ++i) {
        const Input& in = g_inputs[i];
        mprotect(reinterpret_cast<void*>(in.pagesStart), in.pagesEnd - in.pagesStart, PROT_READ | PROT_WRITE);
        // Under init, pages nothing wrote stay inaccessible as their states say.
        InitCheckApplyProtections(in.pagesStart, in.pagesEnd - in.pagesStart);
    }
    std::vector<std::string> lines;
    const size_t notes = std::min(g_notes_ready.load(), kMaxNotes);
    for (size_t i = 0; i < count; ++i) {
        size_t shown = 0;
        size_t more = 0;
        for (size_t k = 0; k < notes; ++k) {
            const Note& n = g_notes[k];
            if (n.input != i) {
                continue;
            }
            if (shown++ < kShownPerInput) {
                lines.push_back("block " + std::to_string(n.block) + " wrote into " + g_inputs[i].title + " at +" +
                                std::to_string(n.offset) + AtKernelCode(n.site) +
                                " (the first write into its page: one is seen per page)"
                                "; an in-place kernel may, a write through the wrong pointer may not "
                                "(QEL_SIM_CHECK=bounds)");
            } else {
                ++more;
            }
        }
        if (more > 0) {
            lines.push_back("... and " + std::to_string(more) + " more writes into " + g_inputs[i].title +
                            " (QEL_SIM_CHECK=bounds)");
        }
    }
    if (g_notes_lost.load() > 0) {
        lines.push_back("... and " + std::to_string(g_notes_lost.load()) +
                        " more writes into inputs (QEL_SIM_CHECK=bounds)");
    }
    return lines;
}

InputWrite ClassifyInputWrite(uintptr_t address, AccessKind access)
{
    if (access == AccessKind::kRead || access == AccessKind::kFetch) {
        return InputWrite::kNone;
    }
    const size_t i = InputAt(address);
    // Outside the input's own bytes (its front slack, past its declared end) the write is a fault
    // of its own kind, which the usual naming says.
    if (i == kMaxInputs || address < g_inputs[i].base || address >= g_inputs[i].end) {
        return InputWrite::kNone;
    }
    return g_inputs[i].readOnly ? InputWrite::kReadOnly : InputWrite::kNoted;
}

void NoteInputWrite(uintptr_t address, uint32_t block, const CodeSite& site)
{
    const size_t i = InputAt(address);
    if (i == kMaxInputs) {
        return;
    }
    const size_t slot = g_notes_taken.fetch_add(1);
    if (slot < kMaxNotes) {
        g_notes[slot] = Note{static_cast<uint32_t>(i), block, address - g_inputs[i].base, site};
        g_notes_ready.fetch_add(1);
    } else {
        g_notes_lost.fetch_add(1);
    }
    const uintptr_t page = address & ~(PageBytes() - 1);
    mprotect(reinterpret_cast<void*>(page), PageBytes(), PROT_READ | PROT_WRITE);
}

std::string ReadOnlyInputReason(uintptr_t address)
{
    const size_t i = InputAt(address);
    if (i == kMaxInputs) {
        return "wrote into a read-only input";
    }
    return "wrote into " + g_inputs[i].title + " at +" + std::to_string(address - g_inputs[i].base) +
           ", which the kernel declares const";
}

}  // namespace qel_sim
