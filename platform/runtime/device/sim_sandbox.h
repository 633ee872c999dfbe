// The system-call filter of the device process (sim_sandbox.cpp): a kernel on the real device has
// no operating system, so in the device process a block thread may compute, allocate, wait, read
// the clock, end its thread, take the runtime's signals and write to standard output and error, and
// nothing else. A call outside that set is trapped (SIGSYS), fails with EPERM and is recorded;
// the launch then fails and names it.
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qel_sim {

enum class Filter {
    kBlock,   // a block thread, for its whole life
    kLoader,  // a thread that loads or unloads a kernel object: the block set and what the dynamic
              // loader needs (files opened to read, read and mapped, code included)
};

// In the device process at its start: "" when the system offers the filter, else why not
// (qemu-user does not). One system call, so that the start is not held up.
std::string SandboxAvailable();
// Then, once it has said it is ready (while the host goes on to its first request): builds the
// filters and installs the SIGSYS handler. EnterSandbox fails, saying why, when that failed.
void PrepareSandbox();

// Puts the calling thread under the filter, for the rest of its life (and the threads it starts).
// False with *why set.
bool EnterSandbox(Filter filter, std::string* why);

// Starts threads under the block filter without installing it in each: start(k), for k from 0 to
// count - 1, runs on a thread of the device process that took the filter once, and the threads it
// starts inherit it (installing a filter compiles it anew: about 0.2 ms a thread on the development
// machine, more than a small launch takes). Returns how many were started into *threads; for the
// rest *why says why not. Each started thread calls MarkBlockThread first.
size_t StartFilteredThreads(size_t count, const std::function<std::thread(size_t)>& start,
                            std::vector<std::thread>* threads, std::string* why);
void MarkBlockThread();

// "openat", "clone", ...: the system call's name on this architecture, "system call N" for one the
// table does not know.
std::string SyscallName(int number);
// "made the system call openat, which a kernel cannot make on the device (QEL_SIM_SANDBOX=0 allows it)"
std::string ViolationText(int number);

// The first call the filter refused on a loader thread (-1 for none) and where it was made.
struct Refused {
    int number = -1;
    uintptr_t pc = 0;
};
// Runs fn (the dynamic loader's open or close of an object: its constructors or destructors) on a
// thread under the loader's filter, started like the block threads, and waits for it. False with
// *why when there was no such thread; *refused gets what the filter refused while fn ran.
bool RunUnderLoaderFilter(const std::function<void()>& fn, Refused* refused, std::string* why);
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

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_SANDBOX_H_
