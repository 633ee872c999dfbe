// End-to-end tests of the case runner on the simulated device: the runner_scale kernel
// (kernels/runner_kernel.cpp) runs through the real launch layer and printf analysis, in process
// through RunKernel and as the run_kernel program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"
#include "logging/logging.h"
#include "qel_profiling.h"
#include "recorded_launch_layer.h"

namespace qel_test {
namespace {

const std::string INPUT = "\x01\x02\x03\x04\x05\x06\x07\xFF";
const std::string EXPECTED_OUTPUT = "\x06\x07\x08\x09\x0A\x0B\x0C\x04";  // each byte + 5, mod 256
const std::string EXPECTED_PRINTF = "runner_scale: 2 blocks, add 5\n";

class RealCase : public CaseDirTest {
protected:
    RealCase()
    {
        ResetLaunchRecord();
        UseRealLayer(true);
        for (const char* file : {"runner_scale.json", "runner_scale.o"}) {
            std::filesystem::copy_file(std::string(QEL_RUNNER_KERNEL_DIR) + "/" + file,
                                       std::string("kernel_meta/") + file);
        }
        WriteFile("kernel_meta/in.bin", INPUT);
    }
    ~RealCase() override { ResetLaunchRecord(); }

    // The case: one 8-byte tensor, the uint8 scalar 5, one 8-byte output; printf decoded.
    CaseCfg Case() const
    {
        CaseCfg cfg;
        cfg.Tensor("./kernel_meta/in.bin", 8).Scalar(UINT8_TAG, "5").Output(8, "./out.bin");
        cfg.Flag("need_dump_print_wksp", "true").Flag("print_wksp_index", "0");
        return cfg;
    }

