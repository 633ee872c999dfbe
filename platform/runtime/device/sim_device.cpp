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
//
// A kernel runs there and may write to the channel, so nothing it carries is trusted: every answer
// is read by a FrameReader (sim_wire.h) for the request just sent, with a deadline, and anything
// else (a frame of another type or length, bytes between two requests, a frame that stops half-way)
// ends the device process and fails the call, saying what was sent.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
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
#include "checks/sim_findings.h"
#include "checks/sim_sanitizer.h"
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
// How long a lookup may take: a dlsym, but under an emulator and a sanitizer.
constexpr uint64_t kLookupSeconds = 60;

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

uint64_t Ns(std::chrono::seconds s)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(s).count());
}

struct Registered {
    int fd = -1;            // the object's memory file, kept for loading it again
    uint64_t length = 0;
    std::set<std::string> functions;
    bool loaded = false;    // in the running device process
    bool sandbox = false;   // its constructors and destructors run under the system-call filter
    Sanitizer sanitizer = Sanitizer::kNone;  // the sanitizer runtime its object needs
    std::string broken;     // why it could not be loaded again, "" when it could
};

struct Channel {
    std::mutex mu;  // one exchange at a time; the registrations are under it too
    pid_t pid = -1;
    int sock = -1;
    bool answered = false;  // it said it is ready
    bool filterOk = false;  // it can put threads under the system-call filter
    std::string filterWhy;  // why not
    std::map<uint64_t, Registered> registered;
    // The device program's sanitizer: kept across device processes, so that one started again after
    // an end runs the objects of the last.
    Sanitizer kind = Sanitizer::kNone;
    int lastWordsFd = -1;           // the running process's last words (checks/sim_sanitizer.h)
    void* lastWords = nullptr;
};

Channel* g_channel = new Channel();  // never destroyed: static destructors may still call in
bool g_unavailable = false;          // the device process cannot be started here: said once

struct Ending {
    bool known = false;
    bool signaled = false;
    int code = 0;  // the exit status or the signal
    bool spoke = false;  // a sanitizer's report ended it and left its last words
    wire::LastWords words;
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
    if (c.lastWords != nullptr) {
        munmap(c.lastWords, wire::kLastWordsBytes);
        c.lastWords = nullptr;
    }
    if (c.lastWordsFd >= 0) {
        close(c.lastWordsFd);
        c.lastWordsFd = -1;
    }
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
        // Read once the process is gone: nothing writes the record any more.
        const size_t words = c.lastWords != nullptr ? wire::kLastWordsBytes : 0;
        ending.spoke = wire::DecodeLastWords(c.lastWords, words, &ending.words);
    }
    Forget(c);
    return ending;
}

// The device program for kernels of s, found once per sanitizer.
const std::string& DeviceProgram(Sanitizer s)
{
    static std::mutex mu;
    static std::map<Sanitizer, std::string> found;
    std::lock_guard<std::mutex> lock(mu);
    auto it = found.find(s);
    if (it == found.end()) {
        it = found.emplace(s, HelperProgram(SanitizerProgram(s))).first;
    }
    return it->second;
}

