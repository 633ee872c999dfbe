// qel: the kernel developer's command over libqel_profiling. Exit status: 0 ok, 1 a finding or a
// failure, 2 a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#include "check.h"
#include "compare.h"
#include "dtype.h"
#include "expect.h"
#include "run.h"
#include "show.h"

namespace {

// Reads the command line, picks one of four subcommands and turns its outcome into the exit
// status. CLI11 fills the local variables while parsing, and the Check functions refuse bad option
// text at that stage, so the code after parsing can rely on the values. check and run first enter
// the case directory, because the paths of a case are relative to it; compare and show work on the
// paths as given. Exceptions that escape a subcommand end as status 1.
constexpr int EXIT_FINDING = 1;
constexpr int EXIT_USAGE = 2;

// A CLI11 validator: an empty string accepts the text, anything else is the message shown to the
// user. Because it uses the same lookup as main, an accepted dtype is never null later.
std::string CheckDtype(const std::string& text)
{
    return qel_tool::FindDtype(text) != nullptr ? "" : "unknown dtype " + text + " (" + qel_tool::DtypeNameList() + ")";
}

std::string CheckShape(const std::string& text)
{
    std::vector<uint64_t> shape;
    std::string why;
    return qel_tool::ParseShape(text, &shape, &why) ? "" : why;
}

// Parses the text again for its value. The result can be ignored because CheckShape has already
// refused bad text; an absent option gives an empty shape, which means that none was asked for.
std::vector<uint64_t> Shape(const std::string& text)
{
    std::vector<uint64_t> shape;
    std::string why;
    if (!text.empty()) {
        (void)qel_tool::ParseShape(text, &shape, &why);
    }
    return shape;
}

// A tolerance: a finite number >= 0. NaN would fail every element (or, for integers, pass every
// one), and CLI's NonNegativeNumber lets it through.
std::string CheckTolerance(const std::string& text)
{
    double value = 0.0;
    // The finite test also keeps out infinity, which as a tolerance would let any finite
    // difference pass.
    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0) {
        return "a tolerance is a finite number >= 0, not " + text;
    }
    return "";
}

// An ulp count: digits only, so "-1" does not wrap to the largest count and pass everything.
std::string CheckUlp(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return "an ulp count is a whole number >= 0, not " + text;
    }
    return "";
}

// Enters the case directory of -C; false (a usage error) when it does not exist.
bool EnterDirectory(const std::string& dir)
{
    // chdir changes the whole process, so relative paths opened afterwards, by the library too,
    // start from the case directory.
    if (dir.empty() || chdir(dir.c_str()) == 0) {
        return true;
    }
    std::cerr << "qel: cannot enter the case directory " << dir << "\n";
    return false;
}

