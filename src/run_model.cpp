// Case runner: the command line, RunKernel, the reader of ./kernel_meta/{name}.cfg and its data
// files, the hand-over of a parsed case to the launch layer, and the output result files.
//
// The configuration looks like JSON but is read line by line: a key line (a double quote, the key,
// a double quote and a colon once white space is removed) starts a section whose lines follow in a
// fixed sequence, one list item per line.
#include "run_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>

#include "files.h"
#include "fresh_pages.h"
#include "layer.h"
#include "logging/logging.h"
#include "qel_profiling_dtypes.h"

namespace qel_profiling {
namespace {

constexpr const char* KERNEL_META_DIR = "./kernel_meta/";
constexpr const char* PRINTF_DIR_SUFFIX = "_printf.data";
// Data files are read this much at a time, so that a size the file does not hold is never
// allocated in one piece.
constexpr size_t READ_CHUNK_BYTES = 1U << 20;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string RemoveSpaces(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool ResolvePath(const std::string& path, std::string* resolved)
{
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    *resolved = real;
    std::free(real);
    return true;
}

namespace {

// Bytes of RAM of this machine; the maximum when the system does not tell.
uint64_t PhysicalMemoryBytes()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

template <typename T, typename Allocator>
void Release(std::vector<T, Allocator>& list)
{
    std::vector<T, Allocator>().swap(list);
}

// Standard stream extraction: text that does not begin with a number gives 0. `extracted` tells
// whether the extraction succeeded, `used` how many characters of text it took.
template <typename T>
T ReadScalar(const std::string& text, bool* extracted, uint64_t* used)
{
    T value{};
    std::istringstream in(text);
    in >> value;
    *extracted = !in.fail();
    if (in.fail()) {
        *used = 0;
    } else {
        std::streampos at = in.tellg();
        *used = at == std::streampos(-1) ? text.size() : static_cast<uint64_t>(at);
    }
    return value;
}

// A number as JSON text; what JSON cannot hold (NaN, infinities) as a string.
template <typename T>
std::string JsonNumber(T value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            return std::isnan(value) ? "\"nan\"" : (value > 0 ? "\"inf\"" : "\"-inf\"");
        }
        std::ostringstream out;
        out.precision(std::numeric_limits<T>::max_digits10);
        out << value;
        return out.str();
    } else {
        return std::to_string(value);
    }
}

template <typename T>
uint32_t Count(const std::vector<T>& list)
{
    return static_cast<uint32_t>(list.size());
}

// Appends exactly `size` bytes read from `fd` (a regular file of `fileSize` bytes, read from its
// start) to `bytes`. False, with `bytes` as before, when the file holds fewer or memory runs out.
// Memory grows only with bytes actually read, and is written once, by the read.
bool AppendFileBytes(int fd, uint64_t size, uint64_t fileSize, InputBytes* bytes)
{
    const size_t start = bytes->size();
    if (fileSize < size) {
        return false;
    }
    try {
        const size_t needed = start + static_cast<size_t>(size);
        if (needed > bytes->capacity()) {
            bytes->reserve(std::max(needed, bytes->capacity() * 2));
        }
        if (size >= PARALLEL_TOUCH_BYTES) {
            // A large input is read by several threads, each into its own part of the fresh room,
            // so that its pages are faulted in at once.
            bytes->resize(needed);
            if (!ParallelRead(fd, bytes->data() + start, static_cast<size_t>(size), 0)) {
                bytes->resize(start);
                return false;
            }
            return true;
        }
        uint64_t remaining = size;
        while (remaining > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, READ_CHUNK_BYTES));
            const size_t at = bytes->size();
            bytes->resize(at + n);
            size_t got = 0;
            while (got < n) {
                const ssize_t r = read(fd, bytes->data() + at + got, n - got);
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r <= 0) {
                    bytes->resize(start);
                    return false;
                }
                got += static_cast<size_t>(r);
            }
            remaining -= n;
        }
    } catch (const std::bad_alloc&) {
        bytes->resize(start);
        return false;
    } catch (const std::length_error&) {
        bytes->resize(start);
        return false;
    }
    return true;
}

