// The system-call filter of the device process's block threads and loader threads (sim_sandbox.h).
//
// The filters are written with libseccomp once per device process, exported as BPF and installed
// by each thread itself (a filter cannot be taken off again, so every thread that gets one ends
// with its work: block threads are new for every launch, and each load and unload runs on a thread
// of its own). A call outside the set is trapped rather than fatal: the SIGSYS handler records it
// and makes the call fail with EPERM, the thread goes on, and the launch (or the load) fails and
// names the call. Going on is what keeps the process sound: a trapped call may come from inside
// the C library holding its locks (fork takes the allocator's), which a jump out of the handler
// would leave held; the caller sees an ordinary failure and returns through its own code. A block
// that made one is then stopped as a launch past its time limit is, once it is back in its
// kernel's own code.
//
// clone3 answers ENOSYS (its flags lie in memory, which a filter cannot read), so the C library
// falls back to clone, whose flags the filter sees: only threads (CLONE_THREAD) are allowed.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/sim_device.h"
#include "device/sim_sandbox.h"
#include "launch/sim_race.h"
#include "launch/sim_exec.h"

namespace qel_sim {
namespace {

enum Role : int { kNone = 0, kBlockRole = 1, kLoaderRole = 2 };
thread_local int t_role __attribute__((tls_model("initial-exec"))) = kNone;
thread_local int t_loaderNumber __attribute__((tls_model("initial-exec"))) = -1;
thread_local uintptr_t t_loaderPc __attribute__((tls_model("initial-exec"))) = 0;

std::atomic<uint64_t> g_runtimeCount{0};
std::atomic<int> g_runtimeLast{-1};
std::atomic<uint64_t> g_strayCount{0};
std::atomic<int> g_strayLast{-1};

struct Program {
    std::vector<struct sock_filter> code;
};
Program g_programs[2];
bool g_prepared = false;
std::string g_unprepared = "the system-call filter was not prepared";

// The descriptors below this are the device process's own (standard streams, channel, arena, last
// words, report sink): a loader thread may read and close only those it opened itself.
constexpr int kFirstOwnFd = kDeviceReportFd + 1;

int Number(const char* name)
{
    return seccomp_syscall_resolve_name(name);
}

// Adds an allow rule; a call this architecture does not have is skipped (aarch64 has no `open`).
bool Allow(scmp_filter_ctx ctx, const char* name, unsigned count = 0, const struct scmp_arg_cmp* args = nullptr)
{
    int number = Number(name);
    if (number == __NR_SCMP_ERROR || number < 0) {
        return true;
    }
    return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, number, count, args) == 0;
}

bool AllowIf(scmp_filter_ctx ctx, const char* name, struct scmp_arg_cmp arg)
{
    return Allow(ctx, name, 1, &arg);
}

// What a kernel may do, and what the runtime and the C library do on a block thread around it.
bool AddBlockRules(scmp_filter_ctx ctx, pid_t self)
{
    bool ok = true;
    // Computing and memory: the allocator grows and returns its heaps (a new thread's arena is
    // mapped without access and then opened with mprotect, outside device memory), the runtime
    // unmaps alternate signal stacks and the init check opens device pages. Never executable:
    // a kernel brings no code but its object's.
    for (const char* name : {"brk", "munmap", "mremap", "madvise"}) {
        ok = ok && Allow(ctx, name);
    }
    ok = ok && AllowIf(ctx, "mmap", SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    ok = ok && AllowIf(ctx, "mprotect", SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // Waiting, waking, the clock, randomness, and what the C library asks about the machine (qsort
    // of more than 1 KiB asks for the memory size, once a process).
    for (const char* name : {"futex", "sched_yield", "nanosleep", "clock_nanosleep", "restart_syscall",
                             "clock_gettime", "clock_getres", "gettimeofday", "getrandom", "getpid", "getppid",
                             "gettid", "sched_getaffinity", "sysinfo"}) {
        ok = ok && Allow(ctx, name);
    }
    // Threads: their start (robust futex list, restartable sequences) and their end. The process's
    // end too: the host sees it as the device process's end, which is safe for it, while refusing
    // it would leave the C library's _exit, which does not return, retrying it forever (on
    // aarch64) after exit() had run the process's exit handlers.
    for (const char* name : {"set_robust_list", "rseq", "exit", "exit_group"}) {
        ok = ok && Allow(ctx, name);
    }
    ok = ok && AllowIf(ctx, "clone", SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    if (Number("clone3") >= 0) {
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), Number("clone3"), 0) == 0;
    }
    // Signals: returning from a handler, the mask siglongjmp restores, the alternate stack, and
    // abort() from the C library or the C++ runtime (a signal to the process itself).
    for (const char* name : {"rt_sigreturn", "rt_sigprocmask", "sigaltstack"}) {
        ok = ok && Allow(ctx, name);
    }
    // The 32-bit comparisons name their second datum (unused by these operators, 0 as the macros
    // leave it): otherwise the struct the macro makes misses a member, which clang warns about.
    ok = ok && AllowIf(ctx, "tgkill", SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(self), 0));
    // Standard output and error: kernels being ported still print.
    for (const char* name : {"write", "writev"}) {
        ok = ok && AllowIf(ctx, name, SCMP_A0_32(SCMP_CMP_EQ, 1, 0));
        ok = ok && AllowIf(ctx, name, SCMP_A0_32(SCMP_CMP_EQ, 2, 0));
        // A sanitizer's report, on the block thread that made the bad access, goes to the report
        // sink (/dev/null): refused, the sanitizer would end the process before its report callback
        // leaves the reason. Its other calls there (reading /proc/self/maps for module names) are
        // refused and only cost the report those names: the host names the lines.
        ok = ok && AllowIf(ctx, name, SCMP_A0_32(SCMP_CMP_EQ, kDeviceReportFd, 0));
    }
#if defined(QEL_SIM_SANITIZED)
    // A device program built with the sanitizers: their runtimes tell whether memory is readable by
    // writing it into a pipe of their own (UndefinedBehaviorSanitizer's check of a vtable does so
    // on any thread), so pipes and the descriptors past the device process's own are let through.
    for (const char* name : {"pipe", "pipe2"}) {
        ok = ok && Allow(ctx, name);
    }
    for (const char* name : {"write", "close"}) {
        ok = ok && AllowIf(ctx, name, SCMP_A0_32(SCMP_CMP_GE, kFirstOwnFd, 0));
    }
#endif
    return ok;
}

// The dynamic loader's part of a load or an unload: it opens the object (by its /proc/self/fd path)
// and the libraries it needs, reads and maps them, code included, and closes them.
bool AddLoaderRules(scmp_filter_ctx ctx)
{
    bool ok = AllowIf(ctx, "openat", SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND, 0));
    // Descriptors compare as the kernel reads them, by their low 32 bits.
    for (const char* name : {"read", "pread64", "lseek", "close", "fstat", "newfstatat"}) {
        ok = ok && AllowIf(ctx, name, SCMP_A0_32(SCMP_CMP_GE, kFirstOwnFd, 0));
    }
    // Code may be mapped while loading, but never writable and executable at once.
    for (const char* name : {"mmap", "mprotect"}) {
        ok = ok && AllowIf(ctx, name, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC));
    }
    if (RacesChecked()) {
        // ThreadSanitizer's dlopen notes the new object's modules, so that it tells instrumented
        // code from the rest: it reads /proc/self/maps (with open rather than openat) and the
        // links behind the modules' paths.
        ok = ok && AllowIf(ctx, "open", SCMP_A1_32(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND, 0));
        for (const char* name : {"readlink", "readlinkat"}) {
            ok = ok && Allow(ctx, name);
        }
    }
    return ok;
}

