// Whole cases on the simulated device: the argument block as the launch passes it, the staging of
// every input kind, outputs, the print workspace dump, and the cleanup after every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "layer.h"
#include "layer_run_case.h"
#include "runtime/qel_sim_control.h"

namespace {

using namespace qel_profiling;
using layer_test::Case;
using layer_test::CaseInput;
using layer_test::Ramp;
using Strings = std::vector<std::string>;

// The case of the argument block's worked example: two tensors, four input scalars, one output,
// one workspace, one flow table and one flow-table scalar.
Case WorkedExample()
{
    Case c;
    // The number in the name equals the slots of the block: two tensors, three slots of packed
    // scalars, one output, one workspace, one flow table and one flow-table scalar make 9.
    c.kernelName = "noop9";
    c.inputs = {{TYPE_TENSOR, Ramp(16)}, {TYPE_TENSOR, Ramp(16, 1)}};
    // Packed as -2 with 1.5 in one slot, then 7, then 255. The trace shows a slot's bytes in
    // memory order, so 0x00003E00FFFFFFFE reads "feffffff003e0000".
    c.scalars = {{INT32_TAG, FLOAT16_TAG, INT64_TAG, UINT8_TAG}, {255}, {-2, 7}, {1.5}};
    c.outputSizes = {16};
    c.workspaces = {64};
    c.flowTables = {Ramp(8)};
    c.ftScalars = {{FLOAT32_TAG}, {}, {}, {0.25}};
    return c;
}

// Device buffers are named in allocation order: inputs, outputs, flow tables, workspaces.
const Strings WORKED_EXAMPLE_SLOTS = {"d1", "d2", "feffffff003e0000", "0700000000000000", "ff00000000000000",
                                      "d3", "d5", "d4", "0000803e00000000"};

class RunArgumentBlock : public layer_test::RunCaseTest {};

// The workspace address stands before the flow table's in the block although it is allocated after
// it, which is why d5 precedes d4 in the expected slots.
TEST_F(RunArgumentBlock, WorkedExampleMatchesByteForByte)
{
    Case c = WorkedExample();
    c.blockDim = 3;
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(LaunchSlots(), WORKED_EXAMPLE_SLOTS);
    // Nine slots of 8 bytes.
    EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "72");
    EXPECT_EQ(TraceValue("rtKernelLaunch", "stub"), "noop9");
    EXPECT_EQ(TraceValue("rtKernelLaunch", "blockDim"), "3");
    ExpectCleanedUp();
}

// The control address is put in front and shifts the other slots by one without changing their
// order; ten slots make 80 bytes.
TEST_F(RunArgumentBlock, InterCoreSyncSlotComesFirst)
{
    Case c = WorkedExample();
    c.kernelName = "noop10";
    c.intercoreSync = 1;
    ASSERT_EQ(WriteAndRun(c), "");
    Strings expected = {"c2c"};
    expected.insert(expected.end(), WORKED_EXAMPLE_SLOTS.begin(), WORKED_EXAMPLE_SLOTS.end());
    EXPECT_EQ(LaunchSlots(), expected);
    EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "80");
}

TEST_F(RunArgumentBlock, L2ModeTriplesTheBlock)
{
    Case c = WorkedExample();
    c.kernelName = "noop30";
    c.intercoreSync = 1;
    c.enableL2 = true;
    ASSERT_EQ(WriteAndRun(c), "");
    Strings expected = {"c2c"};
    expected.insert(expected.end(), WORKED_EXAMPLE_SLOTS.begin(), WORKED_EXAMPLE_SLOTS.end());
    // The pairs follow the ten slots as one group instead of being mixed in between them, and the
    // control address gets a pair as well. The total is 30 slots, or 240 bytes.
    for (int pair = 0; pair < 10; ++pair) {
        expected.push_back("ffffffffffffffff");
        expected.push_back("0000000000000000");
    }
    EXPECT_EQ(LaunchSlots(), expected);
    EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "240");
}

// An address input needs a list or descriptor in front of it to hold its address. Without one, and
// for kinds that the staging does not handle, the input is skipped, and the argument size must
// shrink with it rather than follow the input count.
TEST_F(RunArgumentBlock, SlotCountFollowsTheSlotsAppended)
{
    const struct {
        const char* name;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {"address input first", {TYPE_TENSOR_ADDR, TYPE_TENSOR}},
        {"address input behind a tensor", {TYPE_TENSOR, TYPE_TENSOR_ADDR}},
        {"unknown kind", {TYPE_TENSOR, 5}},
        {"kind 1", {1, TYPE_TENSOR}},
    };
    for (const auto& kinds : cases) {
        SCOPED_TRACE(kinds.name);
        Case c;
        c.kernelName = "noop2";
        for (uint32_t kind : kinds.kinds) {
            c.inputs.push_back({kind, Ramp(8)});
        }
        c.outputSizes = {8};
        ASSERT_EQ(WriteAndRun(c), "");
        // The names are the same whichever input comes first, because the skipped one does not
        // allocate a device buffer either.
        EXPECT_EQ(LaunchSlots(), (Strings{"d1", "d2"})) << "only the tensor and the output take slots";
        EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "16");
        EXPECT_EQ(CallCount("rtMallocHost"), 2u) << "nothing is staged for the input without a slot";
        ExpectCleanedUp();
    }
}

// The largest plain block has 127 slots, or 1016 bytes. In L2 mode 42 scalars make 126 slots, or
// 1008 bytes, and one scalar more would make 129.
TEST_F(RunArgumentBlock, SlotLimitsHoldAtTheLaunch)
{
    Case c;
    c.kernelName = "noop127";
    c.scalars.dtypes.assign(127, UINT64_TAG);
    c.scalars.uintValues.assign(127, 1);
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "1016");

    c.kernelName = "noop126";
    c.enableL2 = true;
    c.scalars.dtypes.assign(42, UINT64_TAG);
    c.scalars.uintValues.assign(42, 1);
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(TraceValue("rtKernelLaunch", "argsSize"), "1008");

    // The name stays at noop126 because the refusal comes before the kernel is looked up.
    c.scalars.dtypes.assign(43, UINT64_TAG);
    c.scalars.uintValues.assign(43, 1);
    EXPECT_EQ(WriteAndRun(c), "rtKernelLaunch arg size out of limit");
    EXPECT_EQ(CallCount("rtDevBinaryRegister"), 0u) << "refused before anything is registered";
    ExpectCleanedUp();
}

