// The printf analysis driver: the walk over core regions (plain and wrapped), the stop after a
// region with an error, the final check, the routing of the text to screen and file, the output
// directory, and the status-returning entry for Python hosts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "workspace_encoder.h"

namespace {

using namespace qel_test;

const std::string FINAL_CHECK = "Check failed: printfConfig.errorMessage == \"\": Analysis printf failed: ";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A region of 1024 bytes with three 256-byte slots holding "s0", "s1", "s2".
WorkspaceDump ThreeSlotCore(int cores = 1)
{
    WorkspaceDump dump(cores, 1024, 256);
    for (int core = 0; core < cores; ++core) {
        for (int slot = 0; slot < 3; ++slot) {
            dump.AddRecord(core, slot, "c" + std::to_string(core) + "s" + std::to_string(slot) + "\n");
        }
    }
    return dump;
}

class PrintfDriver : public TempDirTest {};

TEST_F(PrintfDriver, RegionsAndSlotsInOrder)
{
    WorkspaceDump dump = ThreeSlotCore(2);
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "c0s0\nc0s1\nc0s2\nc1s0\nc1s1\nc1s2\n");
    EXPECT_FALSE(Exists("k_workspace.data"));
}

// The regions of an analysis say which part of its text each core region's records gave; a record
// with values and a record whose whole format is printed count like the rest.
TEST_F(PrintfDriver, RegionsSayWhichPartOfTheTextEachCoreRegionGave)
{
    WorkspaceDump dump(3, 1024, 256);
    dump.AddRecord(0, 0, "a=%d\n", Int32s({1, -22, 333}));
    dump.AddRecord(0, 1, "none %d\n");
    dump.AddRecord(2, 0, "c%%%d\n", Int32s({7}));
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.screen, "a=1 -22 333\nnone %d\nc%7\n");
    const qel_profiling::PrintfRegions& regions = qel_profiling::LastPrintfRegions();
    EXPECT_EQ(regions.bytes, result.screen.size());
    ASSERT_EQ(regions.regions.size(), 2u);
    EXPECT_EQ(regions.regions[0].region, 0u);
    EXPECT_EQ(regions.regions[0].start, 0u);
    EXPECT_EQ(regions.regions[0].bytes, 20u);
    EXPECT_EQ(regions.regions[0].records, 2u);
    EXPECT_EQ(regions.regions[1].region, 2u);
    EXPECT_EQ(regions.regions[1].start, 20u);
    EXPECT_EQ(regions.regions[1].bytes, 4u);
    EXPECT_EQ(regions.regions[1].records, 1u);
}

TEST_F(PrintfDriver, EmptyRegionGivesNoTextAndNoError)
{
    WorkspaceDump dump(2, 1024, 256);
    dump.AddRecord(1, 0, "only\n");
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "only\n");
}

struct DiscardCase {
    const char* name;
    int64_t discarded;
    int64_t printCount;  // -1: records held + discarded
    int64_t first;
    int64_t last;
    std::string screen;
    std::string error;  // "" when the analysis succeeds
};

class PrintfDriverDiscard : public TempDirTest, public testing::WithParamInterface<DiscardCase> {};

// Region 0 is the wrapped one; region 1 is plain and is printed only when region 0 had no error.
TEST_P(PrintfDriverDiscard, WalksTheRing)
{
    const DiscardCase& c = GetParam();
    WorkspaceDump dump = ThreeSlotCore(2);
    dump.SetDiscard(0, c.discarded, c.first, c.last);
    if (c.printCount >= 0) {
        dump.SetPrintCount(0, c.printCount);
    }
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_EQ(result.screen, c.screen);
    if (c.error.empty()) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_FALSE(Exists("k_workspace.data"));
    } else {
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(Contains(result.error, FINAL_CHECK + c.error + "\n")) << result.error;
        EXPECT_TRUE(Exists("k_workspace.data"));
    }
}

const std::string REGION1 = "c1s0\nc1s1\nc1s2\n";

