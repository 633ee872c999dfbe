// The print workspace reader: the layout of core heads, slots, print records and argument blocks,
// the same layout as the device's writer (the SDK's ABI header), and what happens to dumps that
// are short, odd-sized, damaged or too large.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qel_sim/kernel_abi.h"
#include "workspace_encoder.h"

namespace {

// The analysis keeps its own constants (it reads the real device's dumps and builds without the
// simulated device's SDK); they must be the layout that the SDK's writer lays out.
namespace qp = qel_profiling;
static_assert(qp::MAGIC_WORD_FOR_CORE_HEAD == QEL_SIM_PRINT_CORE_MAGIC &&
                  qp::MAGIC_WORD_FOR_PRINT_HEAD == QEL_SIM_PRINT_RECORD_MAGIC && qp::MAGIC_TL_TAG == QEL_SIM_PRINT_ARG_TAG,
              "the magic words and the argument tag");
static_assert(qp::PRINT_CORE_HEAD_BYTES == QEL_SIM_PRINT_CORE_HEAD_BYTES &&
                  qp::EACH_PRINT_HEAD_BYTES == QEL_SIM_PRINT_HEAD_BYTES && qp::ONE_BLK_SIZE == QEL_SIM_PRINT_PAD_BYTES,
              "the head sizes and the padding");
static_assert(qp::EACH_CORE_BYTES_LENGTH_OFFSET == QEL_SIM_PRINT_CORE_WORD_REGION_BYTES &&
                  qp::DISCARD_PRINT_COUNT_OFFSET == QEL_SIM_PRINT_CORE_WORD_DISCARDED &&
                  qp::SINGLE_PRINT_MAX_LENGTH_OFFSET == QEL_SIM_PRINT_CORE_WORD_SLOT_BYTES &&
                  qp::FIRST_PRINT_OFFSET_OFFSET == QEL_SIM_PRINT_CORE_WORD_FIRST_OFFSET &&
                  qp::LAST_PRINT_OFFSET_OFFSET == QEL_SIM_PRINT_CORE_WORD_LAST_OFFSET &&
                  qp::PRINT_COUNT_OFFSET == QEL_SIM_PRINT_CORE_WORD_PRINTED,
              "the words of a core head");
static_assert(qp::STRING_LENGTH_OFFSET == QEL_SIM_PRINT_RECORD_WORD_FORMAT_BYTES &&
                  qp::ARGS_LENGTH_OFFSET == QEL_SIM_PRINT_RECORD_WORD_ARG_COUNT,
              "the words of a record head");
// The two enumerations are kept apart on purpose; their values must still agree.
constexpr bool SameCode(qp::DATA_TYPE analysis, QelSimPrintType sdk) { return static_cast<int>(analysis) == sdk; }
static_assert(SameCode(qp::DT_UINT8, QEL_SIM_PRINT_U8) && SameCode(qp::DT_INT8, QEL_SIM_PRINT_I8) &&
                  SameCode(qp::DT_UINT16, QEL_SIM_PRINT_U16) && SameCode(qp::DT_INT16, QEL_SIM_PRINT_I16) &&
                  SameCode(qp::DT_FLOAT16, QEL_SIM_PRINT_F16) && SameCode(qp::DT_UINT32, QEL_SIM_PRINT_U32) &&
                  SameCode(qp::DT_INT32, QEL_SIM_PRINT_I32) && SameCode(qp::DT_FLOAT32, QEL_SIM_PRINT_F32) &&
                  SameCode(qp::DT_UINT64, QEL_SIM_PRINT_U64) && SameCode(qp::DT_INT64, QEL_SIM_PRINT_I64),
              "the argument type codes");

using namespace qel_test;

const std::string FINAL_CHECK = "Check failed: printfConfig.errorMessage == \"\": Analysis printf failed: ";

class PrintfReader : public TempDirTest {};

// The two-record workspace, written byte by byte as its layout table gives it.
TEST_F(PrintfReader, WorkedExampleAsLaidOut)
{
    std::vector<uint8_t> bytes(1024, 0);
    auto word = [&](size_t at, int64_t value) { std::memcpy(bytes.data() + at, &value, 8); };
    auto text = [&](size_t at, const std::string& s) { std::memcpy(bytes.data() + at, s.data(), s.size()); };
    word(0, 0x6844);
    word(8, 1024);
    word(16, 0);
    word(24, 256);
    word(48, 2);
    word(64, 0x6845);
    word(72, 6);
    word(80, 0);
    text(96, "hello\n");
    word(320, 0x6845);
    word(328, 5);
    word(336, 1);
    text(352, "v=%d\n");
    word(384, 6);
    word(392, 12);
    word(400, 0x111);
    const uint8_t values[] = {0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0};
    std::memcpy(bytes.data() + 416, values, sizeof(values));
    {
        std::ofstream out("k_workspace.data", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    AnalysisResult result = Analyse("k", "null", true);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "hello\nv=1 -2 3\n");
    EXPECT_FALSE(Exists("k_workspace.data"));
}

TEST_F(PrintfReader, FormatStringPaddedToWholeBlocks)
{
    const std::string exact = std::string(30, 'a') + "%d";  // 32 bytes: one block
    const std::string over = std::string(31, 'b') + "%d";   // 33 bytes: two blocks
    WorkspaceDump dump(1, 64 + 2 * 256, 256);
    dump.AddRecord(0, 0, exact, Int32s({1}));
    dump.AddRecord(0, 1, over, Int32s({2}));
    // The first argument head follows at byte 32 + 64 of the record that has the longer string.
    ASSERT_EQ(dump.GetWord(dump.RecordOffset(0, 1) + 32 + 64), qel_profiling::DT_INT32);

    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, std::string(30, 'a') + "1" + std::string(31, 'b') + "2");
}

TEST_F(PrintfReader, PartialElementsLeftOutAndNextBlockAfterPadding)
{
    // 10 bytes of 32-bit integers are two whole values; the next block starts 32 bytes after them.
    std::vector<uint8_t> tenBytes = Int32s({1, 2, 99}).data;
    tenBytes.resize(10);
    WorkspaceDump dump(1, 64 + 256, 256);
    dump.AddRecord(0, 0, "%d|%d|%d\n", Args{RawArg(6, tenBytes), Int32s({}), Int32s({5})});

    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "1 2||5\n");  // the empty argument occupies its head only
}