// The default kernel noop2 takes two slots, here filled by two outputs. Which call comes first is
// checked, since the scheduler has to be chosen before the device is set.
TEST_F(RunArgumentBlock, VectorCoreSelectsTheTaskSchedulerFirst)
{
    Case c;
    c.outputSizes = {8, 8};
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(TraceCalls().at(0), "rtSetDevice");
    EXPECT_EQ(CallCount("rtSetTSDevice"), 0u);
    c.vectorCore = true;
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(TraceCalls().at(0), "rtSetTSDevice");
    EXPECT_EQ(TraceCalls().at(1), "rtSetDevice");
}

// A magic name that is not recognised does not fail the run; it falls back to the number shown in
// the last case.
TEST_F(RunArgumentBlock, BinaryRecordCarriesTheMagicNumberVersionAndLength)
{
    const struct {
        const char* name;
        const char* number;
    } cases[] = {
        {"RT_DEV_BINARY_MAGIC_ELF_AIVEC", "0x41415246"},
        {"FFTS_BINARY_MAGIC_ELF_MIX_AIV", "0x41494343"},
        {"no such magic", "0x43554245"},
    };
    for (const auto& magic : cases) {
        SCOPED_TRACE(magic.name);
        Case c;
        c.magic = magic.name;
        c.outputSizes = {8, 8};
        ASSERT_EQ(WriteAndRun(c), "");
        EXPECT_EQ(TraceValue("rtDevBinaryRegister", "magic"), magic.number);
        EXPECT_EQ(TraceValue("rtDevBinaryRegister", "version"), "0");
        // The length must be that of the object on disk, as the simulator is handed the whole
        // file.
        EXPECT_EQ(TraceValue("rtDevBinaryRegister", "length"),
                  std::to_string(std::filesystem::file_size("kernel_meta/case.o")));
    }
}

// The stream is needed by the launch itself, so it must not depend on there being a workspace or a
// flow table to prepare.
TEST_F(RunArgumentBlock, StreamIsCreatedWithoutWorkspacesOrFlowTables)
{
    Case c;
    c.outputSizes = {8, 8};
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(CallCount("rtStreamCreate"), 1u);
    EXPECT_EQ(CallCount("rtMalloc"), 2u) << "the two outputs only";
    EXPECT_EQ(TraceValue("rtKernelLaunch", "stream"), "s1");
}

class RunInputStaging : public layer_test::RunCaseTest {};

// The list's 16 bytes are room for two addresses, which go to a and b. The descriptor keeps its 16
// bytes of payload, and its first 8 bytes become the address of c16. The fillers 0x33 and 0x77 are
// there to be overwritten; if one stayed, the kernel would follow it as an address.
TEST_F(RunInputStaging, KernelFollowsTheAddressesInListAndDescriptor)
{
    const std::string a = Ramp(40, 10);
    const std::string b = Ramp(8, 100);
    const std::string descriptor = std::string(8, '\x77') + Ramp(16, 50);
    const std::string c16 = Ramp(16, 200);
    const std::string tensor = "\x01\x02\x03\x04";
    Case c;
    c.kernelName = "gather";
    c.inputs = {{TYPE_TENSOR_ADDR_LIST, std::string(16, '\x33')}, {TYPE_TENSOR_ADDR, a}, {TYPE_TENSOR_ADDR, b},
                {TYPE_DESC_TENSOR, descriptor},  {TYPE_TENSOR_ADDR, c16},           {TYPE_TENSOR, tensor}};
    // The sum of what the kernel gathers: 40 + 8 + 16 + 16 + 4 bytes.
    c.outputSizes = {84};
    ASSERT_EQ(WriteAndRun(c), "");
    // Reading the data back through the patched addresses shows that each one reached the right
    // place, which the slots alone cannot tell.
    EXPECT_EQ(Output(0), a + b + c16 + descriptor.substr(8) + tensor);
    EXPECT_EQ(LaunchSlots().size(), 4u) << "list, descriptor, tensor and output; the address inputs have none";
    EXPECT_EQ(CallCount("rtMallocHost"), 7u) << "three inputs, three address inputs, one output";
    ExpectCleanedUp();
}

// The kernel hands the descriptor back as it found it, so the output shows exactly what was
// staged.
TEST_F(RunInputStaging, DescriptorWithoutAddressInputIsStagedUnchanged)
{
    const std::string descriptor = Ramp(32, 9);
    Case c;
    c.kernelName = "peek32";
    c.inputs = {{TYPE_DESC_TENSOR, descriptor}};
    c.outputSizes = {32};
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(Output(0), descriptor);

    // A second address input behind the descriptor is not taken; its first 8 bytes still change.
    c.inputs = {{TYPE_DESC_TENSOR, descriptor}, {TYPE_TENSOR_ADDR, Ramp(8)}, {TYPE_TENSOR_ADDR, Ramp(8)}};
    ASSERT_EQ(WriteAndRun(c), "");
    // The address itself is not predictable, so the test asks just for a change in the first 8
    // bytes and for the other 24 to be intact.
    EXPECT_NE(Output(0).substr(0, 8), descriptor.substr(0, 8));
    EXPECT_EQ(Output(0).substr(8), descriptor.substr(8));
    EXPECT_EQ(CallCount("rtMallocHost"), 3u) << "descriptor, one address input, output";
}

