// The rt* calls of the CPU-simulated device (rt.h) and the simulator's control calls
// (qel_sim_control.h). Each call takes the one state lock for its whole duration, except
// rtStreamSynchronize, which lets go of it while the blocks of its launches run. Each call is
// counted for QEL_SIM_FAIL and traced as one line after it has done its work.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_profile.h"
#include "api/sim_runtime.h"
#include "checks/sim_findings.h"
#include "checks/sim_init_check.h"
#include "checks/sim_order_check.h"
#include "checks/sim_sanitizer.h"
#include "device/sim_device.h"
#include "device/sim_wire.h"
#include "launch/sim_exec.h"
#include "launch/sim_exit.h"
#include "launch/sim_params.h"
#include "launch/sim_schedule.h"
#include "memory/sim_memory.h"
#include "object/sim_debug_info.h"
#include "object/sim_elf_check.h"
#include "object/sim_loader.h"
#include "runtime/qel_sim_control.h"
#include "runtime/rt.h"

namespace qel_sim {
namespace {

// Handles are tokens, never addresses: they cannot be dereferenced (non-canonical on x86-64 and
// unmapped on aarch64) and a destroyed handle is never handed out again.
constexpr uintptr_t kStreamTokens = 0x5157000000000000ull;
// Stream and binary tokens draw on the same counter, nextToken, in steps of 16, and differ in
// their high bits, so a stream handle passed where a binary is expected is not found. With
// nextToken at 1, a binary gets 0x5142000000000010.
constexpr uintptr_t kBinaryTokens = 0x5142000000000000ull;
constexpr uint32_t kMaxBlocks = 1024;
// Counted in slots of 8 bytes, so the largest argument block is 1024 bytes. ArgsText applies the
// same bound before it reads the block, because it runs ahead of the checks in rtKernelLaunch.
constexpr uint32_t kMaxArgSlots = 128;
// Used as the limit of strnlen, so a name that fills it counts as too long: 1023 bytes pass, 1024
// do not.
constexpr size_t kMaxNameBytes = 1024;
constexpr uint64_t kMaxObjectBytes = 1ull << 30;

// Work waiting for rtStreamSynchronize: rtKernelLaunch appends at the back and nothing runs until
// the stream is synchronized.
struct Stream {
    // The number in trace names such as "s1". It starts again at 1 after a device reset, unlike
    // the token that the stream is keyed by.
    uint32_t serial = 0;
    std::deque<Launch> queue;
};

// One registered kernel object. Where it was loaded is decided once, at registration; its
// functions and their launches copy that choice, so they run in the process that holds the code.
struct Binary {
    uint32_t serial = 0;
    bool isolated = false;  // loaded in the device process, which the handle names it to
    LoadedObject loaded;    // otherwise: loaded here
};

// Releases the object on whichever side loaded it but leaves the map entry to the caller, which
// erases it afterwards. Functions and queued launches that refer to the object have to be gone
// before this runs, since they may hold addresses inside it.
void Unload(uintptr_t token, Binary& binary)
{
    ForgetKernelObject(token);
    if (binary.isolated) {
        DeviceUnload(token, SandboxEnabled(), LaunchTimeoutSeconds());
    } else {
        UnloadForLaunches(binary.loaded);
    }
}

// What a host stub stands for, keyed in Device::functions by the stub's address. rtKernelLaunch
// copies the fields into the launch, so a launch in a queue does not depend on this entry any
// more.
struct Function {
    std::string name;
    // Stays null for an isolated binary, where the function is found by its name in the device
    // process instead.
    void* fn = nullptr;
    // The token of the owning binary, by which rtDevBinaryUnRegister finds the stubs it has to
    // remove.
    uintptr_t binary = 0;
    bool isolated = false;
    std::string function;  // the device function's name, for the device process
    bool declaresParams = false;  // the object declares how many parameters fn takes
    // Has a meaning only when declaresParams is set; otherwise it is 0 and the launch skips the
    // count check.
    uint32_t params = 0;
    std::vector<QelSimParamRecord> signature;  // what each parameter is, when declared and readable
};

// The state behind the rt* calls, guarded by StateLock. The maps are keyed by the handle tokens,
// or by the stub address, so a handle is checked by looking it up and is never dereferenced.
struct Device {
    bool selected = false;
    Memory memory;
    std::map<uintptr_t, Stream> streams;
    std::map<uintptr_t, Binary> binaries;
    std::map<const void*, Function> functions;
    uint32_t nextStream = 1;
    uint32_t nextBinary = 1;
    // Shared by streams and binaries and left alone by rtDeviceReset. That is what keeps a handle
    // from before a reset from matching an object created after it.
    uint64_t nextToken = 1;
    // Counts the resets that went through; injected failures and refusals of a wrong device number
    // return before it is raised.
    uint64_t resets = 0;
    // What the latest reset found still allocated, kept for qelSimGetCounts because the
    // allocations themselves are gone by then.
    uint64_t lastLeakedDevice = 0;
    uint64_t lastLeakedHost = 0;
};

// Creation on first use is thread-safe by the language, but the contents are not protected here:
// callers hold StateLock while they read or change them.
Device& TheDevice()
{
    static Device* device = new Device();  // never destroyed: static destructors may still call in
    return *device;
}

// Runs before the handle has been checked, so an unknown one gives "?" rather than a failure. The
// name uses the serial, which keeps trace lines the same from run to run where raw tokens would
// depend on earlier resets.
std::string StreamName(const Device& device, const void* stream)
{
    if (stream == nullptr) {
        return "null";
    }
    auto it = device.streams.find(reinterpret_cast<uintptr_t>(stream));
    return it == device.streams.end() ? "?" : "s" + std::to_string(it->second.serial);
}

std::string BinaryName(const Device& device, const void* handle)
{
    if (handle == nullptr) {
        return "null";
    }
    auto it = device.binaries.find(reinterpret_cast<uintptr_t>(handle));
    return it == device.binaries.end() ? "?" : "b" + std::to_string(it->second.serial);
}

// Emits the trace line and, for a refusal, the reason on standard error, where qelSimLastFailure
// also finds it; returns status.
int32_t Finish(TraceLine& line, const char* call, int32_t status, const std::string& why)
{
    // A failure without a reason is still traced and returned, but prints no complaint.
    if (status != 0 && !why.empty()) {
        Complain(call, why);
    }
    // A success stores the empty string, so a reason from an earlier call does not outlive the
    // next call that succeeds.
    SetLastFailure(status != 0 ? why : std::string());
    line.Emit(status);
    return status;
}

// A failure that QEL_SIM_FAIL injected; CountCall has set its reason.
int32_t Injected(TraceLine& line, int32_t status)
{
    // Finish is not used here, because its SetLastFailure would overwrite the reason that
    // CountCall has just stored.
    line.Result("injected", 1);
    line.Emit(status);
    return status;
}

// Fills in `why` only when it returns false, so the caller can pass the string straight on to
// Finish.
bool NeedDevice(const Device& device, std::string* why)
{
    if (!device.selected) {
        *why = "no device is selected; call rtSetDevice(0) first";
        return false;
    }
    return true;
}

bool KnownMagic(uint32_t magic)
{
    return magic == RT_DEV_BINARY_MAGIC_ELF_AIVEC || magic == RT_DEV_BINARY_MAGIC_ELF_AICUBE ||
           magic == RT_DEV_BINARY_MAGIC_ELF;
}

// The 8 bytes of a slot, lowest address first.
std::string SlotHex(const uint8_t* bytes, size_t n)
{
    // The digits follow memory order, not the order of a written number: on a little-endian
    // machine a slot holding 0x1234 comes out as 3412000000000000.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Describes the argument block for the trace line before rtKernelLaunch has checked it, so it
// copes with null, oversized and ragged blocks by itself. The bytes it does read, up to argsSize,
// must be readable. Slots are separated by commas.
std::string ArgsText(const Memory& memory, const void* args, uint32_t argsSize)
{
    if (args == nullptr) {
        return "null";
    }
    // An oversized block is not read at all; rtKernelLaunch refuses it later with the size in the
    // message.
    if (argsSize > kMaxArgSlots * 8) {
        return "?";
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(args);
    std::string out;
    for (uint32_t at = 0; at < argsSize; at += 8) {
        if (!out.empty()) {
            out += ',';
        }
        // The last piece may be short: a block of 20 bytes is shown as pieces of 8, 8 and 4.
        // Copying n bytes into a zeroed slot keeps the read inside the block.
        size_t n = argsSize - at < 8 ? argsSize - at : 8;
        uint64_t slot = 0;
        std::memcpy(&slot, bytes + at, n);
        uintptr_t p = static_cast<uintptr_t>(slot);
        // A piece shorter than 8 bytes cannot hold a whole pointer, so it is not looked up and
        // falls through to plain hex.
        const Allocation* a = n == 8 ? memory.Find(p) : nullptr;
        // Testing p against 0 keeps a zero argument from being shown as the control area should
        // ControlAddress itself be 0.
        if (n == 8 && p != 0 && p == memory.ControlAddress()) {
            out += "c2c";
        } else if (a != nullptr && a->device) {
            // Device pointers are shown by their name in Memory, which reads better than an
            // address that changes between runs. Host pointers and plain values go to the hex
            // branch.
            out += memory.Name(p);
        } else {
            out += SlotHex(bytes + at, n);
        }
    }
    return out;
}

// Drops the queued launches that call into `binary`; returns how many.
size_t DropLaunchesOf(Device& device, uintptr_t binary)
{
    // Looks through the queues of all streams, since launches of one binary may wait on several of
    // them. The others keep their order.
    size_t dropped = 0;
    for (auto& entry : device.streams) {
        std::deque<Launch>& queue = entry.second.queue;
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->binary == binary) {
                // erase returns the element after the removed one, so the iterator must not be
                // advanced in this branch as well.
                it = queue.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
    }
    return dropped;
}

// The common part of rtMalloc and rtMallocHost; caller holds the state lock.
rtError_t Allocate(const char* call, bool device, void** ptr, uint64_t size, TraceLine& line)
{
    // The call is counted before its arguments are checked, so calls that would be refused also
    // count towards QEL_SIM_FAIL. Any status other than 0 ends the call here, before memory is
    // touched.
    if (int32_t injected = CountCall(call)) {
        return Injected(line, injected);
    }
    std::string why;
    Device& d = TheDevice();
    if (!NeedDevice(d, &why)) {
        return Finish(line, call, QEL_SIM_ERROR_NO_DEVICE, why);
    }
    if (ptr == nullptr) {
        return Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE, "the pointer slot is null");
    }
    void* out = nullptr;
    // Bounds and init checking are asked for on device memory alone; a host allocation passes
    // false for both whatever QEL_SIM_CHECK says.
    int32_t status =
        d.memory.Allocate(device, size, device && BoundsCheckEnabled(), device && InitCheckEnabled(), &out, &why);
    // On failure the caller's pointer slot keeps its old value; it is written only after the
    // allocation has succeeded.
    if (status != 0) {
        return Finish(line, call, status, why);
    }
    *ptr = out;
    line.Result("ptr", d.memory.Name(reinterpret_cast<uintptr_t>(out)));
    return Finish(line, call, 0, "");
}

// rtFree and rtFreeHost.
rtError_t Release(const char* call, bool device, void* ptr)
{
    // Takes the state lock itself, unlike Allocate, whose callers already hold it. The mutex is
    // not recursive, so a caller that held it would deadlock here.
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line(call);
    // The name is looked up before Free, while the allocation is still known to Memory.
    line.Arg("ptr", d.memory.Name(reinterpret_cast<uintptr_t>(ptr)));
    if (int32_t injected = CountCall(call)) {
        return Injected(line, injected);
    }
    // The two kinds differ on null: rtFree(nullptr) succeeds and does nothing, while
    // rtFreeHost(nullptr) is refused as an invalid value.
    if (ptr == nullptr) {
        return device ? Finish(line, call, 0, "")
                      : Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE, "the pointer is null");
    }
    std::string why;
    // Finish takes `why` by reference and runs after its arguments have been evaluated, so it sees
    // the text that Free writes in the same expression.
    return Finish(line, call, d.memory.Free(device, reinterpret_cast<uintptr_t>(ptr), &why), why);
}

}  // namespace

// One mutex for the whole runtime state, allocated once and never destroyed, so that calls made
// during static destruction still find it. It is not recursive: code that runs under it must not
// call an rt* function that locks it again.
std::mutex& StateLock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// Hands out a reference without taking the lock. The calls below change this memory under
// StateLock, so a user of the reference has to respect the same lock.
Memory& DeviceMemory()
{
    return TheDevice().memory;
}

}  // namespace qel_sim

