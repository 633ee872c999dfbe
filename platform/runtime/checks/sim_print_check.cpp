// QEL_SIM_CHECK=print: after a launch, one line per block and kind of loss when Printf lost
// something: arguments that did not fit their record's slot (the record keeps the ones before them),
// and records that a full print ring overwrote. The dump and its analysis stay as they are.
#include "checks/sim_print_check.h"
#include "launch/sim_print.h"

namespace qel_sim {

std::vector<std::string> PrintCheckLines(uint32_t block, const PrintState& state)
{
    std::vector<std::string> lines;
    std::string name = "block " + std::to_string(block);
    if (state.argsLost > 0) {
        lines.push_back(name + ": " + std::to_string(state.argsLost) + " of " + std::to_string(state.argsGiven) +
                        " Printf arguments did not fit a " + std::to_string(state.lostSlot) + "-byte slot; a slot of " +
                        std::to_string(state.neededSlot) + " bytes holds them");
    }
    if (state.overwritten > 0) {
        lines.push_back(name + " overwrote its " + std::to_string(state.overwritten) + " oldest record" +
                        (state.overwritten == 1 ? "" : "s") + "; raise the print workspace size");
    }
    return lines;
}

}  // namespace qel_sim