// Closes a descriptor when the scope ends.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// Rebuilds `pointers` to hold the start of each entry of `sizes` inside `bytes`, back to back. An
// empty byte list still gets storage, so every pointer is non-null: the bounds-checked copies of
// the launch layer refuse null even for zero bytes.
template <typename Pointer, typename Bytes>
void PointInto(std::vector<Pointer>* pointers, Bytes& bytes, const std::vector<uint64_t>& sizes)
{
    if (bytes.capacity() == 0) {
        // A fresh list takes the storage: `bytes` holds nothing to carry over.
        Bytes storage;
        storage.reserve(1);
        bytes.swap(storage);
    }
    pointers->clear();
    pointers->reserve(sizes.size());
    uint8_t* at = bytes.data();
    for (uint64_t size : sizes) {
        pointers->push_back(at);
        at += size;
    }
}

}  // namespace

std::string Trim(std::string text)
{
    size_t start = text.find_first_not_of(' ');
    text.erase(0, start == std::string::npos ? text.size() : start);
    if (!text.empty() && text.back() == ',') {
        text.pop_back();
    }
    size_t first = text.find('"');
    size_t last = text.rfind('"');
    if (first != std::string::npos && first < last) {
        text = text.substr(first + 1, last - first - 1);
    }
    return text;
}

bool Str2Bool(const std::string& text) { return text == "true"; }

std::string OutputDirectory(const std::string& path)
{
    size_t slash = path.rfind('/');
    return (slash == std::string::npos) ? "./" : path.substr(0, slash);
}

bool OutputFullPath(const std::string& path, std::string* fullPath)
{
    const size_t slash = path.rfind('/');
    const std::string name = (slash == std::string::npos) ? "/" + path : path.substr(slash);
    std::string resolvedDir;
    if (!ResolvePath(OutputDirectory(path), &resolvedDir)) {
        return false;
    }
    *fullPath = resolvedDir + name;
    return true;
}

namespace {

// Each element type's code and the kind ("uint", "int", "float") that decides a scalar's list.
std::unordered_map<uint32_t, std::string> DtypeKinds()
{
    std::unordered_map<uint32_t, std::string> kinds;
    for (const ElementType& type : ELEMENT_TYPES) {
        kinds.emplace(type.code, type.KindName());
    }
    return kinds;
}

}  // namespace

RunModel::RunModel(const std::string& kernelName)
    : kernelName_(kernelName),
      binPath_(KERNEL_META_DIR + kernelName),
      printfFilePath_(binPath_ + PRINTF_DIR_SUFFIX),
      dtypeMap_(DtypeKinds()),
      typeMap_({{0, "IS_TENSOR"}, {1, "IS_INPUTSCALAR"}, {2, "IS_TENSOR_ADDR_LIST"}, {3, "IS_TENSOR_ADDR"},
                {4, "IS_FT_TENSOR"}, {5, "IS_FT_SCALAR"}, {6, "IS_DESC_TENSOR"}})
{
}

bool RunModel::Fail(const std::string& message)
{
    errorMessage_ = message;
    if (trace_ != nullptr) {
        trace_->errorLine = lineNumber_;
    }
    return false;
}

bool RunModel::NextLine(std::ifstream& file, std::string& line, const char* use, int64_t item)
{
    if (!std::getline(file, line)) {
        return false;
    }
    ++lineNumber_;
    if (trace_ != nullptr) {
        trace_->lines.push_back({lineNumber_, line, use, item, ""});
    }
    return true;
}

void RunModel::UseLine(const std::string& use)
{
    if (trace_ != nullptr && keyLine_ < trace_->lines.size()) {
        trace_->lines[keyLine_].use = use;
    }
}

