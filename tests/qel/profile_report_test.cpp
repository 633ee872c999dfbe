// The library's reader of QEL_SIM_PROFILE files (QelProfileReport): launches found by their
// synchronisation or by overlap, the SyncAll waits inside each block's run, the slowest block by
// running time, the runtime calls by total, and the files it refuses. A real profile of the sync
// example is read by tests/python/test_report.py (the timeline) and the fuzz target's seeds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "profile_report.h"
#include "qel_profiling.h"

namespace {

using nlohmann::json;
using qel_profiling::Profile;
using qel_profiling::ReadProfileText;

// A complete span on `track` (0: runtime calls, 1 + N: block N).
json Span(const char* name, uint32_t track, double ts, double dur)
{
    // Phase "X" is a trace event with its own duration; "ts" and "dur" are in microseconds. The
    // detail text is the same for every span, whatever its name, so tests must not read meaning
    // into it.
    return {{"ph", "X"}, {"name", name}, {"cat", "x"}, {"pid", 1}, {"tid", track}, {"ts", ts}, {"dur", dur},
            {"args", {{"detail", "rtMalloc size=64 -> 0 d1"}}}};
}

// The pair of a string and a value makes the braces an object instead of an array. Events may be
// any JSON value, which the refusal test uses to pass a bare 3.
std::string File(const std::vector<json>& events) { return json{{"traceEvents", json(events)}}.dump(); }

TEST(ProfileReport, BlocksWithTheirWaitsAndTheSlowestByRunningTime)
{
    // Block 0 runs 10 us and waits 8 of them; block 1 runs 9 us and waits 1: block 1 is slowest.
    const Profile p = ReadProfileText(File({Span("rtStreamSynchronize", 0, 100, 50), Span("kernel k", 1, 110, 10),
                                            Span("SyncAll", 1, 111, 8), Span("kernel k", 2, 111, 9),
                                            Span("SyncAll", 2, 119, 1), Span("rtMalloc", 0, 10, 2),
                                            Span("rtMalloc", 0, 20, 3)}));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.launches.size(), 1u);
    const qel_profiling::ProfileLaunch& l = p.launches[0];
    EXPECT_EQ(l.kernel, "k");
    // The launch lasts from the first block's start to the last block's end, 110 to 120, and not
    // the 50 us of the synchronisation around it.
    EXPECT_DOUBLE_EQ(l.endUs - l.startUs, 10);
    ASSERT_EQ(l.blocks.size(), 2u);
    EXPECT_EQ(l.blocks[0].syncs, 1u);
    EXPECT_DOUBLE_EQ(l.blocks[0].waitUs, 8);
    // Running time is the run less its waits: 10 - 8 = 2.
    EXPECT_DOUBLE_EQ(l.blocks[0].RunningUs(), 2);
    // Block times count from the start of the launch: 111 - 110 = 1.
    EXPECT_DOUBLE_EQ(l.blocks[1].startUs, 1);
    EXPECT_DOUBLE_EQ(l.blocks[1].RunningUs(), 8);
    // The slowest member is an index into the blocks, so it goes through the list to reach the
    // block number. Block 1 wins with 9 - 1 = 8 us of running, although block 0 has the longer
    // run.
    EXPECT_EQ(l.blocks[l.slowest].block, 1u);
    // Calls are grouped by name and ordered by total time, not by when they began: one
    // synchronisation of 50 us precedes two allocations of 2 + 3 = 5 us. Spans on block tracks are
    // left out.
    ASSERT_EQ(p.calls.size(), 2u);
    EXPECT_EQ(p.calls[0].name, "rtStreamSynchronize");
    EXPECT_EQ(p.calls[1].count, 2u);
    EXPECT_DOUBLE_EQ(p.calls[1].totalUs, 5);
}

