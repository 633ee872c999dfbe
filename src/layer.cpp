// Kernel launch layer: the staging interface, the run state, the kernel descriptor and object,
// device memory staging, the argument block, launch and reset, and the print workspace dump.
//
// One run lives in the globals below. The caller stages the case with the exported Save* functions,
// then InitAndReadAndExecute reads the descriptor and object, stages every buffer through the device
// runtime, lays out the argument block, launches, waits, dumps the print workspace when asked,
// copies the outputs back and cleans up. Every failure runs CleanAfterRun before the fatal message,
// so the run state is empty and the device reset whenever InitAndReadAndExecute is left.
#include "layer.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "element_types.h"
#include "files.h"
#include "fresh_pages.h"
#include "logging/logging.h"
#include "qel_profiling_descriptor.h"
#include "runtime/rt.h"
#include "securec.h"

namespace qel_profiling {
namespace {

// ---- Run state ---------------------------------------------------------------------------------

std::string g_binPathAbsolute;
std::vector<Kernel> g_kernel;

std::vector<void*> g_args;
uint32_t g_argSize = 0;

std::vector<void*> g_inputHost;
std::vector<void*> g_inputDevice;
std::vector<void*> g_inputHostAddr;
std::vector<void*> g_inputDeviceAddr;
std::vector<void*> g_outputHost;
std::vector<void*> g_outputDevice;
std::vector<void*> g_workspaceHost;
std::vector<void*> g_workspaceDevice;
std::vector<void*> g_flowTableHost;
std::vector<void*> g_flowTableDevice;

rtStream_t g_stream = nullptr;

std::vector<uint32_t> g_tensorVarList;
std::vector<uint32_t> g_inputScalarDtype;
std::vector<uint64_t> g_inputScalarValueUint;
std::vector<int64_t> g_inputScalarValueInt;
std::vector<double> g_inputScalarValueDouble;
std::vector<uint32_t> g_ftScalarDtype;
std::vector<uint64_t> g_ftValueUint;
std::vector<int64_t> g_ftValueInt;
std::vector<double> g_ftValueDouble;
std::vector<bool> g_outputNeedInitList;
uint32_t g_flowTableNum = 0;
std::vector<void*> g_flowTableData;
std::vector<uint64_t> g_flowTableSize;
bool g_isEnableL2 = false;
bool g_isVectorCore = false;
bool g_needDumpPrint = false;
uint32_t g_printSpaceIndex = 0;

uint32_t g_inputScalarValueUintIdx = 0;
uint32_t g_inputScalarValueIntIdx = 0;
uint32_t g_inputScalarValueDoubleIdx = 0;
uint32_t g_ftValueUintIdx = 0;
uint32_t g_ftValueIntIdx = 0;
uint32_t g_ftValueDoubleIdx = 0;

// ---- Failure reporting -------------------------------------------------------------------------

template <typename... Parts>
std::string Concat(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Runs the cleanup, then raises the fatal message. The message is built by the caller before the
// cleanup runs, so it may quote run state that the cleanup releases.
[[noreturn]] void FailAfterCleanup(const char* file, int line, const std::string& message)
{
    CleanAfterRun();
    dmlc::LogMessageFatal(file, line).stream() << message;
    throw dmlc::Error(message);  // not reached: the fatal message throws at the end of its statement
}

std::string RtFailureText(const char* callText, rtError_t status)
{
    return Concat(callText, " failed, errorCode=", status);
}

// An optional function of the device runtime, or null: a simulated device offers functions that a
// real runtime lacks. Looked up globally, and else in the runtime library that provides rtMalloc (a
// host such as Python's ctypes loads it without making its symbols global).
void* RuntimeExtension(const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    if (symbol == nullptr && dladdr(reinterpret_cast<void*>(&rtMalloc), &info) != 0 && info.dli_fname != nullptr) {
        void* runtime = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (runtime != nullptr) {
            symbol = dlsym(runtime, name);
            dlclose(runtime);
        }
    }
    return symbol;
}

// Keeps the failed call for the fatal message that reports it, with what the runtime says about
// it. Read at once: the cleanup that runs before the message makes runtime calls of its own, which
// replace the runtime's account of its last failure.
void NoteRuntimeFailure(const char* callText, rtError_t status)
{
    using LastFailure = const char* (*)();
    using StatusName = const char* (*)(int32_t);
    std::string reason;
    std::string name;
    if (void* symbol = RuntimeExtension("qelSimLastFailure")) {
        const char* text = reinterpret_cast<LastFailure>(symbol)();
        reason = text == nullptr ? "" : text;
    }
    if (void* symbol = RuntimeExtension("qelSimStatusName")) {
        const char* text = reinterpret_cast<StatusName>(symbol)(static_cast<int32_t>(status));
        name = text == nullptr ? "" : text;
    }
    dmlc::NoteFailedCall(callText, static_cast<int64_t>(status), reason, name);
}

}  // namespace
}  // namespace qel_profiling

#define LAYER_FAIL(message) ::qel_profiling::FailAfterCleanup(__FILE__, __LINE__, (message))

// A runtime call whose source text is its message: a non-zero status fails the run with
// "<call text> failed, errorCode=<status>".
#define RT_CHECK(call)                                                     \
    do {                                                                   \
        const rtError_t rtStatus = (call);                                 \
        if (rtStatus != RT_ERROR_NONE) {                                   \
            ::qel_profiling::NoteRuntimeFailure(#call, rtStatus);           \
            LAYER_FAIL(::qel_profiling::RtFailureText(#call, rtStatus));   \
        }                                                                  \
    } while (0)

namespace qel_profiling {
namespace {

// ---- Small helpers -----------------------------------------------------------------------------

template <typename V>
void Release(V& list)
{
    V().swap(list);
}

// Replaces target with copies of the count elements of list. A null list stores nothing, so the
// count checks of the run report the broken call instead of reading through the null pointer.
template <typename T, typename S>
void ReplaceList(std::vector<T>& target, const S* list, uint32_t count)
{
    Release(target);
    if (list == nullptr || count == 0) {
        return;
    }
    target.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        target.push_back(static_cast<T>(list[i]));
    }
}

// Zero-length fills and copies have nothing to do, whatever the pointers: a runtime may hand out
// null for 0 bytes, and a caller may pass no data for an empty tensor.
bool ZeroFill(void* dest, uint64_t count)
{
    return count == 0 || memset_s(dest, count, 0, count) == EOK;
}

// The checks of ZeroFill without its writes, for a buffer whose every byte is written next by a
// full copy, or never read: memset_s sees the same destination and capacity and fails exactly when
// the fill would, but sets no byte, so the buffer's pages are not touched here.
bool CheckZeroFill(void* dest, uint64_t count)
{
    return count == 0 || memset_s(dest, count, 0, 0) == EOK;
}

bool CopyBytes(void* dest, uint64_t destMax, const void* src, uint64_t count)
{
    if (count >= PARALLEL_TOUCH_BYTES && count <= destMax && count <= SIZE_MAX) {
        // A large copy, most often into a fresh staging buffer whose first touch is what costs, goes
        // in parts on several threads, each through memcpy_s with its part as the capacity; a
        // failure of any part (null pointers, overlap) fails the copy as one call would.
        char* to = static_cast<char*>(dest);
        const char* from = static_cast<const char*>(src);
        const uintptr_t t = reinterpret_cast<uintptr_t>(to);
        const uintptr_t f = reinterpret_cast<uintptr_t>(from);
        return to != nullptr && from != nullptr && (t >= f ? t - f >= count : f - t >= count) &&
               InParts(static_cast<size_t>(count), [to, from](size_t at, size_t n) {
                   return memcpy_s(to + at, n, from + at, n) == EOK;
               });
    }
    return count == 0 || memcpy_s(dest, destMax, src, count) == EOK;
}

bool ResolvePath(const std::string& path, std::string& resolved)
{
    char* absolute = realpath(path.c_str(), nullptr);
    if (absolute == nullptr) {
        return false;
    }
    resolved = absolute;
    std::free(absolute);
    return true;
}

// Only regular files are opened: a FIFO or device named by a case would block or stream forever.
bool IsRegularFile(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void RemoveWhitespace(std::string& line)
{
    size_t kept = 0;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            line[kept++] = c;
        }
    }
    line.resize(kept);
}

bool TakesDeviceSlot(uint32_t kind)
{
    return kind == TYPE_TENSOR || kind == TYPE_TENSOR_ADDR_LIST || kind == TYPE_DESC_TENSOR;
}

// The kind list is read for inputNum positions: refuse a count that the staging did not cover.
void CheckInputCount(uint32_t inputNum)
{
    if (inputNum > g_tensorVarList.size()) {
        LAYER_FAIL(Concat("input count ", inputNum, " exceeds the ", g_tensorVarList.size(),
                          " staged input kinds"));
    }
}

constexpr uint32_t SLOT_BYTES = 8;
constexpr uint32_t U64_HALF_BYTES = 4;
constexpr double ZERO_FIVE = 0.5;

// Writes count bytes into slot `slot` of g_args at byteOffset, never past the slot.
void WriteSlotBytes(size_t slot, uint32_t byteOffset, const void* src, size_t count)
{
    if (slot >= g_args.size() || byteOffset > SLOT_BYTES || count > SLOT_BYTES - byteOffset) {
        LAYER_FAIL("memcpy_s inputscalar failed!");
    }
    char* bytes = reinterpret_cast<char*>(&g_args[slot]);
    if (memcpy_s(bytes + byteOffset, SLOT_BYTES - byteOffset, src, count) != EOK) {
        LAYER_FAIL("memcpy_s inputscalar failed!");
    }
}

void WriteLastSlot(uint32_t byteOffset, const void* src, size_t count)
{
    if (g_args.empty()) {
        LAYER_FAIL("memcpy_s inputscalar failed!");
    }
    WriteSlotBytes(g_args.size() - 1, byteOffset, src, count);
}

// Takes the value at idx, refusing a list that has run out: the dtype list promised more values of
// this kind than were staged.
template <typename S>
const S& NextScalarValue(const std::vector<S>& values, uint32_t idx)
{
    if (idx >= values.size()) {
        LAYER_FAIL(Concat("scalar value list exhausted: the argument block needs value ", uint64_t{idx} + 1,
                          " of a list that holds ", values.size(),
                          " (the dtype tags and the staged values disagree)"));
    }
    return values[idx];
}

template <typename T, typename S>
void MemcpyScalar(const std::vector<S>& values, uint32_t& idx, uint32_t byteOffset)
{
    T value;
    if constexpr (std::is_same_v<T, float>) {
        value = DoubleToFloat(NextScalarValue(values, idx));
    } else {
        // Integers keep their low bytes (two's complement).
        value = static_cast<T>(NextScalarValue(values, idx));
    }
    WriteLastSlot(byteOffset, &value, sizeof(T));
    ++idx;
}

// The value lists and cursors that one scalar region reads.
struct ScalarSource {
    const std::vector<uint64_t>& uintValues;
    uint32_t& uintIdx;
    const std::vector<int64_t>& intValues;
    uint32_t& intIdx;
    const std::vector<double>& doubleValues;
    uint32_t& doubleIdx;
};

// The integer of `bytes` bytes of the value list's kind, written as its low bytes.
template <typename S, typename T8, typename T16, typename T32, typename T64>
void MemcpyInteger(uint32_t bytes, const std::vector<S>& values, uint32_t& idx, uint32_t byteOffset)
{
    switch (bytes) {
        case 1:
            MemcpyScalar<T8, S>(values, idx, byteOffset);
            return;
        case 2:
            MemcpyScalar<T16, S>(values, idx, byteOffset);
            return;
        case 4:
            MemcpyScalar<T32, S>(values, idx, byteOffset);
            return;
        case 8:
            MemcpyScalar<T64, S>(values, idx, byteOffset);
            return;
        default:
            LAYER_FAIL(Concat("no writer for a ", bytes, "-byte integer scalar"));
    }
}

// Every integer type of the table has a writer above (a float type has one for its layout in
// WriteScalar).
constexpr bool EveryIntegerTypeHasAWriter()
{
    for (const ElementType& type : ELEMENT_TYPES) {
        if (!type.IsFloat() && type.bytes != 1 && type.bytes != 2 && type.bytes != 4 && type.bytes != 8) {
            return false;
        }
    }
    return true;
}
static_assert(EveryIntegerTypeHasAWriter(), "an integer type of the table needs its scalar writer here");

// A scalar of tag `dtype` takes a whole slot when its type is 8 bytes wide, else half of one.
bool TakesWholeSlot(uint32_t dtype)
{
    const ElementType* type = ElementTypeByCode(dtype);
    return type != nullptr && type->bytes == SLOT_BYTES;
}

void WriteScalar(const ScalarSource& source, uint32_t dtype, uint32_t byteOffset)
{
    const ElementType* type = ElementTypeByCode(dtype);
    if (type == nullptr) {
        // An unknown tag keeps its zero half slot and takes no value.
        return;
    }
    switch (type->kind) {
        case QEL_DTYPE_KIND_UINT:
            MemcpyInteger<uint64_t, uint8_t, uint16_t, uint32_t, uint64_t>(type->bytes, source.uintValues,
                                                                            source.uintIdx, byteOffset);
            return;
        case QEL_DTYPE_KIND_INT:
            MemcpyInteger<int64_t, int8_t, int16_t, int32_t, int64_t>(type->bytes, source.intValues, source.intIdx,
                                                                       byteOffset);
            return;
        case QEL_DTYPE_KIND_FLOAT:
            switch (FloatFormatOf(*type)) {
                case FloatFormat::BINARY16:
                    MemcpyScalarHalf(source.doubleValues, source.doubleIdx, byteOffset);
                    return;
                case FloatFormat::BINARY32:
                    MemcpyScalar<float, double>(source.doubleValues, source.doubleIdx, byteOffset);
                    return;
            }
            return;
    }
}

// ---- The launch sequence -----------------------------------------------------------------------

// Tells a simulated device what each device buffer of the argument block is (input, output or
// workspace k, the slot that carries it, its declared size), so that its fault and guard messages name
// buffers as the case declares them. A real runtime has no such function: then nothing happens.
void DescribeBuffersToDevice(uint32_t inputNum, const uint64_t* inputDataSize, uint32_t outputNum,
                             const uint64_t* outputDataSize, const std::vector<uint32_t>& workspaceSizes)
{
    using Describe = int32_t (*)(const void*, uint32_t, uint32_t, uint32_t, uint64_t);
    void* symbol = RuntimeExtension("qelSimDescribeBuffer");
    if (symbol == nullptr) {
        return;
    }
    Describe describe = reinterpret_cast<Describe>(symbol);
    auto tell = [describe](const void* buffer, uint32_t role, uint32_t roleIndex, uint64_t bytes) {
        auto slot = std::find(g_args.begin(), g_args.end(), buffer);
        if (buffer != nullptr && slot != g_args.end()) {
            describe(buffer, role, roleIndex, static_cast<uint32_t>(slot - g_args.begin()), bytes);
        }
    };
    size_t device = 0;
    for (uint32_t p = 0; p < inputNum && device < g_inputDevice.size(); ++p) {
        if (TakesDeviceSlot(g_tensorVarList[p])) {
            tell(g_inputDevice[device++], 0, p, inputDataSize[p]);
        }
    }
    for (uint32_t j = 0; j < outputNum && j < g_outputDevice.size(); ++j) {
        tell(g_outputDevice[j], 1, j, outputDataSize[j]);
    }
    for (size_t w = 0; w < workspaceSizes.size() && w < g_workspaceDevice.size(); ++w) {
        tell(g_workspaceDevice[w], 2, static_cast<uint32_t>(w), workspaceSizes[w]);
    }
}

void RunLaunchSequence(const uint64_t* inputDataSize, const uint64_t* outputDataSize, const uint32_t* ioNum,
                       const void* const* inputData, void* const* outputData)
{
    if (ioNum == nullptr) {
        LAYER_FAIL("InitAndReadAndExecute: ioNum is null");
    }
    const uint32_t inputNum = ioNum[0];
    const uint32_t outputNum = ioNum[1];
    if (inputNum > 0 && (inputDataSize == nullptr || inputData == nullptr)) {
        LAYER_FAIL(Concat("InitAndReadAndExecute: ", inputNum, " inputs but no input size or data array"));
    }
    if (outputNum > 0 && (outputDataSize == nullptr || outputData == nullptr)) {
        LAYER_FAIL(Concat("InitAndReadAndExecute: ", outputNum, " outputs but no output size or buffer array"));
    }

    const size_t slash = g_binPathAbsolute.find_last_of('/');
    const std::string binDir = (slash == std::string::npos) ? std::string() : g_binPathAbsolute.substr(0, slash + 1);
    const std::string binName = (slash == std::string::npos) ? g_binPathAbsolute : g_binPathAbsolute.substr(slash + 1);

    g_kernel.emplace_back(g_binPathAbsolute + ".json");
    std::vector<uint32_t> workspaceSizes;
    for (Kernel& kernel : g_kernel) {
        ParseJson(kernel, binDir, workspaceSizes);
        ReadBinFile(kernel);
    }
    RtInitDevice();
    RtMallocInput(inputNum, inputDataSize, inputData);
    RtMallocOutput(outputNum, outputDataSize);
    RtMallocFlowTensor();
    RtMallocWorkspace(workspaceSizes);
    CreateArgs(inputNum, outputNum, static_cast<uint32_t>(workspaceSizes.size()));
    DescribeBuffersToDevice(inputNum, inputDataSize, outputNum, outputDataSize, workspaceSizes);
    RtLaunchAndRunKernel();
    DumpPrintWorkspace(workspaceSizes, binName);
    RtGetOutput(outputData, outputDataSize);
    CleanAfterRun();
}

}  // namespace

// ---- Kernel descriptor -------------------------------------------------------------------------

Kernel::Kernel(std::string jsonFilePath) : jsonFilePath_(std::move(jsonFilePath)) {}

uint32_t GetMagic(const std::string& magic)
{
#define QEL_LAYER_MAGIC_(name, registeredAs) \
    if (magic == #name) {                    \
        return registeredAs;                 \
    }
    QEL_PROFILING_BINARY_MAGICS(QEL_LAYER_MAGIC_)
#undef QEL_LAYER_MAGIC_
#define QEL_LAYER_MAGIC_OTHERWISE_(registeredAs) return registeredAs;
    QEL_PROFILING_BINARY_MAGIC_OTHERWISE(QEL_LAYER_MAGIC_OTHERWISE_)
#undef QEL_LAYER_MAGIC_OTHERWISE_
}

void ParseJson(Kernel& kernel, std::string binDir, std::vector<uint32_t>& workspaceSizes)
{
    const std::string jsonPath = kernel.jsonFilePath_;
    std::string resolved;
    if (!ResolvePath(jsonPath, resolved)) {
        LAYER_FAIL("json file does not exist: " + jsonPath);
    }
    std::ifstream ifs;
    if (IsRegularFile(resolved)) {
        ifs.open(resolved);
    }
    if (!ifs.is_open() || !ifs.good()) {
        LAYER_FAIL("json file open failed.");
    }
    std::string line;
    while (std::getline(ifs, line)) {
        RemoveWhitespace(line);
        const size_t quoteColon = line.find("\":");
        if (quoteColon == std::string::npos) {
            continue;
        }
        // The key runs from the second character, so a key line must start with its own quote.
        const std::string key = (quoteColon >= 1) ? line.substr(1, quoteColon - 1) : std::string();
        const std::string value = GetValue(line);
        if (key == "binFileName") {
            kernel.binFilePath_ = binDir + value;
        } else if (key == "binFileSuffix") {
            kernel.binFilePath_ += value;
        } else if (key == "blockDim") {
            kernel.blockDim_ = Str2Int(value);
        } else if (key == "coreType") {
            kernel.coreType_ = value;
        } else if (key == "kernelName") {
            kernel.kernelName_ = value;
        } else if (key == "magic") {
            kernel.magic_ = value;
        } else if (key == "intercoreSync") {
            // A switch: a negative text must not read as a large number and turn it on.
            if (ReadsNegative(value)) {
                LAYER_FAIL("json error, intercoreSync is negative: " + value);
            }
            kernel.intercoreSync_ = Str2Int(value);
        } else if (key == "taskRation") {
            kernel.taskRation_ = value;
        } else if (key == "workspace") {
            GetWorkspaceInfo(ifs, workspaceSizes);
        }
    }
    LOG(INFO) << "parse json success: " << resolved;
    ifs.close();
}

namespace {

// A workspace size text. A sign makes "-1" read as 4294967295: refused, rather than allocated.
uint32_t WorkspaceSize(const std::string& text)
{
    if (ReadsNegative(text)) {
        LAYER_FAIL("json error, get negative workspace size: " + text.substr(text.find_first_not_of(" \t")));
    }
    return Str2Int(text);
}

}  // namespace

void GetWorkspaceInfo(std::ifstream& ifs, std::vector<uint32_t>& workspaceSizes)
{
    if (!workspaceSizes.empty()) {
        return;
    }
    // These lines are read raw: blanks are kept, unlike on the key lines.
    std::string line;
    std::getline(ifs, line);
    const uint32_t numWorkspace = Str2Int(GetValue(line));
    std::string sizeLine;
    std::getline(ifs, sizeLine);
    if (sizeLine.find("size") == std::string::npos) {
        LAYER_FAIL("json error, cannot find workspace number!");
    }
    if (numWorkspace == 1 && GetValue(sizeLine) != "[") {
        const uint32_t size = WorkspaceSize(GetValue(sizeLine));
        if (size == 0) {
            LAYER_FAIL("json error, get zero workspace size!");
        }
        workspaceSizes.push_back(size);
        return;
    }
    DealMultiWorkspace(numWorkspace, workspaceSizes, ifs, sizeLine);
}

void DealMultiWorkspace(uint32_t numWorkspace, std::vector<uint32_t>& workspaceSizes, std::ifstream& ifs,
                        std::string line)
{
    if (numWorkspace >= MAX_INPUT_ANT_OUTPUT) {
        LAYER_FAIL("json error, get 128 more numWorkspace!");
    }
    workspaceSizes.reserve(workspaceSizes.size() + numWorkspace);
    for (uint32_t i = 0; i < numWorkspace; ++i) {
        if (!std::getline(ifs, line)) {
            LAYER_FAIL("json error, not enough workspace is defined!");
        }
        RemoveWhitespace(line);
        const size_t comma = line.find(',');
        std::string sizeText;
        if (comma == std::string::npos) {
            LOG(INFO) << "to last workspace.";
            sizeText = line;
        } else {
            sizeText = line.substr(0, comma);
        }
        const uint32_t size = WorkspaceSize(sizeText);
        if (size == 0) {
            LAYER_FAIL("json error, get zero workspace size!");
        }
        workspaceSizes.push_back(size);
    }
}

// ---- Kernel object -----------------------------------------------------------------------------

void ReadBinFile(Kernel& kernel)
{
    const std::string path = kernel.binFilePath_;
    std::string resolved;
    if (!ResolvePath(path, resolved)) {
        LAYER_FAIL("file:" + path + " does not exist!");
    }
    std::ifstream ifs;
    if (IsRegularFile(resolved)) {
        ifs.open(resolved, std::ios::binary);
    }
    if (!ifs.is_open()) {
        LAYER_FAIL("file:" + path + " open failed!");
    }
    LOG(INFO) << "file:" << path << " open successfully!";

    // A failed seek gives -1, which as an unsigned count lies above the limit.
    const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(ifs.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in)));
    ifs.rdbuf()->pubseekoff(0, std::ios::beg, std::ios::in);
    if (size > MAX_FILE_SIZE || size == 0) {
        ifs.close();
        LAYER_FAIL("file size too large or less then 0!");
    }
    try {
        kernel.binBuffer_.resize(size);
    } catch (const std::exception&) {
        ifs.close();
        LAYER_FAIL("Malloc gBuffer failed!");
    }
    ifs.read(kernel.binBuffer_.data(), static_cast<std::streamsize>(size));
    const uint64_t got = static_cast<uint64_t>(ifs.gcount());
    if (got != size) {
        // A partly zero object would be registered as if it were whole.
        ifs.close();
        LAYER_FAIL(Concat("file:", path, " read failed, got ", got, " of ", size, " bytes!"));
    }
    kernel.binSize_ = static_cast<uint32_t>(size);
    LOG(INFO) << "file:" << path << " read succ, size is " << size;
    ifs.close();
}

// ---- Device memory staging ---------------------------------------------------------------------

namespace {

// The host buffers are filled through the bounds-checked functions, which refuse larger ones:
// refused before a buffer of that size is asked for.
void CheckStagedSize(const char* what, uint64_t index, uint64_t bytes)
{
    if (bytes > MAX_STAGED_BYTES) {
        LAYER_FAIL(Concat(what, " ", index, " of ", bytes, " bytes is larger than the ", MAX_STAGED_BYTES,
                          " bytes that the staging can copy"));
    }
}

}  // namespace

void RtMallocTensorHostInit(uint64_t num, HostFill fill)
{
    g_inputHost.push_back(nullptr);
    RT_CHECK(rtMallocHost(&g_inputHost.back(), num, KPE));
    // The zero fill writes every byte: the pages are faulted in first, on several threads (a copy
    // that covers the buffer faults them in itself, in parts, see CopyBytes).
    if (fill == HostFill::ZEROS && num <= SIZE_MAX) {
        PrefaultForWrite(g_inputHost.back(), static_cast<size_t>(num));
    }
    const bool filled = fill == HostFill::ZEROS ? ZeroFill(g_inputHost.back(), num)
                                                : CheckZeroFill(g_inputHost.back(), num);
    if (!filled) {
        LAYER_FAIL("memset_s failed");
    }
}

void RtMallocTensorHostCpy(uint64_t num, const void* data)
{
    if (g_inputHost.empty()) {
        LAYER_FAIL("Malloc Tensor host cpy error");
    }
    if (!CopyBytes(g_inputHost.back(), num, data, num)) {
        LAYER_FAIL("memcpy_s failed");
    }
}

void RtMallocTensorDevice(uint64_t num)
{
    g_inputDevice.push_back(nullptr);
    RT_CHECK(rtMalloc(&g_inputDevice.back(), num, RT_MEMORY_HBM, KPE));
    if (g_inputHost.empty()) {
        LAYER_FAIL("input Tensor is empty");
    }
    RT_CHECK(rtMemcpy(g_inputDevice.back(), num, g_inputHost.back(), num, RT_MEMCPY_HOST_TO_DEVICE));
}

void RtMallocTensorAddr(uint64_t num, const void* data)
{
    g_inputHostAddr.push_back(nullptr);
    RT_CHECK(rtMallocHost(&g_inputHostAddr.back(), num, KPE));
    // The copy below writes all `num` bytes.
    if (!CheckZeroFill(g_inputHostAddr.back(), num)) {
        LAYER_FAIL("memset_s failed");
    }
    if (!CopyBytes(g_inputHostAddr.back(), num, data, num)) {
        LAYER_FAIL("memcpy_s failed");
    }
    g_inputDeviceAddr.push_back(nullptr);
    RT_CHECK(rtMalloc(&g_inputDeviceAddr.back(), num, RT_MEMORY_HBM, KPE));
    RT_CHECK(rtMemcpy(g_inputDeviceAddr.back(), num, g_inputHostAddr.back(), num, RT_MEMCPY_HOST_TO_DEVICE));
}

void RtMallocTensorAddrListHostCpy(int32_t index)
{
    // The caller has checked that slot `index` lies inside the last host buffer.
    if (g_inputHost.empty() || index < 0) {
        LAYER_FAIL("Malloc TensorAddrList host cpy error");
    }
    char* target = static_cast<char*>(g_inputHost.back()) + static_cast<size_t>(index) * SLOT_BYTES;
    if (g_inputDeviceAddr.empty()) {
        LAYER_FAIL("Malloc TensorAddrList host cpy error");
    }
    if (memcpy_s(target, SLOT_BYTES, &g_inputDeviceAddr.back(), SLOT_BYTES) != EOK) {
        LAYER_FAIL("memcpy_s failed");
    }
}

void RtMallocInput(uint32_t inputNum, const uint64_t* inputDataSize, const void* const* inputData)
{
    CheckInputCount(inputNum);
    for (uint32_t p = 0; p < inputNum; ++p) {
        CheckStagedSize("input", p, inputDataSize[p]);
    }
    for (uint32_t p = 0; p < inputNum; ++p) {
        const uint32_t kind = g_tensorVarList[p];
        if (kind == TYPE_TENSOR) {
            RtMallocTensorHostInit(inputDataSize[p], HostFill::COVERED_BY_COPY);
            RtMallocTensorHostCpy(inputDataSize[p], inputData[p]);
            RtMallocTensorDevice(inputDataSize[p]);
        } else if (kind == TYPE_TENSOR_ADDR_LIST) {
            const uint32_t list = p;
            RtMallocTensorHostInit(inputDataSize[list]);
            const uint64_t slots = inputDataSize[list] / SLOT_BYTES;
            uint64_t k = 0;
            while (p + 1 < inputNum && g_tensorVarList[p + 1] == TYPE_TENSOR_ADDR) {
                ++p;
                RtMallocTensorAddr(inputDataSize[p], inputData[p]);
                if (k >= slots || k > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                    LAYER_FAIL("TensorAddr Malloc error.");
                }
                RtMallocTensorAddrListHostCpy(static_cast<int32_t>(k));
                ++k;
            }
            RtMallocTensorDevice(inputDataSize[list]);
        } else if (kind == TYPE_DESC_TENSOR) {
            const uint32_t desc = p;
            RtMallocTensorHostInit(inputDataSize[desc], HostFill::COVERED_BY_COPY);
            RtMallocTensorHostCpy(inputDataSize[desc], inputData[desc]);
            if (p + 1 < inputNum && g_tensorVarList[p + 1] == TYPE_TENSOR_ADDR) {
                if (inputDataSize[desc] < SLOT_BYTES) {
                    LAYER_FAIL(Concat("descriptor tensor at input ", desc, " holds ", inputDataSize[desc],
                                      " bytes, too few for the 8-byte address of the address input behind it"));
                }
                ++p;
                RtMallocTensorAddr(inputDataSize[p], inputData[p]);
                RtMallocTensorAddrListHostCpy(0);
            }
            RtMallocTensorDevice(inputDataSize[desc]);
        }
        // Any other kind, an address input without a list or descriptor before it included, is not
        // staged.
    }
}

void RtMallocOutput(uint32_t outputNum, const uint64_t* outputDataSize)
{
    if (outputNum > g_outputNeedInitList.size()) {
        LAYER_FAIL(Concat("output count ", outputNum, " exceeds the ", g_outputNeedInitList.size(),
                          " staged output init flags"));
    }
    g_outputHost.reserve(outputNum);
    g_outputDevice.reserve(outputNum);
    for (uint32_t i = 0; i < outputNum; ++i) {
        // The device buffer is the data size plus 32 bytes, passed as 32 bits: refuse what would wrap.
        if (outputDataSize[i] > std::numeric_limits<uint32_t>::max() - NUMBER32) {
            LAYER_FAIL(Concat("output ", i, " of ", outputDataSize[i], " bytes is too large: its device buffer of ",
                              NUMBER32, " more bytes must stay below 4294967296 bytes"));
        }
        CheckStagedSize("output", i, outputDataSize[i]);
        g_outputHost.push_back(nullptr);
        RT_CHECK(rtMallocHost(&g_outputHost[i], outputDataSize[i], KPE));
        // Nothing reads this buffer before the cleanup returns it, so it is only checked.
        if (!CheckZeroFill(g_outputHost[i], outputDataSize[i])) {
            LAYER_FAIL("memset_s failed");
        }
        const uint32_t outputMallocSize = static_cast<uint32_t>(outputDataSize[i]) + NUMBER32;
        g_outputDevice.push_back(nullptr);
        RT_CHECK(rtMalloc(&g_outputDevice[i], outputMallocSize, RT_MEMORY_HBM, KPE));
        if (g_outputNeedInitList[i]) {
            RT_CHECK(rtMemset(g_outputDevice[i], outputMallocSize, 0, outputMallocSize));
        }
    }
}

void RtMallocFlowTensor()
{
    if (g_flowTableSize.size() < g_flowTableNum || g_flowTableData.size() < g_flowTableNum) {
        LAYER_FAIL(Concat("flow table count ", g_flowTableNum, " exceeds the ", g_flowTableSize.size(),
                          " staged flow tables"));
    }
    g_flowTableHost.reserve(g_flowTableNum);
    g_flowTableDevice.reserve(g_flowTableNum);
    for (uint32_t i = 0; i < g_flowTableNum; ++i) {
        CheckStagedSize("flow table", i, g_flowTableSize[i]);
        g_flowTableHost.push_back(nullptr);
        RT_CHECK(rtMallocHost(&g_flowTableHost[i], g_flowTableSize[i], KPE));
        if (!CopyBytes(g_flowTableHost[i], g_flowTableSize[i], g_flowTableData[i], g_flowTableSize[i])) {
            LAYER_FAIL("memcpy_s failed");
        }
        g_flowTableDevice.push_back(nullptr);
        RT_CHECK(rtMalloc(&g_flowTableDevice[i], g_flowTableSize[i], RT_MEMORY_HBM, KPE));
        RT_CHECK(rtMemcpy(g_flowTableDevice[i], g_flowTableSize[i], g_flowTableHost[i], g_flowTableSize[i],
                          RT_MEMCPY_HOST_TO_DEVICE));
    }
}

void RtMallocWorkspace(std::vector<uint32_t> workspaceSizes)
{
    const int32_t priority = 0;
    RT_CHECK(rtStreamCreate(&g_stream, priority));
    g_workspaceDevice.reserve(workspaceSizes.size());
    for (const uint32_t size : workspaceSizes) {
        g_workspaceDevice.push_back(nullptr);
        RT_CHECK(rtMalloc(&g_workspaceDevice.back(), size, RT_MEMORY_HBM, KPE));
    }
}

void RtGetOutput(void* const* outputData, const uint64_t* outputDataSize)
{
    for (size_t i = 0; i < g_outputDevice.size(); ++i) {
        // The copy right after it writes every byte of the caller's buffer.
        if (!CheckZeroFill(outputData[i], outputDataSize[i])) {
            LAYER_FAIL("output memset_s failed");
        }
        RT_CHECK(rtMemcpy(outputData[i], outputDataSize[i], g_outputDevice[i], outputDataSize[i],
                          RT_MEMCPY_DEVICE_TO_HOST));
    }
}

// ---- Cleanup -----------------------------------------------------------------------------------

void FreeAllSpace()
{
    if (g_stream != nullptr) {
        (void)rtStreamDestroy(g_stream);
        g_stream = nullptr;
    }
    LOG(INFO) << "g_stream Free finished";
    // Null entries (allocations that failed) are passed on too; rtFree accepts them.
    for (const std::vector<void*>* list :
         {&g_inputDevice, &g_outputDevice, &g_inputDeviceAddr, &g_flowTableDevice, &g_workspaceDevice}) {
        for (void* entry : *list) {
            (void)rtFree(entry);
        }
    }
    for (const std::vector<void*>* list :
         {&g_inputHost, &g_outputHost, &g_inputHostAddr, &g_flowTableHost, &g_workspaceHost}) {
        for (void* entry : *list) {
            if (entry != nullptr) {
                (void)rtFreeHost(entry);
            }
        }
    }
}

void FreeAllVector()
{
    for (Kernel& kernel : g_kernel) {
        Release(kernel.binBuffer_);
    }
    Release(g_kernel);
    Release(g_args);
    Release(g_workspaceHost);
    Release(g_workspaceDevice);
    Release(g_outputHost);
    Release(g_outputDevice);
    Release(g_inputHost);
    Release(g_inputDevice);
    Release(g_inputHostAddr);
    Release(g_inputDeviceAddr);
    Release(g_inputScalarDtype);
    Release(g_tensorVarList);
    Release(g_inputScalarValueUint);
    Release(g_inputScalarValueInt);
    Release(g_inputScalarValueDouble);
    Release(g_ftScalarDtype);
    Release(g_ftValueUint);
    Release(g_ftValueInt);
    Release(g_ftValueDouble);
    Release(g_flowTableData);
    Release(g_flowTableSize);
    Release(g_flowTableHost);
    Release(g_flowTableDevice);
    Release(g_outputNeedInitList);
    g_inputScalarValueUintIdx = 0;
    g_inputScalarValueIntIdx = 0;
    g_inputScalarValueDoubleIdx = 0;
    g_ftValueUintIdx = 0;
    g_ftValueIntIdx = 0;
    g_ftValueDoubleIdx = 0;
}

void CleanAfterRun()
{
    // The kernels must still be listed when they are unregistered.
    FreeAllSpace();
    ResetKernelAndDevice();
    FreeAllVector();
}

// ---- Argument block ----------------------------------------------------------------------------

uint32_t CalculateInputArgs(const std::vector<uint32_t>& dtypes)
{
    if (dtypes.empty()) {
        return 0;
    }
    double x = 0.0;
    for (const uint32_t tag : dtypes) {
        if (TakesWholeSlot(tag)) {
            x = std::ceil(x) + 1;
        } else {
            x = x + ZERO_FIVE;
        }
    }
    return static_cast<uint32_t>(std::ceil(x));
}

std::vector<ScalarPlace> PlaceScalars(const std::vector<uint32_t>& dtypes)
{
    std::vector<ScalarPlace> places;
    places.reserve(dtypes.size());
    uint32_t slot = 0;
    uint32_t byteOffset = SLOT_BYTES;  // the (not yet existing) last slot is full
    for (const uint32_t tag : dtypes) {
        if (byteOffset == SLOT_BYTES) {
            slot = places.empty() ? 0 : slot + 1;
            byteOffset = 0;
        }
        if (TakesWholeSlot(tag)) {
            // A whole scalar starts a new slot; the upper half of the previous one stays zero.
            if (byteOffset != 0) {
                ++slot;
                byteOffset = 0;
            }
            places.push_back({slot, byteOffset});
            byteOffset += SLOT_BYTES;
        } else {
            places.push_back({slot, byteOffset});
            byteOffset += U64_HALF_BYTES;
        }
    }
    return places;
}

void CreateScalarArgs(const std::vector<uint32_t>& dtypes, bool isFt)
{
    const size_t first = g_args.size();
    const std::vector<ScalarPlace> places = PlaceScalars(dtypes);
    for (size_t k = 0; k < dtypes.size(); ++k) {
        while (g_args.size() <= first + places[k].slot) {
            g_args.push_back(nullptr);
        }
        isFt ? SetFtScalarToArgs(dtypes[k], places[k].byteOffset) : SetScalarToArgs(dtypes[k], places[k].byteOffset);
    }
}

void SetScalarToArgs(uint32_t dtype, uint32_t byteOffset)
{
    const ScalarSource source{g_inputScalarValueUint,   g_inputScalarValueUintIdx, g_inputScalarValueInt,
                              g_inputScalarValueIntIdx, g_inputScalarValueDouble,  g_inputScalarValueDoubleIdx};
    WriteScalar(source, dtype, byteOffset);
}

void SetFtScalarToArgs(uint32_t dtype, uint32_t byteOffset)
{
    const ScalarSource source{g_ftValueUint, g_ftValueUintIdx,   g_ftValueInt,
                              g_ftValueIntIdx, g_ftValueDouble, g_ftValueDoubleIdx};
    WriteScalar(source, dtype, byteOffset);
}

float DoubleToFloat(double value)
{
    // Converting a double outside the float range is undefined, so the overflow cases are decided
    // here as round-to-nearest would: up to half a unit above FLT_MAX still rounds to FLT_MAX.
    if (std::isnan(value)) {
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), std::signbit(value) ? -1.0f : 1.0f);
    }
    const double magnitude = std::fabs(value);
    const double roundsToInfinity = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (magnitude >= roundsToInfinity) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (magnitude > FLT_MAX) {
        return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    }
    return static_cast<float>(value);
}

