// Fuzz target: the printf analysis of a whole print workspace dump (PrintAnalysisValue). An input is
// the dump's bytes, written as {name}_workspace.data in a scratch working directory and analysed
// without screen output: inputs of even length with no text file ("null"), inputs of odd length
// into the directory "out" (created by the analysis).
//
// Checked beyond "no crash": the only exception is dmlc::Error, with one of the analysis's own
// texts; a successful analysis deletes the dump and a failed one keeps it; a successful analysis
// into a directory leaves its text file there, and a dump rejected as not a print workspace leaves
// none.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "logging/logging.h"
#include "qel_profiling.h"

namespace {

bool IsAnalysisError(const std::string& what)
{
    return qel_fuzz::ContainsAny(what, {"Not a valid workspace for printf.", "Analysis printf failed: ", "file open failed:"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qel_fuzz::InScratch scratch;
    const std::string dump = "fz_workspace.data";
    qel_fuzz::WriteFile(dump, data, size);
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
