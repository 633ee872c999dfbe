// qel run: check a case, run it through the library's non-throwing entry point with the simulated
// device's cheap checks on, summarise the outputs, and compare them with the expected outputs.
#ifndef QEL_TOOLS_QEL_RUN_H_
#define QEL_TOOLS_QEL_RUN_H_

#include <ostream>
#include <string>

namespace qel_tool {

struct RunOptions {
    std::string name;
    bool quiet = false;
    bool noCheck = false;
    bool verbose = false;
    // Value of QEL_SIM_CHECK for the simulated device; "none" turns the checks off.
    std::string deviceChecks = "bounds,print";
};

// Exit status: 0 the run and every expectation passed, 1 otherwise.
int RunCase(const RunOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_RUN_H_