using namespace qel_sim;

extern "C" {

// The number is checked and traced but stored nowhere, so it has no effect on later calls. tsId is
// unsigned, which leaves the upper bound as the one to test.
rtError_t rtSetTSDevice(uint32_t tsId)
{
    // The lock comes first because CountCall requires it. The trace line is then built before
    // counting, so that an injected failure is traced with its arguments too; the other rt* calls
    // follow the same order.
    std::lock_guard<std::mutex> lock(StateLock());
    TraceLine line("rtSetTSDevice");
    line.Arg("tsId", tsId);
    if (int32_t injected = CountCall("rtSetTSDevice")) {
        return Injected(line, injected);
    }
    if (tsId > 1) {
        return Finish(line, "rtSetTSDevice", QEL_SIM_ERROR_INVALID_DEVICE,
                      "task scheduler " + std::to_string(tsId) + " does not exist (there are 0 and 1)");
    }
    return Finish(line, "rtSetTSDevice", 0, "");
}

rtError_t rtSetDevice(int32_t device)
{
    std::lock_guard<std::mutex> lock(StateLock());
    TraceLine line("rtSetDevice");
    line.ArgSigned("device", device);
    if (int32_t injected = CountCall("rtSetDevice")) {
        return Injected(line, injected);
    }
    if (device != 0) {
        return Finish(line, "rtSetDevice", QEL_SIM_ERROR_INVALID_DEVICE,
                      "device " + std::to_string(device) + " does not exist (the simulated device is 0)");
    }
    // Selecting the device again while it is selected is accepted and leaves memory, streams and
    // binaries as they are.
    TheDevice().selected = true;
    // This call reports success whatever state the device process is in. Whether kernels can use
    // it is asked later, by DeviceProcessReady in rtDevBinaryRegister.
    DeviceProcessPrepare();
    // A cancel belongs to the run it interrupted: one that came in after that run's reset is dropped.
    ClearCancel();
    return Finish(line, "rtSetDevice", 0, "");
}

// Brings the device back to its unselected state. Leftovers are released and reported but are no
// error: the status is still 0. It does not ask for a selected device, so a second reset in a row
// also succeeds and counts.
rtError_t rtDeviceReset(int32_t device)
{
    std::lock_guard<std::mutex> lock(StateLock());
    TraceLine line("rtDeviceReset");
    line.ArgSigned("device", device);
    if (int32_t injected = CountCall("rtDeviceReset")) {
        return Injected(line, injected);
    }
    if (device != 0) {
        return Finish(line, "rtDeviceReset", QEL_SIM_ERROR_INVALID_DEVICE,
                      "device " + std::to_string(device) + " does not exist (the simulated device is 0)");
    }
    Device& d = TheDevice();
    // Counted before the maps are cleared, for the complaint and the trace line further down.
    uint64_t streams = d.streams.size();
    uint64_t binaries = d.binaries.size();
    // Streams and functions go before the binaries are unloaded, because queued launches and
    // registered stubs may hold function addresses inside the loaded objects.
    d.streams.clear();
    d.functions.clear();
    for (auto& entry : d.binaries) {
        Unload(entry.first, entry.second);
    }
    d.binaries.clear();
    uint64_t leakedDevice = 0;
    uint64_t leakedHost = 0;
    d.memory.ReleaseAll(&leakedDevice, &leakedHost);
    d.lastLeakedDevice = leakedDevice;
    d.lastLeakedHost = leakedHost;
    d.resets++;
    d.selected = false;
    ClearCancel();
    // The visible numbers start again, so the first stream after a reset is "s1" once more.
    // nextToken is left alone on purpose of uniqueness: the new "s1" has another token, and the
    // old handle stays unknown.
    d.nextStream = 1;
    d.nextBinary = 1;
    if (leakedDevice + leakedHost + streams + binaries > 0) {
        Complain("rtDeviceReset", "returned what was still live: " + std::to_string(leakedDevice) +
                                      " device and " + std::to_string(leakedHost) + " host allocations, " +
                                      std::to_string(streams) + " streams, " + std::to_string(binaries) +
                                      " binaries");
    }
    line.Result("leakedStreams", streams).Result("leakedBinaries", binaries);
    line.Result("leakedDevice", leakedDevice).Result("leakedHost", leakedHost);
    // The trace line is emitted before ProfileWrite, so that whatever it adds to the timeline is
    // part of the file written for this reset.
    Finish(line, "rtDeviceReset", 0, "");
    ProfileWrite();
    return 0;
}

// moduleId is traced and otherwise unused. Host memory also needs a selected device, since
// Allocate checks that for both kinds.
rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId)
{
    std::lock_guard<std::mutex> lock(StateLock());
    TraceLine line("rtMallocHost");
    line.Arg("size", size).Arg("moduleId", moduleId);
    return Allocate("rtMallocHost", false, hostPtr, size, line);
}

