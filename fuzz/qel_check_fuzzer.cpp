// Fuzz target: qel check (qel_tool::CheckCase) on a case configuration with its data files, in the
// input format of case_input.h; the configuration is ./kernel_meta/case.cfg.
//
// Checked beyond "no crash": whatever the files, qel check returns findings (nothing escapes it),
// and when it finds no error in the configuration, the case reader read the configuration exactly
// as its JSON says: the input count, each input's type, dtype, size and data entry (a path, or a
// scalar of the same value), each output's size and path, and every switch the file sets at top
// level. This is the promise of qel check: what it passes, run_kernel reads the same way.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "case_input.h"
#include "check.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

bool CfgError(const qel_tool::CheckResult& result)
{
    for (const qel_tool::Finding& f : result.findings) {
        if (f.severity == qel_tool::Severity::Error && f.file == "kernel_meta/case.cfg") {
            return true;
        }
    }
    return false;
}

// A JSON value and the reader's number for it are the same number.
bool SameNumber(const json& want, const json& got)
{
    return want.is_number() && got.is_number() && want == got;
}

// The data entry the reader took against the JSON's: the same text, or for a scalar given as a
// JSON number, the same value.
bool SameData(const json& want, const json& data)
{
    if (want.is_string()) {
        return data.at("text") == want;
    }
    return data.at("scalar").get<bool>() && want.is_number() && data.at("value").is_number() &&
           want.get<double>() == data.at("value").get<double>();
}

void CheckSameReading(const json& cfg, const json& report)
{
    const json& inputs = cfg.at("inputs");
    const json& items = report.at("/inputs/items"_json_pointer);
    FUZZ_CHECK(SameNumber(inputs.at("num"), report.at("/inputs/num"_json_pointer)), "the input count is the JSON's");
    for (size_t i = 0; i < items.size(); ++i) {
        for (const char* key : {"type", "dtype", "size"}) {
            FUZZ_CHECK(SameNumber(inputs.at(key).at(i), items[i].at(key)),
                       std::string("input ") + std::to_string(i) + " " + key + " is the JSON's");
        }
        FUZZ_CHECK(SameData(inputs.at("data").at(i), items[i].at("data")),
                   "input " + std::to_string(i) + " data is the JSON's");
    }
    const json& outputs = cfg.at("outputs");
    const json& outs = report.at("/outputs/items"_json_pointer);
    FUZZ_CHECK(SameNumber(outputs.at("num"), report.at("/outputs/num"_json_pointer)), "the output count is the JSON's");
    for (size_t i = 0; i < outs.size(); ++i) {
        FUZZ_CHECK(SameNumber(outputs.at("size").at(i), outs[i].at("size")) &&
                       outputs.at("data").at(i) == outs[i].at("path"),
                   "output " + std::to_string(i) + " is the JSON's");
    }
    for (const char* key :
         {"need_dump_print_wksp", "print_wksp_index", "is_printf_to_screen", "printf_file_path", "is_vector_core"}) {
        if (cfg.contains(key)) {
            FUZZ_CHECK(cfg.at(key) == report.at("switches").at(key), std::string(key) + " is the JSON's");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const qel_fuzz::CaseInScratch files(data, size, {"kernel_meta/case.cfg"});
    if (!files.usable()) {
        return 0;
    }
    qel_tool::CheckResult result;
    try {
        result = qel_tool::CheckCase("case");
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, std::string("qel check let an exception escape: ") + e.what());
    }
    if (CfgError(result) || !result.report.at("ok").get<bool>()) {
        return 0;
    }
    json cfg;
    try {
        cfg = json::parse(qel_fuzz::CaseConfig(files.input()));
    } catch (const json::exception&) {
        FUZZ_CHECK(false, "qel check passed a configuration that is not JSON");
    }
    FUZZ_CHECK(cfg.is_object() && cfg.contains("inputs") && cfg.contains("outputs"),
               "qel check passed a configuration without both sections");
    CheckSameReading(cfg, result.report);
    return 0;
}