uint16_t FloatToHalfBits(float value)
{
    uint32_t b = 0;
    std::memcpy(&b, &value, sizeof(b));
    const uint32_t sign = (b >> 16) & 0x8000u;
    const uint32_t magnitude = b & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) {
        // NaN: stays a NaN, made quiet, with the top of its payload.
        return static_cast<uint16_t>(sign | 0x7E00u | ((b >> 13) & 0x03FFu));
    }
    if (magnitude >= 0x47800000u) {
        // 65536 and above, infinity included.
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (magnitude >= 0x38800000u) {
        // Normal range 2^-14 .. 65536: exponent re-biased, fraction truncated to 10 bits.
        return static_cast<uint16_t>(sign | ((((b & 0x7F800000u) - 0x38000000u) >> 13) & 0x7C00u) |
                                     ((b >> 13) & 0x03FFu));
    }
    // Below 2^-14: a subnormal of 2^-24 units, truncated like the normal range; zero below 2^-24.
    const uint32_t exponent = magnitude >> 23;
    if (exponent < 103) {
        return static_cast<uint16_t>(sign);
    }
    const uint32_t significand = (magnitude & 0x007FFFFFu) | 0x00800000u;
    return static_cast<uint16_t>(sign | (significand >> (126 - exponent)));
}

