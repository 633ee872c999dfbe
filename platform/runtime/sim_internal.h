// Internal interfaces between the parts of the CPU-simulated device runtime:
//   sim_config   QEL_SIM_TRACE / QEL_SIM_FAIL, trace lines and the one-line complaints on stderr
//   sim_memory   device and host allocations with their guards, address naming and range checks
//   sim_roles    what a launch layer says each device buffer is, for messages
//   sim_elf_check checking a kernel object's bytes before the dynamic loader reads them
//   sim_loader   privately loading kernel objects, finding their device functions
//   sim_spawn    starting the runtime's helper programs (the device process, the load probe)
//   sim_probe    the trial load of a kernel object in a process of its own (qel_sim_probe)
//   sim_params   the parameter count a kernel object declares for a function
//   sim_exit     taking exit, abort and their kin away from kernel objects
//   sim_schedule QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS: which blocks run, in which order
//   sim_profile  QEL_SIM_PROFILE, a timeline of calls and blocks in trace-event JSON
//   sim_access   read, write or fetch: what a memory fault did
//   sim_init_check QEL_SIM_CHECK=init: page states, reads of memory nothing wrote
//   sim_order_check QEL_SIM_CHECK=order: a launch in both block orders, compared
//   sim_exec     running a launch block by block, faults, traps and the SyncAll barrier
//   sim_print    the device printf writer behind qel_sim::PrintInit / Printf
//   sim_print_check  QEL_SIM_CHECK=print: what Printf lost
//   sim_runtime  the rt* calls themselves, over one lock
#ifndef QEL_PLATFORM_RUNTIME_SIM_INTERNAL_H_
#define QEL_PLATFORM_RUNTIME_SIM_INTERNAL_H_

#include <spawn.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qel_sim {

// ---- sim_config -------------------------------------------------------------------------------

// One trace line: "<call> key=value ... -> <status> [result=value ...]".
class TraceLine {
public:
    explicit TraceLine(const char* call);
    TraceLine& Arg(const char* key, const std::string& value);
    TraceLine& Arg(const char* key, uint64_t value);
    TraceLine& ArgSigned(const char* key, int64_t value);
    TraceLine& Result(const char* key, const std::string& value);
    TraceLine& Result(const char* key, uint64_t value);
    // Writes the line (when tracing is on) with `status` between arguments and results, flushed.
    void Emit(int32_t status);

private:
    std::string args_;
    std::string results_;
    uint64_t startNs_ = 0;  // for QEL_SIM_PROFILE
    const char* call_;
};

// Counts one call of `call` and returns the status that QEL_SIM_FAIL injects into it, or 0. Reads
// the environment first when it has not been read yet. Caller holds the state lock.
int32_t CountCall(const char* call);

// True when trace lines are written anywhere.
bool TraceEnabled();

// QEL_SIM_TIMEOUT: the seconds a launch may run, 0 for no limit. Caller holds the state lock.
uint64_t LaunchTimeoutSeconds();

// QEL_SIM_PROBE: registration loads each object in the load probe first (on unless set to 0).
bool LoadProbeEnabled();

// QEL_SIM_ISOLATE: kernel objects load and launches run in the device process (on unless set to 0).
bool IsolationEnabled();

// ---- sim_profile ------------------------------------------------------------------------------

// QEL_SIM_PROFILE: nanoseconds since the runtime started; the file ("" for off, which drops the events
// so far); whether it is on; one span on a track (0: runtime calls, 1 + N: block N); the whole file
// written. All thread-safe.
uint64_t ProfileNow();
void ProfileConfigure(const std::string& path);
bool ProfileEnabled();
void ProfileEvent(const char* category, const std::string& name, uint32_t track, uint64_t startNs, uint64_t endNs,
                  const std::string& detail);
