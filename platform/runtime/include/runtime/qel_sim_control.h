/*
 * Control and observation of the CPU-simulated device, for tests and tools. None of this exists on
 * the real platform; code that must also run there uses only rt.h.
 *
 * The statuses below are the simulator's own non-zero results of the rt* calls (0 is success).
 * docs/sim-device.md tells which call returns which, the trace line format and QEL_SIM_FAIL.
 */
#ifndef QEL_PLATFORM_QEL_SIM_CONTROL_H_
#define QEL_PLATFORM_QEL_SIM_CONTROL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every status, as X(NAME, value): the constant QEL_SIM_ERROR_NAME, and the name that
 * qelSimStatusName gives ("KERNEL_FAULT"). */
#define QEL_SIM_STATUSES(X) \
    /* The default status of a failure injected through QEL_SIM_FAIL; no call returns it            \
     * otherwise. */                                                                                \
    X(INJECTED, 107000)                                                                             \
    /* A null pointer, a zero or oversized length, an unknown copy kind, a count above its          \
     * capacity. */                                                                                 \
    X(INVALID_VALUE, 107001)                                                                        \
    /* A device or task-scheduler id that the simulated device does not have. */                    \
    X(INVALID_DEVICE, 107002)                                                                       \
    /* A call that needs a selected device before rtSetDevice (or after rtDeviceReset). */          \
    X(NO_DEVICE, 107003)                                                                            \
    /* The simulated memory is used up, or one request is larger than it. */                        \
    X(OUT_OF_MEMORY, 107004)                                                                        \
    /* A pointer or range that does not lie inside a live allocation of the side the call needs. */ \
    X(BAD_ADDRESS, 107005)                                                                          \
    /* A stream handle that rtStreamCreate did not hand out, or one already destroyed. */           \
    X(UNKNOWN_STREAM, 107006)                                                                       \
    /* A binary handle that is not (or no longer) registered. */                                    \
    X(UNKNOWN_HANDLE, 107007)                                                                       \
    /* The binary's magic is none of the three kernel object magics. */                             \
    X(BAD_MAGIC, 107008)                                                                            \
    /* The bytes are not a 64-bit little-endian ELF shared object for this machine. */              \
    X(BAD_BINARY, 107009)                                                                           \
    /* The dynamic loader refused the object; its message is on standard error. */                  \
    X(LOAD_FAILED, 107010)                                                                          \
    /* The object has no function of the requested name. */                                         \
    X(UNKNOWN_FUNCTION, 107011)                                                                     \
    /* rtKernelLaunch with a stub that rtFunctionRegister did not register. */                      \
    X(UNKNOWN_STUB, 107012)                                                                         \
    /* A launch with zero or too many blocks, or an argument size that is not a multiple of 8 or    \
     * above the slot limit. */                                                                     \
    X(BAD_LAUNCH, 107013)                                                                           \
    /* A block called qel_sim::Trap. */                                                             \
    X(KERNEL_TRAP, 107014)                                                                          \
    /* A block took a memory fault (or another synchronous signal: bus error, illegal               \
     * instruction, arithmetic fault). */                                                           \
    X(KERNEL_FAULT, 107015)                                                                         \
    /* The guard after an allocation was overwritten (by a kernel, or by the host before            \
     * rtFree). */                                                                                  \
    X(GUARD_DAMAGED, 107016)                                                                        \
    /* SyncAll could not complete: a block ended while others waited for it. */                     \
    X(KERNEL_SYNC, 107017)                                                                          \
    /* The host could not provide a resource the simulation needs (a thread, a memory file). */     \
    X(RESOURCE, 107018)                                                                             \
    /* A block called exit, _exit, _Exit, quick_exit, abort or pthread_exit, or failed an           \
     * assert(). */                                                                                 \
    X(KERNEL_EXIT, 107019)                                                                          \
    /* The launch ran past its time limit (qelSimSetTimeout's, else QEL_SIM_TIMEOUT's). */          \
    X(KERNEL_TIMEOUT, 107020)                                                                       \
    /* qelSimCancel ended the launch, or was called before it since the last rtDeviceReset. */      \
    X(CANCELLED, 107021)                                                                            \
    /* QEL_SIM_CHECK=order: a device buffer differs between running the blocks in ascending and     \
     * in descending order. */                                                                      \
    X(KERNEL_ORDER, 107022)                                                                         \
    /* The device process, where kernel objects load and launches run, ended during the call (a     \
     * kernel that made the exit system call itself, or a crash outside any block), or could not    \
     * be started. */                                                                               \
    X(DEVICE_LOST, 107023)                                                                          \
    /* A kernel made a system call that a kernel cannot make on the device (the device process's    \
     * filter refused it: QEL_SIM_SANDBOX); at registration, a constructor did. */                  \
    X(KERNEL_SYSCALL, 107024)                                                                       \
    /* A kernel built with ThreadSanitizer (SANITIZE thread): two blocks accessed the same memory,  \
     * at least one writing, with no SyncAll, atomic or launch boundary ordering them. */           \
    X(KERNEL_RACE, 107025)

#define QEL_SIM_STATUS_CONSTANT(name, value) QEL_SIM_ERROR_##name = value,
enum QelSimStatus { QEL_SIM_STATUSES(QEL_SIM_STATUS_CONSTANT) };
#undef QEL_SIM_STATUS_CONSTANT

