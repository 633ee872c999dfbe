// qel run (see run.h).
#include "run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "check.h"
#include "compare.h"
#include "expect.h"
#include "input_file.h"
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
    // A shuffled schedule gets its seed here, so that a failed run can say it (ShuffledSchedule).
    const char* schedule = std::getenv("QEL_SIM_SCHEDULE");
    if (schedule != nullptr && std::strcmp(schedule, "shuffle") == 0) {
        const uint64_t seed =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000000ull;
        setenv("QEL_SIM_SCHEDULE", ("shuffle:" + std::to_string(seed)).c_str(), 1);
    }
    reload();
    return true;
}

// QEL_SIM_SCHEDULE=shuffle:SEED when the blocks ran in a shuffled order, else empty.
std::string ShuffledSchedule()
{
    const char* schedule = std::getenv("QEL_SIM_SCHEDULE");
    return schedule != nullptr && std::strncmp(schedule, "shuffle:", 8) == 0
               ? std::string("QEL_SIM_SCHEDULE=") + schedule
               : std::string();
}

// After a failed run in a shuffled order: how to have that order again.
void SayShuffledSchedule(const std::string& name, std::ostream& err)
{
    const std::string schedule = ShuffledSchedule();
    if (!schedule.empty()) {
        err << "qel run: " << name << ": the blocks ran in the order of " << schedule
            << "; set it to run them in that order again\n";
    }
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
    // The tests go from one kind of message to the next and the first match wins. A known line in
    // the error report gives a place such as "kernel_meta/add.cfg:12"; a message that fits none
    // gives an empty string, and the caller then prints nothing.
    if (message.find("Cfg file") != std::string::npos) {
        return report.at("/cfg/path"_json_pointer).get<std::string>();
    }
    // The error member is not always an object, so this is tested before the line inside it is
    // read.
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

// Finds the output an expectation means, by index when it has one and by normalised path
// otherwise. Returns the path as the case writes it and sets *index; with no match it returns an
// empty string and leaves *index alone.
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
                    << result.rule << "\n";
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
        PrintCompareReport(report, result, path, e.file, *e.dtype,
                           shapeFits ? e.shape : std::vector<uint64_t>());
        std::istringstream lines(report.str());
        for (std::string line; std::getline(lines, line);) {
            out << "  " << line << "\n";
        }
    }
    return passed;
}

// Standard output and error of the run, for the report: while the run goes on they go to files,
// and what they held is then written where they were meant to go. The device process is handed the
// host's descriptors with each load, so what it and the kernel print is caught too.
class Capture {
public:
    ~Capture() { Drop(); }

    // False when the files cannot be made: the run then goes on uncaptured.
    bool Start()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        for (int k = 0; k < 2; ++k) {
            const char* dir = std::getenv("TMPDIR");
            paths_[k] = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/qel-run-XXXXXX";
            files_[k] = mkstemp(paths_[k].data());
            if (files_[k] < 0) {
                paths_[k].clear();
                Drop();
                return false;
            }
            saved_[k] = dup(1 + k);
            if (saved_[k] < 0 || dup2(files_[k], 1 + k) < 0) {
                Drop();
                return false;
            }
        }
        return true;
    }

    // Puts the descriptors back and shows what was caught; *out and *err receive it.
    void Stop(std::string* out, std::string* err)
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        std::string* texts[2] = {out, err};
        for (int k = 0; k < 2; ++k) {
            if (saved_[k] < 0) {
                continue;
            }
            (void)dup2(saved_[k], 1 + k);
            (void)close(saved_[k]);
            saved_[k] = -1;
            std::ifstream in(paths_[k], std::ios::binary);
            texts[k]->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            for (size_t done = 0; done < texts[k]->size();) {
                const ssize_t n = write(1 + k, texts[k]->data() + done, texts[k]->size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<size_t>(n);
            }
        }
    }

    // The file that holds what the run wrote to standard output (until this object ends).
    const std::string& OutputFile() const { return paths_[0]; }

private:
    void Drop()
    {
        for (int k = 0; k < 2; ++k) {
            if (saved_[k] >= 0) {
                (void)dup2(saved_[k], 1 + k);
                (void)close(saved_[k]);
                saved_[k] = -1;
            }
            if (files_[k] >= 0) {
                (void)close(files_[k]);
                files_[k] = -1;
            }
            if (!paths_[k].empty()) {
                (void)unlink(paths_[k].c_str());
                paths_[k].clear();
            }
        }
    }

    int files_[2] = {-1, -1};
    int saved_[2] = {-1, -1};
    std::string paths_[2];
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string ChecksText(const std::string& checks)
{
    if (dlsym(RTLD_DEFAULT, "qelSimReloadConfig") == nullptr) {
        return "none: the device runtime is not the simulated one";
    }
    return checks == "none" ? "off (QEL_SIM_CHECK unset)" : "QEL_SIM_CHECK=" + checks;
}

