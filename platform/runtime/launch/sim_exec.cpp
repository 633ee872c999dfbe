// Running one launch: every block on its own thread, the device function called through libffi
// with one 8-byte argument per slot. A block ends early, and the launch fails, when it traps, takes
// a synchronous signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) or can never get past SyncAll. The signal
// handler jumps back to the block thread's entry only for faults on a block thread running its
// kernel; any other fault goes to the handler that was installed before (AddressSanitizer's, or the
// default action), so the process dies of it as it would without the simulator.
//
// A block that ends early skips the rest of its kernel's frames: whatever the kernel held (heap
// memory, locks of its own) stays as it was.
//
// A launch that runs past QEL_SIM_TIMEOUT, or that qelSimCancel ends, is stopped: the barrier is
// broken and every block still running gets the stop signal, whose handler ends the block only when
// the thread is executing the kernel object's own code (so it never leaves a lock of the C library
// or of the runtime held); it is sent again until every block has ended. A block that stays outside
// the kernel's code (blocked in a system call, say) for the stop grace is left running, detached,
// and the launch fails all the same; the state it uses is shared and kept alive for it.
#include <ffi.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_profile.h"
#include "api/sim_runtime.h"
#include "checks/sim_findings.h"
#include "checks/sim_guard_watch.h"
#include "checks/sim_init_check.h"
#include "checks/sim_input_writes.h"
#include "checks/sim_print_check.h"
#include "checks/sim_sanitizer.h"
#include "device/sim_sandbox.h"
#include "launch/sim_code_site.h"
#include "launch/sim_race.h"
#include "launch/sim_exec.h"
#include "launch/sim_print.h"
#include "launch/sim_schedule.h"
#include "memory/sim_access.h"
#include "memory/sim_memory.h"
#include "qel_sim/kernel_abi.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

enum JumpKind { kJumpTrap = 1, kJumpFault = 2, kJumpSync = 3, kJumpEnd = 4, kJumpStop = 5 };

// How often a stopping launch re-sends the stop signal, how long it tries, and how often a running
// launch looks at the clock and at qelSimCancel.
constexpr auto kStopInterval = std::chrono::milliseconds(20);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr size_t kMaxImages = 256;

// The loaded images of the registered kernel objects, for the stop handler: [start, end) pairs, 0
// for a free entry. Written under the state lock, read in the handler.
std::atomic<uintptr_t> g_imageStart[kMaxImages];
std::atomic<uintptr_t> g_imageEnd[kMaxImages];
// Per entry: the load bias and the registration, for naming code addresses.
std::atomic<uintptr_t> g_imageBias[kMaxImages];
std::atomic<uint64_t> g_imageBinary[kMaxImages];

std::atomic<bool> g_cancelled{false};
std::atomic<uint64_t> g_cancels{0};
// Block threads that StopBlocks gave up on and that have not finished yet.
std::atomic<uint64_t> g_leftRunning{0};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kAltStackBytes = 64 * 1024;

struct Failure {
    uint32_t block;
    int32_t status;
    std::string reason;
    bool secondary;  // only a consequence of another block's failure
    // The block whose kernel code the reason ends with once the blocks have ended (-1: none): a
    // SyncAll that a return broke is named where a waiting block is, which it says as it leaves.
    int64_t siteOfBlock = -1;
};

// A code site that a signal handler on one thread stores and the launching thread reads.
struct SharedSite {
    std::atomic<uintptr_t> pc[kSiteFrames];
    SharedSite()
    {
        for (std::atomic<uintptr_t>& p : pc) {
            p.store(0, std::memory_order_relaxed);
        }
    }
    bool Empty() const { return pc[0].load(std::memory_order_relaxed) == 0; }
    void Store(const CodeSite& site)
    {
        for (int i = 0; i < kSiteFrames; ++i) {
            pc[i].store(site.pc[i], std::memory_order_relaxed);
        }
    }
    CodeSite Load() const
    {
        CodeSite site;
        for (int i = 0; i < kSiteFrames; ++i) {
            site.pc[i] = pc[i].load(std::memory_order_relaxed);
        }
        return site;
    }
};

struct LaunchRun {
    Launch launch;
    ffi_cif cif;
    std::vector<ffi_type*> types;  // the call description points into it
    std::vector<void*> values;

    // The SyncAll barrier and the failures, under mu.
    std::mutex mu;
    std::condition_variable cv;
    uint32_t arrived = 0;
    uint64_t generation = 0;
    bool broken = false;
    uint32_t ended = 0;
    uint32_t firstEnded = 0;
    std::vector<Failure> failures;
    uint32_t finished = 0;        // block threads that are done with the kernel
    std::vector<char> done;       // per block
    std::vector<char> abandoned;  // per block: left running by StopBlocks
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> refusals{0};  // system calls of its kernels that the filter refused
    std::unique_ptr<std::atomic<bool>[]> refusedBlocks;  // per block: its kernel made one

    // The blocks that run (QEL_SIM_BLOCKS) and, for a one-at-a-time schedule, their order and whose
    // turn it is: a block runs until it returns or reaches SyncAll, then the next ready block in the
    // order runs; when all have reached SyncAll the order starts again.
    std::vector<uint32_t> order;
    std::vector<size_t> position;  // per block: its place in order
    bool profiling = false;         // QEL_SIM_PROFILE is on
    bool checkPrint = false;        // QEL_SIM_CHECK=print is on
    std::vector<PrintState> prints; // per block: its printf state at its end
    // Per block: the kernel code it was at when it ended early, or where the stop signal found it;
    // and how it ended. For naming where the blocks of a stopped launch were.
    std::unique_ptr<SharedSite[]> where;
    enum EndedHow : char { kEndedElsewhere, kEndedInSyncAll, kNeverStarted };
    std::vector<char> endedHow;
    // The first block to wait in the barrier's current round: where it waits is named should a
    // block return while blocks wait. Under mu.
    uint32_t firstWaiter = 0;

    // The replay of a launch that damaged a guard: the byte to watch and the pattern it holds; which
    // block changed it first (-1: none yet) and the kernel code that did, where a watchpoint saw it.
    uintptr_t watch = 0;
    uint8_t watchPattern = 0;
    std::atomic<int64_t> watchBlock{-1};
    SharedSite watchSite;
    // The block threads' ids, for the launching thread to arm their watchpoints (a block thread may
    // make no such call under the system-call filter); blocks start once they are armed. Under mu.
    std::vector<pid_t> tids;
    bool watchArmed = false;

