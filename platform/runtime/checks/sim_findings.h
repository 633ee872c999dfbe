// What the device checks (QEL_SIM_CHECK) find in a launch that passes, as lines on standard error
// and counted for tools (qelSimGetFindings) (sim_findings.cpp).
//
// A launch runs on a block thread's launcher (in the device process or in the host); what it finds
// is collected there and written by the host once the launch has come back, with every code mark
// (launch/sim_code_site.h) resolved to its source line.
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_FINDINGS_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_FINDINGS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// An error is a fault of the kernel that did not fail its launch (Printf arguments lost, a format
// the device printf cannot show, an output the kernel never wrote); a warning is legal but
// suspicious (a buffer that is not an output differs with block order, an input the kernel wrote).
enum class FindingKind : uint32_t { kError = 0, kWarning = 1 };

struct Finding {
    FindingKind kind = FindingKind::kError;
    std::string text;
};

// Keeps a finding of the launch that the calling thread runs, for TakeFindings.
void NoteFinding(FindingKind kind, const std::string& text);
// The findings noted on the calling thread so far, which are forgotten here.
std::vector<Finding> TakeFindings();
// Writes each finding as "qel_sim: <call>: <text>" with its marks resolved, and counts it.
void WriteFindings(const char* call, const std::vector<Finding>& findings);
// Restarts the counts (qelSimReloadConfig).
void ResetFindingCounts();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_FINDINGS_H_