void MemcpyScalarHalf(const std::vector<double>& values, uint32_t& idx, uint32_t byteOffset)
{
    const uint16_t half = FloatToHalfBits(DoubleToFloat(NextScalarValue(values, idx)));
    WriteLastSlot(byteOffset, &half, sizeof(half));
    ++idx;
}

void DealEnableL2Args(uint32_t start, uint32_t end)
{
    if (!g_isEnableL2) {
        return;
    }
    if (end > start) {
        g_args.resize(g_args.size() + (end - start), nullptr);
    }
    const uint64_t allSet = std::numeric_limits<uint64_t>::max();
    const uint64_t allClear = 0;
    for (uint32_t i = start; i + 1 < end; i += 2) {
        WriteSlotBytes(i, 0, &allSet, sizeof(allSet));
        WriteSlotBytes(i + 1, 0, &allClear, sizeof(allClear));
    }
}

void RtSetFftsAddr()
{
    uint64_t modeAddr = 0;
    uint32_t len = 0;
    RT_CHECK(rtGetC2cCtrlAddr(&modeAddr, &len));
    g_args.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(modeAddr)));
}

uint64_t ArgumentCount(bool intercoreSync, const std::vector<uint32_t>& tensorKinds,
                       const std::vector<uint32_t>& scalarDtypes, uint32_t outputNum, uint32_t workspaceNum,
                       uint32_t flowTableNum, const std::vector<uint32_t>& ftScalarDtypes)
{
    // Region 2 holds a slot for each list, descriptor and plain tensor; address inputs and unknown
    // kinds get none, so they are not counted either.
    uint64_t inputSlots = 0;
    for (const uint32_t kind : tensorKinds) {
        inputSlots += TakesDeviceSlot(kind) ? 1 : 0;
    }
    // Counted in 64 bits, so that absurd counts cannot wrap into the accepted range.
    return (intercoreSync ? 1 : 0) + inputSlots + CalculateInputArgs(scalarDtypes) + outputNum + workspaceNum +
           flowTableNum + CalculateInputArgs(ftScalarDtypes);
}

