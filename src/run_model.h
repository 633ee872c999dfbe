// Private declarations of the case runner (run_model.cpp): the RunModel that holds one case from
// parsing ./kernel_meta/{name}.cfg to writing the output files, its text helpers, and the
// command-line entry behind run_kernel.
#ifndef QEL_SRC_RUN_MODEL_H_
#define QEL_SRC_RUN_MODEL_H_

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "qel_profiling.h"

namespace qel_profiling {

// The command line: banner, RunKernel(argv[1]); a fatal error is written to stderr and gives 1.
// Exported for run_kernel only; not part of the public header.
QEL_EXPORT int RunKernelMain(int argc, char** argv);

// `text` without its leading blanks (' ' only) and one trailing ','; when a double quote then
// stands at two different positions, only the text strictly between the first and the last one.
std::string Trim(std::string text);
// True exactly for the text "true".
bool Str2Bool(const std::string& text);
// The absolute canonical form of path; false when it does not resolve.
bool ResolvePath(const std::string& path, std::string* resolved);
// The directory part of an output path, as the output writer resolves it ("./" for a bare name).
std::string OutputDirectory(const std::string& path);
// The path the output writer opens for the output file `path` of a case: its directory part
// resolved, followed by its name part. False when the directory part does not resolve (the writer
// fails then).
bool OutputFullPath(const std::string& path, std::string* fullPath);

// What one ParseCfg run did, recorded when a RunModel is given one (the case report). With a trace
// the reader runs its own code path but measures data files instead of reading them and does not
// allocate the outputs, so a case of any size is described at once; such a RunModel cannot run.
struct CaseReadTrace {
    struct Line {
        uint32_t number;
        std::string text;
        std::string use;  // see QelCaseReport in qel_profiling.h
        int64_t item;     // list position the line fed, -1 for none
        std::string key;  // the key of a key line the top loop read, "" for other lines
    };
    // One entry of the inputs' data list.
    struct Data {
        uint32_t index = 0;
        uint32_t line = 0;
        std::string text;       // the entry as the reader took it (trimmed)
        bool scalar = false;
        // Tensors: the path resolved ("" when it does not resolve) and its size (-1 when unknown).
        std::string resolved;
        int64_t fileSize = -1;
        // Scalars: stream extraction succeeded, characters it used, the value it gave (JSON text).
        bool extracted = false;
        uint64_t charsUsed = 0;
        std::string value;
    };
    std::vector<Line> lines;
    std::vector<Data> data;
    std::string cfgResolved;
    uint32_t errorLine = 0;  // line being read when the parse failed, 0 when not at a line
};

// Allocator of byte lists that are read into: growing the list leaves the new bytes as the
// allocation gives them instead of zero-filling them, since the file read that follows writes them.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    // Value-initialisation (resize, the one-argument constructor) becomes default-initialisation;
    // construction from a value is left to std::allocator_traits, which places a copy.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
};

// Input bytes: filled by reading the data files, never zero-filled first.
using InputBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// One case, from parsing to the end of its run. A plain record: the members are public so that the
// parsed state can be inspected; only ParseCfg and its helpers fill them. Never reused for a second
// case.
//
// Ownership: the byte lists own the input, flow-table and output bytes; tensorData_, flowTableData_
// and outputData_ point into them and stay valid until CleanVector or destruction. The launch layer
// keeps copies of those pointers for the length of InitAndReadAndExecute only.
class RunModel {
public:
    explicit RunModel(const std::string& kernelName);
    ~RunModel() = default;
    RunModel(const RunModel&) = delete;
    RunModel& operator=(const RunModel&) = delete;

    // Parses the case, stages it in the launch layer, runs it, decodes its printf records when the
    // case asks for it and writes the output files. Throws dmlc::Error on any failure; nothing is
    // handed to the launch layer when the parse fails.
    void Execute();
    // Releases the storage of every list member; counters, flags, strings and maps stay.
    void CleanVector();