// Both lists fail in the middle of the staging, when buffers have already been taken. The 16-byte
// list has room for two addresses and is given three; the 4-byte descriptor cannot hold even one.
TEST_F(RunInputStaging, BrokenInputListsAreRefusedAfterTheCleanup)
{
    const struct {
        const char* name;
        std::vector<CaseInput> inputs;
        const char* message;
    } cases[] = {
        {"more addresses than the list holds",
         {{TYPE_TENSOR_ADDR_LIST, Ramp(16)}, {TYPE_TENSOR_ADDR, Ramp(8)}, {TYPE_TENSOR_ADDR, Ramp(8)},
          {TYPE_TENSOR_ADDR, Ramp(8)}},
         "TensorAddr Malloc error."},
        {"descriptor too short for an address",
         {{TYPE_DESC_TENSOR, Ramp(4)}, {TYPE_TENSOR_ADDR, Ramp(8)}},
         "descriptor tensor at input 0 holds 4 bytes, too few for the 8-byte address of the address input behind it"},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        Case c;
        c.inputs = broken.inputs;
        c.outputSizes = {8};
        EXPECT_EQ(WriteAndRun(c), broken.message);
        // Equal call counts cover the buffers of inputs that were staged before the broken one was
        // reached.
        EXPECT_EQ(CallCount("rtFree"), CallCount("rtMalloc")) << "every device buffer is returned";
        EXPECT_EQ(CallCount("rtFreeHost"), CallCount("rtMallocHost")) << "every host buffer is returned";
        ExpectCleanedUp();
    }
}

// An empty input and an empty output still take a slot each, so the kernel's argument positions do
// not depend on the sizes.
TEST_F(RunInputStaging, EmptyTensorsAreStagedAndCopiedBack)
{
    Case c;
    c.kernelName = "noop2";
    c.inputs = {{TYPE_TENSOR, ""}};
    c.outputSizes = {0};
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(Output(0), "");
    EXPECT_EQ(LaunchSlots().size(), 2u);
    ExpectCleanedUp();
}

TEST_F(RunInputStaging, AbsurdSizeIsRefusedBeforeAnyHostBuffer)
{
    Case c;
    c.outputSizes = {8, 8};
    // The descriptor and object are written so that the refusal can come from nothing but the
    // size. Run would derive the sizes from the real bytes, so the entry point is called directly.
    WriteCase(c);
    // The size claims a terabyte; the caller's 8 bytes are never read.
    const std::string input(8, 'x');
    const void* inputData[] = {input.data()};
    const uint64_t inputSizes[] = {uint64_t{1} << 40};
    const uint32_t kinds[] = {TYPE_TENSOR};
    // The first entry counts the inputs and the second the outputs; with no outputs their size and
    // data arrays may be null.
    const uint32_t ioNum[] = {1, 0};
    BuildBinPath("./kernel_meta/case");
    SaveTensorVarList(kinds, 1);
    // More than the bounds-checked copies take: refused before any host buffer is asked for.
    EXPECT_EQ(RunRaw([&] { InitAndReadAndExecute(inputSizes, nullptr, ioNum, inputData, nullptr); }),
              "input 0 of 1099511627776 bytes is larger than the 2147483647 bytes that the staging can copy");
    EXPECT_EQ(CallCount("rtMallocHost"), 0u);
    ExpectCleanedUp();
}

class RunOutputs : public layer_test::RunCaseTest {};

// The device buffer is 32 bytes larger than the data, 132 for 100, and the clearing covers the
// extra bytes too. The kernel writes neither output, so what comes back is what the buffers held
// before the launch.
TEST_F(RunOutputs, InitFlagClearsTheDeviceBuffer)
{
    Case c;
    c.kernelName = "noop2";
    c.outputSizes = {100, 100};
    c.outputInit = {1, 0};
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(Output(0), std::string(100, '\0'));
    EXPECT_EQ(Output(1), std::string(100, '\xA5')) << "without the flag the kernel sees the device's fill";
    // TraceValue reads the first rtMalloc of the run, which is the first output, as the case has
    // no inputs.
    EXPECT_EQ(TraceValue("rtMalloc", "size"), "132");
    EXPECT_EQ(CallCount("rtMemset"), 1u);
    EXPECT_EQ(TraceValue("rtMemset", "count"), "132");
}

// The device buffer is larger than the output, so a kernel can write behind the data there; those
// bytes must not reach the caller.
TEST_F(RunOutputs, OnlyTheDataSizeIsCopiedBack)
{
    Case c;
    c.kernelName = "tailwrite";
    c.scalars = {{UINT64_TAG}, {100}, {}, {}};
    c.outputSizes = {100};
    ASSERT_EQ(WriteAndRun(c), "");  // the fixture checks the caller's bytes behind the 100
    EXPECT_EQ(Output(0), std::string(100, '\x11'));
}

TEST_F(RunOutputs, OutputWhoseDeviceSizeWouldWrapIsRefused)
{
    Case c;
    c.outputSizes = {8};
    WriteCase(c);
    // Only the size is examined; the 8-byte buffer is never touched.
    std::string buffer(8, '\0');
    void* outputData[] = {buffer.data()};
    // This is 2^32 - 32. With the 32 extra bytes the device size would be exactly 2^32, which is 0
    // in 32 bits, so the output has to be refused before that sum is used.
    const uint64_t outputSizes[] = {4294967264u};
    const uint32_t init[] = {0};
    const uint32_t ioNum[] = {0, 1};
    BuildBinPath("./kernel_meta/case");
    SaveOutputNeedInitList(init, 1);
    const std::string message =
        RunRaw([&] { InitAndReadAndExecute(nullptr, outputSizes, ioNum, nullptr, outputData); });
    EXPECT_EQ(message.rfind("output 0 of 4294967264 bytes is too large", 0), 0u) << message;
    EXPECT_EQ(CallCount("rtMallocHost"), 0u);
    ExpectCleanedUp();
}

