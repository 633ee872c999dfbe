// The trial load of a kernel object before rtDevBinaryRegister loads it into the host. The object's
// constructors run inside the dynamic loader, where a crash cannot be recovered and a loop cannot be
// interrupted; so they run first in qel_sim_probe, a small program that sits next to this library,
// started with posix_spawn (no fork: the host may be multithreaded), through the emulator in a cross
// build. It gets the object's memory file as descriptor 3 and tells by its exit status, or by the
// signal that ended it, whether the constructors returned. A probe that runs past QEL_SIM_TIMEOUT,
// or a registration that qelSimCancel interrupts, is killed.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qel_sim_control.h"
#include "sim_internal.h"
#include "sim_probe.h"

extern char** environ;

namespace qel_sim {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);

// The probe program beside this library; "" when it cannot be found.
std::string ProbePath()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ProbeKernelObject), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/qel_sim_probe";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

// The command line: the emulator a cross build runs its programs with (when it is there), the probe.
std::vector<std::string> ProbeCommand(const std::string& probe)
{
    std::vector<std::string> command;
#ifdef QEL_SIM_PROBE_EMULATOR
    std::string emulator = QEL_SIM_PROBE_EMULATOR;
    size_t at = 0;
    while (at <= emulator.size()) {
        size_t end = emulator.find('|', at);
        if (end == std::string::npos) {
            end = emulator.size();
        }
        if (end > at) {
            command.push_back(emulator.substr(at, end - at));
        }
        at = end + 1;
    }
    if (!command.empty() && access(command[0].c_str(), X_OK) != 0) {
        command.clear();  // not there: a native machine of the target, which runs the probe itself
    }
#endif
    command.push_back(probe);
    return command;
}

const char* SignalText(int signo)
{
    switch (signo) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGKILL: return "SIGKILL";
        default: return nullptr;
    }
}

// Waits for the probe to end, at most timeoutSeconds (0: no limit) and until a cancel. Returns 0 with
// *status set, or the status of a probe that was killed.
int32_t WaitForProbe(pid_t pid, uint64_t timeoutSeconds, int* status, std::string* why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto nap = std::chrono::microseconds(200);
    int32_t killed = 0;
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            *status = W_EXITCODE(kProbeLoaded, 0);  // reaped by someone else: nothing to tell
            break;
        }
        if (killed == 0 && CancelRequested()) {
            killed = QEL_SIM_ERROR_CANCELLED;
            *why = "the registration was cancelled (qelSimCancel) while the kernel object's constructors ran in "
                   "the load probe";
        } else if (killed == 0 && timeoutSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            killed = QEL_SIM_ERROR_LOAD_FAILED;
            *why = "the kernel object's constructor ran past the " + std::to_string(timeoutSeconds) +
                   " s limit (QEL_SIM_TIMEOUT) while loading; the load probe was stopped";
        }
        if (killed != 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (pidfd >= 0) {
            struct pollfd ready = {pidfd, POLLIN, 0};
            (void)poll(&ready, 1, static_cast<int>(kPollStep.count()));
        } else {
            std::this_thread::sleep_for(nap);
            nap = std::min<std::chrono::microseconds>(nap * 2, kPollStep);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return killed;
}

}  // namespace

int32_t ProbeKernelObject(int fd, uint64_t timeoutSeconds, std::string* why)
{
    static const std::string probe = ProbePath();
    if (probe.empty()) {
        static bool said = false;
        if (!said) {
            said = true;
            Complain("rtDevBinaryRegister", "the load probe (qel_sim_probe) is not next to the runtime library; "
                                            "kernel objects load without a trial load");
        }
        return 0;
    }
    std::vector<std::string> command = ProbeCommand(probe);
    std::vector<char*> argv;
    for (std::string& part : command) {
        argv.push_back(&part[0]);
    }
    argv.push_back(nullptr);
    // The simulator's own switches stay with the host: the probe must not open its trace or profile.
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEL_SIM_", 8) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, fd, kProbeObjectFd);
    // What the constructors print belongs to the load in the host, not to the trial.
    for (int stdFd = 0; stdFd < 3; ++stdFd) {
        posix_spawn_file_actions_addopen(&actions, stdFd, "/dev/null", stdFd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        *why = "the load probe " + Printable(argv[0]) + " could not be started: " + std::strerror(spawned);
        return QEL_SIM_ERROR_RESOURCE;
    }
    int status = 0;
    int32_t killed = WaitForProbe(pid, timeoutSeconds, &status, why);
    if (killed != 0) {
        return killed;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == kProbeLoaded || WEXITSTATUS(status) == kProbeRefused)) {
        return 0;  // a refusal is the host's own load to report, with the loader's message
    }
    if (WIFSIGNALED(status)) {
        const char* name = SignalText(WTERMSIG(status));
        std::string signal = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
        *why = "loading the kernel object crashed (" + signal + "), in the dynamic loader or in one of its constructors";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeCalledExit) {
        *why = "the kernel object's constructor called exit while loading";
    } else {
        *why = "the kernel object's constructor ended the process (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) + ") while loading";
    }
    *why += " (found by the trial load in a probe process; QEL_SIM_PROBE=0 turns it off)";
    return QEL_SIM_ERROR_LOAD_FAILED;
}

}  // namespace qel_sim
