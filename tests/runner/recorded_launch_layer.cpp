// The recording stand-in for the launch layer and the printf analysis (see recorded_launch_layer.h).
// The __wrap_ functions take the place of the real ones through the linker's --wrap; __real_ names
// the real one.
#include "recorded_launch_layer.h"

#include <string>
#include <vector>

#include "qel_profiling.h"

namespace qel_test {
namespace {

// One record shared by the whole process. Each wrapper appends its name to `calls`, so call order
// builds up until the next reset, while the other fields hold only the latest call's arguments.
LaunchRecord g_record;
LaunchAction g_launchAction;
PrintfAction g_printfAction;
bool g_realLayer = false;

// Each outputData[i] must have room for outputSize[i] bytes. Sizes {2, 3} give "AA" and "BBB", so
// swapped or short outputs show up in the file contents.
void DefaultLaunch(const std::vector<uint64_t>& outputSize, void* const* outputData)
{
    for (size_t i = 0; i < outputSize.size(); ++i) {
        auto* out = static_cast<uint8_t*>(outputData[i]);
        for (uint64_t b = 0; b < outputSize[i]; ++b) {
            out[b] = static_cast<uint8_t>('A' + i);
        }
    }
}

template <typename T>
std::vector<T> Copy(const T* list, uint32_t count)
{
    // With a count of 0 the pointer is not touched, so it may be null; otherwise exactly `count`
    // elements must be readable.
    return count == 0 ? std::vector<T>() : std::vector<T>(list, list + count);
}

std::string Bytes(const void* data, uint64_t size)
{
    // The explicit length keeps zero bytes inside the data, which a plain C string conversion
    // would cut off.
    return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
}

}  // namespace

void ResetLaunchRecord()
{
    g_record = LaunchRecord();
    g_launchAction = DefaultLaunch;
    g_printfAction = [] {};
    g_realLayer = false;
}

// Refers to the live record, not a snapshot: later calls change what the reference shows and a
// reset empties it. Copy it to compare two runs.
const LaunchRecord& Recorded() { return g_record; }
void SetLaunchAction(LaunchAction action) { g_launchAction = std::move(action); }
void SetPrintfAction(PrintfAction action) { g_printfAction = std::move(action); }
void UseRealLayer(bool real) { g_realLayer = real; }

}  // namespace qel_test

using qel_test::Copy;
using qel_test::g_realLayer;
using qel_test::g_record;

