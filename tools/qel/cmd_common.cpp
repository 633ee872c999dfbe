// What several of qel's subcommands share on the command line (see commands.h).
#include <unistd.h>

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

bool EnterDirectory(const std::string& dir)
{
    if (dir.empty() || chdir(dir.c_str()) == 0) {
        return true;
    }
    std::cerr << "qel: cannot enter the case directory " << dir << "\n";
    return false;
}

}  // namespace qel_tool