    ScopedEnv logLevel_{"QUORIX_GLOBAL_LOG_LEVEL", nullptr};
    ScopedEnv noTrace_{"QEL_SIM_TRACE", nullptr};
    ScopedEnv noFailure_{"QEL_SIM_FAIL", nullptr};
};

TEST_F(RealCase, RunKernelWritesTheOutputAndThePrintfText)
{
    WriteCfg(Case().Text(), "runner_scale");
    testing::internal::CaptureStdout();
    try {
        RunKernel("runner_scale");
    } catch (const dmlc::Error& e) {
        ADD_FAILURE() << e.what();
    }
    std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile("out.bin"), EXPECTED_OUTPUT);
    EXPECT_EQ(screen, EXPECTED_PRINTF);
    EXPECT_EQ(ReadFile("kernel_meta/runner_scale_printf.data/runner_scale.txt"), EXPECTED_PRINTF);
    EXPECT_FALSE(FileExists("runner_scale_workspace.data"));  // removed after a successful analysis
}

// A large case takes the paths for large buffers (the input read in parts, the staging copies, the
// copy back and the output file on several threads): the kernel's bytes come back, and the output's
// bytes it does not write read as fresh device memory, 0xA5, to the file's last byte.
TEST_F(RealCase, LargeCaseWritesTheKernelsBytesAndFreshMemoryBehindThem)
{
    const uint32_t bytes = (40u << 20) + 12;
    std::string input(bytes, '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>(i * 29 + i / 4096 + 1);
    }
    WriteFile("kernel_meta/large.bin", input);
    CaseCfg cfg;
    cfg.Tensor("./kernel_meta/large.bin", bytes).Scalar(UINT8_TAG, "5").Output(bytes, "./out.bin");
    WriteCfg(cfg.Flag("is_printf_to_screen", "false").Text(), "runner_scale");
    try {
        RunKernel("runner_scale");
    } catch (const dmlc::Error& e) {
        ADD_FAILURE() << e.what();
    }
    std::string expected(bytes, '\xA5');
    for (size_t i = 0; i < 8; ++i) {
        expected[i] = static_cast<char>(static_cast<uint8_t>(input[i]) + 5);
    }
    const std::string written = ReadFile("out.bin");
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "first difference at "
                                      << std::mismatch(written.begin(), written.end(), expected.begin()).first -
                                             written.begin();
}

TEST_F(RealCase, RunKernelProgramRunsTheCase)
{
    WriteCfg(Case().Flag("printf_file_path", "\"null\"").Text(), "runner_scale");
    ProgramOutcome r = RunKernelProgram({"runner_scale"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, RUN_KERNEL_BANNER + EXPECTED_PRINTF);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile("out.bin"), EXPECTED_OUTPUT);
    EXPECT_FALSE(FileExists("kernel_meta/runner_scale_printf.data"));
}

TEST_F(RealCase, DeviceFailureEndsTheProgramWithItsTextAndNoOutput)
{
    WriteCfg(Case().Text(), "runner_scale");
    ScopedEnv fail("QEL_SIM_FAIL", "rtMalloc:1");
    ProgramOutcome r = RunKernelProgram({"runner_scale"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, RUN_KERNEL_BANNER);
    // Only the fatal text: "[date] layer:line: ... failed, errorCode=107000", then the trace.
    EXPECT_EQ(r.err.rfind("[", 0), 0U) << r.err;
    EXPECT_NE(r.err.find("] layer:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" failed, errorCode=107000\nStack trace:\n"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists("out.bin"));
}

// The regular files under `roots`, each with what tells a rewritten file from an untouched one.
std::map<std::string, std::tuple<ino_t, int64_t, off_t>> Snapshot(const std::vector<std::string>& roots)
{
    std::map<std::string, std::tuple<ino_t, int64_t, off_t>> files;
    for (const std::string& root : roots) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat info = {};
            if (lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                files[entry.path().string()] = {info.st_ino,
                                                static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                                    info.st_mtim.tv_nsec,
                                                info.st_size};
            }
        }
    }
    return files;
}

// What the case report says a run writes is what the run writes: the files that the run leaves new
// or rewritten, in the case directory and in a folder an output links to, are exactly the report's
// destinations, and the ones it calls transient are gone again. qel check -v lists these.
TEST_F(RealCase, TheCaseReportNamesEveryFileTheRunWrites)
{
    char outsideName[] = "/tmp/qel_outside_XXXXXX";
    ASSERT_NE(mkdtemp(outsideName), nullptr);
    const std::string outside = outsideName;
    WriteFile(outside + "/target.bin", "old");
    std::filesystem::create_directory("res");
    std::filesystem::create_symlink(outside + "/target.bin", "res/link.bin");
    CaseCfg cfg;
    cfg.Tensor("./kernel_meta/in.bin", 8).Scalar(UINT8_TAG, "5").Output(8, "./res/link.bin");
    cfg.Flag("need_dump_print_wksp", "true").Flag("print_wksp_index", "0").Flag("printf_file_path", "\"./pf/a\"");
    WriteCfg(cfg.Text(), "runner_scale");

    const nlohmann::json report = nlohmann::json::parse(QelCaseReport("runner_scale"));
    const auto before = Snapshot({dir_.Path(), outside});
    testing::internal::CaptureStdout();
    try {
        RunKernel("runner_scale");
    } catch (const dmlc::Error& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), EXPECTED_PRINTF);
    std::set<std::string> written;
    for (const auto& [path, facts] : Snapshot({dir_.Path(), outside})) {
        const auto was = before.find(path);
        if (was == before.end() || was->second != facts) {
            written.insert(path);
        }
    }
    std::set<std::string> named;
    for (const nlohmann::json& w : report.at("writes")) {
        const std::string destination = w.at("destination").get<std::string>();
        if (w.at("transient").get<bool>()) {
            EXPECT_FALSE(FileExists(destination)) << destination;
        } else {
            named.insert(destination);
        }
    }
    EXPECT_EQ(written, named) << report.at("writes").dump(1);
    EXPECT_EQ(named, (std::set<std::string>{dir_.Path() + "/pf/a/runner_scale.txt", outside + "/target.bin"}));
    EXPECT_EQ(ReadFile(outside + "/target.bin"), EXPECTED_OUTPUT);
    std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace qel_test
