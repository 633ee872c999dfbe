// The findings of the device checks: collected per launching thread, written and counted by the host.
#include <atomic>

#include "api/sim_config.h"
#include "checks/sim_findings.h"
#include "object/sim_debug_info.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

// Each thread appends to its own list without a lock, so TakeFindings must run on the thread that
// called NoteFinding.
thread_local std::vector<Finding> t_findings;

std::atomic<uint64_t> g_errors{0};
std::atomic<uint64_t> g_warnings{0};

}  // namespace

void NoteFinding(FindingKind kind, const std::string& text)
{
    t_findings.push_back(Finding{kind, text});
}

std::vector<Finding> TakeFindings()
{
    std::vector<Finding> taken;
    // Swapping with an empty vector moves the findings out uncopied and empties the thread's list,
    // so a later launch here doesn't report them again.
    taken.swap(t_findings);
    return taken;
}

void WriteFindings(const char* call, const std::vector<Finding>& findings)
{
    for (const Finding& f : findings) {
        Complain(call, ResolveCodeMarks(f.text));
        (f.kind == FindingKind::kWarning ? g_warnings : g_errors).fetch_add(1);
    }
}

void ResetFindingCounts()
{
    g_errors.store(0);
    g_warnings.store(0);
}

}  // namespace qel_sim

extern "C" void qelSimGetFindings(uint64_t* errors, uint64_t* warnings)
{
    // Either pointer may be null to skip that count; reading leaves both totals running until
    // ResetFindingCounts.
    if (errors != nullptr) {
        *errors = qel_sim::g_errors.load();
    }
    if (warnings != nullptr) {
        *warnings = qel_sim::g_warnings.load();
    }
}