// A shape must name exactly the elements the file holds.
bool ShapeMatches(const std::vector<uint64_t>& shape, uint64_t count)
{
    uint64_t n = 0;
    // An empty shape matches any count. 4x16 matches 64 elements and no other count, and a product
    // that overflows matches nothing.
    return shape.empty() || (qel_tool::ShapeCount(shape, &n) && n == count);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{
        "qel: check a kernel case before it runs, run it against its expected outputs, compare and show "
        "output files.\nExit status: 0 ok, 1 a finding or a failure, 2 a usage error.",
        "qel"};
    app.set_version_flag("--version", std::string("qel ") + QEL_VERSION);
    app.require_subcommand(1);

    std::string name;
    // Shared by check and run, as dtypeName and shapeText are by compare and show. The command
    // line must name a subcommand, and the code below asks which one was parsed before it uses
    // them.
    std::string dir;
    bool strict = false;
    bool verbose = false;
    CLI::App* check = app.add_subcommand("check",
                                         "Report what a run of case NAME would do wrong or differently "
                                         "from what its files say (reads no data bytes, loads nothing)");
    check->add_option("NAME", name, "the case: ./kernel_meta/NAME.cfg and NAME.json")->required();
    check->add_option("-C", dir, "the case directory (default: the current one)");
    check->add_flag("--strict", strict, "warnings fail too (exit 1)");
    check->add_flag("-v,--verbose", verbose, "also show notes (what could not be checked)");

    qel_tool::RunOptions run;
    CLI::App* runCmd = app.add_subcommand("run",
                                          "Check case NAME, run it with the device's cheap checks, summarise "
                                          "its outputs and compare them with kernel_meta/NAME.expect.json");
    runCmd->add_option("NAME", run.name, "the case")->required();
    runCmd->add_option("-C", dir, "the case directory (default: the current one)");
    runCmd->add_flag("--quiet", run.quiet, "no summary, only failures");
    runCmd->add_flag("--no-check", run.noCheck, "run without checking the case first");
    runCmd->add_flag("-v,--verbose", run.verbose, "the full failure text, with its stack trace");
    runCmd->add_option("--device-checks", run.deviceChecks,
                       "checks of the simulated device, QEL_SIM_CHECK (default bounds,print; none: off)");

    std::string got;
    std::string want;
    std::string dtypeName;
    std::string shapeText;
    double rtol = 0.0;
    double atol = 0.0;
    uint64_t ulp = 0;
    CLI::App* compare = app.add_subcommand("compare",
                                           "Compare output file OUT with EXPECTED element by element: "
                                           "|got - want| <= atol + rtol * |want|; NaN equals only NaN, "
                                           "-0.0 equals +0.0");
    compare->add_option("OUT", got, "the output file")->required();
    compare->add_option("EXPECTED", want, "the expected file")->required();
    compare->add_option("--dtype", dtypeName, qel_tool::DtypeNameList())->required()->check(CheckDtype);
    compare->add_option("--rtol", rtol, "relative tolerance (default 0)")->check(CheckTolerance);
    CLI::Option* atolOpt =
        compare->add_option("--atol", atol, "absolute tolerance (default 0)")->check(CheckTolerance);
    CLI::Option* ulpOpt =
        compare->add_option("--ulp", ulp, "at most N representable values apart (float types)")->check(CheckUlp);
    // Giving both is a usage error, since --ulp states a different rule from an absolute
    // tolerance.
    atolOpt->excludes(ulpOpt);
    compare->add_option("--shape", shapeText, "dimensions, as 4,16 or 4x16: indexes are shown in them")
        ->check(CheckShape);

    std::string file;
    std::string npy;
    bool summaryOnly = false;
    CLI::App* show = app.add_subcommand("show",
                                        "Show the values of a data file with a summary line (count, min, max, "
                                        "mean, NaN and infinity counts), or export it as .npy");
    show->add_option("FILE", file, "the data file")->required();
    show->add_option("--dtype", dtypeName, qel_tool::DtypeNameList())->required()->check(CheckDtype);
    show->add_option("--shape", shapeText, "dimensions, as 4,16 or 4x16: one row per last dimension")
        ->check(CheckShape);
    show->add_option("--npy", npy, "write the data as a .npy file that numpy loads");
    show->add_flag("--summary", summaryOnly, "the summary line only");

    // CLI11 reads "--option=" with nothing after the "=" as the option without its value and takes
    // the next word for it (a case name, another switch): a run would then go on with a value the
    // user never gave. Refused here instead.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        // The length test leaves "--=" to CLI11. "--shape=" is refused here, while "--shape=4"
        // passes because it does not end in '='.
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=') {
            std::fprintf(stderr, "qel: %s has no value after the '='\nRun with --help for more information.\n",
                         arg.c_str());
            return EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with code 0. exit prints the help,
        // the version or the error; its various nonzero codes all become the one usage status.
        const int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }

    // A fault of qel itself is said plainly rather than ending in std::terminate.
    try {
        // Stays null for check and run, which have no --dtype. compare and show require the
        // option, so they may dereference it.
        const qel_tool::Dtype* dtype = dtypeName.empty() ? nullptr : qel_tool::FindDtype(dtypeName);
        if (check->parsed()) {
            if (!EnterDirectory(dir)) {
                return EXIT_USAGE;
            }
            const qel_tool::CheckResult result = qel_tool::CheckCase(name);
            qel_tool::PrintFindings(std::cout, result.findings, verbose);
            // Notes never make the check fail, and warnings do so only with --strict.
            const bool failed = result.Count(qel_tool::Severity::Error) > 0 ||
                                (strict && result.Count(qel_tool::Severity::Warning) > 0);
            return failed ? EXIT_FINDING : 0;
        }
        if (runCmd->parsed()) {
            if (!EnterDirectory(dir)) {
                return EXIT_USAGE;
            }
            return qel_tool::RunCase(run, std::cout, std::cerr);
        }
        const std::vector<uint64_t> shape = Shape(shapeText);
        if (compare->parsed()) {
            qel_tool::Tolerance tolerance{rtol, atol, std::nullopt};
            // Asks whether the option was given rather than whether it is nonzero, because --ulp 0
            // is a rule of its own, distinct from no ulp rule.
            if (ulpOpt->count() > 0) {
                // The type can be judged only now: a validator sees the text of one option, not
                // the other option's value.
                if (dtype->cls != qel_tool::DtypeClass::Float) {
                    std::cerr << "qel compare: --ulp applies to float types only, not " << dtype->name << "\n";
                    return EXIT_USAGE;
                }
                tolerance.ulp = ulp;
            }
            const qel_tool::CompareResult result = qel_tool::CompareFiles(got, want, *dtype, tolerance);
            // When the comparison itself failed, the shape test is skipped so that the report
            // below gives the real reason. Otherwise the bytes become elements: 256 bytes of
            // float32 are 64, which 4x16 holds.
            if (result.error.empty() && !ShapeMatches(shape, result.wantBytes / dtype->bytes)) {
                std::cerr << "qel compare: the shape does not hold the " << result.wantBytes / dtype->bytes << " "
                          << dtype->name << " elements of " << want << "\n";
                return EXIT_FINDING;
            }
            qel_tool::PrintCompareReport(std::cout, result, got, want, *dtype, tolerance, shape);
            return result.Passed() ? 0 : EXIT_FINDING;
        }
        std::string why;
        // --npy takes the place of the display: nothing is printed on success, and --summary has
        // no effect with it.
        if (!npy.empty()) {
            if (!qel_tool::WriteNpy(file, npy, *dtype, shape, &why)) {
                std::cerr << "qel show: " << why << "\n";
                return EXIT_FINDING;
            }
            return 0;
        }
        if (!qel_tool::ShowFile(std::cout, file, *dtype, shape, !summaryOnly, &why)) {
            std::cerr << "qel show: " << why << "\n";
            return EXIT_FINDING;
        }
        return 0;
    } catch (const std::exception& e) {
        // Among others, this catches the JSON exceptions that RunCase lets through when a report
        // lacks an expected key.
        std::cerr << "qel: internal error: " << e.what() << "\n";
        return EXIT_FINDING;
    }
}
