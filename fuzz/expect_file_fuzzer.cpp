// Fuzz target: the reader of expected-output files (qel's kernel_meta/NAME.expect.json). An input
// is the file's text.
//
// Checked beyond "no crash": a successful read gives entries that name their output one way, a
// known dtype, finite tolerances >= 0, an ulp bound only for float types and never with atol, and a
// shape whose element count fits 64 bits; writing the entries back as JSON and reading that gives
// the same entries. A failed read explains itself and gives no entries.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "expect.h"
#include "fuzz_support.h"

namespace {

using qel_tool::Expectation;

nlohmann::json Write(const std::vector<Expectation>& entries)
{
    nlohmann::json outputs = nlohmann::json::array();
    for (const Expectation& e : entries) {
        nlohmann::json entry = {{"file", e.file}, {"dtype", e.dtype->name}};
        entry["output"] = e.output >= 0 ? nlohmann::json(e.output) : nlohmann::json(e.outputPath);
        entry["rtol"] = e.tolerance.rtol;
        if (e.tolerance.ulp.has_value()) {
            entry["ulp"] = *e.tolerance.ulp;
        } else {
            entry["atol"] = e.tolerance.atol;
        }
        if (!e.shape.empty()) {
            entry["shape"] = e.shape;
        }
        if (e.count.has_value()) {
            entry["count"] = *e.count;
        }
        outputs.push_back(entry);
    }
    return {{"outputs", outputs}};
}

bool Same(const Expectation& a, const Expectation& b)
{
    return a.output == b.output && a.outputPath == b.outputPath && a.file == b.file && a.dtype == b.dtype &&
           a.tolerance.rtol == b.tolerance.rtol && a.tolerance.atol == b.tolerance.atol &&
           a.tolerance.ulp == b.tolerance.ulp && a.shape == b.shape && a.count == b.count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Expectation> entries;
    std::string error;
    if (!qel_tool::ParseExpectations(text, &entries, &error)) {
        FUZZ_CHECK(!error.empty() && entries.empty(), "a failed read explains itself and gives no entries");
        return 0;
    }
    for (const Expectation& e : entries) {
        FUZZ_CHECK((e.output >= 0) != !e.outputPath.empty(), "the output is named one way");
        FUZZ_CHECK(e.dtype != nullptr && !e.file.empty(), "a dtype and an expected file");
        FUZZ_CHECK(std::isfinite(e.tolerance.rtol) && e.tolerance.rtol >= 0 && std::isfinite(e.tolerance.atol) &&
                       e.tolerance.atol >= 0,
                   "finite tolerances >= 0");
        FUZZ_CHECK(
            !e.tolerance.ulp.has_value() || (e.dtype->cls == qel_tool::DtypeClass::Float && e.tolerance.atol == 0),
            "an ulp bound only for float types, never with atol");
        uint64_t count = 0;
        FUZZ_CHECK(qel_tool::ShapeCount(e.shape, &count), "the shape's element count fits 64 bits");
    }
    std::vector<Expectation> again;
    FUZZ_CHECK(qel_tool::ParseExpectations(Write(entries).dump(), &again, &error), "the entries read back: " + error);
    FUZZ_CHECK(again.size() == entries.size(), "as many entries read back");
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(Same(entries[i], again[i]), "entry " + std::to_string(i) + " reads back the same");
    }
    return 0;
}
