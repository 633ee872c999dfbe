// Finding which block wrote into a guard (sim_guard_watch.cpp): when a launch damaged a guard (a
// write past or before a buffer, or into an output's padding, seen only once it has ended), the
// launch runs again one block at a time with that byte watched, so that the reason names the block
// and, where the processor's watchpoints are there for it, the kernel's line.
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_GUARD_WATCH_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_GUARD_WATCH_H_

#include <sys/types.h>

#include <csignal>
#include <cstdint>

namespace qel_sim {

// A hardware watchpoint on the byte at address for writes by thread `tid` of this process, which
// gets a synchronous SIGTRAP right after such a write (a perf event with sigtrap). Opened by another
// thread than the watched one, which may run under the device process's system-call filter. -1 where
// there is none (no perf events in the container, an emulator, no debug register left).
int WatchWrites(pid_t tid, uintptr_t address);
void Unwatch(int watch);
// True for the SIGTRAP a watchpoint of WatchWrites sends.
bool IsWatchTrap(const siginfo_t* info);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_GUARD_WATCH_H_