CaseReadTrace::Data* RunModel::TraceData(uint32_t index, const std::string& text, bool scalar)
{
    if (trace_ == nullptr) {
        return nullptr;
    }
    CaseReadTrace::Data data;
    data.index = index;
    data.line = lineNumber_;
    data.text = text;
    data.scalar = scalar;
    trace_->data.push_back(std::move(data));
    return &trace_->data.back();
}

// The launch reads the tensor count from slot 0 and the output count from slot 1, so each section
// writes its own slot and the order of the sections in the file does not matter.
void RunModel::SetIoNum(size_t slot, uint32_t count)
{
    if (ioNum_.size() < 2) {
        ioNum_.resize(2, 0);
    }
    ioNum_[slot] = count;
}

void RunModel::Execute()
{
    if (!ParseCfg(binPath_ + ".cfg")) {
        CleanVector();
        LOG(FATAL) << errorMessage_;
    }
    LOG(INFO) << "RunKernel parse .cfg success.";
    LOG(INFO) << "Core type: " << (isVectorCore_ ? "VectorCore" : "AiCore");
    LOG(INFO) << "Outputs num: " << outputsNum_;

    BuildBinPath(binPath_.c_str());
    SaveEnableL2(isEnableL2_);
    SaveCoreTypeInfo(isVectorCore_);
    SaveDumpPrintInfo(needDumpPrint_, printSpaceIndex_);
    SaveTensorVarList(tensorVarList_.data(), tensorNum_);
    SaveInputScalarValueUint(inputScalarValueUint_.data(), Count(inputScalarValueUint_));
    SaveInputScalarValueInt(inputScalarValueInt_.data(), Count(inputScalarValueInt_));
    SaveInputScalarValueDouble(inputScalarValueDouble_.data(), Count(inputScalarValueDouble_));
    SaveInputScalarValue(inputScalarDtype_.data(), Count(inputScalarDtype_));
    SaveFtValueUint(ftValueUint_.data(), Count(ftValueUint_));
    SaveFtValueInt(ftValueInt_.data(), Count(ftValueInt_));
    SaveFtValueDouble(ftValueDouble_.data(), Count(ftValueDouble_));
    SaveFtValue(ftScalarDtype_.data(), Count(ftScalarDtype_));
    SaveFlowTableTensor(flowTableNum_, flowTableSize_.data(), flowTableData_.data());
    SaveOutputNeedInitList(outputNeedInitList_.data(), outputsNum_);
    InitAndReadAndExecute(tensorSize_.data(), outputSize_.data(), ioNum_.data(), tensorData_.data(),
                          outputData_.data());
    LOG(INFO) << "RunKernel execute success";

    if (needDumpPrint_) {
        PrintAnalysisValue(kernelName_, printfFilePath_, isPrintfToScreen_);
        LOG(INFO) << "RunKernel printf success";
    }
    if (!GenerateOutputBin()) {
        LOG(FATAL) << errorMessage_;
    }
    CleanVector();
}

void RunModel::CleanVector()
{
    Release(ioNum_);
    Release(inputsType_);
    Release(inputsDtype_);
    Release(inputsSize_);
    Release(tensorBytes_);
    Release(tensorSize_);
    Release(tensorVarList_);
    Release(tensorData_);
    Release(inputScalarValueUint_);
    Release(inputScalarValueInt_);
    Release(inputScalarValueDouble_);
    Release(inputScalarDtype_);
    Release(flowTableBytes_);
    Release(flowTableSize_);
    Release(flowTableData_);
    Release(ftValueUint_);
    Release(ftValueInt_);
    Release(ftValueDouble_);
    Release(ftScalarDtype_);
    Release(outputBytes_);
    Release(outputSize_);
    Release(outputData_);
    Release(outputFile_);
    Release(outputNeedInitList_);
}

