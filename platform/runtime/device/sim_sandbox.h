// The system-call filter of the device process (sim_sandbox.cpp): a kernel on the real device has
// no operating system, so in the device process a block thread may compute, allocate, wait, read
// the clock, end its thread, take the runtime's signals and write to standard output and error, and
// nothing else. A call outside that set is trapped (SIGSYS), fails with EPERM and is recorded;
// the launch then fails and names it.
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_

#include <cstdint>
#include <string>

namespace qel_sim {

enum class Filter {
    kBlock,   // a block thread, for its whole life
    kLoader,  // a thread that loads or unloads a kernel object: the block set and what the dynamic
              // loader needs (files opened to read, read and mapped, code included)
};

// In the device process, before the first request: builds the filters and tries one on a thread of
// its own. "" when the system takes it, else why not (qemu-user refuses it).
std::string PrepareSandbox();

// Puts the calling thread under the filter, for the rest of its life (and the threads it starts).
// False with *why set.
bool EnterSandbox(Filter filter, std::string* why);

// "openat", "clone", ...: the system call's name on this architecture, "system call N" for one the
// table does not know.
std::string SyscallName(int number);
// "made the system call openat, which a kernel cannot make on the device (QEL_SIM_SANDBOX=0 allows it)"
std::string ViolationText(int number);

// What the filter refused on the calling loader thread since EnterSandbox: the first call (-1 for
// none) and where it was made. Then forgotten.
struct Refused {
    int number = -1;
    uintptr_t pc = 0;
};
Refused TakeLoaderRefusal();
// The text for a refusal while loading or unloading: a constructor's or destructor's call, or one of
// the dynamic loader (a bug of the simulator's filter).
std::string LoaderRefusalText(const Refused& refused, bool loading);

// Counts of refusals outside a block's kernel, process-wide: in the runtime's own code on a block
// thread (a bug of the simulator), and on threads that kernels started. *last gets the first
// number since `since` (the value before), -1 for none.
uint64_t RuntimeRefusals();
int RuntimeRefusalSince(uint64_t since);
uint64_t StrayRefusals();
int StrayRefusalSince(uint64_t since);

// Installs the SIGSYS handler (with the fault handlers, in the device process).
void InstallSandboxHandler();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_
