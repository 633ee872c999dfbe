// Tests of the run_kernel command: the built program is run from a private directory and its
// standard output, standard error and exit status are checked exactly.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"

namespace qel_test {
namespace {

class CommandLine : public CaseDirTest {
protected:
    // Log lines of the program stay off.
    ScopedEnv logLevel_{"QUORIX_GLOBAL_LOG_LEVEL", nullptr};
};

TEST_F(CommandLine, NoKernelNameIsAnErrorOnTheBannerLine)
{
    ProgramOutcome r = RunKernelProgram({});
    EXPECT_EQ(r.out, "run_kernel: [ERROR] no kernel name.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);  // main returned -1
}

TEST_F(CommandLine, HelpPrintsTheUsageNamingQelAndSucceeds)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                                 std::vector<std::string>{"--help", "add"}}) {
        SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
        ProgramOutcome r = RunKernelProgram(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::regex_match(r.out, std::regex("usage: run_kernel NAME[^\n]*`qel check NAME`[^\n]*\n")))
            << r.out;
    }
}

// Only the first argument asks for help, and only as -h or --help: anything else is a case name,
// so a case named like an option still runs (here: is looked for), and a help word after the case
// name is ignored like every other argument there.
TEST_F(CommandLine, OtherArgumentsKeepTheirMeaningBesideHelp)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-help"}, std::vector<std::string>{"--helpme"}, std::vector<std::string>{"-H"},
          std::vector<std::string>{"absent", "--help"}, std::vector<std::string>{"absent", "-h"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ProgramOutcome r = RunKernelProgram(args);
        EXPECT_EQ(r.out, RUN_KERNEL_BANNER);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(": Parse .cfg error! Cfg file path not exists\n"), std::string::npos) << r.err;
    }
}

TEST_F(CommandLine, MissingCaseGivesTheFatalTextAndStatusOne)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"absent"},
                                                 std::vector<std::string>{"absent", "ignored", "also ignored"}}) {
        SCOPED_TRACE(args.size());
        ProgramOutcome r = RunKernelProgram(args);
        EXPECT_EQ(r.out, RUN_KERNEL_BANNER);
        EXPECT_EQ(r.status, 1);
        std::regex fatal(R"(\[\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\] run_model:\d+: )"
                         R"(Parse \.cfg error! Cfg file path not exists\n(Stack trace:\n(  \[bt\] \(\d\) .*\n)+)?\n)");
        EXPECT_TRUE(std::regex_match(r.err, fatal)) << r.err;
    }
}

TEST_F(CommandLine, ParseErrorOfAnExistingCaseIsShown)
{
    WriteCfg(Replace(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "o").Text(), "\"size\"", "\"bytes\"", "\"outputs\""),
             "bad");
    ProgramOutcome r = RunKernelProgram({"bad"});
    EXPECT_EQ(r.out, RUN_KERNEL_BANNER);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("] run_model:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Parse .cfg error! Cannot find outputs size!\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qel_test