// The counts given to the entry point and the lists staged earlier come from separate calls, so
// nothing but this check keeps a loop from reading past the end of a list.
TEST_F(RunOutputs, CountsBeyondTheStagedListsAreRefused)
{
    Case c;
    c.outputSizes = {8, 8};
    WriteCase(c);
    std::string bytes(16, '\0');
    // Inputs and outputs share one 16-byte buffer, which does no harm because every case is
    // refused before any data is copied.
    void* outputData[] = {bytes.data(), bytes.data() + 8};
    const void* inputData[] = {bytes.data(), bytes.data() + 8};
    const uint64_t sizes[] = {8, 8};
    const struct {
        const char* name;
        std::function<void()> stage;
        uint32_t ioNum[2];
        const char* message;
    } cases[] = {
        {"inputs beyond the kinds",
         [] {
             const uint32_t kinds[] = {TYPE_TENSOR};
             SaveTensorVarList(kinds, 1);
         },
         {2, 0},
         "input count 2 exceeds the 1 staged input kinds"},
        {"outputs beyond the init flags",
         [] {
             const uint32_t flags[] = {1};
             SaveOutputNeedInitList(flags, 1);
         },
         {0, 2},
         "output count 2 exceeds the 1 staged output init flags"},
        {"flow tables not staged again after a run",
         [&] {
             const uint64_t tableSizes[] = {8};
             void* tableData[] = {bytes.data()};
             SaveFlowTableTensor(1, tableSizes, tableData);
             // Afterwards the count is still 1 but no table is left, which is the state of a
             // caller that starts a second run without staging its tables again.
             CleanAfterRun();  // keeps the count, empties the tables
         },
         {0, 0},
         "flow table count 1 exceeds the 0 staged flow tables"},
    };
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        BuildBinPath("./kernel_meta/case");
        // The flow-table count survives a cleanup, so it is set back to 0 before each case; a
        // leftover count could raise a different message.
        SaveFlowTableTensor(0, nullptr, nullptr);
        broken.stage();
        EXPECT_EQ(RunRaw([&] { InitAndReadAndExecute(sizes, sizes, broken.ioNum, inputData, outputData); }),
                  broken.message);
        ExpectCleanedUp();
    }
}

// The representative case: every runtime call that a run makes.
Case Representative()
{
    Case c;
    c.kernelName = "rep";
    c.vectorCore = true;
    c.intercoreSync = 1;
    // The zeros in the list and in the descriptor are placeholders: the list gets two addresses
    // and the descriptor one, from the address inputs behind each.
    c.inputs = {{TYPE_TENSOR, "\x01\x02\x03\x04"},    {TYPE_TENSOR_ADDR_LIST, std::string(16, '\0')},
                {TYPE_TENSOR_ADDR, Ramp(8, 10)},      {TYPE_TENSOR_ADDR, Ramp(8, 20)},
                {TYPE_DESC_TENSOR, std::string(16, '\0')}, {TYPE_TENSOR_ADDR, Ramp(8, 30)}};
    c.scalars = {{UINT32_TAG}, {100}, {}, {}};
    c.outputSizes = {4, 24};
    c.outputInit = {1, 0};
    c.flowTables = {"\x10\x20\x30\x40"};
    c.workspaces = {64, 128};
    // The dump is on and takes workspace 1, the one of 128 bytes, so that its host buffer and its
    // copy are among the calls that can fail.
    c.dumpPrint = true;
    c.printSpaceIndex = 1;
    return c;
}

void ExpectRepresentativeResults(const std::string& out0, const std::string& out1)
{
    // Each byte is the sum of tensor, flow table and scalar: 0x01 + 0x10 + 100 (0x64) = 0x75. A
    // wrong value in one of the three shows up here.
    EXPECT_EQ(out0, "\x75\x86\x97\xA8");
    // The 24 bytes are the contents of the three address inputs, read through the list and then
    // the descriptor.
    EXPECT_EQ(out1, Ramp(8, 10) + Ramp(8, 20) + Ramp(8, 30));
    EXPECT_EQ(qel_test::ReadFile("case_workspace.data"), Ramp(128));
}

