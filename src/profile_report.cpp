// The reader of QEL_SIM_PROFILE files (see profile_report.h and QelProfileReport in qel_profiling.h).
//
// The file is trace-event JSON: {"traceEvents": [...]} or a bare list of events. Only complete
// spans ("ph": "X") are read; their "args" (a call's trace line) are dropped while parsing, so the
// memory taken stays near the spans themselves whatever the calls printed.
#include "profile_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "case_report.h"
#include "files.h"
#include "qel_profiling.h"

namespace qel_profiling {
namespace {

using nlohmann::json;

constexpr int REPORT_SCHEMA = 1;
constexpr uint64_t MAX_PROFILE_BYTES = uint64_t{1} << 30;
// Times beyond this (about 31 years in microseconds) are no time a run took.
constexpr double MAX_TIME_US = 1e15;
// The block tracks a launch may have: the runtime's own limit on blocks is far below it.
constexpr uint32_t MAX_TRACK = 1u << 20;
// A span of a block run ends where its SyncAll waits end, up to rounding to the file's nanoseconds.
constexpr double CONTAIN_SLACK_US = 0.002;

const std::string KERNEL_PREFIX = "kernel ";

Profile Refused(const std::string& why, uint32_t line = 0)
{
    Profile p;
    p.error = why;
    p.errorLine = line;
    return p;
}

uint32_t LineAt(const std::string& text, size_t at)
{
    return static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

// A time field of event `index`: a finite number from 0 to MAX_TIME_US.
bool Time(const json& event, const char* key, size_t index, double* value, std::string* why)
{
    if (!event.contains(key) || !event.at(key).is_number()) {
        *why = "traceEvents[" + std::to_string(index) + "] has no number \"" + key + "\"";
        return false;
    }
    const double v = event.at(key).get<double>();
    if (!std::isfinite(v) || v < 0 || v > MAX_TIME_US) {
        *why = "traceEvents[" + std::to_string(index) + "] \"" + key + "\" is not a time from 0 to 1e15 microseconds";
        return false;
    }
    *value = v;
    return true;
}

bool ReadSpans(const json& events, std::vector<ProfileSpan>* spans, std::string* why)
{
    for (size_t index = 0; index < events.size(); ++index) {
        const json& event = events[index];
        if (!event.is_object()) {
            *why = "traceEvents[" + std::to_string(index) + "] is not an object";
            return false;
        }
        if (!event.contains("ph") || !event.at("ph").is_string() || event.at("ph").get<std::string>() != "X") {
            continue;  // metadata and other kinds of event name nothing that is measured
        }
        ProfileSpan span;
        if (!event.contains("name") || !event.at("name").is_string()) {
            *why = "traceEvents[" + std::to_string(index) + "] has no \"name\"";
            return false;
        }
        span.name = event.at("name").get<std::string>();
        if (!event.contains("tid") || !event.at("tid").is_number_unsigned() || event.at("tid").get<uint64_t>() > MAX_TRACK) {
            *why = "traceEvents[" + std::to_string(index) + "] \"tid\" is not a track from 0 to " +
                   std::to_string(MAX_TRACK);
            return false;
        }
        span.track = static_cast<uint32_t>(event.at("tid").get<uint64_t>());
        if (!Time(event, "ts", index, &span.startUs, why) || !Time(event, "dur", index, &span.durUs, why)) {
            return false;
        }
        spans->push_back(std::move(span));
    }
    return true;
}

struct Run {
    size_t span;  // index into spans
    uint32_t block;
};

// The launches: block runs grouped by the rtStreamSynchronize call that holds their start, or, for
// runs that no such call holds, by kernel and overlap.
void FindLaunches(Profile* p)
{
    const std::vector<ProfileSpan>& spans = p->spans;
    std::vector<size_t> syncs;
    std::vector<Run> runs;
    for (size_t k = 0; k < spans.size(); ++k) {
        const ProfileSpan& s = spans[k];
        if (s.track == 0 && s.name == "rtStreamSynchronize") {
            syncs.push_back(k);
        } else if (s.track > 0 && s.name.compare(0, KERNEL_PREFIX.size(), KERNEL_PREFIX) == 0) {
            runs.push_back({k, s.track - 1});
        }
    }
    std::stable_sort(syncs.begin(), syncs.end(), [&](size_t a, size_t b) { return spans[a].startUs < spans[b].startUs; });
    std::stable_sort(runs.begin(), runs.end(),
                     [&](const Run& a, const Run& b) { return spans[a.span].startUs < spans[b.span].startUs; });
    // key: (the holding synchronisation + 1, or 0; kernel name) -> launch
    std::map<std::pair<size_t, std::string>, size_t> open;
    std::vector<std::vector<Run>> grouped;
    for (const Run& run : runs) {
        const ProfileSpan& s = spans[run.span];
        // The last synchronisation that started before the run: the one that holds it, if any.
        size_t holder = 0;
        const auto after = std::upper_bound(syncs.begin(), syncs.end(), s.startUs,
                                            [&](double t, size_t k) { return t < spans[k].startUs; });
        if (after != syncs.begin()) {
            const ProfileSpan& sync = spans[*(after - 1)];
            if (s.startUs <= sync.startUs + sync.durUs + CONTAIN_SLACK_US) {
                holder = static_cast<size_t>(after - syncs.begin());
            }
        }
        const std::string kernel = s.name.substr(KERNEL_PREFIX.size());
        const auto key = std::make_pair(holder, kernel);
        auto it = open.find(key);
        if (it != open.end() && holder == 0) {
            // Without a synchronisation, a run that starts after every run of the launch so far ended
            // starts the next launch.
            double end = 0;
            for (const Run& r : grouped[it->second]) {
                end = std::max(end, spans[r.span].startUs + spans[r.span].durUs);
            }
            if (s.startUs > end) {
                open.erase(it);
                it = open.end();
            }
        }
        if (it == open.end()) {
            it = open.emplace(key, grouped.size()).first;
            grouped.emplace_back();
            p->launches.emplace_back();
            p->launches.back().kernel = kernel;
        }
        grouped[it->second].push_back(run);
    }

    // The SyncAll spans of each track, by start, to be found inside the runs.
    std::map<uint32_t, std::vector<size_t>> waits;
    for (size_t k = 0; k < spans.size(); ++k) {
        if (spans[k].track > 0 && spans[k].name == "SyncAll") {
            waits[spans[k].track].push_back(k);
        }
    }
    for (auto& [track, list] : waits) {
        (void)track;
        std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) { return spans[a].startUs < spans[b].startUs; });
    }

