// Data races between blocks (sim_race.h): the synchronisation that the device gives a kernel, said
// to ThreadSanitizer, and its reports turned into the launch's reason.
#include "launch/sim_race.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "launch/sim_code_site.h"
#include "launch/sim_exec.h"
#include "memory/sim_memory.h"

namespace qel_sim {
namespace {

// The sanitizer's interface, handed over by the device program that carries it (it links the
// runtime statically with clang, which exports none of it).
QelSimRaceInterface g_tsan = {};

constexpr uint32_t kMaxBlocks = 1024;  // the launch's limit
constexpr uint32_t kMaxNotes = 64;     // reports kept per launch; the others are counted

// The objects the sanitizer keeps the orderings in; their addresses are what matters. One for the
// starts of launches (only launch threads release it, so the blocks of a launch learn nothing of
// each other from it), one for the ends of blocks (only launch threads acquire it), and one per
// parity of the barrier's generation: a block that is through SyncAll n may reach SyncAll n + 1
// before a slower block has left n, and must not hand it what it did in between.
char g_launchStart;
char g_blockEnd;
char g_barrier[2];

std::atomic<uint64_t> g_blockTids[kMaxBlocks];
std::atomic<uint32_t> g_blocks{0};
thread_local int64_t t_raceBlock __attribute__((tls_model("initial-exec"))) = -1;

struct Note {
    std::atomic<bool> ready{false};
    int64_t block = -1;     // the block of the completing access; -1: a thread the kernel started
    int64_t previous = -1;  // the other access's block; -1 as above, -2 not known
    QelSimRaceAccess access[2];
};
Note g_notes[kMaxNotes];
std::atomic<uint32_t> g_noteCount{0};
std::atomic<uint32_t> g_otherReports{0};

// The executable segments of the object that holds the sanitizer's runtime (libtsan.so.2, or the
// device program itself with clang's static runtime), noted before any filter is taken.
constexpr int kMaxRanges = 8;
uintptr_t g_codeStart[kMaxRanges];
uintptr_t g_codeEnd[kMaxRanges];
std::atomic<int> g_codeRanges{0};

int NoteRuntimeCode(struct dl_phdr_info* info, size_t, void* data)
{
    const uintptr_t inside = reinterpret_cast<uintptr_t>(data);
    int found = 0;
    uintptr_t start[kMaxRanges];
    uintptr_t end[kMaxRanges];
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum && found < kMaxRanges; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) {
            continue;
        }
        start[found] = info->dlpi_addr + ph.p_vaddr;
        end[found] = start[found] + ph.p_memsz;
        holds = holds || (inside >= start[found] && inside < end[found]);
        ++found;
    }
    if (!holds) {
        return 0;
    }
    for (int i = 0; i < found; ++i) {
        g_codeStart[i] = start[i];
        g_codeEnd[i] = end[i];
    }
    g_codeRanges.store(found, std::memory_order_release);
    return 1;
}

int64_t BlockOfThread(uint64_t osThread)
{
    if (osThread == 0) {
        return -2;
    }
    const uint32_t blocks = std::min(g_blocks.load(std::memory_order_acquire), kMaxBlocks);
    for (uint32_t b = 0; b < blocks; ++b) {
        if (g_blockTids[b].load(std::memory_order_relaxed) == osThread) {
            return b;
        }
    }
    return -1;
}

// The innermost frames in the kernel's code, as the instructions they belong to.
CodeSite SiteOf(const QelSimRaceAccess& a)
{
    CodeSite site;
    int found = 0;
    for (int i = 0; i < kQelSimRaceFrames && a.pc[i] != 0 && found < kSiteFrames; ++i) {
        const uintptr_t at = static_cast<uintptr_t>(a.pc[i]) - 1;  // a return address
        if (InKernelCode(at)) {
            site.pc[found++] = at;
        } else if (found > 0) {
            break;
        }
    }
    return site;
}

std::string Where(uintptr_t p, uintptr_t* base)
{
    std::lock_guard<std::mutex> lock(StateLock());
    const Allocation* a = DeviceMemory().Find(p);
    if (a == nullptr) {
        *base = 0;
        return Hex(p) + " (outside device memory: the kernel object's own data, or host memory)";
    }
    *base = a->base;
    return Memory::Title(*a) + " at +" + std::to_string(p - a->base);
}