void ProfileWrite();
// One span as the device process hands it back to the host: times relative to ProfileEpochNs().
struct ProfileSpan {
    std::string category;
    std::string name;
    uint32_t track = 0;
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    std::string detail;
};
// The profile's epoch on the steady clock (shared by every process of the machine).
uint64_t ProfileEpochNs();
// The spans recorded so far, taken out of the profile (the device process's side).
std::vector<ProfileSpan> ProfileTakeSpans();
// Spans of another process whose epoch was otherEpochNs, added to this profile.
void ProfileAddSpans(const std::vector<ProfileSpan>& spans, uint64_t otherEpochNs);

// ---- sim_schedule -----------------------------------------------------------------------------

// QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS.
struct Schedule {
    enum Kind { kParallel, kSerial, kReverse, kShuffle } kind = kParallel;
    uint64_t seed = 0;              // shuffle's
    bool filtered = false;          // QEL_SIM_BLOCKS is set: only `blocks` run
    std::vector<uint32_t> blocks;   // ascending, unique
    bool OneAtATime() const { return kind != kParallel; }
    bool Default() const { return kind == kParallel && !filtered; }
};
constexpr uint64_t kMaxScheduledBlock = 1023;
// Parse the texts of QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS into *schedule; false with *why set.
bool ParseSchedule(const std::string& text, Schedule* schedule, std::string* why);
bool ParseBlockFilter(const std::string& text, Schedule* schedule, std::string* why);
// The blocks of a launch of blockDim blocks that run, in the order a one-at-a-time schedule runs them.
std::vector<uint32_t> ScheduleOrder(const Schedule& schedule, uint32_t blockDim);
// "serial", "shuffle:42", ...; the filter as "3,5".
std::string ScheduleName(const Schedule& schedule);
std::string BlockFilterText(const Schedule& schedule);
// The schedule the environment set. Caller holds the state lock.
Schedule LaunchSchedule();

// QEL_SIM_CHECK=print / bounds / init is on. Caller holds the state lock.
bool PrintCheckEnabled();
bool BoundsCheckEnabled();
bool InitCheckEnabled();
bool OrderCheckEnabled();

// Re-reads the configuration from the environment and restarts the call counters.
void ReloadConfig();

// Writes "qel_sim: <call>: <why>" as one line on standard error.
void Complain(const char* call, const std::string& why);

// A text for a trace value: printable bytes as they are, others (blanks too) as \xNN, cut at
// `limit` bytes of input. `text` may be null (gives "null").
std::string Printable(const char* text, size_t limit = 128);
// The same for a message, which keeps its blanks.
std::string PrintableMessage(const char* text, size_t limit);

std::string Hex(uint64_t value);

// "SIGSEGV", ... for the signals a block or a helper process is seen to end by; "signal N" for others.
std::string SignalDescription(int signo);

// ---- sim_memory -------------------------------------------------------------------------------

struct Allocation {
    bool device = false;
    uint32_t serial = 0;   // the N of dN / hN
    uintptr_t base = 0;    // the address handed out
    uint64_t size = 0;     // bytes asked for
    uint64_t guardBytes = 0;  // readable, patterned bytes right after the allocation
    uint64_t frontBytes = 0;  // QEL_SIM_CHECK=bounds: patterned bytes before it, from its page start
    bool paddingGuarded = false;  // bounds: the bytes from the declared size to the end are a guard
    bool unfilled = false;  // device memory whose 0xA5 fill is still to be done; its pages are untouched
    void* mapping = nullptr;  // the whole mapping, guard pages included
    size_t mappingBytes = 0;
    // What a launch layer said the buffer is (qelSimDescribeBuffer), for messages.
    bool described = false;
    uint32_t role = 0;  // 0 input, 1 output, 2 workspace
    uint32_t roleIndex = 0;
    uint32_t paramIndex = 0;
    uint64_t declaredBytes = 0;
};