// The memory type appears in the trace line only; Allocate is not told of it, so the types share
// one kind of device memory.
rtError_t rtMalloc(void** devPtr, uint64_t size, rtMemType_t type, uint16_t moduleId)
{
    std::lock_guard<std::mutex> lock(StateLock());
    TraceLine line("rtMalloc");
    line.Arg("size", size).Arg("type", type).Arg("moduleId", moduleId);
    return Allocate("rtMalloc", true, devPtr, size, line);
}

rtError_t rtFreeHost(void* hostPtr)
{
    return Release("rtFreeHost", false, hostPtr);
}

rtError_t rtFree(void* devPtr)
{
    return Release("rtFree", true, devPtr);
}

// Checks both ends before a byte moves: the device side has to lie inside a device allocation,
// while the host side is checked as far as the runtime knows it. After that it tells the memory
// and init bookkeeping about the access and copies.
rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, rtMemcpyKind_t kind)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    uintptr_t to = reinterpret_cast<uintptr_t>(dst);
    uintptr_t from = reinterpret_cast<uintptr_t>(src);
    TraceLine line("rtMemcpy");
    line.Arg("dst", d.memory.Name(to)).Arg("destMax", destMax).Arg("src", d.memory.Name(from)).Arg("count", count);
    line.Arg("kind", kind == RT_MEMCPY_HOST_TO_DEVICE   ? std::string("h2d")
                     : kind == RT_MEMCPY_DEVICE_TO_HOST ? std::string("d2h")
                                                        : std::to_string(static_cast<int64_t>(kind)));
    if (int32_t injected = CountCall("rtMemcpy")) {
        return Injected(line, injected);
    }
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_NO_DEVICE, why);
    }
    // Null is refused even for a count of 0, before the capacity and the kind are looked at.
    if (dst == nullptr || src == nullptr) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_INVALID_VALUE, "null source or destination");
    }
    if (count > destMax) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_INVALID_VALUE,
                      "count " + std::to_string(count) + " is above the capacity " + std::to_string(destMax));
    }
    if (kind != RT_MEMCPY_HOST_TO_DEVICE && kind != RT_MEMCPY_DEVICE_TO_HOST) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_INVALID_VALUE,
                      "unknown copy kind " + std::to_string(static_cast<int64_t>(kind)));
    }
    // From here on the two pointers are named by side rather than by direction, so one set of
    // checks serves both copy kinds.
    bool toDevice = kind == RT_MEMCPY_HOST_TO_DEVICE;
    uintptr_t devicePtr = toDevice ? to : from;
    uintptr_t hostPtr = toDevice ? from : to;
    if (!d.memory.RangeInside(true, devicePtr, count, &why)) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_BAD_ADDRESS, why);
    }
    // Find gives null for memory that did not come from this runtime, such as a stack buffer or a
    // std::vector. Such a pointer is accepted as host memory without a range check, as its size is
    // not known here.
    const Allocation* host = d.memory.Find(hostPtr);
    // Catches a copy whose kind does not fit its pointers, such as a device-to-host copy with
    // device memory as its destination.
    if (host != nullptr && host->device) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_BAD_ADDRESS,
                      d.memory.Name(hostPtr) + " is device memory, but the kind copies " +
                          (toDevice ? "from" : "to") + " the host");
    }
    if (host != nullptr && !d.memory.RangeInside(false, hostPtr, count, &why)) {
        return Finish(line, "rtMemcpy", QEL_SIM_ERROR_BAD_ADDRESS, why);
    }
    // An empty copy succeeds without touching the bookkeeping. It also keeps the warning below
    // from computing an end of to - 1 on an empty range.
    if (count > 0) {
        const Allocation* a = d.memory.Find(devicePtr);
        // Inside this block `from` and `to` are byte offsets from devicePtr and hide the two
        // addresses of the same names above. `to` is exclusive: for 0 and 4096 the warning names
        // the bytes at offsets 0 to 4095.
        uint64_t from = 0;
        uint64_t to = 0;
        // Asked only for a copy back from an allocation described as an output (role 1), as other
        // device memory may rightly hold bytes that no kernel wrote. The result is a warning and
        // the copy still goes ahead.
        if (!toDevice && a != nullptr && a->described && a->role == 1 &&
            InitCheckUnwritten(devicePtr, count, &from, &to)) {
            // A warning: an output that a kernel fills only where it has something to say (bins of a
            // histogram on zeros the launch layer set) is correct.
            WriteFindings("rtMemcpy", {Finding{FindingKind::kWarning,
                                               "the copy back of " + Memory::Title(*a) + " reads " +
                                                   d.memory.Name(devicePtr + from) + " to " +
                                                   d.memory.Name(devicePtr + to - 1) +
                                                   ", which no kernel wrote (QEL_SIM_CHECK=init, page granularity)"}});
        }
        // Memory is told of the access before the bytes move, in the direction seen from the
        // device: a copy to the device writes it and a copy back reads it.
        if (toDevice) {
            d.memory.WillWrite(devicePtr, count);
        } else {
            d.memory.WillRead(devicePtr);
        }
        // Called for both directions, and after InitCheckUnwritten has been asked, so that the
        // question above is answered from the state before this copy.
        InitCheckWritten(devicePtr, count);
        // The copy itself can still fail after the checks above have passed; its status and reason
        // are then returned as the call's own.
        const int32_t status = toDevice ? d.memory.CopyToDevice(devicePtr, src, count, &why)
                                        : d.memory.CopyFromDevice(dst, devicePtr, count, &why);
        if (status != 0) {
            return Finish(line, "rtMemcpy", status, why);
        }
    }
    return Finish(line, "rtMemcpy", 0, "");
}