// What QelWriteRunReport is told about the run beside what it reads itself.
json RunDescription(const RunOptions& options, const json& report, bool ok, const std::string& concerns,
                    double seconds, const std::string& checkResult, const std::string& printfFile,
                    const std::string& stderrText)
{
    json run = {{"case", options.name}, {"ok", ok}, {"seconds", seconds}, {"error", nullptr}};
    if (!ok) {
        run["error"] = {{"message", QelLastErrorMessage()},
                        {"where", concerns},
                        {"call", QelLastErrorCall()},
                        {"status", QelLastErrorStatus()}};
    }
    run["checks"] = json::array({{{"name", "qel check"}, {"result", checkResult}},
                                 {{"name", "device checks"}, {"result", ChecksText(options.deviceChecks)}}});
    run["messages"] = Lines(stderrText);
    const json& switches = report.contains("switches") ? report.at("switches") : json::object();
    if (switches.value("need_dump_print_wksp", false)) {
        run["printf"] = {{"file", printfFile.empty() ? json() : json(printfFile)},
                         {"regions", json::parse(QelLastPrintfRegions())}};
    } else {
        run["printf"] = nullptr;
    }
    const char* profile = std::getenv("QEL_SIM_PROFILE");
    run["profile"] = profile != nullptr && profile[0] != '\0' ? json(profile) : json();
    return run;
}

// Where the run's printf text is for the report: its text file, or what the screen received.
std::string PrintfTextFile(const std::string& name, const json& report, const Capture& capture)
{
    const json& switches = report.contains("switches") ? report.at("switches") : json::object();
    if (!switches.value("need_dump_print_wksp", false)) {
        return "";
    }
    const std::string dir = switches.value("printf_file_path", std::string("null"));
    if (dir != "null") {
        return dir + "/" + name + ".txt";
    }
    return switches.value("is_printf_to_screen", true) ? capture.OutputFile() : "";
}

bool WriteReport(const std::string& path, const json& run, std::ostream& out, std::ostream& err, bool quiet)
{
    if (QelWriteRunReport(run.dump().c_str(), path.c_str()) != 0) {
        err << "qel run: cannot write the report " << path << ": " << QelLastErrorMessage() << "\n";
        return false;
    }
    if (!quiet) {
        out << "  report: " << path << "\n";
    }
    return true;
}

// "expected/" and the output's file name, prefixed by its index when an earlier output took it.
std::string ExpectedFileName(uint64_t index, const std::string& path, std::vector<std::string>* taken)
{
    std::string name = std::filesystem::path(path).filename().string();
    if (std::find(taken->begin(), taken->end(), name) != taken->end()) {
        name = std::to_string(index) + "_" + name;
    }
    taken->push_back(name);
    return "expected/" + name;
}

// The entry written for output `item`: its expectation's (given a file of its own when it only says
// how the output reads), or a new one.
json SaveEntry(const RunOptions& options, const json& item, const Expectation* e, std::vector<std::string>* taken,
               std::string* why)
{
    json entry;
    const uint64_t index = item.at("index").get<uint64_t>();
    const std::string path = item.at("path").get<std::string>();
    const uint64_t size = item.at("size").get<uint64_t>();
    if (e != nullptr) {
        entry["output"] = e->output >= 0 ? json(e->output) : json(e->outputPath);
        entry["file"] = e->file.empty() ? ExpectedFileName(index, path, taken) : e->file;
        entry["dtype"] = e->dtype->name;
        if (!e->shape.empty()) {
            entry["shape"] = e->shape;
        }
        if (e->count.has_value()) {
            entry["count"] = *e->count;
        }
        // An entry without a file compared nothing yet: its tolerance is the reader's fill-in, and the
        // writer's default for the dtype serves better.
        if (!e->file.empty() && !options.saveRtol && !options.saveAtol && !options.saveUlp) {
            entry["rtol"] = e->tolerance.rtol;
            if (e->tolerance.ulp.has_value()) {
                entry["ulp"] = *e->tolerance.ulp;
            } else {
                entry["atol"] = e->tolerance.atol;
            }
        }
    } else {
        const Dtype* dtype = FindDtype(options.saveDtype.empty() ? "uint8" : options.saveDtype);
        if (dtype == nullptr) {  // the option's check refuses such a name first
            *why = "unknown dtype " + options.saveDtype + " (" + DtypeNameList() + ")";
            return json();
        }
        if (size % dtype->bytes != 0) {
            *why = "output " + std::to_string(index) + " (" + std::to_string(size) + " bytes) is not a whole number of " +
                   dtype->name + " elements";
            return json();
        }
        entry["output"] = index;
        entry["file"] = ExpectedFileName(index, path, taken);
        entry["dtype"] = dtype->name;
        uint64_t count = 0;
        if (!options.saveShape.empty() && ShapeCount(options.saveShape, &count) && count == size / dtype->bytes) {
            entry["shape"] = options.saveShape;
        }
    }
    if (options.saveRtol) {
        entry["rtol"] = *options.saveRtol;
    }
    if (options.saveAtol) {
        entry["atol"] = *options.saveAtol;
    }
    if (options.saveUlp) {
        entry["ulp"] = *options.saveUlp;
    }
    return entry;
}