std::vector<ArgumentSlot> ArgumentLayout(bool intercoreSync, const std::vector<uint32_t>& tensorKinds,
                                         const std::vector<uint32_t>& scalarDtypes, uint32_t outputNum,
                                         uint32_t workspaceNum, uint32_t flowTableNum,
                                         const std::vector<uint32_t>& ftScalarDtypes, bool enableL2)
{
    using Kind = ArgumentSlot::Kind;
    std::vector<ArgumentSlot> slots;
    const uint64_t count = ArgumentCount(intercoreSync, tensorKinds, scalarDtypes, outputNum, workspaceNum,
                                         flowTableNum, ftScalarDtypes);
    // A layout is asked for only of blocks that a launch could take (at most 3 x 127 slots).
    if (count >= MAX_INPUT_ANT_OUTPUT) {
        return slots;
    }
    slots.reserve(static_cast<size_t>(enableL2 ? 3 * count : count));
    const auto scalarRegion = [&slots](Kind kind, const std::vector<uint32_t>& dtypes) {
        const size_t first = slots.size();
        const std::vector<ScalarPlace> places = PlaceScalars(dtypes);
        for (uint32_t k = 0; k < places.size(); ++k) {
            while (slots.size() <= first + places[k].slot) {
                slots.push_back({kind, 0, {}});
            }
            slots[first + places[k].slot].scalars.push_back(k);
        }
    };
    if (intercoreSync) {
        slots.push_back({Kind::CONTROL, 0, {}});
    }
    for (uint32_t p = 0; p < tensorKinds.size(); ++p) {
        if (TakesDeviceSlot(tensorKinds[p])) {
            slots.push_back({Kind::INPUT, p, {}});
        }
    }
    scalarRegion(Kind::SCALARS, scalarDtypes);
    for (uint32_t j = 0; j < outputNum; ++j) {
        slots.push_back({Kind::OUTPUT, j, {}});
    }
    for (uint32_t w = 0; w < workspaceNum; ++w) {
        slots.push_back({Kind::WORKSPACE, w, {}});
    }
    for (uint32_t l = 0; l < flowTableNum; ++l) {
        slots.push_back({Kind::FLOW_TABLE, l, {}});
    }
    scalarRegion(Kind::FLOW_TABLE_SCALARS, ftScalarDtypes);
    if (enableL2) {
        for (uint64_t i = 0; i < 2 * count; ++i) {
            slots.push_back({Kind::L2, i % 2 == 0 ? 1u : 0u, {}});
        }
    }
    return slots;
}

