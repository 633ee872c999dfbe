// Running a launch block by block, faults, traps and the SyncAll barrier (sim_exec.cpp).
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXEC_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXEC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "checks/sim_output_types.h"
#include "launch/sim_print.h"
#include "launch/sim_schedule.h"

namespace qel_sim {

struct Launch {
    std::string name;   // the stub's name, for messages
    void* fn = nullptr;   // in this process; null for a launch that runs in the device process
    uint64_t binary = 0;  // the handle of the registration that provides fn
    bool isolated = false;  // runs in the device process, which knows the function by its name
    std::string function;
    uint32_t blockDim = 0;
    std::vector<uint64_t> slots;
    // QEL_SIM_CHECK=bounds: the launch's inputs are read-only to its kernel while it runs.
    bool checkBounds = false;
    // The argument slots whose parameters the kernel declares const (none until kernels declare
    // their signature): a write into such an input fails the launch instead of a warning.
    std::vector<uint32_t> readOnlyParams;
    // QEL_SIM_CHECK=order: the outputs' element types and tolerances (QEL_SIM_OUTPUT_TYPES).
    std::vector<OutputType> outputTypes;
    // What the kernel's signature says of its outputs' element types, for the outputs the setting
    // leaves untyped (read at the launch, joined to outputTypes when it runs).
    std::vector<OutputType> signatureTypes;
    bool sandbox = false;  // the block threads run under the system-call filter (device process)
};

// Runs every block of the launch on its own thread and waits for all of them, at most
// timeoutSeconds (0: no limit). Returns 0 or the status of the failure, with *why set to a one-line
// reason. Called without the state lock.
int32_t RunLaunch(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                  std::string* why);

// The loaded image [start, end) of a registered kernel object, where a launch's stop signal may end
// a block; removed again at unregistration. bias is the object's load bias and binary its
// registration, so that code addresses can be named in the object's own terms (KernelCodeAt).
// False when as many as the table holds are registered already (a launch of one more could not be
// stopped). Caller holds the state lock.
bool AddKernelImage(uintptr_t start, uintptr_t end, uintptr_t bias, uint64_t binary);
// The reason for a registration refused for that.
std::string TooManyImages();
void RemoveKernelImage(uintptr_t start);
// True when pc lies in the image of a registered kernel object. Safe in a signal handler.
bool InKernelCode(uintptr_t pc);
// The registration whose image holds pc and the address as the object was linked (pc less its load
// bias); false when pc lies in no kernel object. Safe in a signal handler.
bool KernelCodeAt(uintptr_t pc, uint64_t* binary, uint64_t* address);

// qelSimCancel: the running launch stops and later ones fail until ClearCancel (at rtDeviceReset
// and rtSetDevice).
// Safe from any thread and from a signal handler.
void CancelLaunches();
void ClearCancel();
bool CancelRequested();
// How many times qelSimCancel was called in this process: a wait that must not end for a cancel
// that came before it began (the cleanup of a cancelled run) looks for a change.
uint64_t CancelCount();

// Block threads of earlier launches that could not be stopped and still run.
uint64_t BlocksLeftRunning();

// Installs the fault handlers now (they are otherwise installed at the first launch).
void EnsureFaultHandlers();

// Describes a faulting address for a reason text; takes the state lock.
std::string DescribeAddress(uintptr_t p);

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
// From the SIGSYS handler: records a system call the filter refused, when the calling thread is a
// block thread running its kernel (true); the launch then fails with it and the block is stopped.
bool RecordKernelRefusal(int number);
// Ends the calling block thread's block; the launch fails with `status` and `why` after the block's
// name. Only where InKernelOnBlockThread() holds.
[[noreturn]] void EndCurrentBlock(int32_t status, const char* why);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXEC_H_