std::string Verb(const QelSimRaceAccess& a)
{
    return std::string(a.atomic ? "atomically " : "") + (a.write ? "wrote" : "read");
}

std::string Who(int64_t block)
{
    return block >= 0 ? "block " + std::to_string(block) : block == -1 ? "a thread the kernel started" : "another thread";
}

// Whether the runtime's own synchronisation on this thread is hidden from the sanitizer.
thread_local bool t_quiet __attribute__((tls_model("initial-exec"))) = false;

void SetQuiet(bool quiet)
{
    if (quiet != t_quiet) {
        t_quiet = quiet;
        (quiet ? g_tsan.ignoreSyncBegin : g_tsan.ignoreSyncEnd)("sim_race.cpp", 0);
    }
}

// An annotation counts only while the thread's synchronisation is seen.
void Say(void (*annotate)(void*), void* sync)
{
    const bool quiet = t_quiet;
    SetQuiet(false);
    annotate(sync);
    SetQuiet(quiet);
}

}  // namespace

bool RacesChecked()
{
    return g_tsan.acquire != nullptr;
}

RaceQuiet::RaceQuiet() : was_(t_quiet)
{
    if (RacesChecked()) {
        SetQuiet(true);
    }
}

RaceQuiet::~RaceQuiet()
{
    if (RacesChecked()) {
        SetQuiet(was_);
    }
}

void RaceKernelRuns(bool running)
{
    if (RacesChecked()) {
        SetQuiet(!running);
    }
}

bool InSanitizerCode(uintptr_t pc)
{
    const int n = g_codeRanges.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (pc >= g_codeStart[i] && pc < g_codeEnd[i]) {
            return true;
        }
    }
    return false;
}

void RaceLaunchStarts(uint32_t blocks)
{
    if (!RacesChecked()) {
        return;
    }
    // The earlier launches' blocks, then this thread's work so far (the launch's parameters; the
    // host's copies come through the memory file, outside this process), come before every block.
    g_tsan.acquire(&g_blockEnd);
    // The sanitizer reads the list of loaded modules again after a load or an unload, when it next
    // needs it: a report on a block thread, where the filter refuses opening /proc/self/maps. So it
    // reads it here, on the launch thread, which no filter holds.
    if (g_tsan.moduleOfPc != nullptr) {
        char module[256];
        void* offset = nullptr;
        (void)g_tsan.moduleOfPc(reinterpret_cast<void*>(&RaceLaunchStarts), module,
                                                       sizeof(module), &offset);
    }
    g_noteCount.store(0);
    g_otherReports.store(0);
    for (Note& n : g_notes) {
        n.ready.store(false, std::memory_order_relaxed);
    }
    const uint32_t n = std::min(blocks, kMaxBlocks);
    for (uint32_t b = 0; b < n; ++b) {
        g_blockTids[b].store(0, std::memory_order_relaxed);
    }
    g_blocks.store(n, std::memory_order_release);
    g_tsan.release(&g_launchStart);
}

