// Private declarations of the launch layer (layer.cpp), shared with the case runner and the tests.
//
// The layer keeps one run's state in process-wide globals private to layer.cpp; the functions below
// read and fill them. Every function that can fail returns all device and host memory, unregisters
// the kernel and resets the device (CleanAfterRun) before it throws dmlc::Error, so the run state is
// empty whenever a failure leaves the layer. Single-threaded: runs must not overlap.
#ifndef QEL_SRC_LAYER_H_
#define QEL_SRC_LAYER_H_

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"

namespace qel_profiling {

// Input kind codes of the tensor inputs (the launch layer stages kinds 0, 2, 3 and 6).
constexpr uint32_t TYPE_TENSOR = 0;
constexpr uint32_t TYPE_TENSOR_ADDR_LIST = 2;
constexpr uint32_t TYPE_TENSOR_ADDR = 3;
constexpr uint32_t TYPE_DESC_TENSOR = 6;

// Scalar dtype tags of the staged scalars and of the argument block: the element type codes of
// qel_profiling_dtypes.h, one NAME_TAG per type (UINT8_TAG 0, INT8_TAG 1, UINT16_TAG 2, INT16_TAG 3,
// UINT32_TAG 4, INT32_TAG 5, UINT64_TAG 6, INT64_TAG 7, FLOAT16_TAG 8, FLOAT32_TAG 9, ...).
#define QEL_LAYER_TAG_(NAME, name, code, ...) constexpr uint32_t NAME##_TAG = code;
QEL_PROFILING_DTYPES(QEL_LAYER_TAG_)
#undef QEL_LAYER_TAG_
static_assert(UINT8_TAG == 0 && INT8_TAG == 1 && UINT16_TAG == 2 && INT16_TAG == 3 && UINT32_TAG == 4 &&
                  INT32_TAG == 5 && UINT64_TAG == 6 && INT64_TAG == 7 && FLOAT16_TAG == 8 && FLOAT32_TAG == 9,
              "the tags keep the values that staged cases and kernels rely on");

constexpr int32_t DEVICE_IDX = 0;
// Limit on workspaces and on argument slots.
constexpr uint32_t MAX_INPUT_ANT_OUTPUT = 128;
// Largest kernel object accepted, in bytes.
constexpr uint64_t MAX_FILE_SIZE = 33554432;
// Largest buffer the bounds-checked functions take (the platform library's SECUREC_MEM_MAX_LEN):
// every tensor, flow table and output is zero-filled or copied through them on the host.
constexpr uint64_t MAX_STAGED_BYTES = 0x7fffffff;
// Extra bytes behind every output's device buffer.
constexpr uint32_t NUMBER32 = 32;
// Module identifier of this system at the device runtime and the platform logger.
constexpr uint16_t KPE = 57;

// One kernel: its descriptor values, object path, object bytes and registration handle.
class Kernel {
public:
    explicit Kernel(std::string jsonFilePath);

