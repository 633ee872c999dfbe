// Fuzz target: the case configuration reader (RunModel::ParseCfg) with its input data files.
//
// An input is the configuration text, optionally followed by files that it may name. Each file
// starts with a line "#file NAME" (NAME relative, made of letters, digits and "._-/", no ".."); its
// bytes run up to the next such line or the end of the input:
//
//   {"inputs": ... "./kernel_meta/x.bin" ...}
//   #file kernel_meta/x.bin
//   <bytes of x.bin>
//
// Everything is written into a scratch directory, which is the working directory while the reader
// runs, so relative data paths resolve there.
//
// Checked beyond "no crash": a successful parse satisfies the reader's postconditions (list lengths,
// byte totals, pointers into the byte lists, zeroed outputs, the scalar lists' split by dtype); a
// failed one leaves exactly one "Parse .cfg error! ..." text. The case report of the same files
// (the reader run with a trace, which measures data files instead of reading them) is valid JSON
// and agrees with the reader: the same verdict and message, the same counts, sizes and scalars.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_report.h"
#include "fuzz_support.h"
#include "run_model.h"

namespace {

using qel_profiling::RunModel;

constexpr char FILE_MARK[] = "\n#file ";
// The reader allocates what a case declares (data files up to their declared size, zeroed outputs),
// which is right for a real case. Inputs that declare more than this in total are skipped, so that
// the fuzzer's memory limit measures the reader, not the sizes a mutation wrote.
constexpr uint64_t MAX_DECLARED = 1u << 20;

bool SafeName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '/' || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Every count and size the reader uses is a run of decimal digits somewhere in the text (read as
// an unsigned 32-bit number, saturating), so their sum bounds what it can allocate or loop over.
uint64_t DeclaredTotal(const std::string& cfg)
{
    uint64_t total = 0;
    uint64_t run = 0;
    bool inRun = false;
    for (char c : cfg) {
        if (c >= '0' && c <= '9') {
            run = run * 10 + static_cast<uint64_t>(c - '0');
            if (run > 0xffffffffull) {
                run = 0xffffffffull;
            }
            inRun = true;
        } else if (inRun) {
            total += run;
            run = 0;
            inRun = false;
        }
    }
    return total + run;
}

// Paths into the machine's special file systems (a pipe behind /dev/stdin, /proc files that never
// end) would measure those, not the reader.
bool NamesSpecialFiles(const std::string& cfg)
{
    for (const char* p : {"/dev", "/proc", "/sys", "/run"}) {
        if (cfg.find(p) != std::string::npos) {
            return true;
        }
    }
    return false;
}

template <typename P, typename Bytes>
void CheckPointers(const std::vector<P>& pointers, const Bytes& bytes, const std::vector<uint64_t>& sizes,
                   const char* what)
{
    FUZZ_CHECK(pointers.size() == sizes.size(), std::string(what) + ": one pointer per size");
    const uint64_t sum = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
    FUZZ_CHECK(bytes.size() == sum, std::string(what) + ": byte list holds the sum of the sizes");
    uint64_t offset = 0;
    for (size_t j = 0; j < pointers.size(); ++j) {
        const void* expected = static_cast<const void*>(bytes.data() + offset);
        FUZZ_CHECK(pointers[j] == expected || (sizes[j] == 0 && offset == bytes.size()),
                   std::string(what) + ": pointer " + std::to_string(j) + " is its offset into the byte list");
        offset += sizes[j];
    }
}

void CheckParsed(const RunModel& m)
{
    FUZZ_CHECK(m.errorMessage_.empty(), "a successful parse leaves no error text: " + m.errorMessage_);
    FUZZ_CHECK(m.hasInputs_ && m.hasOutputs_, "both sections were read");
    FUZZ_CHECK(m.inputsType_.size() == m.inputsNum_ && m.inputsDtype_.size() == m.inputsNum_ &&
                   m.inputsSize_.size() == m.inputsNum_,
               "one type, dtype and size per input");

    FUZZ_CHECK(m.tensorSize_.size() == m.tensorNum_ && m.tensorVarList_.size() == m.tensorNum_,
               "one size and kind per tensor input");
    CheckPointers(m.tensorData_, m.tensorBytes_, m.tensorSize_, "tensors");
    for (uint32_t kind : m.tensorVarList_) {
        FUZZ_CHECK(kind == 0 || kind == 2 || kind == 3 || kind == 6, "tensor kind " + std::to_string(kind));
    }
    FUZZ_CHECK(m.flowTableSize_.size() == m.flowTableNum_, "one size per flow table");
    CheckPointers(m.flowTableData_, m.flowTableBytes_, m.flowTableSize_, "flow tables");

    FUZZ_CHECK(m.outputSize_.size() == m.outputsNum_ && m.outputFile_.size() == m.outputsNum_,
               "one size and file per output");
    CheckPointers(m.outputData_, m.outputBytes_, m.outputSize_, "outputs");
    for (uint8_t b : m.outputBytes_) {
        FUZZ_CHECK(b == 0, "output buffers start zeroed");
    }
    FUZZ_CHECK(m.outputNeedInitList_.size() >= m.outputsNum_, "one init flag per output");
    FUZZ_CHECK(m.ioNum_.size() == 2 && m.ioNum_[0] == m.tensorNum_ && m.ioNum_[1] == m.outputsNum_,
               "ioNum is {tensor count, output count}");

    // Every input is exactly one of: a tensor, a flow table, an input scalar, a flow-table scalar.
    const size_t inputScalars = m.inputScalarValueUint_.size() + m.inputScalarValueInt_.size() +
                                m.inputScalarValueDouble_.size();
    const size_t ftScalars = m.ftValueUint_.size() + m.ftValueInt_.size() + m.ftValueDouble_.size();
    FUZZ_CHECK(m.inputScalarDtype_.size() == inputScalars, "one dtype per input scalar");
    FUZZ_CHECK(m.ftScalarDtype_.size() == ftScalars, "one dtype per flow-table scalar");
    FUZZ_CHECK(m.tensorNum_ + m.flowTableNum_ + inputScalars + ftScalars == m.inputsNum_,
               "every input lands in exactly one list");
    size_t counts[3] = {0, 0, 0};  // uint, int, float among the input scalars
    for (uint32_t code : m.inputScalarDtype_) {
        FUZZ_CHECK(code <= 9, "scalar dtype code " + std::to_string(code));
        ++counts[code >= 8 ? 2 : (code % 2 == 0 ? 0 : 1)];
    }
    FUZZ_CHECK(counts[0] == m.inputScalarValueUint_.size() && counts[1] == m.inputScalarValueInt_.size() &&
                   counts[2] == m.inputScalarValueDouble_.size(),
               "input scalars are split by the kind of their dtype");
}

template <typename T>
void CheckScalars(const nlohmann::json& items, uint32_t kindCode, const std::vector<T>& values, bool flowTable)
{
    size_t next = 0;
    for (const nlohmann::json& item : items) {
        const nlohmann::json& d = item.at("data");
        if (d.is_null() || !d.at("scalar").get<bool>() || d.at("flow_table").get<bool>() != flowTable) {
            continue;
        }
        const uint32_t dtype = item.at("dtype").get<uint32_t>();
        if ((dtype >= 8 ? 2u : dtype % 2) != kindCode) {
            continue;
        }
        FUZZ_CHECK(next < values.size(), "report lists no more scalars than the reader");
        if constexpr (std::is_floating_point_v<T>) {
            FUZZ_CHECK(d.at("value").get<double>() == values[next], "report gives the reader's float value");
        } else {
            FUZZ_CHECK(d.at("value").get<T>() == values[next], "report gives the reader's integer value");
        }
        ++next;
    }
    FUZZ_CHECK(next == values.size(), "report lists every scalar of the reader");
}

void CheckReport(const RunModel& m, bool ok)
{
    const std::string text = qel_profiling::CaseReportJson("case");
    nlohmann::json report;
    try {
        report = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        FUZZ_CHECK(false, std::string("the case report is valid JSON: ") + e.what());
    }
    FUZZ_CHECK(report.at("ok").get<bool>() == ok, "the report's verdict is the reader's");
    if (!ok) {
        FUZZ_CHECK(report.at("/error/message"_json_pointer) == nlohmann::json::parse(qel_profiling::JsonQuote(m.errorMessage_)),
                   "the report's message is the reader's");
        return;
    }
    const nlohmann::json& items = report.at("/inputs/items"_json_pointer);
    FUZZ_CHECK(report.at("/inputs/num"_json_pointer).get<uint32_t>() == m.inputsNum_ && items.size() == m.inputsNum_,
               "one report item per input");
    for (uint32_t i = 0; i < m.inputsNum_; ++i) {
        FUZZ_CHECK(items[i].at("type").get<uint32_t>() == m.inputsType_[i] &&
                       items[i].at("dtype").get<uint32_t>() == m.inputsDtype_[i] &&
                       items[i].at("size").get<uint32_t>() == m.inputsSize_[i],
                   "report gives each input's codes and size");
    }
    CheckScalars(items, 0, m.inputScalarValueUint_, false);
    CheckScalars(items, 1, m.inputScalarValueInt_, false);
    CheckScalars(items, 2, m.inputScalarValueDouble_, false);
    CheckScalars(items, 0, m.ftValueUint_, true);
    CheckScalars(items, 1, m.ftValueInt_, true);
    CheckScalars(items, 2, m.ftValueDouble_, true);
    const nlohmann::json& outputs = report.at("/outputs/items"_json_pointer);
    FUZZ_CHECK(outputs.size() == m.outputsNum_, "one report item per output");
    for (uint32_t i = 0; i < m.outputsNum_; ++i) {
        FUZZ_CHECK(outputs[i].at("size").get<uint64_t>() == m.outputSize_[i] &&
                       outputs[i].at("path") == nlohmann::json::parse(qel_profiling::JsonQuote(m.outputFile_[i])) &&
                       outputs[i].at("init").get<uint32_t>() == m.outputNeedInitList_[i],
                   "report gives each output's size, path and init flag");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t mark = input.find(FILE_MARK);
    const std::string cfg = input.substr(0, mark);
    if (DeclaredTotal(cfg) > MAX_DECLARED || NamesSpecialFiles(cfg)) {
        return 0;
    }

    qel_fuzz::InScratch scratch;
    qel_fuzz::WriteFile("case.cfg", reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    // The report reads the case where run_kernel does.
    qel_fuzz::WriteFile("kernel_meta/case.cfg", reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    while (mark != std::string::npos) {
        const size_t nameStart = mark + sizeof(FILE_MARK) - 1;
        const size_t nameEnd = input.find('\n', nameStart);
        const std::string name = input.substr(nameStart, nameEnd == std::string::npos ? std::string::npos
                                                                                      : nameEnd - nameStart);
        const size_t bodyStart = nameEnd == std::string::npos ? input.size() : nameEnd + 1;
        // The mark's line feed may be the one that ends the name line: an empty file.
        mark = input.find(FILE_MARK, bodyStart - 1);
        const size_t bodyEnd = mark == std::string::npos ? input.size() : std::max(mark, bodyStart);
        if (SafeName(name) && name != "case.cfg" && name != "kernel_meta/case.cfg") {
            // A name that clashes with an earlier file or directory is left out.
            (void)qel_fuzz::TryWriteFile(name, data + bodyStart, bodyEnd - bodyStart);
        }
    }

    RunModel model("case");
    const bool ok = model.ParseCfg("case.cfg");
    if (ok) {
        CheckParsed(model);
    } else {
        FUZZ_CHECK(model.errorMessage_.rfind("Parse .cfg error! ", 0) == 0,
                   "a failed parse explains itself: \"" + model.errorMessage_ + "\"");
    }
    CheckReport(model, ok);
    return 0;
}
