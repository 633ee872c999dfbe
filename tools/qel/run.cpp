// qel run (see run.h).
#include "run.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "check.h"
#include "compare.h"
#include "expect.h"
#include "qel_profiling.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// The simulated runtime's control function that rereads its switches from the environment; a
// real runtime has none, and then no device checks are asked for.
using ReloadConfig = void (*)();

void ConfigureDeviceChecks(const std::string& checks, bool verbose, std::ostream& err)
{
    auto reload = reinterpret_cast<ReloadConfig>(dlsym(RTLD_DEFAULT, "qelSimReloadConfig"));
    if (reload == nullptr) {
        if (verbose) {
            err << "qel run: the device runtime is not the simulated one; no device checks\n";
        }
        return;
    }
    if (checks == "none") {
        unsetenv("QEL_SIM_CHECK");
    } else {
        setenv("QEL_SIM_CHECK", checks.c_str(), 1);
    }
    reload();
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
        if (e.file.empty()) {
            if (!quiet) {
                out << "expect output " << index << " (" << path << "): not compared, no expected file (read as "
                    << e.dtype->name << ")\n";
            }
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

int RunCase(const RunOptions& options, std::ostream& out, std::ostream& err)
{
    ConfigureDeviceChecks(options.deviceChecks, options.verbose, err);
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

    out.flush();
    const auto start = std::chrono::steady_clock::now();
    const int status = RunKernelNoThrow(options.name.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        err << "qel run: " << options.name << " failed: " << QelLastErrorMessage() << "\n";
        if (QelLastErrorReason()[0] != '\0') {
            err << "  reason: " << QelLastErrorReason() << "\n";
        }
        const std::string concerns = Concerns(QelLastErrorMessage(), report);
        if (!concerns.empty()) {
            err << "  concerns: " << concerns << "\n";
        }
        if (QelLastErrorCall()[0] != '\0') {
            err << "  runtime call " << QelLastErrorCall() << " returned " << QelLastErrorStatus();
            if (QelLastErrorStatusName()[0] != '\0') {
                err << " (" << QelLastErrorStatusName() << ")";
            }
            err << "\n";
        }
        if (options.verbose) {
            err << QelLastError();
        } else {
            err << "  (raised at " << QelLastErrorFile() << ":" << QelLastErrorLine() << "; -v shows the full text)\n";
        }
        return 1;
    }
    if (!options.quiet) {
        char time[32];
        (void)std::snprintf(time, sizeof(time), "%.3f", seconds);
        out << "qel run: " << options.name << " ok in " << time << " s\n";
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
    return CheckExpectations(expectations, report, options.quiet, out) ? 0 : 1;
}

}  // namespace qel_tool
