// Diagnostics of qel_profiling: log lines gated by the platform logger, and fatal messages that
// throw dmlc::Error carrying the message, its source position and a stack trace.
//
//   LOG(INFO) << "text";          one "[INFO] KPE:..." line on stderr when the logger enables INFO
//   LOG(FATAL) << "text";         throws dmlc::Error at the end of the statement
//   CHECK(cond) << "text";        when cond is false: "Check failed: cond: text", thrown likewise
//
// The file shown in a line is the source file's base name without extension ("layer", ...).
#ifndef QEL_LOGGING_LOGGING_H_
#define QEL_LOGGING_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

// dmlc::Error, the one exception type of the system, is declared in the installed header so that
// hosts catch it by type.
#include "qel_profiling_error.h"

namespace dmlc {

// Module identifier of this system at the platform logger.
constexpr int KPE = 57;

// The pieces of a fatal text, for hosts that show them apart (QelLastErrorMessage and friends).
struct FatalParts {
    std::string message;  // what the raising statement streamed: no date, position or stack
    std::string file;     // base name of the raising source file ("run_model.cpp"), "" when unknown
    int line = 0;
    std::string call;     // the runtime call's source text when a runtime call failed, else ""
    int64_t status = 0;   // that call's status
    std::string reason;      // the runtime's own explanation of that failure, "" when it gives none
    std::string statusName;  // the runtime's name of that status ("KERNEL_FAULT"), "" when it has none
};

// Names the runtime call whose failure the next fatal message of this thread reports, with what the
// runtime said about it; that message takes them into its parts.
void NoteFailedCall(const char* callText, int64_t status, const std::string& reason = std::string(),
                    const std::string& statusName = std::string());

// A stream buffer that discards everything written to it.
class NullBuffer : public std::streambuf {
public:
    ~NullBuffer() override;
    int overflow(int c) override { return c; }
};

// Formats the local date and time as YYYY-MM-DD-HH:MM:SS.
class DateLogger {
public:
    const char* HumanDate();

private:
    char buffer_[20] = {};
};

// Writes "[INFO] KPE:{date} [{file}:{line}] " on stderr when CheckLogLevel(KPE, level) is 1.
void LogHeadInfo(const char* file, int line, int level);

// One ordinary log line; lives for one statement. Thread-safe only in that lines of different
// threads may interleave.
class LogMessage {
public:
    LogMessage(const char* file, int line, int level);
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    std::ostream& stream();

private:
    std::ostream& log_stream_;
    NullBuffer null_buffer_;
    std::ostream null_stream_;
    int level_;
    DateLogger pretty_date_;
};

// A fatal message; its destructor throws dmlc::Error. The text is built in a per-thread entry, so
// fatal messages on different threads never mix. When the statement is left by another exception
// (a streamed value that throws), that exception goes on and the fatal text is dropped: throwing a
// second one during unwinding would terminate the process.
class LogMessageFatal {
public:
    LogMessageFatal(const char* file, int line);
    ~LogMessageFatal() noexcept(false);
    LogMessageFatal(const LogMessageFatal&) = delete;
    LogMessageFatal& operator=(const LogMessageFatal&) = delete;
    std::ostream& stream();

    struct Entry {
        std::ostringstream log_stream;
        FatalParts parts;
        size_t headEnd = 0;  // where the streamed message starts in log_stream
        void Init(const char* file, int line);
        Error Finalize();
        static Entry& ThreadLocal();
    };
    static Entry& GetEntry();

private:
    int uncaughtAtStart_;
};

// Number of frames to capture: DMLC_LOG_STACK_TRACE_DEPTH + 1, or 10 when unset or unreadable.
size_t LogStackTraceLevel();
// "Stack trace:\n" and one "  [bt] (n) symbol\n" line per frame from startFrame on.
std::string StackTrace(size_t startFrame, size_t stackSize);
// The symbol line with its first mangled name demangled; unchanged when nothing demangles.
std::string Demangle(const char* line);

// The one place where a fatal error is turned into a status, for entry points whose callers cannot
// catch a C++ exception (C hosts, Python through ctypes). Runs body; returns 0 when it returns
// normally, 1 when it throws (dmlc::Error or any other std::exception, whose what() is kept as this
// thread's last fatal text and, when echoToStderr, written to standard error). A successful call
// clears the last fatal text.
int RunCatchingFatal(const std::function<void()>& body, bool echoToStderr);
// This thread's last fatal text ("" when none); valid until the next RunCatchingFatal on the thread.
const char* LastFatalText();
// The parts of that text (all empty/0 when none), same lifetime.
const FatalParts& LastFatalParts();
// The parts of a caught exception: those of this thread's last fatal message when it is that
// message, else its what() as the message alone.
FatalParts PartsOf(const std::exception& e);

// Makes a LOG/CHECK expression a statement of type void, so it fits into a conditional.
class LogMessageVoidify {
public:
    void operator&(std::ostream&) {}
};

}  // namespace dmlc

#define LOG_INFO ::dmlc::LogMessage(__FILE__, __LINE__, 1)
#define LOG_WARNING ::dmlc::LogMessage(__FILE__, __LINE__, 2)
#define LOG_FATAL ::dmlc::LogMessageFatal(__FILE__, __LINE__)
#define LOG(severity) LOG_##severity.stream()

#define CHECK(x) \
    if (x) {     \
    } else       \
        ::dmlc::LogMessageFatal(__FILE__, __LINE__).stream() << "Check failed: " #x << ": "

#endif  // QEL_LOGGING_LOGGING_H_
