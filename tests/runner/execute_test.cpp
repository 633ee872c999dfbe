// Tests of the run driver (RunModel::Execute, RunKernel, RunKernelNoThrow) against the recording
// launch layer: what is handed over, in which order, what is logged, and how failures surface.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"
#include "logging/logging.h"
#include "qel_profiling.h"
#include "recorded_launch_layer.h"
#include "run_model.h"

namespace qel_test {
namespace {

using qel_profiling::RunModel;

// The fatal text of a runner failure: date head, run_model and a line, the message, the trace.
void ExpectRunnerFatal(const dmlc::Error& error, const std::string& message)
{
    // The first line of the text holds date, source position and message; anything after it is the
    // stack trace.
    std::string text = error.what();
    std::string head = text.substr(0, text.find('\n'));
    std::smatch m;
    // The line number is matched only as digits, so edits to the runner do not break the tests.
    // The match results point into head, which is why it is a named variable that outlives them.
    EXPECT_TRUE(std::regex_match(head, m, std::regex(R"(\[\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\] run_model:\d+: (.*))")))
        << head;
    // A match yields two entries, the whole line and the message group; a mismatch yields none.
    // EXPECT_TRUE does not stop the function, so m[1] is read only after a match.
    if (m.size() == 2) {
        EXPECT_EQ(m[1].str(), message);
    }
    EXPECT_EQ(text.back(), '\n');
}

// Drives whole cases through RunKernel while the launch layer only records what it is given. The
// record is shared by the whole test process, so it is reset on both sides of each test. Tests
// write a configuration, call Run or RunLogged, then look at Recorded() and the files in the
// working directory.
class RunDriver : public CaseDirTest {
protected:
    RunDriver() { ResetLaunchRecord(); }
    ~RunDriver() override { ResetLaunchRecord(); }

