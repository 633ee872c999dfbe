// QEL_SIM_CHECK=init: page states, reads of memory nothing wrote (sim_init_check.cpp).
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_INIT_CHECK_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_INIT_CHECK_H_

#include <cstdint>

#include "memory/sim_access.h"

namespace qel_sim {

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
// How many first touches of untouched pages were neither known reads nor known writes since the last
// call (they opened their pages as writes, so a read among them went unreported); resets the count.
uint64_t InitCheckTakeUndecided();
// True when the check tracks any page that [start, start + bytes) overlaps.
bool InitCheckTracks(uintptr_t start, uint64_t bytes);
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

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_INIT_CHECK_H_