struct TypeCodeCase {
    const char* name;
    int64_t typeCode;
    int64_t tag;
    std::string expected;
};

class PrintfReaderTypeCode : public TempDirTest, public testing::WithParamInterface<TypeCodeCase> {};

TEST_P(PrintfReaderTypeCode, DecodesOrStops)
{
    const TypeCodeCase& c = GetParam();
    WorkspaceDump dump(1, 64 + 256, 256);
    dump.AddRecord(0, 0, "%d|%d", Args{RawArg(c.typeCode, Int32s({-7}).data, c.tag), Int32s({8})});
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PrintfReaderTypeCode,
    testing::Values(TypeCodeCase{"Code6IsInt32", 6, 0x111, "-7|8"},
                    TypeCodeCase{"Code16DecodesLikeCode6", 16, 0x111, "-7|8"},
                    // Code 15 is DT_UINT32: the same bytes print unsigned.
                    TypeCodeCase{"Code15IsUint32", 15, 0x111, "4294967289|8"},
                    // Code 10 is DT_UINT8: four bytes are four elements.
                    TypeCodeCase{"Code10IsUint8", 10, 0x111, "249 255 255 255|8"},
                    TypeCodeCase{"Code20StopsTheArguments", 20, 0x111, "warning: discard 2 args,%d|%d"},
                    TypeCodeCase{"NegativeCodeStopsTheArguments", -1, 0x111, "warning: discard 2 args,%d|%d"},
                    TypeCodeCase{"WrongTagStopsTheArguments", 6, 0x112, "warning: discard 2 args,%d|%d"},
                    // Only the tag's low 32 bits are compared.
                    TypeCodeCase{"TagWordAbove32BitsTakenAsLowBits", 6, 0x100000111LL, "-7|8"}),
    CaseName());

