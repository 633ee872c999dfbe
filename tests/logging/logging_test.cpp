// Tests of the diagnostics facility: log lines gated by the platform logger, the date text, fatal
// messages and failed checks, the stack trace and its depth, demangling, and turning a fatal error
// into a status.
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/qel_test_support.h"

namespace qel_test {

// Has external linkage and is exported from the test program, so its frame carries a symbol name
// that the trace demangles.
[[gnu::noinline]] void RaiseFromNamedFrame(int code) { LOG(FATAL) << "named frame " << code; }

namespace {

// Checks the digit layout only, not the ranges, so month 99 would match too. It is a string rather
// than a regex so that the tests can splice it into longer patterns.
const std::string DATE = R"(\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2})";

// Standard error written while `body` runs.
template <typename Body>
std::string StderrOf(Body body)
{
    // The body must not let an exception out, or the capture would stay open. Bodies that raise a
    // fatal error wrap it in FatalTextOf or RunCatchingFatal.
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// The text of the dmlc::Error that `body` throws ("" when it throws none).
template <typename Body>
std::string FatalTextOf(Body body)
{
    try {
        body();
    } catch (const dmlc::Error& e) {
        return e.what();
    }
    // Records the failure but lets the caller carry on with an empty text. Exceptions of other
    // types pass through.
    ADD_FAILURE() << "no dmlc::Error thrown";
    return "";
}

// Number of "  [bt] (n) " lines, checking that they are numbered 0, 1, 2, ... in order.
int FrameLines(const std::string& text)
{
    int count = 0;
    size_t at = 0;
    while ((at = text.find("  [bt] (", at)) != std::string::npos) {
        // Rebuilt for each line, so the third match must read "  [bt] (2) ".
        std::string expected = "  [bt] (" + std::to_string(count) + ") ";
        EXPECT_EQ(text.substr(at, expected.size()), expected);
        ++count;
        // Steps past this match; otherwise find would return the same line forever.
        at += expected.size();
    }
    return count;
}

std::string LocalDate(time_t t)
{
    struct tm now = {};
    localtime_r(&t, &now);
    // The format yields 19 characters for a four-digit year, plus the terminator, so 32 is enough.
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d-%H:%M:%S", &now);
    return text;
}

TEST(LogLine, LevelGatingAndHeads)
{
    // The rows pin the rule that a line is written when its level is at least the setting: level 2
    // passes at "1" but not at "3". An unset or non-numeric setting keeps level 1 silent. Level 3
    // sent through LogMessage still carries the warning head.
    struct {
        const char* setting;  // QUORIX_GLOBAL_LOG_LEVEL, null for unset
        int level;
        const char* head;  // null: nothing at all is written
    } cases[] = {
        {"1", 1, "[INFO]"},    {"0", 1, "[INFO]"},    {"1", 2, "[WARNING]"}, {"3", 3, "[WARNING]"},
        {"2", 1, nullptr},     {"3", 2, nullptr},     {"4", 2, nullptr},     {nullptr, 1, nullptr},
        {"x", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + " level " + std::to_string(c.level));
        ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", c.setting);
        // The LogMessage temporary dies at the end of this statement, inside the capture, so
        // anything its destructor writes is included.
        std::string out = StderrOf([&] { dmlc::LogMessage("/src/tree/run_model.cpp", 453, c.level).stream() << "hello " << 7; });
        if (c.head == nullptr) {
            EXPECT_EQ(out, "");
        } else {
            // Turns "[INFO]" into "\[INFO\]". Unescaped, the brackets would form a character class
            // that matches a single letter.
            std::string head = std::regex_replace(c.head, std::regex(R"([\[\]])"), R"(\$&)");
            EXPECT_TRUE(std::regex_match(out, std::regex(head + " KPE:" + DATE + R"( \[run_model:453\] hello 7\n)")))
                << out;
        }
    }
}

TEST(LogLine, MacroNamesTheSourceWithoutDirectoryOrExtension)
{
    ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", "1");
    std::string out = StderrOf([] { LOG(INFO) << "via macro"; });
    // The line number is left open so that edits above do not break the test, but "logging_test"
    // ties it to this source file's name.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[INFO\] KPE:)" + DATE + R"( \[logging_test:\d+\] via macro\n)")))
        << out;
}

TEST(DateText, IsTheLocalTimeInItsFixedFormat)
{
    time_t before = time(nullptr);
    dmlc::DateLogger logger;
    std::string date = logger.HumanDate();
    time_t after = time(nullptr);
    // The clock may tick during the call, so the date is compared with readings taken on both
    // sides. If it goes from 12:00:00 to 12:00:01, either text is accepted.
    EXPECT_TRUE(std::regex_match(date, std::regex(DATE))) << date;
    EXPECT_TRUE(date == LocalDate(before) || date == LocalDate(after)) << date;
}

TEST(FatalMessage, TextHasDateHeadFileLineMessageAndTrace)
{
    std::string text = FatalTextOf([] { dmlc::LogMessageFatal("/x/src/layer.cpp", 77).stream() << "rtMalloc failed"; });
    // The dot does not match a newline, so each repetition takes exactly one frame line, and the
    // last \n requires a blank line at the end. At least one frame is needed, so a depth of 0 in
    // the environment would fail this test.
    std::regex form(R"(\[)" + DATE + R"(\] layer:77: rtMalloc failed\nStack trace:\n(  \[bt\] \(\d+\) .*\n)+\n)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(FatalMessage, NothingIsWrittenByTheFacility)
{
    // Level 0 lets even INFO lines through, so silence here cannot come from the level gate.
    ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", "0");
    std::string out = StderrOf([] { (void)FatalTextOf([] { LOG(FATAL) << "silent"; }); });
    EXPECT_EQ(out, "");
}

TEST(FatalMessage, FailedCheckNamesTheCondition)
{
    int opened = 0;
    std::string text = FatalTextOf([&] { CHECK(opened == 1) << "Cfg file open failed."; });
    // The condition appears as its source text, "opened == 1", not as its value.
    EXPECT_NE(text.find(": Check failed: opened == 1: Cfg file open failed.\n"), std::string::npos) << text;
    EXPECT_NO_THROW({ CHECK(opened == 0) << "not evaluated"; });
}

TEST(FatalMessage, TwoInARowDoNotMix)
{
    std::string first = FatalTextOf([] { LOG(FATAL) << "first message"; });
    std::string second = FatalTextOf([] { LOG(FATAL) << "second message"; });
    EXPECT_NE(first.find("first message"), std::string::npos);
    EXPECT_EQ(second.find("first message"), std::string::npos) << second;
    // rfind with position 0 looks only at the start of the text, so this holds just when the
    // second message begins with its own bracket and nothing is left in front of it.
    EXPECT_EQ(second.rfind('[', 0), 0U) << second;
}

TEST(FatalMessage, MessagesOnTwoThreadsDoNotMix)
{
    // Each thread stops halfway through its message until the other has also begun its own.
    std::mutex mutex;
    // The first thread to arrive releases the mutex while it waits; the second raises started to 2
    // and wakes it. The predicate covers spurious wakeups and lets the second thread pass without
    // blocking. If one worker never reached meet(), the other would wait forever.
    std::condition_variable cv;
    int started = 0;
    auto meet = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return started == 2; });
        // The empty string lets meet() stand inside a << chain without adding to the message.
        return "";
    };
    std::string texts[2];
    auto worker = [&](int id) {
        // C++17 evaluates << operands from left to right, so "begin" is already in the stream when
        // meet() blocks. Each worker writes only its own slot, and the slots are read after both
        // joins.
        texts[id] = FatalTextOf([&] { LOG(FATAL) << "begin" << id << " " << meet() << "end" << id; });
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_NE(texts[0].find(": begin0 end0\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(": begin1 end1\n"), std::string::npos) << texts[1];
}

struct ThrowsWhenStreamed {};
std::ostream& operator<<(std::ostream& out, const ThrowsWhenStreamed&)
{
    // Always throws; the return below is never reached.
    throw std::runtime_error("thrown while streaming");
    return out;
}

TEST(FatalMessage, ExceptionWhileStreamingGoesOnInsteadOfTerminating)
{
    try {
        // The exception leaves while the fatal temporary still exists, so its destructor runs
        // during unwinding. A second exception escaping from it there would end the process
        // through std::terminate.
        LOG(FATAL) << "before " << ThrowsWhenStreamed();
        FAIL() << "nothing thrown";
    } catch (const dmlc::Error& e) {
        // Caught ahead of std::runtime_error so that a dmlc::Error gets this message even if it
        // derives from that type.
        FAIL() << "the fatal message replaced the pending exception: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thrown while streaming");
    }
    // The next message on this thread starts clean.
    std::string text = FatalTextOf([] { LOG(FATAL) << "after"; });
    // "before" had already been streamed when the exception struck, so it would show up here if
    // the unfinished text were kept.
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
}

TEST(StackDepth, ComesFromTheEnvironment)
{
    // A numeric setting n gives n + 1, so "3" gives 4 and "0" gives 1. Unset, empty and
    // non-numeric settings fall back to 10.
    struct {
        const char* setting;
        size_t depth;
    } cases[] = {{nullptr, 10}, {"abc", 10}, {"", 10}, {"0", 1}, {"3", 4}, {"25", 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        ScopedEnv env("DMLC_LOG_STACK_TRACE_DEPTH", c.setting);
        EXPECT_EQ(dmlc::LogStackTraceLevel(), c.depth);
    }
}

TEST(StackDepth, DefaultGivesNineFrameLines)
{
    ScopedEnv env("DMLC_LOG_STACK_TRACE_DEPTH", "not a number");
    std::string text = FatalTextOf([] { LOG(FATAL) << "deep"; });
    EXPECT_NE(text.find(": deep\nStack trace:\n"), std::string::npos) << text;
    // The fallback depth of 10 loses one frame that is not printed, which leaves 9 lines.
    EXPECT_EQ(FrameLines(text), 9) << text;
}

TEST(StackDepth, ThreeGivesThreeFrameLines)
{
    ScopedEnv env("DMLC_LOG_STACK_TRACE_DEPTH", "3");
    EXPECT_EQ(FrameLines(FatalTextOf([] { LOG(FATAL) << "three"; })), 3);
}

TEST(StackDepth, ZeroLeavesNoTraceAtAll)
{
    ScopedEnv env("DMLC_LOG_STACK_TRACE_DEPTH", "0");
    std::string text = FatalTextOf([] { dmlc::LogMessageFatal("run_model.cpp", 12).stream() << "bare"; });
    // Depth 1 leaves no frame to print, so the "Stack trace:" heading must be missing as well,
    // while the blank line at the end stays.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[)" + DATE + R"(\] run_model:12: bare\n\n)"))) << text;
}

TEST(StackTrace, FramesAreDemangled)
{
    std::string text = FatalTextOf([] { RaiseFromNamedFrame(5); });
    EXPECT_NE(text.find("named frame 5\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(  \[bt\] \(\d\) .*qel_test::RaiseFromNamedFrame\(int\))")))
        << text;
    EXPECT_EQ(text.find("_ZN8qel_test19RaiseFromNamedFrame"), std::string::npos) << text;
}

TEST(StackTrace, StartFrameAtOrBeyondTheCapturedCountGivesNothing)
{
    // The first argument is the first frame to print and the second the number to capture.
    // Capturing one frame yields only index 0, so starting at 1 prints nothing, while capturing
    // two leaves one line.
    EXPECT_EQ(dmlc::StackTrace(1, 1), "");
    EXPECT_EQ(dmlc::StackTrace(1, 0), "");
    EXPECT_EQ(FrameLines(dmlc::StackTrace(1, 2)), 1);
}

TEST(Demangle, ReplacesOnlyTheMangledName)
{
    // The name starts at "_Z" and ends at a '+' or a blank. A name that cannot be demangled, such
    // as "_Znot_a_name" or a bare "_Z", must leave the line unchanged.
    struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"./prog(_ZN4dmlc10StackTraceB5cxx11Emm+0x2c) [0x4011]", "./prog(dmlc::StackTrace[abi:cxx11](unsigned long, unsigned long)+0x2c) [0x4011]"},
        {"lib.so(_Z3fooi) [0x10]", "lib.so(_Z3fooi) [0x10]"},  // the name runs to the blank, ')' included
        {"lib.so(_Z3fooi +0x1)", "lib.so(foo(int) +0x1)"},
        {"./prog(+0x1234) [0xabcd]", "./prog(+0x1234) [0xabcd]"},
        {"./prog(_Znot_a_name+0x1) [0x1]", "./prog(_Znot_a_name+0x1) [0x1]"},
        {"_Z", "_Z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dmlc::Demangle(c.line), c.expected) << c.line;
    }
}

TEST(RunCatchingFatal, TurnsAFatalErrorIntoAStatus)
{
    std::string out = StderrOf([] {
        // With false as the second argument the error is reported only through the status and
        // LastFatalText, which is why the captured output must be empty.
        EXPECT_EQ(dmlc::RunCatchingFatal([] { LOG(FATAL) << "caught here"; }, false), 1);
    });
    EXPECT_EQ(out, "");
    // Read before the next RunCatchingFatal call, because a successful run resets the text to "",
    // as the last check confirms.
    EXPECT_NE(std::string(dmlc::LastFatalText()).find(": caught here\n"), std::string::npos);
    EXPECT_EQ(dmlc::RunCatchingFatal([] {}, false), 0);
    EXPECT_STREQ(dmlc::LastFatalText(), "");
}

TEST(RunCatchingFatal, EchoWritesTheTextEndingInANewline)
{
    std::string out = StderrOf([] {
        // "plain" has no newline of its own, so the echo has to add one.
        EXPECT_EQ(dmlc::RunCatchingFatal([] { throw std::runtime_error("plain"); }, true), 1);
    });
    EXPECT_EQ(out, "plain\n");
    // An int carries no message, so a fixed text stands in for it.
    out = StderrOf([] { EXPECT_EQ(dmlc::RunCatchingFatal([] { throw 42; }, true), 1); });
    EXPECT_EQ(out, "unknown exception\n");
    out = StderrOf([&] { dmlc::RunCatchingFatal([] { LOG(FATAL) << "echoed"; }, true); });
    // A fatal text already ends in a newline, so the echo must match it exactly, with no extra
    // one.
    EXPECT_EQ(out, dmlc::LastFatalText());
}

}  // namespace
}  // namespace qel_test
