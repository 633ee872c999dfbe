// Naming kernel code in reason texts by its source line, in the host (sim_debug_info.cpp): the host
// holds every registered object's bytes (its memory file), so it resolves the marks that a launch
// leaves in its reasons (launch/sim_code_site.h) before anyone sees the text.
#ifndef QEL_PLATFORM_RUNTIME_OBJECT_SIM_DEBUG_INFO_H_
#define QEL_PLATFORM_RUNTIME_OBJECT_SIM_DEBUG_INFO_H_

#include <cstdint>
#include <string>

namespace qel_sim {

// Keeps the object of registration `binary` (its memory file, fd, which is duplicated) for naming
// its code until ForgetKernelObject. Its debug information is read only when a mark needs it.
void RememberKernelObject(uint64_t binary, int fd);
void ForgetKernelObject(uint64_t binary);

// text with every code mark replaced by ", at " and the place it names ("conv.cpp:41 in conv1d",
// without debug information "conv1d+0x1c", without symbols "offset 0x1c40 of the kernel object")
// and every list of where blocks were by " (block 1 at ...; blocks 0 and 2 waiting in SyncAll at
// ...)". A mark that cannot be read is dropped. Safe from any thread.
std::string ResolveCodeMarks(const std::string& text);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_OBJECT_SIM_DEBUG_INFO_H_