void CreateArgs(uint32_t inputNum, uint32_t outputNum, uint32_t workspaceNum)
{
    const uint32_t sync = (!g_kernel.empty() && g_kernel[0].intercoreSync_ != 0) ? 1 : 0;
    CheckInputCount(inputNum);
    uint64_t inputSlots = 0;
    for (uint32_t p = 0; p < inputNum; ++p) {
        inputSlots += TakesDeviceSlot(g_tensorVarList[p]) ? 1 : 0;
    }
    if (inputSlots > g_inputDevice.size() || outputNum > g_outputDevice.size() ||
        workspaceNum > g_workspaceDevice.size() || g_flowTableNum > g_flowTableDevice.size()) {
        LAYER_FAIL("argument block refers to buffers that were not staged");
    }
    const std::vector<uint32_t> kinds(g_tensorVarList.begin(), g_tensorVarList.begin() + inputNum);
    const uint64_t argNum = ArgumentCount(sync == 1, kinds, g_inputScalarDtype, outputNum, workspaceNum,
                                          g_flowTableNum, g_ftScalarDtype);
    if (argNum == 0 || argNum >= MAX_INPUT_ANT_OUTPUT) {
        LAYER_FAIL("Arg size is less than 0 or larger than 128!");
    }
    const uint32_t slotCount = static_cast<uint32_t>(g_isEnableL2 ? 3 * argNum : argNum);
    g_args.reserve(slotCount);
    if (sync == 1) {
        RtSetFftsAddr();
    }
    size_t nextInput = 0;
    for (uint32_t p = 0; p < inputNum; ++p) {
        if (TakesDeviceSlot(g_tensorVarList[p])) {
            g_args.push_back(g_inputDevice[nextInput++]);
        }
    }
    CreateScalarArgs(g_inputScalarDtype, false);
    for (uint32_t j = 0; j < outputNum; ++j) {
        g_args.push_back(g_outputDevice[j]);
    }
    for (uint32_t w = 0; w < workspaceNum; ++w) {
        g_args.push_back(g_workspaceDevice[w]);
    }
    for (uint32_t l = 0; l < g_flowTableNum; ++l) {
        g_args.push_back(g_flowTableDevice[l]);
    }
    CreateScalarArgs(g_ftScalarDtype, true);
    DealEnableL2Args(static_cast<uint32_t>(argNum), slotCount);
    if (g_args.size() != slotCount) {
        LAYER_FAIL(Concat("argument block holds ", g_args.size(), " slots instead of ", slotCount));
    }
    g_argSize = slotCount;
}