bool Build(Filter filter, pid_t self, Program* out, std::string* why)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
    if (ctx == nullptr) {
        *why = "libseccomp could not start a filter";
        return false;
    }
    // A call of another architecture's interface (int 0x80 on x86-64) is trapped as well.
    (void)seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP);
    bool ok = AddBlockRules(ctx, self) && (filter != Filter::kLoader || AddLoaderRules(ctx));
    int memory = ok ? memfd_create("qel_sim_filter", MFD_CLOEXEC) : -1;
    ok = memory >= 0 && seccomp_export_bpf(ctx, memory) == 0;
    seccomp_release(ctx);
    off_t bytes = ok ? lseek(memory, 0, SEEK_END) : -1;
    if (ok && bytes > 0 && bytes % static_cast<off_t>(sizeof(struct sock_filter)) == 0) {
        out->code.resize(static_cast<size_t>(bytes) / sizeof(struct sock_filter));
        ok = pread(memory, out->code.data(), static_cast<size_t>(bytes), 0) == bytes;
    } else {
        ok = false;
    }
    if (memory >= 0) {
        close(memory);
    }
    if (!ok) {
        *why = "libseccomp could not write the filter";
    }
    return ok;
}

void SetResult(void* context, long value)
{
    ucontext_t* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = value;
#elif defined(__aarch64__)
    uc->uc_mcontext.regs[0] = static_cast<uint64_t>(value);
#endif
}

