// Fuzz target: the printf analysis of a whole print workspace dump (PrintAnalysisValue). An input is
// the dump's bytes, written as {name}_workspace.data in a scratch working directory and analysed
// without screen output: inputs of even length with no text file ("null"), inputs of odd length
// into the directory "out" (created by the analysis).
//
// Checked beyond "no crash": the only exception is dmlc::Error, with one of the analysis's own
// texts; a successful analysis deletes the dump and a failed one keeps it; a successful analysis
// into a directory leaves its text file there, and a dump rejected as not a print workspace leaves
// none; the walk over the dump read through a small window (of 1 to 61 bytes, by the input's size)
// gives the text and the error of the walk over the dump held whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "analysis_printf_data.h"
#include "fuzz_support.h"
#include "logging/logging.h"
#include "qel_profiling.h"

namespace {

bool IsAnalysisError(const std::string& what)
{
    return qel_fuzz::ContainsAny(what, {"Not a valid workspace for printf.", "Analysis printf failed: ", "file open failed:"});
}

// The text and the error of the walk over `workspace`, or the text of what it threw.
std::pair<std::string, std::string> Walk(qel_profiling::WorkspaceData& workspace)
{
    std::ostringstream out;
    qel_profiling::PrintfConfig config(false, "out");
    config.printfFile = &out;
    try {
        if (qel_profiling::HasCoreHeadMagic(workspace)) {
            qel_profiling::StartAnalysis(workspace, config);
        }
    } catch (const std::exception& e) {
        return {"", std::string("threw: ") + e.what()};
    }
    return {out.str(), config.errorMessage};
}

void CheckWindowedWalk(const std::string& dump, const uint8_t* data, size_t size)
{
    qel_profiling::WorkspaceData whole;
    whole.uint8Data.data.reset(new unsigned char[size]);
    whole.uint8Data.size = static_cast<int32_t>(size);
    if (size > 0) {
        std::memcpy(whole.uint8Data.data.get(), data, size);
    }
    qel_profiling::WorkspaceData windowed;
    windowed.window = std::make_unique<qel_profiling::WorkspaceWindow>(dump, 1 + size % 61);
    const std::pair<std::string, std::string> expected = Walk(whole);
    FUZZ_CHECK(expected.second.rfind("threw: ", 0) != 0, "the walk over the whole dump threw:\n" + expected.second);
    FUZZ_CHECK(Walk(windowed) == expected, "the walk through a window differs from the walk over the whole dump");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qel_fuzz::InScratch scratch;
    const std::string dump = "fz_workspace.data";
    qel_fuzz::WriteFile(dump, data, size);
    CheckWindowedWalk(dump, data, size);
    const bool toFile = (size % 2) == 1;
    const std::string text = "out/fz.txt";
    bool failed = false;
    bool notAWorkspace = false;
    try {
        PrintAnalysisValue("fz", toFile ? "out" : "null", false);
    } catch (const dmlc::Error& e) {
        failed = true;
        notAWorkspace = std::string(e.what()).find("Not a valid workspace for printf.") != std::string::npos;
        FUZZ_CHECK(IsAnalysisError(e.what()), std::string("unexpected failure text:\n") + e.what());
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, std::string("an exception other than dmlc::Error: ") + e.what());
    }
    if (failed) {
        FUZZ_CHECK(qel_fuzz::Exists(dump), "a failed analysis keeps the dump");
    } else {
        FUZZ_CHECK(!qel_fuzz::Exists(dump), "a successful analysis deletes the dump");
    }
    if (toFile && !failed) {
        FUZZ_CHECK(qel_fuzz::Exists(text), "a successful analysis into a directory writes its text file");
    }
    if (notAWorkspace) {
        FUZZ_CHECK(!qel_fuzz::Exists(text), "a rejected dump creates no text file");
    }
    return 0;
}
