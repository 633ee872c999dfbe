// A whole case for the end-to-end tests: its descriptor and kernel object (copied from the test
// kernels' build) under ./kernel_meta/ of the test's directory, its staged inputs, scalars, flow
// tables and outputs, a run through InitAndReadAndExecute with the simulator's trace on, and what
// the run left behind.
#ifndef QEL_TESTS_LAYER_LAYER_RUN_CASE_H_
#define QEL_TESTS_LAYER_LAYER_RUN_CASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layer_test_util.h"
#include "runtime/qel_sim_control.h"

namespace layer_test {

struct CaseInput {
    uint32_t kind;
    std::string bytes;
};

struct CaseScalars {
    std::vector<uint32_t> dtypes;
    std::vector<uint64_t> uintValues;
    std::vector<int64_t> intValues;
    std::vector<double> doubleValues;
};

struct Case {
    // Descriptor.
    std::string kernelName = "noop2";
    uint32_t blockDim = 1;
    uint32_t intercoreSync = 0;
    std::string magic = "RT_DEV_BINARY_MAGIC_ELF_AIVEC";
    std::vector<uint32_t> workspaces;
    // Staging.
    std::string binPath = "./kernel_meta/case";
    std::vector<CaseInput> inputs;
    CaseScalars scalars;
    CaseScalars ftScalars;
    std::vector<std::string> flowTables;
    std::vector<uint64_t> outputSizes;
    std::vector<uint32_t> outputInit;  // defaults to all 0
    bool enableL2 = false;
    bool vectorCore = false;
    bool dumpPrint = false;
    uint32_t printSpaceIndex = 0;
};

// Byte sentinel behind every output in the caller's buffers: the layer must never write there.
constexpr char OUTPUT_SENTINEL = static_cast<char>(0xEE);

class RunCaseTest : public LayerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes kernel_meta/case.json for c and kernel_meta/case.o (the test kernels' object).
    void WriteCase(const Case& c);
    // Stages c (without writing its files) and runs it; returns the fatal message or "". The
    // outputs are then in Output(i). The trace of the run is in Trace().
    std::string Run(const Case& c);
    // Runs body as one run: fresh trace and call counters, the device resets counted from here.
    // Returns the fatal message body raised, or "".
    std::string RunRaw(const std::function<void()>& body);
    // WriteCase and Run.
    std::string WriteAndRun(const Case& c);
    // Makes the N-th call of `call` fail with status (QEL_SIM_FAIL), from the next run on; "" clears.
    void InjectFailure(const std::string& spec);

    const std::string& Output(size_t i) const { return outputs_.at(i); }
    // The trace lines of the last run.
    std::vector<std::string> Trace() const;
    // The calls of the last run, in order (the first word of each trace line).
    std::vector<std::string> TraceCalls() const;
    size_t CallCount(const std::string& call) const;
    // The slots of the last run's launch, as the trace shows them ("d1", "c2c", 16 hex digits).
    std::vector<std::string> LaunchSlots() const;
    // The value of key=value in the first trace line of `call`; "" when none.
    std::string TraceValue(const std::string& call, const std::string& key) const;
    // Everything returned: run state clean, nothing live in the simulator, the device reset after
    // the run without anything left for it to reclaim.
    void ExpectCleanedUp() const;

    std::string tracePath_;

private:
    std::vector<std::string> outputs_;
    std::unique_ptr<qel_test::ScopedEnv> traceEnv_;
    std::unique_ptr<qel_test::ScopedEnv> failEnv_;
    uint64_t resetsBefore_ = 0;
};

// The bytes 0, 1, 2, ... (mod 256) plus `start`.
std::string Ramp(size_t n, int start = 0);

}  // namespace layer_test

#endif  // QEL_TESTS_LAYER_LAYER_RUN_CASE_H_
