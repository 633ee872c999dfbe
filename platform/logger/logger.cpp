// Stand-in for the platform logger: one environment switch selects the lowest enabled level.
#include "qel_logger.h"

#include <cstdlib>

namespace {

constexpr int kDefaultLevel = 3;  // error
constexpr int kLevelOff = 4;

int ThresholdFromEnv()
{
    const char* value = std::getenv("QUORIX_GLOBAL_LOG_LEVEL");
    if (value == nullptr || value[0] < '0' || value[0] > '0' + kLevelOff || value[1] != '\0') {
        return kDefaultLevel;
    }
    return value[0] - '0';
}

}  // namespace

extern "C" int CheckLogLevel(int moduleId, int level)
{
    (void)moduleId;
    int threshold = ThresholdFromEnv();
    if (threshold >= kLevelOff) {
        return 0;
    }
    return level >= threshold ? 1 : 0;
}