// The fill is done directly by this process on the device address, so the range has to be checked
// in full first. A count of 0 changes nothing.
rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    uintptr_t p = reinterpret_cast<uintptr_t>(devPtr);
    TraceLine line("rtMemset");
    line.Arg("dst", d.memory.Name(p)).Arg("destMax", destMax).Arg("value", value).Arg("count", count);
    if (int32_t injected = CountCall("rtMemset")) {
        return Injected(line, injected);
    }
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, "rtMemset", QEL_SIM_ERROR_NO_DEVICE, why);
    }
    if (count > destMax) {
        return Finish(line, "rtMemset", QEL_SIM_ERROR_INVALID_VALUE,
                      "count " + std::to_string(count) + " is above the capacity " + std::to_string(destMax));
    }
    if (!d.memory.RangeInside(true, p, count, &why)) {
        return Finish(line, "rtMemset", QEL_SIM_ERROR_BAD_ADDRESS, why);
    }
    if (count > 0) {
        // Both notices come before the memset, as in rtMemcpy: the memory bookkeeping learns of
        // the write before this process stores into the range.
        d.memory.WillWrite(p, count);
        InitCheckWritten(p, count);
        // Only the low byte of the value is used, as with the standard memset: 0x1FF fills the
        // range with 0xFF.
        std::memset(devPtr, static_cast<int>(value & 0xFFu), static_cast<size_t>(count));
    }
    return Finish(line, "rtMemset", 0, "");
}

rtError_t rtStreamCreate(rtStream_t* stream, int32_t priority)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line("rtStreamCreate");
    // The priority is shown in the trace and has no further effect; streams are not ordered by it.
    line.ArgSigned("priority", priority);
    if (int32_t injected = CountCall("rtStreamCreate")) {
        return Injected(line, injected);
    }
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, "rtStreamCreate", QEL_SIM_ERROR_NO_DEVICE, why);
    }
    if (stream == nullptr) {
        return Finish(line, "rtStreamCreate", QEL_SIM_ERROR_INVALID_VALUE, "the stream slot is null");
    }
    // The counter moves on with each token: with nextToken at 3 the handle is 0x5157000000000030
    // and the next token uses 4. The indexing below therefore creates a new entry and cannot hit
    // an existing stream.
    uintptr_t token = kStreamTokens + 16 * d.nextToken++;
    Stream& s = d.streams[token];
    s.serial = d.nextStream++;
    *stream = reinterpret_cast<rtStream_t>(token);
    line.Result("stream", "s" + std::to_string(s.serial));
    return Finish(line, "rtStreamCreate", 0, "");
}

