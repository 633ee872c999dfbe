// A recording stand-in for the launch layer and the printf analysis, for tests of the run driver.
//
// runner_tests is linked with --wrap for each staging function, InitAndReadAndExecute and
// PrintAnalysisValue, so the case runner's calls land here. Each call is logged by name and its
// arguments are copied (count elements from each array, so a list shorter than its count shows up
// under AddressSanitizer). Unless the test asks for the real layer, nothing reaches the device.
#ifndef QEL_TESTS_RUNNER_RECORDED_LAUNCH_LAYER_H_
#define QEL_TESTS_RUNNER_RECORDED_LAUNCH_LAYER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qel_test {

struct LaunchRecord {
    std::vector<std::string> calls;
    std::string binPath;
    bool enableL2 = true;
    bool vectorCore = false;
    bool dumpPrint = false;
    uint32_t printSpaceIndex = 0;
    std::vector<uint32_t> tensorVarList;
    std::vector<uint64_t> scalarUint;
    std::vector<int64_t> scalarInt;
    std::vector<double> scalarDouble;
    std::vector<uint32_t> scalarDtype;
    std::vector<uint64_t> ftUint;
    std::vector<int64_t> ftInt;
    std::vector<double> ftDouble;
    std::vector<uint32_t> ftDtype;
    uint32_t flowTableNum = 0;
    std::vector<uint64_t> flowTableSize;
    std::vector<std::string> flowTableBytes;
    std::vector<uint32_t> outputNeedInit;
    std::vector<uint32_t> ioNum;
    std::vector<uint64_t> inputSize;
    std::vector<std::string> inputBytes;
    std::vector<uint64_t> outputSize;
    std::string printfKernelName;
    std::string printfFilePath;
    bool printfToScreen = false;
};

// What the stand-in does when the case is launched: by default it writes, into output i, the byte
// 'A' + i throughout; a test may replace it (for instance with one that throws).
using LaunchAction = std::function<void(const std::vector<uint64_t>& outputSize, void* const* outputData)>;
// What the stand-in does when the printf analysis is asked for; by default nothing.
using PrintfAction = std::function<void()>;

// Starts a new record and resets both actions to their defaults.
void ResetLaunchRecord();
const LaunchRecord& Recorded();
void SetLaunchAction(LaunchAction action);
void SetPrintfAction(PrintfAction action);
// When true, every call is also passed on to the real launch layer and printf analysis.
void UseRealLayer(bool real);

}  // namespace qel_test

#endif  // QEL_TESTS_RUNNER_RECORDED_LAUNCH_LAYER_H_