    // One at a time, a block's turn has ended: under a replay, the block whose turn changed the
    // watched byte wrote it. Caller holds mu.
    void TurnEnded(uint32_t idx)
    {
        if (watch == 0 || watchBlock.load() >= 0) {
            return;
        }
        InitCheckOpen open(watch, 1);
        uint8_t now = 0;
        std::memcpy(&now, reinterpret_cast<const void*>(watch), 1);
        if (now != watchPattern) {
            int64_t none = -1;
            watchBlock.compare_exchange_strong(none, idx);
        }
    }
    std::vector<uint64_t> runNs;    // per block: how long it ran its kernel
    std::vector<uint64_t> waitNs;   // per block: how much of that it waited in SyncAll
    bool oneAtATime = false;
    enum BlockState : char { kReady, kInBarrier, kEnded };
    std::vector<char> state;  // per block
    int64_t turn = -1;

    uint32_t Participants() const { return static_cast<uint32_t>(order.size()); }

    // Hands the turn to the first ready block at or after position `from`. Caller holds mu.
    void GiveTurn(size_t from)
    {
        turn = -1;
        for (size_t k = from; k < order.size(); ++k) {
            if (state[order[k]] == kReady) {
                turn = order[k];
                break;
            }
        }
        cv.notify_all();
    }

    // Records a failure and breaks the barrier, so no block waits for the failed one. Caller holds mu.
    void FailLocked(uint32_t block, int32_t status, std::string reason, bool secondary)
    {
        failures.push_back(Failure{block, status, std::move(reason), secondary});
        broken = true;
        cv.notify_all();
    }
};

struct BlockContext {
    LaunchRun* run = nullptr;
    uint32_t idx = 0;
    sigjmp_buf jump;
    volatile sig_atomic_t inKernel = 0;
    // Set by the signal handler.
    int signo = 0;
    uintptr_t faultAddress = 0;
    AccessKind access = AccessKind::kUnknown;
    bool unwrittenRead = false;  // QEL_SIM_CHECK=init: the fault was a read of untouched memory
    bool readOnlyWrite = false;  // QEL_SIM_CHECK=bounds: a write into an input declared const
    CodeSite codeAt;  // the kernel code the block ended at (a fault's, a call's); empty when not known
    // Set before a trap or sync jump; syncCause: this block, not another one, broke SyncAll.
    char reason[512] = {0};
    int syncCause = 0;
    volatile sig_atomic_t refused = -1;  // the first system call of the kernel that the filter refused
    CodeSite refusedAt;                  // where the kernel made it
    int32_t endStatus = 0;  // for kJumpEnd
    PrintState print;
};

uintptr_t ProgramCounter(void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
}

// Where a call that jumped to pc came from, right after the jump (the call's instruction fetch
// faulted, so the callee has not touched its frame yet): the word at the stack pointer on x86-64,
// the link register on aarch64.
uintptr_t CallerOfFetch(void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    uintptr_t returnAddress = 0;
    std::memcpy(&returnAddress, reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]), sizeof(returnAddress));
    return returnAddress;
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.regs[30]);
#endif
}

// The image table's entry that holds pc, or kMaxImages.
size_t ImageOf(uintptr_t pc)
{
    for (size_t i = 0; i < kMaxImages; ++i) {
        uintptr_t start = g_imageStart[i].load(std::memory_order_acquire);
        if (start != 0 && pc >= start && pc < g_imageEnd[i].load(std::memory_order_acquire)) {
            return i;
        }
    }
    return kMaxImages;
}

bool InKernelImage(uintptr_t pc)
{
    return ImageOf(pc) < kMaxImages;
}

// ThreadSanitizer holds back an asynchronous signal until its thread next enters the sanitizer's
// runtime through an interceptor, which a kernel spinning in its own code never does, so such a
// block could not be stopped. In a device program that carries it the stop is SIGTRAP, which it
// takes for a synchronous signal and hands over at once; OnStop tells it from a breakpoint's by
// its sender.
int StopSignal()
{
    static const int signo = RacesChecked() ? SIGTRAP : SIGRTMIN + 5;
    return signo;
}

// initial-exec: the signal handler reads it, and the runtime is loaded with the process.
thread_local BlockContext* t_block __attribute__((tls_model("initial-exec"))) = nullptr;

struct HostBlock {
    uint32_t idx = 0;
    uint32_t num = 1;
    PrintState print;
};
thread_local HostBlock t_host;

struct sigaction g_previous[NSIG];

// The previous disposition's handler, if it is one to call.
bool ChainPrevious(int signo, siginfo_t* info, void* context)
{
    const struct sigaction& previous = g_previous[signo];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signo, info, context);
        return true;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signo);
        return true;
    }
    return false;
}

void OnStop(int signo, siginfo_t* info, void* context)
{
    BlockContext* block = t_block;
    if (signo == SIGTRAP && !(info->si_code == SI_TKILL && info->si_pid == getpid())) {
        // A breakpoint or a trap instruction, not a stop: as without the runtime's handler.
        if (!ChainPrevious(signo, info, context)) {
            signal(SIGTRAP, SIG_DFL);
            raise(SIGTRAP);
        }
        return;
    }
    if (block != nullptr) {
        // A block whose kernel made a refused system call ends like a stopped one, once it is back
        // in its kernel's own code.
        const uintptr_t pc = ProgramCounter(context);
        if (block->inKernel && (block->run->stopping.load() || block->refused >= 0) && InKernelImage(pc)) {
            block->inKernel = 0;
            block->codeAt = KernelCallSite(pc);
            siglongjmp(block->jump, kJumpStop);
        }
        // Not in the kernel's own code now: the next signal tries again. Where the kernel called
        // what it is in is said should the block never come back.
        SharedSite& where = block->run->where[block->idx];
        if (block->inKernel && where.Empty()) {
            where.Store(KernelCallSite());
        }
        return;
    }
    ChainPrevious(signo, info, context);
}

// A watchpoint of a guard replay fired: right after the write, so the instruction that wrote ends
// just before the program counter.
void OnTrap(int signo, siginfo_t* info, void* context)
{
    BlockContext* block = t_block;
    if (block != nullptr && block->run->watch != 0 && IsWatchTrap(info)) {
        int64_t none = -1;
        if (block->run->watchBlock.compare_exchange_strong(none, block->idx)) {
            const uintptr_t pc = ProgramCounter(context);
            CodeSite site = KernelCallSite(pc);
            if (site.pc[0] == pc) {
                site.pc[0] = pc - 1;
            }
            block->run->watchSite.Store(site);
        }
        return;
    }
    if (!ChainPrevious(signo, info, context)) {
        struct sigaction fallback;
        std::memset(&fallback, 0, sizeof(fallback));
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signo, &fallback, nullptr);
        raise(signo);
    }
}

