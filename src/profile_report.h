// The reader of QEL_SIM_PROFILE files (trace-event JSON written by the simulated device): the
// launches in them, block by block with their SyncAll waits, and the runtime calls by total time.
// QelProfileReport in qel_profiling.h documents the report; `qel profile` prints it and the run
// report draws it.
#ifndef QEL_SRC_PROFILE_REPORT_H_
#define QEL_SRC_PROFILE_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_profiling {

struct ProfileSpan {
    uint32_t track = 0;  // 0: runtime calls; 1 + N: block N
    std::string name;
    double startUs = 0;
    double durUs = 0;
};

struct ProfileBlock {
    uint32_t block = 0;
    double startUs = 0;  // from the launch's start
    double endUs = 0;
    double runUs = 0;   // the block's runs of the kernel, added up
    uint32_t runs = 0;  // more than 1 when a check ran the launch again
    uint32_t syncs = 0;  // SyncAll calls
    double waitUs = 0;   // time in them
    double RunningUs() const { return runUs - waitUs; }
};

struct ProfileLaunch {
    std::string kernel;
    double startUs = 0;  // in the file's time
    double endUs = 0;
    std::vector<ProfileBlock> blocks;  // by block number
    uint32_t slowest = 0;              // index into blocks: the largest running time
};

struct ProfileCall {
    std::string name;
    uint64_t count = 0;
    double totalUs = 0;
};

struct Profile {
    bool ok = false;
    std::string error;
    uint32_t errorLine = 0;
    std::vector<ProfileSpan> spans;  // every complete span, in file order
    std::vector<ProfileLaunch> launches;
    std::vector<ProfileCall> calls;  // largest total first
};

// Reads and digests the file; never throws (a failure is !ok with the reason).
Profile ReadProfile(const std::string& path);
// The same, from the file's text.
Profile ReadProfileText(const std::string& text);
// QelProfileReport's document.
std::string ProfileReportJson(const std::string& path, const Profile& profile);

}  // namespace qel_profiling

#endif  // QEL_SRC_PROFILE_REPORT_H_
