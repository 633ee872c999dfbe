// Kernel launch layer: the staging interface, the run state, the kernel descriptor and object,
// device memory staging, the argument block, launch and reset, and the print workspace dump.
#include "layer.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

namespace qel_profiling {

std::string GetValue(const std::string& line)
{
    size_t colon = line.find(':');
    size_t start = (colon == std::string::npos) ? 0 : colon + 1;
    size_t comma = line.find(',');
    size_t end = (comma == std::string::npos) ? line.size() : comma;
    std::string value = (end < start) ? line.substr(start) : line.substr(start, end - start);
    size_t q1 = value.find('"');
    size_t q2 = value.rfind('"');
    if (q1 != std::string::npos && q1 < q2) {
        value = value.substr(q1 + 1, q2 - q1 - 1);
    }
    return value;
}

uint32_t Str2Int(const std::string& text)
{
    // Formatted input of an unsigned 32-bit number: leading white space skipped, digits read up to
    // the first other character, saturated at the type's maximum.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<uint32_t>::max()) {
            saturated = true;
            value = std::numeric_limits<uint32_t>::max();
        }
    }
    return saturated ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
}

}  // namespace qel_profiling
