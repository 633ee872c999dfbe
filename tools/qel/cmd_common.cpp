// What several of qel's subcommands share on the command line (see commands.h).
#include <unistd.h>

#include <cmath>
#include <iostream>

#include "commands.h"
#include "dtype.h"
#include "expect.h"

namespace qel_tool {

std::string CheckDtype(const std::string& text)
{
    return FindDtype(text) != nullptr ? "" : "unknown dtype " + text + " (" + DtypeNameList() + ")";
}

const Dtype* OptionDtype(const char* command, const std::string& text)
{
    const Dtype* dtype = FindDtype(text);
    if (dtype == nullptr) {
        std::cerr << "qel " << command << ": " << CheckDtype(text) << "\n";
    }
    return dtype;
}

std::string CheckShape(const std::string& text)
{
    std::vector<uint64_t> shape;
    std::string why;
    return ParseShape(text, &shape, &why) ? "" : why;
}

std::vector<uint64_t> Shape(const std::string& text)
{
    std::vector<uint64_t> shape;
    std::string why;
    if (!text.empty()) {
        (void)ParseShape(text, &shape, &why);
    }
    return shape;
}

// NaN would fail every element (or, for integers, pass every
// one), and CLI's NonNegativeNumber lets it through.
std::string CheckTolerance(const std::string& text)
{
    double value = 0.0;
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

bool EnterDirectory(const std::string& dir)
{
    if (dir.empty() || chdir(dir.c_str()) == 0) {
        return true;
    }
    std::cerr << "qel: cannot enter the case directory " << dir << "\n";
    return false;
}

}  // namespace qel_tool