    for (size_t l = 0; l < grouped.size(); ++l) {
        ProfileLaunch& launch = p->launches[l];
        std::map<uint32_t, ProfileBlock> blocks;
        double start = MAX_TIME_US * 2;
        double end = 0;
        for (const Run& run : grouped[l]) {
            const ProfileSpan& s = spans[run.span];
            start = std::min(start, s.startUs);
            end = std::max(end, s.startUs + s.durUs);
        }
        for (const Run& run : grouped[l]) {
            const ProfileSpan& s = spans[run.span];
            ProfileBlock& b = blocks[run.block];
            const double runStart = s.startUs - start;
            const double runEnd = runStart + s.durUs;
            if (b.runs == 0 || runStart < b.startUs) {
                b.startUs = runStart;
            }
            b.endUs = std::max(b.endUs, runEnd);
            b.block = run.block;
            b.runUs += s.durUs;
            ++b.runs;
            const std::vector<size_t>& list = waits[s.track];
            auto first = std::lower_bound(list.begin(), list.end(), s.startUs,
                                          [&](size_t k, double t) { return spans[k].startUs < t; });
            double waited = 0;
            for (auto it = first; it != list.end(); ++it) {
                const ProfileSpan& w = spans[*it];
                if (w.startUs > s.startUs + s.durUs + CONTAIN_SLACK_US) {
                    break;
                }
                ++b.syncs;
                // A wait counts only as far as it lies inside the run it belongs to.
                waited += std::max(0.0, std::min(w.startUs + w.durUs, s.startUs + s.durUs) - w.startUs);
            }
            b.waitUs += std::min(waited, s.durUs);
        }
        launch.startUs = start;
        launch.endUs = end;
        for (auto& [block, b] : blocks) {
            (void)block;
            launch.blocks.push_back(b);
        }
        for (uint32_t k = 0; k < launch.blocks.size(); ++k) {
            if (launch.blocks[k].RunningUs() > launch.blocks[launch.slowest].RunningUs()) {
                launch.slowest = k;
            }
        }
    }