void OnFault(int signo, siginfo_t* info, void* context)
{
    EscapeFaultInCodeWalk();
    BlockContext* block = t_block;
    if (signo == SIGSEGV && block != nullptr && block->inKernel) {
        // Under bounds a launch's inputs are read-only: a write into one is noted and goes on, or,
        // into a const one, ends the block.
        const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
        const InputWrite input = ClassifyInputWrite(address, FaultAccess(context));
        if (input == InputWrite::kNoted) {
            const uintptr_t pc = ProgramCounter(context);
            CodeSite site;
            if (InKernelImage(pc)) {
                site.pc[0] = pc;
            } else {
                site = KernelCallSite(pc);
            }
            NoteInputWrite(address, block->idx, site);
            return;  // the write runs again on the opened page
        }
        block->readOnlyWrite = input == InputWrite::kReadOnly;
    }
    if (signo == SIGSEGV && (block == nullptr || !block->readOnlyWrite)) {
        uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
        InitFault seen = InitCheckFault(address, FaultAccess(context));
        if (seen == InitFault::kOpened) {
            return;  // the access runs again on the opened page
        }
        if (seen == InitFault::kUnwrittenRead) {
            if (block == nullptr || !block->inKernel) {
                InitCheckOpenForRead(address);
                return;
            }
            block->unwrittenRead = true;
        }
    }
    if (block != nullptr && block->inKernel) {
        block->inKernel = 0;
        block->signo = signo;
        block->faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        block->access = FaultAccess(context);
        // A fault inside a function the kernel called (memcpy, the runtime's) is named at the call.
        // A second fault here could not be caught: a fault in the kernel's own code, whose stack it
        // may have damaged, is named by its address alone.
        const uintptr_t pc = ProgramCounter(context);
        if (InKernelImage(pc)) {
            block->codeAt = CodeSite();
            block->codeAt.pc[0] = pc;
        } else {
            block->codeAt = KernelCallSite(pc);
            // A call to an address that holds no code: named at the call (the unwinder finds no
            // frame there).
            if (block->codeAt.pc[0] == 0 && block->faultAddress == pc && InKernelImage(CallerOfFetch(context) - 1)) {
                block->codeAt.pc[0] = CallerOfFetch(context) - 1;
            }
        }
        siglongjmp(block->jump, kJumpFault);
    }
    if (ChainPrevious(signo, info, context)) {
        return;
    }
    // Default action: restore it; returning re-executes the faulting instruction under it.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
}

std::string DescribeUnwritten(uintptr_t p)
{
    std::lock_guard<std::mutex> lock(StateLock());
    const Allocation* a = DeviceMemory().Find(p);
    if (a == nullptr) {
        return Hex(p);
    }
    return Memory::Title(*a) + " at +" + std::to_string(p - a->base);
}

// Installed at the first launch (or the first allocation under QEL_SIM_CHECK=init), after any
// sanitizer has installed its own.
void InstallFaultHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signo : kFaultSignals) {
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            action.sa_sigaction = OnFault;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(signo, &action, &g_previous[signo]);
        }
        struct sigaction trap;
        std::memset(&trap, 0, sizeof(trap));
        trap.sa_sigaction = OnTrap;
        trap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&trap.sa_mask);
        sigaction(SIGTRAP, &trap, &g_previous[SIGTRAP]);
        struct sigaction stop;
        std::memset(&stop, 0, sizeof(stop));
        stop.sa_sigaction = OnStop;
        stop.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&stop.sa_mask);
        sigaction(StopSignal(), &stop, &g_previous[StopSignal()]);
    });
}

// Alternate signal stacks that block threads have finished with, kept for later block threads
// instead of a mapping and an unmapping per block and launch. Lock-free slots, so a fork in the
// middle of a launch leaves no lock held in the child.
std::atomic<void*> g_spareAltStacks[1024];

void* TakeAltStack()
{
    for (std::atomic<void*>& slot : g_spareAltStacks) {
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            if (void* stack = slot.exchange(nullptr)) {
                return stack;
            }
        }
    }
    void* map = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return map == MAP_FAILED ? nullptr : map;
}

void GiveBackAltStack(void* stack)
{
    for (std::atomic<void*>& slot : g_spareAltStacks) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, stack)) {
            return;
        }
    }
    munmap(stack, kAltStackBytes);
}

// An alternate signal stack for the block thread, so even a kernel that overflows its stack is
// caught. A stack already set up for the thread (a sanitizer's) is used as it is.
class AltStack {
public:
    AltStack()
    {
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
            return;
        }
        void* map = TakeAltStack();
        if (map == nullptr) {
            return;
        }
        stack_t mine;
        std::memset(&mine, 0, sizeof(mine));
        mine.ss_sp = map;
        mine.ss_size = kAltStackBytes;
        if (sigaltstack(&mine, nullptr) != 0) {
            GiveBackAltStack(map);
            return;
        }
        stack_ = map;
    }
    ~AltStack()
    {
        if (stack_ == nullptr) {
            return;
        }
        stack_t off;
        std::memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        GiveBackAltStack(stack_);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    void* stack_ = nullptr;
};

// Frames that jump over the guard page (a large local array) fault a little below it.
constexpr uintptr_t kBelowStackGuard = 64 * 1024;

// On the block thread that faulted: a fault in (or just below) the guard page at the low end of the
// thread's own stack is the stack running out, however the address otherwise reads. "" when not.
std::string StackOverflowReason(int signo, uintptr_t address, AccessKind access)
{
    if (signo != SIGSEGV && signo != SIGBUS) {
        return "";
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return "";
    }
    void* low = nullptr;
    size_t size = 0;
    size_t guard = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!known || low == nullptr) {
        return "";
    }
    // Whether the reported stack includes the guard differs between C libraries: take a guard's
    // worth on both sides of its lowest address.
    const uintptr_t base = reinterpret_cast<uintptr_t>(low);
    guard = std::max(guard, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    const uintptr_t from = base > guard + kBelowStackGuard ? base - guard - kBelowStackGuard : 0;
    if (address < from || address >= base + guard) {
        return "";
    }
    return "memory fault (" + SignalDescription(signo) + ") at " + Hex(address) +
           ", a stack overflow: the block's stack of " + std::to_string(size / 1024) +
           " KiB is exhausted (the address is in its guard page), " + AccessText(access);
}

std::string FaultReason(int signo, uintptr_t address, AccessKind access)
{
    const std::string overflow = StackOverflowReason(signo, address, access);
    if (!overflow.empty()) {
        return overflow;
    }
    switch (signo) {
        case SIGSEGV:
        case SIGBUS:
            return "memory fault (" + SignalDescription(signo) + ") at " + DescribeAddress(address) + ", " +
                   AccessText(access);
        case SIGILL:
            return "illegal instruction (SIGILL)";
        case SIGFPE:
            return "arithmetic fault (SIGFPE), for instance an integer division by zero";
        default:
            return "signal " + std::to_string(signo);
    }
}

