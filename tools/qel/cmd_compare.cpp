// qel compare OUT EXPECTED: the command line of the element-wise comparison (compare.cpp).
#include <cmath>
#include <iostream>
#include <memory>

#include "commands.h"
#include "compare.h"
#include "dtype.h"
#include "expect.h"

namespace qel_tool {
namespace {

// Compares two data files of one element type and turns the outcome into a report and an exit
// status. SetupCompare registers the options with their validators, so RunCompare can convert the
// dtype and shape texts that have already passed them. RunCompare builds the tolerance, calls
// CompareFiles, holds the requested shape against the size of the expected file, and prints.
struct CompareCommandOptions {
    std::string got;
    std::string want;
    std::string dtypeName;
    std::string shapeText;
    double rtol = 0.0;
    double atol = 0.0;
    uint64_t ulp = 0;
    const CLI::Option* ulpOption = nullptr;  // given or not: 0 is a bound of its own
};

// A shape must name exactly the elements the file holds.
bool ShapeMatches(const std::vector<uint64_t>& shape, uint64_t count)
{
    // An empty shape passes, as it means that none was given; 4,16 passes for 64 elements and
    // fails for 65.
    uint64_t n = 0;
    return shape.empty() || (ShapeCount(shape, &n) && n == count);
}

int RunCompare(const CompareCommandOptions& options)
{
    const Dtype* dtype = OptionDtype("compare", options.dtypeName);
    if (dtype == nullptr) {
        return EXIT_USAGE;
    }
    const std::vector<uint64_t> shape = Shape(options.shapeText);
    Tolerance tolerance{options.rtol, options.atol, std::nullopt};
    // The value alone cannot tell --ulp 0 from no --ulp, so the option's count decides. Without it
    // tolerance.ulp stays empty and the request to the library carries no ulp bound.
    if (options.ulpOption->count() > 0) {
        if (dtype->cls != DtypeClass::Float) {
            std::cerr << "qel compare: --ulp applies to float types only, not " << dtype->name << "\n";
            return EXIT_USAGE;
        }
        tolerance.ulp = options.ulp;
    }
    const CompareResult result = CompareFiles(options.got, options.want, *dtype, tolerance);
    // The sizes mean something only when there is no error. The division rounds down: 258 bytes of
    // a 4-byte type count as 64 elements, so a shape of 64 passes here and the odd bytes are left
    // for the printed report.
    if (result.error.empty() && !ShapeMatches(shape, result.wantBytes / dtype->bytes)) {
        std::cerr << "qel compare: the shape does not hold the " << result.wantBytes / dtype->bytes << " "
                  << dtype->name << " elements of " << options.want << "\n";
        return EXIT_FINDING;
    }
    PrintCompareReport(std::cout, result, options.got, options.want, *dtype, shape);
    return result.Passed() ? 0 : EXIT_FINDING;
}

}  // namespace

CommandRun SetupCompare(CLI::App& app)
{
    auto options = std::make_shared<CompareCommandOptions>();
    app.description(
        "Compare output file OUT with EXPECTED element by element: "
        "|got - want| <= atol + rtol * |want|; NaN equals only NaN, "
        "-0.0 equals +0.0");
    app.add_option("OUT", options->got, "the output file")->required();
    app.add_option("EXPECTED", options->want, "the expected file")->required();
    app.add_option("--dtype", options->dtypeName, DtypeNameList())->required()->check(CheckDtype);
    app.add_option("--rtol", options->rtol, "relative tolerance (default 0)")->check(CheckTolerance);
    CLI::Option* atolOpt =
        app.add_option("--atol", options->atol, "absolute tolerance (default 0)")->check(CheckTolerance);
    CLI::Option* ulpOpt =
        app.add_option("--ulp", options->ulp, "at most N representable values apart (float types)")
            ->check(CheckUlp);
    // CLI11 refuses --atol together with --ulp during the parse; --rtol is not excluded.
    atolOpt->excludes(ulpOpt);
    options->ulpOption = ulpOpt;
    app.add_option("--shape", options->shapeText, "dimensions, as 4,16 or 4x16: indexes are shown in them")
        ->check(CheckShape);
    return [options] { return RunCompare(*options); };
}

}  // namespace qel_tool
