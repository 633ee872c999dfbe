// Fuzz target: the library's reader of QEL_SIM_PROFILE files (trace-event JSON), behind
// QelProfileReport, `qel profile` and the run report's timeline. An input is the file's text.
//
// Checked beyond "no crash": the report is JSON whose verdict is the reader's; a refusal explains
// itself and gives no launches or calls; a read gives launches whose blocks are in order, each
// with a start before its end, a run of at least one span, waits that fit inside its run and a
// running time that is the run less the waits, the slowest block the one with the largest running
// time, and a wall time that holds every block; calls listed once each, largest total first,
// whose counts add up to the spans on the track of runtime calls. The file read from disk gives
// the same report as the text itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "profile_report.h"
#include "qel_profiling.h"

namespace {

using nlohmann::json;
using qel_profiling::Profile;

// Rounding of sums of microseconds.
constexpr double SLACK = 1e-6;

bool Near(double a, double b) { return std::fabs(a - b) <= SLACK * std::max(1.0, std::fabs(a) + std::fabs(b)); }

void CheckLaunches(const Profile& p)
{
    for (const qel_profiling::ProfileLaunch& l : p.launches) {
        FUZZ_CHECK(!l.blocks.empty(), "a launch has blocks");
        FUZZ_CHECK(l.startUs <= l.endUs, "a launch starts before it ends");
        FUZZ_CHECK(l.slowest < l.blocks.size(), "the slowest block is one of the launch");
        for (size_t k = 0; k < l.blocks.size(); ++k) {
            const qel_profiling::ProfileBlock& b = l.blocks[k];
            FUZZ_CHECK(k == 0 || l.blocks[k - 1].block < b.block, "blocks in order, each once");
            FUZZ_CHECK(b.runs >= 1, "a block has a run");
            FUZZ_CHECK(0 <= b.startUs && b.startUs <= b.endUs, "a block starts before it ends");
            FUZZ_CHECK(b.endUs <= l.endUs - l.startUs + SLACK * std::max(1.0, l.endUs), "the launch holds the block");
            FUZZ_CHECK(b.waitUs >= 0 && b.waitUs <= b.runUs + SLACK * std::max(1.0, b.runUs), "waits fit in the run");
            FUZZ_CHECK(b.RunningUs() <= l.blocks[l.slowest].RunningUs(), "the slowest block runs longest");
        }
    }
}

void CheckCalls(const Profile& p)
{
    uint64_t spans = 0;
    for (const qel_profiling::ProfileSpan& s : p.spans) {
        spans += s.track == 0 ? 1 : 0;
    }
    uint64_t counted = 0;
    std::set<std::string> names;
    for (size_t k = 0; k < p.calls.size(); ++k) {
        FUZZ_CHECK(names.insert(p.calls[k].name).second, "each call listed once");
        FUZZ_CHECK(k == 0 || p.calls[k - 1].totalUs >= p.calls[k].totalUs, "largest total first");
        FUZZ_CHECK(p.calls[k].count >= 1, "a listed call was made");
        counted += p.calls[k].count;
    }
    FUZZ_CHECK(counted == spans, "the calls count every span of the runtime calls' track");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Profile p = qel_profiling::ReadProfileText(text);
    FUZZ_CHECK(p.ok || !p.error.empty(), "a refusal says why");
    if (p.ok) {
        CheckLaunches(p);
        CheckCalls(p);
    } else {
        FUZZ_CHECK(p.launches.empty() && p.calls.empty(), "a refusal reads nothing");
    }

    const json report = json::parse(qel_profiling::ProfileReportJson("profile.json", p));
    FUZZ_CHECK(report.at("ok") == p.ok, "the report's verdict is the reader's");
    FUZZ_CHECK(report.at("launches").size() == p.launches.size() && report.at("calls").size() == p.calls.size(),
               "the report lists what the reader read");
    for (const json& launch : report.at("launches")) {
        for (const json& b : launch.at("blocks")) {
            FUZZ_CHECK(Near(b.at("running_us").get<double>(), b.at("run_us").get<double>() - b.at("wait_us").get<double>()),
                       "running is the run less the waits");
        }
    }

    qel_fuzz::InScratch scratch;
    qel_fuzz::WriteFile("profile.json", data, size);
    FUZZ_CHECK(std::string(QelProfileReport("profile.json")) == report.dump(), "the file reads as its text");
    return 0;
}