INSTANTIATE_TEST_SUITE_P(
    Rings, PrintfDriverDiscard,
    testing::Values(
        // 5 printed, 2 discarded, offsets 512: one slot after the offset, two before it.
        DiscardCase{"WrappedPrintsOldestFirst", 2, -1, 512, 512, "c0s2\nc0s0\nc0s1\n" + REGION1, ""},
        DiscardCase{"WrappedAtZeroPrintsInSlotOrder", 2, -1, 0, 0, "c0s0\nc0s1\nc0s2\n" + REGION1, ""},
        DiscardCase{"CountMismatchPrintsNothing", 1, 5, 512, 512, "",
                    "end_print_count + start_print_count is not equal to need_print_num!"},
        DiscardCase{"DifferentOffsetsPrintSlotZero", 2, 3, 0, 256, "c0s0\n" + REGION1, ""},
        DiscardCase{"DifferentOffsetsNeedOneRecord", 1, 3, 0, 256, "",
                    "Can only print 1 statement, check data value is correct!"},
        // A last print offset outside the record area: the counts are the integer quotients, and the
        // slots they name are decoded as long as they lie inside the file. Offset 1000 gives
        // (1024 - 1000 - 64) / 256 = 0 slots after it and 1000 / 256 = 3 before it.
        DiscardCase{"LastOffsetPastRecordAreaPrintsTheSlotsBeforeIt", 2, -1, 1000, 1000,
                    "c0s0\nc0s1\nc0s2\n" + REGION1, ""},
        // Offset 1024: 0 after it, 4 before it; the fourth lies past the three slots, holds no print head.
        DiscardCase{"LastOffsetAtRegionEndNamesAFourthSlot", 1, 5, 1024, 1024, "c0s0\nc0s1\nc0s2\n",
                    "Not a valid print head for printf."},
        // Offset -256: (1024 + 256 - 64) / 256 = 4 after it, starting before the file; -1 before it.
        DiscardCase{"LastOffsetBeforeTheFileIsNotRead", 2, 5, -256, -256, "",
                    "Print record at byte -192 lies before the start of the workspace."},
        DiscardCase{"LastOffsetNotWordAligned", 2, -1, 516, 516, "",
                    "Core region at byte 0 has its last print offset 516, which is not a multiple of 8."}),
    CaseName());

// Dumps whose fields are unusual but whose reads stay inside the file: each is rendered as the
// fields compute, and reads outside the file are still refused.
struct ShapeCase {
    const char* name;
    std::function<WorkspaceDump()> dump;
    std::string screen;
    std::string error;  // "" when the analysis succeeds
};

class PrintfDumpShapes : public TempDirTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(PrintfDumpShapes, RenderedAsTheFieldsCompute)
{
    const ShapeCase& c = GetParam();
    AnalysisResult result = AnalyseToScreen(c.dump());
    EXPECT_EQ(result.screen, c.screen);
    if (c.error.empty()) {
        EXPECT_TRUE(result.ok) << result.error;
    } else {
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(Contains(result.error, FINAL_CHECK + c.error + "\n")) << result.error;
    }
}