void BlockReturned(LaunchRun& run, uint32_t idx)
{
    std::lock_guard<std::mutex> lock(run.mu);
    if (run.ended++ == 0) {
        run.firstEnded = idx;
    }
    if (run.arrived > 0 && !run.broken) {
        run.FailLocked(idx, QEL_SIM_ERROR_KERNEL_SYNC,
                       "SyncAll can never complete: block " + std::to_string(idx) + " returned while " +
                           std::to_string(run.arrived) + (run.arrived == 1 ? " block waited" : " blocks waited") +
                           " in it",
                       false);
        run.failures.back().siteOfBlock = run.firstWaiter;
    }
}

void BlockDone(LaunchRun& run, uint32_t idx)
{
    std::lock_guard<std::mutex> lock(run.mu);
    run.done[idx] = 1;
    ++run.finished;
    if (run.abandoned[idx]) {
        g_leftRunning.fetch_sub(1);
    }
    run.state[idx] = LaunchRun::kEnded;
    if (run.oneAtATime && run.turn == idx) {
        run.TurnEnded(idx);
        run.GiveTurn(run.position[idx] + 1);
    }
    run.cv.notify_all();
}

// Under a one-at-a-time schedule: waits for the block's first turn. False when the launch is being
// stopped before it came.
bool WaitFirstTurn(LaunchRun& run, uint32_t idx)
{
    if (!run.oneAtATime) {
        return true;
    }
    std::unique_lock<std::mutex> lock(run.mu);
    run.cv.wait(lock, [&] { return run.turn == idx || run.stopping.load(); });
    return run.turn == idx && !run.stopping.load();
}

void RunBlock(std::shared_ptr<LaunchRun> shared, uint32_t idx)
{
    LaunchRun* run = shared.get();
    // Before the first wait for a turn: the turns are the simulator's, not the device's.
    RaceBlockStarts(idx);
    if (run->watch != 0) {
        std::unique_lock<std::mutex> lock(run->mu);
        run->tids[idx] = static_cast<pid_t>(syscall(SYS_gettid));
        run->cv.notify_all();
        run->cv.wait(lock, [&] { return run->watchArmed || run->stopping.load(); });
    }
    if (!WaitFirstTurn(*run, idx)) {
        {
            std::lock_guard<std::mutex> lock(run->mu);
            run->endedHow[idx] = LaunchRun::kNeverStarted;
        }
        RaceBlockEnds();
        BlockDone(*run, idx);
        return;
    }
    if (run->launch.sandbox) {
        MarkBlockThread();  // started under the filter (StartFilteredThreads)
    }
    BlockContext context;
    context.run = run;
    context.idx = idx;
    AltStack altStack;
    t_block = &context;
    const uint64_t startNs = run->profiling ? ProfileNow() : 0;
    int jumped = sigsetjmp(context.jump, 1);
    if (jumped == 0) {
        context.print.checkFormats = run->checkPrint;
        context.inKernel = 1;
        bool threw = false;
        RaceKernelRuns(true);
        try {
            ffi_call(&run->cif, FFI_FN(run->launch.fn), nullptr, run->values.data());
        } catch (...) {
            threw = true;
        }
        RaceKernelRuns(false);
        context.inKernel = 0;
        if (context.refused >= 0) {
            std::lock_guard<std::mutex> lock(run->mu);
            if (run->ended++ == 0) {
                run->firstEnded = idx;
            }
            run->FailLocked(idx, QEL_SIM_ERROR_KERNEL_SYSCALL,
                            ViolationText(context.refused) + AtKernelCode(context.refusedAt), false);
        } else if (threw) {
            std::lock_guard<std::mutex> lock(run->mu);
            run->FailLocked(idx, QEL_SIM_ERROR_KERNEL_TRAP, "threw a C++ exception out of the kernel", false);
        } else {
            BlockReturned(*run, idx);
        }
    } else {
        context.inKernel = 0;
        RaceKernelRuns(false);
        std::string reason;
        int32_t status = QEL_SIM_ERROR_KERNEL_TRAP;
        bool secondary = false;
        if (jumped == kJumpFault && context.unwrittenRead) {
            reason = "read " + DescribeUnwritten(context.faultAddress) + " before anything wrote it (QEL_SIM_CHECK=init)";
            status = QEL_SIM_ERROR_KERNEL_FAULT;
        } else if (jumped == kJumpFault && context.readOnlyWrite) {
            reason = ReadOnlyInputReason(context.faultAddress) + " (QEL_SIM_CHECK=bounds)";
            status = QEL_SIM_ERROR_KERNEL_FAULT;
        } else if (jumped == kJumpFault) {
            reason = FaultReason(context.signo, context.faultAddress, context.access);
            status = QEL_SIM_ERROR_KERNEL_FAULT;
        } else if (jumped == kJumpEnd) {
            reason = context.reason;
            status = context.endStatus;
        } else if (jumped == kJumpStop) {
            reason = "was stopped";
            secondary = true;
        } else if (jumped == kJumpSync) {
            reason = context.reason;
            status = QEL_SIM_ERROR_KERNEL_SYNC;
            secondary = context.syncCause == 0;
        } else {
            reason = std::string("trapped: ") + context.reason;
        }
        if (context.refused >= 0) {
            // The refused call comes first: what followed (a fault on the null it returned, the stop)
            // is its consequence.
            reason = ViolationText(context.refused);
            status = QEL_SIM_ERROR_KERNEL_SYSCALL;
            secondary = false;
            context.codeAt = context.refusedAt;
        }
        if (!secondary) {
            reason += AtKernelCode(context.codeAt);
        }
        run->where[idx].Store(context.codeAt);
        std::lock_guard<std::mutex> lock(run->mu);
        if (jumped == kJumpSync) {
            run->endedHow[idx] = LaunchRun::kEndedInSyncAll;
        }
        if (run->ended++ == 0) {
            run->firstEnded = idx;
        }
        run->FailLocked(idx, status, reason, secondary);
    }
    t_block = nullptr;
    if (run->checkPrint) {
        std::lock_guard<std::mutex> lock(run->mu);
        run->prints[idx] = context.print;
    }
    if (run->profiling) {
        uint64_t endNs = ProfileNow();
        ProfileEvent("block", "kernel " + run->launch.name, 1 + idx, startNs, endNs, "block " + std::to_string(idx));
        std::lock_guard<std::mutex> lock(run->mu);
        run->runNs[idx] = endNs - startNs;
    }
    RaceBlockEnds();
    BlockDone(*run, idx);
}

void CopyReason(BlockContext* block, const std::string& text)
{
    std::snprintf(block->reason, sizeof(block->reason), "%s", text.c_str());
}

