/*
 * The C functions behind the kernel SDK (qel_sim/kernel.h). The simulated device runtime
 * (libqel_sim_runtime.so) defines them; a kernel object leaves them undefined and the dynamic loader
 * binds them to the runtime when the object is registered. Kernel sources use qel_sim/kernel.h,
 * not these.
 *
 * Called from a block thread of a launch they act on that block; called from any other thread they
 * act on the thread's own pretend block (block 0 of 1 unless qelSimSetHostBlock says otherwise).
 */
#ifndef QEL_SIM_KERNEL_ABI_H_
#define QEL_SIM_KERNEL_ABI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t qelSimBlockIdx(void);
uint32_t qelSimBlockNum(void);

/* Waits until every block of the launch has arrived. When that can never happen (a block failed or
 * returned), the waiting blocks end with an error instead. Outside a launch it returns at once. */
void qelSimSyncAll(void);

/* Ends the block with an error naming `why`. Outside a launch it prints `why` and aborts. */
void qelSimTrap(const char* why) __attribute__((noreturn));

/* Element type codes of printf arguments, in the printf analysis's order. */
enum {
    QEL_SIM_PRINT_U8 = 0,
    QEL_SIM_PRINT_I8 = 1,
    QEL_SIM_PRINT_U16 = 2,
    QEL_SIM_PRINT_I16 = 3,
    QEL_SIM_PRINT_F16 = 4,
    QEL_SIM_PRINT_U32 = 5,
    QEL_SIM_PRINT_I32 = 6,
    QEL_SIM_PRINT_F32 = 7,
    QEL_SIM_PRINT_U64 = 8,
    QEL_SIM_PRINT_I64 = 9,
};

/* One printf argument: `byteLength` bytes of elements of type `typeCode` at `data`. */
typedef struct {
    uint32_t typeCode;
    uint32_t reserved;
    const void* data;
    uint64_t byteLength;
} QelSimPrintArg;

/* Lays out this block's core region of a print workspace of `workspaceBytes` bytes at
 * `printWorkspace`, with record slots of `slotBytes`. Returns 0. On bad values (slot size not a
 * multiple of 8 or below 32, a region that holds no slot, a workspace outside device memory) a block
 * thread traps; another thread gets a message on standard error and a non-zero status. */
int32_t qelSimPrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes);

/* Writes one record into this block's next slot: the first `formatLength` bytes of `format`, then
 * the arguments that fit. Returns 0; before qelSimPrintInit it behaves like a failed PrintInit. */
int32_t qelSimPrintRecord(const char* format, uint64_t formatLength, const QelSimPrintArg* args,
                          uint32_t argCount);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SIM_KERNEL_ABI_H_ */
