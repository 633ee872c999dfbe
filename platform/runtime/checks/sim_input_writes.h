// QEL_SIM_CHECK=bounds: writes of a kernel into its inputs (sim_input_writes.cpp). While the blocks
// of a launch run, the pages of its inputs (the buffers a launch layer described as inputs) are
// read-only; the first write into a page is noted with its block, input, offset and kernel line,
// the page is opened and the write goes on. An in-place kernel writes its input on purpose, a write
// through the wrong pointer does not: the author decides, so it is a warning, not a failure.
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_INPUT_WRITES_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_INPUT_WRITES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "launch/sim_code_site.h"
#include "memory/sim_access.h"

namespace qel_sim {

// Makes the launch's inputs read-only before its blocks start. readOnlyParams are the argument slots
// whose parameters the kernel declares const: a write into such an input is a fault of the block
// (the launch fails naming the input), into any other a warning. Caller: the launching thread,
// without the state lock; one launch at a time per process.
void ProtectInputs(const std::vector<uint32_t>& readOnlyParams);
// After the blocks have ended: every input page gets its protection back. The warnings noted, as
// lines "block 3 wrote into input 0 (parameter 0, d1, 512 bytes declared) at +16, at ...".
std::vector<std::string> UnprotectInputs();

enum class InputWrite {
    kNone,      // not a write into a protected input page
    kNoted,     // noted and the page opened: the write is to run again
    kReadOnly,  // into an input whose parameter is const: the block is to end with a fault
};
// In the fault handler, on a block thread: what a fault at address means for the inputs.
InputWrite ClassifyInputWrite(uintptr_t address, AccessKind access);
// For kNoted: notes the write of `block` at `site` and opens the page.
void NoteInputWrite(uintptr_t address, uint32_t block, const CodeSite& site);
// The reason for kReadOnly: "wrote into input 0 (parameter 0, d1, 512 bytes declared) at +16, which
// the kernel declares const".
std::string ReadOnlyInputReason(uintptr_t address);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_INPUT_WRITES_H_
