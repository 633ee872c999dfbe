// qel check: everything a run of a case will read, checked without running it and without loading
// the kernel object. The case configuration is read twice, as JSON and by the library's own case
// reader (QelCaseReport), and every place where the two disagree is a finding, with its file and
// line.
#ifndef QEL_TOOLS_QEL_CHECK_H_
#define QEL_TOOLS_QEL_CHECK_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "expect.h"

namespace qel_tool {

enum class Severity { Error, Warning, Note };

struct Finding {
    Severity severity;
    std::string file;
    uint32_t line;  // 0: the file as a whole
    std::string message;
};

struct CheckResult {
    std::vector<Finding> findings;
    nlohmann::json report;  // the library's case report
    bool hasExpectations = false;
    std::vector<Expectation> expectations;  // valid only without errors in the expectation file
    size_t Count(Severity severity) const;
};

// Checks case `name` in the current directory.
CheckResult CheckCase(const std::string& name);
// "file:line: error: message" lines; notes only when verbose.
void PrintFindings(std::ostream& out, const std::vector<Finding>& findings, bool verbose);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_CHECK_H_
