// The device printf writer behind qel_sim::PrintInit / Printf (sim_print.cpp): a block's state.
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PRINT_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PRINT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "launch/sim_code_site.h"

namespace qel_sim {

// The printf writer's state of one block.
struct PrintState {
    uint8_t* region = nullptr;  // this block's core region; null until PrintInit
    uint64_t regionBytes = 0;
    uint64_t slotBytes = 0;
    uint64_t slots = 0;
    uint64_t printed = 0;
    // For QEL_SIM_CHECK=print, over all of the block's PrintInits: arguments given and left out, the
    // slot they were left out of and the slot that would hold every record's; records overwritten.
    uint64_t argsGiven = 0;
    uint64_t argsLost = 0;
    uint64_t lostSlot = 0;
    uint64_t neededSlot = 0;
    uint64_t overwritten = 0;
    CodeSite lostSite;  // the Printf that first lost arguments
    // QEL_SIM_CHECK=print: each record's format is judged by the device printf's grammar
    // (qel_sim/printf_format.h); what it finds is kept once per text, with the first call's site.
    bool checkFormats = false;
    struct FormatNote {
        std::string text;
        CodeSite site;
        uint64_t times = 0;
    };
    std::vector<FormatNote> formatNotes;
};

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PRINT_H_