// A memory file for the last words, mapped here; false when the system gives none (the device
// process then runs without, and a sanitizer's report is only the end of the process).
bool NewLastWords(Channel& c)
{
    int fd = NewMemoryFile("qel_sim_last_words");
    if (fd < 0) {
        return false;
    }
    void* region = ftruncate(fd, static_cast<off_t>(wire::kLastWordsBytes)) == 0
                       ? mmap(nullptr, wire::kLastWordsBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    if (region == MAP_FAILED) {
        close(fd);
        return false;
    }
    c.lastWordsFd = fd;
    c.lastWords = region;
    return true;
}

void Spawn(Channel& c, std::string* why)
{
    const std::string& program = DeviceProgram(c.kind);
    if (program.empty()) {
        *why = c.kind == Sanitizer::kNone
                   ? std::string("the device program (qel_sim_device) is not next to the runtime library")
                   : std::string("the device program for kernels built with ") + SanitizerName(c.kind) + " (" +
                         SanitizerProgram(c.kind) + ") is not next to the runtime library";
#if defined(QEL_SIM_SANITIZED)
        if (c.kind == Sanitizer::kThread) {
            *why += "; a runtime built with QEL_SANITIZE runs every kernel under AddressSanitizer, which does "
                    "not mix with ThreadSanitizer";
        }
#endif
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
    pair[0] = AboveStandardStreams(pair[0]);
    // Sources above the targets, so no dup2 of the file actions overwrites another's source.
    int childSock = fcntl(pair[1], F_DUPFD_CLOEXEC, 16);
    int childArena = fcntl(arena, F_DUPFD_CLOEXEC, 16);
    close(pair[1]);
    const int childWords = NewLastWords(c) ? fcntl(c.lastWordsFd, F_DUPFD_CLOEXEC, 16) : -1;
    // The report sink, opened here and handed down by a dup2: one more open among the file actions
    // (run by the child of posix_spawn, which shares this process's memory until it execs) left a
    // QEL_SANITIZE host whose LeakSanitizer faulted at exit on a record of thread-local memory.
    const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int childReport = nullFd >= 0 ? fcntl(nullFd, F_DUPFD_CLOEXEC, 16) : -1;
    if (nullFd >= 0) {
        close(nullFd);
    }
    char address[32];
    std::snprintf(address, sizeof(address), "%llx", static_cast<unsigned long long>(DeviceArenaBase()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSock, kDeviceSocketFd);
    posix_spawn_file_actions_adddup2(&actions, childArena, kDeviceArenaFd);
    if (childWords >= 0) {
        posix_spawn_file_actions_adddup2(&actions, childWords, kDeviceLastWordsFd);
    }
    if (childReport >= 0) {
        posix_spawn_file_actions_adddup2(&actions, childReport, kDeviceReportFd);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd = 1; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);  // closed in the host
        }
    }
    pid_t pid = 0;
    int spawned = childSock >= 0 && childArena >= 0 && pair[0] >= 0
                      ? SpawnHelper(program, {address}, &actions, kDeviceReportFd + 1, &pid)
                      : errno;
    posix_spawn_file_actions_destroy(&actions);
    if (childSock >= 0) {
        close(childSock);
    }
    if (childArena >= 0) {
        close(childArena);
    }
    if (childWords >= 0) {
        close(childWords);
    }
    if (childReport >= 0) {
        close(childReport);
    }
    if (spawned != 0) {
        if (pair[0] >= 0) {
            close(pair[0]);
        }
        Forget(c);
        *why = "the device program " + Printable(program.c_str()) + " could not be started: " + std::strerror(spawned);
        return;
    }
    c.pid = pid;
    c.sock = pair[0];
    c.answered = false;
}

// Closes descriptors that came with a frame. True when there were any: the device program never
// sends one.
bool CloseReceived(std::vector<int>& fds)
{
    for (int fd : fds) {
        close(fd);
    }
    bool any = !fds.empty();
    fds.clear();
    return any;
}

const char kSentDescriptors[] = "descriptors with a frame, which the device program never sends";

// Waits for the started device process to say it is ready. False with *why set (it is reaped then).
bool AwaitReady(Channel& c, std::string* why)
{
    wire::FrameReader reader(wire::Only(wire::kReady), NowNs() + Ns(kReadyWait));
    std::vector<int> fds;
    Received got = Received::kIdle;
    while ((got = Receive(c.sock, &reader, kPollMs, &fds)) == Received::kIdle) {
    }
    if (CloseReceived(fds) && got != Received::kClosed) {
        Reap(c, true);
        *why = std::string("the device process sent ") + kSentDescriptors + " before it was ready";
        return false;
    }
    if (got == Received::kClosed) {
        *why = "the device process " + Reap(c, false).Text() + " before it was ready";
        return false;
    }
    if (got == Received::kLate && !reader.Begun()) {
        Reap(c, true);
        *why = "the device process did not get ready within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadyWait).count()) + " s";
        return false;
    }
    wire::Reply reply;
    const std::string payload = reader.TakePayload();
    if (got != Received::kFrame ||
        !wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
        Reap(c, true);
        *why = "the device process sent " + (got == Received::kFrame ? "a ready message that does not decode"
                                                                       : reader.Why()) +
               " before it was ready; it was ended";
        return false;
    }
    if (reply.status != 0) {
        Reap(c, true);
        *why = "the device process could not start: " + reply.why;
        return false;
    }
    c.answered = true;
    c.filterOk = reply.flag;
    c.filterWhy = reply.why;
    RequireDeviceArena();
    return true;
}

// Whether a request that wants the system-call filter gets it: where the system refuses it (qemu-user
// does), kernels run without it, and the host says so once.
bool Filtered(const Channel& c, bool wanted, const char* call)
{
    static bool said = false;
    if (wanted && !c.filterOk && !said) {
        said = true;
        Complain(call, "the system refuses the system-call filter of the device process (" + c.filterWhy +
                           "); kernels run without it, as with QEL_SIM_SANDBOX=0");
    }
    return wanted && c.filterOk;
}

// The reason a sanitizer's report left, for a call that saw the device process end with it; the
// whole report goes to standard error after it under QEL_SIM_SANITIZER_REPORT=full.
std::string SanitizerEnding(const Ending& ending, const char* call, const std::string& prefix)
{
    if (FullSanitizerReport() && !ending.words.report.empty()) {
        Complain(call, prefix + "the sanitizer's report, which ended the device process:\n" + ending.words.report);
    }
    return ending.words.reason + "; the sanitizer's report ended the device process, which is replaced" +
           (FullSanitizerReport() ? "" : " (QEL_SIM_SANITIZER_REPORT=full prints the whole report)");
}

// kBroken: the device process sent what the device program never sends (the reason says what); it
// was ended.
enum class Outcome { kAnswered, kEnded, kTimedOut, kCancelled, kBroken };

struct Wait {
    uint64_t timeoutSeconds = 0;  // 0: no limit
    bool limitIsTheDevices = false;  // the device keeps the limit itself; the host only backs it up
    bool cancelByMessage = false;    // a cancel is passed on; otherwise the device process is killed
    bool onlyNewCancels = false;     // a cancel from before the request (the run being cleaned up) does not count
};

// Sends a request of type `request` and waits for its answer. Every outcome but kAnswered leaves the
// channel without a device process; *ending says how it ended, *wrong what it sent for kBroken.
Outcome Exchange(Channel& c, wire::Type request, const std::string& frame, const std::vector<int>& fds,
                 const Wait& wait, std::string* payload, Ending* ending, std::string* wrong)
{
    if (!SendFrame(c.sock, frame, fds)) {
        *ending = Reap(c, false);
        return Outcome::kEnded;
    }
    uint64_t deadline = wire::kNoDeadline;
    if (wait.timeoutSeconds > 0) {
        deadline = NowNs() + wait.timeoutSeconds * 1000000000ull +
                   (wait.limitIsTheDevices ? Ns(std::chrono::duration_cast<std::chrono::seconds>(kBackstop)) : 0);
    }
    wire::FrameReader reader(wire::AnswerTo(request), deadline);
    const uint64_t cancelsBefore = CancelCount();
    bool cancelSent = false;
    for (;;) {
        std::vector<int> received;
        Received got = Receive(c.sock, &reader, kPollMs, &received);
        if (CloseReceived(received) && got != Received::kClosed) {
            *wrong = kSentDescriptors;
            *ending = Reap(c, true);
            return Outcome::kBroken;
        }
        switch (got) {
            case Received::kFrame:
                *payload = reader.TakePayload();
                return Outcome::kAnswered;
            case Received::kClosed:
                *ending = Reap(c, false);
                return Outcome::kEnded;
            case Received::kWrong:
                *wrong = reader.Why();
                *ending = Reap(c, true);
                return Outcome::kBroken;
            case Received::kLate:
                *ending = Reap(c, true);
                if (reader.Begun()) {
                    *wrong = reader.Why();
                    return Outcome::kBroken;
                }
                return cancelSent ? Outcome::kCancelled : Outcome::kTimedOut;
            case Received::kIdle:
                break;
        }
        const bool cancelled = wait.onlyNewCancels ? CancelCount() != cancelsBefore : CancelRequested();
        if (cancelled && !cancelSent) {
            if (!wait.cancelByMessage) {
                *ending = Reap(c, true);
                return Outcome::kCancelled;
            }
            cancelSent = SendFrame(c.sock, wire::EncodeCancel(), {});
            const uint64_t backstop = Ns(std::chrono::duration_cast<std::chrono::seconds>(kBackstop));
            reader.SetDeadline(std::min(deadline, NowNs() + backstop));
        }
    }
}

// Before a request: bytes that the device process sent since its last answer answer no request (a
// kernel, or a thread it left behind, wrote to the channel), and its end may have come in between.
// Either way it is replaced now, so that the request that follows is not blamed for it. False when
// it was ended.
bool CheckIdle(Channel& c, const char* call)
{
    if (c.pid < 0 || !c.answered) {
        return true;
    }
    struct pollfd ready = {c.sock, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) {
        return true;
    }
    char byte = 0;
    ssize_t n = recv(c.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (n > 0) {
        Reap(c, true);
        Complain(call, "the device process sent bytes while no request was waiting for an answer (a kernel, or a "
                       "thread it started, wrote to its channel?); it was ended and is replaced");
    } else {
        Complain(call, "the device process " + Reap(c, false).Text() + " between two calls; it is replaced");
    }
    return false;
}

// The descriptors a request that may print passes on: the host's standard output and error as they
// are now (a test or a host may have pointed them elsewhere since the device process started), and
// /dev/null for one the host has closed since (sendmsg would refuse a closed descriptor).
class Stdio {
public:
    Stdio()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 1; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) {
                fds_.push_back(fd);
                continue;
            }
            if (null_ < 0) {
                null_ = AboveStandardStreams(open("/dev/null", O_WRONLY | O_CLOEXEC));
            }
            fds_.push_back(null_);
        }
        if (null_ < 0 && fds_.size() < 2) {
            fds_.clear();
        }
    }
    ~Stdio()
    {
        if (null_ >= 0) {
            close(null_);
        }
    }
    Stdio(const Stdio&) = delete;
    Stdio& operator=(const Stdio&) = delete;
    const std::vector<int>& Fds() const { return fds_; }