// The failing runtime calls of the representative case, in call order, with the message of each.
const std::vector<std::pair<std::string, std::string>>& RepresentativeCalls()
{
    // A failure message quotes the call as it is written in the layer, so renaming a variable or
    // changing an argument there means changing these texts.
    static const std::string inputHost = "rtMallocHost(&g_inputHost.back(), num, KPE)";
    static const std::string inputDevice = "rtMalloc(&g_inputDevice.back(), num, RT_MEMORY_HBM, KPE)";
    static const std::string inputCopy =
        "rtMemcpy(g_inputDevice.back(), num, g_inputHost.back(), num, RT_MEMCPY_HOST_TO_DEVICE)";
    static const std::string addrHost = "rtMallocHost(&g_inputHostAddr.back(), num, KPE)";
    static const std::string addrDevice = "rtMalloc(&g_inputDeviceAddr.back(), num, RT_MEMORY_HBM, KPE)";
    static const std::string addrCopy =
        "rtMemcpy(g_inputDeviceAddr.back(), num, g_inputHostAddr.back(), num, RT_MEMCPY_HOST_TO_DEVICE)";
    static const std::string outputHost = "rtMallocHost(&g_outputHost[i], outputDataSize[i], KPE)";
    static const std::string outputDevice = "rtMalloc(&g_outputDevice[i], outputMallocSize, RT_MEMORY_HBM, KPE)";
    static const std::string workspace = "rtMalloc(&g_workspaceDevice.back(), size, RT_MEMORY_HBM, KPE)";
    static const std::string outputBack =
        "rtMemcpy(outputData[i], outputDataSize[i], g_outputDevice[i], outputDataSize[i], RT_MEMCPY_DEVICE_TO_HOST)";
    // The order is part of the expectation. A list or descriptor takes its host buffer first, then
    // its address inputs are staged completely, and only then is it copied to the device, because
    // the device addresses must already be in the host image.
    static const std::vector<std::pair<std::string, std::string>> calls = {
        {"rtSetTSDevice", "rtSetTSDevice(1)"},
        {"rtSetDevice", "rtSetDevice(DEVICE_IDX)"},
        // the tensor
        {"rtMallocHost", inputHost}, {"rtMalloc", inputDevice}, {"rtMemcpy", inputCopy},
        // the list and its two address inputs
        {"rtMallocHost", inputHost},
        {"rtMallocHost", addrHost}, {"rtMalloc", addrDevice}, {"rtMemcpy", addrCopy},
        {"rtMallocHost", addrHost}, {"rtMalloc", addrDevice}, {"rtMemcpy", addrCopy},
        {"rtMalloc", inputDevice}, {"rtMemcpy", inputCopy},
        // the descriptor and its address input
        {"rtMallocHost", inputHost},
        {"rtMallocHost", addrHost}, {"rtMalloc", addrDevice}, {"rtMemcpy", addrCopy},
        {"rtMalloc", inputDevice}, {"rtMemcpy", inputCopy},
        // two outputs, the first one cleared
        {"rtMallocHost", outputHost}, {"rtMalloc", outputDevice},
        {"rtMemset", "rtMemset(g_outputDevice[i], outputMallocSize, 0, outputMallocSize)"},
        {"rtMallocHost", outputHost}, {"rtMalloc", outputDevice},
        // the flow table
        {"rtMallocHost", "rtMallocHost(&g_flowTableHost[i], g_flowTableSize[i], KPE)"},
        {"rtMalloc", "rtMalloc(&g_flowTableDevice[i], g_flowTableSize[i], RT_MEMORY_HBM, KPE)"},
        {"rtMemcpy", "rtMemcpy(g_flowTableDevice[i], g_flowTableSize[i], g_flowTableHost[i], g_flowTableSize[i], "
                     "RT_MEMCPY_HOST_TO_DEVICE)"},
        // stream and workspaces
        {"rtStreamCreate", "rtStreamCreate(&g_stream, priority)"},
        {"rtMalloc", workspace}, {"rtMalloc", workspace},
        // argument block, registration, launch
        {"rtGetC2cCtrlAddr", "rtGetC2cCtrlAddr(&modeAddr, &len)"},
        {"rtDevBinaryRegister", "rtDevBinaryRegister(&binary, &binHandle)"},
        {"rtFunctionRegister", "rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), "
                               "kernel.kernelName_.c_str(), kernel.kernelName_.c_str(), 0)"},
        {"rtKernelLaunch", "rtKernelLaunch(kernel.kernelName_.c_str(), kernel.blockDim_, g_args.data(), argsSize, "
                           "nullptr, g_stream)"},
        {"rtStreamSynchronize", "rtStreamSynchronize(g_stream)"},
        // the dump and the outputs
        {"rtMallocHost", "rtMallocHost(&g_workspaceHost.back(), workspaceShape, KPE)"},
        {"rtMemcpy", "rtMemcpy(g_workspaceHost.back(), workspaceShape, g_workspaceDevice[g_printSpaceIndex], "
                     "workspaceShape, RT_MEMCPY_DEVICE_TO_HOST)"},
        {"rtMemcpy", outputBack}, {"rtMemcpy", outputBack},
    };
    return calls;
}

bool IsCleanupCall(const std::string& call)
{
    // Cleanup calls are kept apart because a failure of theirs does not fail the run, so they have
    // no message in the list above.
    return call == "rtFree" || call == "rtFreeHost" || call == "rtStreamDestroy" || call == "rtDevBinaryUnRegister" ||
           call == "rtDeviceReset";
}

class RunFailureInjection : public layer_test::RunCaseTest {};

// The injection test takes its positions from the list, so the list must match the calls really
// made. A call added to the layer but not to the list fails here instead of going untested.
TEST_F(RunFailureInjection, RepresentativeCaseMakesTheListedCalls)
{
    WriteCase(Representative());
    ASSERT_EQ(Run(Representative()), "");
    ExpectRepresentativeResults(Output(0), Output(1));
    Strings made;
    for (const std::string& call : TraceCalls()) {
        if (!IsCleanupCall(call)) {
            made.push_back(call);
        }
    }
    Strings listed;
    for (const auto& call : RepresentativeCalls()) {
        listed.push_back(call.first);
    }
    EXPECT_EQ(made, listed);
    ExpectCleanedUp();
}

TEST_F(RunFailureInjection, CleanupReturnsEverythingInItsOrder)
{
    ASSERT_EQ(WriteAndRun(Representative()), "");
    // Device buffers are named in allocation order: the tensor d1, the list's address inputs d2 and
    // d3 before the list d4, the descriptor's address input d5 before it d6, the outputs d7 and d8,
    // the flow table d9, the workspaces d10 and d11; host buffers likewise, the dump's last.
    Strings cleanup;
    // A trace line holds the call, its arguments and, after " -> ", its result. The result is cut
    // off so that just the call and its handle are compared.
    for (const std::string& line : Trace()) {
        const std::string call = line.substr(0, line.find(' '));
        if (IsCleanupCall(call)) {
            cleanup.push_back(line.substr(0, line.find(" -> ")));
        }
    }
    // The stream goes first, before the buffers that its work may use. The binary is unregistered
    // after all the buffers, and the device reset comes last because the other calls still need
    // the device.
    EXPECT_EQ(cleanup, (Strings{"rtStreamDestroy stream=s1",
                                // inputs, outputs, address inputs, flow tables, workspaces
                                "rtFree ptr=d1", "rtFree ptr=d4", "rtFree ptr=d6", "rtFree ptr=d7", "rtFree ptr=d8",
                                "rtFree ptr=d2", "rtFree ptr=d3", "rtFree ptr=d5", "rtFree ptr=d9",
                                "rtFree ptr=d10", "rtFree ptr=d11",
                                // the same order on the host, then the dumped print workspace
                                "rtFreeHost ptr=h1", "rtFreeHost ptr=h2", "rtFreeHost ptr=h5", "rtFreeHost ptr=h7",
                                "rtFreeHost ptr=h8", "rtFreeHost ptr=h3", "rtFreeHost ptr=h4", "rtFreeHost ptr=h6",
                                "rtFreeHost ptr=h9", "rtFreeHost ptr=h10",
                                "rtDevBinaryUnRegister handle=b1", "rtDeviceReset device=0"}));
    ExpectCleanedUp();
}