// ---- Device bring-up, launch and reset ---------------------------------------------------------

void RtInitDevice()
{
    if (g_isVectorCore) {
        RT_CHECK(rtSetTSDevice(1));
    }
    RT_CHECK(rtSetDevice(DEVICE_IDX));
}

void RtLaunchAndRunKernel()
{
    if (g_argSize > MAX_INPUT_ANT_OUTPUT) {
        LAYER_FAIL("rtKernelLaunch arg size out of limit");
    }
    // The launch reads g_argSize slots from g_args; they must all be there.
    if (g_args.size() != g_argSize) {
        LAYER_FAIL(Concat("argument block holds ", g_args.size(), " slots, but ", g_argSize, " are to be passed"));
    }
    const uint32_t argsSize = g_argSize * SLOT_BYTES;
    for (Kernel& kernel : g_kernel) {
        rtDevBinary_t binary;
        binary.magic = GetMagic(kernel.magic_);
        binary.version = 0;
        binary.data = kernel.binBuffer_.data();
        binary.length = kernel.binSize_;
        LOG(INFO) << "runtime kernel start, kernelName: " << kernel.kernelName_;
        void*& binHandle = kernel.binHandle_;
        RT_CHECK(rtDevBinaryRegister(&binary, &binHandle));
        RT_CHECK(rtFunctionRegister(binHandle, kernel.kernelName_.c_str(), kernel.kernelName_.c_str(),
                                    kernel.kernelName_.c_str(), 0));
        RT_CHECK(rtKernelLaunch(kernel.kernelName_.c_str(), kernel.blockDim_, g_args.data(), argsSize, nullptr,
                                g_stream));
    }
    RT_CHECK(rtStreamSynchronize(g_stream));
    LOG(INFO) << "runtime kernel finished.";
}