    // Reads the configuration at cfgPath (its extension replaced by ".cfg") and the data files it
    // names. False on the first failure, with the reason in errorMessage_; the file is closed on
    // every path and what was filled before the failure stays.
    bool ParseCfg(std::string cfgPath);
    // The section readers: each acts only on its own key and returns true at once for any other.
    bool ParseInputs(const std::string& key, std::ifstream& file);
    bool ParseInputsItem(const std::string& key, std::vector<uint32_t>* list, std::ifstream& file);
    bool ParseInputsData(uint32_t index, const std::string& entry);
    bool ParseInputsDataTensor(uint32_t index, const std::string& path, bool isFlowTable);
    bool ParseInputsDataScalar(uint32_t index, const std::string& text, bool isFlowTable);
    bool ParseInputsDataScalarUint(uint32_t index, const std::string& text, bool isFlowTable);
    bool ParseInputsDataScalarInt(uint32_t index, const std::string& text, bool isFlowTable);
    bool ParseInputsDataScalarFloat(uint32_t index, const std::string& text, bool isFlowTable);
    bool ParseOutputs(const std::string& key, std::ifstream& file);
    // Flag keys; `line` is the key line without white space. False only for a negative init flag.
    bool ParseConfig(const std::string& key, std::ifstream& file, std::string line);

    // Writes output i to outputFile_[i] for every output, in order; stops at the first failure
    // (earlier files stay written) with the reason in errorMessage_.
    bool GenerateOutputBin();

    std::string kernelName_;
    std::string binPath_;
    uint32_t inputsNum_ = 0;
    uint32_t outputsNum_ = 0;
    bool hasInputs_ = false;
    bool hasOutputs_ = false;
    // Always {tensor count, output count} once both sections are read, whatever their order.
    std::vector<uint32_t> ioNum_;
    std::vector<uint32_t> inputsType_;
    std::vector<uint32_t> inputsDtype_;
    std::vector<uint32_t> inputsSize_;
    uint32_t tensorNum_ = 0;
    InputBytes tensorBytes_;
    std::vector<uint64_t> tensorSize_;
    std::vector<uint32_t> tensorVarList_;
    std::vector<const void*> tensorData_;
    std::vector<uint64_t> inputScalarValueUint_;
    std::vector<int64_t> inputScalarValueInt_;
    std::vector<double> inputScalarValueDouble_;
    std::vector<uint32_t> inputScalarDtype_;
    uint32_t flowTableNum_ = 0;
    InputBytes flowTableBytes_;
    std::vector<uint64_t> flowTableSize_;
    std::vector<void*> flowTableData_;
    std::vector<uint64_t> ftValueUint_;
    std::vector<int64_t> ftValueInt_;
    std::vector<double> ftValueDouble_;
    std::vector<uint32_t> ftScalarDtype_;
    std::vector<uint8_t> outputBytes_;
    std::vector<uint64_t> outputSize_;
    std::vector<void*> outputData_;
    std::vector<std::string> outputFile_;
    // After a successful parse it has at least outputsNum_ entries; missing flags are 0.
    std::vector<uint32_t> outputNeedInitList_;
    bool needDumpPrint_ = false;
    uint32_t printSpaceIndex_ = 0;
    bool isPrintfToScreen_ = true;
    bool isVectorCore_ = false;
    std::string printfFilePath_;
    bool isEnableL2_ = false;
    std::string errorMessage_;
    std::unordered_map<uint32_t, std::string> dtypeMap_;
    std::unordered_map<uint32_t, std::string> typeMap_;
    // Optional, owned by the caller; see CaseReadTrace.
    CaseReadTrace* trace_ = nullptr;

private:
    bool Fail(const std::string& message);
    // One line of the configuration, counted and traced with its use; false at the end.
    bool NextLine(std::ifstream& file, std::string& line, const char* use, int64_t item = -1);
    // Relabels the last traced line.
    void UseLine(const std::string& use);
    // A new data entry of the trace; null without a trace.
    CaseReadTrace::Data* TraceData(uint32_t index, const std::string& text, bool scalar);
    // Reads a scalar of input `index` from `text` and appends it to `values` and its dtype code to
    // the matching dtype list.
    template <typename T>
    bool AppendScalar(const std::string& text, std::vector<T>& values, uint32_t index, bool isFlowTable);
    void SetIoNum(size_t slot, uint32_t count);
    uint32_t lineNumber_ = 0;
    size_t keyLine_ = 0;  // trace position of the key line being acted on
};

}  // namespace qel_profiling

#endif  // QEL_SRC_RUN_MODEL_H_