// Each entry of the list is made to fail once, and each failure is followed by a normal run in the
// same process, so state left over from a failed run would be noticed.
TEST_F(RunFailureInjection, EveryFailingCallCleansUpAndTheNextRunSucceeds)
{
    const Case c = Representative();
    WriteCase(c);
    std::map<std::string, int> position;
    for (const auto& [call, text] : RepresentativeCalls()) {
        // Positions are counted per call name, not over the whole list: the second rtMalloc
        // belongs to the list's first address input, so its spec is rtMalloc:2 and the expected
        // text is the one for that buffer.
        const int n = ++position[call];
        const std::string spec = call + ":" + std::to_string(n);
        SCOPED_TRACE(spec);
        InjectFailure(spec);
        // 107000 is the status of an injected failure whose spec names none.
        EXPECT_EQ(Run(c), text + " failed, errorCode=107000");
        EXPECT_EQ(CallCount("rtFree"), CallCount("rtMalloc")) << "null entries are passed to rtFree as well";
        // The reset must happen even when the failing call is rtSetDevice or comes before it, and
        // it must not happen twice.
        EXPECT_EQ(CallCount("rtDeviceReset"), 1u);
        ExpectCleanedUp();

        // The injection stays in force until it is cleared, so the second run would fail at the
        // same place without this line.
        InjectFailure("");
        ASSERT_EQ(Run(c), "") << "a run after the failure must behave like a first run";
        ExpectRepresentativeResults(Output(0), Output(1));
        // The removal succeeds only if the run wrote its dump, and it keeps that dump from passing
        // for the one of a later run.
        ASSERT_EQ(std::remove("case_workspace.data"), 0);
    }
}

// The third field of the spec is the status to return. -7 would appear as a large positive number
// if it were printed as unsigned.
TEST_F(RunFailureInjection, StatusIsWrittenInSignedDecimal)
{
    Case c;
    c.outputSizes = {8, 8};
    WriteCase(c);
    InjectFailure("rtSetDevice:1:-7");
    EXPECT_EQ(Run(c), "rtSetDevice(DEVICE_IDX) failed, errorCode=-7");
    InjectFailure("rtStreamSynchronize:1:507011");
    EXPECT_EQ(Run(c), "rtStreamSynchronize(g_stream) failed, errorCode=507011");
}

TEST_F(RunFailureInjection, TheRuntimesReasonIsTakenBeforeTheCleanupsCallsReplaceIt)
{
    const std::string input = Ramp(64, 3);
    std::string output(64, '\0');
    const uint64_t sizes[] = {64};
    const void* inputData[] = {input.data()};
    void* outputData[] = {output.data()};
    const uint32_t ioNum[] = {1, 1};
    const uint32_t kinds[] = {TYPE_TENSOR};
    const uint32_t dtypes[] = {UINT64_TAG};
    const uint64_t values[] = {64};
    const uint32_t init[] = {0};
    BuildBinPath(LAYER_KERNEL_DIR "/layer_kernels");
    SaveTensorVarList(kinds, 1);
    SaveInputScalarValueUint(values, 1);
    SaveInputScalarValue(dtypes, 1);
    SaveOutputNeedInitList(init, 1);
    // The first rtMalloc is for the input, so the second is the output's device buffer.
    InjectFailure("rtMalloc:2");
    int status = 0;
    // The variant without exceptions reports through its return value, so RunRaw sees no fatal
    // message and the status has to be checked separately.
    EXPECT_EQ(RunRaw([&] { status = InitAndReadAndExecuteNoThrow(sizes, sizes, ioNum, inputData, outputData); }), "");
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(QelLastErrorMessage(),
                 "rtMalloc(&g_outputDevice[i], outputMallocSize, RT_MEMORY_HBM, KPE) failed, errorCode=107000");
    // The reason is kept apart from the message. The cleanup makes further runtime calls that
    // succeed, so a reason fetched after it would no longer describe the failed allocation.
    EXPECT_STREQ(QelLastErrorReason(), "injected by QEL_SIM_FAIL=rtMalloc:2");
    EXPECT_STREQ(QelLastErrorStatusName(), "INJECTED");
    // The cleanup's own calls came after the failed one and succeeded.
    EXPECT_GT(CallCount("rtFree"), 0u);
    EXPECT_EQ(std::string(QelLastError()).find("injected"), std::string::npos) << "the fatal text stays as it is";
    ExpectCleanedUp();
}

// When a cleanup call fails, the results have already been copied back, so the run still counts as
// successful.
TEST_F(RunFailureInjection, CleanupStatusesAreIgnored)
{
    const Case c = Representative();
    WriteCase(c);
    for (const char* spec : {"rtFree:1", "rtFreeHost:1", "rtStreamDestroy:1", "rtDevBinaryUnRegister:1",
                             "rtDeviceReset:1"}) {
        SCOPED_TRACE(spec);
        InjectFailure(spec);
        EXPECT_EQ(Run(c), "");
        ExpectRepresentativeResults(Output(0), Output(1));
        // ExpectCleanedUp is not used here: it also demands that nothing is live in the simulator,
        // which cannot be asked after a release that failed. The layer's own state must be clean
        // all the same.
        EXPECT_TRUE(InspectRunState().IsClean());
    }
}

