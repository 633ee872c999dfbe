// Builders for the files of a test case: the ./kernel_meta/{name}.cfg text in the line layout the
// reader expects, raw data files, and a fixture that gives each test its own working directory.
#ifndef QEL_TESTS_RUNNER_CASE_FILES_H_
#define QEL_TESTS_RUNNER_CASE_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/qel_test_support.h"
#include "layer.h"
#include "run_model.h"

namespace qel_test {

// The configuration's type tags that are not tensor kinds of the launch layer (those are
// TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR and TYPE_DESC_TENSOR of layer.h).
constexpr uint32_t IS_INPUTSCALAR = 1;
constexpr uint32_t IS_FT_TENSOR = 4;
constexpr uint32_t IS_FT_SCALAR = 5;
using qel_profiling::FLOAT16_TAG;
using qel_profiling::INT64_TAG;
using qel_profiling::TYPE_DESC_TENSOR;
using qel_profiling::TYPE_TENSOR;
using qel_profiling::TYPE_TENSOR_ADDR;
using qel_profiling::TYPE_TENSOR_ADDR_LIST;
using qel_profiling::UINT8_TAG;

// The text of a case configuration, one list item per line, as the case generator writes it.
class CaseCfg {
public:
    // A data-file input; `path` is written in double quotes.
    CaseCfg& Tensor(const std::string& path, uint32_t size, uint32_t type = TYPE_TENSOR, uint32_t dtype = UINT8_TAG);
    // A scalar input; `value` is written as given (quotes included, if any).
    CaseCfg& Scalar(uint32_t dtype, const std::string& value, uint32_t type = IS_INPUTSCALAR);
    CaseCfg& Output(uint32_t size, const std::string& path);
    // A flag line: "key": value, with value written as given.
    CaseCfg& Flag(const std::string& key, const std::string& value);
    // The "output_need_init_list" list, after the sections or, with beforeSections, ahead of them.
    CaseCfg& InitList(const std::vector<uint32_t>& flags, bool beforeSections = false);
    // Writes the outputs section before the inputs section.
    CaseCfg& OutputsFirst();

    std::string Text() const;
    std::string InputsSection() const;
    std::string OutputsSection() const;

private:
    struct Input {
        uint32_t type;
        uint32_t dtype;
        uint32_t size;
        std::string data;
    };
    std::vector<Input> inputs_;
    std::vector<std::pair<uint32_t, std::string>> outputs_;
    std::vector<std::string> head_;
    std::vector<std::string> tail_;
    bool outputsFirst_ = false;
};

// `text` with the first occurrence of `from` at or after the first occurrence of `after` replaced
// by `to`; fails the test when there is none.
std::string Replace(const std::string& text, const std::string& from, const std::string& to,
                    const std::string& after = "");
// `text` up to (not including) the first occurrence of `marker`.
std::string CutBefore(const std::string& text, const std::string& marker);
// `text` up to the end of the first occurrence of `marker`.
std::string CutAfter(const std::string& text, const std::string& marker);

// Binds a UNIX socket at path: it resolves like a file but cannot be opened for reading.
void MakeSocketFile(const std::string& path);
// Number of file descriptors this process holds open.
size_t OpenFdCount();

// What run_kernel printed and returned.
struct ProgramOutcome {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};
// Runs the built run_kernel (through the cross build's emulator, if any) with `args`, each passed as
// one word, in the working directory, with no standard input.
ProgramOutcome RunKernelProgram(const std::vector<std::string>& args);
// What run_kernel writes to standard output before it runs a case.
extern const char* const RUN_KERNEL_BANNER;

// Each test in its own working directory with an empty ./kernel_meta/.
class CaseDirTest : public testing::Test {
protected:
    CaseDirTest();

    // Writes ./kernel_meta/{name}.cfg.
    void WriteCfg(const std::string& text, const std::string& name = "case");
    // Parses ./kernel_meta/{name}.cfg (written from `text`) into a new RunModel; ok_ tells the result.
    std::unique_ptr<qel_profiling::RunModel> Parse(const std::string& text, const std::string& name = "case");
    // Expects that `text` fails to parse with exactly `message`, leaving no descriptor open.
    void ExpectParseError(const std::string& text, const std::string& message);

    ScopedWorkDir dir_;
    bool ok_ = false;
};

}  // namespace qel_test

#endif  // QEL_TESTS_RUNNER_CASE_FILES_H_
