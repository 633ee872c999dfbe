// The simulator's switches from the environment: QEL_SIM_TRACE (one line per runtime call),
// QEL_SIM_FAIL (make the N-th call of a runtime call fail) and QEL_SIM_TIMEOUT (the time limit of a
// launch), read at the first call and again on qelSimReloadConfig. Everything here runs under the state lock.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>

#include "api/sim_config.h"
#include "api/sim_profile.h"
#include "checks/sim_output_types.h"
#include "launch/sim_schedule.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

// Every call that QEL_SIM_FAIL may name.
const char* const kCalls[] = {
    "rtSetTSDevice", "rtSetDevice", "rtDeviceReset", "rtMallocHost", "rtFreeHost", "rtMalloc",
    "rtFree", "rtMemcpy", "rtMemset", "rtStreamCreate", "rtStreamDestroy", "rtStreamSynchronize",
    "rtGetC2cCtrlAddr", "rtDevBinaryRegister", "rtDevBinaryUnRegister", "rtFunctionRegister",
    "rtKernelLaunch",
};

// A year: a limit beyond it is a typing error, not a wish.
constexpr int64_t kMaxTimeoutSeconds = 365ll * 24 * 3600;

// One accepted entry of QEL_SIM_FAIL. `nth` counts from 1, as CountCall compares it with a count
// it has already raised, so the default 0 matches no call.
struct FailRule {
    std::string call;
    uint64_t nth = 0;
    int32_t status = QEL_SIM_ERROR_INJECTED;
};

// The parsed switches and the running call counts, kept in the one object that TheConfig hands
// out. Load resets it field by field, but leaves `timeoutOverride` alone, so a limit set by the
// host outlives a reload.
struct Config {
    bool loaded = false;
    FILE* trace = nullptr;
    // True only for a file that Load opened itself. It stays false for stderr, which CloseTrace
    // must not close.
    bool ownsTrace = false;
    std::vector<FailRule> rules;
    // Calls made so far by name, since the last load; CountCall adds a name at its first call.
    std::map<std::string, uint64_t> counts;
    uint64_t timeoutSeconds = 0;  // QEL_SIM_TIMEOUT; 0: launches run as long as they take
    // qelSimSetTimeout's limit; negative: QEL_SIM_TIMEOUT's. Atomic, as messages name its source
    // while a launch runs without the state lock.
    std::atomic<int64_t> timeoutOverride{-1};
    Schedule schedule;
    bool checkPrint = false;      // QEL_SIM_CHECK holds "print"
    bool checkBounds = false;     // ... "bounds"
    bool checkInit = false;       // ... "init"
    bool checkOrder = false;      // ... "order"
    std::vector<OutputType> outputTypes;  // QEL_SIM_OUTPUT_TYPES
    bool probe = true;            // QEL_SIM_PROBE is not 0
    bool fullSanitizerReport = false;  // QEL_SIM_SANITIZER_REPORT=full
    bool isolate = true;          // QEL_SIM_ISOLATE is not 0
    bool sandbox = true;          // QEL_SIM_SANDBOX is not 0
};

Config& TheConfig()
{
    static Config* config = new Config();  // outlives every static destructor that may still call in
    return *config;
}

bool KnownCall(const std::string& name)
{
    for (const char* call : kCalls) {
        if (name == call) {
            return true;
        }
    }
    return false;
}