bool RunModel::ParseCfg(std::string cfgPath)
{
    size_t dot = cfgPath.rfind('.');
    if (dot == std::string::npos) {
        return Fail("Parse .cfg error! Bin path error");
    }
    cfgPath.replace(dot, std::string::npos, ".cfg");
    std::string resolved;
    if (!ResolvePath(cfgPath, &resolved)) {
        return Fail("Parse .cfg error! Cfg file path not exists");
    }
    // A FIFO (or a device) named as the configuration would block the stream's open forever, so
    // the file is first opened without blocking and must be a regular file.
    {
        const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return Fail("Parse .cfg error! Cfg file open failed.");
        }
        FdCloser closer(fd);
        struct stat info = {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            return Fail("Parse .cfg error! Cfg file open failed.");
        }
    }
    std::ifstream file(resolved);
    if (!file.is_open()) {
        return Fail("Parse .cfg error! Cfg file open failed.");
    }
    if (trace_ != nullptr) {
        trace_->cfgResolved = resolved;
    }

    bool ok = true;
    std::string raw;
    while (ok && NextLine(file, raw, "skipped")) {
        std::string line = RemoveSpaces(raw);
        size_t keyEnd = line.find("\":");
        if (keyEnd == std::string::npos) {
            continue;
        }
        std::string key = keyEnd >= 1 ? line.substr(1, keyEnd - 1) : std::string();
        keyLine_ = lineNumber_ - 1;
        if (trace_ != nullptr) {
            trace_->lines.back().key = key;
        }
        UseLine("ignored_key");
        ok = ParseInputs(key, file) && ParseOutputs(key, file) && ParseConfig(key, file, line);
    }
    file.close();
    lineNumber_ = 0;
    if (!ok) {
        return false;
    }
    if (!hasInputs_) {
        return Fail("Parse .cfg error! Cannot find inputs!");
    }
    if (!hasOutputs_) {
        return Fail("Parse .cfg error! Cannot find outputs!");
    }
    // The launch reads one init flag per output; flags the file does not give are 0.
    if (outputNeedInitList_.size() < outputsNum_) {
        outputNeedInitList_.resize(outputsNum_, 0);
    }
    return true;
}

bool RunModel::ParseInputs(const std::string& key, std::ifstream& file)
{
    if (key != "inputs") {
        return true;
    }
    // A second section would index its entries into the first one's lists.
    if (hasInputs_) {
        return Fail("Parse .cfg error! Repeated inputs!");
    }
    hasInputs_ = true;
    UseLine("inputs");
    std::string line;
    (void)NextLine(file, line, "inputs.num");
    if (!Contains(line, "num")) {
        return Fail("Parse .cfg error! Cannot find inputs num!");
    }
    inputsNum_ = Str2Int(GetValue(line));
    if (inputsNum_ == 0) {
        SetIoNum(0, tensorNum_);
        return true;
    }
    if (!ParseInputsItem("type", &inputsType_, file) || !ParseInputsItem("dtype", &inputsDtype_, file) ||
        !ParseInputsItem("size", &inputsSize_, file)) {
        return false;
    }
    line.clear();
    (void)NextLine(file, line, "inputs.data");
    if (!Contains(line, "data")) {
        return Fail("Parse .cfg error! Cannot find inputs data!");
    }
    for (uint32_t i = 0; i < inputsNum_; ++i) {
        if (!NextLine(file, line, "inputs.data", i)) {
            return Fail("Parse .cfg error! Cannot find inputs data!");
        }
        if (!ParseInputsData(i, Trim(line))) {
            return false;
        }
    }
    // Only now are the byte lists complete and no longer moving. A traced read holds no bytes.
    if (trace_ == nullptr) {
        PointInto(&tensorData_, tensorBytes_, tensorSize_);
        PointInto(&flowTableData_, flowTableBytes_, flowTableSize_);
    }
    SetIoNum(0, tensorNum_);
    return true;
}