class Memory {
public:
    // Maps `size` bytes plus guards; device memory reads as 0xA5 (filled when first seen, see
    // WillWrite, WillRead, FillForLaunch), host memory is left untouched. 0 bytes give a unique address that faults
    // on any access. exactEnd (QEL_SIM_CHECK=bounds): the allocation ends where its last page ends,
    // so the first byte past it faults; the bytes before it in its first page are a patterned front
    // guard. Returns 0 or QEL_SIM_ERROR_OUT_OF_MEMORY (with *why set).
    // trackInit (QEL_SIM_CHECK=init): the allocation's pages start untouched.
    int32_t Allocate(bool device, uint64_t size, bool exactEnd, bool trackInit, void** out, std::string* why);
    // The runtime is about to write [p, p + count) of device memory (inside one allocation): an
    // unfilled allocation gets the rest of its fill, none when the range covers it.
    void WillWrite(uintptr_t p, uint64_t count);
    // The runtime is about to read device memory at p: an unfilled allocation is filled.
    void WillRead(uintptr_t p);
    // A launch is about to run: every unfilled device allocation is filled (a kernel may read any).
    void FillForLaunch();
    // Unmaps the allocation that starts exactly at p, after checking its guard. Returns 0,
    // QEL_SIM_ERROR_BAD_ADDRESS (nothing freed) or QEL_SIM_ERROR_GUARD_DAMAGED (freed anyway).
    int32_t Free(bool device, uintptr_t p, std::string* why);
    // The live allocation with p in [base, base + size), or whose base is p; null when none.
    const Allocation* Find(uintptr_t p) const;
    // The live allocation with the highest base below p; null when none.
    const Allocation* Below(uintptr_t p) const;
    // The live allocation with the lowest base above p; null when none.
    const Allocation* Above(uintptr_t p) const;
    // The live allocation whose mapping (guard pages included) holds p; null when none.
    const Allocation* FindMapping(uintptr_t p) const;
    // True when [p, p + count) lies inside one live allocation of the given side.
    bool RangeInside(bool device, uintptr_t p, uint64_t count, std::string* why) const;
    // "null", "d3", "h1+16", "c2c" (the control area), or "?".
    std::string Name(uintptr_t p) const;
    // Descriptions of the damaged guards of the live allocations of one side; repairs them.
    std::vector<std::string> CheckGuards(bool device);
    // Unmaps everything; counts what was live per side. Names restart at d1 / h1.
    void ReleaseAll(uint64_t* device, uint64_t* host);
    uint64_t Live(bool device) const;
    // The live device allocations in address order.
    std::vector<const Allocation*> DeviceAllocations() const;
    // Every live allocation, for the device process; Adopt makes such a copy this table (there).
    std::vector<Allocation> Snapshot() const;
    void Adopt(const std::vector<Allocation>& live, uintptr_t control);
    // In a forked child: the arena's memory file is the parent's, so the child's device memory would
    // be the parent's too. Its live device allocations and the control area are copied into a new
    // file of its own, mapped where they were.
    void ReplaceArenaFile();

    // The control area of rtGetC2cCtrlAddr: owned by the device for the whole process.
    uintptr_t ControlArea(uint32_t* length);
    // The control area's address, 0 before the first ControlArea.
    uintptr_t ControlAddress() const { return control_; }
    // True when p lies in the reserved device arena (an allocation or a gap between them).
    bool InDeviceArena(uintptr_t p) const;

    // sim_roles: records what the device allocation starting at p is. 0, or a status with *why set.
    // guardPadding (QEL_SIM_CHECK=bounds): an output's bytes past its declared size become a guard.
    // filledOnly (QEL_SIM_CHECK=init): an output's pages written so far count as only filled.
    int32_t Describe(uintptr_t p, uint32_t role, uint32_t roleIndex, uint32_t paramIndex, uint64_t declaredBytes,
                     bool guardPadding, bool filledOnly, std::string* why);
    // The allocation as messages name it: "output 0 (parameter 2, d3, 1024 bytes declared)" once
    // described, else "d3 (1056 bytes)".
    static std::string Title(const Allocation& a);
    // The bytes of the allocation that count as its end in messages: the declared ones once described.
    static uint64_t EndBytes(const Allocation& a) { return a.described ? a.declaredBytes : a.size; }

private:
    // The first damage of the allocation's guards (after it, its padding under bounds, before it
    // under bounds) as a reason text, "" when none; repairs them when asked.
    static std::string GuardDamage(Allocation& a, bool repair);
    // A fresh inaccessible mapping of `bytes` in the device arena, gaps kept; MAP_FAILED when none.
    // hugeAligned: the page after the mapping's first starts on a huge-page boundary.
    void* ArenaMap(size_t bytes, bool hugeAligned) const;
    // The 0xA5 fill of a's bytes outside [from, to) (the padding guard excepted); a is filled then.
    static void Fill(Allocation& a, uint64_t from, uint64_t to);
    // The unfilled live allocation holding p; null when none.
    Allocation* Unfilled(uintptr_t p);
    static void Unmap(void* mapping, size_t bytes);

