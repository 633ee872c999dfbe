// Read, write or fetch: what a memory fault did (sim_access.cpp).
#ifndef QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_
#define QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_

namespace qel_sim {

// What a memory fault did, from the signal handler's context (unknown where the frame does not say).
enum class AccessKind { kUnknown, kRead, kWrite, kFetch };
AccessKind FaultAccess(const void* context);
// "a read", "a write", "an instruction fetch", "an access".
const char* AccessText(AccessKind kind);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_MEMORY_SIM_ACCESS_H_
