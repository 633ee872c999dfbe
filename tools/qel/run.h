// qel run: check a case, run it through the library's non-throwing entry point with the simulated
// device's checks on, summarise the outputs, and compare them with the expected outputs.
#ifndef QEL_TOOLS_QEL_RUN_H_
#define QEL_TOOLS_QEL_RUN_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qel_tool {

// The device checks a run asks for unless told otherwise, and the time limit of each launch.
constexpr const char* DEFAULT_DEVICE_CHECKS = "bounds,init,print";
constexpr uint64_t DEFAULT_TIMEOUT_SECONDS = 60;

struct RunOptions {
    std::string name;
    bool quiet = false;
    bool noCheck = false;
    bool verbose = false;
    bool strict = false;  // a warning of the device checks fails the run too
    // Value of QEL_SIM_CHECK for the simulated device; "none" turns the checks off.
    std::string deviceChecks = DEFAULT_DEVICE_CHECKS;
    bool deviceChecksGiven = false;
    // QEL_SIM_TIMEOUT for each launch, 0 for none; without --timeout the environment's own
    // QEL_SIM_TIMEOUT holds, else the default.
    uint64_t timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
    bool timeoutGiven = false;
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

// Exit status: 0 the run and every expectation passed and the device checks found nothing (no
// warning either, with strict), 1 otherwise.
int RunCase(const RunOptions& options, std::ostream& out, std::ostream& err);

// qel run --debug: replaces this process with gdb running `qel run` on the case in this process's
// device (QEL_SIM_ISOLATE=0), blocks one at a time (QEL_SIM_SCHEDULE=serial unless set), no time
// limit, and a breakpoint at the kernel's function, so that it stops at the kernel's first line.
// Returns only when it cannot (1, with the reason on err).
int DebugCase(const RunOptions& options, std::ostream& err);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_RUN_H_
