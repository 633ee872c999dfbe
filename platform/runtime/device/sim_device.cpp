// The host's side of the device process. The runtime starts qel_sim_device (beside this library,
// through the emulator in a cross build) with posix_spawn, never fork, since the host may have
// threads; it gets a socket and the arena's memory file, maps the arena at the host's address and
// says it is ready. Registrations load their objects there and launches run there; the host keeps
// every table, the trace and the fault injection, and hands the device process the memory table with
// each launch. Device memory is shared, so copies stay plain memcpy on the host's side.
//
// The end of the device process is noticed by the end of its socket: whatever a kernel did, the
// call that was waiting fails with a reason, the process is reaped and the next call that needs one
// starts a new one, into which the live registrations are loaded again from the memory files the
// host kept. A device process that did not answer in time, or holds block threads it could not stop,
// is killed. The device process in turn ends when its socket ends, so it never outlives its host.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/sim_config.h"
#include "api/sim_profile.h"
#include "api/sim_runtime.h"
#include "device/sim_device.h"
#include "device/sim_spawn.h"
#include "device/sim_wire.h"
#include "launch/sim_exec.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;
// A cold start under an emulator and a sanitizer takes seconds; one that takes this long is stuck.
constexpr auto kReadyWait = std::chrono::seconds(60);
// How long past its own time limit (or a cancel) the device process may take to answer before the
// host ends it: it stops its blocks within a grace of 2 s.
constexpr auto kBackstop = std::chrono::seconds(10);
// How long an ended device process may take to be reaped before it is killed.
constexpr auto kReapWait = std::chrono::seconds(2);

struct Registered {
    int fd = -1;            // the object's memory file, kept for loading it again
    uint64_t length = 0;
    std::set<std::string> functions;
    bool loaded = false;    // in the running device process
    std::string broken;     // why it could not be loaded again, "" when it could
};

struct Channel {
    std::mutex mu;  // one exchange at a time; the registrations are under it too
    pid_t pid = -1;
    int sock = -1;
    bool answered = false;  // it said it is ready
    uint32_t unanswered = 0;  // unloads sent whose answers are still to come, first in line
    std::map<uint64_t, Registered> registered;
};

Channel* g_channel = new Channel();  // never destroyed: static destructors may still call in
bool g_unavailable = false;          // the device process cannot be started here: said once

struct Ending {
    bool known = false;
    bool signaled = false;
    int code = 0;  // the exit status or the signal
    std::string Text() const
    {
        if (!known) {
            return "ended";
        }
        if (signaled) {
            return "was killed by " + SignalDescription(code);
        }
        return "ended with status " + std::to_string(code);
    }
};

// Forgets the running device process (after its end, or killing it): its loads are gone with it.
void Forget(Channel& c)
{
    if (c.sock >= 0) {
        close(c.sock);
    }
    c.sock = -1;
    c.pid = -1;
    c.answered = false;
    c.unanswered = 0;
    for (auto& entry : c.registered) {
        entry.second.loaded = false;
    }
}

