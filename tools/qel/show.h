// qel show: the values of a data file as rows of numbers with a summary, and its export as a
// .npy file that numpy loads.
#ifndef QEL_TOOLS_QEL_SHOW_H_
#define QEL_TOOLS_QEL_SHOW_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dtype.h"

namespace qel_tool {

// Prints the values (rows of the last shape dimension, 8 per row without a shape) and the summary
// line "count N, min A, max B, mean C, nan K, inf L". False, with the reason, when the file cannot
// be read or does not match the dtype and shape.
bool ShowFile(std::ostream& out, const std::string& path, const Dtype& dtype, const std::vector<uint64_t>& shape,
              bool values, std::string* error);
// Writes `path` as `npyPath` (format 1.0, C order, the dtype's little-endian type, the shape or
// one dimension), streaming the data.
bool WriteNpy(const std::string& path, const std::string& npyPath, const Dtype& dtype,
              const std::vector<uint64_t>& shape, std::string* error);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_SHOW_H_
