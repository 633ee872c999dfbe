// The device process's side (qelSimDeviceServe): it maps the host's arena at the host's address
// before it loads anything, says it is ready, and then answers one request at a time. A reader thread
// takes every frame off the socket, so a cancel reaches a running launch at once and the end of the
// socket (the host has gone) ends the process wherever it is.
//
// Each launch brings the host's memory table: the device process opens exactly the data pages of the
// live device allocations (guards and gaps stay inaccessible, as in the host), names buffers from
// the table in its messages, and checks guards with it. Launches run as they would in the host
// (sim_exec.cpp), with the host's settings for that launch.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "api/sim_config.h"
#include "api/sim_profile.h"
#include "api/sim_runtime.h"
#include "checks/sim_findings.h"
#include "checks/sim_init_check.h"
#include "checks/sim_order_check.h"
#include "checks/sim_sanitizer.h"
#include "device/sim_device.h"
#include "device/sim_sandbox.h"
#include "device/sim_wire.h"
#include "launch/sim_exec.h"
#include "launch/sim_exit.h"
#include "launch/sim_params.h"
#include "memory/sim_memory.h"
#include "object/sim_elf_check.h"
#include "object/sim_loader.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

struct Frame {
    wire::Header header;
    std::string payload;
    std::vector<int> fds;
};

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frame> frames;
};

Inbox& TheInbox()
{
    static Inbox* inbox = new Inbox();
    return *inbox;
}

void ReadRequests()
{
    for (;;) {
        Frame frame;
        // The host is trusted to send whole frames; it may be stopped in a debugger half-way.
        wire::FrameReader reader(wire::kRequests, wire::kNoDeadline, wire::kNoDeadline);
        Received got = Receive(kDeviceSocketFd, &reader, -1, &frame.fds);
        if (got != Received::kFrame) {
            // The host has gone (or speaks nonsense): nothing here is worth finishing.
            std::fflush(stdout);
            _exit(0);
        }
        frame.header = reader.header();
        frame.payload = reader.TakePayload();
        if (frame.header.type == wire::kCancel) {
            CancelLaunches();
            continue;
        }
        Inbox& inbox = TheInbox();
        std::lock_guard<std::mutex> lock(inbox.mu);
        inbox.frames.push_back(std::move(frame));
        inbox.cv.notify_one();
    }
}

Frame NextRequest()
{
    Inbox& inbox = TheInbox();
    std::unique_lock<std::mutex> lock(inbox.mu);
    inbox.cv.wait(lock, [&] { return !inbox.frames.empty(); });
    Frame frame = std::move(inbox.frames.front());
    inbox.frames.pop_front();
    return frame;
}

// The standard output and error the host passed with a request become this process's.
void TakeStdio(const std::vector<int>& fds, size_t from)
{
    for (size_t i = from; i < fds.size() && i - from < 2; ++i) {
        dup2(fds[i], static_cast<int>(1 + i - from));
    }
}

void CloseAll(const std::vector<int>& fds)
{
    for (int fd : fds) {
        close(fd);
    }
}

void Answer(const std::string& frame)
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (!SendFrame(kDeviceSocketFd, frame, {})) {
        _exit(0);
    }
}

void AnswerReply(int32_t status, const std::string& why, uint32_t value = 0, bool flag = false,
                 const std::string& data = "")
{
    wire::Reply reply;
    reply.status = status;
    reply.why = why;
    reply.value = value;
    reply.flag = flag;
    reply.data = data;
    Answer(wire::Encode(wire::kReply, reply));
}

struct Loaded {
    LoadedObject object;
    std::map<std::string, void*> functions;
};
std::map<uint64_t, Loaded> g_loaded;

// While an object loads or unloads: a crash in the loader, a constructor or a destructor ends this
// process, and the signal that ends it is what the host reports, so no handler (a sanitizer's, or
// the fault handler's chain to it) may turn it into an exit status first.
class PlainCrashSignals {
public:
    PlainCrashSignals()
    {
        struct sigaction plain;
        std::memset(&plain, 0, sizeof(plain));
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kSignals[i], &plain, &saved_[i]);
        }
    }
    ~PlainCrashSignals()
    {
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kSignals[i], &saved_[i], nullptr);
        }
    }
    PlainCrashSignals(const PlainCrashSignals&) = delete;
    PlainCrashSignals& operator=(const PlainCrashSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
    struct sigaction saved_[kCount];
};