uintptr_t CallSite(void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
}

// Only async-signal-safe work: the call is recorded where its thread's role says, and fails.
void OnRefused(int, siginfo_t* info, void* context)
{
    const int saved = errno;
    const int number = info->si_syscall;
    if (InSanitizerCode(CallSite(context))) {
        // ThreadSanitizer's own reading of /proc/self/maps for a report: it does without.
        SetResult(context, -EACCES);
        errno = saved;
        return;
    }
    if (!RecordKernelRefusal(number)) {
        if (t_role == kLoaderRole) {
            if (t_loaderNumber < 0) {
                t_loaderNumber = number;
                t_loaderPc = CallSite(context);
            }
        } else if (t_role == kBlockRole) {
            // The runtime's own code on a block thread: a bug of the simulator, said at once in case
            // nothing else gets to say it.
            g_runtimeLast.store(number);
            g_runtimeCount.fetch_add(1);
            char text[160];
            int n = 0;
            const char head[] = "qel_sim: the runtime made system call ";
            std::memcpy(text, head, sizeof(head) - 1);
            n = sizeof(head) - 1;
            char digits[16];
            int d = 0;
            for (unsigned v = static_cast<unsigned>(number); d == 0 || v > 0; v /= 10) {
                digits[d++] = static_cast<char>('0' + v % 10);
            }
            while (d > 0) {
                text[n++] = digits[--d];
            }
            const char tail[] = " on a block thread, which its filter refuses: a bug of the simulator\n";
            std::memcpy(text + n, tail, sizeof(tail) - 1);
            n += sizeof(tail) - 1;
            (void)!write(2, text, static_cast<size_t>(n));
        } else {
            g_strayLast.store(number);
            g_strayCount.fetch_add(1);
        }
    }
    SetResult(context, -EPERM);
    errno = saved;
}

void InstallSandboxHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnRefused;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSYS, &action, nullptr);
}

}  // namespace

std::string SandboxAvailable()
{
    // One call, no filter installed: qemu-user answers ENOSYS for seccomp, a kernel without the
    // trap action EOPNOTSUPP.
    const uint32_t action = SECCOMP_RET_TRAP;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
        return std::string("seccomp failed: ") + std::strerror(errno);
    }
    return "";
}

namespace {

// A thread that took a filter once and starts threads that inherit it (StartFilteredThreads): one
// request at a time, under mu.
struct Starter {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;        // it took the filter
    std::string why;           // why it could not
    const std::function<std::thread(size_t)>* start = nullptr;  // the request, null when none
    size_t count = 0;
    std::vector<std::thread>* threads = nullptr;
    std::string failed;        // why a thread could not be started
    bool done = false;
};
Starter* g_starters[2] = {nullptr, nullptr};  // by Filter: block, loader

void ServeStarts(Starter* starter, Filter filter)
{
    std::string why;
    const bool filtered = EnterSandbox(filter, &why);
    std::unique_lock<std::mutex> lock(starter->mu);
    starter->ready = filtered;
    starter->why = filtered ? "" : why;
    starter->cv.notify_all();
    if (!filtered) {
        return;
    }
    for (;;) {
        starter->cv.wait(lock, [&] { return starter->start != nullptr && !starter->done; });
        for (size_t k = 0; k < starter->count; ++k) {
            try {
                starter->threads->push_back((*starter->start)(k));
            } catch (const std::system_error& e) {
                starter->failed = e.what();
                break;
            }
        }
        starter->done = true;
        starter->cv.notify_all();
    }
}

size_t Start(Filter filter, size_t count, const std::function<std::thread(size_t)>& start,
             std::vector<std::thread>* threads, std::string* why)
{
    Starter* starter = g_starters[filter == Filter::kLoader ? 1 : 0];
    if (starter == nullptr) {
        *why = g_unprepared;
        return 0;
    }
    std::unique_lock<std::mutex> lock(starter->mu);
    starter->cv.wait(lock, [&] { return starter->ready || !starter->why.empty(); });
    if (!starter->ready) {
        *why = starter->why;
        return 0;
    }
    const size_t before = threads->size();
    starter->start = &start;
    starter->count = count;
    starter->threads = threads;
    starter->failed.clear();
    starter->done = false;
    starter->cv.notify_all();
    starter->cv.wait(lock, [&] { return starter->done; });
    starter->start = nullptr;
    *why = starter->failed;
    return threads->size() - before;
}

}  // namespace

