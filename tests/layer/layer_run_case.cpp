// The case fixture of the end-to-end tests (layer_run_case.h).
#include "layer_run_case.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "layer.h"
#include "runtime/qel_sim_control.h"

namespace layer_test {

// The sum wraps at 256, so Ramp(16, 250) holds 250 to 255 followed by 0 to 9. Tests pass different
// starts to get buffers that stay distinguishable once a kernel has joined them.
std::string Ramp(size_t n, int start)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((static_cast<int>(i) + start) & 0xFF);
    }
    return bytes;
}

void RunCaseTest::SetUp()
{
    LayerTest::SetUp();
    tracePath_ = WorkDir() + "/trace.txt";
    traceEnv_ = std::make_unique<qel_test::ScopedEnv>("QEL_SIM_TRACE", tracePath_.c_str());
    // InjectFailure passes the same nullptr for an empty spec, so a test begins with no injected
    // failure.
    failEnv_ = std::make_unique<qel_test::ScopedEnv>("QEL_SIM_FAIL", nullptr);
    // The reload has to follow both variables, or the simulator would go on with the settings it
    // read earlier.
    qelSimReloadConfig();
}

void RunCaseTest::TearDown()
{
    // The guards go before the reload, so that the simulator does not keep this test's trace path
    // or failure spec for the next test.
    failEnv_.reset();
    traceEnv_.reset();
    qelSimReloadConfig();
    LayerTest::TearDown();
}

void RunCaseTest::WriteCase(const Case& c)
{
    std::ostringstream json;
    json << "{\n"
         << "    \"binFileName\": \"case\",\n"
         << "    \"binFileSuffix\": \".o\",\n"
         << "    \"blockDim\": " << c.blockDim << ",\n"
         << "    \"coreType\": \"" << (c.vectorCore ? "VectorCore" : "AiCore") << "\",\n"
         << "    \"intercoreSync\": " << c.intercoreSync << ",\n"
         << "    \"kernelName\": \"" << c.kernelName << "\",\n"
         << "    \"magic\": \"" << c.magic << "\"";
    // The magic line above ends without a comma, so this block supplies it. Without workspaces the
    // key is left out altogether.
    if (!c.workspaces.empty()) {
        json << ",\n    \"workspace\": {\n        \"num\": " << c.workspaces.size() << ",\n";
        // One workspace is written as a plain number and several as a list with one size per line:
        // {64} gives "size": 64, while {64, 128} gives two lines between brackets.
        if (c.workspaces.size() == 1) {
            json << "        \"size\": " << c.workspaces[0] << "\n";
        } else {
            json << "        \"size\": [\n";
            for (size_t i = 0; i < c.workspaces.size(); ++i) {
                json << "            " << c.workspaces[i] << (i + 1 < c.workspaces.size() ? ",\n" : "\n");
            }
            json << "        ]\n";
        }
        json << "    }";
    }
    json << "\n}\n";
    qel_test::WriteFile("kernel_meta/case.json", json.str());
    // The descriptor is written first because copy_file does not create the directory. Tests write
    // a case several times in one directory, and without overwrite_existing the second copy would
    // throw.
    std::filesystem::copy_file(LAYER_KERNEL_OBJECT, "kernel_meta/case.o",
                               std::filesystem::copy_options::overwrite_existing);
}

// Turns the case into the raw arrays that the layer's C-style interface takes, stages them, runs,
// and keeps the outputs. The arrays borrow the bytes of c and of the locals here, which outlive
// the run.
std::string RunCaseTest::Run(const Case& c)
{
    std::vector<uint32_t> kinds;
    std::vector<uint64_t> inputSizes;
    std::vector<const void*> inputData;
    for (const CaseInput& input : c.inputs) {
        kinds.push_back(input.kind);
        inputSizes.push_back(input.bytes.size());
        inputData.push_back(input.bytes.data());
    }
    std::vector<uint64_t> tableSizes;
    std::vector<void*> tableData;
    // The layer takes non-const table pointers, so it gets a copy. The loop must go by reference,
    // or the pointers would refer to a loop variable that is gone.
    std::vector<std::string> tables = c.flowTables;
    for (std::string& table : tables) {
        tableSizes.push_back(table.size());
        tableData.push_back(table.data());
    }
    std::vector<uint32_t> init = c.outputInit;
    // A short flag list is padded with 0 and a long one is cut: {1} for two outputs becomes {1,
    // 0}.
    init.resize(c.outputSizes.size(), 0);
    std::vector<std::string> buffers;
    std::vector<void*> outputData;
    for (uint64_t size : c.outputSizes) {
        buffers.emplace_back(size + 32, OUTPUT_SENTINEL);
    }
    // Pointers are taken in a second loop because growing the vector can move the strings, and
    // short strings carry their bytes with them.
    for (std::string& buffer : buffers) {
        outputData.push_back(buffer.data());
    }
    const uint32_t ioNum[2] = {static_cast<uint32_t>(c.inputs.size()), static_cast<uint32_t>(c.outputSizes.size())};

    // Empty lists are staged too, so a second run in the same test does not inherit values from
    // the first.
    BuildBinPath(c.binPath.c_str());
    SaveEnableL2(c.enableL2);
    SaveCoreTypeInfo(c.vectorCore);
    SaveDumpPrintInfo(c.dumpPrint, c.printSpaceIndex);
    SaveTensorVarList(kinds.data(), static_cast<uint32_t>(kinds.size()));
    SaveInputScalarValueUint(c.scalars.uintValues.data(), static_cast<uint32_t>(c.scalars.uintValues.size()));
    SaveInputScalarValueInt(c.scalars.intValues.data(), static_cast<uint32_t>(c.scalars.intValues.size()));
    SaveInputScalarValueDouble(c.scalars.doubleValues.data(), static_cast<uint32_t>(c.scalars.doubleValues.size()));
    SaveInputScalarValue(c.scalars.dtypes.data(), static_cast<uint32_t>(c.scalars.dtypes.size()));
    SaveFtValueUint(c.ftScalars.uintValues.data(), static_cast<uint32_t>(c.ftScalars.uintValues.size()));
    SaveFtValueInt(c.ftScalars.intValues.data(), static_cast<uint32_t>(c.ftScalars.intValues.size()));
    SaveFtValueDouble(c.ftScalars.doubleValues.data(), static_cast<uint32_t>(c.ftScalars.doubleValues.size()));
    SaveFtValue(c.ftScalars.dtypes.data(), static_cast<uint32_t>(c.ftScalars.dtypes.size()));
    SaveFlowTableTensor(static_cast<uint32_t>(tables.size()), tableSizes.data(), tableData.data());
    SaveOutputNeedInitList(init.data(), static_cast<uint32_t>(init.size()));

    const std::string message = RunRaw(
        [&] { InitAndReadAndExecute(inputSizes.data(), c.outputSizes.data(), ioNum, inputData.data(), outputData.data()); });

    outputs_.clear();
    for (size_t i = 0; i < buffers.size(); ++i) {
        const size_t size = c.outputSizes[i];
        // For an output of 100 bytes the buffer has 132, and bytes 100 to 131 must still hold the
        // sentinel. A mismatch does not stop the loop, so the remaining outputs are still stored.
        EXPECT_EQ(buffers[i].substr(size), std::string(32, OUTPUT_SENTINEL))
            << "output " << i << ": the caller's buffer was written past its " << size << " bytes";
        outputs_.push_back(buffers[i].substr(0, size));
    }
    return message;
}