bool RunModel::ParseInputsItem(const std::string& key, std::vector<uint32_t>* list, std::ifstream& file)
{
    const std::string use = "inputs." + key;
    std::string line;
    (void)NextLine(file, line, use.c_str());
    if (!Contains(line, key)) {
        return Fail("Parse .cfg error! Cannot find inputs " + key);
    }
    // A list cut short by the end of the file leaves the next header unread, which fails.
    for (uint32_t i = 0; i < inputsNum_ && NextLine(file, line, use.c_str(), i); ++i) {
        list->push_back(Str2Int(Trim(line)));
    }
    (void)NextLine(file, line, (use + ".end").c_str());
    return true;
}

bool RunModel::ParseInputsData(uint32_t index, const std::string& entry)
{
    auto type = index < inputsType_.size() ? typeMap_.find(inputsType_[index]) : typeMap_.end();
    if (type == typeMap_.end()) {
        return Fail("Parse .cfg error! Cannot find inputs data [" + std::to_string(index) + "] for type");
    }
    const std::string& name = type->second;
    if (name == "IS_INPUTSCALAR") {
        return ParseInputsDataScalar(index, entry, false);
    }
    if (name == "IS_FT_SCALAR") {
        return ParseInputsDataScalar(index, entry, true);
    }
    return ParseInputsDataTensor(index, entry, name == "IS_FT_TENSOR");
}

bool RunModel::ParseInputsDataTensor(uint32_t index, const std::string& path, bool isFlowTable)
{
    uint64_t size = index < inputsSize_.size() ? inputsSize_[index] : 0;
    CaseReadTrace::Data* traced = TraceData(index, path, false);
    // The launch layer stages every tensor through the bounds-checked copies, which refuse more:
    // refused here, before the file is read into memory of that size.
    if (size > MAX_STAGED_BYTES) {
        return Fail("Parse .cfg error! Input " + std::to_string(index) + " of " + std::to_string(size) +
                    " bytes is larger than the " + std::to_string(MAX_STAGED_BYTES) +
                    " bytes that the staging can copy");
    }
    std::string resolved;
    if (!ResolvePath(path, &resolved)) {
        return Fail("Parse .cfg error! Input file path not exists");
    }
    // Without blocking: opening a FIFO for reading would wait for a writer forever. What was opened
    // is checked, not the path, so nothing can be swapped in between.
    const int fd = open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return Fail("Parse .cfg error! Input file open failed: " + path);
    }
    FdCloser closer(fd);
    struct stat info = {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    bool read = false;
    if (traced != nullptr) {
        // Measured, not read.
        traced->resolved = resolved;
        traced->fileSize = regular ? static_cast<int64_t>(info.st_size) : -1;
        read = regular && static_cast<uint64_t>(info.st_size) >= size;
    } else {
        read = regular && AppendFileBytes(fd, size, static_cast<uint64_t>(info.st_size),
                                          isFlowTable ? &flowTableBytes_ : &tensorBytes_);
    }
    if (!read) {
        return Fail("Parse .cfg error! Input file read failed: " + path);
    }
    if (isFlowTable) {
        ++flowTableNum_;
        flowTableSize_.push_back(size);
    } else {
        ++tensorNum_;
        tensorSize_.push_back(size);
        tensorVarList_.push_back(inputsType_[index]);
    }
    return true;
}

bool RunModel::ParseInputsDataScalar(uint32_t index, const std::string& text, bool isFlowTable)
{
    auto kind = index < inputsDtype_.size() ? dtypeMap_.find(inputsDtype_[index]) : dtypeMap_.end();
    if (kind == dtypeMap_.end()) {
        return Fail("Parse .cfg error! Cannot find inputs data [" + std::to_string(index) + "] for dtype");
    }
    if (kind->second == "uint") {
        return ParseInputsDataScalarUint(index, text, isFlowTable);
    }
    if (kind->second == "int") {
        return ParseInputsDataScalarInt(index, text, isFlowTable);
    }
    return ParseInputsDataScalarFloat(index, text, isFlowTable);
}