rtError_t rtStreamDestroy(rtStream_t stream)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line("rtStreamDestroy");
    line.Arg("stream", StreamName(d, stream));
    if (int32_t injected = CountCall("rtStreamDestroy")) {
        return Injected(line, injected);
    }
    auto it = d.streams.find(reinterpret_cast<uintptr_t>(stream));
    if (it == d.streams.end()) {
        return Finish(line, "rtStreamDestroy", QEL_SIM_ERROR_UNKNOWN_STREAM, "unknown stream");
    }
    // Launches still waiting are discarded without running. That is no error, and their number
    // shows in the trace line alone. It is read before erase, which destroys the queue.
    size_t dropped = it->second.queue.size();
    d.streams.erase(it);
    line.Result("dropped", dropped);
    return Finish(line, "rtStreamDestroy", 0, "");
}

// Runs what the stream has queued, in order, on the calling thread's time, and stops at the first
// launch that fails. Errors of a kernel therefore surface here and not in rtKernelLaunch, which
// has long returned 0.
rtError_t rtStreamSynchronize(rtStream_t stream)
{
    // A unique_lock rather than a lock_guard, because the lock is released while the launches run
    // and taken again for the end of the call.
    std::unique_lock<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    std::string name = StreamName(d, stream);
    TraceLine line("rtStreamSynchronize");
    line.Arg("stream", name);
    if (int32_t injected = CountCall("rtStreamSynchronize")) {
        return Injected(line, injected);
    }
    auto it = d.streams.find(reinterpret_cast<uintptr_t>(stream));
    if (it == d.streams.end()) {
        return Finish(line, "rtStreamSynchronize", QEL_SIM_ERROR_UNKNOWN_STREAM, "unknown stream");
    }
    // The queue is moved out while the lock is held, so another thread may add launches to the
    // stream or destroy it during the run. What it adds waits for the next synchronize. The
    // iterator must not be used after the unlock, since the stream may be gone.
    std::deque<Launch> queue;
    queue.swap(it->second.queue);
    // The settings are read once under the lock, so the launches of this call run under the same
    // limit, schedule and checks even if the configuration is reloaded meanwhile.
    uint64_t timeoutSeconds = LaunchTimeoutSeconds();
    Schedule schedule = LaunchSchedule();
    bool checkPrint = PrintCheckEnabled();
    bool checkOrder = OrderCheckEnabled();
    bool checkInit = InitCheckEnabled();
    bool checkBounds = BoundsCheckEnabled();
    std::vector<OutputType> outputTypes = LaunchOutputTypes();
    bool sandbox = SandboxEnabled();
    lock.unlock();

    int32_t status = 0;
    std::string why;
    size_t ran = 0;
    while (!queue.empty() && status == 0) {
        Launch launch = queue.front();
        launch.checkBounds = checkBounds;
        launch.outputTypes = outputTypes;
        // Types from the configuration win over those from the kernel's signature. With output 0
        // configured and outputs 0 and 1 in the signature, only the entry for output 1 is added.
        for (const OutputType& t : launch.signatureTypes) {
            if (std::none_of(outputTypes.begin(), outputTypes.end(),
                             [&](const OutputType& known) { return known.output == t.output; })) {
                launch.outputTypes.push_back(t);
            }
        }
        wire::LaunchRequest request;
        {
            // The memory is shared with other threads' calls, so it is filled and described under
            // a short lock of its own, which ends before the kernel starts.
            std::lock_guard<std::mutex> relock(StateLock());
            d.memory.FillForLaunch();
            if (launch.isolated) {
                request.binary = launch.binary;
                request.function = launch.function;
                request.name = launch.name;
                request.blockDim = launch.blockDim;
                request.slots = launch.slots;
                request.timeoutSeconds = timeoutSeconds;
                request.timeoutSetByHost = LaunchTimeoutSetByHost();
                request.schedule = schedule;
                request.checkPrint = checkPrint;
                request.checkOrder = checkOrder;
                request.checkInit = checkInit;
                request.checkBounds = checkBounds;
                request.readOnlyParams = launch.readOnlyParams;
                request.outputTypes = launch.outputTypes;
                request.profiling = ProfileEnabled();
                request.sandbox = sandbox;
                request.control = d.memory.ControlAddress();
                // The snapshot is taken after FillForLaunch and under the same lock, so the device
                // process gets the allocations as they stand for this launch. An allocation made
                // later is not in the request.
                request.allocations = d.memory.Snapshot();
            }
        }
        if (launch.isolated) {
            // Runs without the state lock, so other rt* calls can proceed while the device process
            // works.
            status = DeviceLaunch(request, &why);
            if (checkInit) {
                // The kernel's writes changed page states there; this process's protections follow.
                std::lock_guard<std::mutex> relock(StateLock());
                for (const Allocation* a : d.memory.DeviceAllocations()) {
                    InitCheckApplyProtections(a->base, a->size);
                }
            }
        } else {
            // The order check replaces the single run by RunLaunchInBothOrders. For an isolated
            // launch the same choice travels in request.checkOrder instead.
            status = checkOrder ? RunLaunchInBothOrders(launch, timeoutSeconds, schedule, checkPrint, &why)
                                : RunLaunch(launch, timeoutSeconds, schedule, checkPrint, &why);
        }
        // The launch is removed and counted whether it succeeded or failed. With three queued and
        // the second failing, the trace says launches=2 and the message speaks of 1 later launch
        // dropped.
        queue.pop_front();
        ++ran;
        // What the launch said is named in the kernel's source, which only this process can read.
        why = ResolveCodeMarks(why);
        // Findings are written after each launch, before the loop looks at the status, so those of
        // a failing launch are not lost.
        WriteFindings("rtStreamSynchronize", TakeFindings());
    }
    // What is left in the local queue is discarded when the call returns; it is not put back on
    // the stream, so the host has to launch it again.
    if (status != 0 && !queue.empty()) {
        why += " (" + std::to_string(queue.size()) + " later launches on " + name + " were dropped)";
    }
    lock.lock();
    line.Result("launches", ran);
    // Only a schedule other than the default shows, so default trace lines stay as they are.
    if (!schedule.Default()) {
        line.Result("schedule", ScheduleName(schedule));
        // The block filter is shown only when the schedule has one.
        if (schedule.filtered) {
            line.Result("blocks", BlockFilterText(schedule));
        }
    }
    return Finish(line, "rtStreamSynchronize", status, why);
}