    std::string jsonFilePath_;
    std::string coreType_;
    std::string binFilePath_;
    std::string kernelName_;
    uint32_t blockDim_ = 0;
    std::string magic_;
    uint32_t intercoreSync_ = 0;
    std::string taskRation_;
    uint32_t binSize_ = 0;
    void* binHandle_ = nullptr;
    std::vector<char> binBuffer_;
};

// True when `text`, read as Str2Int reads it, is a minus sign and a non-zero magnitude: Str2Int
// gives such a text as a large number, which a size or a switch must not take.
bool ReadsNegative(const std::string& text);

// Kernel descriptor. ParseJson fills the kernel from its jsonFilePath_ (object path = binDir +
// "binFileName" + "binFileSuffix") and, while the list is empty, workspaceSizes.
void ParseJson(Kernel& kernel, std::string binDir, std::vector<uint32_t>& workspaceSizes);
void GetWorkspaceInfo(std::ifstream& ifs, std::vector<uint32_t>& workspaceSizes);
void DealMultiWorkspace(uint32_t numWorkspace, std::vector<uint32_t>& workspaceSizes, std::ifstream& ifs,
                        std::string line);
// The binary magic number for a magic name; unknown names give the plain ELF magic.
uint32_t GetMagic(const std::string& magic);

// Slots of the argument block before the L2 tripling: intercore sync, the tensor inputs that take
// a device slot, the packed scalars, outputs, workspaces, flow tables and their packed scalars.
uint64_t ArgumentCount(bool intercoreSync, const std::vector<uint32_t>& tensorKinds,
                       const std::vector<uint32_t>& scalarDtypes, uint32_t outputNum, uint32_t workspaceNum,
                       uint32_t flowTableNum, const std::vector<uint32_t>& ftScalarDtypes);

// Where each packed scalar of a region goes: the slot, counted from the region's first, and the byte
// offset in it. The one statement of the packing rule: CreateScalarArgs writes by it.
struct ScalarPlace {
    uint32_t slot;
    uint32_t byteOffset;
};
std::vector<ScalarPlace> PlaceScalars(const std::vector<uint32_t>& dtypes);

// What one slot of the argument block carries, in the layer's own terms.
struct ArgumentSlot {
    enum class Kind { CONTROL, INPUT, SCALARS, OUTPUT, WORKSPACE, FLOW_TABLE, FLOW_TABLE_SCALARS, L2 };
    Kind kind;
    // INPUT: the position in the tensor kind list; OUTPUT, WORKSPACE, FLOW_TABLE: the index; L2: 1
    // for a slot of all bits set, 0 for a clear one.
    uint32_t item = 0;
    // SCALARS, FLOW_TABLE_SCALARS: the scalars in the slot, as indices into the region's dtype list.
    std::vector<uint32_t> scalars;
};
// The argument block that CreateArgs builds from these lists, slot by slot (L2 pairs included when
// enableL2); its size before the L2 slots is ArgumentCount.
std::vector<ArgumentSlot> ArgumentLayout(bool intercoreSync, const std::vector<uint32_t>& tensorKinds,
                                         const std::vector<uint32_t>& scalarDtypes, uint32_t outputNum,
                                         uint32_t workspaceNum, uint32_t flowTableNum,
                                         const std::vector<uint32_t>& ftScalarDtypes, bool enableL2);

// Loads the whole object file binFilePath_ (1 byte to MAX_FILE_SIZE) into binBuffer_ and binSize_.
void ReadBinFile(Kernel& kernel);

// Device memory staging; each appends to the run state's buffer lists.
// How a new host buffer is prepared: zero-filled, or only checked as for that fill when a copy of
// all its bytes comes next and covers every byte (so its pages are written once, by the copy).
enum class HostFill { ZEROS, COVERED_BY_COPY };
void RtMallocTensorHostInit(uint64_t num, HostFill fill = HostFill::ZEROS);
void RtMallocTensorHostCpy(uint64_t num, const void* data);
void RtMallocTensorDevice(uint64_t num);
void RtMallocTensorAddr(uint64_t num, const void* data);
void RtMallocTensorAddrListHostCpy(int32_t index);
void RtMallocInput(uint32_t inputNum, const uint64_t* inputDataSize, const void* const* inputData);
void RtMallocOutput(uint32_t outputNum, const uint64_t* outputDataSize);
void RtMallocFlowTensor();
void RtMallocWorkspace(std::vector<uint32_t> workspaceSizes);
void RtGetOutput(void* const* outputData, const uint64_t* outputDataSize);

// Run-end cleanup. Never fails, safe in any state and twice in a row.
void FreeAllSpace();
void FreeAllVector();
void CleanAfterRun();

// Argument block: builds g_args and g_argSize from the staged buffers and scalars.
void CreateArgs(uint32_t inputNum, uint32_t outputNum, uint32_t workspaceNum);
void RtSetFftsAddr();
// Slots taken by the packed scalars of dtypes; equals what CreateScalarArgs appends.
uint32_t CalculateInputArgs(const std::vector<uint32_t>& dtypes);
void CreateScalarArgs(const std::vector<uint32_t>& dtypes, bool isFt);
void SetScalarToArgs(uint32_t dtype, uint32_t byteOffset);
void SetFtScalarToArgs(uint32_t dtype, uint32_t byteOffset);
void MemcpyScalarHalf(const std::vector<double>& values, uint32_t& idx, uint32_t byteOffset);
void DealEnableL2Args(uint32_t start, uint32_t end);
// A double as the single-precision float nearest to it (infinity beyond the float range, NaN kept).
float DoubleToFloat(double value);
// The binary16 bits written for a FLOAT16_TAG scalar: normal values truncated toward zero; outside
// the normal range signed infinity, a quiet NaN, subnormals (truncated) or signed zero.
uint16_t FloatToHalfBits(float value);

// Device bring-up, launch and reset.
void RtInitDevice();
void RtLaunchAndRunKernel();
void ResetKernelAndDevice();

// Print workspace dump to binName + "_workspace.data" in the working directory.
void DumpPrintWorkspace(std::vector<uint32_t>& workspaceSizes, const std::string& binName);
// Writes length bytes from data to path; a failed open, write or close fails the run.
void WriteBinaryFile(const void* data, std::string path, uint64_t length);

// A copy of the run state, for tests and diagnostics. Pointers are reported as whether they are set.
struct RunStateView {
    std::string binPathAbsolute;
    size_t kernelCount = 0;
    std::vector<uint64_t> args;  // each slot's 8 bytes, as a little-endian number
    uint32_t argSize = 0;
    size_t inputHost = 0, inputDevice = 0, inputHostAddr = 0, inputDeviceAddr = 0;
    size_t outputHost = 0, outputDevice = 0, workspaceHost = 0, workspaceDevice = 0;
    size_t flowTableHost = 0, flowTableDevice = 0;
    bool hasStream = false;
    std::vector<uint32_t> tensorVarList, inputScalarDtype, ftScalarDtype;
    std::vector<uint64_t> inputScalarValueUint, ftValueUint;
    std::vector<int64_t> inputScalarValueInt, ftValueInt;
    std::vector<double> inputScalarValueDouble, ftValueDouble;
    std::vector<bool> outputNeedInitList;
    uint32_t flowTableNum = 0;
    std::vector<void*> flowTableData;
    std::vector<uint64_t> flowTableSize;
    bool isEnableL2 = false, isVectorCore = false, needDumpPrint = false;
    uint32_t printSpaceIndex = 0;
    uint32_t inputScalarValueUintIdx = 0, inputScalarValueIntIdx = 0, inputScalarValueDoubleIdx = 0;
    uint32_t ftValueUintIdx = 0, ftValueIntIdx = 0, ftValueDoubleIdx = 0;

    // True when every list is empty, the cursors are 0 and there is no stream.
    bool IsClean() const;
};
RunStateView InspectRunState();

}  // namespace qel_profiling

#endif  // QEL_SRC_LAYER_H_