TEST(ProfileReport, LaunchesAreTheRunsOfOneSynchronisationOrThatOverlap)
{
    struct Row {
        const char* what;
        std::vector<json> events;
        size_t launches;
    };
    // Without a synchronisation, runs join only if they overlap and share a kernel name: 1 to 6
    // and 2 to 7 make one launch, 1 to 2 and 5 to 6 make two.
    const Row rows[] = {
        {"two synchronisations", {Span("rtStreamSynchronize", 0, 0, 10), Span("kernel k", 1, 1, 2),
                                  Span("rtStreamSynchronize", 0, 20, 10), Span("kernel k", 1, 21, 2)}, 2},
        {"no synchronisation, overlapping runs", {Span("kernel k", 1, 1, 5), Span("kernel k", 2, 2, 5)}, 1},
        {"no synchronisation, one run after the other", {Span("kernel k", 1, 1, 1), Span("kernel k", 1, 5, 1)}, 2},
        {"two kernels", {Span("kernel a", 1, 1, 5), Span("kernel b", 2, 2, 5)}, 2},
        {"only calls", {Span("rtMalloc", 0, 1, 1)}, 0},
    };
    for (const Row& row : rows) {
        const Profile p = ReadProfileText(File(row.events));
        ASSERT_TRUE(p.ok) << row.what << ": " << p.error;
        EXPECT_EQ(p.launches.size(), row.launches) << row.what;
    }
    // A check that runs the launch again gives its blocks two runs in one launch.
    const Profile twice = ReadProfileText(File({Span("rtStreamSynchronize", 0, 0, 100), Span("kernel k", 1, 1, 2),
                                                Span("kernel k", 1, 10, 3)}));
    // The runs, 1 to 3 and 10 to 13, do not overlap; only the synchronisation that covers both
    // keeps them in one launch.
    ASSERT_EQ(twice.launches.size(), 1u);
    EXPECT_EQ(twice.launches[0].blocks[0].runs, 2u);
    // Run time adds up the runs, 2 + 3 = 5, without the gap between them.
    EXPECT_DOUBLE_EQ(twice.launches[0].blocks[0].runUs, 5);
}

TEST(ProfileReport, RefusesWhatIsNoProfile)
{
    // A null message marks the row whose error ends in the JSON parser's own wording, which the
    // test does not pin.
    struct Row {
        std::string text;
        const char* message;
    };
    // Apart from the first two rows, each text is valid JSON with one bad event, and the message
    // must give that event's index.
    const Row rows[] = {
        {"{\"traceEvents\": [\n", nullptr},
        {"{\"events\": []}", "not a trace-event file: neither a list of events nor an object with \"traceEvents\""},
        {File({{{"ph", "X"}, {"name", "x"}, {"tid", 0}, {"dur", 1}}}), "traceEvents[0] has no number \"ts\""},
        {File({Span("x", 0, -1, 1)}), "traceEvents[0] \"ts\" is not a time from 0 to 1e15 microseconds"},
        {File({Span("x", 0, 1, 1e300)}), "traceEvents[0] \"dur\" is not a time from 0 to 1e15 microseconds"},
        {File({3}), "traceEvents[0] is not an object"},
    };
    for (const Row& row : rows) {
        const Profile p = ReadProfileText(row.text);
        EXPECT_FALSE(p.ok) << row.text;
        if (row.message != nullptr) {
            EXPECT_EQ(p.error, row.message);
        } else {
            // rfind from position 0 finds only a match at the very start, so this is a prefix
            // test.
            EXPECT_EQ(p.error.rfind("not valid JSON: ", 0), 0u) << p.error;
            EXPECT_EQ(p.errorLine, 2u);
        }
    }
}

TEST(ProfileReport, TheExportedReportReadsTheFile)
{
    qel_test::ScopedWorkDir dir;
    qel_test::WriteFile("p.json", File({Span("kernel k", 1, 5, 1)}));
    // The exported function takes a path, unlike ReadProfileText, which takes the content.
    const json report = json::parse(QelProfileReport("p.json"));
    EXPECT_TRUE(report.at("ok").get<bool>());
    // Track 1 is block 0, because track 0 belongs to the runtime calls.
    EXPECT_EQ(report.at("/launches/0/blocks/0/block"_json_pointer), 0);
    EXPECT_EQ(report.at("/launches/0/slowest"_json_pointer), 0);
    const json missing = json::parse(QelProfileReport("none.json"));
    EXPECT_EQ(missing.at("/error/message"_json_pointer), "cannot be read: No such file or directory");
    // A directory exists, so it needs a refusal of its own, distinct from that of a missing file.
    const json directory = json::parse(QelProfileReport("."));
    EXPECT_EQ(directory.at("/error/message"_json_pointer), "is not a regular file");
}

}  // namespace
