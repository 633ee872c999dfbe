// Schedules of a launch's blocks: QEL_SIM_SCHEDULE (parallel, the default; serial, reverse and
// shuffle[:SEED] run one block at a time) and QEL_SIM_BLOCKS (run only the listed blocks). Parsing
// and the order of the blocks; sim_exec runs them.
#include <algorithm>
#include <chrono>

#include "api/sim_config.h"
#include "launch/sim_schedule.h"

namespace qel_sim {
namespace {

// Accepts decimal digits only and leaves *out untouched on failure. The limit must be at least 9,
// or subtracting a digit from it in the loop would wrap.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* out)
{
    // UINT64_MAX has 20 digits; leading zeros count towards the length too.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t value = 0;
    for (char c : text) {
        // Tests for overflow before multiplying, so value never passes limit. With limit 1023,
        // "1024" stops at its last digit: value is 102 and (1023 - 4) / 10 is 101.
        if (c < '0' || c > '9' || value > (limit - static_cast<uint64_t>(c - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = value;
    return true;
}

// splitmix64: a fixed generator, so a seed gives the same order everywhere.
uint64_t Next(uint64_t* state)
{
    // The state advances before it is mixed, so a seed of 0 works too; unsigned overflow simply
    // wraps.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

bool ParseSchedule(const std::string& text, Schedule* schedule, std::string* why)
{
    Schedule s;
    if (text == "parallel") {
        s.kind = Schedule::kParallel;
    } else if (text == "serial") {
        s.kind = Schedule::kSerial;
    } else if (text == "reverse") {
        s.kind = Schedule::kReverse;
    } else if (text == "shuffle") {
        s.kind = Schedule::kShuffle;
        // The clock picks a seed below 1000000000, which is kept in the schedule so that
        // ScheduleName can give it and the same order can be asked for again.
        s.seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000000ull;
    } else if (text.compare(0, 8, "shuffle:") == 0) {
        s.kind = Schedule::kShuffle;
        if (!ParseUnsigned(text.substr(8), UINT64_MAX, &s.seed)) {
            *why = "the seed after shuffle: must be a decimal number";
            return false;
        }
    } else {
        *why = "not one of parallel, serial, reverse, shuffle, shuffle:SEED";
        return false;
    }
    // s started from defaults, so the block filter is carried over; the two texts can then be
    // parsed in either order.
    s.blocks = schedule->blocks;
    s.filtered = schedule->filtered;
    *schedule = s;
    return true;
}

bool ParseBlockFilter(const std::string& text, Schedule* schedule, std::string* why)
{
    std::vector<uint32_t> blocks;
    size_t start = 0;
    // Using <= gives an empty text or a trailing comma one more, empty entry, which ParseUnsigned
    // refuses.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = entry.find('-');
        uint64_t lo = 0;
        uint64_t hi = 0;
        // A single index becomes a range of one. The split is at the first dash, so "3-" and
        // "1-2-3" fail on their second part.
        bool ok = dash == std::string::npos
                      ? ParseUnsigned(entry, kMaxScheduledBlock, &lo) && (hi = lo, true)
                      : ParseUnsigned(entry.substr(0, dash), kMaxScheduledBlock, &lo) &&
                            ParseUnsigned(entry.substr(dash + 1), kMaxScheduledBlock, &hi) && lo <= hi;
        if (!ok) {
            *why = "'" + Printable(entry.c_str()) + "' is not a block index or a range LOW-HIGH below " +
                   std::to_string(kMaxScheduledBlock + 1);
            return false;
        }
        for (uint64_t b = lo; b <= hi; ++b) {
            blocks.push_back(static_cast<uint32_t>(b));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // unique drops only adjacent duplicates, and ScheduleOrder's binary search needs ascending
    // order: "5,1-3,2" becomes 1, 2, 3, 5.
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    schedule->blocks = blocks;
    schedule->filtered = true;
    return true;
}

// Filtered indices at or above blockDim are dropped without an error, so the result can be empty.
std::vector<uint32_t> ScheduleOrder(const Schedule& schedule, uint32_t blockDim)
{
    std::vector<uint32_t> order;
    for (uint32_t b = 0; b < blockDim; ++b) {
        if (!schedule.filtered || std::binary_search(schedule.blocks.begin(), schedule.blocks.end(), b)) {
            order.push_back(b);
        }
    }
    if (schedule.kind == Schedule::kReverse) {
        std::reverse(order.begin(), order.end());
    } else if (schedule.kind == Schedule::kShuffle) {
        uint64_t state = schedule.seed;
        // A Fisher-Yates shuffle from the back: each step swaps the last open position with one of
        // the first i, possibly itself.
        for (size_t i = order.size(); i > 1; --i) {
            std::swap(order[i - 1], order[static_cast<size_t>(Next(&state) % i)]);
        }
    }
    return order;
}

// Gives text that ParseSchedule accepts.
std::string ScheduleName(const Schedule& schedule)
{
    switch (schedule.kind) {
        case Schedule::kSerial: return "serial";
        case Schedule::kReverse: return "reverse";
        case Schedule::kShuffle: return "shuffle:" + std::to_string(schedule.seed);
        default: return "parallel";
    }
}

// Ranges come out as single indices: "1-3" reads "1,2,3".
std::string BlockFilterText(const Schedule& schedule)
{
    std::string out;
    for (uint32_t b : schedule.blocks) {
        out += (out.empty() ? "" : ",") + std::to_string(b);
    }
    return out.empty() ? "none" : out;
}

}  // namespace qel_sim
