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
    bool debug = false;
    CLI::Option* deviceChecks = nullptr;
    CLI::Option* timeout = nullptr;
};

int RunRun(RunCommandOptions& options)
{
    if (!EnterDirectory(options.dir)) {
        return EXIT_USAGE;
    }
    options.run.deviceChecksGiven = options.deviceChecks->count() > 0;
    options.run.timeoutGiven = options.timeout->count() > 0;
    if (options.debug) {
        return DebugCase(options.run, std::cerr);
    }
    return RunCase(options.run, std::cout, std::cerr);
}

}  // namespace

CommandRun SetupRun(CLI::App& app)
{
    auto options = std::make_shared<RunCommandOptions>();
    RunOptions& run = options->run;
    app.description(
        "Check case NAME, run it with the device's checks, summarise "
        "its outputs and compare them with kernel_meta/NAME.expect.json");
    app.add_option("NAME", run.name, "the case")->required();
    app.add_option("-C", options->dir, "the case directory (default: the current one)");
    app.add_flag("--quiet", run.quiet, "no summary, only failures");
    app.add_flag("--no-check", run.noCheck, "run without checking the case first");
    app.add_flag("-v,--verbose", run.verbose, "the full failure text, with its stack trace");
    options->deviceChecks = app.add_option(
        "--device-checks", run.deviceChecks,
        std::string("checks of the simulated device, QEL_SIM_CHECK (default ") + DEFAULT_DEVICE_CHECKS +
            "; none: off); what they find fails the run");
    options->timeout = app.add_option("--timeout", run.timeoutSeconds,
                                      "seconds each launch may run, QEL_SIM_TIMEOUT (default " +
                                          std::to_string(DEFAULT_TIMEOUT_SECONDS) +
                                          ", or QEL_SIM_TIMEOUT when it is set; 0: no limit)");
    app.add_flag("--strict", run.strict, "a warning of the device checks fails the run too");
    app.add_flag("--debug", options->debug,
                 "run it under gdb, stopped at the kernel's first line (blocks one at a time, no time limit)");
    return [options] { return RunRun(*options); };
}

}  // namespace qel_tool