// Waits at the launch's barrier. False, with the block's reason set, when the barrier can never
// complete; the caller then ends the block.
bool PassBarrier(BlockContext* block)
{
    LaunchRun& run = *block->run;
    std::unique_lock<std::mutex> lock(run.mu);
    if (run.broken) {
        CopyReason(block, "was released from SyncAll because another block failed");
        return false;
    }
    if (run.ended > 0) {
        CopyReason(block, "called SyncAll after block " + std::to_string(run.firstEnded) +
                              " had ended; it can never complete");
        block->syncCause = 1;
        return false;
    }
    uint64_t generation = run.generation;
    // What the block did before SyncAll comes before what every block does after it.
    RaceBarrierArrives(generation);
    if (run.oneAtATime) {
        run.state[block->idx] = LaunchRun::kInBarrier;
        run.TurnEnded(block->idx);
    }
    if (run.arrived == 0) {
        run.firstWaiter = block->idx;
    }
    if (++run.arrived == run.Participants()) {
        run.arrived = 0;
        ++run.generation;
        if (run.oneAtATime) {
            for (uint32_t b : run.order) {
                if (run.state[b] == LaunchRun::kInBarrier) {
                    run.state[b] = LaunchRun::kReady;
                }
            }
            run.GiveTurn(0);
        } else {
            run.cv.notify_all();
            if (run.profiling) {
                uint64_t now = ProfileNow();
                ProfileEvent("block", "SyncAll", 1 + block->idx, now, now, "the last to arrive");
            }
            RaceBarrierPassed(generation);
            return true;
        }
    } else if (run.oneAtATime) {
        run.GiveTurn(run.position[block->idx] + 1);
    }
    // Through when the barrier opened (and, one at a time, the block's turn has come again).
    auto through = [&] { return run.generation != generation && (!run.oneAtATime || run.turn == block->idx); };
    const uint64_t waitStartNs = run.profiling ? ProfileNow() : 0;
    run.cv.wait(lock, [&] { return through() || run.broken; });
    if (run.profiling) {
        const uint64_t now = ProfileNow();
        ProfileEvent("block", "SyncAll", 1 + block->idx, waitStartNs, now, "waited in SyncAll");
        run.waitNs[block->idx] += now - waitStartNs;
    }
    if (through()) {
        RaceBarrierPassed(generation);
        return true;
    }
    CopyReason(block, "was released from SyncAll because another block failed");
    return false;
}

}  // namespace

std::string DescribeAddress(uintptr_t p)
{
    std::lock_guard<std::mutex> lock(StateLock());
    const Memory& memory = DeviceMemory();
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (p < page) {
        return p == 0 ? "null" : "null+" + std::to_string(p);
    }
    std::string named = memory.Name(p);
    if (named != "?") {
        const Allocation* a = memory.Find(p);
        if (a != nullptr && a->size == 0) {
            return named + ", an allocation of 0 bytes that must not be accessed";
        }
        if (a != nullptr && a->described) {
            return named + ", inside " + Memory::Title(*a) + " at +" + std::to_string(p - a->base);
        }
        return named;
    }
    const Allocation* a = memory.FindMapping(p);
    if (a != nullptr) {
        std::string name = std::string(a->device ? "d" : "h") + std::to_string(a->serial);
        if (p < a->base) {
            return Hex(p) + ", " + std::to_string(a->base - p) + " bytes before the start of " +
                   (a->described ? Memory::Title(*a) : name);
        }
        return name + "+" + std::to_string(p - a->base) + ", past the end of " + Memory::Title(*a);
    }
    // In a gap of the arena: named after the nearer neighbour, an overrun of the one below or an
    // underrun of the one above.
    const bool inArena = memory.InDeviceArena(p);
    const Allocation* below = inArena ? memory.Below(p) : nullptr;
    const Allocation* above = inArena ? memory.Above(p) : nullptr;
    if (below != nullptr && (!below->device || p < below->base + below->size)) {
        below = nullptr;
    }
    if (above != nullptr && !above->device) {
        above = nullptr;
    }
    if (above != nullptr && below != nullptr) {
        uintptr_t belowEnd = reinterpret_cast<uintptr_t>(below->mapping) + below->mappingBytes;
        uintptr_t aboveStart = reinterpret_cast<uintptr_t>(above->mapping);
        uint64_t pastBelow = p >= belowEnd ? p - belowEnd : 0;
        uint64_t beforeAbove = aboveStart > p ? aboveStart - p : 0;
        if (beforeAbove < pastBelow) {
            below = nullptr;
        } else {
            above = nullptr;
        }
    }
    if (below != nullptr) {
        return Hex(p) + ", " + std::to_string(p - below->base - Memory::EndBytes(*below)) + " bytes past the end of " +
               Memory::Title(*below) + ", outside the simulated device's memory";
    }
    if (above != nullptr) {
        return Hex(p) + ", " + std::to_string(above->base - p) + " bytes before the start of " + Memory::Title(*above) +
               ", outside the simulated device's memory";
    }
    return Hex(p) + ", outside the simulated device's memory";
}

namespace {

// "block 3", "blocks 1 and 4", "blocks 0, 1, 2, 3, 4, 5, 6, 7 and 56 more".
std::string BlockList(const std::vector<uint32_t>& blocks)
{
    constexpr size_t kShown = 8;
    std::string out = blocks.size() == 1 ? "block " : "blocks ";
    size_t shown = std::min(blocks.size(), kShown);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out += i + 1 == shown && blocks.size() <= kShown ? " and " : ", ";
        }
        out += std::to_string(blocks[i]);
    }
    if (blocks.size() > kShown) {
        out += " and " + std::to_string(blocks.size() - kShown) + " more";
    }
    return out;
}

// Stops the blocks of a launch that ran out of time or was cancelled. Returns the blocks that could
// not be stopped; their threads are detached. Caller holds run.mu through `lock`.
std::vector<uint32_t> StopBlocks(LaunchRun& run, std::vector<std::thread>& threads, std::unique_lock<std::mutex>& lock)
{
    run.stopping.store(true);
    run.broken = true;
    run.cv.notify_all();
    auto giveUp = std::chrono::steady_clock::now() + kStopGrace;
    while (run.finished < threads.size() && std::chrono::steady_clock::now() < giveUp) {
        for (size_t k = 0; k < threads.size(); ++k) {
            if (!run.done[run.order[k]]) {
                pthread_kill(threads[k].native_handle(), StopSignal());
            }
        }
        run.cv.wait_for(lock, kStopInterval, [&] { return run.finished == threads.size(); });
    }
    std::vector<uint32_t> left;
    for (size_t k = 0; k < threads.size(); ++k) {
        if (!run.done[run.order[k]]) {
            left.push_back(run.order[k]);
            run.abandoned[run.order[k]] = 1;
            g_leftRunning.fetch_add(1);
            threads[k].detach();
        }
    }
    std::sort(left.begin(), left.end());
    return left;
}

// A launch run again to find which block wrote into a guard: the byte and its pattern to watch,
// and what was found.
struct GuardReplay {
    uintptr_t watch = 0;
    uint8_t pattern = 0;
    int64_t block = -1;
    CodeSite site;
};

// The first guard damage a launch left: its first damaged byte and the pattern it had.
struct GuardDamageSeen {
    uintptr_t at = 0;
    uint8_t pattern = 0;
};

