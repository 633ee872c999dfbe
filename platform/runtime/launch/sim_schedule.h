// QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS: which blocks run, in which order (sim_schedule.cpp).
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_SCHEDULE_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_SCHEDULE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS.
struct Schedule {
    enum Kind { kParallel, kSerial, kReverse, kShuffle } kind = kParallel;
    uint64_t seed = 0;              // shuffle's
    bool filtered = false;          // QEL_SIM_BLOCKS is set: only `blocks` run
    std::vector<uint32_t> blocks;   // ascending, unique
    bool OneAtATime() const { return kind != kParallel; }
    bool Default() const { return kind == kParallel && !filtered; }
};
constexpr uint64_t kMaxScheduledBlock = 1023;
// Parse the texts of QEL_SIM_SCHEDULE and QEL_SIM_BLOCKS into *schedule; false with *why set.
bool ParseSchedule(const std::string& text, Schedule* schedule, std::string* why);
bool ParseBlockFilter(const std::string& text, Schedule* schedule, std::string* why);
// The blocks of a launch of blockDim blocks that run, in the order a one-at-a-time schedule runs them.
std::vector<uint32_t> ScheduleOrder(const Schedule& schedule, uint32_t blockDim);
// "serial", "shuffle:42", ...; the filter as "3,5".
std::string ScheduleName(const Schedule& schedule);
std::string BlockFilterText(const Schedule& schedule);
// The schedule the environment set. Caller holds the state lock.
Schedule LaunchSchedule();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_SCHEDULE_H_