bool RunModel::ParseInputsDataScalarUint(uint32_t index, const std::string& text, bool isFlowTable)
{
    return AppendScalar(text, isFlowTable ? ftValueUint_ : inputScalarValueUint_, index, isFlowTable);
}

bool RunModel::ParseInputsDataScalarInt(uint32_t index, const std::string& text, bool isFlowTable)
{
    return AppendScalar(text, isFlowTable ? ftValueInt_ : inputScalarValueInt_, index, isFlowTable);
}

bool RunModel::ParseInputsDataScalarFloat(uint32_t index, const std::string& text, bool isFlowTable)
{
    return AppendScalar(text, isFlowTable ? ftValueDouble_ : inputScalarValueDouble_, index, isFlowTable);
}

template <typename T>
bool RunModel::AppendScalar(const std::string& text, std::vector<T>& values, uint32_t index, bool isFlowTable)
{
    bool extracted = false;
    uint64_t used = 0;
    T value = ReadScalar<T>(text, &extracted, &used);
    values.push_back(value);
    (isFlowTable ? ftScalarDtype_ : inputScalarDtype_).push_back(inputsDtype_[index]);
    if (CaseReadTrace::Data* traced = TraceData(index, text, true)) {
        traced->extracted = extracted;
        traced->charsUsed = used;
        traced->value = JsonNumber(value);
    }
    return true;
}

bool RunModel::ParseOutputs(const std::string& key, std::ifstream& file)
{
    if (key != "outputs") {
        return true;
    }
    if (hasOutputs_) {
        return Fail("Parse .cfg error! Repeated outputs!");
    }
    UseLine("outputs");
    std::string line;
    (void)NextLine(file, line, "outputs.num");
    if (!Contains(line, "num")) {
        return Fail("Parse .cfg error! Cannot find outputs num!");
    }
    outputsNum_ = Str2Int(GetValue(line));
    line.clear();
    (void)NextLine(file, line, "outputs.size");
    if (!Contains(line, "size")) {
        return Fail("Parse .cfg error! Cannot find outputs size!");
    }
    // Each size is a u32, their sum is not.
    uint64_t total = 0;
    for (uint32_t i = 0; i < outputsNum_ && NextLine(file, line, "outputs.size", i); ++i) {
        uint32_t size = Str2Int(Trim(line));
        // Refused before the outputs are zero-filled here, rather than by the launch layer after.
        if (size > MAX_STAGED_BYTES) {
            return Fail("Parse .cfg error! Output " + std::to_string(i) + " of " + std::to_string(size) +
                        " bytes is larger than the " + std::to_string(MAX_STAGED_BYTES) +
                        " bytes that the staging can copy");
        }
        outputSize_.push_back(size);
        total += size;
    }
    (void)NextLine(file, line, "outputs.size.end");
    line.clear();
    (void)NextLine(file, line, "outputs.data");
    if (!Contains(line, "data")) {
        return Fail("Parse .cfg error! Cannot find outputs data!");
    }
    for (uint32_t i = 0; i < outputsNum_; ++i) {
        if (!NextLine(file, line, "outputs.data", i)) {
            return Fail("Parse .cfg error! Cannot find outputs data!");
        }
        outputFile_.push_back(Trim(line));
    }

    // The zero-filled buffer is written page by page, so a total beyond the machine's memory is
    // refused before it is asked for rather than left to the allocator or the OOM killer.
    const std::string tooLarge = "Parse .cfg error! Cannot allocate outputs: " + std::to_string(total) + " bytes";
    if (total > PhysicalMemoryBytes() || total > outputBytes_.max_size()) {
        return Fail(tooLarge);
    }
    if (trace_ == nullptr) {
        try {
            // The zero fill writes every byte: the pages are faulted in first, on several threads.
            outputBytes_.reserve(static_cast<size_t>(total));
            PrefaultForWrite(outputBytes_.data(), static_cast<size_t>(total));
            outputBytes_.assign(static_cast<size_t>(total), 0);
        } catch (const std::bad_alloc&) {
            return Fail(tooLarge);
        }
        PointInto(&outputData_, outputBytes_, outputSize_);
    }
    SetIoNum(1, outputsNum_);
    hasOutputs_ = true;
    return true;
}