std::string RunCaseTest::RunRaw(const std::function<void()>& body)
{
    QelSimCounts before = {};
    qelSimGetCounts(&before);
    // ExpectCleanedUp compares against this number, so resets made by earlier runs do not count
    // for this one.
    resetsBefore_ = before.deviceResets;
    qelSimReloadConfig();
    return FailureOf(body);
}

std::string RunCaseTest::WriteAndRun(const Case& c)
{
    WriteCase(c);
    return Run(c);
}

void RunCaseTest::InjectFailure(const std::string& spec)
{
    // The old guard must go first. Otherwise make_unique would set the new value and the old
    // guard's destructor would then put the earlier one back. The simulator sees the change when
    // RunRaw reloads.
    failEnv_.reset();
    failEnv_ = std::make_unique<qel_test::ScopedEnv>("QEL_SIM_FAIL", spec.empty() ? nullptr : spec.c_str());
}

std::vector<std::string> RunCaseTest::Trace() const
{
    std::ifstream in(tracePath_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> RunCaseTest::TraceCalls() const
{
    std::vector<std::string> calls;
    for (const std::string& line : Trace()) {
        // For a line without a space, find returns npos and the whole line is the call.
        calls.push_back(line.substr(0, line.find(' ')));
    }
    return calls;
}

size_t RunCaseTest::CallCount(const std::string& call) const
{
    size_t count = 0;
    for (const std::string& name : TraceCalls()) {
        // Whole names are compared, so rtMalloc does not count rtMallocHost.
        count += (name == call) ? 1 : 0;
    }
    return count;
}

std::string RunCaseTest::TraceValue(const std::string& call, const std::string& key) const
{
    for (const std::string& line : Trace()) {
        // Searching backwards from position 0 tests the prefix alone, and the added space keeps
        // rtMalloc from matching rtMallocHost.
        if (line.rfind(call + " ", 0) != 0) {
            continue;
        }
        // The space and the equals sign enclose the key, so "args" does not match "argsSize=72".
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) {
            return "";
        }
        const size_t start = at + key.size() + 2;
        // At the end of a line find gives npos, and substr clips the oversized length to what is
        // left.
        return line.substr(start, line.find(' ', start) - start);
    }
    return "";
}

std::vector<std::string> RunCaseTest::LaunchSlots() const
{
    std::vector<std::string> slots;
    std::stringstream args(TraceValue("rtKernelLaunch", "args"));
    std::string slot;
    while (std::getline(args, slot, ',')) {
        slots.push_back(slot);
    }
    return slots;
}

void RunCaseTest::ExpectCleanedUp() const
{
    EXPECT_TRUE(qel_profiling::InspectRunState().IsClean());
    QelSimCounts counts = {};
    qelSimGetCounts(&counts);
    EXPECT_EQ(counts.liveDeviceAllocs, 0u);
    EXPECT_EQ(counts.liveHostAllocs, 0u);
    EXPECT_EQ(counts.liveStreams, 0u);
    EXPECT_EQ(counts.liveBinaries, 0u);
    // Needs a preceding RunRaw, directly or through Run, to have set resetsBefore_.
    EXPECT_GT(counts.deviceResets, resetsBefore_) << "the device must be reset";
    // A reset can reclaim buffers and so hide a leak from the live counts above; these two
    // counters show what was left for it.
    EXPECT_EQ(counts.lastResetLeakedDevice, 0u) << "the layer must free its device buffers itself";
    EXPECT_EQ(counts.lastResetLeakedHost, 0u) << "the layer must free its host buffers itself";
}

}  // namespace layer_test