// Writes the outputs of the run as the expected ones (see RunOptions::saveExpected).
bool SaveExpected(const RunOptions& options, const json& report, const std::vector<Expectation>& expectations,
                  std::ostream& out, std::ostream& err)
{
    json entries = json::array();
    std::vector<std::string> taken;
    for (const json& item : report.at("/outputs/items"_json_pointer)) {
        const uint64_t index = item.at("index").get<uint64_t>();
        const std::string path = item.at("path").get<std::string>();
        const Expectation* found = nullptr;
        for (const Expectation& e : expectations) {
            if ((e.output >= 0 && static_cast<uint64_t>(e.output) == index) ||
                (e.output < 0 && SameOutputPath(e.outputPath, path))) {
                found = &e;
            }
        }
        std::string why;
        json entry = SaveEntry(options, item, found, &taken, &why);
        if (entry.is_null()) {
            err << "qel run: --save-expected: " << why << "; give --dtype\n";
            return false;
        }
        // The expected file holds the elements compared: all of them, or the first `count`.
        std::string bytes;
        std::string readError;
        if (!ReadWholeFile(path, &bytes, &readError)) {
            err << "qel run: --save-expected: " << readError << "\n";
            return false;
        }
        if (entry.contains("count")) {
            const uint64_t keep = entry.at("count").get<uint64_t>() * FindDtype(entry.at("dtype").get<std::string>())->bytes;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(keep, bytes.size())));
        }
        const std::string file = entry.at("file").get<std::string>();
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(file).parent_path();
        if (!parent.empty()) {
            std::filesystem::create_directories(parent, ec);
        }
        if (QelWriteWholeFile(file.c_str(), bytes.data(), bytes.size()) != 0) {
            err << "qel run: --save-expected: cannot write " << file << ": " << std::strerror(errno) << "\n";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    const json request = {{"outputs", entries}};
    if (QelWriteExpectFile(options.name.c_str(), request.dump().c_str()) != 0) {
        err << "qel run: --save-expected: " << QelLastErrorMessage() << "\n";
        return false;
    }
    if (!options.quiet) {
        // As the one reader of the file reads it back.
        const ExpectFile file = ReadExpectations(options.name);
        out << "  saved kernel_meta/" << options.name << ".expect.json:\n";
        for (const Expectation& e : file.entries) {
            out << "    output " << (e.output >= 0 ? std::to_string(e.output) : e.outputPath) << ": " << e.file << ", "
                << e.dtype->name;
            if (!e.shape.empty()) {
                out << " shape";
                for (size_t d = 0; d < e.shape.size(); ++d) {
                    out << (d == 0 ? " " : "x") << e.shape[d];
                }
            }
            out << ", rtol " << FormatDouble(e.tolerance.rtol)
                << (e.tolerance.ulp ? ", ulp " + std::to_string(*e.tolerance.ulp)
                                    : ", atol " + FormatDouble(e.tolerance.atol))
                << "\n";
        }
    }
    return true;
}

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
    Capture capture;
    const bool captured = !options.reportPath.empty() && capture.Start();
    const auto start = std::chrono::steady_clock::now();
    const int status = RunKernelNoThrow(options.name.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string stdoutText;
    std::string stderrText;
    if (captured) {
        capture.Stop(&stdoutText, &stderrText);
    }
    const std::string checkResult =
        options.noCheck ? "skipped (--no-check)" : "no errors (findings, if any, are on standard error)";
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
        if (!options.reportPath.empty()) {
            (void)WriteReport(options.reportPath,
                              RunDescription(options, report, false, concerns, seconds, checkResult, "", stderrText),
                              err, err, false);
        }
        if (options.verbose) {
            err << QelLastError();
        } else {
            err << "  (raised at " << QelLastErrorFile() << ":" << QelLastErrorLine() << "; -v shows the full text)\n";
        }
        SayShuffledSchedule(options.name, err);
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
    // Taken at once: the next printf analysis on this thread would replace it.
    const json run = options.reportPath.empty()
                         ? json()
                         : RunDescription(options, report, true, "", seconds, checkResult,
                                          PrintfTextFile(options.name, report, capture), stderrText);
    if (!options.quiet) {
        char time[32];
        (void)std::snprintf(time, sizeof(time), "%.3f", seconds);
        // A warning passes the run, but a summary that said only "ok" would hide it from whoever
        // reads standard output alone.
        out << "qel run: " << options.name << (checksFailed ? " ran" : " ok") << " in " << time << " s"
            << (checksFailed ? "; the device checks failed it" : "")
            << (!checksFailed && warnings > 0
                    ? ", with " + Count(warnings, "warning") + " of the device checks (on standard error; --strict "
                      "fails on them)"
                    : "")
            << "\n";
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
    bool passed = true;
    if (options.saveExpected) {
        passed = SaveExpected(options, report, expectations, out, err);
    } else {
        passed = CheckExpectations(expectations, report, options.quiet, out);
    }
    if (!options.reportPath.empty() && !WriteReport(options.reportPath, run, out, err, options.quiet)) {
        passed = false;
    }
    if (!passed || checksFailed) {
        out.flush();
        SayShuffledSchedule(options.name, err);
    }
    return passed && !checksFailed ? 0 : 1;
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