void RaceBlockStarts(uint32_t idx)
{
    if (!RacesChecked()) {
        return;
    }
    if (idx < kMaxBlocks) {
        g_blockTids[idx].store(static_cast<uint64_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    }
    t_raceBlock = idx;
    Say(g_tsan.acquire, &g_launchStart);
    // From here on the runtime's locks on this thread (the barrier's, the turns', the state lock)
    // order nothing that the sanitizer sees: the device has none of them.
    SetQuiet(true);
}

void RaceBlockEnds()
{
    if (!RacesChecked()) {
        return;
    }
    t_raceBlock = -1;
    SetQuiet(false);
    g_tsan.release(&g_blockEnd);
}

void RaceBarrierArrives(uint64_t generation)
{
    if (RacesChecked()) {
        Say(g_tsan.release, &g_barrier[generation & 1]);
    }
}

void RaceBarrierPassed(uint64_t generation)
{
    if (RacesChecked()) {
        Say(g_tsan.acquire, &g_barrier[generation & 1]);
    }
}

std::vector<RaceFinding> RaceLaunchEnds(uint32_t blocks)
{
    std::vector<RaceFinding> findings;
    if (!RacesChecked()) {
        return findings;
    }
    g_tsan.acquire(&g_blockEnd);
    const uint32_t count = std::min(g_noteCount.load(), kMaxNotes);
    for (uint32_t i = 0; i < count; ++i) {
        const Note& n = g_notes[i];
        if (!n.ready.load(std::memory_order_acquire)) {
            continue;  // a thread the kernel started, still writing it
        }
        const QelSimRaceAccess& now = n.access[0];
        const QelSimRaceAccess& before = n.access[1];
        uintptr_t base = 0;
        RaceFinding f;
        f.block = n.block >= 0 ? static_cast<uint32_t>(n.block) : 0;
        std::string reason = Verb(now) + " " + Where(now.address, &base) + " (" + std::to_string(now.size) +
                             " bytes)" + AtKernelCode(SiteOf(now)) + ", and " + Who(n.previous) + " " +
                             (n.previous >= 0 ? "of " + std::to_string(blocks) + " " : "") + Verb(before);
        if (before.address != now.address) {
            reason += base != 0 && before.address >= base ? " +" + std::to_string(before.address - base)
                                                          : " " + Hex(before.address);
        } else {
            reason += " it";
        }
        reason += AtKernelCode(SiteOf(before));
        reason += ", with no SyncAll between them: a data race (ThreadSanitizer)";
        if (n.block < 0) {
            reason = Who(n.block) + " " + reason;
        }
        f.reason = reason;
        findings.push_back(f);
    }
    const uint32_t lost = g_noteCount.load() > kMaxNotes ? g_noteCount.load() - kMaxNotes : 0;
    if (lost > 0 && !findings.empty()) {
        findings.back().reason += " (" + std::to_string(lost) + " more races not kept)";
    }
    const uint32_t others = g_otherReports.load();
    if (others > 0 && findings.empty()) {
        RaceFinding f;
        f.reason = "made ThreadSanitizer report " + std::to_string(others) +
                   (others == 1 ? " problem" : " problems") + " other than a data race (mutex misuse, a "
                   "signal-unsafe call in a handler; QEL_SIM_SANDBOX=0 and TSAN_OPTIONS=symbolize=1 show it)";
        f.block = 0;
        findings.push_back(f);
    }
    std::stable_sort(findings.begin(), findings.end(),
                     [](const RaceFinding& a, const RaceFinding& b) { return a.block < b.block; });
    // One failure per block: its first race, and how many more it had.
    std::vector<RaceFinding> perBlock;
    size_t more = 0;
    for (size_t i = 0; i <= findings.size(); ++i) {
        if (i == findings.size() || (!perBlock.empty() && findings[i].block != perBlock.back().block)) {
            if (more > 0) {
                perBlock.back().reason += " (and " + std::to_string(more) + (more == 1 ? " more race" : " more races") +
                                          " of this block)";
            }
            more = 0;
        }
        if (i == findings.size()) {
            break;
        }
        if (!perBlock.empty() && findings[i].block == perBlock.back().block) {
            ++more;
        } else {
            perBlock.push_back(std::move(findings[i]));
        }
    }
    return perBlock;
}

}  // namespace qel_sim

extern "C" void qelSimNoteDataRace(const QelSimRaceAccess* current, const QelSimRaceAccess* previous)
{
    using namespace qel_sim;
    if (current == nullptr || previous == nullptr) {
        return;
    }
    const uint32_t slot = g_noteCount.fetch_add(1);
    if (slot >= kMaxNotes) {
        return;
    }
    Note& n = g_notes[slot];
    n.access[0] = *current;
    n.access[1] = *previous;
    n.block = t_raceBlock >= 0 ? t_raceBlock : BlockOfThread(current->osThread);
    n.previous = BlockOfThread(previous->osThread);
    n.ready.store(true, std::memory_order_release);
}

extern "C" void qelSimPrepareRaceChecks(const QelSimRaceInterface* tsan)
{
    using namespace qel_sim;
    if (tsan == nullptr || tsan->acquire == nullptr || tsan->release == nullptr || tsan->ignoreSyncBegin == nullptr ||
        tsan->ignoreSyncEnd == nullptr || RacesChecked()) {
        return;
    }
    g_tsan = *tsan;
    dl_iterate_phdr(NoteRuntimeCode, reinterpret_cast<void*>(g_tsan.acquire));
}

extern "C" void qelSimNoteSanitizerReport(const char* description)
{
    (void)description;
    qel_sim::g_otherReports.fetch_add(1);
}
