// The expected outputs of a case, kernel_meta/NAME.expect.json:
//
//   {"outputs": [
//      {"output": 0,                     which output: its index, or its path as the .cfg writes it
//       "file": "expected/z.bin",        the expected bytes, relative to the case directory
//       "dtype": "float32",              one of the ten element types (name or code)
//       "rtol": 1e-6, "atol": 1e-7,      optional, default 0: |got - want| <= atol + rtol * |want|
//       "ulp": 2,                        optional, float types only, not with atol
//       "count": 64,                     optional: only the first count elements of the output
//                                        are compared (the expected file holds exactly those)
//       "shape": [4, 16]}                optional; its product must be the element count
//   ]}
//
// Every key is checked: an unknown or misspelt key is an error, so a tolerance is never silently
// dropped.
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
};

// Where in the text a refused expectation file went wrong, for a file:line.
struct ExpectErrorPlace {
    int64_t entry = -1;  // the index of the refused entry of "outputs", -1 when none is or it has no "output"
    uint64_t byte = 0;   // 1-based byte of a JSON syntax error, 0 when it is not one
};

// Whether an entry's "output" path names the output that the .cfg writes as `cfgPath`: the same
// path once "." segments, repeated slashes and "dir/.." are taken out ("output/z.bin" is
// "./output/z.bin"), as the Python module matches them.
bool SameOutputPath(const std::string& entryPath, const std::string& cfgPath);

// False with the reason (naming the entry) when `text` is not a valid expectation file.
bool ParseExpectations(const std::string& text, std::vector<Expectation>* out, std::string* error,
                       ExpectErrorPlace* place = nullptr);
// The 1-based line of entry `entry` of "outputs" (the line of its "output" key, which every
// entry has); 0 when the text has fewer.
uint32_t ExpectEntryLine(const std::string& text, size_t entry);
// The 1-based line of a refused file's error place; 0 when it concerns the file as a whole.
uint32_t ExpectErrorLine(const std::string& text, const ExpectErrorPlace& place);

// Parses a shape ("4,16" or "4x16"): positive dimensions whose product fits 64 bits.
bool ParseShape(const std::string& text, std::vector<uint64_t>* shape, std::string* error);
// The product of the dimensions (1 for none); false when it overflows.
bool ShapeCount(const std::vector<uint64_t>& shape, uint64_t* count);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_EXPECT_H_