rtError_t rtGetC2cCtrlAddr(uint64_t* addr, uint32_t* len)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line("rtGetC2cCtrlAddr");
    if (int32_t injected = CountCall("rtGetC2cCtrlAddr")) {
        return Injected(line, injected);
    }
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, "rtGetC2cCtrlAddr", QEL_SIM_ERROR_NO_DEVICE, why);
    }
    if (addr == nullptr || len == nullptr) {
        return Finish(line, "rtGetC2cCtrlAddr", QEL_SIM_ERROR_INVALID_VALUE, "null address or length slot");
    }
    uint32_t length = 0;
    // The area is asked for under the lock and 0 means that it could not be provided; the caller's
    // two slots are then left as they were.
    uintptr_t area = d.memory.ControlArea(&length);
    if (area == 0) {
        return Finish(line, "rtGetC2cCtrlAddr", QEL_SIM_ERROR_OUT_OF_MEMORY, "no memory for the control area");
    }
    *addr = static_cast<uint64_t>(area);
    *len = length;
    // Traced by name instead of by address. ArgsText prints the same "c2c" when the address comes
    // back as a kernel argument, so the two lines can be matched.
    line.Result("addr", "c2c").Result("len", length);
    return Finish(line, "rtGetC2cCtrlAddr", 0, "");
}

// Takes an object through three stages: a check of its bytes, the choice of the process that will
// hold it, and the load there. The handle slot is written and a map entry made only when all of
// them have passed.
rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line("rtDevBinaryRegister");
    // The record is described before it is checked, so a null one needs its own branch here.
    if (bin != nullptr) {
        line.Arg("magic", Hex(bin->magic)).Arg("version", bin->version).Arg("length", bin->length);
    } else {
        line.Arg("bin", "null");
    }
    if (int32_t injected = CountCall("rtDevBinaryRegister")) {
        return Injected(line, injected);
    }
    const char* call = "rtDevBinaryRegister";
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, call, QEL_SIM_ERROR_NO_DEVICE, why);
    }
    if (bin == nullptr || handle == nullptr || bin->data == nullptr) {
        return Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE, "null binary record, data or handle slot");
    }
    if (bin->length == 0 || bin->length > kMaxObjectBytes) {
        return Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE,
                      "an object of " + std::to_string(bin->length) + " bytes (1 to " +
                          std::to_string(kMaxObjectBytes) + " are accepted)");
    }
    if (!KnownMagic(bin->magic)) {
        return Finish(line, call, QEL_SIM_ERROR_BAD_MAGIC, "unknown binary magic " + Hex(bin->magic));
    }
    ObjectLayout layout;
    // The calls a kernel may not make, and what an object built with a sanitizer leaves to its
    // runtime: the same walk of the object's relocations finds both.
    static const std::vector<std::string> names = [] {
        // Built on the first registration and kept for later ones. CheckKernelObject gets this one
        // list, and the loop further down tells the sanitizer names apart from the ending calls.
        std::vector<std::string> all = EndingCallNames();
        all.insert(all.end(), SanitizerImportNames().begin(), SanitizerImportNames().end());
        return all;
    }();
    // Looks at the bytes before anything is loaded, so an object refused here has run none of its
    // constructors. It also fills in the layout used below.
    int32_t status = CheckKernelObject(bin->data, bin->length, &why, &names, &layout);
    if (status != 0) {
        return Finish(line, call, status, why);
    }
    Sanitizer sanitizer = Sanitizer::kNone;
    // Takes the sanitizer's imports out of the layout and notes which sanitizer they belong to.
    // What stays in the list are the imports that have nothing to do with a sanitizer.
    for (auto it = layout.imports.begin(); it != layout.imports.end();) {
        const Sanitizer s = SanitizerOfImport(it->name);
        if (s == Sanitizer::kNone) {
            ++it;
            continue;
        }
        // std::max compares the enumerators by value, so their order in the enum decides which
        // sanitizer is kept when an object imports names of more than one. A reordering there
        // would change the choice here.
        sanitizer = std::max(sanitizer, s);
        it = layout.imports.erase(it);
    }
    Binary binary;
    // The token is drawn before the load because the loader and the device process are given it. A
    // failed load uses it up, which does no harm; the serial is drawn after success, so the
    // visible numbers b1, b2 have no gaps.
    const uintptr_t token = kBinaryTokens + 16 * d.nextToken++;
    binary.isolated = DeviceProcessReady();
    // Such an object cannot run here without its sanitizer's runtime, so it is refused before the
    // load, with a message that tells whether isolation was switched off or could not be had.
    if (!binary.isolated && !ProcessCarries(sanitizer)) {
        return Finish(line, call, QEL_SIM_ERROR_LOAD_FAILED,
                      std::string("the kernel object is built with ") + SanitizerName(sanitizer) +
                          ", whose runtime this process does not carry: such a kernel runs in the device process (" +
                          SanitizerProgram(sanitizer) + "), and kernels run in this process now (" +
                          (IsolationEnabled() ? "the device process could not be started" : "QEL_SIM_ISOLATE=0") + ")");
    }
    if (binary.isolated) {
        // The device process loads it; a constructor that crashes or loops ends that process, not this one.
        int fd = -1;
        // The object goes to the device process as a file descriptor, so it is first written to a
        // memory file. If that fails, its status and reason skip the load and end the call.
        status = ObjectMemoryFile(bin->data, bin->length, &fd, &why);
        if (status == 0) {
            RememberKernelObject(token, fd);
            status = DeviceLoad(token, fd, bin->length, LaunchTimeoutSeconds(), SandboxEnabled(), sanitizer, &why);
        }
    } else {
        // Loading in this process runs the object's constructors here, so the time limit and,
        // unless QEL_SIM_PROBE=0, a trial load apply to it.
        status = LoadForLaunches(bin->data, bin->length, layout, LoadProbeEnabled(), LaunchTimeoutSeconds(), false, token,
                                 &binary.loaded, &why);
        if (status == 0) {
            RememberKernelObject(token, binary.loaded.fd);
        }
    }
    // Also reached when the failure came before RememberKernelObject, in which case there is no
    // entry for the token to drop.
    if (status != 0) {
        ForgetKernelObject(token);
    }
    if (status != 0) {
        return Finish(line, call, status, why);
    }
    binary.serial = d.nextBinary++;
    d.binaries[token] = binary;
    *handle = reinterpret_cast<void*>(token);
    line.Result("handle", "b" + std::to_string(binary.serial));
    return Finish(line, call, 0, "");
}

