// Fuzz target: the library's reader of expected-output files (kernel_meta/NAME.expect.json, the
// reader behind QelExpectReport, which qel and the Python module both use). An input is the
// file's text.
//
// Checked beyond "no crash": the report is a JSON object; a refusal explains itself, names a line
// of the text (or none) and gives no entries; a read gives entries in order that name their output
// one way (an index that fits 32 bits or a path), an expected file or none, an element type of the
// table (qel_profiling_dtypes.h) with its code and size, finite tolerances >= 0, an ulp bound only
// for float types and never with atol, a shape of dimensions > 0 whose element count fits 64 bits,
// and a line within the text; writing
// the entries back as an expectation file and reading that gives the same entries. The text read
// from a file by QelExpectReport gives the same report as the text itself.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "expect_report.h"
#include "fuzz_support.h"
#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"

namespace {

using nlohmann::json;

// The entries of a read report written back as an expectation file.
json Write(const json& entries)
{
    json outputs = json::array();
    for (const json& e : entries) {
        json entry = {{"output", e.at("output")}, {"dtype", e.at("dtype")}, {"rtol", e.at("rtol")}};
        if (!e.at("file").is_null()) {
            entry["file"] = e.at("file");
        }
        if (!e.at("ulp").is_null()) {
            entry["ulp"] = e.at("ulp");
        } else {
            entry["atol"] = e.at("atol");
        }
        for (const char* key : {"shape", "count"}) {
            if (!e.at(key).is_null()) {
                entry[key] = e.at(key);
            }
        }
        outputs.push_back(entry);
    }
    return {{"outputs", outputs}};
}

// An entry without its place in the text.
json Unplaced(json entry)
{
    entry.erase("line");
    return entry;
}

void CheckEntry(const json& e, size_t index, uint64_t lines)
{
    FUZZ_CHECK(e.at("entry") == index, "entries in order");
    FUZZ_CHECK(e.at("line").is_number_unsigned() && e.at("line").get<uint64_t>() <= lines, "a line of the text");
    const json& output = e.at("output");
    FUZZ_CHECK((output.is_number_unsigned() && output.get<uint64_t>() <= UINT32_MAX) ||
                   (output.is_string() && !output.get<std::string>().empty()),
               "the output is named one way");
    FUZZ_CHECK(e.at("file").is_null() || (e.at("file").is_string() && !e.at("file").get<std::string>().empty()),
               "an expected file, or none");
    const qel_profiling::ElementType* type = qel_profiling::ElementTypeByCode(e.at("dtype_code").get<uint64_t>());
    FUZZ_CHECK(type != nullptr && e.at("dtype") == type->name && e.at("dtype_bytes") == type->bytes,
               "an element type of the table, with its code and size");
    const double rtol = e.at("rtol").get<double>();
    const double atol = e.at("atol").get<double>();
    FUZZ_CHECK(std::isfinite(rtol) && rtol >= 0 && std::isfinite(atol) && atol >= 0, "finite tolerances >= 0");
    FUZZ_CHECK(e.at("ulp").is_null() || (e.at("ulp").is_number_unsigned() && type->IsFloat() && atol == 0),
               "an ulp bound only for float types, never with atol");
    FUZZ_CHECK(e.at("count").is_null() || e.at("count").is_number_unsigned(), "a count of elements");
    const json& shape = e.at("shape");
    if (!shape.is_null()) {
        FUZZ_CHECK(shape.is_array() && !shape.empty(), "a shape has dimensions");
        uint64_t count = 1;
        for (const json& d : shape) {
            FUZZ_CHECK(d.is_number_unsigned() && d.get<uint64_t>() > 0, "dimensions > 0");
            FUZZ_CHECK(count <= UINT64_MAX / d.get<uint64_t>(), "the shape's element count fits 64 bits");
            count *= d.get<uint64_t>();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const json report = json::parse(qel_profiling::ExpectTextReportJson(text));
    FUZZ_CHECK(report.is_object() && report.at("ok").is_boolean() && report.at("outputs").is_array(),
               "the report is an object with \"ok\" and \"outputs\"");
    {
        qel_fuzz::InScratch scratch;
        qel_fuzz::WriteFile("kernel_meta/f.expect.json", data, size);
        json fromFile = json::parse(QelExpectReport("f"));
        FUZZ_CHECK(fromFile.at("present") == true && fromFile.at("path") == "./kernel_meta/f.expect.json",
                   "the file is found where the report says");
        for (const char* key : {"schema", "path", "present"}) {
            fromFile.erase(key);
        }
        FUZZ_CHECK(fromFile == report, "the file reads as its text: " + fromFile.dump());
    }
    if (!report.at("ok").get<bool>()) {
        const json& error = report.at("error");
        FUZZ_CHECK(error.at("message").is_string() && !error.at("message").get<std::string>().empty(),
                   "a refusal explains itself");
        FUZZ_CHECK(error.at("line").is_number_unsigned() && error.at("line").get<uint64_t>() <= lines,
                   "a refusal names a line of the text or none");
        FUZZ_CHECK(report.at("outputs").empty(), "a refusal gives no entries");
        return 0;
    }
    FUZZ_CHECK(report.at("error").is_null(), "a read has no error");
    const json& entries = report.at("outputs");
    for (size_t i = 0; i < entries.size(); ++i) {
        CheckEntry(entries[i], i, lines);
    }
    const json again = json::parse(qel_profiling::ExpectTextReportJson(Write(entries).dump()));
    FUZZ_CHECK(again.at("ok") == true, "the entries read back: " + again.dump());
    FUZZ_CHECK(again.at("outputs").size() == entries.size(), "as many entries read back");
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(Unplaced(again.at("outputs")[i]) == Unplaced(entries[i]),
                   "entry " + std::to_string(i) + " reads back the same");
    }
    return 0;
}
