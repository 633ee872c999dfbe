// QEL_SIM_CHECK=print: what Printf lost (sim_print_check.cpp).
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "launch/sim_print.h"

namespace qel_sim {

// QEL_SIM_CHECK=print: the lines that a block's printf state calls for, each "block N: ...".
std::vector<std::string> PrintCheckLines(uint32_t block, const PrintState& state);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_PRINT_CHECK_H_