// Removes whatever refers to the object first, then the object: registered stubs, queued launches,
// the loaded code and last the map entry.
rtError_t rtDevBinaryUnRegister(void* handle)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    TraceLine line("rtDevBinaryUnRegister");
    line.Arg("handle", BinaryName(d, handle));
    if (int32_t injected = CountCall("rtDevBinaryUnRegister")) {
        return Injected(line, injected);
    }
    // The cleanup of a run that failed before registering passes the null handle it never filled;
    // like free(NULL), that is a quiet no-op rather than a refusal on every early failure.
    if (handle == nullptr) {
        return Finish(line, "rtDevBinaryUnRegister", 0, "");
    }
    uintptr_t token = reinterpret_cast<uintptr_t>(handle);
    auto it = d.binaries.find(token);
    if (it == d.binaries.end()) {
        return Finish(line, "rtDevBinaryUnRegister", QEL_SIM_ERROR_UNKNOWN_HANDLE, "unknown handle");
    }
    // Several stubs may belong to one binary, so the whole map is searched. Launching one of them
    // afterwards is refused as an unregistered stub.
    for (auto f = d.functions.begin(); f != d.functions.end();) {
        f = f->second.binary == token ? d.functions.erase(f) : std::next(f);
    }
    // Done before Unload, because a queued launch holds the address or the name of a function in
    // this object. Dropping launches is reported on standard error, yet the call still succeeds.
    size_t dropped = DropLaunchesOf(d, token);
    if (dropped > 0) {
        Complain("rtDevBinaryUnRegister", "dropped " + std::to_string(dropped) +
                                              " queued launches of the unregistered binary");
    }
    // Unload works on the entry in the map, so the erase has to follow it.
    Unload(it->first, it->second);
    d.binaries.erase(it);
    return Finish(line, "rtDevBinaryUnRegister", 0, "");
}

// Ties a host stub address to a function in a registered object. The function is looked up at
// once, in the process that holds the object, so a misspelled name fails here and not at the
// launch.
rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char* stubName, const void* devFunc,
                             uint32_t funcMode)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    const char* call = "rtFunctionRegister";
    const char* functionName = static_cast<const char*>(devFunc);
    // strnlen reads at most kMaxNameBytes, so a name without a terminator is not followed further
    // than that. A null function name is refused, while a null stub name is allowed and replaced
    // by the function name below.
    bool namesOk = functionName != nullptr && strnlen(functionName, kMaxNameBytes) < kMaxNameBytes &&
                   (stubName == nullptr || strnlen(stubName, kMaxNameBytes) < kMaxNameBytes);
    TraceLine line(call);
    line.Arg("handle", BinaryName(d, binHandle));
    // Names that failed the test are shown as "?" and are not read again.
    line.Arg("stubName", namesOk ? Printable(stubName) : "?").Arg("devFunc", namesOk ? Printable(functionName) : "?");
    line.Arg("funcMode", funcMode);
    if (int32_t injected = CountCall(call)) {
        return Injected(line, injected);
    }
    auto it = d.binaries.find(reinterpret_cast<uintptr_t>(binHandle));
    if (it == d.binaries.end()) {
        return Finish(line, call, QEL_SIM_ERROR_UNKNOWN_HANDLE, binHandle == nullptr ? "null handle" : "unknown handle");
    }
    if (stubFunc == nullptr || !namesOk) {
        return Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE,
                      "a null stub or function name, or a name of " + std::to_string(kMaxNameBytes) + " bytes or more");
    }
    void* fn = nullptr;
    std::string why;
    bool declares = false;
    uint32_t params = 0;
    std::string signature;
    int32_t status = 0;
    if (it->second.isolated) {
        // The device process answers the lookup and the declaration questions together; fn stays
        // null, since an address over there means nothing in this process.
        status = DeviceFind(it->first, functionName, &declares, &params, &signature, &why);
    } else {
        status = FindDeviceFunction(it->second.loaded.handle, functionName, &fn, &why);
        // The declaration is read only when the function was found. An object that declares
        // nothing still registers, and its launches go without the count and signature checks.
        declares = status == 0 && DeclaredParamCount(it->second.loaded.handle, functionName, &params);
        if (declares) {
            (void)DeclaredSignatureBytes(it->second.loaded.handle, functionName, &signature);
        }
    }
    if (status != 0) {
        return Finish(line, call, status, why + " in " + BinaryName(d, binHandle));
    }
    // Registering the same stub again reuses its entry, so each field is assigned below to leave
    // nothing of the old function behind. This comes after the lookup, so a failed attempt keeps
    // the earlier registration.
    Function& f = d.functions[stubFunc];
    f.name = stubName != nullptr ? stubName : functionName;
    f.fn = fn;
    f.binary = it->first;
    f.isolated = it->second.isolated;
    f.function = functionName;
    f.declaresParams = declares;
    f.params = params;
    // An empty signature is how rtKernelLaunch knows there is nothing to compare. Clearing covers
    // a missing declaration, one that cannot be decoded and perhaps was filled in part, and the
    // remains of an earlier registration.
    if (!declares || !DecodeDeclaredSignature(signature, params, &f.signature)) {
        f.signature.clear();
    }
    return Finish(line, call, 0, "");
}