// Parses all of `text` as a decimal number (with an optional sign when `allowSign`).
bool ParseNumber(const std::string& text, bool allowSign, int64_t lo, int64_t hi, int64_t* out)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    size_t i = 0;
    bool negative = false;
    if (allowSign && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    // A sign without digits, such as "-", ends here rather than being read as 0.
    if (i == text.size()) {
        return false;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        // Checked before the multiplication, as signed overflow is undefined. The largest value
        // let through, 922337203685477579, becomes at most 9223372036854775799 with a further 9,
        // which still fits.
        if (value > (INT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    value = negative ? -value : value;
    if (value < lo || value > hi) {
        return false;
    }
    *out = value;
    return true;
}

// One "CALL:N[:STATUS]" entry; false with *why set when it is not one.
bool ParseRule(const std::string& entry, FailRule* rule, std::string* why)
{
    // Splits at every colon and keeps empty parts: "rtMalloc:3:-5" gives three parts, and
    // "rtMalloc:3:" gives three with an empty last one, which ParseNumber then refuses.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = entry.find(':', start);
        parts.push_back(entry.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) {
        *why = "expected CALL:N or CALL:N:STATUS";
        return false;
    }
    if (!KnownCall(parts[0])) {
        *why = "no runtime call is named '" + parts[0] + "'";
        return false;
    }
    int64_t nth = 0;
    if (!ParseNumber(parts[1], false, 1, INT64_MAX, &nth)) {
        *why = "the call number must be a decimal number from 1";
        return false;
    }
    int64_t status = QEL_SIM_ERROR_INJECTED;
    // Zero is refused because CountCall returns 0 to say that nothing is injected, so a rule with
    // that status could not make a call fail.
    if (parts.size() == 3 && (!ParseNumber(parts[2], true, INT32_MIN, INT32_MAX, &status) || status == 0)) {
        *why = "the status must be a non-zero 32-bit decimal number";
        return false;
    }
    // The rule is written only after all parts have passed, so a refused entry leaves it as it
    // was.
    rule->call = parts[0];
    rule->nth = static_cast<uint64_t>(nth);
    rule->status = static_cast<int32_t>(status);
    return true;
}

// Clears both fields even when nothing was open, so it may be called repeatedly and before the
// first load.
void CloseTrace(Config& config)
{
    if (config.ownsTrace && config.trace != nullptr) {
        std::fclose(config.trace);
    }
    config.trace = nullptr;
    config.ownsTrace = false;
}

// Reads the environment anew. Each setting goes back to its default before its variable is looked
// at, so a variable that has been unset since the last load loses its effect. A value that cannot
// be read is reported on stderr and does not stop the others from being read.
void Load(Config& config)
{
    // Has to come before the new trace is chosen: the code below overwrites `trace` and
    // `ownsTrace`, and the old file could then no longer be closed.
    CloseTrace(config);
    config.rules.clear();
    config.counts.clear();
    // Set even if values are refused below, so bad settings are reported once per load and not at
    // each call. It also has to precede the early return for an unset QEL_SIM_FAIL.
    config.loaded = true;

    const char* trace = std::getenv("QEL_SIM_TRACE");
    if (trace != nullptr && trace[0] != '\0') {
        if (std::strcmp(trace, "-") == 0) {
            config.trace = stderr;
        } else {
            // Mode "w" empties the file, so a reload with the same path drops the lines traced
            // before it.
            config.trace = std::fopen(trace, "w");
            if (config.trace == nullptr) {
                Complain("QEL_SIM_TRACE", std::string("cannot open ") + trace + ": " + std::strerror(errno) +
                                              "; tracing is off");
            } else {
                config.ownsTrace = true;
            }
        }
    }

    config.timeoutSeconds = 0;
    const char* timeout = std::getenv("QEL_SIM_TIMEOUT");
    if (timeout != nullptr && timeout[0] != '\0') {
        int64_t seconds = 0;
        // "0" is accepted and means no limit, the same as an unset variable; the upper bound is
        // 31536000 seconds.
        if (ParseNumber(timeout, false, 0, kMaxTimeoutSeconds, &seconds)) {
            config.timeoutSeconds = static_cast<uint64_t>(seconds);
        } else {
            Complain("QEL_SIM_TIMEOUT", "ignoring '" + Printable(timeout) + "': not a number of seconds from 0 (no limit) to " +
                                            std::to_string(kMaxTimeoutSeconds) + "; launches have no time limit");
        }
    }

    config.isolate = true;
    const char* isolate = std::getenv("QEL_SIM_ISOLATE");
    if (isolate != nullptr && isolate[0] != '\0') {
        // Only "0" changes the setting. "1" is accepted silently as the default, and other text is
        // reported and leaves the default in place. The sandbox and probe switches follow the same
        // pattern.
        if (std::strcmp(isolate, "0") == 0) {
            config.isolate = false;
        } else if (std::strcmp(isolate, "1") != 0) {
            Complain("QEL_SIM_ISOLATE", "ignoring '" + Printable(isolate) +
                                            "': 0 (kernels run in the host process) or 1 (the default: in the device process)");
        }
    }
    config.sandbox = true;
    const char* sandbox = std::getenv("QEL_SIM_SANDBOX");
    if (sandbox != nullptr && sandbox[0] != '\0') {
        if (std::strcmp(sandbox, "0") == 0) {
            config.sandbox = false;
        } else if (std::strcmp(sandbox, "1") != 0) {
            Complain("QEL_SIM_SANDBOX", "ignoring '" + Printable(sandbox) +
                                            "': 0 (kernels make any system call) or 1 (the default: the device "
                                            "process's filter)");
        }
    }
    config.probe = true;
    const char* probe = std::getenv("QEL_SIM_PROBE");
    if (probe != nullptr && probe[0] != '\0') {
        if (std::strcmp(probe, "0") == 0) {
            config.probe = false;
        } else if (std::strcmp(probe, "1") != 0) {
            Complain("QEL_SIM_PROBE", "ignoring '" + Printable(probe) + "': 0 (no trial load) or 1 (the default)");
        }
    }

    config.fullSanitizerReport = false;
    const char* report = std::getenv("QEL_SIM_SANITIZER_REPORT");
    if (report != nullptr && report[0] != '\0') {
        if (std::strcmp(report, "full") == 0) {
            config.fullSanitizerReport = true;
        } else if (std::strcmp(report, "line") != 0) {
            Complain("QEL_SIM_SANITIZER_REPORT", "ignoring '" + Printable(report) +
                                                     "': line (the default: the reason alone) or full (the "
                                                     "sanitizer's whole report as well)");
        }
    }

    const char* profile = std::getenv("QEL_SIM_PROFILE");
    // Called on each load whether the variable is set or not, so that a reload reaches the
    // profiler too.
    ProfileConfigure(profile != nullptr ? profile : "");

    config.checkPrint = false;
    config.checkBounds = false;
    config.checkInit = false;
    config.checkOrder = false;
    const char* checks = std::getenv("QEL_SIM_CHECK");
    if (checks != nullptr) {
        std::string list(checks);
        size_t start = 0;
        // `<=` lets the loop run once more after a trailing comma, where substr at the text's end
        // gives an empty entry. Empty entries are skipped without a message, so "print,,order"
        // turns on two checks.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (entry == "print") {
                config.checkPrint = true;
            } else if (entry == "bounds") {
                config.checkBounds = true;
            } else if (entry == "init") {
                config.checkInit = true;
            } else if (entry == "order") {
                config.checkOrder = true;
            } else if (!entry.empty()) {
                Complain("QEL_SIM_CHECK", "ignoring '" + Printable(entry.c_str()) +
                                              "': not a check of this runtime (it has: bounds, init, order, print)");
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }

    config.outputTypes.clear();
    const char* outputTypes = std::getenv("QEL_SIM_OUTPUT_TYPES");
    std::string typesWhy;
    if (outputTypes != nullptr && !ParseOutputTypes(outputTypes, &config.outputTypes, &typesWhy)) {
        Complain("QEL_SIM_OUTPUT_TYPES", "ignoring " + PrintableMessage(typesWhy.c_str(), 200) + " and what follows it");
    }

    // QEL_SIM_BLOCKS and QEL_SIM_SCHEDULE are both parsed into this one object. It is therefore
    // reset once, ahead of both; a reset between them would lose the block filter.
    config.schedule = Schedule();
    const char* blocks = std::getenv("QEL_SIM_BLOCKS");
    std::string why;
    if (blocks != nullptr && blocks[0] != '\0' && !ParseBlockFilter(blocks, &config.schedule, &why)) {
        Complain("QEL_SIM_BLOCKS", "ignoring '" + Printable(blocks) + "': " + why + "; every block runs");
    }
    const char* schedule = std::getenv("QEL_SIM_SCHEDULE");
    if (schedule != nullptr && schedule[0] != '\0' && !ParseSchedule(schedule, &config.schedule, &why)) {
        Complain("QEL_SIM_SCHEDULE", "ignoring '" + Printable(schedule) + "': " + why + "; blocks run in parallel");
    }

    const char* fail = std::getenv("QEL_SIM_FAIL");
    // This return makes QEL_SIM_FAIL the last switch that can be read here: a setting parsed
    // further down would be skipped whenever the variable is unset.
    if (fail == nullptr) {
        return;
    }
    std::string text(fail);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!entry.empty()) {
            FailRule rule;
            std::string why;
            // A refused entry is dropped alone; the entries before and after it still count.
            // Accepted ones keep their order in the text, which decides between duplicates in
            // CountCall.
            if (ParseRule(entry, &rule, &why)) {
                config.rules.push_back(rule);
            } else {
                Complain("QEL_SIM_FAIL", "ignoring '" + Printable(entry.c_str()) + "': " + why);
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

// Loads the environment at first use. The test of `loaded` and the load are not atomic together,
// so callers rely on the state lock to keep two threads from loading at once.
Config& LoadedConfig()
{
    Config& config = TheConfig();
    if (!config.loaded) {
        Load(config);
    }
    return config;
}

}  // namespace

// The argument text starts with the call's name, so Emit can use it as the head of the line. The
// clock is read here, so the profiled span runs from construction to Emit.
TraceLine::TraceLine(const char* call) : args_(call), startNs_(ProfileNow()), call_(call) {}

TraceLine& TraceLine::Arg(const char* key, const std::string& value)
{
    args_ += ' ';
    args_ += key;
    args_ += '=';
    args_ += value;
    return *this;
}

TraceLine& TraceLine::Arg(const char* key, uint64_t value)
{
    return Arg(key, std::to_string(value));
}

// Has a name of its own because a negative number given to the unsigned Arg would be converted: -1
// would appear as 18446744073709551615.
TraceLine& TraceLine::ArgSigned(const char* key, int64_t value)
{
    return Arg(key, std::to_string(value));
}

// Collected apart from the arguments, since the status, known only at Emit, is written between the
// two.
TraceLine& TraceLine::Result(const char* key, const std::string& value)
{
    results_ += ' ';
    results_ += key;
    results_ += '=';
    results_ += value;
    return *this;
}

TraceLine& TraceLine::Result(const char* key, uint64_t value)
{
    return Result(key, std::to_string(value));
}

// Joins the pieces as "CALL key=value -> status key=value". The profile event is written before
// the trace is tested, so profiling works with tracing off.
void TraceLine::Emit(int32_t status)
{
    Config& config = LoadedConfig();
    if (ProfileEnabled()) {
        ProfileEvent("runtime", call_, 0, startNs_, ProfileNow(), args_ + " -> " + std::to_string(status) + results_);
    }
    if (config.trace == nullptr) {
        return;
    }
    std::string line = args_ + " -> " + std::to_string(status) + results_ + "\n";
    std::fputs(line.c_str(), config.trace);
    // Flushed line by line, so that the calls made before a crash of the process are already in
    // the file.
    std::fflush(config.trace);
}

// Counts one call and returns the status it must fail with, or 0 to go on normally. The caller's
// spelling has to equal the name in kCalls, or a rule for that call can never match.
int32_t CountCall(const char* call)
{
    Config& config = LoadedConfig();
    // A name not seen before starts at 0 in the map, so its first call gets n = 1. Counting goes
    // on without rules too.
    uint64_t n = ++config.counts[call];
    for (const FailRule& rule : config.rules) {
        // Equality makes a rule fire once: with "rtMalloc:3" the third call fails and the fourth
        // succeeds again. If two rules name the same call and number, the first listed wins.
        if (rule.nth == n && rule.call == call) {
            // Spells the rule as QEL_SIM_FAIL would take it, leaving out the status when it is the
            // default one.
            SetLastFailure("injected by QEL_SIM_FAIL=" + rule.call + ":" + std::to_string(rule.nth) +
                           (rule.status == QEL_SIM_ERROR_INJECTED ? "" : ":" + std::to_string(rule.status)));
            return rule.status;
        }
    }
    return 0;
}

namespace {
std::string& ThreadLastFailure()
{
    // One text per thread, so a failure on one thread does not replace the reason another is about
    // to read.
    static thread_local std::string why;
    return why;
}
}  // namespace

void SetLastFailure(const std::string& why)
{
    ThreadLastFailure() = why;
}

// The reference is to this thread's own string, which the next SetLastFailure on the thread
// overwrites; copy it to keep it longer. Nothing here clears it after a successful call.
const std::string& LastFailure()
{
    return ThreadLastFailure();
}

bool PrintCheckEnabled()
{
    return LoadedConfig().checkPrint;
}

bool BoundsCheckEnabled()
{
    return LoadedConfig().checkBounds;
}

bool InitCheckEnabled()
{
    return LoadedConfig().checkInit;
}

bool OrderCheckEnabled()
{
    return LoadedConfig().checkOrder;
}

// Returned by value, so a launch can go on with its copy while a reload replaces the configured
// one.
Schedule LaunchSchedule()
{
    return LoadedConfig().schedule;
}

std::vector<OutputType> LaunchOutputTypes()
{
    return LoadedConfig().outputTypes;
}

uint64_t LaunchTimeoutSeconds()
{
    const Config& config = LoadedConfig();
    // Read once, so that the test and the result use the same value. An override of 0 counts as
    // set: it lifts the limit even when QEL_SIM_TIMEOUT is 30.
    const int64_t set = config.timeoutOverride.load();
    return set >= 0 ? static_cast<uint64_t>(set) : config.timeoutSeconds;
}

bool LaunchTimeoutSetByHost()
{
    // Goes through TheConfig and not LoadedConfig: this may run without the state lock, where
    // starting a load would race. The atomic is the only field it touches.
    return TheConfig().timeoutOverride.load() >= 0;
}

const char* LaunchTimeoutName()
{
    return LaunchTimeoutSetByHost() ? "qelSimSetTimeout" : "QEL_SIM_TIMEOUT";
}

bool SetLaunchTimeout(int64_t seconds)
{
    if (seconds > kMaxTimeoutSeconds) {
        return false;
    }
    // Negative values are all stored as -1, which hands the limit back to QEL_SIM_TIMEOUT; 0 is
    // kept and means no limit.
    LoadedConfig().timeoutOverride.store(seconds < 0 ? -1 : seconds);
    return true;
}

bool LoadProbeEnabled()
{
    return LoadedConfig().probe;
}

bool IsolationEnabled()
{
    return LoadedConfig().isolate;
}

bool SandboxEnabled()
{
    const Config& config = LoadedConfig();
    // The filter belongs to the device process, so with QEL_SIM_ISOLATE=0 this is false whatever
    // QEL_SIM_SANDBOX says.
    return config.isolate && config.sandbox;
}

bool FullSanitizerReport()
{
    return LoadedConfig().fullSanitizerReport;
}

bool TraceEnabled()
{
    return LoadedConfig().trace != nullptr;
}

// Also restarts the call counts, so the numbers in QEL_SIM_FAIL count from the reload on.
void ReloadConfig()
{
    Load(TheConfig());
}

// Uses no configuration, which lets Load call it while the settings are only half read.
void Complain(const char* call, const std::string& why)
{
    std::string line = std::string("qel_sim: ") + call + ": " + why + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

namespace {

// Makes text fit for one line of a message. `limit` counts bytes read, not written, and an escaped
// byte takes four characters: with a limit of 2, "a", a newline and "b" become "a\x0a...". The
// backslash is escaped too, so that a literal "\x0a" in the text cannot be confused with an
// escaped newline.
std::string Escaped(const char* text, size_t limit, bool keepBlanks)
{
    if (text == nullptr) {
        return "null";
    }
    std::string out;
    size_t i = 0;
    for (; i < limit && text[i] != '\0'; ++i) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, and would
        // print as ffffff80 instead of 80.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c > 0x20 || (keepBlanks && c == 0x20)) && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned int>(c));
            out += buf;
        }
    }
    // Looks at the byte just past the limit, so the text must be zero-terminated or have limit + 1
    // readable bytes. Text of exactly `limit` bytes gets no dots.
    if (i == limit && text[i] != '\0') {
        out += "...";
    }
    return out;
}

const char* SignalText(int signo)
{
    switch (signo) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        // Null tells SignalDescription to fall back on the number, as in "signal 40".
        default: return nullptr;
    }
}

}  // namespace

std::string Printable(const char* text, size_t limit)
{
    return Escaped(text, limit, false);
}

std::string PrintableMessage(const char* text, size_t limit)
{
    return Escaped(text, limit, true);
}

std::string SignalDescription(int signo)
{
    const char* name = SignalText(signo);
    return name != nullptr ? std::string(name) : "signal " + std::to_string(signo);
}

std::string Hex(uint64_t value)
{
    // The longest text is "0x" with 16 digits and the terminating zero, 19 bytes.
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%" PRIx64, value);
    return buf;
}

}  // namespace qel_sim
