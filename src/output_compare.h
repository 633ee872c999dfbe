// The comparison of an output file with its expected bytes: the one implementation of the rule that
// `qel compare`, `qel run`'s expectations and the run report (through QelCompareReport and the
// page generator) judge outputs by.
//
// Rule: an element passes when |got - want| <= atol + rtol * |want| (numpy's allclose form), or,
// with an ulp bound for a float type, when got and want are at most that many representable values
// apart (or within rtol * |want| when rtol is given as well). Integers are compared in integer
// arithmetic (a tolerance is rounded down to a whole number); floats are decoded exactly. NaN
// equals NaN and nothing else; an infinity equals only the same infinity; -0.0 equals +0.0. The
// relative error against an expected 0 is infinite unless the values are equal.
#ifndef QEL_SRC_OUTPUT_COMPARE_H_
#define QEL_SRC_OUTPUT_COMPARE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "element_types.h"
#include "qel_profiling_elements.h"

namespace qel_profiling {

struct Tolerance {
    double rtol = 0.0;
    double atol = 0.0;
    std::optional<uint64_t> ulp;
};

// One element's verdict as the comparison found it.
struct ElementError {
    bool pass = true;
    bool known = false;  // abs and rel are numbers (not for NaN against a value)
    double abs = 0.0;
    double rel = 0.0;
};

struct ListedMismatch {
    uint64_t index;
    std::string got;
    std::string want;
    std::string diff;  // got - want, exact for integers ("+3", "-1")
};

struct Comparison {
    std::string error;  // a file could not be read; nothing else is valid then
    uint64_t gotBytes = 0;
    uint64_t wantBytes = 0;
    uint32_t elementBytes = 1;
    uint64_t count = 0;  // elements compared (those both files hold)
    uint64_t mismatches = 0;
    // The largest absolute and relative errors over the elements whose error is a number.
    bool hasError = false;
    double maxAbs = 0.0;
    std::string maxAbsText;  // exact for integers
    uint64_t maxAbsIndex = 0;
    double maxRel = 0.0;
    uint64_t maxRelIndex = 0;
    std::vector<ListedMismatch> first;  // the first mismatches, in index order

    bool SizesDiffer() const { return gotBytes != wantBytes; }
    bool Ragged() const { return gotBytes % elementBytes != 0 || wantBytes % elementBytes != 0; }
    bool Passed() const { return error.empty() && !SizesDiffer() && mismatches == 0 && !Ragged(); }
};

// Called once per compared element, in index order.
using ElementObserver = std::function<void(uint64_t index, const ElementError& error)>;

// The first mismatches a comparison lists unless told otherwise.
constexpr size_t LISTED_MISMATCHES = 10;

// Streams both files; memory stays bounded whatever their sizes. With `gotElements`, only that many
// leading elements of gotPath take part (the rest of the file is not looked at), when it holds
// them. `observer` (may be empty) sees every compared element.
Comparison CompareOutputFiles(const std::string& gotPath, const std::string& wantPath, const ElementType& type,
                              const Tolerance& tolerance, std::optional<uint64_t> gotElements, size_t listed,
                              const ElementObserver& observer);

// The shortest text that reads back as the same value of the type ("0.1", "-3", "nan", "inf");
// `bytes` holds one little-endian element.
std::string FormatElement(const ElementType& type, const uint8_t* bytes);
// The same for an element already decoded (QelDecodeElement's value).
std::string FormatValue(const ElementType& type, const QelElementValue& value);
// A double with up to `digits` significant digits ("0.5", "inf", "nan").
std::string FormatNumber(double value, int digits = 9);
// Where element `index` lies in a row-major shape: "[1, 3]"; "[7]" without a shape.
std::string IndexText(uint64_t index, const uint64_t* shape, size_t dimensions);
std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape);
// The tolerance rule in words: "|got - want| <= 1e-06 + 0 * |want|", "at most 2 ulp", "exactly equal".
std::string RuleText(const ElementType& type, const Tolerance& tolerance);

// QelCompareReport's document for a request (see qel_profiling.h).
std::string CompareReportJson(const std::string& requestJson);

}  // namespace qel_profiling

#endif  // QEL_SRC_OUTPUT_COMPARE_H_
