// QEL_SIM_PROFILE=FILE: a timeline of the runtime's calls and of every block of every launch, in the
// trace-event JSON format that Perfetto (ui.perfetto.dev) and chrome://tracing open. Track 0 holds
// the runtime calls (their trace line's arguments in "args"); track 1 + N holds block N's runs of
// its kernel and, inside them, its waits in SyncAll. The file is written whole at every
// rtDeviceReset, with every event since the setting was read.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_profile.h"

namespace qel_sim {
namespace {

struct Event {
    std::string name;
    std::string category;
    uint32_t track;
    uint64_t startNs;
    uint64_t durationNs;
    std::string detail;
};

struct Profile {
    std::mutex mu;
    std::string path;  // empty: off
    std::vector<Event> events;
    uint32_t tracks = 1;  // 1 + the highest block seen
};

Profile& TheProfile()
{
    static Profile* profile = new Profile();  // outlives static destructors that may still call in
    return *profile;
}

const auto kEpoch = std::chrono::steady_clock::now();

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned int>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Microseconds with three decimals, as the format counts time.
std::string Micros(uint64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return buf;
}

}  // namespace

uint64_t ProfileNow()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kEpoch).count());
}

void ProfileConfigure(const std::string& path)
{
    Profile& p = TheProfile();
    std::lock_guard<std::mutex> lock(p.mu);
    p.path = path;
    p.events.clear();
    p.tracks = 1;
}

bool ProfileEnabled()
{
    Profile& p = TheProfile();
    std::lock_guard<std::mutex> lock(p.mu);
    return !p.path.empty();
}

void ProfileEvent(const char* category, const std::string& name, uint32_t track, uint64_t startNs, uint64_t endNs,
                  const std::string& detail)
{
    Profile& p = TheProfile();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.path.empty()) {
        return;
    }
    p.events.push_back(Event{name, category, track, startNs, endNs > startNs ? endNs - startNs : 0, detail});
    p.tracks = std::max(p.tracks, track + 1);
}

uint64_t ProfileEpochNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kEpoch.time_since_epoch()).count());
}

std::vector<ProfileSpan> ProfileTakeSpans()
{
    Profile& p = TheProfile();
    std::lock_guard<std::mutex> lock(p.mu);
    std::vector<ProfileSpan> spans;
    spans.reserve(p.events.size());
    for (Event& e : p.events) {
        spans.push_back(ProfileSpan{e.category, std::move(e.name), e.track, e.startNs, e.startNs + e.durationNs,
                                    std::move(e.detail)});
    }
    p.events.clear();
    return spans;
}

void ProfileAddSpans(const std::vector<ProfileSpan>& spans, uint64_t otherEpochNs)
{
    const uint64_t mine = ProfileEpochNs();
    for (const ProfileSpan& s : spans) {
        // The other process started later or earlier: shift onto this epoch, clamped at its start.
        auto shift = [&](uint64_t ns) {
            uint64_t absolute = ns + otherEpochNs;
            return absolute > mine ? absolute - mine : 0;
        };
        ProfileEvent(s.category.c_str(), s.name, s.track, shift(s.startNs), shift(s.endNs), s.detail);
    }
}

void ProfileWrite()
{
    Profile& p = TheProfile();
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.path.empty()) {
        return;
    }
    FILE* f = std::fopen(p.path.c_str(), "w");
    if (f == nullptr) {
        Complain("QEL_SIM_PROFILE", "cannot write " + p.path);
        return;
    }
    std::fputs("{\"displayTimeUnit\": \"ms\", \"traceEvents\": [\n", f);
    std::fprintf(f, "{\"ph\": \"M\", \"name\": \"process_name\", \"pid\": 1, \"tid\": 0, \"args\": {\"name\": "
                    "\"simulated device\"}}");
    for (uint32_t t = 0; t < p.tracks; ++t) {
        std::string name = t == 0 ? "runtime calls" : "block " + std::to_string(t - 1);
        std::fprintf(f, ",\n{\"ph\": \"M\", \"name\": \"thread_name\", \"pid\": 1, \"tid\": %u, \"args\": {\"name\": %s}}",
                     static_cast<unsigned int>(t), JsonString(name).c_str());
        std::fprintf(f, ",\n{\"ph\": \"M\", \"name\": \"thread_sort_index\", \"pid\": 1, \"tid\": %u, \"args\": "
                        "{\"sort_index\": %u}}",
                     static_cast<unsigned int>(t), static_cast<unsigned int>(t));
    }
    for (const Event& e : p.events) {
        std::fprintf(f, ",\n{\"ph\": \"X\", \"cat\": %s, \"name\": %s, \"pid\": 1, \"tid\": %u, \"ts\": %s, \"dur\": %s, "
                        "\"args\": {\"detail\": %s}}",
                     JsonString(e.category).c_str(), JsonString(e.name).c_str(), static_cast<unsigned int>(e.track),
                     Micros(e.startNs).c_str(), Micros(e.durationNs).c_str(), JsonString(e.detail).c_str());
    }
    std::fputs("\n]}\n", f);
    if (std::fclose(f) != 0) {
        Complain("QEL_SIM_PROFILE", "cannot write " + p.path);
    }
}

}  // namespace qel_sim
