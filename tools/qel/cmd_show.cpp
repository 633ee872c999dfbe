// qel show FILE: the command line of the value listing and the .npy export (show.cpp).
#include <iostream>
#include <memory>

#include "commands.h"
#include "dtype.h"
#include "show.h"

namespace qel_tool {
namespace {

// Lists a data file's values as text or converts the file to .npy, with the element type and shape
// taken from the command line. SetupShow has the parser validate both texts, and RunShow converts
// them and calls either WriteNpy or ShowFile. Both report failure by returning false with the
// reason in a string, which RunShow prints to standard error.
struct ShowCommandOptions {
    std::string file;
    std::string dtypeName;
    std::string shapeText;
    std::string npy;
    bool summaryOnly = false;
};

int RunShow(const ShowCommandOptions& options)
{
    const Dtype* dtype = OptionDtype("show", options.dtypeName);
    if (dtype == nullptr) {
        return EXIT_USAGE;
    }
    const std::vector<uint64_t> shape = Shape(options.shapeText);
    std::string why;
    // The export comes first and returns, so with --npy no values are listed and --summary has no
    // effect.
    if (!options.npy.empty()) {
        if (!WriteNpy(options.file, options.npy, *dtype, shape, &why)) {
            std::cerr << "qel show: " << why << "\n";
            return EXIT_FINDING;
        }
        return 0;
    }
    // The flag is inverted here, because ShowFile takes whether to list the values as well as the
    // summary.
    if (!ShowFile(std::cout, options.file, *dtype, shape, !options.summaryOnly, &why)) {
        std::cerr << "qel show: " << why << "\n";
        return EXIT_FINDING;
    }
    return 0;
}

}  // namespace

CommandRun SetupShow(CLI::App& app)
{
    auto options = std::make_shared<ShowCommandOptions>();
    app.description(
        "Show the values of a data file with a summary line (count, min, max, "
        "mean, NaN and infinity counts), or export it as .npy");
    app.add_option("FILE", options->file, "the data file")->required();
    app.add_option("--dtype", options->dtypeName, DtypeNameList())->required()->check(CheckDtype);
    app.add_option("--shape", options->shapeText, "dimensions, as 4,16 or 4x16: one row per last dimension")
        ->check(CheckShape);
    app.add_option("--npy", options->npy, "write the data as a .npy file that numpy loads");
    app.add_flag("--summary", options->summaryOnly, "the summary line only");
    return [options] { return RunShow(*options); };
}

}  // namespace qel_tool
