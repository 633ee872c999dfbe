// Tests of the run_kernel command: the built program is run from a private directory and its
// standard output, standard error and exit status are checked exactly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"

namespace qel_test {
namespace {

const std::string BANNER =
    "run_kernel: start.\n"
    "Make sure [ ./kernel_meta/ ] exist, and contains .o .json .cfg files.\n"
    "Set the environment path [ export QUORIX_GLOBAL_LOG_LEVEL=0 ] to print LOG.\n"
    "\n";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class CommandLine : public CaseDirTest {
protected:
    // Runs run_kernel with `args` (each passed as one word) in the working directory.
    Outcome RunCommand(const std::vector<std::string>& args)
    {
        std::string command = "'" QEL_RUN_KERNEL_PATH "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        command += " >run.out 2>run.err </dev/null";
        Outcome result;
        int raw = std::system(command.c_str());
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadFile("run.out");
        result.err = ReadFile("run.err");
        return result;
    }

    // Log lines of the child stay off unless a test asks for them.
    ScopedEnv logLevel_{"QUORIX_GLOBAL_LOG_LEVEL", nullptr};
};

TEST_F(CommandLine, NoKernelNameIsAnErrorOnTheBannerLine)
{
    Outcome r = RunCommand({});
    EXPECT_EQ(r.out, "run_kernel: [ERROR] no kernel name.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);  // main returned -1
}

TEST_F(CommandLine, MissingCaseGivesTheFatalTextAndStatusOne)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"absent"},
                                                 std::vector<std::string>{"absent", "ignored", "also ignored"}}) {
        SCOPED_TRACE(args.size());
        Outcome r = RunCommand(args);
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.status, 1);
        std::regex fatal(R"(\[\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\] run_model:\d+: )"
                         R"(Parse \.cfg error! Cfg file path not exists\n(Stack trace:\n(  \[bt\] \(\d\) .*\n)+)?\n)");
        EXPECT_TRUE(std::regex_match(r.err, fatal)) << r.err;
    }
}

TEST_F(CommandLine, ParseErrorOfAnExistingCaseIsShown)
{
    WriteCfg(Replace(CaseCfg().Scalar(DT_UINT8, "1").Output(1, "o").Text(), "\"size\"", "\"bytes\"", "\"outputs\""),
             "bad");
    Outcome r = RunCommand({"bad"});
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("] run_model:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Parse .cfg error! Cannot find outputs size!\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel_test