// Reaps the device process, which has ended or is ending; kills it when it takes too long.
Ending Reap(Channel& c, bool kill)
{
    Ending ending;
    if (c.pid > 0) {
        if (kill) {
            ::kill(c.pid, SIGKILL);
        }
        int status = 0;
        auto giveUp = Clock::now() + kReapWait;
        pid_t done = 0;
        while ((done = waitpid(c.pid, &status, WNOHANG)) == 0 && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(c.pid, SIGKILL);
            while ((done = waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        if (done == c.pid) {
            ending.known = true;
            ending.signaled = WIFSIGNALED(status);
            ending.code = ending.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
        }
    }
    Forget(c);
    return ending;
}

void Spawn(Channel& c, std::string* why)
{
    static const std::string program = HelperProgram("qel_sim_device");
    if (program.empty()) {
        *why = "the device program (qel_sim_device) is not next to the runtime library";
        return;
    }
    int arena = DeviceArenaFd();
    if (arena < 0) {
        *why = "the device arena, the memory the device process shares, could not be reserved";
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = std::string("socketpair failed: ") + std::strerror(errno);
        return;
    }
    // Sources above the targets, so no dup2 of the file actions overwrites another's source.
    int childSock = fcntl(pair[1], F_DUPFD_CLOEXEC, 16);
    int childArena = fcntl(arena, F_DUPFD_CLOEXEC, 16);
    close(pair[1]);
    char address[32];
    std::snprintf(address, sizeof(address), "%llx", static_cast<unsigned long long>(DeviceArenaBase()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSock, kDeviceSocketFd);
    posix_spawn_file_actions_adddup2(&actions, childArena, kDeviceArenaFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = childSock >= 0 && childArena >= 0 ? SpawnHelper(program, {address}, &actions, &pid) : errno;
    posix_spawn_file_actions_destroy(&actions);
    if (childSock >= 0) {
        close(childSock);
    }
    if (childArena >= 0) {
        close(childArena);
    }
    if (spawned != 0) {
        close(pair[0]);
        *why = "the device program " + Printable(program.c_str()) + " could not be started: " + std::strerror(spawned);
        return;
    }
    c.pid = pid;
    c.sock = pair[0];
    c.answered = false;
}

// Waits for the started device process to say it is ready. False with *why set (it is reaped then).
bool AwaitReady(Channel& c, std::string* why)
{
    auto giveUp = Clock::now() + kReadyWait;
    for (;;) {
        wire::Header header;
        std::string payload;
        std::vector<int> fds;
        Received got = ReceiveFrame(c.sock, kPollMs, &header, &payload, &fds);
        if (got == Received::kIdle) {
            if (Clock::now() >= giveUp) {
                Reap(c, true);
                *why = "the device process did not get ready within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadyWait).count()) + " s";
                return false;
            }
            continue;
        }
        wire::Reply reply;
        if (got != Received::kFrame || header.type != wire::kReady ||
            !wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
            Ending ending = Reap(c, got == Received::kFrame || got == Received::kBad);
            *why = "the device process " + ending.Text() + " before it was ready";
            return false;
        }
        if (reply.status != 0) {
            Reap(c, true);
            *why = "the device process could not start: " + reply.why;
            return false;
        }
        c.answered = true;
        RequireDeviceArena();
        return true;
    }
}

enum class Outcome { kAnswered, kEnded, kTimedOut, kCancelled };

struct Wait {
    uint64_t timeoutSeconds = 0;  // 0: no limit
    bool limitIsTheDevices = false;  // the device keeps the limit itself; the host only backs it up
    bool cancelByMessage = false;    // a cancel is passed on; otherwise the device process is killed
};

// Sends a request and waits for its answer of type replyType. kEnded and kTimedOut / kCancelled
// (the process was killed) leave the channel without a device process; *ending says how it ended.
Outcome Exchange(Channel& c, const std::string& frame, const std::vector<int>& fds, uint32_t replyType,
                 const Wait& wait, std::string* payload, Ending* ending)
{
    if (!SendFrame(c.sock, frame, fds)) {
        *ending = Reap(c, false);
        return Outcome::kEnded;
    }
    const auto start = Clock::now();
    auto deadline = Clock::time_point::max();
    if (wait.timeoutSeconds > 0) {
        deadline = start + std::chrono::seconds(wait.timeoutSeconds) +
                   (wait.limitIsTheDevices ? kBackstop : std::chrono::seconds(0));
    }
    bool cancelSent = false;
    for (;;) {
        wire::Header header;
        std::vector<int> received;
        Received got = ReceiveFrame(c.sock, kPollMs, &header, payload, &received);
        for (int fd : received) {
            close(fd);
        }
        if (got == Received::kFrame && header.type == wire::kReply && c.unanswered > 0) {
            --c.unanswered;  // an earlier unload's answer: answers come in the order of the requests
            continue;
        }
        if (got == Received::kFrame && header.type == replyType) {
            return Outcome::kAnswered;
        }
        if (got != Received::kIdle) {
            // The end of the socket, or a frame that is not the answer: the device process is not
            // speaking its part; it is ended either way.
            *ending = Reap(c, got != Received::kClosed);
            return Outcome::kEnded;
        }
        if (CancelRequested() && !cancelSent) {
            if (!wait.cancelByMessage) {
                *ending = Reap(c, true);
                return Outcome::kCancelled;
            }
            cancelSent = SendFrame(c.sock, wire::EncodeCancel(), {});
            deadline = std::min(deadline, Clock::now() + kBackstop);
        }
        if (Clock::now() >= deadline) {
            *ending = Reap(c, true);
            return cancelSent ? Outcome::kCancelled : Outcome::kTimedOut;
        }
    }
}

// The descriptors a request that may print passes on: the host's standard output and error as they
// are now (a test or a host may have pointed them elsewhere since the device process started).
std::vector<int> Stdio()
{
    std::fflush(stdout);
    std::fflush(stderr);
    return {1, 2};
}

// Loads one registration into the running device process. 0 or a status with *why set.
int32_t LoadOne(Channel& c, uint64_t binary, Registered& r, const Wait& wait, std::string* why)
{
    std::vector<int> fds = {r.fd};
    for (int fd : Stdio()) {
        fds.push_back(fd);
    }
    std::string payload;
    Ending ending;
    wire::LoadRequest request;
    request.binary = binary;
    request.length = r.length;
    Outcome outcome = Exchange(c, wire::Encode(request), fds, wire::kReply, wait, &payload, &ending);
    if (outcome == Outcome::kTimedOut) {
        *why = "the kernel object's constructor ran past the " + std::to_string(wait.timeoutSeconds) +
               " s limit (QEL_SIM_TIMEOUT) while loading; the device process was stopped";
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    if (outcome == Outcome::kCancelled) {
        *why = "the registration was cancelled (qelSimCancel) while the kernel object's constructors ran; the "
               "device process was stopped";
        return QEL_SIM_ERROR_CANCELLED;
    }
    if (outcome == Outcome::kEnded) {
        if (ending.known && ending.signaled) {
            *why = "loading the kernel object crashed (" + SignalDescription(ending.code) +
                   "), in the dynamic loader or in one of its constructors; the device process ended with it";
        } else {
            *why = "the kernel object's constructor ended the device process while loading (it " + ending.Text() + ")";
        }
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    wire::Reply reply;
    if (!wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
        Reap(c, true);
        *why = "the device process answered the load with a malformed message";
        return QEL_SIM_ERROR_RESOURCE;
    }
    if (reply.status == 0) {
        r.loaded = true;
    }
    *why = reply.why;
    return reply.status;
}

int32_t FindOne(Channel& c, uint64_t binary, const std::string& function, bool* declares, uint32_t* params,
                std::string* why)
{
    wire::FindRequest request;
    request.binary = binary;
    request.function = function;
    std::string payload;
    Ending ending;
    Outcome outcome = Exchange(c, wire::Encode(request), {}, wire::kReply, Wait(), &payload, &ending);
    wire::Reply reply;
    if (outcome != Outcome::kAnswered ||
        !wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
        if (outcome == Outcome::kAnswered) {
            Reap(c, true);
        }
        *why = "the device process " + ending.Text() + " while looking up the function";
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    *declares = reply.flag;
    *params = reply.value;
    *why = reply.why;
    return reply.status;
}

// A device process that is running and ready, with every live registration loaded: started (and the
// registrations loaded again) when the last one ended. False with *why set.
bool EnsureRunning(Channel& c, std::string* why)
{
    if (c.pid < 0) {
        Spawn(c, why);
        if (c.pid < 0) {
            return false;
        }
    }
    if (!c.answered && !AwaitReady(c, why)) {
        return false;
    }
    for (auto& entry : c.registered) {
        Registered& r = entry.second;
        if (r.loaded || !r.broken.empty()) {
            continue;
        }
        std::string reason;
        Wait wait;
        if (LoadOne(c, entry.first, r, wait, &reason) != 0) {
            r.broken = reason;
            if (c.pid < 0) {
                return EnsureRunning(c, why);  // the load ended the new process: the others go on
            }
            continue;
        }
        for (const std::string& function : r.functions) {
            bool declares = false;
            uint32_t params = 0;
            if (FindOne(c, entry.first, function, &declares, &params, &reason) != 0 && c.pid < 0) {
                return EnsureRunning(c, why);
            }
        }
    }
    return true;
}

void AtForkPrepare()
{
    StateLock().lock();
}

void AtForkParent()
{
    StateLock().unlock();
}

// A forked child has the parent's socket and the parent's device memory file: it must neither speak
// to the parent's device process nor share its memory. It gets a channel of its own, which starts a
// device process of its own when needed, and its own copy of the arena.
void AtForkChild()
{
    Channel* old = g_channel;
    Channel* fresh = new Channel();
    fresh->registered = old->registered;  // the memory files are the child's copies
    if (old->sock >= 0) {
        close(old->sock);
    }
    for (auto& entry : fresh->registered) {
        entry.second.loaded = false;
    }
    g_channel = fresh;  // the old one stays: its lock may have been held by a thread of the parent
    DeviceMemory().ReplaceArenaFile();
    StateLock().unlock();
}

}  // namespace

void DeviceProcessPrepare()
{
    static bool forkHandled = false;
    if (!forkHandled) {
        forkHandled = true;
        pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    }
    if (g_unavailable || !IsolationEnabled()) {
        return;
    }
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.pid < 0) {
        std::string why;
        Spawn(c, &why);
        if (c.pid < 0) {
            g_unavailable = true;
            Complain("rtSetDevice", why + "; kernels run in the host process, where a kernel that crashes, ends the "
                                          "process or writes wildly takes the host with it");
        }
    }
}

bool DeviceProcessReady()
{
    if (g_unavailable || !IsolationEnabled()) {
        return false;
    }
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    std::string why;
    if (EnsureRunning(c, &why)) {
        return true;
    }
    if (c.registered.empty()) {
        // Nothing runs there yet: the host process takes over, and says so once.
        g_unavailable = true;
        Complain("rtDevBinaryRegister", why + "; kernels run in the host process, where a kernel that crashes, ends "
                                              "the process or writes wildly takes the host with it");
        return false;
    }
    return true;  // the load then fails with the reason of the new start
}

int32_t DeviceLoad(uint64_t binary, int fd, uint64_t length, uint64_t timeoutSeconds, std::string* why)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    if (!EnsureRunning(c, why)) {
        close(fd);
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    Registered r;
    r.fd = fd;
    r.length = length;
    Wait wait;
    wait.timeoutSeconds = timeoutSeconds;
    int32_t status = LoadOne(c, binary, r, wait, why);
    if (status != 0) {
        close(fd);
        return status;
    }
    c.registered[binary] = r;
    return 0;
}

void DeviceUnload(uint64_t binary)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.registered.find(binary);
    if (it == c.registered.end()) {
        return;
    }
    bool loaded = it->second.loaded;
    close(it->second.fd);
    c.registered.erase(it);
    if (!loaded || c.pid < 0) {
        return;
    }
    wire::BinaryRequest request;
    request.binary = binary;
    // Nothing waits for the answer: the next exchange takes it first. An object whose destructors
    // crash ends the device process, which the next call then finds and replaces.
    if (SendFrame(c.sock, wire::Encode(wire::kUnload, request), Stdio())) {
        ++c.unanswered;
    } else {
        Reap(c, false);
    }
}

int32_t DeviceFind(uint64_t binary, const std::string& function, bool* declaresParams, uint32_t* params,
                   std::string* why)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.registered.find(binary);
    if (it == c.registered.end() || !EnsureRunning(c, why)) {
        if (it == c.registered.end()) {
            *why = "the binary is not loaded in the device process";
        }
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (!it->second.broken.empty()) {
        *why = "the kernel object could not be loaded again into a new device process: " + it->second.broken;
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    int32_t status = FindOne(c, binary, function, declaresParams, params, why);
    if (status == 0) {
        it->second.functions.insert(function);
    }
    return status;
}

int32_t DeviceLaunch(wire::LaunchRequest& request, std::string* why)
{
    const std::string prefix = "kernel " + Printable(request.name.c_str()) + ": ";
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    if (CancelRequested()) {
        *why = prefix + "the launch was cancelled (qelSimCancel) before it started";
        return QEL_SIM_ERROR_CANCELLED;
    }
    std::string reason;
    if (!EnsureRunning(c, &reason)) {
        *why = prefix + reason;
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    auto it = c.registered.find(request.binary);
    if (it == c.registered.end() || !it->second.broken.empty()) {
        *why = prefix + "the kernel object could not be loaded again into a new device process" +
               (it != c.registered.end() ? ": " + it->second.broken : std::string());
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    Wait wait;
    wait.timeoutSeconds = request.timeoutSeconds;
    wait.limitIsTheDevices = true;
    wait.cancelByMessage = true;
    std::string payload;
    Ending ending;
    Outcome outcome = Exchange(c, wire::Encode(request), Stdio(), wire::kLaunchReply, wait, &payload, &ending);
    switch (outcome) {
        case Outcome::kEnded:
            *why = prefix + "the device process " + ending.Text() + " during the launch";
            return QEL_SIM_ERROR_DEVICE_LOST;
        case Outcome::kTimedOut:
            *why = prefix + "the kernel ran past the " + std::to_string(request.timeoutSeconds) +
                   " s limit (QEL_SIM_TIMEOUT) and the device process did not stop it; the device process was ended";
            return QEL_SIM_ERROR_KERNEL_TIMEOUT;
        case Outcome::kCancelled:
            *why = prefix + "the launch was cancelled (qelSimCancel) and the device process did not stop it; the "
                            "device process was ended";
            return QEL_SIM_ERROR_CANCELLED;
        case Outcome::kAnswered:
            break;
    }
    wire::LaunchReply reply;
    if (!wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
        Reap(c, true);
        *why = prefix + "the device process answered the launch with a malformed message; it was ended";
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (!reply.spans.empty()) {
        ProfileAddSpans(reply.spans, reply.epochNs);
    }
    *why = reply.why;
    if (reply.blocksLeftRunning) {
        // Threads it could not stop keep running in it, with pointers into device memory that later
        // runs are handed again: the process goes with them.
        Reap(c, true);
        *why += "; the device process was ended to stop them";
    }
    return reply.status;
}

}  // namespace qel_sim