    std::map<uintptr_t, Allocation> live_;  // by base
    uint32_t nextSerial_[2] = {1, 1};       // [host, device]
    uint64_t liveBytes_[2] = {0, 0};
    uintptr_t control_ = 0;
};

// The byte at offset i of a guard: the pattern that guards, fronts and padding are filled with.
uint8_t GuardByteAt(uint64_t i);
// The device arena's reserved range (0 bytes before it is reserved).
uintptr_t DeviceArenaBase();
uint64_t DeviceArenaBytes();
// The memory file behind the arena (reserving it first), -1 when there is none.
int DeviceArenaFd();
// From now on device memory must come from the arena, which the device process sees.
void RequireDeviceArena();
// The page-state region of QEL_SIM_CHECK=init in the arena's file (one byte per page of the arena),
// mapped on first use; null without an arena file.
void* DeviceArenaStates();
// The device process's side: maps the host's arena file at the host's address; false with *why set.
bool AttachDeviceArena(int fd, uintptr_t at, std::string* why);
// The device process's side: makes [p, p + bytes) of the arena accessible, or inaccessible again.
void OpenDeviceRange(uintptr_t p, uint64_t bytes, bool open);
uint64_t DeviceControlBytes();

// ---- sim_loader -------------------------------------------------------------------------------

// Checks that the bytes are an ELF shared object for this machine whose loadable segments, dynamic
// section, the tables the dynamic loader reads through it, relocation targets and section header
// table lie inside the bytes (or the loaded image). Returns 0 or QEL_SIM_ERROR_BAD_BINARY with *why
// set to a one-line reason. Reads nothing outside [data, data + length).
//
// When the object passes and names and layout are given, *layout gets the extent of the loaded image,
// its read-only-after-relocation range and every slot that a relocation fills with the address of an
// undefined symbol of one of the names (addresses relative to the load base).
struct ImportSlot {
    std::string name;
    uint64_t offset;
    int64_t addend;
};
struct ObjectLayout {
    uint64_t imageStart = 0, imageEnd = 0;
    uint64_t relroStart = 0, relroEnd = 0;
    std::vector<ImportSlot> imports;
};
int32_t CheckKernelObject(const void* data, uint64_t length, std::string* why,
                          const std::vector<std::string>* names = nullptr, ObjectLayout* layout = nullptr);

// The bytes in a fresh memory file (close-on-exec): 0 with *fd set, or a status with *why set.
int32_t ObjectMemoryFile(const void* data, uint64_t length, int* fd, std::string* why);

// Loads the bytes as a private copy of the object (its own memory file and loader handle).
// Returns 0 with *handle, *fd and *base (the load's address bias) set, or a status with *why set.
// With probe set, the object is first loaded once in the load probe (ProbeKernelObject).
int32_t LoadKernelObject(const void* data, uint64_t length, bool probe, uint64_t probeTimeoutSeconds, void** handle,
                         int* fd, uintptr_t* base, std::string* why);

// ---- sim_spawn --------------------------------------------------------------------------------

// The helper program `name` next to this library; "" when it is not there.
std::string HelperProgram(const char* name);
// Starts program with args (through the emulator in a cross build), the file actions given, the
// signal mask and dispositions reset, and the environment without the simulator's own switches.
// Returns posix_spawn's result.
int SpawnHelper(const std::string& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, pid_t* pid);
// ---- sim_probe --------------------------------------------------------------------------------

