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

// True when trace lines are written anywhere.
bool TraceEnabled();

// QEL_SIM_TIMEOUT: the seconds a launch may run, 0 for no limit. Caller holds the state lock.
uint64_t LaunchTimeoutSeconds();

// QEL_SIM_PROBE: registration loads each object in the load probe first (on unless set to 0).
bool LoadProbeEnabled();

// QEL_SIM_ISOLATE: kernel objects load and launches run in the device process (on unless set to 0).
bool IsolationEnabled();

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