// RunLaunch, with the guard watch of a replay (not profiled, no print check) when `replay` is given;
// *damage gets the first damaged guard byte when the launch failed for a damaged guard alone.
int32_t RunLaunchWatching(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                          GuardReplay* replay, GuardDamageSeen* damage, std::string* why)
{
    InstallFaultHandlers();
    std::string prefix = "kernel " + Printable(launch.name.c_str()) + ": ";
    if (g_cancelled.load()) {
        *why = prefix + "the launch was cancelled (qelSimCancel) before it started";
        return QEL_SIM_ERROR_CANCELLED;
    }
    // Shared with the block threads: one that cannot be stopped keeps it alive after the launch.
    auto shared = std::make_shared<LaunchRun>();
    LaunchRun& run = *shared;
    run.launch = launch;
    run.done.assign(launch.blockDim, 0);
    run.abandoned.assign(launch.blockDim, 0);
    run.refusedBlocks.reset(new std::atomic<bool>[launch.blockDim]);
    for (uint32_t b = 0; b < launch.blockDim; ++b) {
        run.refusedBlocks[b].store(false);
    }
    run.state.assign(launch.blockDim, LaunchRun::kReady);
    run.order = ScheduleOrder(schedule, launch.blockDim);
    run.position.assign(launch.blockDim, 0);
    for (size_t k = 0; k < run.order.size(); ++k) {
        run.position[run.order[k]] = k;
    }
    run.oneAtATime = schedule.OneAtATime();
    run.profiling = replay == nullptr && ProfileEnabled();
    run.checkPrint = checkPrint;
    if (replay != nullptr) {
        run.watch = replay->watch;
        run.watchPattern = replay->pattern;
        run.tids.assign(launch.blockDim, 0);
    }
    run.prints.assign(checkPrint ? launch.blockDim : 0, PrintState());
    run.where.reset(new SharedSite[launch.blockDim]);
    run.endedHow.assign(launch.blockDim, LaunchRun::kEndedElsewhere);
    run.runNs.assign(launch.blockDim, 0);
    run.waitNs.assign(launch.blockDim, 0);
    const uint64_t launchStartNs = ProfileNow();
    if (run.order.empty()) {
        *why = prefix + "QEL_SIM_BLOCKS (" + BlockFilterText(schedule) + ") names none of its " +
               std::to_string(launch.blockDim) + " blocks";
        return QEL_SIM_ERROR_BAD_LAUNCH;
    }
    if (run.oneAtATime) {
        run.turn = run.order[0];
    }
    size_t slots = launch.slots.size();
    run.types.assign(slots, &ffi_type_uint64);
    run.values.resize(slots);
    for (size_t i = 0; i < slots; ++i) {
        run.values[i] = &run.launch.slots[i];
    }
    if (ffi_prep_cif(&run.cif, FFI_DEFAULT_ABI, static_cast<unsigned>(slots), &ffi_type_void, run.types.data()) !=
        FFI_OK) {
        *why = "libffi cannot describe a call with " + std::to_string(slots) + " arguments";
        return QEL_SIM_ERROR_RESOURCE;
    }

    if (launch.checkBounds) {
        ProtectInputs(launch.readOnlyParams);
    }
    const uint64_t runtimeRefusals = RuntimeRefusals();
    const uint64_t strayRefusals = StrayRefusals();
    // An AddressSanitizer kernel sees each buffer's slack as poisoned while its blocks run; the
    // guard checks and copies after them read it through the sanitizer's interceptors.
    PoisonDeviceSlack();
    RaceLaunchStarts(launch.blockDim);
    std::vector<std::thread> threads;  // threads[k] runs block order[k]
    threads.reserve(run.order.size());
    if (launch.sandbox) {
        // Started by the thread that holds the filter, so that each inherits it.
        std::string failed;
        const size_t started = StartFilteredThreads(
            run.order.size(), [&](size_t k) { return std::thread(RunBlock, shared, run.order[k]); }, &threads,
            &failed);
        if (started < run.order.size()) {
            std::lock_guard<std::mutex> lock(run.mu);
            run.FailLocked(run.order[started], QEL_SIM_ERROR_RESOURCE,
                           (started == 0 ? "could not be started under the system-call filter: "
                                         : "could not be started: ") +
                               failed,
                           false);
        }
    } else {
        for (uint32_t i : run.order) {
            try {
                threads.emplace_back(RunBlock, shared, i);
            } catch (const std::system_error& e) {
                std::lock_guard<std::mutex> lock(run.mu);
                run.FailLocked(i, QEL_SIM_ERROR_RESOURCE, std::string("could not be started: ") + e.what(), false);
                break;
            }
        }
    }

    // A replay's blocks wait until their watchpoints are armed (those that cannot be armed name
    // the block alone); a thread that never says its id within the grace is left unwatched.
    std::vector<int> watches;
    if (run.watch != 0) {
        std::unique_lock<std::mutex> lock(run.mu);
        run.cv.wait_for(lock, kStopGrace, [&] {
            return std::all_of(run.order.begin(), run.order.end(), [&](uint32_t b) { return run.tids[b] != 0; });
        });
        for (uint32_t b : run.order) {
            if (run.tids[b] != 0) {
                watches.push_back(WatchWrites(run.tids[b], run.watch));
            }
        }
        run.watchArmed = true;
        run.cv.notify_all();
    }
    // Wait for every block, looking at the clock and at qelSimCancel now and then.
    enum { kRan, kTimedOut, kCancelled } ending = kRan;
    std::vector<uint32_t> running;
    std::vector<uint32_t> left;
    {
        std::unique_lock<std::mutex> lock(run.mu);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        while (run.finished < threads.size()) {
            if (g_cancelled.load()) {
                ending = kCancelled;
            } else if (timeoutSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
                ending = kTimedOut;
            }
            if (ending != kRan) {
                for (size_t k = 0; k < threads.size(); ++k) {
                    if (!run.done[run.order[k]]) {
                        running.push_back(run.order[k]);
                    }
                }
                std::sort(running.begin(), running.end());
                left = StopBlocks(run, threads, lock);
                break;
            }
            run.cv.wait_for(lock, kPollInterval, [&] { return run.finished == threads.size(); });
            if (run.refusals.load() > 0) {
                // The launch fails: nobody waits in SyncAll for the refused block, which is stopped
                // once it is back in its kernel's own code.
                run.broken = true;
                run.cv.notify_all();
                for (size_t k = 0; k < threads.size(); ++k) {
                    if (!run.done[run.order[k]] && run.refusedBlocks[run.order[k]].load()) {
                        pthread_kill(threads[k].native_handle(), StopSignal());
                    }
                }
            }
        }
    }
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    for (int w : watches) {
        Unwatch(w);
    }
    UnpoisonDeviceSlack();
    if (launch.checkBounds) {
        for (const std::string& line : UnprotectInputs()) {
            if (replay == nullptr) {
                NoteFinding(FindingKind::kWarning, prefix + line);
            }
        }
    }
    // Reads of unwritten memory that the init check could not see: say so rather than pass as clean.
    if (const uint64_t undecided = InitCheckTakeUndecided(); undecided > 0 && replay == nullptr) {
        NoteFinding(FindingKind::kWarning,
                    prefix + "QEL_SIM_CHECK=init could not tell whether " + std::to_string(undecided) +
                        (undecided == 1 ? " first access to a device page was a read or a write ("
                                        : " first accesses to device pages were reads or writes (") +
                        (FaultFramesTellAccess()
                             ? "the fault did not say"
                             : "the signal frames hold no fault syndrome, as under qemu-user, and the runtime does "
                               "not decode the instruction") +
                        "); each counts as a write, so a read there of memory nothing wrote is not reported");
    }

    int32_t status = 0;
    std::vector<Failure> failures;
    {
        // A kernel built with ThreadSanitizer: what its reports said.
        std::vector<RaceFinding> races = RaceLaunchEnds(launch.blockDim);
        std::lock_guard<std::mutex> lock(run.mu);
        for (RaceFinding& race : races) {
            run.FailLocked(race.block, QEL_SIM_ERROR_KERNEL_RACE, std::move(race.reason), false);
        }
        for (Failure& f : run.failures) {
            if (f.siteOfBlock >= 0) {
                f.reason += AtKernelCode(run.where[static_cast<size_t>(f.siteOfBlock)].Load());
            }
        }
        failures = run.failures;
    }
    // The failure that caused the others, the lowest block first.
    auto first = std::min_element(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) {
        return a.secondary != b.secondary ? !a.secondary : a.block < b.block;
    });
    if (ending != kRan) {
        status = ending == kTimedOut ? QEL_SIM_ERROR_KERNEL_TIMEOUT : QEL_SIM_ERROR_CANCELLED;
        *why = prefix +
               (ending == kTimedOut ? "the kernel ran past the " + std::to_string(timeoutSeconds) +
                                          " s limit (" + LaunchTimeoutName() + "); "
                                    : std::string("the launch was cancelled (qelSimCancel); ")) +
               BlockList(running) + " of " + std::to_string(launch.blockDim) + " had not returned";
        {
            std::vector<BlockWhere> where;
            std::lock_guard<std::mutex> lock(run.mu);
            for (uint32_t b : running) {
                BlockWhere w;
                w.block = b;
                w.code = run.where[b].Load();
                w.kind = run.endedHow[b] == LaunchRun::kEndedInSyncAll    ? BlockWhere::kInSyncAll
                         : run.endedHow[b] == LaunchRun::kNeverStarted ? BlockWhere::kWaitingForTurn
                                                                        : BlockWhere::kRunning;
                where.push_back(w);
            }
            *why += WhereListMark(where);
        }
        if (run.oneAtATime) {
            *why += " under QEL_SIM_SCHEDULE=" + ScheduleName(schedule) +
                    " (one block at a time: a block that waits for another block's write cannot finish)";
        }
        if (!left.empty()) {
            *why += "; " + BlockList(left) + " could not be stopped (outside the kernel's own code) and " +
                    (left.size() == 1 ? "is" : "are") + " left running";
        }
        if (first != failures.end() && !first->secondary) {
            *why += " (before that, block " + std::to_string(first->block) + " " + first->reason + ")";
        }
    } else if (!failures.empty()) {
        status = first->status;
        *why = prefix + "block " + std::to_string(first->block) + " of " + std::to_string(launch.blockDim) + " " +
               first->reason;
        if (failures.size() > 1) {
            *why += " (" + std::to_string(failures.size() - 1) + (failures.size() == 2 ? " more block" : " more blocks") +
                    " failed)";
        }
    }
    // Refusals the blocks' records do not hold: a thread that a kernel started, and the runtime's
    // own code on a block thread, which is a bug of the simulator and must not pass unseen.
    const int stray = StrayRefusalSince(strayRefusals);
    if (stray >= 0) {
        std::string text = "a thread that the kernel started " + ViolationText(stray);
        if (status == 0) {
            status = QEL_SIM_ERROR_KERNEL_SYSCALL;
            *why = prefix + text;
        } else {
            *why += "; " + text;
        }
    }
    const int runtime = RuntimeRefusalSince(runtimeRefusals);
    if (runtime >= 0) {
        std::string text = "the simulator's runtime made the system call " + SyscallName(runtime) +
                           " on a block thread, which the device process's filter refuses: a bug of the simulator "
                           "(QEL_SIM_SANDBOX=0 works around it)";
        if (status == 0) {
            status = QEL_SIM_ERROR_KERNEL_SYSCALL;
            *why = prefix + text;
        } else {
            *why += "; " + text;
        }
    }
    if (run.checkPrint) {
        std::vector<PrintState> prints;
        {
            std::lock_guard<std::mutex> lock(run.mu);
            prints = run.prints;
        }
        for (uint32_t b = 0; b < prints.size(); ++b) {
            for (const std::string& line : PrintCheckLines(b, prints[b])) {
                NoteFinding(FindingKind::kError, prefix + line);
            }
        }
    }
    if (run.profiling) {
        uint64_t wallNs = ProfileNow() - launchStartNs;
        // The slowest block is the one that ran longest outside SyncAll: with a barrier every block's
        // run lasts until the last one arrives, so its whole run says little.
        uint32_t slowest = run.order[0];
        uint64_t slowestNs = 0;
        {
            std::lock_guard<std::mutex> lock(run.mu);
            for (uint32_t b : run.order) {
                const uint64_t running = run.runNs[b] > run.waitNs[b] ? run.runNs[b] - run.waitNs[b] : 0;
                if (b == run.order[0] || running > slowestNs) {
                    slowest = b, slowestNs = running;
                }
            }
        }
        char summary[256];
        std::snprintf(summary, sizeof(summary), "kernel %s: the launch: %.3f ms over %u blocks; slowest block %u: %.3f ms running",
                      Printable(launch.name.c_str()).c_str(), static_cast<double>(wallNs) / 1e6,
                      static_cast<unsigned int>(run.order.size()), static_cast<unsigned int>(slowest),
                      static_cast<double>(slowestNs) / 1e6);
        Complain("QEL_SIM_PROFILE", summary);
    }
    if (replay != nullptr) {
        replay->block = run.watchBlock.load();
        replay->site = run.watchSite.Load();
    }
    std::vector<std::string> damaged;
    std::vector<uintptr_t> at;
    std::vector<uint8_t> pattern;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        damaged = DeviceMemory().CheckGuards(true, &at, &pattern);
    }
    for (size_t k = 0; k < damaged.size(); ++k) {
        if (status == 0) {
            status = QEL_SIM_ERROR_GUARD_DAMAGED;
            *why = prefix + damaged[k];
            damage->at = at[k];
            damage->pattern = pattern[k];
        } else {
            *why += "; it also " + damaged[k];
        }
    }
    return status;
}

}  // namespace