void Load(const Frame& frame)
{
    wire::LoadRequest request;
    if (!wire::Decode(reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(), &request) ||
        frame.fds.empty()) {
        CloseAll(frame.fds);
        AnswerReply(QEL_SIM_ERROR_INVALID_VALUE, "a malformed load request");
        return;
    }
    TakeStdio(frame.fds, 1);
    int objectFd = frame.fds[0];
    // Only bytes the file holds are mapped: a page past its end would fault when read.
    struct stat st;
    const bool fits = fstat(objectFd, &st) == 0 && request.length > 0 &&
                      request.length <= static_cast<uint64_t>(st.st_size);
    void* bytes = fits ? mmap(nullptr, static_cast<size_t>(request.length), PROT_READ, MAP_PRIVATE, objectFd, 0)
                       : MAP_FAILED;
    CloseAll(frame.fds);
    if (bytes == MAP_FAILED) {
        AnswerReply(QEL_SIM_ERROR_RESOURCE, "the device process could not map the kernel object");
        return;
    }
    std::string why;
    ObjectLayout layout;
    Loaded loaded;
    int32_t status = CheckKernelObject(bytes, request.length, &why, &EndingCallNames(), &layout);
    if (status == 0) {
        PlainCrashSignals plain;
        status = LoadForLaunches(bytes, request.length, layout, false, 0, request.sandbox, request.binary,
                                 &loaded.object, &why);
    }
    munmap(bytes, static_cast<size_t>(request.length));
    if (status == 0) {
        g_loaded[request.binary] = loaded;
    }
    AnswerReply(status, why);
}

void Unload(const Frame& frame)
{
    TakeStdio(frame.fds, 0);
    CloseAll(frame.fds);
    wire::BinaryRequest request;
    int32_t status = 0;
    std::string why;
    if (wire::Decode(reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(), &request)) {
        auto it = g_loaded.find(request.binary);
        if (it != g_loaded.end()) {
            const LoadedObject object = it->second.object;
            g_loaded.erase(it);
            // The destructors run under the loader's filter, on a thread of its own like the load.
            PlainCrashSignals plain;
            Refused refused;
            if (!request.sandbox) {
                UnloadForLaunches(object);
            } else if (!RunUnderLoaderFilter([&] { UnloadForLaunches(object); }, &refused, &why)) {
                status = QEL_SIM_ERROR_RESOURCE;
                why = "the unload could not be put under the system-call filter: " + why;
                UnloadForLaunches(object);
            } else if (refused.number >= 0) {
                status = QEL_SIM_ERROR_KERNEL_SYSCALL;
                why = LoaderRefusalText(refused, false);
            }
        }
    }
    AnswerReply(status, why);
}

void Find(const Frame& frame)
{
    CloseAll(frame.fds);
    wire::FindRequest request;
    if (!wire::Decode(reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(), &request)) {
        AnswerReply(QEL_SIM_ERROR_INVALID_VALUE, "a malformed lookup request");
        return;
    }
    auto it = g_loaded.find(request.binary);
    if (it == g_loaded.end()) {
        AnswerReply(QEL_SIM_ERROR_UNKNOWN_HANDLE, "the binary is not loaded in the device process");
        return;
    }
    void* fn = nullptr;
    std::string why;
    int32_t status = FindDeviceFunction(it->second.object.handle, request.function.c_str(), &fn, &why);
    uint32_t params = 0;
    bool declares = false;
    std::string signature;
    if (status == 0) {
        it->second.functions[request.function] = fn;
        declares = DeclaredParamCount(it->second.object.handle, request.function.c_str(), &params);
        (void)DeclaredSignatureBytes(it->second.object.handle, request.function.c_str(), &signature);
    }
    AnswerReply(status, why, params, declares, signature);
}

// The data ranges of the device allocations that this process has opened, by start.
std::map<uintptr_t, uint64_t> g_open;

void FollowMemoryTable(const wire::LaunchRequest& request)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::map<uintptr_t, uint64_t> wanted;
    for (const Allocation& a : request.allocations) {
        if (a.device && a.size > 0 && a.mappingBytes > 2 * page) {
            wanted[reinterpret_cast<uintptr_t>(a.mapping) + page] = a.mappingBytes - 2 * page;
        }
    }
    for (const auto& entry : g_open) {
        auto it = wanted.find(entry.first);
        if (it == wanted.end() || it->second != entry.second) {
            OpenDeviceRange(entry.first, entry.second, false);
        }
    }
    for (const auto& entry : wanted) {
        auto it = g_open.find(entry.first);
        if (it == g_open.end() || it->second != entry.second) {
            OpenDeviceRange(entry.first, entry.second, true);
        }
        if (request.checkInit) {
            InitCheckApplyProtections(entry.first, entry.second);
        }
    }
    g_open.swap(wanted);
    static uint64_t opened = 0;  // the control area is opened once: it lives as long as the arena
    if (request.control != 0 && request.control != opened) {
        OpenDeviceRange(static_cast<uintptr_t>(request.control), DeviceControlBytes(), true);
        opened = request.control;
    }
    std::lock_guard<std::mutex> lock(StateLock());
    DeviceMemory().Adopt(request.allocations, static_cast<uintptr_t>(request.control));
}

