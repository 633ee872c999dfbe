// The trial load of a kernel object before rtDevBinaryRegister loads it into the host. The object's
// constructors run inside the dynamic loader, where a crash cannot be recovered and a loop cannot be
// interrupted; so they run first in qel_sim_probe, a small program that sits next to this library,
// started with posix_spawn (no fork: the host may be multithreaded), through the emulator in a cross
// build. It gets the object's memory file as descriptor 3 and tells by its exit status, or by the
// signal that ended it, whether the constructors returned. A probe that runs past QEL_SIM_TIMEOUT,
// or a registration that qelSimCancel interrupts, is killed.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/sim_config.h"
#include "device/sim_spawn.h"
#include "launch/sim_exec.h"
#include "object/sim_loader.h"
#include "object/sim_probe.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);

// Waits for the probe to end, at most timeoutSeconds (0: no limit) and until a cancel. Returns 0 with
// *status set, or the status of a probe that was killed.
int32_t WaitForProbe(pid_t pid, uint64_t timeoutSeconds, int* status, std::string* why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int pidfd = AboveStandardStreams(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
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
                   " s limit (" + LaunchTimeoutName() + ") while loading; the load probe was stopped";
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
    static const std::string probe = HelperProgram("qel_sim_probe");
    if (probe.empty()) {
        static bool said = false;
        if (!said) {
            said = true;
            Complain("rtDevBinaryRegister", "the load probe (qel_sim_probe) is not next to the runtime library; "
                                            "kernel objects load without a trial load");
        }
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, kProbeObjectFd);
    // What the constructors print belongs to the load in the host, not to the trial.
    for (int stdFd = 0; stdFd < 3; ++stdFd) {
        posix_spawn_file_actions_addopen(&actions, stdFd, "/dev/null", stdFd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    int spawned = SpawnHelper(probe, {}, &actions, kProbeObjectFd + 1, &pid);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *why = "the load probe " + Printable(probe.c_str()) + " could not be started: " + std::strerror(spawned);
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
        std::string signal = SignalDescription(WTERMSIG(status));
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