int32_t RunLaunch(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                  std::string* why)
{
    const auto start = std::chrono::steady_clock::now();
    GuardDamageSeen damage;
    const int32_t status = RunLaunchWatching(launch, timeoutSeconds, schedule, checkPrint, nullptr, &damage, why);
    if (status != QEL_SIM_ERROR_GUARD_DAMAGED || damage.at == 0) {
        return status;
    }
    // A guard shows a write only once the launch has ended. To name the block (and, with a
    // watchpoint, the line), the launch runs again one block at a time on the memory as it is now,
    // its guards repaired, with the damaged byte watched. A kernel whose bad write depends on the
    // order of its blocks may not write it again; the launch has failed either way. The replay is
    // bounded: a kernel whose block waits for another block's write cannot finish one at a time.
    const uint64_t ranSeconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    uint64_t limit = std::max<uint64_t>(5, 10 * (ranSeconds + 1));
    if (timeoutSeconds > 0) {
        limit = std::min(limit, timeoutSeconds);
    }
    Schedule serial = schedule;
    serial.kind = Schedule::kSerial;
    GuardReplay replay;
    replay.watch = damage.at;
    replay.pattern = damage.pattern;
    GuardDamageSeen ignored;
    std::string replayWhy;
    (void)RunLaunchWatching(launch, limit, serial, false, &replay, &ignored, &replayWhy);
    if (replay.block >= 0) {
        *why += " (block " + std::to_string(replay.block) + " wrote it" + AtKernelCode(replay.site) +
                "; seen when the launch ran again one block at a time)";
    } else {
        *why += " (running the launch again one block at a time did not write it again)";
    }
    return status;
}