void ResetKernelAndDevice()
{
    for (const Kernel& kernel : g_kernel) {
        (void)rtDevBinaryUnRegister(kernel.binHandle_);
    }
    (void)rtDeviceReset(DEVICE_IDX);
}

// ---- Print workspace dump ----------------------------------------------------------------------

void DumpPrintWorkspace(std::vector<uint32_t>& workspaceSizes, const std::string& binName)
{
    if (!g_needDumpPrint) {
        return;
    }
    if (g_printSpaceIndex >= workspaceSizes.size()) {
        return;
    }
    const uint32_t workspaceShape = workspaceSizes[g_printSpaceIndex];
    g_workspaceHost.push_back(nullptr);
    RT_CHECK(rtMallocHost(&g_workspaceHost.back(), workspaceShape, KPE));
    if (!ZeroFill(g_workspaceHost.back(), workspaceShape)) {
        LAYER_FAIL("memset_s for workspace failed");
    }
    if (g_workspaceDevice.empty() || g_printSpaceIndex >= g_workspaceDevice.size()) {
        LAYER_FAIL("Dump print workspace failed");
    }
    RT_CHECK(rtMemcpy(g_workspaceHost.back(), workspaceShape, g_workspaceDevice[g_printSpaceIndex], workspaceShape,
                      RT_MEMCPY_DEVICE_TO_HOST));
    WriteBinaryFile(g_workspaceHost.back(), binName + PRINT_DUMP_SUFFIX, workspaceShape);
}

void WriteBinaryFile(const void* data, std::string path, uint64_t length)
{
    // Written beside and renamed over the old dump, so that a reader (the analysis of another run,
    // a host) never sees a cut one.
    if (WriteWholeFile(path, data, length) != WriteResult::OK) {
        // Neither a cut dump nor the previous run's may be left for the analysis to read as this
        // run's. A directory in the way is not the dump and stays.
        struct stat info = {};
        if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            (void)std::remove(path.c_str());
        }
        LAYER_FAIL("WriteBinaryFile failed for workspace");
    }
}

// ---- Inspection --------------------------------------------------------------------------------

bool RunStateView::IsClean() const
{
    return kernelCount == 0 && args.empty() && inputHost == 0 && inputDevice == 0 && inputHostAddr == 0 &&
           inputDeviceAddr == 0 && outputHost == 0 && outputDevice == 0 && workspaceHost == 0 &&
           workspaceDevice == 0 && flowTableHost == 0 && flowTableDevice == 0 && !hasStream &&
           tensorVarList.empty() && inputScalarDtype.empty() && ftScalarDtype.empty() &&
           inputScalarValueUint.empty() && ftValueUint.empty() && inputScalarValueInt.empty() && ftValueInt.empty() &&
           inputScalarValueDouble.empty() && ftValueDouble.empty() && outputNeedInitList.empty() &&
           flowTableData.empty() && flowTableSize.empty() && inputScalarValueUintIdx == 0 &&
           inputScalarValueIntIdx == 0 && inputScalarValueDoubleIdx == 0 && ftValueUintIdx == 0 &&
           ftValueIntIdx == 0 && ftValueDoubleIdx == 0;
}