void PrepareSandbox()
{
    const pid_t self = getpid();
    if (!Build(Filter::kBlock, self, &g_programs[0], &g_unprepared) ||
        !Build(Filter::kLoader, self, &g_programs[1], &g_unprepared)) {
        return;
    }
    InstallSandboxHandler();
    g_prepared = true;
    for (Filter filter : {Filter::kBlock, Filter::kLoader}) {
        Starter* starter = new Starter();  // lives with the process, as its thread does
        g_starters[filter == Filter::kLoader ? 1 : 0] = starter;
        try {
            std::thread(ServeStarts, starter, filter).detach();
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> lock(starter->mu);
            starter->why = std::string("no thread to start filtered threads from: ") + e.what();
        }
    }
}

size_t StartFilteredThreads(size_t count, const std::function<std::thread(size_t)>& start,
                            std::vector<std::thread>* threads, std::string* why)
{
    return Start(Filter::kBlock, count, start, threads, why);
}

void MarkBlockThread()
{
    t_role = kBlockRole;
}

bool RunUnderLoaderFilter(const std::function<void()>& fn, Refused* refused, std::string* why)
{
    std::vector<std::thread> threads;
    const std::function<std::thread(size_t)> start = [&](size_t) {
        return std::thread([&] {
            t_role = kLoaderRole;
            t_loaderNumber = -1;
            fn();
            refused->number = t_loaderNumber;
            refused->pc = t_loaderPc;
        });
    };
    if (Start(Filter::kLoader, 1, start, &threads, why) != 1) {
        return false;
    }
    threads[0].join();
    return true;
}

bool EnterSandbox(Filter filter, std::string* why)
{
    if (!g_prepared) {
        *why = g_unprepared;
        return false;
    }
    const Program& program = g_programs[filter == Filter::kLoader ? 1 : 0];
    struct sock_fprog fprog;
    fprog.len = static_cast<unsigned short>(program.code.size());
    fprog.filter = const_cast<struct sock_filter*>(program.code.data());
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *why = std::string("prctl(PR_SET_NO_NEW_PRIVS) failed: ") + std::strerror(errno);
        return false;
    }
    // Speculative store bypass stays as it was: the filter keeps a kernel from the system, not from
    // the rest of its own process, and the mitigation would slow every block down.
    long done = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &fprog);
    if (done != 0 && errno == EINVAL) {
        done = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog);
    }
    if (done != 0) {
        *why = std::string("seccomp failed: ") + std::strerror(errno);
        return false;
    }
    t_role = filter == Filter::kLoader ? kLoaderRole : kBlockRole;
    t_loaderNumber = -1;
    return true;
}

std::string SyscallName(int number)
{
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number);
    std::string text = name != nullptr ? name : "system call " + std::to_string(number);
    std::free(name);
    return text;
}

std::string ViolationText(int number)
{
    return "made the system call " + SyscallName(number) +
           ", which a kernel cannot make on the device (QEL_SIM_SANDBOX=0 allows it)";
}

std::string LoaderRefusalText(const Refused& refused, bool loading)
{
    Dl_info info;
    const bool byLoader = dladdr(reinterpret_cast<void*>(refused.pc), &info) != 0 && info.dli_fname != nullptr &&
                          std::strstr(info.dli_fname, "/ld-linux") != nullptr;
    if (byLoader) {
        return "the dynamic loader made the system call " + SyscallName(refused.number) + " while " +
               (loading ? "loading" : "unloading") +
               " the kernel object, which the device process's filter refuses: a bug of the simulator "
               "(QEL_SIM_SANDBOX=0 works around it)";
    }
    return std::string(loading ? "a constructor" : "a destructor") + " of the kernel object " +
           ViolationText(refused.number);
}

uint64_t RuntimeRefusals()
{
    return g_runtimeCount.load();
}

int RuntimeRefusalSince(uint64_t since)
{
    return g_runtimeCount.load() != since ? g_runtimeLast.load() : -1;
}

uint64_t StrayRefusals()
{
    return g_strayCount.load();
}

int StrayRefusalSince(uint64_t since)
{
    return g_strayCount.load() != since ? g_strayLast.load() : -1;
}

}  // namespace qel_sim