// Loads the object in the memory file fd once in the load probe, a process of its own: 0 when its
// constructors returned (or the loader refused it, which the load in the host reports), else
// QEL_SIM_ERROR_LOAD_FAILED (a constructor crashed, ended the process or ran past timeoutSeconds),
// QEL_SIM_ERROR_CANCELLED or QEL_SIM_ERROR_RESOURCE, with *why set. Caller holds the state lock.
int32_t ProbeKernelObject(int fd, uint64_t timeoutSeconds, std::string* why);

// Unloads an object loaded by LoadKernelObject.
void UnloadKernelObject(void* handle, int fd);

// An object loaded for launches in this process.
struct LoadedObject {
    void* handle = nullptr;
    int fd = -1;
    uintptr_t imageStart = 0;  // the loaded image, for stopping a launch
};
// Loads checked bytes (layout from CheckKernelObject) for launches in this process: the load
// (LoadKernelObject), its ending calls redirected, its image made known to the stop signal. Returns 0,
// or a status with *why set and nothing left loaded. Caller holds the state lock where there is one.
int32_t LoadForLaunches(const void* data, uint64_t length, const ObjectLayout& layout, bool probe,
                        uint64_t probeTimeoutSeconds, LoadedObject* out, std::string* why);
void UnloadForLaunches(const LoadedObject& object);

// Finds the function `name` defined by the object itself (not by a library it uses).
int32_t FindDeviceFunction(void* handle, const char* name, void** fn, std::string* why);

// ---- sim_params -------------------------------------------------------------------------------

// The parameter count that the object itself declares for function `functionName`; false when it
// declares none.
bool DeclaredParamCount(void* handle, const char* functionName, uint32_t* count);
// "kernel 'hist' takes 3 parameters, the argument block holds 4 slots".
std::string ParamCountMismatch(const std::string& kernel, uint32_t params, size_t slots);

// ---- sim_exec ---------------------------------------------------------------------------------

struct Launch {
    std::string name;   // the stub's name, for messages
    void* fn = nullptr;   // in this process; null for a launch that runs in the device process
    uint64_t binary = 0;  // the handle of the registration that provides fn
    bool isolated = false;  // runs in the device process, which knows the function by its name
    std::string function;
    uint32_t blockDim = 0;
    std::vector<uint64_t> slots;
};

// Runs every block of the launch on its own thread and waits for all of them, at most
// timeoutSeconds (0: no limit). Returns 0 or the status of the failure, with *why set to a one-line
// reason. Called without the state lock.
int32_t RunLaunch(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                  std::string* why);
// QEL_SIM_CHECK=order: the launch in ascending and in descending block order, each on its own copy of
// device memory; fails with QEL_SIM_ERROR_KERNEL_ORDER when a device buffer differs. The ascending
// run's memory is kept.
int32_t RunLaunchInBothOrders(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                              std::string* why);

// The loaded image [start, end) of a registered kernel object, where a launch's stop signal may end
// a block; removed again at unregistration. False when as many as the table holds are registered
// already (a launch of one more could not be stopped). Caller holds the state lock.
bool AddKernelImage(uintptr_t start, uintptr_t end);
// The reason for a registration refused for that.
std::string TooManyImages();
void RemoveKernelImage(uintptr_t start);

// qelSimCancel: the running launch stops and later ones fail until ClearCancel (at rtDeviceReset
// and rtSetDevice).
// Safe from any thread and from a signal handler.
void CancelLaunches();
void ClearCancel();
bool CancelRequested();

// Block threads of earlier launches that could not be stopped and still run.
uint64_t BlocksLeftRunning();

// ---- sim_access -------------------------------------------------------------------------------

// What a memory fault did, from the signal handler's context (unknown where the frame does not say).
enum class AccessKind { kUnknown, kRead, kWrite, kFetch };
AccessKind FaultAccess(const void* context);
// "a read", "a write", "an instruction fetch", "an access".
const char* AccessText(AccessKind kind);

// ---- sim_init_check ---------------------------------------------------------------------------

