// qel run (see run.h).
#include "run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "check.h"
#include "compare.h"
#include "expect.h"
#include "qel_profiling.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// The simulated runtime's control functions that reread its switches from the environment and
// count what its checks found; a real runtime has none, and then no device checks are asked for.
using ReloadConfig = void (*)();
using GetFindings = void (*)(uint64_t*, uint64_t*);

// QEL_SIM_OUTPUT_TYPES from the expectations: the order check then compares those outputs element
// by element within their tolerance, and says a difference in their elements.
std::string OutputTypes(const std::vector<Expectation>& expectations, const json& report);

bool ConfigureDevice(const RunOptions& options, const std::vector<Expectation>& expectations, const json& report,
                     std::ostream& err)
{
    auto reload = reinterpret_cast<ReloadConfig>(dlsym(RTLD_DEFAULT, "qelSimReloadConfig"));
    if (reload == nullptr) {
        if (options.verbose) {
            err << "qel run: the device runtime is not the simulated one; no device checks\n";
        }
        return false;
    }
    if (options.deviceChecks == "none") {
        unsetenv("QEL_SIM_CHECK");
    } else {
        setenv("QEL_SIM_CHECK", options.deviceChecks.c_str(), 1);
    }
    const std::string types = OutputTypes(expectations, report);
    if (types.empty()) {
        unsetenv("QEL_SIM_OUTPUT_TYPES");
    } else {
        setenv("QEL_SIM_OUTPUT_TYPES", types.c_str(), 1);
    }
    // A kernel that never returns fails the run instead of hanging it.
    if (options.timeoutGiven || std::getenv("QEL_SIM_TIMEOUT") == nullptr) {
        setenv("QEL_SIM_TIMEOUT", std::to_string(options.timeoutSeconds).c_str(), 1);
    }
    reload();
    return true;
}

// What the device checks found in the run (their lines are on standard error already).
void DeviceFindings(uint64_t* errors, uint64_t* warnings)
{
    *errors = 0;
    *warnings = 0;
    auto get = reinterpret_cast<GetFindings>(dlsym(RTLD_DEFAULT, "qelSimGetFindings"));
    if (get != nullptr) {
        get(errors, warnings);
    }
}

std::string Count(uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The item a failure message concerns, when the case report can tell.
std::string Concerns(const std::string& message, const json& report)
{
    if (message.find("Cfg file") != std::string::npos) {
        return report.at("/cfg/path"_json_pointer).get<std::string>();
    }
    if (report.at("error").is_object() && report.at("/error/line"_json_pointer).get<uint32_t>() > 0) {
        return report.at("/cfg/path"_json_pointer).get<std::string>() + ":" +
               std::to_string(report.at("/error/line"_json_pointer).get<uint32_t>());
    }
    if (message.find("json file") != std::string::npos || message.find("json error") != std::string::npos) {
        return report.at("/descriptor/path"_json_pointer).get<std::string>();
    }
    if (message.find("file:") != std::string::npos && report.at("descriptor").at("ok").get<bool>()) {
        return report.at("/descriptor/bin_file"_json_pointer).get<std::string>();
    }
    return "";
}

std::string OutputPath(const json& report, const Expectation& e, int64_t* index)
{
    const json& outputs = report.at("outputs");
    if (outputs.is_null()) {
        return "";
    }
    for (const json& item : outputs.at("items")) {
        if ((e.output >= 0 && item.at("index").get<int64_t>() == e.output) ||
            (e.output < 0 && SameOutputPath(e.outputPath, item.at("path").get<std::string>()))) {
            *index = item.at("index").get<int64_t>();
            return item.at("path").get<std::string>();
        }
    }
    return "";
}

bool CheckExpectations(const std::vector<Expectation>& expectations, const json& report, bool quiet, std::ostream& out)
{
    bool passed = true;
    for (const Expectation& e : expectations) {
        int64_t index = -1;
        const std::string path = OutputPath(report, e, &index);
        if (path.empty()) {
            out << "expect: no output " << (e.output >= 0 ? std::to_string(e.output) : e.outputPath)
                << " in the case\n";
            passed = false;
            continue;
        }
        const CompareResult result = CompareFiles(path, e.file, *e.dtype, e.tolerance, e.count);
        const std::string head = "expect output " + std::to_string(index) + " (" + path + " against " + e.file + ")";
        if (result.Passed()) {
            if (!quiet) {
                out << head << ": ok, " << result.count << " " << e.dtype->name << " "
                    << RuleText(*e.dtype, e.tolerance) << "\n";
            }
            continue;
        }
        passed = false;
        out << head << ": MISMATCH\n";
        // A shape that does not hold the compared elements (unchecked with --no-check) would wrap
        // indexes into wrong coordinates; they are shown flat then.
        uint64_t shapeCount = 0;
        const bool shapeFits = ShapeCount(e.shape, &shapeCount) && shapeCount == result.count;
        std::ostringstream report;
        PrintCompareReport(report, result, path, e.file, *e.dtype, e.tolerance,
                           shapeFits ? e.shape : std::vector<uint64_t>());
        std::istringstream lines(report.str());
        for (std::string line; std::getline(lines, line);) {
            out << "  " << line << "\n";
        }
    }
    return passed;
}

}  // namespace