    // Runs the case through RunKernel; returns the fatal error's text, or "" when it succeeded.
    std::string Run(const std::string& name = "case")
    {
        // Only dmlc::Error becomes text; another exception type escapes to the test framework and
        // fails the test.
        try {
            RunKernel(name.c_str());
        } catch (const dmlc::Error& e) {
            return e.what();
        }
        return "";
    }
    // Runs with the INFO level enabled and returns what reached standard error.
    std::string RunLogged(const char* level = "1")
    {
        // The level applies until this function returns. Run hands a dmlc::Error back as text
        // instead of throwing, so the capture is also ended when the case fails.
        ScopedEnv env("QUORIX_GLOBAL_LOG_LEVEL", level);
        testing::internal::CaptureStderr();
        std::string failure = Run();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, "");
        return log;
    }
};

// Tests compare this list with the recorded calls for equality, so an extra, missing or swapped
// call fails them. It covers a case without printf analysis, which adds one more call at the end.
const std::vector<std::string> STAGING_ORDER = {
    "BuildBinPath",          "SaveEnableL2",        "SaveCoreTypeInfo",           "SaveDumpPrintInfo",
    "SaveTensorVarList",     "SaveInputScalarValueUint", "SaveInputScalarValueInt", "SaveInputScalarValueDouble",
    "SaveInputScalarValue",  "SaveFtValueUint",     "SaveFtValueInt",             "SaveFtValueDouble",
    "SaveFtValue",           "SaveFlowTableTensor", "SaveOutputNeedInitList",     "InitAndReadAndExecute",
};

TEST_F(RunDriver, StagesEveryPartOfTheCaseInOrder)
{
    // The contents are as long as the sizes given in the configuration below: 8, 4 and 9 bytes.
    WriteFile("t0.bin", "tensor0!");
    WriteFile("t1.bin", "list");
    WriteFile("ft.bin", "flowtable");
    // Scalars of both kinds cover the unsigned, signed and floating lists: dtypes 4, 7 and 9 for
    // the plain ones, 0, 3 and 8 for the IS_FT_SCALAR ones. Each kind also keeps its dtypes in
    // configuration order, which the separate value lists alone would lose.
    WriteCfg(CaseCfg()
                 .Tensor("./t0.bin", 8)
                 .Scalar(4, "42")
                 .Scalar(7, "-7")
                 .Scalar(9, "0.5")
                 .Tensor("./t1.bin", 4, TYPE_TENSOR_ADDR_LIST)
                 .Tensor("./ft.bin", 9, IS_FT_TENSOR)
                 .Scalar(0, "3", IS_FT_SCALAR)
                 .Scalar(3, "-2", IS_FT_SCALAR)
                 .Scalar(8, "1.25", IS_FT_SCALAR)
                 .Output(3, "out0.bin")
                 .Output(2, "out1.bin")
                 .Flag("is_vector_core", "true")
                 .Flag("print_wksp_index", "2")
                 .InitList({1, 0})
                 .Text());
    ASSERT_EQ(Run(), "");
    const LaunchRecord& r = Recorded();
    EXPECT_EQ(r.calls, STAGING_ORDER);
    EXPECT_EQ(r.binPath, "./kernel_meta/case");
    EXPECT_FALSE(r.enableL2);
    EXPECT_TRUE(r.vectorCore);
    EXPECT_FALSE(r.dumpPrint);
    EXPECT_EQ(r.printSpaceIndex, 2U);
    // Only the two tensor kinds appear here; scalars and the IS_FT_TENSOR input are staged through
    // their own calls.
    EXPECT_EQ(r.tensorVarList, (std::vector<uint32_t>{TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST}));
    EXPECT_EQ(r.scalarUint, (std::vector<uint64_t>{42}));
    EXPECT_EQ(r.scalarInt, (std::vector<int64_t>{-7}));
    EXPECT_EQ(r.scalarDouble, (std::vector<double>{0.5}));
    EXPECT_EQ(r.scalarDtype, (std::vector<uint32_t>{4, 7, 9}));
    EXPECT_EQ(r.ftUint, (std::vector<uint64_t>{3}));
    EXPECT_EQ(r.ftInt, (std::vector<int64_t>{-2}));
    EXPECT_EQ(r.ftDouble, (std::vector<double>{1.25}));
    EXPECT_EQ(r.ftDtype, (std::vector<uint32_t>{0, 3, 8}));
    EXPECT_EQ(r.flowTableNum, 1U);
    EXPECT_EQ(r.flowTableBytes, (std::vector<std::string>{"flowtable"}));
    EXPECT_EQ(r.outputNeedInit, (std::vector<uint32_t>{1, 0}));
    // Two tensors, then two outputs. ft.bin is not among the inputs, as it is counted in
    // flowTableNum.
    EXPECT_EQ(r.ioNum, (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(r.inputSize, (std::vector<uint64_t>{8, 4}));
    EXPECT_EQ(r.inputBytes, (std::vector<std::string>{"tensor0!", "list"}));
    EXPECT_EQ(r.outputSize, (std::vector<uint64_t>{3, 2}));
    // What the launch wrote into the output buffers is what the result files hold.
    EXPECT_EQ(ReadFile("out0.bin"), "AAA");
    // The fill letter differs per output, so swapped buffers or result files would show.
    EXPECT_EQ(ReadFile("out1.bin"), "BB");
}

TEST_F(RunDriver, OutputsSectionFirstStillPassesTheTensorCountFirst)
{
    WriteFile("a.bin", "aa");
    // One tensor against three outputs: with unequal counts, a swapped pair would read {3, 1}
    // instead of {1, 3}.
    WriteCfg(CaseCfg().Tensor("./a.bin", 2).Output(1, "o1").Output(1, "o2").Output(1, "o3").OutputsFirst().Text());
    ASSERT_EQ(Run(), "");
    EXPECT_EQ(Recorded().ioNum, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(Recorded().outputSize, (std::vector<uint64_t>{1, 1, 1}));
}

// Without an init list in the configuration, the launch layer still gets one entry for each of the
// three outputs, all 0.
TEST_F(RunDriver, OutputInitFlagsAreOnePerOutputEvenWhenMissing)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o1").Output(1, "o2").Output(1, "o3").Text());
    ASSERT_EQ(Run(), "");
    EXPECT_EQ(Recorded().outputNeedInit, (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(RunDriver, EmptyInputsAndOutputsHaveValidAddresses)
{
    WriteFile("empty.bin", "");
    WriteCfg(CaseCfg().Tensor("./empty.bin", 0).Output(0, "o.bin").Text());
    // Starting from null makes the check below fail also when the launch action never runs.
    void* seen = nullptr;
    SetLaunchAction([&seen](const std::vector<uint64_t>&, void* const* outputData) { seen = outputData[0]; });
    ASSERT_EQ(Run(), "");
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(ReadFile("o.bin"), "");
}

TEST_F(RunDriver, PrintfAnalysisRunsOnlyWhenAskedWithTheCaseSettings)
{
    // Each row gives the flags, whether analysis is expected, and the path and screen setting it
    // should receive. Only the lowercase true switches it on; "True" counts as off. The path is
    // quoted in the configuration and arrives without its quotes, and null is handed on as plain
    // text.
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> flags;
        bool analysed;
        std::string path;
        bool toScreen;
    } cases[] = {
        {"flag absent", {}, false, "", false},
        {"flag false", {{"need_dump_print_wksp", "false"}}, false, "", false},
        {"flag True", {{"need_dump_print_wksp", "True"}}, false, "", false},
        {"defaults", {{"need_dump_print_wksp", "true"}}, true, "./kernel_meta/case_printf.data", true},
        {"no file, no screen",
         {{"need_dump_print_wksp", "true"}, {"printf_file_path", "\"null\""}, {"is_printf_to_screen", "false"}},
         true,
         "null",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds share one test, so without this reset the calls of earlier rounds would still
        // be in the list compared below.
        ResetLaunchRecord();
        CaseCfg cfg;
        cfg.Scalar(UINT8_TAG, "1").Output(1, "o.bin");
        for (const auto& flag : c.flags) {
            cfg.Flag(flag.first, flag.second);
        }
        WriteCfg(cfg.Text());
        ASSERT_EQ(Run(), "");
        std::vector<std::string> expected = STAGING_ORDER;
        if (c.analysed) {
            expected.push_back("PrintAnalysisValue");
            EXPECT_EQ(Recorded().printfKernelName, "case");
            EXPECT_EQ(Recorded().printfFilePath, c.path);
            EXPECT_EQ(Recorded().printfToScreen, c.toScreen);
        }
        EXPECT_EQ(Recorded().calls, expected);
        EXPECT_EQ(Recorded().dumpPrint, c.analysed);
    }
}

TEST_F(RunDriver, PrintfAnalysisComesBeforeTheOutputFiles)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o.bin").Flag("need_dump_print_wksp", "true").Text());
    // Starts as true, so the test also fails if the printf action is never called.
    bool outputExisted = true;
    SetPrintfAction([&outputExisted] { outputExisted = FileExists("o.bin"); });
    ASSERT_EQ(Run(), "");
    EXPECT_FALSE(outputExisted);
    EXPECT_TRUE(FileExists("o.bin"));
}

TEST_F(RunDriver, ParseSummaryAndProgressAreLoggedAtInfo)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o.bin").Output(1, "p.bin").Text());
    std::string log = RunLogged();
    const std::string head = R"(\[INFO\] KPE:\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2} \[run_model:\d+\] )";
    // The whole log has to match, so an additional line or another order fails. Each of the two
    // outputs contributes its own line, with its resolved path.
    std::regex expected(head + "RunKernel parse \\.cfg success\\.\n" + head + "Core type: AiCore\n" + head +
                        "Outputs num: 2\n" + head + "RunKernel execute success\n" + head +
                        "generate output file success: " + dir_.Path() + "/o\\.bin\n" + head +
                        "generate output file success: " + dir_.Path() + "/p\\.bin\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(RunDriver, VectorCoreAndPrintfAreLogged)
{
    WriteCfg(CaseCfg()
                 .Scalar(UINT8_TAG, "1")
                 .Output(1, "o.bin")
                 .Flag("is_vector_core", "true")
                 .Flag("need_dump_print_wksp", "true")
                 .Text());
    std::string log = RunLogged();
    EXPECT_NE(log.find("] Core type: VectorCore\n"), std::string::npos) << log;
    // A missing printf line would give npos, the largest value, and pass this comparison; the next
    // check rules that out.
    EXPECT_LT(log.find("] RunKernel execute success\n"), log.find("] RunKernel printf success\n")) << log;
    EXPECT_NE(log.find("] RunKernel printf success\n"), std::string::npos) << log;
}

TEST_F(RunDriver, NothingIsLoggedWhenInfoIsDisabled)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o.bin").Flag("need_dump_print_wksp", "true").Text());
    EXPECT_EQ(RunLogged("2"), "");
    // The second half covers the variable being unset. It calls Run directly, because RunLogged
    // would set the level again.
    ScopedEnv unset("QUORIX_GLOBAL_LOG_LEVEL", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RunDriver, ParseFailureStagesNothingAndReleasesTheLists)
{
    WriteFile("in.bin", "abcd");
    // Fails at the very end, after the tensor has been read.
    WriteCfg("{\n" + CaseCfg().Tensor("./in.bin", 4).InputsSection() + "\n}\n");
    // The model is created here instead of through RunKernel so that its buffers can be inspected
    // after the failure.
    RunModel model("case");
    try {
        model.Execute();
        FAIL() << "no error";
    } catch (const dmlc::Error& e) {
        ExpectRunnerFatal(e, "Parse .cfg error! Cannot find outputs!");
    }
    EXPECT_TRUE(Recorded().calls.empty());
    // Capacity is checked rather than size: clear() would empty the lists but keep their memory.
    EXPECT_EQ(model.tensorBytes_.capacity(), 0U);
    EXPECT_EQ(model.tensorData_.capacity(), 0U);
}

TEST_F(RunDriver, MissingCaseReachesTheCallerAsError)
{
    try {
        RunKernel("absent");
        FAIL() << "no error";
    } catch (const dmlc::Error& e) {
        ExpectRunnerFatal(e, "Parse .cfg error! Cfg file path not exists");
        // ExpectRunnerFatal looks only at the first line and the final newline, so the trace is
        // checked separately.
        EXPECT_NE(std::string(e.what()).find("\nStack trace:\n"), std::string::npos);
    }
    EXPECT_TRUE(Recorded().calls.empty());
}

TEST_F(RunDriver, LaunchFailurePassesThroughAndWritesNoOutput)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o.bin").Text());
    // LOG(FATAL) throws dmlc::Error from inside the launch. Its head names this source file rather
    // than run_model, so ExpectRunnerFatal cannot be used and the message is searched for instead.
    SetLaunchAction([](const std::vector<uint64_t>&, void* const*) {
        LOG(FATAL) << "rtKernelLaunch failed, errorCode=107000";
    });
    std::string failure = Run();
    EXPECT_NE(failure.find(": rtKernelLaunch failed, errorCode=107000\n"), std::string::npos) << failure;
    EXPECT_FALSE(FileExists("o.bin"));
}

TEST_F(RunDriver, OutputFileFailureRaisesItsText)
{
    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "./nodir/o.bin").Text());
    try {
        RunKernel("case");
        FAIL() << "no error";
    } catch (const dmlc::Error& e) {
        // The directory is reported as written in the configuration, without the file name:
        // "./nodir/o.bin" gives "./nodir".
        ExpectRunnerFatal(e, "generate output file error! Output file path not exists: ./nodir");
    }
}

TEST_F(RunDriver, NoThrowFormReturnsAStatusAndKeepsTheText)
{
    // The failure may show only in the status and in QelLastError; nothing may reach standard
    // error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunKernelNoThrow("absent"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(std::string(QelLastError()).find("Parse .cfg error! Cfg file path not exists\n"), std::string::npos);

    WriteCfg(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o.bin").Text());
    EXPECT_EQ(RunKernelNoThrow("case"), 0);
    // A successful run clears the text left by the failed one before it.
    EXPECT_STREQ(QelLastError(), "");
}

TEST_F(RunDriver, NullKernelNameIsAnError)
{
    // The null goes straight to RunKernel, since the Run helper takes a std::string, which cannot
    // be made from a null pointer.
    EXPECT_THROW(RunKernel(nullptr), dmlc::Error);
    EXPECT_EQ(RunKernelNoThrow(nullptr), 1);
    EXPECT_NE(std::string(QelLastError()).find("RunKernel error! Kernel name is null."), std::string::npos);
}

}  // namespace
}  // namespace qel_test