extern "C" {

// C linkage keeps these names unmangled, as --wrap needs, but it also leaves parameter types out
// of the symbol. The linker cannot notice a signature that differs from the real function, so keep
// both declarations in step by hand.
void __real_BuildBinPath(const char* binPath);
void __real_SaveEnableL2(bool enable);
void __real_SaveCoreTypeInfo(bool isVectorCore);
void __real_SaveDumpPrintInfo(bool needDumpPrint, uint32_t printSpaceIndex);
void __real_SaveTensorVarList(const uint32_t* list, uint32_t count);
void __real_SaveInputScalarValueUint(const uint64_t* list, uint32_t count);
void __real_SaveInputScalarValueInt(const int64_t* list, uint32_t count);
void __real_SaveInputScalarValueDouble(const double* list, uint32_t count);
void __real_SaveInputScalarValue(const uint32_t* list, uint32_t count);
void __real_SaveFtValueUint(const uint64_t* list, uint32_t count);
void __real_SaveFtValueInt(const int64_t* list, uint32_t count);
void __real_SaveFtValueDouble(const double* list, uint32_t count);
void __real_SaveFtValue(const uint32_t* list, uint32_t count);
void __real_SaveFlowTableTensor(uint32_t count, const uint64_t* tableSizes, void* const* tableData);
void __real_SaveOutputNeedInitList(const uint32_t* list, uint32_t count);
void __real_InitAndReadAndExecute(const uint64_t* inputDataSize, const uint64_t* outputDataSize, const uint32_t* ioNum,
                                  const void* const* inputData, void* const* outputData);
void __real_PrintAnalysisValue(const std::string& kernelName, const std::string& printfFilePath,
                               bool isPrintfToScreen);

void __wrap_BuildBinPath(const char* binPath)
{
    // Logging comes before the call is passed on, so a call that throws in the real layer still
    // appears in the record.
    g_record.calls.push_back("BuildBinPath");
    g_record.binPath = binPath;
    if (g_realLayer) {
        __real_BuildBinPath(binPath);
    }
}

void __wrap_SaveEnableL2(bool enable)
{
    g_record.calls.push_back("SaveEnableL2");
    g_record.enableL2 = enable;
    if (g_realLayer) {
        __real_SaveEnableL2(enable);
    }
}

void __wrap_SaveCoreTypeInfo(bool isVectorCore)
{
    g_record.calls.push_back("SaveCoreTypeInfo");
    g_record.vectorCore = isVectorCore;
    if (g_realLayer) {
        __real_SaveCoreTypeInfo(isVectorCore);
    }
}

void __wrap_SaveDumpPrintInfo(bool needDumpPrint, uint32_t printSpaceIndex)
{
    g_record.calls.push_back("SaveDumpPrintInfo");
    g_record.dumpPrint = needDumpPrint;
    g_record.printSpaceIndex = printSpaceIndex;
    if (g_realLayer) {
        __real_SaveDumpPrintInfo(needDumpPrint, printSpaceIndex);
    }
}

// The list-taking staging calls all have one shape: log, copy `count` elements, pass on.
#define QEL_RECORD_LIST(Name, Type, field)                  \
    void __wrap_##Name(const Type* list, uint32_t count)    \
    {                                                       \
        g_record.calls.push_back(#Name);                    \
        g_record.field = Copy(list, count);                 \
        if (g_realLayer) {                                  \
            __real_##Name(list, count);                     \
        }                                                   \
    }

// For example, this line defines __wrap_SaveTensorVarList, which logs "SaveTensorVarList", fills
// tensorVarList and may call __real_SaveTensorVarList. The field's element type must match the
// list's type.
QEL_RECORD_LIST(SaveTensorVarList, uint32_t, tensorVarList)
QEL_RECORD_LIST(SaveInputScalarValueUint, uint64_t, scalarUint)
QEL_RECORD_LIST(SaveInputScalarValueInt, int64_t, scalarInt)
QEL_RECORD_LIST(SaveInputScalarValueDouble, double, scalarDouble)
QEL_RECORD_LIST(SaveInputScalarValue, uint32_t, scalarDtype)
QEL_RECORD_LIST(SaveFtValueUint, uint64_t, ftUint)
QEL_RECORD_LIST(SaveFtValueInt, int64_t, ftInt)
QEL_RECORD_LIST(SaveFtValueDouble, double, ftDouble)
QEL_RECORD_LIST(SaveFtValue, uint32_t, ftDtype)
QEL_RECORD_LIST(SaveOutputNeedInitList, uint32_t, outputNeedInit)
#undef QEL_RECORD_LIST

void __wrap_SaveFlowTableTensor(uint32_t count, const uint64_t* tableSizes, void* const* tableData)
{
    g_record.calls.push_back("SaveFlowTableTensor");
    g_record.flowTableNum = count;
    g_record.flowTableSize = Copy(tableSizes, count);
    // The loop appends, so without this a second call would add its tables after those of the
    // first.
    g_record.flowTableBytes.clear();
    for (uint32_t i = 0; i < count; ++i) {
        g_record.flowTableBytes.push_back(qel_test::Bytes(tableData[i], tableSizes[i]));
    }
    if (g_realLayer) {
        __real_SaveFlowTableTensor(count, tableSizes, tableData);
    }
}

void __wrap_InitAndReadAndExecute(const uint64_t* inputDataSize, const uint64_t* outputDataSize, const uint32_t* ioNum,
                                  const void* const* inputData, void* const* outputData)
{
    g_record.calls.push_back("InitAndReadAndExecute");
    // ioNum holds two counts, inputs first and outputs second; {1, 2} means one entry in
    // inputDataSize and two in outputDataSize.
    g_record.ioNum = Copy(ioNum, 2);
    g_record.inputSize = Copy(inputDataSize, ioNum[0]);
    g_record.outputSize = Copy(outputDataSize, ioNum[1]);
    g_record.inputBytes.clear();
    for (uint32_t i = 0; i < ioNum[0]; ++i) {
        // Copies the contents before the launch, so the record shows what went in even if the
        // buffers change or are freed later.
        g_record.inputBytes.push_back(qel_test::Bytes(inputData[i], inputDataSize[i]));
    }
    if (g_realLayer) {
        __real_InitAndReadAndExecute(inputDataSize, outputDataSize, ioNum, inputData, outputData);
    } else {
        // The action receives the recorded sizes by reference but writes straight into the
        // caller's output buffers. It must not reset the record while it runs, as that would empty
        // the vector it is reading.
        qel_test::g_launchAction(g_record.outputSize, outputData);
    }
}

void __wrap_PrintAnalysisValue(const std::string& kernelName, const std::string& printfFilePath, bool isPrintfToScreen)
{
    g_record.calls.push_back("PrintAnalysisValue");
    g_record.printfKernelName = kernelName;
    g_record.printfFilePath = printfFilePath;
    g_record.printfToScreen = isPrintfToScreen;
    if (g_realLayer) {
        __real_PrintAnalysisValue(kernelName, printfFilePath, isPrintfToScreen);
    } else {
        // The action takes no arguments; a test that needs them reads the printf fields, which are
        // already filled in here.
        qel_test::g_printfAction();
    }
}

}  // extern "C"
