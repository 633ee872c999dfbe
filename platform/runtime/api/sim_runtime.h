// The rt* calls themselves run over one lock (sim_runtime.cpp); what the other parts share of
// their state.
#ifndef QEL_PLATFORM_RUNTIME_API_SIM_RUNTIME_H_
#define QEL_PLATFORM_RUNTIME_API_SIM_RUNTIME_H_

#include <mutex>

namespace qel_sim {

class Memory;

// The one lock over the simulator's tables.
std::mutex& StateLock();
// The device memory tables; use under StateLock().
Memory& DeviceMemory();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_API_SIM_RUNTIME_H_
