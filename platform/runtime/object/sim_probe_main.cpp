// qel_sim_probe: loads a kernel object once, in a process of its own, so that rtDevBinaryRegister
// learns whether the object's constructors crash, end the process or never return before it loads
// the object into the host. The object's bytes are on descriptor 3 (a memory file); the exit status
// says what happened (sim_probe.h), a crash shows as the signal that ended the probe. The program
// links the runtime, so the object's SDK calls bind as they do in the host.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "object/sim_probe.h"
#include "qel_sim/kernel_abi.h"

namespace {

// Holds the probe to the runtime library (the linker drops a library nothing refers to): the
// object's SDK calls bind to it.
void* volatile g_runtime = reinterpret_cast<void*>(&qelSimBlockIdx);

volatile sig_atomic_t g_loaded = 0;

// exit() or quick_exit() from a constructor comes here before the process ends.
void EndedWhileLoading()
{
    if (g_loaded == 0) {
        _exit(qel_sim::kProbeCalledExit);
    }
}

}  // namespace

int main()
{
    // Read once, so no compiler drops the reference that keeps the runtime linked.
    (void)g_runtime;
    // A crash is the expected outcome of a bad object: it must leave no core file behind.
    struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    // A sanitizer's handlers would turn a crash into an exit status; the signal is what tells it.
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
        std::signal(signo, SIG_DFL);
    }
    std::atexit(EndedWhileLoading);
    std::at_quick_exit(EndedWhileLoading);
    const std::string path = "/proc/self/fd/" + std::to_string(qel_sim::kProbeObjectFd);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    g_loaded = 1;
    _exit(handle != nullptr ? qel_sim::kProbeLoaded : qel_sim::kProbeRefused);
}