namespace {

std::string OutputTypes(const std::vector<Expectation>& expectations, const json& report)
{
    std::string types;
    for (const Expectation& e : expectations) {
        int64_t index = -1;
        if (OutputPath(report, e, &index).empty() || e.dtype == nullptr) {
            continue;
        }
        char entry[160];
        (void)std::snprintf(entry, sizeof(entry), "%lld:%s:rtol=%.17g:atol=%.17g", static_cast<long long>(index),
                            e.dtype->name, e.tolerance.rtol, e.tolerance.atol);
        types += (types.empty() ? "" : ",") + std::string(entry);
        if (e.tolerance.ulp) {
            types += ":ulp=" + std::to_string(*e.tolerance.ulp);
        }
    }
    return types;
}

}  // namespace

int RunCase(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    json report;
    std::vector<Expectation> expectations;
    if (!options.noCheck) {
        const CheckResult check = CheckCase(options.name);
        PrintFindings(err, check.findings, options.verbose);
        if (check.Count(Severity::Error) > 0) {
            err << "qel run: " << options.name << " not run: qel check found errors (--no-check runs it anyway)\n";
            return 1;
        }
        report = check.report;
        expectations = check.expectations;
    } else {
        report = json::parse(QelCaseReport(options.name.c_str()));
        const ExpectFile file = ReadExpectations(options.name);
        if (!file.ok) {
            err << "kernel_meta/" << options.name << ".expect.json"
                << (file.errorLine > 0 ? ":" + std::to_string(file.errorLine) : "") << ": error: " << file.error
                << "\n";
            return 1;
        }
        expectations = file.entries;
    }

    const bool simulated = ConfigureDevice(options, expectations, report, err);
    out.flush();
    const auto start = std::chrono::steady_clock::now();
    const int status = RunKernelNoThrow(options.name.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        err << "qel run: " << options.name << " failed: " << QelLastErrorMessage() << "\n";
        const std::string concerns = Concerns(QelLastErrorMessage(), report);
        if (!concerns.empty()) {
            err << "  concerns: " << concerns << "\n";
        }
        if (QelLastErrorCall()[0] != '\0') {
            err << "  runtime call " << QelLastErrorCall() << " returned " << QelLastErrorStatus() << "\n";
        }
        if (options.verbose) {
            err << QelLastError();
        } else {
            err << "  (raised at " << QelLastErrorFile() << ":" << QelLastErrorLine() << "; -v shows the full text)\n";
        }
        return 1;
    }
    uint64_t errors = 0;
    uint64_t warnings = 0;
    if (simulated) {
        DeviceFindings(&errors, &warnings);
    }
    // A finding of the device checks fails the run although every runtime call succeeded: the
    // outputs may be right by chance (an accumulator on a lucky fill) or its text lost.
    const std::string checks = "QEL_SIM_CHECK=" + options.deviceChecks;
    if (errors > 0) {
        err << "qel run: " << options.name << " failed: the device checks found " << Count(errors, "problem")
            << (warnings > 0 ? " and " + Count(warnings, "warning") : "") << " (above; " << checks << ")\n";
    } else if (warnings > 0) {
        err << "qel run: " << options.name << ": the device checks gave " << Count(warnings, "warning") << " (above; "
            << checks << ")" << (options.strict ? ", which --strict fails" : "; --strict fails on them") << "\n";
    }
    const bool checksFailed = errors > 0 || (options.strict && warnings > 0);
    if (!options.quiet) {
        char time[32];
        (void)std::snprintf(time, sizeof(time), "%.3f", seconds);
        out << "qel run: " << options.name << (checksFailed ? " ran" : " ok") << " in " << time << " s"
            << (checksFailed ? "; the device checks failed it" : "") << "\n";
        for (const json& item : report.at("/outputs/items"_json_pointer)) {
            out << "  output " << item.at("index").get<uint64_t>() << ": " << item.at("path").get<std::string>() << " ("
                << item.at("size").get<uint64_t>() << " bytes)\n";
        }
        const json& switches = report.at("switches");
        if (switches.at("need_dump_print_wksp").get<bool>()) {
            const std::string dir = switches.at("printf_file_path").get<std::string>();
            const bool screen = switches.at("is_printf_to_screen").get<bool>();
            out << "  printf text: " << (screen ? "on the screen" : "");
            if (dir != "null") {
                out << (screen ? " and in " : "in ") << dir << "/" << options.name << ".txt";
            } else if (!screen) {
                out << "decoded, neither shown nor kept (is_printf_to_screen false, printf_file_path null)";
            }
            out << "\n";
        }
    }
    const bool expected = CheckExpectations(expectations, report, options.quiet, out);
    return expected && !checksFailed ? 0 : 1;
}