TEST_F(PrintfReader, BadSecondOfThreeArgumentsKeepsTheFirst)
{
    WorkspaceDump dump(1, 64 + 256, 256);
    dump.AddRecord(0, 0, "%d %d %d\n", Args{Int32s({1}), RawArg(6, Int32s({2}).data, 0), Int32s({3})});
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "warning: discard 2 args,1 %d %d\n");
}

TEST_F(PrintfReader, HalfArgumentHoldsRawPatterns)
{
    WorkspaceDump dump(1, 64 + 256, 256);
    dump.AddRecord(0, 0, "%f %d\n", Args{RawArg(14, Halves({0x3C00}).data), Halves({0xC000})});
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "1.000000 -2\n");
}

TEST_F(PrintfReader, HeadWordsKeepTheirLow32Bits)
{
    WorkspaceDump dump(1, 64 + 3 * 128, 128);
    dump.AddRecord(0, 0, "a\n").AddRecord(0, 1, "b\n");
    dump.SetPrintCount(0, 0x100000002LL);                                   // two records
    dump.SetCoreWord(0, qel_profiling::DISCARD_PRINT_COUNT_OFFSET, 1LL << 32);  // nothing discarded
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "a\nb\n");
}

TEST_F(PrintfReader, OnlyFirstCoreHeadMagicChecked)
{
    WorkspaceDump dump(3, 64 + 128, 128);
    dump.AddRecord(0, 0, "core0\n").AddRecord(2, 0, "core2\n");
    for (int w = 0; w < 8; ++w) {
        dump.SetCoreWord(1, w, 0);  // core 1's head is all zeros: nothing printed, no error
    }
    dump.SetCoreWord(2, 0, 0);  // a later head without magic is still walked
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "core0\ncore2\n");
}

// The wider views hold the whole units of an odd-sized file, so such a dump is read normally.
TEST_F(PrintfReader, DumpOfOddSizeIsValid)
{
    for (size_t extra : {1u, 3u, 7u}) {
        WorkspaceDump dump(1, 64 + 128, 128);
        dump.AddRecord(0, 0, "v=%d\n", Int32s({42}));
        dump.Resize(dump.Bytes().size() + extra);
        AnalysisResult result = AnalyseToScreen(dump);
        ASSERT_TRUE(result.ok) << "extra " << extra << ": " << result.error;
        EXPECT_EQ(result.screen, "v=42\n");
    }
}

TEST_F(PrintfReader, TailTooShortForCoreHeadHoldsNothing)
{
    WorkspaceDump dump(2, 64 + 128, 128);
    dump.AddRecord(0, 0, "a\n").AddRecord(1, 0, "b\n");
    dump.Resize(192 + 63);  // region 1 keeps 63 bytes of its head
    AnalysisResult result = AnalyseToScreen(dump);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.screen, "a\n");
}

