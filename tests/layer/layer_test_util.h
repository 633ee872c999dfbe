// Helpers of the launch layer's tests: the fatal message inside a dmlc::Error text, a fixture that
// gives each test a private working directory and leaves the run state clean, and a captured
// stderr with INFO lines enabled.
#ifndef QEL_TESTS_LAYER_LAYER_TEST_UTIL_H_
#define QEL_TESTS_LAYER_LAYER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "layer.h"
#include "logging/logging.h"
#include "qel_test_support.h"

namespace layer_test {

// The message of a fatal text "[date] file:line: message\nStack trace...": the part between the
// source position and the first newline.
inline std::string FatalMessage(const std::string& what)
{
    const size_t head = what.find("] ");
    const size_t position = (head == std::string::npos) ? std::string::npos : what.find(": ", head);
    if (position == std::string::npos) {
        return "<not a fatal text: " + what + ">";
    }
    const size_t end = what.find('\n', position);
    return what.substr(position + 2, end == std::string::npos ? std::string::npos : end - position - 2);
}

// Runs body and returns the fatal message it raised, or "" when it returned normally.
inline std::string FailureOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const dmlc::Error& e) {
        return FatalMessage(e.what());
    }
    return "";
}

// Each test in its own working directory, starting and ending with a clean run state.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        workDir_ = std::make_unique<qel_test::ScopedWorkDir>();
        qel_profiling::CleanAfterRun();
        // The switches survive the cleanup; each test starts from the defaults.
        SaveEnableL2(false);
        SaveCoreTypeInfo(false);
        SaveDumpPrintInfo(false, 0);
        SaveFlowTableTensor(0, nullptr, nullptr);
    }
    void TearDown() override
    {
        qel_profiling::CleanAfterRun();
        workDir_.reset();
    }
    std::string WorkDir() const { return workDir_->Path(); }

private:
    std::unique_ptr<qel_test::ScopedWorkDir> workDir_;
};

// Standard error of body, with the logger's INFO level enabled.
inline std::string StderrOf(const std::function<void()>& body)
{
    qel_test::ScopedEnv info("QUORIX_GLOBAL_LOG_LEVEL", "1");
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        (void)::testing::internal::GetCapturedStderr();
        throw;
    }
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace layer_test

#endif  // QEL_TESTS_LAYER_LAYER_TEST_UTIL_H_
