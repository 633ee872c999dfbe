// Running one launch: every block on its own thread, the device function called through libffi
// with one 8-byte argument per slot. A block ends early, and the launch fails, when it traps, takes
// a synchronous signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) or can never get past SyncAll. The signal
// handler jumps back to the block thread's entry only for faults on a block thread running its
// kernel; any other fault goes to the handler that was installed before (AddressSanitizer's, or the
// default action), so the process dies of it as it would without the simulator.
//
// A block that ends early skips the rest of its kernel's frames: whatever the kernel held (heap
// memory, locks of its own) stays as it was.
#include <ffi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "qel_sim/kernel_abi.h"
#include "runtime/qel_sim_control.h"
#include "sim_internal.h"

namespace qel_sim {
namespace {

enum JumpKind { kJumpTrap = 1, kJumpFault = 2, kJumpSync = 3, kJumpEnd = 4 };

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kAltStackBytes = 64 * 1024;

struct Failure {
    uint32_t block;
    int32_t status;
    std::string reason;
    bool secondary;  // only a consequence of another block's failure
};

struct LaunchRun {
    const Launch* launch = nullptr;
    ffi_cif cif;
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
    // Set before a trap or sync jump; syncCause: this block, not another one, broke SyncAll.
    char reason[512] = {0};
    int syncCause = 0;
    int32_t endStatus = 0;  // for kJumpEnd
    PrintState print;
};

// initial-exec: the signal handler reads it, and the runtime is loaded with the process.
thread_local BlockContext* t_block __attribute__((tls_model("initial-exec"))) = nullptr;

struct HostBlock {
    uint32_t idx = 0;
    uint32_t num = 1;
    PrintState print;
};
thread_local HostBlock t_host;

struct sigaction g_previous[NSIG];

void OnFault(int signo, siginfo_t* info, void* context)
{
    BlockContext* block = t_block;
    if (block != nullptr && block->inKernel) {
        block->inKernel = 0;
        block->signo = signo;
        block->faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        siglongjmp(block->jump, kJumpFault);
    }
    const struct sigaction& previous = g_previous[signo];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signo, info, context);
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signo);
        return;
    }
    // Default action: restore it; returning re-executes the faulting instruction under it.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
}

// Installed at the first launch, after any sanitizer has installed its own.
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
    });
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
        void* map = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        stack_t mine;
        std::memset(&mine, 0, sizeof(mine));
        mine.ss_sp = map;
        mine.ss_size = kAltStackBytes;
        if (sigaltstack(&mine, nullptr) != 0) {
            munmap(map, kAltStackBytes);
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
        munmap(stack_, kAltStackBytes);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    void* stack_ = nullptr;
};

const char* SignalName(int signo)
{
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        default:
            return "signal";
    }
}

std::string FaultReason(int signo, uintptr_t address)
{
    switch (signo) {
        case SIGSEGV:
        case SIGBUS:
            return std::string("memory fault (") + SignalName(signo) + ") at " + DescribeAddress(address);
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
                           std::to_string(run.arrived) + " blocks waited in it",
                       false);
    }
}

