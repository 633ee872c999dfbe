// Log lines and fatal messages of qel_profiling (see logging.h).
#include "logging/logging.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <exception>
#include <memory>
#include <vector>

#include "qel_logger.h"
#include "qel_profiling.h"

namespace dmlc {
namespace {

// "path/to/layer.cpp" -> "layer": the log head names the source, not the build tree.
std::string SourceName(const char* file)
{
    std::string name(file == nullptr ? "" : file);
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    // The directory must already be gone: in "../src/layer.cpp" the first dot would otherwise
    // leave an empty name. Cutting at the first dot, not the last, turns "a.b.cpp" into "a".
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

// Unlike SourceName it keeps the extension, as the file part of a fatal message does.
std::string BaseName(const char* file)
{
    std::string name(file == nullptr ? "" : file);
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct PendingCall {
    std::string text;
    int64_t status = 0;
    std::string reason;
    std::string statusName;
};

// The parts of the last fatal message raised on this thread, with its whole text: a caught
// dmlc::Error whose what() is that text is that message.
struct RaisedFatal {
    std::string text;
    FatalParts parts;
};

RaisedFatal& LastRaised()
{
    static thread_local RaisedFatal raised;
    return raised;
}

PendingCall& ThreadPendingCall()
{
    static thread_local PendingCall call;
    return call;
}

// Only a return of exactly 1 counts as enabled.
bool LevelEnabled(int level) { return CheckLogLevel(KPE, level) == 1; }

}  // namespace

Error::~Error() = default;

void NoteFailedCall(const char* callText, int64_t status, const std::string& reason, const std::string& statusName)
{
    ThreadPendingCall() = PendingCall{callText == nullptr ? "" : callText, status, reason, statusName};
}
NullBuffer::~NullBuffer() = default;

// The returned pointer refers to buffer_, so it lasts only as long as this object and changes with
// its next call.
const char* DateLogger::HumanDate()
{
    time_t timePtr = time(nullptr);
    struct tm now = {};
    if (localtime_r(&timePtr, &now) == nullptr) {
        // With all fields zero the text reads "1900-01-00-00:00:00".
        std::memset(&now, 0, sizeof(now));
    }
    // Every field is reduced to its printed width (and taken as unsigned), so the text always fits
    // the 20-byte buffer.
    auto field = [](int value, unsigned modulus) { return static_cast<unsigned>(value) % modulus; };
    (void)snprintf(buffer_, sizeof(buffer_), "%04u-%02u-%02u-%02u:%02u:%02u", field(now.tm_year + 1900, 10000u),
                   field(now.tm_mon + 1, 100u), field(now.tm_mday, 100u), field(now.tm_hour, 100u),
                   field(now.tm_min, 100u), field(now.tm_sec, 100u));
    return buffer_;
}

// Writes unconditionally: the LogMessage constructor checks the level first. A level other than 1
// is labelled as a warning.
void LogHeadInfo(const char* file, int line, int level)
{
    DateLogger date;
    std::cerr << (level == 1 ? "[INFO]" : "[WARNING]") << " KPE:" << date.HumanDate() << " ["
              << SourceName(file) << ":" << line << "] ";
}

LogMessage::LogMessage(const char* file, int line, int level)
    : log_stream_(std::cerr), null_stream_(&null_buffer_), level_(level)
{
    if (LevelEnabled(level_)) {
        LogHeadInfo(file, line, level_);
    }
}

LogMessage::~LogMessage()
{
    if (LevelEnabled(level_)) {
        log_stream_ << '\n';
    }
}

// Values streamed into a disabled line are still evaluated; only their text is discarded.
std::ostream& LogMessage::stream() { return LevelEnabled(level_) ? log_stream_ : null_stream_; }

void LogMessageFatal::Entry::Init(const char* file, int line)
{
    log_stream.str(std::string());
    log_stream.clear();
    DateLogger date;
    log_stream << "[" << date.HumanDate() << "] " << SourceName(file) << ":" << line << ": ";
    headEnd = log_stream.str().size();
    parts = FatalParts{"", BaseName(file), line, "", 0, "", ""};
}

Error LogMessageFatal::Entry::Finalize()
{
    PendingCall& pending = ThreadPendingCall();
    parts.call = std::move(pending.text);
    parts.status = pending.status;
    parts.reason = std::move(pending.reason);
    parts.statusName = std::move(pending.statusName);
    pending = PendingCall{};
    std::string text = log_stream.str();
    LastRaised() = RaisedFatal{text, parts};
    return Error(text);
}

LogMessageFatal::Entry& LogMessageFatal::Entry::ThreadLocal()
{
    static thread_local Entry entry;
    return entry;
}

LogMessageFatal::Entry& LogMessageFatal::GetEntry() { return Entry::ThreadLocal(); }

LogMessageFatal::LogMessageFatal(const char* file, int line) : uncaughtAtStart_(std::uncaught_exceptions())
{
    GetEntry().Init(file, line);
}

std::ostream& LogMessageFatal::stream() { return GetEntry().log_stream; }

LogMessageFatal::~LogMessageFatal() noexcept(false)
{
    // Compares counts instead of testing for zero, because the message may itself start during
    // unwinding. Starting at 0, a streamed value that throws makes it 1 and the fatal text is
    // dropped; starting at 1 and staying at 1 still throws.
    if (std::uncaught_exceptions() > uncaughtAtStart_) {
        return;
    }
    Entry& entry = GetEntry();
    // Must come before the stack trace is appended, or the trace would become part of the message.
    entry.parts.message = entry.log_stream.str().substr(entry.headEnd);
    // Start frame 1 leaves out StackTrace's own frame.
    entry.log_stream << "\n" << StackTrace(1, LogStackTraceLevel()) << "\n";
    throw entry.Finalize();
}

// An absurd depth would only make backtrace() allocate a huge frame array; capped well above any
// real stack.
constexpr size_t MAX_STACK_DEPTH = 4096;

size_t LogStackTraceLevel()
{
    const char* var = std::getenv("DMLC_LOG_STACK_TRACE_DEPTH");
    size_t depth = 0;
    if (var != nullptr && std::sscanf(var, "%zu", &depth) == 1) {
        // The extra frame makes up for the skipped one: a depth of 5 captures 6 and prints up to
        // 5. Comparing before adding keeps the largest size_t from wrapping to 0.
        return depth >= MAX_STACK_DEPTH ? MAX_STACK_DEPTH : depth + 1;
    }
    return 10;
}

std::string Demangle(const char* line)
{
    std::string text(line == nullptr ? "" : line);
    size_t start = text.find("_Z");
    if (start == std::string::npos) {
        return text;
    }
    // The name ends at the offset sign or a space: "lib.so(_Z3foov+0x1f)" becomes
    // "lib.so(foo()+0x1f)". Without such an end the line stays as it is.
    size_t end = text.find_first_of(" +", start);
    if (end == std::string::npos) {
        return text;
    }
    std::string mangled = text.substr(start, end - start);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string result = text;
    if (status == 0 && demangled != nullptr && demangled[0] != '\0') {
        result = text.substr(0, start) + demangled + text.substr(end);
    }
    // __cxa_demangle allocates its result with malloc; freeing null after a failure does nothing.
    std::free(demangled);
    return result;
}

std::string StackTrace(size_t startFrame, size_t stackSize)
{
    std::ostringstream out;
    // The cap also keeps the size within int for backtrace.
    stackSize = std::min(stackSize, MAX_STACK_DEPTH);
    std::vector<void*> frames(stackSize == 0 ? 1 : stackSize);
    int captured = backtrace(frames.data(), static_cast<int>(stackSize));
    size_t count = captured > 0 ? static_cast<size_t>(captured) : 0;
    if (startFrame < count) {
        out << "Stack trace:\n";
    }
    char** symbols = backtrace_symbols(frames.data(), static_cast<int>(count));
    if (symbols == nullptr) {
        return out.str();
    }
    for (size_t f = startFrame; f < count; ++f) {
        out << "  [bt] (" << (f - startFrame) << ") " << Demangle(symbols[f]) << "\n";
    }
    // The strings live in the same block as the array, so one free releases them all.
    std::free(symbols);
    return out.str();
}

namespace {
// The last failure that RunCatchingFatal caught, whereas LastRaised holds the last one raised,
// even if other code handled it.
std::string& LastFatal()
{
    static thread_local std::string text;
    return text;
}

FatalParts& LastParts()
{
    static thread_local FatalParts parts;
    return parts;
}
}  // namespace

int RunCatchingFatal(const std::function<void()>& body, bool echoToStderr)
{
    std::string failure;
    FatalParts parts;
    try {
        body();
        // Cleared after body returns, so a failure that a nested RunCatchingFatal recorded inside
        // body is forgotten too.
        LastFatal().clear();
        LastParts() = FatalParts{};
        return 0;
    } catch (const std::exception& e) {
        failure = e.what();
        parts = PartsOf(e);
    } catch (...) {
        failure = "unknown exception";
        parts.message = failure;
    }
    if (echoToStderr) {
        std::cerr << failure;
        // A dmlc::Error from LogMessageFatal already ends with a newline; other exception texts
        // usually do not.
        if (failure.empty() || failure.back() != '\n') {
            std::cerr << '\n';
        }
        std::cerr.flush();
    }
    LastFatal() = std::move(failure);
    LastParts() = std::move(parts);
    return 1;
}

const char* LastFatalText() { return LastFatal().c_str(); }

FatalParts PartsOf(const std::exception& e)
{
    const RaisedFatal& raised = LastRaised();
    return raised.text == e.what() ? raised.parts : FatalParts{e.what(), "", 0, "", 0, "", ""};
}
const FatalParts& LastFatalParts() { return LastParts(); }

}  // namespace dmlc

extern "C" QEL_EXPORT const char* QelLastError(void) { return dmlc::LastFatalText(); }
extern "C" QEL_EXPORT const char* QelLastErrorMessage(void) { return dmlc::LastFatalParts().message.c_str(); }
extern "C" QEL_EXPORT const char* QelLastErrorFile(void) { return dmlc::LastFatalParts().file.c_str(); }
extern "C" QEL_EXPORT int QelLastErrorLine(void) { return dmlc::LastFatalParts().line; }
extern "C" QEL_EXPORT const char* QelLastErrorCall(void) { return dmlc::LastFatalParts().call.c_str(); }
extern "C" QEL_EXPORT int64_t QelLastErrorStatus(void) { return dmlc::LastFatalParts().status; }
extern "C" QEL_EXPORT const char* QelLastErrorReason(void) { return dmlc::LastFatalParts().reason.c_str(); }
extern "C" QEL_EXPORT const char* QelLastErrorStatusName(void) { return dmlc::LastFatalParts().statusName.c_str(); }
