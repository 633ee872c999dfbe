// QEL_SIM_CHECK=print: what Printf lost, and formats the device printf cannot show as meant
// (sim_print_check.cpp).
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "launch/sim_print.h"
#include "qel_sim/kernel_abi.h"

namespace qel_sim {

// QEL_SIM_CHECK=print: the lines that a block's printf state calls for, each "block N: ...".
std::vector<std::string> PrintCheckLines(uint32_t block, const PrintState& state);

// QEL_SIM_CHECK=print, for each record a block writes: judges its format against its arguments by
// the device printf's grammar and keeps what it finds in the block's state, with the site of the
// Printf (the first time a text is found). On a block thread.
void CheckPrintFormat(PrintState& state, const char* format, uint64_t formatLength, const QelSimPrintArg* args,
                      uint32_t argCount);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_
