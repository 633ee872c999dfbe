// QEL_SIM_PROFILE, a timeline of calls and blocks in trace-event JSON (sim_profile.cpp).
#ifndef QEL_PLATFORM_RUNTIME_API_SIM_PROFILE_H_
#define QEL_PLATFORM_RUNTIME_API_SIM_PROFILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// QEL_SIM_PROFILE: nanoseconds since the runtime started; the file ("" for off, which drops the events
// so far); whether it is on; one span on a track (0: runtime calls, 1 + N: block N); the whole file
// written. All thread-safe.
uint64_t ProfileNow();
void ProfileConfigure(const std::string& path);
bool ProfileEnabled();
void ProfileEvent(const char* category, const std::string& name, uint32_t track, uint64_t startNs, uint64_t endNs,
                  const std::string& detail);
void ProfileWrite();
// One span as the device process hands it back to the host: times relative to ProfileEpochNs().
struct ProfileSpan {
    std::string category;
    std::string name;
    uint32_t track = 0;
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    std::string detail;
};
// The profile's epoch on the steady clock (shared by every process of the machine).
uint64_t ProfileEpochNs();
// The spans recorded so far, taken out of the profile (the device process's side).
std::vector<ProfileSpan> ProfileTakeSpans();
// Spans of another process whose epoch was otherEpochNs, added to this profile.
void ProfileAddSpans(const std::vector<ProfileSpan>& spans, uint64_t otherEpochNs);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_API_SIM_PROFILE_H_
