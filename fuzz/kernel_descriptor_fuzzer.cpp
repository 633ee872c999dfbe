// Fuzz target: the kernel descriptor reader (ParseJson). An input is the descriptor text.
//
// Checked beyond "no crash": a successful read gives at most 127 workspaces, none of size 0, and
// values without white space (key lines lose all of it before they are read); a failed read throws
// dmlc::Error with one of the reader's own texts and leaves the launch layer's run state empty.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "layer.h"
#include "logging/logging.h"

namespace {

bool HasSpace(const std::string& s)
{
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            return true;
        }
    }
    return false;
}

bool IsReaderError(const std::string& what)
{
    return qel_fuzz::ContainsAny(what, {"json file does not exist: ", "json file open failed.",
                             "json error, cannot find workspace number!", "json error, get 128 more numWorkspace!",
                             "json error, not enough workspace is defined!", "json error, get zero workspace size!",
                             "json error, get negative workspace size: ", "json error, intercoreSync is negative: "});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qel_fuzz::InScratch scratch;
    qel_fuzz::WriteFile("case.json", data, size);

    const std::string binDir = "./kernel_meta/";
    qel_profiling::Kernel kernel("case.json");
    std::vector<uint32_t> workspaceSizes;
    try {
        qel_profiling::ParseJson(kernel, binDir, workspaceSizes);
    } catch (const dmlc::Error& e) {
        FUZZ_CHECK(IsReaderError(e.what()), std::string("unexpected failure text:\n") + e.what());
        FUZZ_CHECK(qel_profiling::InspectRunState().IsClean(), "a failed read leaves the run state empty");
        return 0;
    }

    FUZZ_CHECK(workspaceSizes.size() <= 127, "at most 127 workspaces, got " + std::to_string(workspaceSizes.size()));
    for (uint32_t ws : workspaceSizes) {
        FUZZ_CHECK(ws != 0, "no workspace of size 0");
    }
    FUZZ_CHECK(kernel.jsonFilePath_ == "case.json", "the descriptor path is kept as given");
    for (const std::string* value : {&kernel.coreType_, &kernel.binFilePath_, &kernel.kernelName_, &kernel.magic_,
                                     &kernel.taskRation_}) {
        FUZZ_CHECK(!HasSpace(*value), "values come from key lines without white space: \"" + *value + "\"");
    }
    const uint32_t magic = qel_profiling::GetMagic(kernel.magic_);
    FUZZ_CHECK(magic == 0x41415246 || magic == 0x41494343 || magic == 0x43554245, "one of the three magics");
    FUZZ_CHECK(kernel.binSize_ == 0 && kernel.binHandle_ == nullptr && kernel.binBuffer_.empty(),
               "reading the descriptor loads nothing");
    return 0;
}