// Checks a launch and puts it on the stream's queue; the kernel itself runs in
// rtStreamSynchronize. Since the argument block is copied, the caller may reuse it as soon as this
// returns. smDesc is traced and not passed on.
rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, void* smDesc,
                         rtStream_t stream)
{
    std::lock_guard<std::mutex> lock(StateLock());
    Device& d = TheDevice();
    const char* call = "rtKernelLaunch";
    // Looked up early for the trace line; a stub that is not found is refused further down, after
    // the device and the stream have been checked.
    auto f = d.functions.find(stubFunc);
    TraceLine line(call);
    line.Arg("stub", f == d.functions.end() ? std::string("?") : Printable(f->second.name.c_str()));
    line.Arg("blockDim", blockDim).Arg("args", ArgsText(d.memory, args, argsSize)).Arg("argsSize", argsSize);
    line.Arg("smDesc", smDesc == nullptr ? std::string("null") : d.memory.Name(reinterpret_cast<uintptr_t>(smDesc)));
    line.Arg("stream", StreamName(d, stream));
    if (int32_t injected = CountCall(call)) {
        return Injected(line, injected);
    }
    std::string why;
    if (!NeedDevice(d, &why)) {
        return Finish(line, call, QEL_SIM_ERROR_NO_DEVICE, why);
    }
    auto s = d.streams.find(reinterpret_cast<uintptr_t>(stream));
    if (s == d.streams.end()) {
        return Finish(line, call, QEL_SIM_ERROR_UNKNOWN_STREAM, stream == nullptr ? "null stream" : "unknown stream");
    }
    if (f == d.functions.end()) {
        return Finish(line, call, QEL_SIM_ERROR_UNKNOWN_STUB, "the stub was not registered with rtFunctionRegister");
    }
    if (blockDim == 0 || blockDim > kMaxBlocks) {
        return Finish(line, call, QEL_SIM_ERROR_BAD_LAUNCH,
                      std::to_string(blockDim) + " blocks (1 to " + std::to_string(kMaxBlocks) + " are accepted)");
    }
    // Slots are 8 bytes each, so 24 bytes make three arguments and 20 bytes are refused.
    if (argsSize % 8 != 0 || argsSize > kMaxArgSlots * 8) {
        return Finish(line, call, QEL_SIM_ERROR_BAD_LAUNCH,
                      "an argument block of " + std::to_string(argsSize) + " bytes (a multiple of 8 up to " +
                          std::to_string(kMaxArgSlots * 8) + " is accepted)");
    }
    if (args == nullptr && argsSize > 0) {
        return Finish(line, call, QEL_SIM_ERROR_INVALID_VALUE, "null argument block");
    }
    // Compares counts of slots: a kernel that declares 3 parameters is refused with an argsSize of
    // 32, which holds 4.
    if (f->second.declaresParams && f->second.params != argsSize / 8) {
        return Finish(line, call, QEL_SIM_ERROR_BAD_LAUNCH,
                      ParamCountMismatch(f->second.name, f->second.params, argsSize / 8));
    }
    std::vector<uint64_t> slots(argsSize / 8);
    if (argsSize > 0) {
        std::memcpy(slots.data(), args, argsSize);
    }
    // The arguments are compared with the allocations as they are now, at the launch, and not as
    // they will be when the stream is synchronized.
    if (!f->second.signature.empty()) {
        const std::string mismatch = SignatureMismatch(f->second.name, f->second.signature, slots, d.memory);
        if (!mismatch.empty()) {
            return Finish(line, call, QEL_SIM_ERROR_BAD_LAUNCH, mismatch);
        }
    }
    // The registration's fields are copied, so registering the stub for another function later
    // does not change a launch that already waits.
    Launch launch;
    launch.name = f->second.name;
    launch.fn = f->second.fn;
    launch.binary = f->second.binary;
    launch.isolated = f->second.isolated;
    launch.function = f->second.function;
    launch.blockDim = blockDim;
    // The vector is moved here, so the code below reads launch.slots; `slots` no longer holds the
    // arguments.
    launch.slots = std::move(slots);
    // Under bounds, an input passed to a parameter the kernel declares a pointer to const is
    // read-only: a write into it fails the block (an undeclared input's write is a warning).
    for (size_t i = 0; i < f->second.signature.size(); ++i) {
        const QelSimParamRecord& r = f->second.signature[i];
        if (r.role == QEL_SIM_PARAM_POINTER && (r.flags & QEL_SIM_PARAM_CONST) != 0) {
            launch.readOnlyParams.push_back(static_cast<uint32_t>(i));
        }
        // An output passed to a pointer to typed elements is compared by the order check in them
        // when nothing else says its type.
        const Allocation* a = i < launch.slots.size() ? d.memory.Find(static_cast<uintptr_t>(launch.slots[i])) : nullptr;
        OutputType t;
        // The type is taken only when the argument is exactly the base of a device allocation
        // described as an output for this very parameter. A pointer into the middle of an output,
        // or an output passed at another position, adds no type.
        if (r.role == QEL_SIM_PARAM_POINTER && a != nullptr && a->device && a->described && a->role == 1 &&
            a->paramIndex == i && a->base == launch.slots[i] && OutputTypeOfElement(r.element, &t.type)) {
            t.output = a->roleIndex;
            // Marks the type as derived from the kernel's declaration. rtStreamSynchronize uses it
            // only for outputs that the configuration does not name.
            t.fromSignature = true;
            launch.signatureTypes.push_back(t);
        }
    }
    s->second.queue.push_back(std::move(launch));
    return Finish(line, call, 0, "");
}

// Live counts are taken at the moment of the call, while the leak figures are those of the latest
// reset and stay until the next one. The lock makes the numbers belong together. A null pointer is
// ignored.
void qelSimGetCounts(QelSimCounts* out)
{
    if (out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(StateLock());
    const Device& d = TheDevice();
    out->liveDeviceAllocs = d.memory.Live(true);
    out->liveHostAllocs = d.memory.Live(false);
    out->liveStreams = d.streams.size();
    out->liveBinaries = d.binaries.size();
    out->lastResetLeakedDevice = d.lastLeakedDevice;
    out->lastResetLeakedHost = d.lastLeakedHost;
    out->deviceResets = d.resets;
}

// Takes no state lock, so it does not have to wait for a call that holds it. A pending cancel is
// cleared by rtSetDevice and rtDeviceReset.
void qelSimCancel(void)
{
    CancelLaunches();
}

// The counts of findings restart together with the call counters, under one lock, so no rt* call
// sees the one without the other.
void qelSimReloadConfig(void)
{
    std::lock_guard<std::mutex> lock(StateLock());
    ReloadConfig();
    ResetFindingCounts();
}

// The pointer leads into the string kept for the calling thread, so its text holds until a later
// call on that thread stores a new reason. Copy it before calling the runtime again.
const char* qelSimLastFailure(void)
{
    return LastFailure().c_str();
}

// Gives the status's name as a string literal, which the caller must not free, or null for a
// number that is not in the list.
const char* qelSimStatusName(int32_t status)
{
    switch (status) {
// QEL_SIM_STATUSES applies this macro to each status in its list, and #name turns the identifier
// into text. A status added to the list gets its case here without a change to this function.
#define QEL_SIM_STATUS_NAME(name, value) \
    case value:                          \
        return #name;
        QEL_SIM_STATUSES(QEL_SIM_STATUS_NAME)
#undef QEL_SIM_STATUS_NAME
        default:
            return nullptr;
    }
}

// Turns the yes or no of SetLaunchTimeout into a status. A negative number is therefore no error
// but goes back to the environment's limit. A launch run already under way keeps the limit that
// rtStreamSynchronize read at its start.
int32_t qelSimSetTimeout(int64_t seconds)
{
    std::lock_guard<std::mutex> lock(StateLock());
    return SetLaunchTimeout(seconds) ? 0 : QEL_SIM_ERROR_INVALID_VALUE;
}

}  // extern "C"