TEST(PrintfViews, WiderViewsHoldWholeUnits)
{
    const std::vector<uint8_t> bytes = {0x44, 0x68, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    qel_profiling::WorkspaceData workspace = ViewsOf(bytes);
    ASSERT_EQ(workspace.uint16Data.size, 5);
    EXPECT_EQ(workspace.uint16Data.data[0], 0x6844);
    EXPECT_EQ(workspace.uint16Data.data[4], 0x0807);
    ASSERT_EQ(workspace.int64Data.size, 1);
    EXPECT_EQ(workspace.int64Data.data[0], 0x0605040302016844L);
}

struct BadDumpCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

class PrintfReaderBadWorkspace : public TempDirTest, public testing::WithParamInterface<BadDumpCase> {};

TEST_P(PrintfReaderBadWorkspace, RejectedBeforeAnyText)
{
    {
        std::ofstream out("k_workspace.data", std::ios::binary);
        out.write(reinterpret_cast<const char*>(GetParam().bytes.data()),
                  static_cast<std::streamsize>(GetParam().bytes.size()));
    }
    std::filesystem::create_directory("out");
    { std::ofstream("out/k.txt") << "earlier text"; }

    AnalysisResult result = Analyse("k", "out", true);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(": Not a valid workspace for printf.\n"), std::string::npos) << result.error;
    EXPECT_EQ(result.screen, "");
    EXPECT_EQ(ReadText("out/k.txt"), "earlier text");  // the text file is not even opened
    EXPECT_TRUE(Exists("k_workspace.data"));
}

INSTANTIATE_TEST_SUITE_P(Dumps, PrintfReaderBadWorkspace,
                         testing::Values(BadDumpCase{"Empty", {}}, BadDumpCase{"OneByte", {0x44}},
                                         BadDumpCase{"WrongMagic", std::vector<uint8_t>(1024, 0)},
                                         BadDumpCase{"PrintHeadMagicInCoreHead", {0x45, 0x68, 0, 0}}),
                         CaseName());

TEST_F(PrintfReader, MissingDumpFailsTheOpenCheck)
{
    AnalysisResult result = Analyse("k", "null", true);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(": Check failed: ifs.is_open(): file open failed:k_workspace.data\n"),
              std::string::npos)
        << result.error;
}

TEST_F(PrintfReader, DumpThatIsADirectoryIsRefused)
{
    std::filesystem::create_directory("k_workspace.data");
    AnalysisResult result = Analyse("k", "null", true);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(": k_workspace.data is not a regular file.\n"), std::string::npos) << result.error;
}