RunStateView InspectRunState()
{
    RunStateView view;
    view.binPathAbsolute = g_binPathAbsolute;
    view.kernelCount = g_kernel.size();
    view.args.reserve(g_args.size());
    for (void* const& slot : g_args) {
        uint64_t bytes = 0;
        std::memcpy(&bytes, &slot, sizeof(bytes));
        view.args.push_back(bytes);
    }
    view.argSize = g_argSize;
    view.inputHost = g_inputHost.size();
    view.inputDevice = g_inputDevice.size();
    view.inputHostAddr = g_inputHostAddr.size();
    view.inputDeviceAddr = g_inputDeviceAddr.size();
    view.outputHost = g_outputHost.size();
    view.outputDevice = g_outputDevice.size();
    view.workspaceHost = g_workspaceHost.size();
    view.workspaceDevice = g_workspaceDevice.size();
    view.flowTableHost = g_flowTableHost.size();
    view.flowTableDevice = g_flowTableDevice.size();
    view.hasStream = g_stream != nullptr;
    view.tensorVarList = g_tensorVarList;
    view.inputScalarDtype = g_inputScalarDtype;
    view.ftScalarDtype = g_ftScalarDtype;
    view.inputScalarValueUint = g_inputScalarValueUint;
    view.ftValueUint = g_ftValueUint;
    view.inputScalarValueInt = g_inputScalarValueInt;
    view.ftValueInt = g_ftValueInt;
    view.inputScalarValueDouble = g_inputScalarValueDouble;
    view.ftValueDouble = g_ftValueDouble;
    view.outputNeedInitList = g_outputNeedInitList;
    view.flowTableNum = g_flowTableNum;
    view.flowTableData = g_flowTableData;
    view.flowTableSize = g_flowTableSize;
    view.isEnableL2 = g_isEnableL2;
    view.isVectorCore = g_isVectorCore;
    view.needDumpPrint = g_needDumpPrint;
    view.printSpaceIndex = g_printSpaceIndex;
    view.inputScalarValueUintIdx = g_inputScalarValueUintIdx;
    view.inputScalarValueIntIdx = g_inputScalarValueIntIdx;
    view.inputScalarValueDoubleIdx = g_inputScalarValueDoubleIdx;
    view.ftValueUintIdx = g_ftValueUintIdx;
    view.ftValueIntIdx = g_ftValueIntIdx;
    view.ftValueDoubleIdx = g_ftValueDoubleIdx;
    return view;
}

// ---- Shared text helpers -----------------------------------------------------------------------

std::string GetValue(const std::string& line)
{
    size_t colon = line.find(':');
    size_t start = (colon == std::string::npos) ? 0 : colon + 1;
    size_t comma = line.find(',');
    size_t end = (comma == std::string::npos) ? line.size() : comma;
    std::string value = (end < start) ? line.substr(start) : line.substr(start, end - start);
    size_t q1 = value.find('"');
    size_t q2 = value.rfind('"');
    if (q1 != std::string::npos && q1 < q2) {
        value = value.substr(q1 + 1, q2 - q1 - 1);
    }
    return value;
}

namespace {

// The parts of a number as Str2Int reads it: sign and magnitude (saturated above the 32-bit range).
struct NumberText {
    bool negative = false;
    bool hasDigits = false;
    uint64_t magnitude = 0;
};

NumberText ScanNumber(const std::string& text)
{
    NumberText number;
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    const uint64_t above = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number.hasDigits = true;
        number.magnitude = std::min(number.magnitude * 10 + static_cast<uint64_t>(text[i] - '0'), above);
    }
    return number;
}

}  // namespace

// Hand-written rather than a stream, so that the result does not depend on the global locale.
uint32_t Str2Int(const std::string& text)
{
    const NumberText number = ScanNumber(text);
    if (!number.hasDigits) {
        return 0;
    }
    if (number.magnitude > std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    const uint32_t magnitude = static_cast<uint32_t>(number.magnitude);
    return number.negative ? static_cast<uint32_t>(0U - magnitude) : magnitude;
}

bool ReadsNegative(const std::string& text)
{
    const NumberText number = ScanNumber(text);
    return number.hasDigits && number.negative && number.magnitude != 0;
}

}  // namespace qel_profiling

// ---- Exported staging interface ----------------------------------------------------------------

extern "C" {

QEL_EXPORT void BuildBinPath(const char* binPath)
{
    const std::string path = (binPath == nullptr) ? std::string() : std::string(binPath);
    LOG(INFO) << "BuildBinPath " << path;
    qel_profiling::g_binPathAbsolute = path;
}

QEL_EXPORT void SaveTensorVarList(const uint32_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_tensorVarList, list, count);
}

QEL_EXPORT void SaveInputScalarValue(const uint32_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_inputScalarDtype, list, count);
}

QEL_EXPORT void SaveInputScalarValueUint(const uint64_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_inputScalarValueUint, list, count);
}

QEL_EXPORT void SaveInputScalarValueInt(const int64_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_inputScalarValueInt, list, count);
}

QEL_EXPORT void SaveInputScalarValueDouble(const double* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_inputScalarValueDouble, list, count);
}

QEL_EXPORT void SaveFtValue(const uint32_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_ftScalarDtype, list, count);
}

QEL_EXPORT void SaveFtValueUint(const uint64_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_ftValueUint, list, count);
}

QEL_EXPORT void SaveFtValueInt(const int64_t* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_ftValueInt, list, count);
}

QEL_EXPORT void SaveFtValueDouble(const double* list, uint32_t count)
{
    qel_profiling::ReplaceList(qel_profiling::g_ftValueDouble, list, count);
}

QEL_EXPORT void SaveFlowTableTensor(uint32_t count, const uint64_t* tableSizes, void* const* tableData)
{
    using namespace qel_profiling;
    g_flowTableNum = count;
    Release(g_flowTableData);
    Release(g_flowTableSize);
    if (count == 0 || tableSizes == nullptr || tableData == nullptr) {
        return;
    }
    g_flowTableSize.reserve(count);
    g_flowTableData.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        g_flowTableSize.push_back(tableSizes[i]);
        g_flowTableData.push_back(tableData[i]);
    }
}

QEL_EXPORT void SaveOutputNeedInitList(const uint32_t* list, uint32_t count)
{
    using namespace qel_profiling;
    Release(g_outputNeedInitList);
    if (list == nullptr || count == 0) {
        return;
    }
    g_outputNeedInitList.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        g_outputNeedInitList.push_back(list[i] != 0);
    }
}

QEL_EXPORT void SaveEnableL2(bool enable) { qel_profiling::g_isEnableL2 = enable; }

QEL_EXPORT void SaveCoreTypeInfo(bool isVectorCore) { qel_profiling::g_isVectorCore = isVectorCore; }

QEL_EXPORT void SaveDumpPrintInfo(bool needDumpPrint, uint32_t printSpaceIndex)
{
    qel_profiling::g_needDumpPrint = needDumpPrint;
    qel_profiling::g_printSpaceIndex = printSpaceIndex;
}

QEL_EXPORT void InitAndReadAndExecute(const uint64_t* inputDataSize, const uint64_t* outputDataSize,
                                      const uint32_t* ioNum, const void* const* inputData, void* const* outputData)
{
    try {
        qel_profiling::RunLaunchSequence(inputDataSize, outputDataSize, ioNum, inputData, outputData);
    } catch (const dmlc::Error&) {
        throw;
    } catch (const std::exception& e) {
        // Host memory exhaustion while appending to the run state: still return everything first.
        LAYER_FAIL(std::string("kernel run failed: ") + e.what());
    }
}

QEL_EXPORT int QelSetLaunchTimeout(int64_t seconds)
{
    using SetTimeout = int32_t (*)(int64_t);
    void* symbol = qel_profiling::RuntimeExtension("qelSimSetTimeout");
    if (symbol == nullptr) {
        return 1;
    }
    return reinterpret_cast<SetTimeout>(symbol)(seconds) == 0 ? 0 : 1;
}

QEL_EXPORT uint64_t QelMaxStagedBytes(void) { return qel_profiling::MAX_STAGED_BYTES; }

QEL_EXPORT int InitAndReadAndExecuteNoThrow(const uint64_t* inputDataSize, const uint64_t* outputDataSize,
                                            const uint32_t* ioNum, const void* const* inputData,
                                            void* const* outputData)
{
    return dmlc::RunCatchingFatal(
        [&]() { InitAndReadAndExecute(inputDataSize, outputDataSize, ioNum, inputData, outputData); }, false);
}

}  // extern "C"
