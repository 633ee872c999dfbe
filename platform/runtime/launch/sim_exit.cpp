// The calls that end a process or a thread, taken away from kernel objects. A kernel that calls
// exit(0) on the simulated device would otherwise end the host program with success and no outputs,
// abort() would kill it, and a failed assert() would do the same. After loading an object, the runtime
// points the object's own slots for these functions (its GOT entries, found through the relocations
// of the checked bytes) at stand-ins here. On a block thread running its kernel a stand-in ends the
// block, and the launch fails with a reason that says what the kernel called; anywhere else (a
// thread of the kernel's own, a destructor at unload) it calls the real function.
//
// Only the kernel object's own calls are redirected: a library it uses that ends the process by
// itself (std::terminate inside the C++ runtime, for instance) still does, and so does the exit
// system call made directly.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/sim_config.h"
#include "launch/sim_exec.h"
#include "launch/sim_exit.h"
#include "object/sim_elf_check.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

using ExitFn = void (*)(int);

ExitFn RealExit(const char* name)
{
    if (std::strcmp(name, "_exit") == 0) {
        return _exit;
    }
    if (std::strcmp(name, "_Exit") == 0) {
        return _Exit;
    }
    if (std::strcmp(name, "quick_exit") == 0) {
        return std::quick_exit;
    }
    return std::exit;
}

[[noreturn]] void Exit(const char* name, int status)
{
    if (InKernelOnBlockThread()) {
        char text[64];
        std::snprintf(text, sizeof(text), "called %s(%d)", name, status);
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, text);
    }
    RealExit(name)(status);
    std::abort();  // not reached: the real functions do not return
}

void StandInExit(int status)
{
    Exit("exit", status);
}
void StandIn_exit(int status)
{
    Exit("_exit", status);
}
void StandIn_Exit(int status)
{
    Exit("_Exit", status);
}
void StandInQuickExit(int status)
{
    Exit("quick_exit", status);
}

void StandInAbort()
{
    if (InKernelOnBlockThread()) {
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, "aborted (called abort())");
    }
    std::abort();
}

void StandInAssertFail(const char* assertion, const char* file, unsigned int line, const char* function)
{
    if (InKernelOnBlockThread()) {
        // The text is built and its strings are gone before the block ends: nothing it skips owns memory.
        char text[512];
        {
            std::string what = "failed an assertion: " + PrintableMessage(file, 160) + ":" + std::to_string(line) +
                               ": " + PrintableMessage(function, 160) + ": " + PrintableMessage(assertion, 160);
            std::snprintf(text, sizeof(text), "%s", what.c_str());
        }
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, text);
    }
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, assertion);
    std::abort();
}

void StandInPthreadExit(void* value)
{
    if (InKernelOnBlockThread()) {
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, "called pthread_exit");
    }
    pthread_exit(value);
}

// A kernel built with -fstack-protector calls these when it finds its canary overwritten; with
// _FORTIFY_SOURCE its checked copies end in the libc ones. Left alone they abort the whole host.
[[noreturn]] void StandInStackChkFail()
{
    if (InKernelOnBlockThread()) {
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, "smashed its stack (stack protector)");
    }
    std::fprintf(stderr, "*** stack smashing detected ***: terminated\n");
    std::abort();
}

[[noreturn]] void StandInChkFail()
{
    if (InKernelOnBlockThread()) {
        EndCurrentBlock(QEL_SIM_ERROR_KERNEL_EXIT, "failed a buffer check (_FORTIFY_SOURCE)");
    }
    std::fprintf(stderr, "*** buffer overflow detected ***: terminated\n");
    std::abort();
}

[[noreturn]] void StandInFortifyFail(const char*)
{
    StandInChkFail();
}

// The checked copies the compiler emits under _FORTIFY_SOURCE: libc's own would fail inside libc,
// past any redirection, so the length is checked here and the copy done by the plain function.
void* StandInMemcpyChk(void* to, const void* from, size_t length, size_t room)
{
    if (length > room) {
        StandInChkFail();
    }
    return std::memcpy(to, from, length);
}

void* StandInMemmoveChk(void* to, const void* from, size_t length, size_t room)
{
    if (length > room) {
        StandInChkFail();
    }
    return std::memmove(to, from, length);
}

void* StandInMemsetChk(void* to, int value, size_t length, size_t room)
{
    if (length > room) {
        StandInChkFail();
    }
    return std::memset(to, value, length);
}

struct StandIn {
    const char* name;
    void* fn;
};

const StandIn kStandIns[] = {
    {"exit", reinterpret_cast<void*>(StandInExit)},
    {"_exit", reinterpret_cast<void*>(StandIn_exit)},
    {"_Exit", reinterpret_cast<void*>(StandIn_Exit)},
    {"quick_exit", reinterpret_cast<void*>(StandInQuickExit)},
    {"abort", reinterpret_cast<void*>(StandInAbort)},
    {"__assert_fail", reinterpret_cast<void*>(StandInAssertFail)},
    {"pthread_exit", reinterpret_cast<void*>(StandInPthreadExit)},
    {"__stack_chk_fail", reinterpret_cast<void*>(StandInStackChkFail)},
    {"__stack_chk_fail_local", reinterpret_cast<void*>(StandInStackChkFail)},
    {"__chk_fail", reinterpret_cast<void*>(StandInChkFail)},
    {"__fortify_fail", reinterpret_cast<void*>(StandInFortifyFail)},
    {"__memcpy_chk", reinterpret_cast<void*>(StandInMemcpyChk)},
    {"__memmove_chk", reinterpret_cast<void*>(StandInMemmoveChk)},
    {"__memset_chk", reinterpret_cast<void*>(StandInMemsetChk)},
};

}  // namespace

const std::vector<std::string>& EndingCallNames()
{
    static const std::vector<std::string>* names = [] {
        auto* list = new std::vector<std::string>();
        for (const StandIn& s : kStandIns) {
            list->push_back(s.name);
        }
        return list;
    }();
    return *names;
}

int32_t RedirectEndingCalls(uintptr_t base, const ObjectLayout& layout, std::string* why)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The range that the loader made read-only after relocation, as it rounds it.
    const uintptr_t roStart = (base + layout.relroStart) & ~(page - 1);
    const uintptr_t roEnd = (base + layout.relroEnd) & ~(page - 1);
    for (const ImportSlot& slot : layout.imports) {
        void* fn = nullptr;
        for (const StandIn& s : kStandIns) {
            if (slot.name == s.name) {
                fn = s.fn;
            }
        }
        uintptr_t at = base + slot.offset;
        uintptr_t first = at & ~(page - 1);
        size_t span = static_cast<size_t>(((at + sizeof(void*) + page - 1) & ~(page - 1)) - first);
        bool readOnly = first >= roStart && first < roEnd;
        if (mprotect(reinterpret_cast<void*>(first), span, PROT_READ | PROT_WRITE) != 0) {
            *why = "cannot redirect the object's " + slot.name + ": mprotect failed: " + std::strerror(errno);
            return QEL_SIM_ERROR_RESOURCE;
        }
        uintptr_t value = reinterpret_cast<uintptr_t>(fn) + static_cast<uintptr_t>(slot.addend);
        std::memcpy(reinterpret_cast<void*>(at), &value, sizeof(value));
        if (readOnly) {
            mprotect(reinterpret_cast<void*>(first), span, PROT_READ);
        }
    }
    return 0;
}

}  // namespace qel_sim