// A FIFO in the dump's place is refused at once, not read once some writer comes. The analysis runs
// in a child whose alarm ends a wait that would never end.
TEST_F(PrintfReader, DumpThatIsAFifoIsRefusedWithoutWaitingForAWriter)
{
    ASSERT_EQ(mkfifo("k_workspace.data", 0644), 0);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        AnalysisResult result = Analyse("k", "null", true);
        _exit(!result.ok && result.error.find(": k_workspace.data is not a regular file.\n") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(PrintfReader, DumpOf2GiBIsRefusedWithoutReadingIt)
{
    {
        std::ofstream("k_workspace.data", std::ios::binary) << "Dh";
    }
    // Sparse: no disk space and no memory are needed to hold it.
    ASSERT_EQ(truncate("k_workspace.data", 1LL << 31), 0);
    AnalysisResult result = Analyse("k", "null", true);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("2147483648 bytes; print workspaces of 2 GiB or more are not supported."),
              std::string::npos)
        << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

// Damage that would make a reader go past a slot or the file. The records are in a region of
// three 128-byte slots; slot 0 holds the damaged record and slot 1 an intact one, printed in every
// case, because one bad record does not stop its region.
struct DamageCase {
    const char* name;
    std::function<void(WorkspaceDump&)> damage;
    std::string screen;
    std::string error;
};

class PrintfReaderDamage : public TempDirTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(PrintfReaderDamage, ReportedWithoutReadingPastTheEnd)
{
    const DamageCase& c = GetParam();
    WorkspaceDump dump(1, 64 + 3 * 128, 128);
    dump.AddRecord(0, 0, "v=%d\n", Int32s({1, 2}));  // 32 + 32 + 32 + 32 = 128 bytes: fills its slot
    dump.AddRecord(0, 1, "ok\n");
    c.damage(dump);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, c.screen);
    EXPECT_NE(result.error.find(FINAL_CHECK + c.error + "\n"), std::string::npos) << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

const size_t ARG_HEAD = 64 + 64;  // byte of the argument head of the record in slot 0

INSTANTIATE_TEST_SUITE_P(
    Damage, PrintfReaderDamage,
    testing::Values(
        // A format string longer than its slot is read as long as it stays in the file.
        DamageCase{"FormatStringPastFile",
                   [](WorkspaceDump& d) { d.SetRecordWord(0, 0, RECORD_STRING_LENGTH_WORD, 353); }, "ok\n",
                   "Print record at byte 64: its format string of 353 bytes runs past the end of the workspace."},
        DamageCase{"NegativeFormatStringLength",
                   [](WorkspaceDump& d) { d.SetRecordWord(0, 0, RECORD_STRING_LENGTH_WORD, -1); }, "ok\n",
                   "Print record at byte 64 declares a negative format string length -1."},
        DamageCase{"ArgumentHeadPastSlot", [](WorkspaceDump& d) { d.SetRecordWord(0, 0, RECORD_ARGS_WORD, 2); },
                   "warning: discard 1 args,v=1 2\nok\n",
                   "Argument 1 of the print record at byte 64 runs past the end of its slot."},
        DamageCase{"ArgumentDataPastSlot", [](WorkspaceDump& d) { d.PutWord(ARG_HEAD + 8, 33); },
                   "warning: discard 1 args,v=%d\nok\n",
                   "Argument 0 of the print record at byte 64 (33 data bytes) runs past the end of its slot."},
        DamageCase{"HugeArgumentData", [](WorkspaceDump& d) { d.PutWord(ARG_HEAD + 8, 0x7FFFFFF0); },
                   "warning: discard 1 args,v=%d\nok\n",
                   "Argument 0 of the print record at byte 64 (2147483632 data bytes) runs past the end of its "
                   "slot."},
        DamageCase{"NegativeArgumentData", [](WorkspaceDump& d) { d.PutWord(ARG_HEAD + 8, -4); },
                   "warning: discard 1 args,v=%d\nok\n",
                   "Argument 0 of the print record at byte 64 declares a negative data length -4."},
        DamageCase{"BadPrintHeadMagic", [](WorkspaceDump& d) { d.CorruptPrintHead(0, 0); }, "ok\n",
                   "Not a valid print head for printf."}),
    CaseName());

TEST_F(PrintfReader, RecordCutByEndOfFile)
{
    WorkspaceDump dump(1, 64 + 3 * 128, 128);
    dump.AddRecord(0, 0, "ok\n");
    dump.AddRecord(0, 1, "v=%d\n", Int32s({1, 2}));
    dump.Resize(dump.RecordOffset(0, 1) + 100);  // cuts the argument data of slot 1
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "ok\nwarning: discard 1 args,v=%d\n");
    EXPECT_NE(result.error.find(FINAL_CHECK +
                                "Argument 0 of the print record at byte 192 (8 data bytes) runs past the end of the "
                                "workspace.\n"),
              std::string::npos)
        << result.error;
}

TEST_F(PrintfReader, SlotsPastEndOfFileEndTheWalk)
{
    // The head claims a region of 1e9 bytes holding millions of records: the walk stops at the
    // file's end.
    WorkspaceDump dump(1, 64 + 2 * 128, 128);
    dump.AddRecord(0, 0, "a\n").AddRecord(0, 1, "b\n");
    dump.SetCoreWord(0, qel_profiling::EACH_CORE_BYTES_LENGTH_OFFSET, 1000000000);
    dump.SetPrintCount(0, 7000000);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "a\nb\n");
    EXPECT_NE(result.error.find(FINAL_CHECK + "Print record at byte 320 lies past the end of the workspace (320 "
                                              "bytes).\n"),
              std::string::npos)
        << result.error;
}

