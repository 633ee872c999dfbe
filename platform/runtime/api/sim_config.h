// QEL_SIM_TRACE / QEL_SIM_FAIL and the other switches of the environment, trace lines and the
// one-line complaints on stderr (sim_config.cpp).
#ifndef QEL_PLATFORM_RUNTIME_API_SIM_CONFIG_H_
#define QEL_PLATFORM_RUNTIME_API_SIM_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel_sim {

// One trace line: "<call> key=value ... -> <status> [result=value ...]".
class TraceLine {
public:
    explicit TraceLine(const char* call);
    TraceLine& Arg(const char* key, const std::string& value);
    TraceLine& Arg(const char* key, uint64_t value);
    TraceLine& ArgSigned(const char* key, int64_t value);
    TraceLine& Result(const char* key, const std::string& value);
    TraceLine& Result(const char* key, uint64_t value);
    // Writes the line (when tracing is on) with `status` between arguments and results, flushed.
    void Emit(int32_t status);

private:
    std::string args_;
    std::string results_;
    uint64_t startNs_ = 0;  // for QEL_SIM_PROFILE
    const char* call_;
};

// Counts one call of `call` and returns the status that QEL_SIM_FAIL injects into it, or 0. Reads
// the environment first when it has not been read yet. Caller holds the state lock.
int32_t CountCall(const char* call);

// The explanation of the last failed runtime call on the calling thread, for qelSimLastFailure: set
// by CountCall when it injects a failure, and by each call as it ends (its reason when it fails, ""
// when it succeeds).
void SetLastFailure(const std::string& why);
const std::string& LastFailure();

// True when trace lines are written anywhere.
bool TraceEnabled();

// The seconds a launch (or a kernel object's constructors) may run, 0 for no limit: what
// qelSimSetTimeout set, else QEL_SIM_TIMEOUT. Caller holds the state lock.
uint64_t LaunchTimeoutSeconds();
// qelSimSetTimeout: a limit in seconds from 0 (none) to a year, or a negative value for
// QEL_SIM_TIMEOUT again; false (nothing changes) for a larger one. Kept across ReloadConfig.
// Caller holds the state lock.
bool SetLaunchTimeout(int64_t seconds);
// Whether qelSimSetTimeout's limit is in force, and its name for messages: "qelSimSetTimeout" or
// "QEL_SIM_TIMEOUT". Safe without the state lock.
bool LaunchTimeoutSetByHost();
const char* LaunchTimeoutName();

// QEL_SIM_PROBE: registration loads each object in the load probe first (on unless set to 0).
bool LoadProbeEnabled();

// QEL_SIM_ISOLATE: kernel objects load and launches run in the device process (on unless set to 0).
bool IsolationEnabled();
// QEL_SIM_SANDBOX: the device process's block threads (and its loads) run under the system-call
// filter (on unless set to 0; QEL_SIM_ISOLATE=0 turns it off as well).
bool SandboxEnabled();
// QEL_SIM_SANITIZER_REPORT=full: a sanitizer's report that ended the device process is printed whole
// after the reason (line, the default: the reason alone).
bool FullSanitizerReport();

// QEL_SIM_CHECK=print / bounds / init is on. Caller holds the state lock.
bool PrintCheckEnabled();
bool BoundsCheckEnabled();
bool InitCheckEnabled();
bool OrderCheckEnabled();

// Re-reads the configuration from the environment and restarts the call counters.
void ReloadConfig();

// Writes "qel_sim: <call>: <why>" as one line on standard error.
void Complain(const char* call, const std::string& why);

// A text for a trace value: printable bytes as they are, others (blanks too) as \xNN, cut at
// `limit` bytes of input. `text` may be null (gives "null").
std::string Printable(const char* text, size_t limit = 128);
// The same for a message, which keeps its blanks.
std::string PrintableMessage(const char* text, size_t limit);

std::string Hex(uint64_t value);

// "SIGSEGV", ... for the signals a block or a helper process is seen to end by; "signal N" for others.
std::string SignalDescription(int signo);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_API_SIM_CONFIG_H_