void RunBlock(LaunchRun* run, uint32_t idx)
{
    BlockContext context;
    context.run = run;
    context.idx = idx;
    AltStack altStack;
    t_block = &context;
    int jumped = sigsetjmp(context.jump, 1);
    if (jumped == 0) {
        context.inKernel = 1;
        bool threw = false;
        try {
            ffi_call(&run->cif, FFI_FN(run->launch->fn), nullptr, run->values.data());
        } catch (...) {
            threw = true;
        }
        context.inKernel = 0;
        if (threw) {
            std::lock_guard<std::mutex> lock(run->mu);
            run->FailLocked(idx, QEL_SIM_ERROR_KERNEL_TRAP, "threw a C++ exception out of the kernel", false);
        } else {
            BlockReturned(*run, idx);
        }
    } else {
        context.inKernel = 0;
        std::string reason;
        int32_t status = QEL_SIM_ERROR_KERNEL_TRAP;
        bool secondary = false;
        if (jumped == kJumpFault) {
            reason = FaultReason(context.signo, context.faultAddress);
            status = QEL_SIM_ERROR_KERNEL_FAULT;
        } else if (jumped == kJumpEnd) {
            reason = context.reason;
            status = context.endStatus;
        } else if (jumped == kJumpSync) {
            reason = context.reason;
            status = QEL_SIM_ERROR_KERNEL_SYNC;
            secondary = context.syncCause == 0;
        } else {
            reason = std::string("trapped: ") + context.reason;
        }
        std::lock_guard<std::mutex> lock(run->mu);
        if (run->ended++ == 0) {
            run->firstEnded = idx;
        }
        run->FailLocked(idx, status, reason, secondary);
    }
    t_block = nullptr;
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
    if (++run.arrived == run.launch->blockDim) {
        run.arrived = 0;
        ++run.generation;
        run.cv.notify_all();
        return true;
    }
    uint64_t generation = run.generation;
    run.cv.wait(lock, [&] { return run.generation != generation || run.broken; });
    if (run.generation != generation) {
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
        return named;
    }
    const Allocation* a = memory.FindMapping(p);
    if (a != nullptr) {
        std::string name = std::string(a->device ? "d" : "h") + std::to_string(a->serial);
        if (p < a->base) {
            return Hex(p) + ", " + std::to_string(a->base - p) + " bytes before the start of " + name;
        }
        return name + "+" + std::to_string(p - a->base) + ", past the end of " + name + " (" +
               std::to_string(a->size) + " bytes)";
    }
    const Allocation* below = memory.InDeviceArena(p) ? memory.Below(p) : nullptr;
    if (below != nullptr && below->device && p >= below->base + below->size) {
        return Hex(p) + ", " + std::to_string(p - below->base - below->size) + " bytes past the end of d" +
               std::to_string(below->serial) + " (" + std::to_string(below->size) +
               " bytes), outside the simulated device's memory";
    }
    return Hex(p) + ", outside the simulated device's memory";
}

int32_t RunLaunch(const Launch& launch, std::string* why)
{
    InstallFaultHandlers();
    LaunchRun run;
    run.launch = &launch;
    size_t slots = launch.slots.size();
    std::vector<ffi_type*> types(slots, &ffi_type_uint64);
    run.values.resize(slots);
    for (size_t i = 0; i < slots; ++i) {
        run.values[i] = const_cast<uint64_t*>(&launch.slots[i]);
    }
    if (ffi_prep_cif(&run.cif, FFI_DEFAULT_ABI, static_cast<unsigned>(slots), &ffi_type_void, types.data()) != FFI_OK) {
        *why = "libffi cannot describe a call with " + std::to_string(slots) + " arguments";
        return QEL_SIM_ERROR_RESOURCE;
    }

    std::vector<std::thread> threads;
    threads.reserve(launch.blockDim);
    for (uint32_t i = 0; i < launch.blockDim; ++i) {
        try {
            threads.emplace_back(RunBlock, &run, i);
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> lock(run.mu);
            run.FailLocked(i, QEL_SIM_ERROR_RESOURCE, std::string("could not be started: ") + e.what(), false);
            break;
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }

    std::string prefix = "kernel " + Printable(launch.name.c_str()) + ": ";
    int32_t status = 0;
    if (!run.failures.empty()) {
        // The failure that caused the others, the lowest block first.
        auto first = std::min_element(run.failures.begin(), run.failures.end(), [](const Failure& a, const Failure& b) {
            return a.secondary != b.secondary ? !a.secondary : a.block < b.block;
        });
        status = first->status;
        *why = prefix + "block " + std::to_string(first->block) + " of " + std::to_string(launch.blockDim) + " " +
               first->reason;
        if (run.failures.size() > 1) {
            *why += " (" + std::to_string(run.failures.size() - 1) + " more blocks failed)";
        }
    }
    std::vector<std::string> damaged;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        damaged = DeviceMemory().CheckGuards(true);
    }
    for (const std::string& text : damaged) {
        if (status == 0) {
            status = QEL_SIM_ERROR_GUARD_DAMAGED;
            *why = prefix + text;
        } else {
            *why += "; it also " + text;
        }
    }
    return status;
}

BlockView CurrentBlock()
{
    BlockView view;
    BlockContext* block = t_block;
    if (block != nullptr) {
        view.blockThread = true;
        view.idx = block->idx;
        view.num = block->run->launch->blockDim;
        view.print = &block->print;
    } else {
        view.idx = t_host.idx;
        view.num = t_host.num;
        view.print = &t_host.print;
    }
    return view;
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
    block->endStatus = status;
    block->inKernel = 0;
    siglongjmp(block->jump, kJumpEnd);
}

void TrapCurrentBlock(const char* why)
{
    BlockContext* block = t_block;
    std::snprintf(block->reason, sizeof(block->reason), "%s", why);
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
    if (block == nullptr || qel_sim::PassBarrier(block)) {
        return;
    }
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
