// qel run NAME: the command line of a checked run against the expected outputs (run.cpp).
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "run.h"

namespace qel_tool {
namespace {

// Fills a RunOptions from the command line and passes it to RunCase or, with --debug, to
// DebugCase. Options whose value can be used as typed are bound straight to the nested RunOptions;
// the shape, the tolerances and the directory land beside it, and RunRun converts or applies them
// after the parse. The kept CLI::Option pointers let RunRun tell an option that was given from one
// left at its default.
struct RunCommandOptions {
    RunOptions run;
    std::string dir;
    std::string shapeText;
    double rtol = 0.0;
    double atol = 0.0;
    uint64_t ulp = 0;
    const CLI::Option* rtolOption = nullptr;
    const CLI::Option* atolOption = nullptr;
    const CLI::Option* ulpOption = nullptr;
    bool debug = false;
    const CLI::Option* deviceChecks = nullptr;
    const CLI::Option* timeout = nullptr;
};

int RunRun(RunCommandOptions& options)
{
    RunOptions& run = options.run;
    // The report's path is the user's, named from where qel was started, not from -C.
    if (!run.reportPath.empty()) {
        // This has to come before EnterDirectory: started in /work with -C case, r.html must
        // become /work/r.html, not /work/case/r.html.
        run.reportPath = std::filesystem::absolute(run.reportPath).string();
    }
    // Stays empty when --shape was not given.
    run.saveShape = Shape(options.shapeText);
    // Each tolerance is copied only if its option was given, so an explicit 0 reaches the run as a
    // value while an absent option leaves the field as RunOptions initialised it.
    if (options.rtolOption->count() > 0) {
        run.saveRtol = options.rtol;
    }
    if (options.atolOption->count() > 0) {
        run.saveAtol = options.atol;
    }
    if (options.ulpOption->count() > 0) {
        run.saveUlp = options.ulp;
    }
    // The values alone do not show whether the user chose them or they are defaults, so that fact
    // travels separately.
    run.deviceChecksGiven = options.deviceChecks->count() > 0;
    run.timeoutGiven = options.timeout->count() > 0;
    if (!EnterDirectory(options.dir)) {
        return EXIT_USAGE;
    }
    // --debug takes the place of the normal run, and DebugCase gets standard error as its one
    // stream.
    if (options.debug) {
        return DebugCase(run, std::cerr);
    }
    return RunCase(run, std::cout, std::cerr);
}

}  // namespace

CommandRun SetupRun(CLI::App& app)
{
    auto options = std::make_shared<RunCommandOptions>();
    // A reference into the shared object, not a copy: CLI11 writes through it during the parse,
    // and the lambda returned below keeps the object alive.
    RunOptions& run = options->run;
    app.description(
        "Check case NAME, run it with the device's checks, summarise "
        "its outputs and compare them with kernel_meta/NAME.expect.json");
    app.add_option("NAME", run.name, "the case")->required();
    app.add_option("-C", options->dir, "the case directory (default: the current one)");
    app.add_flag("--quiet", run.quiet, "no summary, only failures");
    app.add_flag("--no-check", run.noCheck, "run without checking the case first");
    app.add_flag("-v,--verbose", run.verbose, "the full failure text, with its stack trace");
    // The option pointer belongs to app, which outlives the returned function, so RunRun can still
    // ask for its count.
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
    app.add_option("--report", run.reportPath,
                   "write one self-contained HTML page about the run: the case, each output against its "
                   "expectation (heatmap and histogram of the errors), the printf text by block, the "
                   "timeline when QEL_SIM_PROFILE is set, the device checks' messages");
    // The options below that need this one are refused by the parser without it, so a --rtol on a
    // comparing run is a usage error instead of being ignored.
    CLI::Option* save = app.add_flag("--save-expected", run.saveExpected,
                                     "write this run's outputs as the expected ones (expected/ files and "
                                     "kernel_meta/NAME.expect.json) instead of comparing them");
    app.add_option("--dtype", run.saveDtype,
                   "with --save-expected: the dtype of outputs that have no expectation yet (default uint8)")
        ->check(CheckDtype)
        ->needs(save);
    app.add_option("--shape", options->shapeText, "with --save-expected: their shape, as 4,16 or 4x16")
        ->check(CheckShape)
        ->needs(save);
    options->rtolOption = app.add_option("--rtol", options->rtol, "with --save-expected: the relative tolerance")
                              ->check(CheckTolerance)
                              ->needs(save);
    CLI::Option* atol = app.add_option("--atol", options->atol, "with --save-expected: the absolute tolerance")
                            ->check(CheckTolerance)
                            ->needs(save);
    CLI::Option* ulp =
        app.add_option("--ulp", options->ulp, "with --save-expected: at most N representable values apart (floats)")
            ->check(CheckUlp)
            ->needs(save);
    // An absolute tolerance and an ulp bound cannot be saved together; --rtol may accompany
    // either.
    atol->excludes(ulp);
    options->atolOption = atol;
    options->ulpOption = ulp;
    return [options] { return RunRun(*options); };
}

}  // namespace qel_tool
