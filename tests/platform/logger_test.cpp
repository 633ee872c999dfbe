// Tests of the platform logger stand-in: which levels QUORIX_GLOBAL_LOG_LEVEL enables.
#include <gtest/gtest.h>

#include <string>

#include "../support/qel_test_support.h"
#include "qel_logger.h"

namespace qel_test {
namespace {

constexpr int KPE = 57;

// The levels 0 to 4 that CheckLogLevel enables, as a string of '1' and '0'.
std::string EnabledLevels()
{
    std::string enabled;
    for (int level = 0; level <= 4; ++level) {
        enabled += CheckLogLevel(KPE, level) == 1 ? '1' : '0';
    }
    return enabled;
}

TEST(PlatformLogger, SettingEnablesItsLevelAndAbove)
{
    struct {
        const char* setting;
        const char* enabled;  // levels 0..4
    } cases[] = {
        {"0", "11111"}, {"1", "01111"}, {"2", "00111"}, {"3", "00011"},
        {"4", "00000"},                       // off
        {nullptr, "00011"},                   // unset: error and above
        {"", "00011"}, {"info", "00011"}, {"5", "00011"}, {"-1", "00011"}, {"12", "00011"},  // unreadable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", c.setting);
        EXPECT_EQ(EnabledLevels(), c.enabled);
    }
}

TEST(PlatformLogger, SettingIsReadOnEveryCall)
{
    ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", "1");
    EXPECT_EQ(CheckLogLevel(KPE, 1), 1);
    setenv("QUORIX_GLOBAL_LOG_LEVEL", "3", 1);
    EXPECT_EQ(CheckLogLevel(KPE, 1), 0);
}

}  // namespace
}  // namespace qel_test