void RunOne(const Frame& frame)
{
    TakeStdio(frame.fds, 0);
    CloseAll(frame.fds);
    wire::LaunchRequest request;
    wire::LaunchReply reply;
    reply.epochNs = ProfileEpochNs();
    if (!wire::Decode(reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(), &request)) {
        reply.status = QEL_SIM_ERROR_INVALID_VALUE;
        reply.why = "a malformed launch request";
        Answer(wire::Encode(reply));
        return;
    }
    Launch launch;
    launch.name = request.name;
    launch.binary = request.binary;
    launch.blockDim = request.blockDim;
    launch.slots = std::move(request.slots);
    launch.checkBounds = request.checkBounds;
    launch.readOnlyParams = request.readOnlyParams;
    launch.outputTypes = request.outputTypes;
    launch.sandbox = request.sandbox;
    auto it = g_loaded.find(request.binary);
    if (it != g_loaded.end()) {
        auto fn = it->second.functions.find(request.function);
        launch.fn = fn != it->second.functions.end() ? fn->second : nullptr;
    }
    if (launch.fn == nullptr) {
        reply.status = QEL_SIM_ERROR_UNKNOWN_STUB;
        reply.why = "kernel " + Printable(request.name.c_str()) + ": its function is not loaded in the device process";
        Answer(wire::Encode(reply));
        return;
    }
    FollowMemoryTable(request);
    // A cancel belongs to the launch it came during; the host fails later launches itself.
    ClearCancel();
    {
        // The host's limit, so that a launch stopped by it names where the limit came from.
        std::lock_guard<std::mutex> lock(StateLock());
        (void)SetLaunchTimeout(request.timeoutSetByHost ? static_cast<int64_t>(request.timeoutSeconds) : -1);
    }
    ProfileConfigure(request.profiling ? "device process" : "");
    reply.status = request.checkOrder
                       ? RunLaunchInBothOrders(launch, request.timeoutSeconds, request.schedule, request.checkPrint,
                                               &reply.why)
                       : RunLaunch(launch, request.timeoutSeconds, request.schedule, request.checkPrint, &reply.why);
    if (request.profiling) {
        reply.spans = ProfileTakeSpans();
        ProfileConfigure("");
    }
    reply.blocksLeftRunning = BlocksLeftRunning() > 0;
    reply.findings = TakeFindings();
    Answer(wire::Encode(reply));
}

// glibc works out how many malloc arenas it allows the first time a thread wants one more than 8,
// by reading /sys/devices/system/cpu/online: that would be on a block thread, where the filter
// refuses it (and names the kernel for an allocation). Its own default, set now, leaves nothing to
// work out then; a limit the user set stays.
void FixMallocArenaLimit()
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr)) {
        return;
    }
    const int perCore = sizeof(long) == 4 ? 2 : 8;
    (void)mallopt(M_ARENA_MAX, perCore * get_nprocs());
}

}  // namespace
}  // namespace qel_sim

using namespace qel_sim;

extern "C" int qelSimDeviceServe(int argc, char** argv)
{
    // A kernel's crash is an expected outcome here: it must leave no core file behind. Ctrl-C is
    // the host's to handle (it cancels the launch); the device process must not die of it first.
    struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    wire::Reply ready;
    // Standard output gets its buffer now: glibc would ask the system about the descriptor at the
    // first print, on a block thread, where the filter refuses it.
    static char outBuffer[BUFSIZ];
    std::setvbuf(stdout, outBuffer, isatty(1) ? _IOLBF : _IOFBF, sizeof(outBuffer));
    // A device program linked with AddressSanitizer (qel_sim_device_asan): its report is caught
    // before any filter is taken.
    PrepareSanitizedDevice(kDeviceLastWordsFd, kDeviceReportFd);
    ready.why = SandboxAvailable();
    ready.flag = ready.why.empty();
    FixMallocArenaLimit();
    char* end = nullptr;
    unsigned long long at = argc >= 2 ? std::strtoull(argv[1], &end, 16) : 0;
    if (argc < 2 || end == argv[1] || *end != '\0') {
        ready.status = QEL_SIM_ERROR_INVALID_VALUE;
        ready.why = "the device process was started without the arena's address";
    } else if (!AttachDeviceArena(kDeviceArenaFd, static_cast<uintptr_t>(at), &ready.why)) {
        ready.status = QEL_SIM_ERROR_RESOURCE;
    }
    if (!SendFrame(kDeviceSocketFd, wire::Encode(wire::kReady, ready), {}) || ready.status != 0) {
        return 1;
    }
    // Requests are read from now on, so the first (the host sends its load as soon as it is told the
    // process is ready) waits in the inbox while the filters are built, not for a reader started
    // after them: under load a new thread's first run came late, and the load with it.
    std::thread(ReadRequests).detach();
    if (ready.flag) {
        PrepareSandbox();
    }
    InitCheckAttach();
    EnsureFaultHandlers();
    for (;;) {
        Frame frame = NextRequest();
        switch (frame.header.type) {
            case wire::kLoad: Load(frame); break;
            case wire::kUnload: Unload(frame); break;
            case wire::kFind: Find(frame); break;
            case wire::kLaunch: RunOne(frame); break;
            default:
                CloseAll(frame.fds);
                AnswerReply(QEL_SIM_ERROR_INVALID_VALUE, "an unknown request");
                break;
        }
    }
}
