// The expected outputs of a case, kernel_meta/NAME.expect.json, as the library's reader of that
// file reports them (QelExpectReport in qel_profiling.h documents the format): qel keeps no reader
// of its own, so the Python module and qel take the same files for the same reasons.
#ifndef QEL_TOOLS_QEL_EXPECT_H_
#define QEL_TOOLS_QEL_EXPECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "dtype.h"

namespace qel_tool {

struct Expectation {
    int64_t output = -1;     // index, or -1 when given by path
    std::string outputPath;  // when given by path
    std::string file;
    const Dtype* dtype = nullptr;
    Tolerance tolerance;
    std::vector<uint64_t> shape;
    std::optional<uint64_t> count;
    uint32_t line = 0;  // 1-based line of the entry's "output" key; 0 when it cannot be placed
};

// The expectation file of a case as the library's reader found it.
struct ExpectFile {
    bool present = false;  // false: the case has no expectation file
    bool ok = true;        // false: refused, for `error`
    std::string error;     // the reader's reason
    uint32_t errorLine = 0;  // 1-based line of the refusal; 0 when it concerns the file as a whole
    std::vector<Expectation> entries;  // valid only when ok
};

// ./kernel_meta/{name}.expect.json of the current directory, read by the library (QelExpectReport).
ExpectFile ReadExpectations(const std::string& name);

// Whether an entry's "output" path names the output that the .cfg writes as `cfgPath`: the same
// path once "." segments, repeated slashes and "dir/.." are taken out ("output/z.bin" is
// "./output/z.bin"), as the Python module matches them.
bool SameOutputPath(const std::string& entryPath, const std::string& cfgPath);

// Parses a shape ("4,16" or "4x16"): positive dimensions whose product fits 64 bits.
bool ParseShape(const std::string& text, std::vector<uint64_t>* shape, std::string* error);
// The product of the dimensions (1 for none); false when it overflows.
bool ShapeCount(const std::vector<uint64_t>& shape, uint64_t* count);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_EXPECT_H_
