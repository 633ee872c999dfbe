// Private declarations of the case runner (run_model.cpp): the RunModel that holds one case from
// parsing ./kernel_meta/{name}.cfg to writing the output files, its text helpers, and the
// command-line entry behind run_kernel.
#ifndef QEL_SRC_RUN_MODEL_H_
#define QEL_SRC_RUN_MODEL_H_

#include <cstdint>
#include <fstream>
#include <string>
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
    std::vector<uint8_t> tensorBytes_;
    std::vector<uint64_t> tensorSize_;
    std::vector<uint32_t> tensorVarList_;
    std::vector<const void*> tensorData_;
    std::vector<uint64_t> inputScalarValueUint_;
    std::vector<int64_t> inputScalarValueInt_;
    std::vector<double> inputScalarValueDouble_;
    std::vector<uint32_t> inputScalarDtype_;
    uint32_t flowTableNum_ = 0;
    std::vector<uint8_t> flowTableBytes_;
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

private:
    bool Fail(const std::string& message);
    // Appends a scalar of input `index` to `values` and its dtype code to the matching dtype list.
    template <typename T>
    bool AppendScalar(T value, std::vector<T>& values, uint32_t index, bool isFlowTable);
    void SetIoNum(size_t slot, uint32_t count);
};

}  // namespace qel_profiling

#endif  // QEL_SRC_RUN_MODEL_H_
