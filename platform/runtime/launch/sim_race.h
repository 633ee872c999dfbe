// Data races between blocks, for kernels built with ThreadSanitizer (sim_race.cpp).
//
// Such a kernel runs in the device program that carries ThreadSanitizer's runtime
// (qel_sim_device_tsan). The runtime library, the C library and the C++ library are not instrumented
// and the sanitizer is told to leave them out of its view, so what orders one block's accesses
// before another's on the device is said to it here as synchronisation: a launch's start (the host's
// copies and the previous launches come before every block), its end (every block comes before what
// follows) and each SyncAll (everything before it, in every block, comes before everything after
// it). The SDK's atomics are the compiler's __atomic builtins, which the instrumentation sees itself.
// What remains unordered is a race: the device program hands both accesses of each report here
// (qelSimNoteDataRace) and the launch fails with QEL_SIM_ERROR_KERNEL_RACE, naming both blocks, the
// buffer, the offset and both source lines.
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_RACE_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_RACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

// The frames of an access that a report gives, innermost first (return addresses; 0 past the last).
enum { kQelSimRaceFrames = 16 };
struct QelSimRaceAccess {
    uint64_t osThread = 0;  // the thread's id in the system (gettid), 0 when the report has none
    uint64_t address = 0;
    uint32_t size = 0;
    bool write = false;
    bool atomic = false;
    uint64_t pc[kQelSimRaceFrames] = {};
};
// From the device program's report callback, on the thread of the access that completed the race:
// current is that access, previous the other one. Takes no lock that a block holds and allocates
// nothing.
void qelSimNoteDataRace(const QelSimRaceAccess* current, const QelSimRaceAccess* previous);
// A report of another kind (a mutex destroyed while locked, a signal-unsafe call): its description.
void qelSimNoteSanitizerReport(const char* description);
// The sanitizer's interface (tsan_interface.h, the dynamic annotations, the common interface).
struct QelSimRaceInterface {
    void (*acquire)(void* addr);
    void (*release)(void* addr);
    void (*ignoreSyncBegin)(const char* file, int line);
    void (*ignoreSyncEnd)(const char* file, int line);
    int (*moduleOfPc)(void* pc, char* module, size_t length, void** offset);
};
// The device program, at its start, before any thread: turns the race checks on (RacesChecked) and
// notes where the sanitizer's own code lies (InSanitizerCode).
void qelSimPrepareRaceChecks(const QelSimRaceInterface* tsan);
}

namespace qel_sim {

// True when this process carries ThreadSanitizer's runtime; every call below is a no-op otherwise.
bool RacesChecked();

// True when pc lies in the sanitizer runtime's own code. Async-signal-safe: the filter's handler asks
// it, so that the calls the sanitizer makes while it builds a report on a block thread (it reads
// /proc/self/maps to name the module of an address in device memory) fail as refused but are not
// blamed on the kernel.
bool InSanitizerCode(uintptr_t pc);

// Hides the runtime's own locks and waits on a block thread from the sanitizer while it lives (the
// runtime's functions that a kernel calls, such as SyncAll and PrintInit, take them): the barrier's
// mutex and the turns of a one-at-a-time schedule would otherwise order the blocks where the device
// does not. A block thread is quiet but for its kernel's own code (RaceKernelRuns).
class RaceQuiet {
public:
    RaceQuiet();
    ~RaceQuiet();
    RaceQuiet(const RaceQuiet&) = delete;
    RaceQuiet& operator=(const RaceQuiet&) = delete;

private:
    bool was_;
};
// Around the call of the kernel, and again on the way back by a jump out of it.
void RaceKernelRuns(bool running);

// The launch thread, before its blocks start and after they have all been joined.
void RaceLaunchStarts(uint32_t blocks);
// A block thread, first and last (by its block index).
void RaceBlockStarts(uint32_t idx);
void RaceBlockEnds();
// A block in SyncAll: on arrival at the barrier of that generation, and once it is through it.
void RaceBarrierArrives(uint64_t generation);
void RaceBarrierPassed(uint64_t generation);

// What the launch's reports said, once all its blocks have been joined (the launch thread acquires
// their ends here). Each text is a reason after "block N of M " (with code marks), "" for none.
struct RaceFinding {
    uint32_t block = 0;     // the block of the access that completed the race
    std::string reason;
};
std::vector<RaceFinding> RaceLaunchEnds(uint32_t blocks);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_RACE_H_