int DebugCase(const RunOptions& options, std::ostream& err)
{
    const json report = json::parse(QelCaseReport(options.name.c_str()));
    const json& descriptor = report.at("descriptor");
    if (!descriptor.at("ok").get<bool>()) {
        err << "qel run --debug: " << options.name << ": the kernel descriptor cannot be read ("
            << descriptor.at("/error/message"_json_pointer).get<std::string>() << "); qel check " << options.name
            << " says more\n";
        return 1;
    }
    const std::string kernel = descriptor.at("kernel_name").get<std::string>();
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        err << "qel run --debug: cannot tell where this program is (/proc/self/exe)\n";
        return 1;
    }
    self[length] = '\0';
    // The kernel then loads into the process gdb starts, and its blocks run one after the other, so
    // that one block is followed at a time; a launch that waits at a breakpoint must not time out.
    setenv("QEL_SIM_ISOLATE", "0", 1);
    setenv("QEL_SIM_SCHEDULE", std::getenv("QEL_SIM_SCHEDULE") != nullptr ? std::getenv("QEL_SIM_SCHEDULE") : "serial",
           1);
    std::vector<std::string> words = {"gdb", "-q", "-ex", "set breakpoint pending on", "-ex", "break -qualified " + kernel,
                                      "-ex", "run", "--args", self, "run", options.name, "--timeout=0"};
    // init's page faults would stop gdb at every first touch of device memory: off unless asked for.
    words.push_back("--device-checks=" + (options.deviceChecksGiven ? options.deviceChecks : std::string("bounds,print")));
    for (const auto& [on, word] : {std::make_pair(options.quiet, "--quiet"), std::make_pair(options.noCheck, "--no-check"),
                                   std::make_pair(options.verbose, "--verbose"), std::make_pair(options.strict, "--strict")}) {
        if (on) {
            words.push_back(word);
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execvp("gdb", argv.data());
    err << "qel run --debug: cannot start gdb (" << std::strerror(errno) << "); install gdb (Debian: apt-get install gdb)\n";
    return 1;
}

}  // namespace qel_tool