// The launch only queues the kernel, so a trap shows up when the stream is waited for, and the
// message names that call and not the launch.
TEST_F(RunFailureInjection, KernelFailureIsReportedBySynchronize)
{
    Case c;
    c.kernelName = "trap";
    c.outputSizes = {8, 8};
    EXPECT_EQ(WriteAndRun(c),
              "rtStreamSynchronize(g_stream) failed, errorCode=" + std::to_string(QEL_SIM_ERROR_KERNEL_TRAP));
    ExpectCleanedUp();
}

class RunDescriptorAndObject : public layer_test::RunCaseTest {};

// Replaces the descriptor of the case with `text`.
void WriteDescriptor(const std::string& text) { qel_test::WriteFile("kernel_meta/case.json", text); }

TEST_F(RunDescriptorAndObject, EveryErrorCleansUpAndTheNextRunSucceeds)
{
    const struct {
        const char* name;
        // Runs after WriteCase has put down a good descriptor and object, and damages one of them.
        std::function<void()> breakCase;
        std::string message;
    } cases[] = {
        {"no descriptor", [] { std::remove("kernel_meta/case.json"); },
         "json file does not exist: ./kernel_meta/case.json"},
        {"descriptor that cannot be opened",
         [] {
             std::remove("kernel_meta/case.json");
             // A directory under the file's name exists but cannot be read as a file. Unlike
             // removed permissions, this also works for a user who may read everything.
             mkdir("kernel_meta/case.json", 0755);
         },
         "json file open failed."},
        {"workspace block without size line", [] { WriteDescriptor("\"workspace\": {\n\"num\": 1,\n}\n"); },
         "json error, cannot find workspace number!"},
        {"zero workspace size", [] { WriteDescriptor("\"workspace\": {\n\"num\": 1,\n\"size\": 0\n}\n"); },
         "json error, get zero workspace size!"},
        {"too many workspaces", [] { WriteDescriptor("\"workspace\": {\n\"num\": 200,\n\"size\": [\n"); },
         "json error, get 128 more numWorkspace!"},
        {"too few workspace sizes", [] { WriteDescriptor("\"workspace\": {\n\"num\": 3,\n\"size\": [\n8,\n"); },
         "json error, not enough workspace is defined!"},
        {"no object", [] { std::remove("kernel_meta/case.o"); }, "file:./kernel_meta/case.o does not exist!"},
        {"object that cannot be opened",
         [] {
             std::remove("kernel_meta/case.o");
             mkdir("kernel_meta/case.o", 0755);
         },
         "file:./kernel_meta/case.o open failed!"},
        {"empty object", [] { qel_test::WriteFile("kernel_meta/case.o", ""); }, "file size too large or less then 0!"},
        {"object above 32 MiB", [] { qel_test::WriteFile("kernel_meta/case.o", std::string(33554433, 'x')); },
         "file size too large or less then 0!"},
        {"object that is not a kernel", [] { qel_test::WriteFile("kernel_meta/case.o", "not an ELF object"); },
         "rtDevBinaryRegister(&binary, &binHandle) failed, errorCode=" +
             std::to_string(QEL_SIM_ERROR_BAD_BINARY)},
        {"unknown kernel function",
         [] {
             std::string json = qel_test::ReadFile("kernel_meta/case.json");
             // The 7 characters replaced are the name with its two quotes, so no other text that
             // contains noop2 can be hit.
             json.replace(json.find("\"noop2\""), 7, "\"absent\"");
             WriteDescriptor(json);
         },
         "rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), kernel.kernelName_.c_str(), "
         "kernel.kernelName_.c_str(), 0) failed, errorCode=" +
             std::to_string(QEL_SIM_ERROR_UNKNOWN_FUNCTION)},
    };
    Case c;
    c.outputSizes = {8, 8};
    for (const auto& broken : cases) {
        SCOPED_TRACE(broken.name);
        WriteCase(c);
        broken.breakCase();
        EXPECT_EQ(Run(c), broken.message);
        ExpectCleanedUp();
        // Some cases leave a directory where a file belongs, and WriteCase could not write over
        // it, so the whole folder is removed before the good case is written again.
        std::filesystem::remove_all("kernel_meta");
        WriteCase(c);
        EXPECT_EQ(Run(c), "");
    }
}

class RunPrintDump : public layer_test::RunCaseTest {
protected:
    // The two workspaces fill the kernel's two slots. Their sizes differ, so a dump of the wrong
    // one would already show in its length.
    static Case PatternCase()
    {
        Case c;
        c.kernelName = "pattern";
        c.workspaces = {1024, 4096};
        c.dumpPrint = true;
        c.printSpaceIndex = 1;
        return c;
    }
    static std::string ExpectedWorkspace()
    {
        // The kernel fills just the first half; the rest keeps the device's fill byte, which shows
        // that the dump covers the whole workspace and not just the written part.
        std::string bytes(4096, '\xA5');
        for (size_t i = 0; i < 2048; ++i) {
            // The value wraps at 256: for i = 37, 37 * 7 + 3 = 262 is stored as 6.
            bytes[i] = static_cast<char>(i * 7 + 3);
        }
        return bytes;
    }
};

TEST_F(RunPrintDump, DumpIsTheDeviceWorkspaceByteForByte)
{
    // The new dump has 4096 bytes, so the 10000 old ones must be cut off and not merely
    // overwritten from the start.
    qel_test::WriteFile("case_workspace.data", std::string(10000, 'x'));  // an older, longer dump
    ASSERT_EQ(WriteAndRun(PatternCase()), "");
    EXPECT_EQ(qel_test::ReadFile("case_workspace.data"), ExpectedWorkspace());
    // The dump takes its name from the last part of the binary path but is written to the working
    // directory, not beside the object.
    EXPECT_FALSE(qel_test::FileExists("kernel_meta/case_workspace.data"));
    ExpectCleanedUp();
}