// QEL_SIM_CHECK=init: page states over the device arena (see sim_init_check.cpp).
// Track: the pages become untouched (inaccessible). Forget: no longer tracked (at unmapping).
// Written: the runtime is about to write them. FilledOnly: an output's written pages count as only
// filled. Unwritten: the first run of untouched or filled-only pages inside [start, start + bytes),
// as offsets into it. Fault: what a fault on a tracked page means; the page is opened for a write.
void InitCheckTrack(uintptr_t start, uint64_t bytes);
void InitCheckForget(uintptr_t start, uint64_t bytes);
void InitCheckWritten(uintptr_t start, uint64_t bytes);
void InitCheckFilledOnly(uintptr_t start, uint64_t bytes);
bool InitCheckUnwritten(uintptr_t start, uint64_t bytes, uint64_t* from, uint64_t* to);
enum class InitFault { kNotTracked, kOpened, kUnwrittenRead };
InitFault InitCheckFault(uintptr_t address, AccessKind access);
// Opens the page of address for any access and counts it written (a read off a block thread).
void InitCheckOpenForRead(uintptr_t address);
// Sets this process's protection of the tracked pages of a range from their states, which another
// process (the device process, or the host) may have changed.
void InitCheckApplyProtections(uintptr_t start, uint64_t bytes);
// The device process's side: the page states are the host's, in the arena's file.
void InitCheckAttach();
// Opens the tracked pages of a range for the runtime's own reads and writes for its lifetime.
class InitCheckOpen {
public:
    InitCheckOpen(uintptr_t start, uint64_t bytes);
    ~InitCheckOpen();
    InitCheckOpen(const InitCheckOpen&) = delete;
    InitCheckOpen& operator=(const InitCheckOpen&) = delete;

private:
    bool opened_ = false;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
};

// Installs the fault handlers now (they are otherwise installed at the first launch).
void EnsureFaultHandlers();

// Describes a faulting address for a reason text; takes the state lock.
std::string DescribeAddress(uintptr_t p);

// The printf writer's state of one block.
struct PrintState {
    uint8_t* region = nullptr;  // this block's core region; null until PrintInit
    uint64_t regionBytes = 0;
    uint64_t slotBytes = 0;
    uint64_t slots = 0;
    uint64_t printed = 0;
    // For QEL_SIM_CHECK=print, over all of the block's PrintInits: arguments given and left out, the
    // slot they were left out of and the slot that would hold every record's; records overwritten.
    uint64_t argsGiven = 0;
    uint64_t argsLost = 0;
    uint64_t lostSlot = 0;
    uint64_t neededSlot = 0;
    uint64_t overwritten = 0;
};

// QEL_SIM_CHECK=print: the lines that a block's printf state calls for, each "block N: ...".
std::vector<std::string> PrintCheckLines(uint32_t block, const PrintState& state);

// The block the calling thread acts as: a block thread's own, else the thread's pretend block.
struct BlockView {
    bool blockThread = false;
    uint32_t idx = 0;
    uint32_t num = 1;
    PrintState* print = nullptr;
};
BlockView CurrentBlock();

// Ends the calling block thread's block as trapped with `why`; only on a block thread.
[[noreturn]] void TrapCurrentBlock(const char* why);

// True on a block thread while it runs its kernel.
bool InKernelOnBlockThread();
// Ends the calling block thread's block; the launch fails with `status` and `why` after the block's
// name. Only where InKernelOnBlockThread() holds.
[[noreturn]] void EndCurrentBlock(int32_t status, const char* why);

// ---- sim_exit ---------------------------------------------------------------------------------

// The names of the process- and thread-ending functions whose slots in a kernel object the runtime
// redirects (for CheckKernelObject's layout).
const std::vector<std::string>& EndingCallNames();
// Points the slots of the layout's imports, in the object loaded at base, at the runtime's stand-ins.
int32_t RedirectEndingCalls(uintptr_t base, const ObjectLayout& layout, std::string* why);

// ---- sim_runtime ------------------------------------------------------------------------------

// The one lock over the simulator's tables.
std::mutex& StateLock();
// The device memory tables; use under StateLock().
Memory& DeviceMemory();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_SIM_INTERNAL_H_