private:
    std::vector<int> fds_;
    int null_ = -1;
};

// Loads one registration into the running device process. 0 or a status with *why set.
int32_t LoadOne(Channel& c, uint64_t binary, Registered& r, const Wait& wait, std::string* why)
{
    std::vector<int> fds = {r.fd};
    Stdio stdio;
    for (int fd : stdio.Fds()) {
        fds.push_back(fd);
    }
    std::string payload;
    Ending ending;
    wire::LoadRequest request;
    request.binary = binary;
    request.length = r.length;
    request.sandbox = Filtered(c, r.sandbox, "rtDevBinaryRegister");
    std::string wrong;
    Outcome outcome = Exchange(c, wire::kLoad, wire::Encode(request), fds, wait, &payload, &ending, &wrong);
    if (outcome == Outcome::kBroken) {
        *why = "the device process sent " + wrong + " while loading the kernel object; it was ended";
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (outcome == Outcome::kTimedOut) {
        *why = "the kernel object's constructor ran past the " + std::to_string(wait.timeoutSeconds) +
               " s limit (" + LaunchTimeoutName() + ") while loading; the device process was stopped";
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    if (outcome == Outcome::kCancelled) {
        *why = "the registration was cancelled (qelSimCancel) while the kernel object's constructors ran; the "
               "device process was stopped";
        return QEL_SIM_ERROR_CANCELLED;
    }
    if (outcome == Outcome::kEnded) {
        if (ending.spoke) {
            *why = "loading the kernel object: " + SanitizerEnding(ending, "rtDevBinaryRegister", "");
        } else if (ending.known && ending.signaled) {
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
        *why = "the device process answered the load with a message that does not decode; it was ended";
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (reply.status == 0) {
        r.loaded = true;
    }
    *why = reply.why;
    return reply.status;
}

int32_t FindOne(Channel& c, uint64_t binary, const std::string& function, bool* declares, uint32_t* params,
                std::string* signature, std::string* why)
{
    wire::FindRequest request;
    request.binary = binary;
    request.function = function;
    std::string payload;
    Ending ending;
    std::string wrong;
    Wait wait;
    wait.timeoutSeconds = kLookupSeconds;
    Outcome outcome = Exchange(c, wire::kFind, wire::Encode(request), {}, wait, &payload, &ending, &wrong);
    wire::Reply reply;
    if (outcome == Outcome::kAnswered &&
        !wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
        Reap(c, true);
        outcome = Outcome::kBroken;
        wrong = "an answer to the lookup that does not decode";
    }
    switch (outcome) {
        case Outcome::kAnswered:
            break;
        case Outcome::kBroken:
            *why = "the device process sent " + wrong + " while looking up the function; it was ended";
            return QEL_SIM_ERROR_DEVICE_LOST;
        case Outcome::kTimedOut:
        case Outcome::kCancelled:
            *why = "the device process did not answer the lookup of the function within " +
                   std::to_string(kLookupSeconds) + " s; it was ended";
            return QEL_SIM_ERROR_DEVICE_LOST;
        case Outcome::kEnded:
            *why = "the device process " + ending.Text() + " while looking up the function";
            return QEL_SIM_ERROR_DEVICE_LOST;
    }
    *declares = reply.flag;
    *params = reply.value;
    *signature = reply.data;
    *why = reply.why;
    return reply.status;
}

// A device process that is running and ready, with every live registration loaded: started (and the
// registrations loaded again) when the last one ended. False with *why set.
bool EnsureRunning(Channel& c, const char* call, std::string* why)
{
    CheckIdle(c, call);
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
                return EnsureRunning(c, call, why);  // the load ended the new process: the others go on
            }
            continue;
        }
        for (const std::string& function : r.functions) {
            bool declares = false;
            uint32_t params = 0;
            std::string signature;
            if (FindOne(c, entry.first, function, &declares, &params, &signature, &reason) != 0 && c.pid < 0) {
                return EnsureRunning(c, call, why);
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
    fresh->kind = old->kind;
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
    if (EnsureRunning(c, "rtDevBinaryRegister", &why)) {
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

int32_t DeviceLoad(uint64_t binary, int fd, uint64_t length, uint64_t timeoutSeconds, bool sandbox,
                   Sanitizer sanitizer, std::string* why)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    if (sanitizer != Sanitizer::kNone && sanitizer != c.kind) {
        for (const auto& entry : c.registered) {
            if (entry.second.sanitizer != Sanitizer::kNone && entry.second.sanitizer != sanitizer) {
                close(fd);
                *why = std::string("the kernel object is built with ") + SanitizerName(sanitizer) +
                       ", and a live registration with " + SanitizerName(entry.second.sanitizer) +
                       ": their runtimes do not mix in one device process (unregister the other first)";
                return QEL_SIM_ERROR_LOAD_FAILED;
            }
        }
        // Another device program: the running one ends, and the live registrations are loaded again
        // into the new one (an object that needs no sanitizer runs in any of them).
        const Sanitizer before = c.kind;
        const bool sameProgram = std::string(SanitizerProgram(before)) == SanitizerProgram(sanitizer);
        c.kind = sanitizer;
        if (!sameProgram) {
            if (c.pid >= 0) {
                Reap(c, true);
            }
            std::string reason;
            if (!EnsureRunning(c, "rtDevBinaryRegister", &reason)) {
                if (c.pid >= 0) {
                    Reap(c, true);
                }
                c.kind = before;  // the other registrations keep the program they ran in
                close(fd);
                *why = std::string("the kernel object is built with ") + SanitizerName(sanitizer) +
                       ", whose device program could not be started: " + reason;
                return QEL_SIM_ERROR_LOAD_FAILED;
            }
        }
    }
    if (!EnsureRunning(c, "rtDevBinaryRegister", why)) {
        close(fd);
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    Registered r;
    r.fd = fd;
    r.length = length;
    r.sandbox = sandbox;
    r.sanitizer = sanitizer;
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

void DeviceUnload(uint64_t binary, bool sandbox, uint64_t timeoutSeconds)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.registered.find(binary);
    if (it == c.registered.end()) {
        return;
    }
    const bool loaded = it->second.loaded;
    std::string kernel;
    for (const std::string& function : it->second.functions) {
        kernel += (kernel.empty() ? "kernel " : ", ") + Printable(function.c_str());
    }
    const std::string prefix = kernel.empty() ? std::string() : kernel + ": ";
    close(it->second.fd);
    c.registered.erase(it);
    if (!loaded || !CheckIdle(c, "rtDevBinaryUnRegister") || c.pid < 0) {
        return;
    }
    wire::BinaryRequest request;
    request.binary = binary;
    request.sandbox = Filtered(c, sandbox, "rtDevBinaryUnRegister");
    // Waited for like a load, and bounded the same way: an answer left for the next exchange would be
    // taken as that one's, and a destructor that crashed would be blamed on the next object loaded.
    Wait wait;
    wait.timeoutSeconds = timeoutSeconds;
    wait.onlyNewCancels = true;  // the cleanup of a cancelled run unloads too
    std::string payload;
    Ending ending;
    std::string wrong;
    Stdio stdio;
    Outcome outcome = Exchange(c, wire::kUnload, wire::Encode(wire::kUnload, request), stdio.Fds(), wait, &payload,
                               &ending, &wrong);
    std::string why;
    wire::Reply reply;
    switch (outcome) {
        case Outcome::kAnswered:
            if (!wire::Decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &reply)) {
                Reap(c, true);
                why = "the device process answered the unload with a message that does not decode; it was ended and "
                      "is replaced";
            } else if (reply.status != 0) {
                why = reply.why;
            }
            break;
        case Outcome::kEnded:
            why = ending.known && ending.signaled
                      ? "unloading the kernel object crashed (" + SignalDescription(ending.code) +
                            "), in one of its destructors; the device process ended with it and is replaced"
                      : "the kernel object's destructor ended the device process while unloading (it " + ending.Text() +
                            "); it is replaced";
            break;
        case Outcome::kTimedOut:
            why = "the kernel object's destructor ran past the " + std::to_string(timeoutSeconds) + " s limit (" +
                  LaunchTimeoutName() + ") while unloading; the device process was stopped and is replaced";
            break;
        case Outcome::kCancelled:
            why = "the unload was cancelled (qelSimCancel) while the kernel object's destructors ran; the device "
                  "process was stopped and is replaced";
            break;
        case Outcome::kBroken:
            why = "the device process sent " + wrong +
                  " while unloading the kernel object; it was ended and is replaced";
            break;
    }
    if (!why.empty()) {
        // The unregistration is done all the same (its status stays 0): a cleanup call must not fail
        // the run, but what the object did is said.
        Complain("rtDevBinaryUnRegister", prefix + why);
    }
}

int32_t DeviceFind(uint64_t binary, const std::string& function, bool* declaresParams, uint32_t* params,
                   std::string* signature, std::string* why)
{
    Channel& c = *g_channel;
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.registered.find(binary);
    if (it == c.registered.end() || !EnsureRunning(c, "rtFunctionRegister", why)) {
        if (it == c.registered.end()) {
            *why = "the binary is not loaded in the device process";
        }
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (!it->second.broken.empty()) {
        *why = "the kernel object could not be loaded again into a new device process: " + it->second.broken;
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    int32_t status = FindOne(c, binary, function, declaresParams, params, signature, why);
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
    if (!EnsureRunning(c, "rtStreamSynchronize", &reason)) {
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
    request.sandbox = Filtered(c, request.sandbox, "rtStreamSynchronize");
    std::string payload;
    Ending ending;
    std::string wrong;
    Stdio stdio;
    Outcome outcome =
        Exchange(c, wire::kLaunch, wire::Encode(request), stdio.Fds(), wait, &payload, &ending, &wrong);
    switch (outcome) {
        case Outcome::kBroken:
            *why = prefix + "the device process sent " + wrong + "; it was ended";
            return QEL_SIM_ERROR_DEVICE_LOST;
        case Outcome::kEnded:
            if (ending.spoke) {
                // A kernel's bad access, found by its sanitizer: a fault of its block, named as such.
                *why = prefix + SanitizerEnding(ending, "rtStreamSynchronize", prefix);
                return QEL_SIM_ERROR_KERNEL_FAULT;
            }
            *why = prefix + "the device process " + ending.Text() + " during the launch";
            return QEL_SIM_ERROR_DEVICE_LOST;
        case Outcome::kTimedOut:
            *why = prefix + "the kernel ran past the " + std::to_string(request.timeoutSeconds) +
                   " s limit (" + LaunchTimeoutName() +
                   ") and the device process did not stop it; the device process was ended";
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
        *why = prefix + "the device process answered the launch with a message that does not decode; it was ended";
        return QEL_SIM_ERROR_DEVICE_LOST;
    }
    if (!reply.spans.empty()) {
        ProfileAddSpans(reply.spans, reply.epochNs);
    }
    *why = reply.why;
    for (const Finding& f : reply.findings) {
        NoteFinding(f.kind, f.text);
    }
    if (reply.blocksLeftRunning) {
        // Threads it could not stop keep running in it, with pointers into device memory that later
        // runs are handed again: the process goes with them.
        Reap(c, true);
        *why += "; the device process was ended to stop them";
    }
    return reply.status;
}

}  // namespace qel_sim
