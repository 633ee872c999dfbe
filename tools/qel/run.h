// qel run: check a case, run it through the library's non-throwing entry point with the simulated
// device's cheap checks on, summarise the outputs, and compare them with the expected outputs.
#ifndef QEL_TOOLS_QEL_RUN_H_
#define QEL_TOOLS_QEL_RUN_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qel_tool {

struct RunOptions {
    std::string name;
    bool quiet = false;
    bool noCheck = false;
    bool verbose = false;
    // Value of QEL_SIM_CHECK for the simulated device; "none" turns the checks off.
    std::string deviceChecks = "bounds,print";
    // Where to write the run's report page ("" for none); absolute, or relative to the case directory.
    std::string reportPath;
    // Write the outputs of a successful run as the case's expected outputs instead of comparing
    // them: each output keeps its entry of kernel_meta/NAME.expect.json (its file, dtype, shape and
    // tolerance, unless given here); an output without one gets expected/<its file name>, `dtype`
    // (default uint8: byte for byte), `shape` when it holds the output, and the tolerance given or
    // the library's default for the dtype.
    bool saveExpected = false;
    std::string saveDtype;
    std::vector<uint64_t> saveShape;
    std::optional<double> saveRtol;
    std::optional<double> saveAtol;
    std::optional<uint64_t> saveUlp;
};

// Exit status: 0 the run and every expectation passed, 1 otherwise.
int RunCase(const RunOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_RUN_H_