typedef struct {
    uint64_t liveDeviceAllocs, liveHostAllocs, liveStreams, liveBinaries;
    uint64_t lastResetLeakedDevice, lastResetLeakedHost;
    uint64_t deviceResets;
} QelSimCounts;

/* Fills *out with the simulator's current counts. Safe from any thread; out may not be null. */
void qelSimGetCounts(QelSimCounts* out);

/* What the device checks (QEL_SIM_CHECK) found and said on standard error, in launches that passed
 * and in copies, since the switches were last read (qelSimReloadConfig), so that a tool that runs a
 * case fails it on a finding although every runtime call succeeded: *errors counts faults (Printf
 * arguments lost, a format the device printf cannot show), *warnings what is legal but suspicious
 * (an input the kernel wrote, a buffer other than an output that differs with block order). A launch
 * that fails is not counted: its call fails. Either pointer may be null. Safe from any thread. */
void qelSimGetFindings(uint64_t* errors, uint64_t* warnings);

/* Re-reads the simulator's switches (QEL_SIM_TRACE, QEL_SIM_FAIL, QEL_SIM_TIMEOUT, QEL_SIM_SCHEDULE,
 * QEL_SIM_BLOCKS, QEL_SIM_CHECK, QEL_SIM_OUTPUT_TYPES, QEL_SIM_PROFILE, QEL_SIM_ISOLATE, QEL_SIM_PROBE,
 * QEL_SIM_SANDBOX) from the environment now and restarts the per-call counters that QEL_SIM_FAIL
 * counts and the findings that qelSimGetFindings counts, so a test can set them per test. Without it the environment is
 * read once, at the first runtime call. A trace file is reopened (truncated) by this call, and the
 * profile's events so far are dropped. */
void qelSimReloadConfig(void);

/* Makes the calling thread, when it is not a block thread of a launch, act as block blockIdx of a
 * launch of blockNum blocks for the kernel SDK (qel_sim::BlockIdx, BlockNum, PrintInit, Printf),
 * so a test can write a print workspace of several core regions without launching a kernel.
 * Threads start as block 0 of 1. Returns 0, or QEL_SIM_ERROR_INVALID_VALUE when blockNum is 0 or
 * blockIdx is not below it (nothing changes then). */
int32_t qelSimSetHostBlock(uint32_t blockIdx, uint32_t blockNum);

/* Tells the simulated device what the device buffer starting at devPtr is, so that fault and guard
 * messages name it as the case declares it: "output 0 (parameter 2, d3, 1024 bytes declared)".
 * role: 0 input, 1 output, 2 workspace; roleIndex: its index among the case's buffers of that role;
 * paramIndex: the argument slot that carries it; declaredBytes: its declared size (an output's
 * before the padding the launch layer adds). Kept until the buffer is freed. Not traced and not
 * counted by QEL_SIM_FAIL. Returns 0, QEL_SIM_ERROR_BAD_ADDRESS when devPtr is not the start of a
 * live device allocation, or QEL_SIM_ERROR_INVALID_VALUE for a role above 2 or a declared size
 * above the allocation's. A launch layer looks it up at run time: a real runtime has no such call. */
int32_t qelSimDescribeBuffer(const void* devPtr, uint32_t role, uint32_t roleIndex, uint32_t paramIndex,
                             uint64_t declaredBytes);

/* Ends the launch that runs now, if any: its synchronisation fails with QEL_SIM_ERROR_CANCELLED and
 * a reason naming the blocks that had not returned, and every later launch fails the same way until
 * rtDeviceReset or rtSetDevice, so the run that was interrupted ends as any failed run and the next
 * run is not affected. Safe from any thread and from a signal handler (a SIGINT handler, or a Python
 * host's KeyboardInterrupt). */
void qelSimCancel(void);

/* The explanation of the last failed runtime call on the calling thread: the one-line reason that
 * the call also writes to standard error ("block 1 of 2 memory fault (SIGSEGV) at null, a write"),
 * or for a failure that QEL_SIM_FAIL injected "injected by QEL_SIM_FAIL=rtMalloc:2" (with ":STATUS"
 * when the rule gives one); "" after a call that succeeded, or failed without a reason. Valid until
 * the next runtime call on the thread. A launch layer looks it up at run time, right after the
 * failing call: a real runtime has no such call. */
const char* qelSimLastFailure(void);

/* The name of one of the statuses above without its prefix ("KERNEL_FAULT" for
 * QEL_SIM_ERROR_KERNEL_FAULT); null for any other value, 0 included. */
const char* qelSimStatusName(int32_t status);

/* The time limit of every later launch and of the constructors of every later kernel object load,
 * in whole seconds: 0 for no limit, a negative value to go back to QEL_SIM_TIMEOUT. It stays until
 * changed (qelSimReloadConfig keeps it). Unlike qelSimReloadConfig it changes nothing else: the
 * trace, the profile and the QEL_SIM_FAIL counters go on. Returns 0, or QEL_SIM_ERROR_INVALID_VALUE
 * for more than a year (nothing changes then). Not traced and not counted by QEL_SIM_FAIL. */
int32_t qelSimSetTimeout(int64_t seconds);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLATFORM_QEL_SIM_CONTROL_H_ */
