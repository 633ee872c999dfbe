// Read, write or fetch: what a memory fault did (sim_access.cpp).
#ifndef QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_
#define QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_

#include <cstdint>

namespace qel_sim {

// What a memory fault did, from the signal handler's context (unknown where neither the frame nor
// the faulting instruction says).
enum class AccessKind { kUnknown, kRead, kWrite, kFetch };
AccessKind FaultAccess(const void* context);
// True when this process's faults carry what FaultAccess reads first (the x86-64 page fault's error
// code, the aarch64 fault syndrome record). False once a fault came without it: qemu-user 7 gives
// an aarch64 program no syndrome record, and FaultAccess then decodes the faulting instruction.
bool FaultFramesTellAccess();
// A 64-bit Arm instruction's data access: kRead for a load, kWrite for a store and for one that
// reads and writes (an atomic, a compare and swap, DC ZVA), kUnknown for anything else. Plain
// function of the word, on every host.
AccessKind Aarch64InstructionAccess(uint32_t instruction);
// "a read", "a write", "an instruction fetch", "an access".
const char* AccessText(AccessKind kind);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_