// Slots 3 and 4 of region 0 start at bytes 448 (region 1's core head) and 576 (inside region 1's
// first record): neither holds a print head, and the walk stops after region 0.
TEST_F(PrintfReader, PrintCountBeyondSlotsWalksOnIntoTheNextRegion)
{
    WorkspaceDump dump(2, 64 + 3 * 128, 128);
    dump.AddRecord(0, 0, "a\n").AddRecord(0, 1, "b\n").AddRecord(0, 2, "c\n").AddRecord(1, 0, "next\n");
    dump.SetPrintCount(0, 5);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.screen, "a\nb\nc\n");
    EXPECT_NE(result.error.find(FINAL_CHECK + "Not a valid print head for printf.\n"), std::string::npos)
        << result.error;
}

struct SizeCase {
    const char* name;
    int64_t regionSize;  // written into the first core head
    int64_t slotSize;
    size_t fileSize;
    std::string error;
};

class PrintfReaderSizes : public TempDirTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(PrintfReaderSizes, EndTheAnalysisWithAClearError)
{
    const SizeCase& c = GetParam();
    WorkspaceDump dump(2, 64 + 128, 128);
    dump.AddRecord(0, 0, "a\n").AddRecord(1, 0, "b\n");
    dump.SetCoreWord(0, qel_profiling::EACH_CORE_BYTES_LENGTH_OFFSET, c.regionSize);
    dump.SetCoreWord(0, qel_profiling::SINGLE_PRINT_MAX_LENGTH_OFFSET, c.slotSize);
    dump.Resize(c.fileSize);
    AnalysisResult result = AnalyseToScreen(dump);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(FINAL_CHECK + c.error + "\n"), std::string::npos) << result.error;
    EXPECT_TRUE(Exists("k_workspace.data"));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PrintfReaderSizes,
    testing::Values(
        SizeCase{"RegionSizeZero", 0, 128, 384,
                 "Invalid core region size 0 in the first core head: a region must hold its 64-byte core head."},
        SizeCase{"RegionSizeNegative", -192, 128, 384,
                 "Invalid core region size -192 in the first core head: a region must hold its 64-byte core "
                 "head."},
        SizeCase{"RegionSmallerThanItsHead", 32, 128, 384,
                 "Invalid core region size 32 in the first core head: a region must hold its 64-byte core head."},
        SizeCase{"SlotSizeZero", 192, 0, 384,
                 "Invalid record slot size 0 in the first core head: it must be positive."},
        SizeCase{"SlotSizeNegative", 192, -1, 384,
                 "Invalid record slot size -1 in the first core head: it must be positive."},
        SizeCase{"RegionSizeNotWordAligned", 196, 128, 392,
                 "Invalid layout in the first core head: region size 196 and slot size 128 must be multiples of 8."},
        SizeCase{"SlotSizeNotWordAligned", 192, 100, 384,
                 "Invalid layout in the first core head: region size 192 and slot size 100 must be multiples of 8."},
        SizeCase{"SlotSmallerThanPrintHead", 192, 16, 384,
                 "Print record at byte 64: its print head runs past the end of its slot."},
        SizeCase{"FileShorterThanCoreHead", 192, 128, 40,
                 "The workspace holds 40 bytes, less than one 64-byte core head."}),
    CaseName());

// The driver reads the dump through a window that moves on with the walk. Whatever the window's
// size, the text and the error are those of the dump held whole: records and format strings that
// straddle a window's end or reach into later slots, a ring that goes back to its first slot, a
// walk that runs on into the next region, a file cut inside a record.
struct WindowCase {
    const char* name;
    std::function<WorkspaceDump()> dump;
};

class PrintfReaderWindow : public TempDirTest, public testing::WithParamInterface<WindowCase> {};

std::pair<std::string, std::string> WalkOf(qel_profiling::WorkspaceData& workspace)
{
    std::ostringstream out;
    qel_profiling::PrintfConfig config(false, "out");
    config.printfFile = &out;
    qel_profiling::StartAnalysis(workspace, config);
    return {out.str(), config.errorMessage};
}