bool AddKernelImage(uintptr_t start, uintptr_t end, uintptr_t bias, uint64_t binary)
{
    for (size_t i = 0; i < kMaxImages; ++i) {
        if (g_imageStart[i].load() == 0) {
            g_imageEnd[i].store(end, std::memory_order_release);
            g_imageBias[i].store(bias, std::memory_order_release);
            g_imageBinary[i].store(binary, std::memory_order_release);
            g_imageStart[i].store(start, std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool InKernelCode(uintptr_t pc)
{
    return InKernelImage(pc);
}

bool KernelCodeAt(uintptr_t pc, uint64_t* binary, uint64_t* address)
{
    size_t i = ImageOf(pc);
    if (i == kMaxImages) {
        return false;
    }
    *binary = g_imageBinary[i].load(std::memory_order_acquire);
    *address = pc - g_imageBias[i].load(std::memory_order_acquire);
    return true;
}

std::string TooManyImages()
{
    return std::to_string(kMaxImages) + " kernel objects are registered already; unregister one first";
}

void RemoveKernelImage(uintptr_t start)
{
    for (size_t i = 0; i < kMaxImages; ++i) {
        if (g_imageStart[i].load() == start) {
            g_imageStart[i].store(0, std::memory_order_release);
            return;
        }
    }
}

uint64_t BlocksLeftRunning()
{
    return g_leftRunning.load();
}

void CancelLaunches()
{
    g_cancels.fetch_add(1);
    g_cancelled.store(true);
}

void ClearCancel()
{
    g_cancelled.store(false);
}

bool CancelRequested()
{
    return g_cancelled.load();
}

uint64_t CancelCount()
{
    return g_cancels.load();
}

void EnsureFaultHandlers()
{
    InstallFaultHandlers();
}

BlockView CurrentBlock()
{
    BlockView view;
    BlockContext* block = t_block;
    if (block != nullptr) {
        view.blockThread = true;
        view.idx = block->idx;
        view.num = block->run->launch.blockDim;
        view.print = &block->print;
    } else {
        view.idx = t_host.idx;
        view.num = t_host.num;
        view.print = &t_host.print;
    }
    return view;
}

bool RecordKernelRefusal(int number)
{
    BlockContext* block = t_block;
    if (block == nullptr || !block->inKernel) {
        return false;
    }
    if (block->refused < 0) {
        block->refusedAt = KernelCallSite();
        block->refused = number;
    }
    block->run->refusedBlocks[block->idx].store(true);
    block->run->refusals.fetch_add(1);
    return true;
}

bool InKernelOnBlockThread()
{
    BlockContext* block = t_block;
    return block != nullptr && block->inKernel;
}

void EndCurrentBlock(int32_t status, const char* why)
{
    BlockContext* block = t_block;
    std::snprintf(block->reason, sizeof(block->reason), "%s", why);
    block->codeAt = KernelCallSite();
    block->endStatus = status;
    block->inKernel = 0;
    siglongjmp(block->jump, kJumpEnd);
}

void TrapCurrentBlock(const char* why)
{
    BlockContext* block = t_block;
    std::snprintf(block->reason, sizeof(block->reason), "%s", why);
    block->codeAt = KernelCallSite();
    block->inKernel = 0;
    siglongjmp(block->jump, kJumpTrap);
}

}  // namespace qel_sim

using qel_sim::BlockContext;
using qel_sim::t_block;

extern "C" {

uint32_t qelSimBlockIdx(void)
{
    return qel_sim::CurrentBlock().idx;
}

uint32_t qelSimBlockNum(void)
{
    return qel_sim::CurrentBlock().num;
}

void qelSimSyncAll(void)
{
    BlockContext* block = t_block;
    qel_sim::RaceQuiet quiet;
    if (block == nullptr || qel_sim::PassBarrier(block)) {
        return;
    }
    block->codeAt = qel_sim::KernelCallSite();
    block->inKernel = 0;
    siglongjmp(block->jump, qel_sim::kJumpSync);
}

void qelSimTrap(const char* why)
{
    BlockContext* block = t_block;
    if (block == nullptr || !block->inKernel) {
        std::fprintf(stderr, "qel_sim: Trap outside a kernel: %s\n", qel_sim::PrintableMessage(why, 400).c_str());
        std::abort();
    }
    {
        std::string text = qel_sim::PrintableMessage(why, 400);
        qel_sim::CopyReason(block, text);
    }
    block->codeAt = qel_sim::KernelCallSite();
    block->inKernel = 0;
    siglongjmp(block->jump, qel_sim::kJumpTrap);
}

int32_t qelSimSetHostBlock(uint32_t blockIdx, uint32_t blockNum)
{
    if (blockNum == 0 || blockIdx >= blockNum) {
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    qel_sim::t_host.idx = blockIdx;
    qel_sim::t_host.num = blockNum;
    qel_sim::t_host.print = qel_sim::PrintState();
    return 0;
}

}  // extern "C"
