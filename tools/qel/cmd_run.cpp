// qel run NAME: the command line of a checked run against the expected outputs (run.cpp).
#include <iostream>
#include <memory>

#include "commands.h"
#include "run.h"

namespace qel_tool {
namespace {

struct RunCommandOptions {
    RunOptions run;
    std::string dir;
};

int RunRun(const RunCommandOptions& options)
{
    if (!EnterDirectory(options.dir)) {
        return EXIT_USAGE;
    }
    return RunCase(options.run, std::cout, std::cerr);
}

}  // namespace

CommandRun SetupRun(CLI::App& app)
{
    auto options = std::make_shared<RunCommandOptions>();
    RunOptions& run = options->run;
    app.description(
        "Check case NAME, run it with the device's cheap checks, summarise "
        "its outputs and compare them with kernel_meta/NAME.expect.json");
    app.add_option("NAME", run.name, "the case")->required();
    app.add_option("-C", options->dir, "the case directory (default: the current one)");
    app.add_flag("--quiet", run.quiet, "no summary, only failures");
    app.add_flag("--no-check", run.noCheck, "run without checking the case first");
    app.add_flag("-v,--verbose", run.verbose, "the full failure text, with its stack trace");
    app.add_option("--device-checks", run.deviceChecks,
                   "checks of the simulated device, QEL_SIM_CHECK (default bounds,print; none: off)");
    return [options] { return RunRun(*options); };
}

}  // namespace qel_tool