// One 1024-byte region of 256-byte slots whose slot 0 holds `format` (no arguments).
WorkspaceDump OneRecord(const std::string& format)
{
    WorkspaceDump dump(1, 1024, 256);
    dump.AddRecord(0, 0, format);
    return dump;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PrintfDumpShapes,
    testing::Values(
        // A negative argument count decodes no argument; the warning counts -1 as the unsigned
        // number the renderer is handed.
        ShapeCase{"NegativeArgumentCount",
                  [] { return OneRecord("neg\n").SetRecordWord(0, 0, RECORD_ARGS_WORD, -1); },
                  "warning: discard 4294967295 args,neg\n", ""},
        ShapeCase{"NegativeArgumentCountWithArguments",
                  [] {
                      WorkspaceDump dump(1, 1024, 256);
                      dump.AddRecord(0, 0, "v=%d\n", Int32s({7}));
                      return dump.SetRecordWord(0, 0, RECORD_ARGS_WORD, -3);
                  },
                  "warning: discard 4294967293 args,v=%d\n", ""},
        // 300 bytes from byte 96 reach into slot 1, which the count does not name.
        ShapeCase{"FormatStringLongerThanItsSlot", [] { return OneRecord(std::string(299, 'a') + "\n"); },
                  std::string(299, 'a') + "\n", ""},
        ShapeCase{"FormatStringPastTheFile",
                  [] { return OneRecord("x\n").SetRecordWord(0, 0, RECORD_STRING_LENGTH_WORD, 961); }, "",
                  "Print record at byte 64: its format string of 961 bytes runs past the end of the workspace."},
        // A print count above the three slots: slot 3 starts at byte 832 inside region 0, slot 4 at
        // byte 1088, which is slot 0 of region 1; region 1 then prints its own record as well.
        ShapeCase{"PlainWalkPastTheSlotsOfItsRegion",
                  [] {
                      WorkspaceDump two(2, 1024, 256);
                      for (int slot = 0; slot < 4; ++slot) {
                          two.AddRecord(0, slot, "c0s" + std::to_string(slot) + "\n");
                      }
                      two.AddRecord(1, 0, "c1s0\n");
                      return two.SetPrintCount(0, 5);
                  },
                  "c0s0\nc0s1\nc0s2\nc0s3\nc1s0\nc1s0\n", ""},
        ShapeCase{"PlainWalkPositionWithoutAPrintHead", [] { return ThreeSlotCore(2).SetPrintCount(0, 4); },
                  "c0s0\nc0s1\nc0s2\n", "Not a valid print head for printf."},
        ShapeCase{"PlainWalkPastTheFile", [] { return ThreeSlotCore(1).SetPrintCount(0, 6); },
                  "c0s0\nc0s1\nc0s2\n", "Print record at byte 1088 lies past the end of the workspace (1024 bytes)."},
        // 1024-byte region, 256-byte slots, first and last offsets 1000, 3 records held.
        ShapeCase{"WrappedWithLastOffsetPastTheRecordArea",
                  [] { return ThreeSlotCore(1).SetDiscard(0, 2, 1000, 1000); }, "c0s0\nc0s1\nc0s2\n", ""}),
    CaseName());

TEST_F(PrintfDriver, ErrorStopsTheWalkAfterItsRegion)
{
    WorkspaceDump dump = ThreeSlotCore(2);
    dump.CorruptPrintHead(0, 1);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "c0s0\nc0s2\n");  // the rest of region 0, nothing of region 1
    EXPECT_TRUE(Contains(result.error, ": " + FINAL_CHECK + "Not a valid print head for printf.\n")) << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

TEST_F(PrintfDriver, LastErrorOfTheRegionIsReported)
{
    WorkspaceDump dump(1, 1024, 256);
    dump.AddRecord(0, 0, "bad\n").AddRecord(0, 1, "x=%9000d\n", Int32s({1}));
    dump.CorruptPrintHead(0, 0);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "x=\n");
    EXPECT_TRUE(Contains(result.error, FINAL_CHECK + "snprintf_s error\n")) << result.error;
}

class PrintfOutput : public TempDirTest {
protected:
    // A dump whose text is `text`, written for kernel "k".
    static void WriteDump(const std::string& text)
    {
        WorkspaceDump dump(1, 1024, 256);
        dump.AddRecord(0, 0, text);
        dump.WriteFor("k");
    }
};

struct RoutingCase {
    const char* name;
    const char* directory;
    bool toScreen;
};

class PrintfOutputRouting : public PrintfOutput, public testing::WithParamInterface<RoutingCase> {};

TEST_P(PrintfOutputRouting, TextGoesWhereAsked)
{
    const RoutingCase& c = GetParam();
    WriteDump("text\n");
    AnalysisResult result = Analyse("k", c.directory, c.toScreen);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, c.toScreen ? "text\n" : "");
    const bool toFile = std::string(c.directory) != "null";
    if (toFile) {
        EXPECT_EQ(ReadText(std::string(c.directory) + "/k.txt"), "text\n");
    }
    EXPECT_FALSE(Exists("null"));
    EXPECT_FALSE(Exists("k_workspace.data"));
    // Nothing else is left behind: the output directory at most.
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator("."); it != std::filesystem::directory_iterator(); ++it) {
        ++entries;
    }
    EXPECT_EQ(entries, toFile ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, PrintfOutputRouting,
                         testing::Values(RoutingCase{"ScreenOnly", "null", true}, RoutingCase{"FileOnly", "out", false},
                                         RoutingCase{"ScreenAndFile", "out", true},
                                         RoutingCase{"Neither", "null", false}),
                         CaseName());

