// The exported staging functions: each list call replaces its list with copies of the caller's
// elements, and the flow tables keep the caller's addresses, not their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layer.h"
#include "layer_test_util.h"

namespace {

using qel_profiling::InspectRunState;
using qel_profiling::RunStateView;

// One list-taking staging function: Save stages values through a caller array that is overwritten
// right after the call, Read returns what the run state holds.
struct ListStager {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which function it
    // belongs to.
    const char* name;
    std::function<void(const std::vector<uint64_t>&)> save;
    std::function<std::vector<uint64_t>(const RunStateView&)> read;
};

// T is named explicitly in the table below and must match the element type that fn reads. The
// tests can then pass plain uint64_t values for each list kind.
template <typename T>
std::function<void(const std::vector<uint64_t>&)> Saver(void (*fn)(const T*, uint32_t))
{
    return [fn](const std::vector<uint64_t>& values) {
        // Converts element by element, so 3 becomes 3.0 for a double list.
        std::vector<T> callerArray(values.begin(), values.end());
        fn(callerArray.data(), static_cast<uint32_t>(callerArray.size()));
        // 99 is in none of the staged inputs, so a run state that aliased this array could not
        // pass as a copy. The array is also destroyed when the lambda returns.
        std::fill(callerArray.begin(), callerArray.end(), static_cast<T>(99));
    };
}

// T is deduced from the member pointer. Converting back to uint64_t lets one comparison serve
// every list type, which holds only for small non-negative whole numbers.
template <typename T>
std::function<std::vector<uint64_t>(const RunStateView&)> Reader(std::vector<T> RunStateView::*member)
{
    return [member](const RunStateView& view) {
        const std::vector<T>& list = view.*member;
        return std::vector<uint64_t>(list.begin(), list.end());
    };
}

const std::vector<ListStager>& ListStagers()
{
    // Built once, on the first call. The field does not always share the function's name:
    // SaveInputScalarValue is read back from inputScalarDtype and SaveFtValue from ftScalarDtype.
    // SaveOutputNeedInitList has its own test because its flags collapse to bool, so {1, 2, 3}
    // would not read back unchanged.
    static const std::vector<ListStager> stagers = {
        {"SaveTensorVarList", Saver<uint32_t>(SaveTensorVarList), Reader(&RunStateView::tensorVarList)},
        {"SaveInputScalarValue", Saver<uint32_t>(SaveInputScalarValue), Reader(&RunStateView::inputScalarDtype)},
        {"SaveInputScalarValueUint", Saver<uint64_t>(SaveInputScalarValueUint),
         Reader(&RunStateView::inputScalarValueUint)},
        {"SaveInputScalarValueInt", Saver<int64_t>(SaveInputScalarValueInt),
         Reader(&RunStateView::inputScalarValueInt)},
        {"SaveInputScalarValueDouble", Saver<double>(SaveInputScalarValueDouble),
         Reader(&RunStateView::inputScalarValueDouble)},
        {"SaveFtValue", Saver<uint32_t>(SaveFtValue), Reader(&RunStateView::ftScalarDtype)},
        {"SaveFtValueUint", Saver<uint64_t>(SaveFtValueUint), Reader(&RunStateView::ftValueUint)},
        {"SaveFtValueInt", Saver<int64_t>(SaveFtValueInt), Reader(&RunStateView::ftValueInt)},
        {"SaveFtValueDouble", Saver<double>(SaveFtValueDouble), Reader(&RunStateView::ftValueDouble)},
    };
    return stagers;
}

using Values = std::vector<uint64_t>;

class StagingInterface : public layer_test::LayerTest {};

TEST_F(StagingInterface, EveryListCallReplacesAndCopies)
{
    for (const ListStager& stager : ListStagers()) {
        SCOPED_TRACE(stager.name);
        stager.save({1, 2, 3});
        EXPECT_EQ(stager.read(InspectRunState()), (Values{1, 2, 3}));
        // Shorter than the list before it, so appending would show as {1, 2, 3, 7} and overwriting
        // in place as {7, 2, 3}.
        stager.save({7});
        EXPECT_EQ(stager.read(InspectRunState()), (Values{7})) << "a second call must replace, not append";
        // The list still holds {7} here, so an ignored call would be noticed.
        stager.save({});
        EXPECT_TRUE(stager.read(InspectRunState()).empty()) << "count 0 must leave the list empty";
    }
}

TEST_F(StagingInterface, NullListStoresNothing)
{
    // The counts are non-zero on purpose: the null pointer alone must stop the read. The fixture's
    // cleanup has already emptied the lists, so this does not show what null does to a filled one.
    SaveTensorVarList(nullptr, 3);
    SaveInputScalarValueUint(nullptr, 2);
    SaveOutputNeedInitList(nullptr, 4);
    const RunStateView view = InspectRunState();
    EXPECT_TRUE(view.tensorVarList.empty());
    EXPECT_TRUE(view.inputScalarValueUint.empty());
    EXPECT_TRUE(view.outputNeedInitList.empty());
}

TEST_F(StagingInterface, OutputInitFlagsAreTrueWhenNonZero)
{
    // The 2 separates "non-zero" from "equal to 1".
    std::vector<uint32_t> flags = {0, 1, 2};
    SaveOutputNeedInitList(flags.data(), 3);
    // Clearing the caller's flags would turn the expected {false, true, true} into all false if
    // the run state still read them.
    flags.assign(3, 0);
    EXPECT_EQ(InspectRunState().outputNeedInitList, (std::vector<bool>{false, true, true}));
    const uint32_t one = 1;
    SaveOutputNeedInitList(&one, 1);
    EXPECT_EQ(InspectRunState().outputNeedInitList, (std::vector<bool>{true}));
}

TEST_F(StagingInterface, FlowTablesKeepTheCallersAddressesAndCopyTheSizes)
{
    std::vector<char> tableA(16, 'a');
    std::vector<char> tableB(8, 'b');
    std::vector<uint64_t> sizes = {16, 8};
    std::vector<void*> data = {tableA.data(), tableB.data()};
    SaveFlowTableTensor(2, sizes.data(), data.data());
    // Only the two outer arrays are overwritten; tableA and tableB stay alive, so the stored
    // addresses can still be compared with theirs.
    sizes.assign(2, 0);
    data.assign(2, nullptr);

    RunStateView view = InspectRunState();
    EXPECT_EQ(view.flowTableNum, 2u);
    EXPECT_EQ(view.flowTableSize, (std::vector<uint64_t>{16, 8}));
    EXPECT_EQ(view.flowTableData, (std::vector<void*>{tableA.data(), tableB.data()}));

    // Count 0 with null arrays is the same call the fixture uses to reset the tables before each
    // test.
    SaveFlowTableTensor(0, nullptr, nullptr);
    view = InspectRunState();
    EXPECT_EQ(view.flowTableNum, 0u);
    EXPECT_TRUE(view.flowTableSize.empty());
    EXPECT_TRUE(view.flowTableData.empty());
}

TEST_F(StagingInterface, BuildBinPathLogsAndKeepsThePathUnresolved)
{
    const std::string log = layer_test::StderrOf([] { BuildBinPath("./kernel_meta/add"); });
    // The head is checked in two pieces because the text between "[layer:" and "]" is left open.
    EXPECT_NE(log.find("[layer:"), std::string::npos) << log;
    EXPECT_NE(log.find("] BuildBinPath ./kernel_meta/add\n"), std::string::npos) << log;
    // The leading "./" must survive, despite the field's name.
    EXPECT_EQ(InspectRunState().binPathAbsolute, "./kernel_meta/add");
}

TEST_F(StagingInterface, CleanupEmptiesTheStagedListsAndKeepsTheSwitches)
{
    const uint32_t kinds[] = {0, 0};
    const uint64_t values[] = {5};
    const uint64_t sizes[] = {4};
    char table[4] = {};
    void* tables[] = {table};
    BuildBinPath("case");
    SaveTensorVarList(kinds, 2);
    SaveInputScalarValueUint(values, 1);
    SaveFlowTableTensor(1, sizes, tables);
    SaveEnableL2(true);
    SaveCoreTypeInfo(true);
    SaveDumpPrintInfo(true, 3);

    qel_profiling::CleanAfterRun();
    const RunStateView view = InspectRunState();
    // IsClean() has to hold although the path, flowTableNum and the switches below are still set,
    // so it must not depend on them.
    EXPECT_TRUE(view.IsClean());
    EXPECT_EQ(view.binPathAbsolute, "case");
    EXPECT_EQ(view.flowTableNum, 1u);
    EXPECT_TRUE(view.isEnableL2);
    EXPECT_TRUE(view.isVectorCore);
    EXPECT_TRUE(view.needDumpPrint);
    EXPECT_EQ(view.printSpaceIndex, 3u);
    // CleanAfterRun, which TearDown also calls, keeps these switches, so they are put back by hand
    // for whatever runs next in the process.
    SaveEnableL2(false);
    SaveCoreTypeInfo(false);
    SaveDumpPrintInfo(false, 0);
}

}  // namespace
