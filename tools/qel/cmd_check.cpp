// qel check NAME: the command line of the case check (check.cpp).
#include <iostream>
#include <memory>

#include "check.h"
#include "commands.h"

namespace qel_tool {
namespace {

// Turns the parsed arguments into one CheckCase call and an exit status. SetupCheck binds each
// option to a field of a shared object, the parse fills it, and the returned function hands it to
// RunCheck. The directory must be entered before the check, since the case is looked up in the
// current one.
struct CheckCommandOptions {
    std::string name;
    std::string dir;
    bool strict = false;
    bool verbose = false;
};

int RunCheck(const CheckCommandOptions& options)
{
    if (!EnterDirectory(options.dir)) {
        return EXIT_USAGE;
    }
    const CheckResult result = CheckCase(options.name);
    PrintFindings(std::cout, result.findings, options.verbose);
    // Notes do not count towards the status: two warnings and no error give 0, or EXIT_FINDING
    // under --strict.
    const bool failed =
        result.Count(Severity::Error) > 0 || (options.strict && result.Count(Severity::Warning) > 0);
    return failed ? EXIT_FINDING : 0;
}

}  // namespace

CommandRun SetupCheck(CLI::App& app)
{
    // The returned lambda shares ownership, so the fields CLI11 writes to outlive this function.
    auto options = std::make_shared<CheckCommandOptions>();
    app.description(
        "Report what a run of case NAME would do wrong or differently "
        "from what its files say (reads no data bytes, loads nothing)");
    app.add_option("NAME", options->name, "the case: ./kernel_meta/NAME.cfg and NAME.json")->required();
    app.add_option("-C", options->dir, "the case directory (default: the current one)");
    app.add_flag("--strict", options->strict, "warnings fail too (exit 1)");
    app.add_flag("-v,--verbose", options->verbose,
                 "also show notes: what could not be checked, and every file a run writes");
    return [options] { return RunCheck(*options); };
}

}  // namespace qel_tool