TEST_F(PrintfOutput, ExistingDirectoryResolvedAndTextFileOverwritten)
{
    std::filesystem::create_directories("out/sub");
    WriteDump("first run, longer text\n");
    ASSERT_TRUE(Analyse("k", "out/sub/..", false).ok);
    WriteDump("second\n");
    ASSERT_TRUE(Analyse("k", "./out", false).ok);
    EXPECT_EQ(ReadText("out/k.txt"), "second\n");
    EXPECT_FALSE(Exists("out/sub/k.txt"));
}

TEST_F(PrintfOutput, MissingDirectoryCreatedWithMode0775)
{
    const mode_t previous = umask(0);
    WriteDump("text\n");
    AnalysisResult result = Analyse("k", "printf.data", false);
    umask(previous);
    ASSERT_TRUE(result.ok) << result.error;
    struct stat info = {};
    ASSERT_EQ(stat("printf.data", &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0775u);
    EXPECT_EQ(ReadText("printf.data/k.txt"), "text\n");
}

TEST_F(PrintfOutput, WholeMissingDirectoryPathIsCreated)
{
    const mode_t previous = umask(0);
    for (const char* text : {"first\n", "second\n"}) {
        WriteDump(text);
        AnalysisResult result = Analyse("k", "./pf/a/b", false);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(ReadText("pf/a/b/k.txt"), text);
    }
    umask(previous);
    EXPECT_FALSE(Exists("pf/k.txt"));
    EXPECT_FALSE(Exists("pf/a/k.txt"));
    for (const char* dir : {"pf", "pf/a", "pf/a/b"}) {
        struct stat info = {};
        ASSERT_EQ(stat(dir, &info), 0) << dir;
        EXPECT_EQ(info.st_mode & 07777, 0775u) << dir;
    }
}

TEST_F(PrintfOutput, MissingPathUnderPlainFileIsRefusedWithTheWholePath)
{
    WriteDump("text\n");
    { std::ofstream("plain") << "x"; }
    AnalysisResult result = Analyse("k", "plain/a/b", true);
    EXPECT_FALSE(result.ok);
    const std::string expected = " : Failed to create " + (dir_ / "plain" / "a" / "b").string() + "\n";
    EXPECT_TRUE(Contains(result.error, expected)) << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

TEST_F(PrintfOutput, TextFileIsReplacedWholeAndKeepsItsMode)
{
    std::filesystem::create_directory("out");
    { std::ofstream("out/k.txt") << "previous text\n"; }
    ASSERT_EQ(chmod("out/k.txt", 0640), 0);
    WriteDump("new\n");
    AnalysisResult result = Analyse("k", "out", false);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ReadText("out/k.txt"), "new\n");
    struct stat info = {};
    ASSERT_EQ(stat("out/k.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator("out"); it != std::filesystem::directory_iterator(); ++it) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

// The text is remade from the dump, which a failed analysis keeps, so the file is truncated and
// written in place: every name of it sees the new text, cut to its length.
TEST_F(PrintfOutput, TextFileIsTruncatedAndWrittenInPlace)
{
    std::filesystem::create_directory("out");
    { std::ofstream("out/k.txt") << "previous text, longer than the new one\n"; }
    std::filesystem::create_hard_link("out/k.txt", "out/other_name");
    struct stat before = {};
    ASSERT_EQ(stat("out/k.txt", &before), 0);
    WriteDump("new\n");
    AnalysisResult result = Analyse("k", "out", false);
    ASSERT_TRUE(result.ok) << result.error;
    struct stat after = {};
    ASSERT_EQ(stat("out/k.txt", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadText("out/k.txt"), "new\n");
    EXPECT_EQ(ReadText("out/other_name"), "new\n");
}

TEST(PrintfOutputDirectory, MkdirFailureReasons)
{
    EXPECT_EQ(qel_profiling::MkdirFailureReason(EACCES), " : No permission to create ");
    EXPECT_EQ(qel_profiling::MkdirFailureReason(ENOSPC), " : No space left to create ");
    EXPECT_EQ(qel_profiling::MkdirFailureReason(ENOTDIR), " : Failed to create ");
    EXPECT_EQ(qel_profiling::MkdirFailureReason(EROFS), " : Failed to create ");
}

TEST_F(PrintfOutput, DirectoryUnderPlainFileCannotBeCreated)
{
    WriteDump("text\n");
    { std::ofstream("plain") << "x"; }
    AnalysisResult result = Analyse("k", "plain/sub", true);
    EXPECT_FALSE(result.ok);
    const std::string expected = " : Failed to create " + (dir_ / "plain" / "sub").string() + "\n";
    EXPECT_TRUE(Contains(result.error, expected)) << result.error;
    EXPECT_EQ(result.screen, "");  // nothing was read
    EXPECT_TRUE(Exists("k_workspace.data"));
}

TEST_F(PrintfOutput, DirectoryWithoutPermissionCannotBeCreated)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may create directories anywhere";
    }
    WriteDump("text\n");
    std::filesystem::create_directory("locked");
    std::filesystem::permissions("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    AnalysisResult result = Analyse("k", "locked/out", true);
    std::filesystem::permissions("locked", std::filesystem::perms::owner_all);
    EXPECT_FALSE(result.ok);
    const std::string expected = " : No permission to create " + (dir_ / "locked" / "out").string() + "\n";
    EXPECT_TRUE(Contains(result.error, expected)) << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

// The directory argument names a plain file: the directory "exists", the text file cannot be
// created in it. The screen still gets the text, but the analysis fails and keeps the dump.
TEST_F(PrintfOutput, TextFileThatCannotBeOpenedFailsTheAnalysis)
{
    WriteDump("text\n");
    { std::ofstream("plain") << "x"; }
    AnalysisResult result = Analyse("k", "plain", true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "text\n");
    const std::string file = (dir_ / "plain" / "k.txt").string();
    EXPECT_TRUE(Contains(result.error, FINAL_CHECK + "cannot open the printf text file " + file + " for writing"))
        << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
    EXPECT_EQ(ReadText("plain"), "x");
}

TEST_F(PrintfOutput, TextFileThatCannotBeWrittenFailsTheAnalysis)
{
    WriteDump("text\n");
    std::filesystem::create_directory("out");
    std::filesystem::create_symlink("/dev/full", "out/k.txt");
    AnalysisResult result = Analyse("k", "out", false);
    EXPECT_FALSE(result.ok);
    const std::string file = (dir_ / "out" / "k.txt").string();
    EXPECT_TRUE(Contains(result.error, FINAL_CHECK + "failed to write the printf text file " + file + ".\n"))
        << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

TEST_F(PrintfOutput, PythonEntryReturnsZeroOnSuccess)
{
    WriteDump("text\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = PrintAnalysisValueForPython("k", "out", true);
    const std::string screen = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(screen, "text\n");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(ReadText("out/k.txt"), "text\n");
    EXPECT_FALSE(Exists("k_workspace.data"));
}

TEST_F(PrintfOutput, PythonEntryReturnsOneAndEchoesTheFatalText)
{
    WorkspaceDump dump = ThreeSlotCore();
    dump.CorruptPrintHead(0, 0);
    dump.WriteFor("k");
    testing::internal::CaptureStderr();
    const int status = PrintAnalysisValueForPython("k", "null", false);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(Contains(errors, FINAL_CHECK + "Not a valid print head for printf.\n")) << errors;
    EXPECT_TRUE(Contains(errors, "analysis_printf_data:")) << errors;  // the whole fatal text, head included
    EXPECT_TRUE(Exists("k_workspace.data"));
}

TEST_F(PrintfOutput, PythonEntryRefusesNullStrings)
{
    WriteDump("text\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(PrintAnalysisValueForPython(nullptr, "null", false), 1);
    EXPECT_EQ(PrintAnalysisValueForPython("k", nullptr, false), 1);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(errors, "Check failed: kernelName != nullptr")) << errors;
    EXPECT_TRUE(Contains(errors, "Check failed: printfFilePath != nullptr")) << errors;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

}  // namespace
