// Taking exit, abort and their kin away from kernel objects (sim_exit.cpp).
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXIT_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXIT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "object/sim_elf_check.h"

namespace qel_sim {

// The names of the process- and thread-ending functions whose slots in a kernel object the runtime
// redirects (for CheckKernelObject's layout).
const std::vector<std::string>& EndingCallNames();
// Points the slots of the layout's imports, in the object loaded at base, at the runtime's stand-ins.
int32_t RedirectEndingCalls(uintptr_t base, const ObjectLayout& layout, std::string* why);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_EXIT_H_