bool RunModel::ParseConfig(const std::string& key, std::ifstream& file, std::string line)
{
    if (key == "need_dump_print_wksp") {
        needDumpPrint_ = Str2Bool(GetValue(line));
    } else if (key == "print_wksp_index") {
        printSpaceIndex_ = Str2Int(GetValue(line));
    } else if (key == "is_printf_to_screen") {
        isPrintfToScreen_ = Str2Bool(GetValue(line));
    } else if (key == "printf_file_path") {
        printfFilePath_ = Trim(GetValue(line));
    } else if (key == "is_vector_core") {
        isVectorCore_ = Str2Bool(GetValue(line));
    } else if (key == "output_need_init_list") {
        // Like every flag, a repeated list takes its last value.
        outputNeedInitList_.clear();
        for (uint32_t i = 0; i < outputsNum_ && NextLine(file, line, "output_need_init_list", i); ++i) {
            const std::string flag = Trim(line);
            // A switch: a negative text would read as a large number and turn it on.
            if (ReadsNegative(flag)) {
                return Fail("Parse .cfg error! output_need_init_list [" + std::to_string(i) + "] is negative: " +
                            flag);
            }
            outputNeedInitList_.push_back(Str2Int(flag));
        }
        (void)NextLine(file, line, "output_need_init_list.end");
    } else {
        return true;
    }
    UseLine("switch");
    return true;
}

bool RunModel::GenerateOutputBin()
{
    size_t count = std::min({static_cast<size_t>(outputsNum_), outputFile_.size(), outputData_.size(),
                             outputSize_.size()});
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = outputFile_[i];
        std::string fullPath;
        if (!OutputFullPath(path, &fullPath)) {
            return Fail("generate output file error! Output file path not exists: " + OutputDirectory(path));
        }
        // Written beside the old file and renamed over it: a run that dies while writing leaves the
        // previous result whole.
        const WriteResult written = WriteWholeFile(fullPath, outputData_[i], outputSize_[i]);
        if (written == WriteResult::OPEN_FAILED) {
            return Fail("generate output file error! Output file open failed: " + fullPath);
        }
        if (written == WriteResult::WRITE_FAILED) {
            return Fail("generate output file error! Output file write failed: " + fullPath);
        }
        LOG(INFO) << "generate output file success: " << fullPath;
    }
    return true;
}

int RunKernelMain(int argc, char** argv)
{
    std::cout << "run_kernel: ";
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        std::cout << "[ERROR] no kernel name." << std::endl;
        return -1;
    }
    std::cout << "start." << std::endl;
    std::cout << "Make sure [ ./kernel_meta/ ] exist, and contains .o .json .cfg files." << std::endl;
    std::cout << "Set the environment path [ export QUORIX_GLOBAL_LOG_LEVEL=0 ] to print LOG." << std::endl;
    std::cout << std::endl;
    const char* kernelName = argv[1];
    return dmlc::RunCatchingFatal([kernelName] { RunKernel(kernelName); }, true) == 0 ? 0 : 1;
}

}  // namespace qel_profiling

// Lets dmlc::Error through to the caller; the RunModel is destroyed on the way out.
extern "C" void RunKernel(const char* kernelName)
{
    if (kernelName == nullptr) {
        LOG(FATAL) << "RunKernel error! Kernel name is null.";
    }
    // Runs of one case in one directory share ./{name}_workspace.data: one waits for the other.
    const qel_profiling::CaseLock lock(kernelName);
    qel_profiling::RunModel model(kernelName);
    model.Execute();
}

extern "C" int RunKernelNoThrow(const char* kernelName)
{
    return dmlc::RunCatchingFatal([kernelName] { RunKernel(kernelName); }, false);
}
