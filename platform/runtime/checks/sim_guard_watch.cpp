// Hardware watchpoints through perf events: the kernel arms the thread's debug registers and sends
// a synchronous SIGTRAP (si_code TRAP_PERF) right after a watched write, with the program counter
// of the instruction after it. Opening one costs tens of microseconds and a debug register, so only
// the replay of a launch whose guard was damaged uses them, one per block thread.
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "checks/sim_guard_watch.h"

#ifndef TRAP_PERF
#define TRAP_PERF 6
#endif

namespace qel_sim {

int WatchWrites(pid_t tid, uintptr_t address)
{
    struct perf_event_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = HW_BREAKPOINT_W;
    attr.bp_addr = static_cast<uint64_t>(address);
    attr.bp_len = HW_BREAKPOINT_LEN_1;
    attr.sample_period = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;  // required with sigtrap
    const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

void Unwatch(int watch)
{
    if (watch >= 0) {
        close(watch);
    }
}

bool IsWatchTrap(const siginfo_t* info)
{
    return info != nullptr && info->si_signo == SIGTRAP && info->si_code == TRAP_PERF;
}

}  // namespace qel_sim
