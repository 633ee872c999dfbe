// Element-wise comparison of an output file with the expected one, and its report. The comparison
// itself is the library's (QelCompareReport in qel_profiling.h states the rule: numpy's allclose
// form, ulp bounds for floats, integers in integer arithmetic, NaN equals NaN): qel keeps no
// second implementation of it, so a verdict of qel and of the run report are the same verdict.
#ifndef QEL_TOOLS_QEL_COMPARE_H_
#define QEL_TOOLS_QEL_COMPARE_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dtype.h"

namespace qel_tool {

struct Tolerance {
    double rtol = 0.0;
    double atol = 0.0;
    std::optional<uint64_t> ulp;
};

struct Mismatch {
    uint64_t index;
    std::string got;
    std::string want;
    std::string diff;
};

struct CompareResult {
    std::string error;  // a file could not be read; nothing else is valid then
    uint64_t gotBytes = 0;
    uint64_t wantBytes = 0;
    uint64_t count = 0;  // elements compared (those both files hold)
    uint64_t mismatches = 0;
    // The largest absolute and relative errors over the elements whose error is a number.
    bool hasError = false;
    std::string maxAbs;  // text: exact for integers
    uint64_t maxAbsIndex = 0;
    double maxRel = 0.0;
    uint64_t maxRelIndex = 0;
    std::vector<Mismatch> first;  // at most MAX_LISTED, in index order
    std::string rule;             // the tolerance rule in words, as the library states it
    bool SizesDiffer() const { return gotBytes != wantBytes; }
    bool Passed() const { return error.empty() && !SizesDiffer() && mismatches == 0 && !Ragged(); }
    bool Ragged() const;  // a file that is not a whole number of elements
    uint32_t elementBytes = 1;
};

constexpr size_t MAX_LISTED = 10;

// Streams both files (in the library); memory stays bounded whatever their sizes. With `gotElements`,
// only that many leading elements of gotPath take part (the rest of the file is not looked at).
CompareResult CompareFiles(const std::string& gotPath, const std::string& wantPath, const Dtype& dtype,
                           const Tolerance& tolerance, std::optional<uint64_t> gotElements = std::nullopt);

// "[7]", or "[1, 3]" in shape coordinates (row-major) when a shape is given: the library's text.
std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape);
// The report of qel compare and of each expectation of qel run.
void PrintCompareReport(std::ostream& out, const CompareResult& result, const std::string& gotName,
                        const std::string& wantName, const Dtype& dtype, const std::vector<uint64_t>& shape);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_COMPARE_H_