// Without a slash in the path there is no directory to split off, and the descriptor, the object
// and the dump name must still come out right.
TEST_F(RunPrintDump, BinPathWithoutDirectoryNamesFilesInTheWorkingDirectory)
{
    Case c = PatternCase();
    WriteCase(c);
    std::filesystem::rename("kernel_meta/case.json", "case.json");
    std::filesystem::rename("kernel_meta/case.o", "case.o");
    c.binPath = "case";
    ASSERT_EQ(Run(c), "");
    EXPECT_EQ(qel_test::ReadFile("case_workspace.data"), ExpectedWorkspace());
}

TEST_F(RunPrintDump, NoDumpWithoutTheSwitchOrForAnIndexOutsideTheWorkspaces)
{
    Case c = PatternCase();
    c.dumpPrint = false;
    ASSERT_EQ(WriteAndRun(c), "");
    // The case has no inputs or outputs, so the dump would be the one thing to ask for a host
    // buffer, and a count of 0 shows that it was skipped.
    EXPECT_EQ(CallCount("rtMallocHost"), 0u);
    c.dumpPrint = true;
    // With two workspaces the valid indexes are 0 and 1. An index outside them skips the dump
    // without failing the run.
    c.printSpaceIndex = 2;
    ASSERT_EQ(WriteAndRun(c), "");
    EXPECT_EQ(CallCount("rtMallocHost"), 0u);
    EXPECT_FALSE(qel_test::FileExists("case_workspace.data"));
}

TEST_F(RunPrintDump, UnwritableOrFailedDumpIsAFailure)
{
    // A directory under the dump's name makes the opening fail.
    ASSERT_EQ(mkdir("case_workspace.data", 0755), 0);
    EXPECT_EQ(WriteAndRun(PatternCase()), "WriteBinaryFile failed for workspace");
    ExpectCleanedUp();
    ASSERT_EQ(rmdir("case_workspace.data"), 0);

    // Opening succeeds, but the bytes cannot be written: no truncated dump may be left.
    ASSERT_EQ(symlink("/dev/full", "case_workspace.data"), 0);
    EXPECT_EQ(WriteAndRun(PatternCase()), "WriteBinaryFile failed for workspace");
    ExpectCleanedUp();
    struct stat info = {};
    // lstat looks at the link itself and not at its target, so its failure proves that the entry
    // in the working directory has been removed.
    EXPECT_NE(lstat("case_workspace.data", &info), 0);
}

class RunEndToEnd : public layer_test::RunCaseTest {};

TEST_F(RunEndToEnd, LogLinesOfARunInOrder)
{
    Case c;
    c.kernelName = "noop2";
    c.outputSizes = {8, 8};
    WriteCase(c);
    const std::string log = layer_test::StderrOf([&] { EXPECT_EQ(Run(c), ""); });
    // Each text starts at the "] " that ends the log prefix, so the changing part in front of it
    // is not compared. The size line is cut short because its number depends on the build.
    const Strings lines = {"] BuildBinPath ./kernel_meta/case\n",
                           "] parse json success: " + WorkDir() + "/kernel_meta/case.json\n",
                           "] file:./kernel_meta/case.o open successfully!\n",
                           "] file:./kernel_meta/case.o read succ, size is ",
                           "] runtime kernel start, kernelName: noop2\n",
                           "] runtime kernel finished.\n",
                           "] g_stream Free finished\n"};
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        // Searching on from the end of the last match enforces the order while still allowing
        // other lines in between.
        at = found + line.size();
    }
}

// With nothing staged or allocated there is no buffer to free and no stream to destroy, yet the
// device is still reset and the closing log line is still written.
TEST_F(RunEndToEnd, CleanupOfACleanStateOnlyResetsTheDevice)
{
    std::string log;
    EXPECT_EQ(RunRaw([&] { log = layer_test::StderrOf([] { CleanAfterRun(); }); }), "");
    EXPECT_EQ(TraceCalls(), (Strings{"rtDeviceReset"}));
    EXPECT_NE(log.find("] g_stream Free finished\n"), std::string::npos) << log;
    ExpectCleanedUp();
}

TEST_F(RunEndToEnd, CaseFromTheBuildsDescriptor)
{
    // The descriptor and object that qel_add_kernel wrote for the test kernels (function copy).
    const std::string input = Ramp(64, 3);
    std::string output(64, '\0');
    const uint64_t sizes[] = {64};
    const void* inputData[] = {input.data()};
    void* outputData[] = {output.data()};
    const uint32_t ioNum[] = {1, 1};
    const uint32_t kinds[] = {TYPE_TENSOR};
    const uint32_t dtypes[] = {UINT64_TAG};
    const uint64_t values[] = {64};
    const uint32_t init[] = {0};
    BuildBinPath(LAYER_KERNEL_DIR "/layer_kernels");
    SaveTensorVarList(kinds, 1);
    SaveInputScalarValueUint(values, 1);
    SaveInputScalarValue(dtypes, 1);
    SaveOutputNeedInitList(init, 1);
    // Starts at 1 so that the 0 expected below must come from the call itself.
    int status = 1;
    EXPECT_EQ(RunRaw([&] { status = InitAndReadAndExecuteNoThrow(sizes, sizes, ioNum, inputData, outputData); }), "");
    EXPECT_EQ(status, 0) << QelLastError();
    // The scalar 64 is the length the kernel copies, so the whole buffer must come back equal to
    // the input.
    EXPECT_EQ(output, input);
    ExpectCleanedUp();

    // A null count array is reported like any other failure, through the return value and the last
    // error, instead of being read.
    EXPECT_EQ(InitAndReadAndExecuteNoThrow(sizes, sizes, nullptr, inputData, outputData), 1);
    EXPECT_EQ(layer_test::FatalMessage(QelLastError()), "InitAndReadAndExecute: ioNum is null");
}

}  // namespace
