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
#include "case_input.h"
#include "fuzz_support.h"
#include "qel_profiling_dtypes.h"
#include "run_model.h"

namespace {

using qel_profiling::RunModel;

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
    size_t counts[3] = {0, 0, 0};  // the input scalars of each kind, by QelDtypeKind
    for (uint32_t code : m.inputScalarDtype_) {
        const qel_profiling::ElementType* type = qel_profiling::ElementTypeByCode(code);
        FUZZ_CHECK(type != nullptr, "scalar dtype code " + std::to_string(code));
        ++counts[type->kind];
    }
    FUZZ_CHECK(counts[QEL_DTYPE_KIND_UINT] == m.inputScalarValueUint_.size() &&
                   counts[QEL_DTYPE_KIND_INT] == m.inputScalarValueInt_.size() &&
                   counts[QEL_DTYPE_KIND_FLOAT] == m.inputScalarValueDouble_.size(),
               "input scalars are split by the kind of their dtype");
}

template <typename T>
void CheckScalars(const nlohmann::json& items, QelDtypeKind kind, const std::vector<T>& values, bool flowTable)
{
    size_t next = 0;
    for (const nlohmann::json& item : items) {
        const nlohmann::json& d = item.at("data");
        if (d.is_null() || !d.at("scalar").get<bool>() || d.at("flow_table").get<bool>() != flowTable) {
            continue;
        }
        const qel_profiling::ElementType* type = qel_profiling::ElementTypeByCode(item.at("dtype").get<uint32_t>());
        if (type == nullptr || type->kind != kind) {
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
    // The files a run writes: the lock always, first; then, for a case that reads, the dump and
    // printf text only as the switches ask and every output once, in order.
    const nlohmann::json& writes = report.at("writes");
    FUZZ_CHECK(!writes.empty() && writes[0].at("kind") == "lock", "a run writes its lock file first");
    size_t nextOutput = 0;
    for (const nlohmann::json& w : writes) {
        const std::string kind = w.at("kind").get<std::string>();
        if (kind == "output") {
            FUZZ_CHECK(w.at("index").get<size_t>() == nextOutput++, "outputs are written in order, each once");
        } else if (kind != "lock") {
            FUZZ_CHECK(ok && m.needDumpPrint_, "a dump or printf text only when the switch asks for one");
            FUZZ_CHECK(kind != "printf_text" || m.printfFilePath_ != "null", "no printf text for a \"null\" path");
        }
        FUZZ_CHECK(w.at("destination").is_null() || w.at("destination").get<std::string>().rfind('/', 0) == 0,
                   "a destination is an absolute path");
    }
    FUZZ_CHECK(nextOutput == (ok ? m.outputsNum_ : 0), "every output of a case that reads is written");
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
    CheckScalars(items, QEL_DTYPE_KIND_UINT, m.inputScalarValueUint_, false);
    CheckScalars(items, QEL_DTYPE_KIND_INT, m.inputScalarValueInt_, false);
    CheckScalars(items, QEL_DTYPE_KIND_FLOAT, m.inputScalarValueDouble_, false);
    CheckScalars(items, QEL_DTYPE_KIND_UINT, m.ftValueUint_, true);
    CheckScalars(items, QEL_DTYPE_KIND_INT, m.ftValueInt_, true);
    CheckScalars(items, QEL_DTYPE_KIND_FLOAT, m.ftValueDouble_, true);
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
    // The report reads the case where run_kernel does.
    const qel_fuzz::CaseInScratch files(data, size, {"case.cfg", "kernel_meta/case.cfg"});
    if (!files.usable()) {
        return 0;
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