    std::map<std::string, ProfileCall> calls;
    for (const ProfileSpan& s : spans) {
        if (s.track == 0) {
            ProfileCall& c = calls[s.name];
            c.name = s.name;
            ++c.count;
            c.totalUs += s.durUs;
        }
    }
    for (auto& [name, call] : calls) {
        (void)name;
        p->calls.push_back(call);
    }
    std::stable_sort(p->calls.begin(), p->calls.end(),
                     [](const ProfileCall& a, const ProfileCall& b) { return a.totalUs > b.totalUs; });
}

json Text(const std::string& text) { return json::parse(JsonQuote(text)); }

}  // namespace

Profile ReadProfileText(const std::string& text)
{
    json doc;
    try {
        // A span's "args" hold its call's whole trace line; they are dropped as they are read.
        const json::parser_callback_t dropArgs = [](int depth, json::parse_event_t event, json& parsed) {
            return !(depth == 3 && event == json::parse_event_t::key && parsed == "args") &&
                   !(depth == 2 && event == json::parse_event_t::key && parsed == "args");
        };
        doc = json::parse(text, dropArgs);
    } catch (const json::parse_error& e) {
        const size_t byte = static_cast<size_t>(std::min<uint64_t>(e.byte == 0 ? 0 : e.byte - 1, text.size()));
        return Refused(std::string("not valid JSON: ") + e.what(), e.byte > 0 ? LineAt(text, byte) : 0);
    } catch (const json::exception& e) {
        return Refused(std::string("not valid JSON: ") + e.what());
    }
    const json* events = nullptr;
    if (doc.is_array()) {
        events = &doc;
    } else if (doc.is_object() && doc.contains("traceEvents") && doc.at("traceEvents").is_array()) {
        events = &doc.at("traceEvents");
    } else {
        return Refused("not a trace-event file: neither a list of events nor an object with \"traceEvents\"");
    }
    Profile p;
    std::string why;
    if (!ReadSpans(*events, &p.spans, &why)) {
        return Refused(why);
    }
    FindLaunches(&p);
    p.ok = true;
    return p;
}

Profile ReadProfile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Refused(std::string("cannot be read: ") + std::strerror(errno));
    }
    std::string text;
    std::string why;
    const bool read = ReadRegularFile(fd, MAX_PROFILE_BYTES, &text, &why);
    (void)close(fd);
    if (!read) {
        return Refused(why);
    }
    return ReadProfileText(text);
}

std::string ProfileReportJson(const std::string& path, const Profile& p)
{
    json report = {{"schema", REPORT_SCHEMA}, {"path", Text(path)}, {"ok", p.ok}, {"error", nullptr}};
    if (!p.ok) {
        report["error"] = {{"message", Text(p.error)}, {"line", p.errorLine}};
        report["launches"] = json::array();
        report["calls"] = json::array();
        return report.dump();
    }
    json launches = json::array();
    for (const ProfileLaunch& l : p.launches) {
        json blocks = json::array();
        for (const ProfileBlock& b : l.blocks) {
            blocks.push_back({{"block", b.block},
                              {"start_us", b.startUs},
                              {"end_us", b.endUs},
                              {"run_us", b.runUs},
                              {"runs", b.runs},
                              {"syncs", b.syncs},
                              {"wait_us", b.waitUs},
                              {"running_us", b.RunningUs()}});
        }
        launches.push_back({{"kernel", Text(l.kernel)},
                            {"start_us", l.startUs},
                            {"end_us", l.endUs},
                            {"wall_us", l.endUs - l.startUs},
                            {"blocks", std::move(blocks)},
                            {"slowest", l.blocks.empty() ? 0 : l.blocks[l.slowest].block}});
    }
    json calls = json::array();
    for (const ProfileCall& c : p.calls) {
        calls.push_back({{"name", Text(c.name)}, {"count", c.count}, {"total_us", c.totalUs}});
    }
    report["launches"] = std::move(launches);
    report["calls"] = std::move(calls);
    return report.dump();
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT const char* QelProfileReport(const char* path)
{
    return qel_profiling::KeepReport([path] {
        const std::string p = path == nullptr ? "" : path;
        return qel_profiling::ProfileReportJson(p, qel_profiling::ReadProfile(p));
    });
}
