// Element-wise comparison of an output file with the expected one, and its report.
//
// Rules: an element passes when |got - want| <= atol + rtol * |want| (numpy's allclose form), or,
// with an ulp bound for a float type, when got and want are at most that many representable
// values apart (or within rtol * |want| when rtol is given as well). Integers are compared in
// integer arithmetic (a tolerance is rounded down to a whole number); floats are decoded exactly.
// NaN equals NaN and nothing else; an infinity equals only the same infinity; -0.0 equals +0.0.
// The relative error against an expected 0 is infinite unless the values are equal.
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
    bool SizesDiffer() const { return gotBytes != wantBytes; }
    bool Passed() const { return error.empty() && !SizesDiffer() && mismatches == 0 && !Ragged(); }
    bool Ragged() const;  // a file that is not a whole number of elements
    uint32_t elementBytes = 1;
};

constexpr size_t MAX_LISTED = 10;

// Streams both files; memory stays bounded whatever their sizes. With `gotElements`, only that many
// leading elements of gotPath take part (the rest of the file is not looked at).
CompareResult CompareFiles(const std::string& gotPath, const std::string& wantPath, const Dtype& dtype,
                           const Tolerance& tolerance, std::optional<uint64_t> gotElements = std::nullopt);

// "[7]", or "[1, 3]" in shape coordinates (row-major) when a shape is given.
std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape);
// The tolerance rule in words: "|got - want| <= 1e-06 + 0 * |want|" or "at most 2 ulp".
std::string RuleText(const Dtype& dtype, const Tolerance& tolerance);
// The report of qel compare and of each expectation of qel run.
void PrintCompareReport(std::ostream& out, const CompareResult& result, const std::string& gotName,
                        const std::string& wantName, const Dtype& dtype, const Tolerance& tolerance,
                        const std::vector<uint64_t>& shape);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_COMPARE_H_