TEST_P(PrintfReaderWindow, TextAndErrorAreThoseOfTheWholeDumpAtEveryWindowSize)
{
    const WorkspaceDump dump = GetParam().dump();
    qel_profiling::WorkspaceData whole = ViewsOf(dump.Bytes());
    const std::pair<std::string, std::string> expected = WalkOf(whole);
    ASSERT_FALSE(expected.first.empty());
    dump.WriteFor("k");
    for (size_t windowBytes : {1, 7, 32, 200, 1000, 4096, 1 << 20}) {
        qel_profiling::WorkspaceData workspace;
        workspace.window = std::make_unique<qel_profiling::WorkspaceWindow>("k_workspace.data", windowBytes);
        EXPECT_EQ(WalkOf(workspace), expected) << "window of " << windowBytes << " bytes";
    }
}

WorkspaceDump ManyRecords()
{
    WorkspaceDump dump(3, 64 + 9 * 160, 160);
    for (int core = 0; core < 3; ++core) {
        for (int slot = 0; slot < 9; ++slot) {
            const int32_t n = core * 100 + slot;
            switch (slot % 3) {
                case 0:
                    dump.AddRecord(core, slot, "r%d\n", Int32s({n, -n, n * 7}));
                    break;
                case 1:
                    dump.AddRecord(core, slot, "f %.2f h %f%%\n", Args{Floats({n / 4.0f}), Halves({0x3C00, 0x3555})});
                    break;
                default:
                    dump.AddRecord(core, slot, "no arguments %d\n");
                    break;
            }
        }
    }
    return dump;
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, PrintfReaderWindow,
    testing::Values(
        WindowCase{"RecordsOfSeveralSizesInThreeRegions", ManyRecords},
        WindowCase{"WrappedRing",
                   [] {
                       WorkspaceDump dump = ManyRecords();
                       dump.SetDiscard(1, 4, 480, 480);
                       return dump;
                   }},
        WindowCase{"FormatStringReachingIntoLaterSlots",
                   [] {
                       WorkspaceDump dump = ManyRecords();
                       dump.SetRecordWord(0, 2, RECORD_STRING_LENGTH_WORD, 500);
                       return dump;
                   }},
        WindowCase{"PrintCountRunningIntoTheNextRegion",
                   [] {
                       WorkspaceDump dump = ManyRecords();
                       dump.SetPrintCount(0, 11);
                       return dump;
                   }},
        WindowCase{"FileCutInsideARecord",
                   [] {
                       WorkspaceDump dump = ManyRecords();
                       dump.Resize(dump.RecordOffset(1, 4) + 70);
                       return dump;
                   }},
        WindowCase{"OddFileSize",
                   [] {
                       WorkspaceDump dump = ManyRecords();
                       dump.Resize(dump.Bytes().size() + 5);
                       return dump;
                   }}),
    CaseName());

// A dump that loses bytes after it was opened fails when the window cannot load them, instead of
// rendering what is not there.
TEST_F(PrintfReader, DumpCutWhileReadFailsTheRead)
{
    const WorkspaceDump dump = ManyRecords();
    dump.WriteFor("k");
    qel_profiling::WorkspaceData workspace;
    workspace.window = std::make_unique<qel_profiling::WorkspaceWindow>("k_workspace.data", 256);
    ASSERT_EQ(truncate("k_workspace.data", 1000), 0);
    std::ostringstream out;
    qel_profiling::PrintfConfig config(false, "out");
    config.printfFile = &out;
    try {
        qel_profiling::StartAnalysis(workspace, config);
        ADD_FAILURE() << "the analysis read bytes that the file no longer holds";
    } catch (const dmlc::Error& e) {
        const std::string expected =
            "Failed to read the " + std::to_string(dump.Bytes().size()) + " bytes of k_workspace.data.\n";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

}  // namespace
