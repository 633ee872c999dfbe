// Tests of the case configuration reader: the text helpers, every failure of the parse, and how
// each kind of input, output and flag lands in the RunModel.
#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "case_files.h"
#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"
#include "run_model.h"

namespace qel_test {
namespace {

using qel_profiling::GetValue;
using qel_profiling::RunModel;
using qel_profiling::Str2Bool;
using qel_profiling::Str2Int;
using qel_profiling::Trim;

// The expected text is compared as a whole string, so a blank, comma or quote left behind by a
// helper fails the case.
struct TextCase {
    const char* input;
    const char* expected;
};

// The value runs from the colon to the next comma, or to the line's end when no comma follows. Two
// quotes inside that stretch narrow it further to what stands between them, so x"y"z yields y,
// while one quote has no partner and stays in the value. A line without a colon comes back whole.
TEST(TextHelpers, GetValueTakesTheTextBetweenColonAndComma)
{
    const TextCase cases[] = {
        {"\"blockDim\":8,", "8"},
        {"\"magic\":\"RT_DEV_BINARY_MAGIC_ELF\",", "RT_DEV_BINARY_MAGIC_ELF"},
        {"\"kernelName\":add_kernel", "add_kernel"},
        {"no_colon_here", "no_colon_here"},
        {"\"a,b\":value", "value"},           // comma before the colon: the value runs to the line's end
        {"\"k\":\"one quote,", "\"one quote"},  // a single quote is kept
        {"\"k\":x\"y\"z,", "y"},
        {"\"k\":,", ""},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(GetValue(c.input), c.expected) << "line: " << c.input;
    }
}

// Leading white space, here also a tab and a line break, is skipped and reading stops at the first
// character that is no digit, so "12abc34" gives 12. Values above 4294967295 stick at that maximum
// instead of wrapping. A minus sign wraps modulo 2^32: "-5" gives 4294967296 - 5 = 4294967291.
// Text without a number gives 0 and no error, so a caller can't tell it from a real zero.
TEST(TextHelpers, Str2IntReadsTheLeadingUnsignedNumber)
{
    struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {" 16", 16},
        {"32]", 32},
        {" [", 0},
        {"", 0},
        {"\t\n 7", 7},
        {"4294967295", 4294967295U},
        {"4294967296", 4294967295U},
        {"99999999999999999999999999", 4294967295U},
        {"12abc34", 12},
        {"abc", 0},
        // A sign is taken as a stream takes it when it extracts an unsigned number.
        {"+5", 5},
        {"-1", 4294967295U},
        {"-5", 4294967291U},
        {" -7", 4294967289U},
        {"-0", 0},
        {"-4294967295", 1},
        {"-4294967296", 4294967295U},
        {"- 5", 0},
        {"+", 0},
        {"+-5", 0},
    };
    // Each text is checked twice, against the number in the table and against what a standard
    // stream extracts from it, so the table can't drift from the stream rules that the helper
    // follows.
    for (const auto& c : cases) {
        EXPECT_EQ(Str2Int(c.text), c.expected) << "text: '" << c.text << "'";
        // The start value matters for the empty text: the stream reaches its end before it tries
        // to extract a number and leaves the variable as it was.
        uint32_t streamed = 0;
        std::istringstream in(c.text);
        // The classic locale keeps a global locale with digit grouping from changing what the
        // stream accepts.
        in.imbue(std::locale::classic());
        in >> streamed;
        EXPECT_EQ(Str2Int(c.text), streamed) << "text: '" << c.text << "' read by a stream";
    }
}

// The comma has to go before the quotes are looked at: in "7", with its comma the closing quote
// becomes the last character after that step. One comma is dropped, so "a,," keeps the other, and
// inner quotes stay, as in x" "y.
TEST(TextHelpers, TrimDropsLeadingBlanksOneCommaAndOuterQuotes)
{
    const TextCase cases[] = {
        {"   7,", "7"},
        {"\"7\",", "7"},
        {"    \"./in.bin\",", "./in.bin"},
        {"\"lonely", "\"lonely"},  // one quote: kept
        {"\t7", "\t7"},            // only blanks are leading white space here
        {"a,,", "a,"},
        {"\"x\" \"y\"", "x\" \"y"},
        {"\"\"", ""},
        {"  ", ""},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(Trim(c.input), c.expected) << "text: '" << c.input << "'";
    }
}

// The comparison is exact, so even "true " with a trailing blank counts as false. Other spellings
// give false rather than an error, which means white space has to be removed before the call.
TEST(TextHelpers, Str2BoolAcceptsOnlyLowerCaseTrue)
{
    EXPECT_TRUE(Str2Bool("true"));
    for (const char* text : {"True", "TRUE", "1", "true ", "yes", ""}) {
        EXPECT_FALSE(Str2Bool(text)) << text;
    }
}

// The class adds nothing to its base and gives the parser tests a suite of their own. In the tests
// below, Parse hands back the model and leaves the outcome in ok_, so the state after a failed
// parse can be examined too; a second Parse in the same test overwrites ok_.
class CaseConfig : public CaseDirTest {};

// The smallest valid case: one 4-byte tensor from ./in.bin, one 4-byte output.
std::string OneTensorCase() { return CaseCfg().Tensor("./in.bin", 4).Output(4, "./out.bin").Text(); }

// Most cases damage one spot of a valid configuration, so the message can be traced to that spot.
// The texts are compared exactly, including the exclamation mark that some of them have and others
// lack.
TEST_F(CaseConfig, EveryFailureHasItsExactTextAndClosesTheFile)
{
    WriteFile("in.bin", "abcd");
    // One byte less than the 4 bytes declared for it below, the smallest shortage that must still
    // be refused.
    WriteFile("short.bin", "abc");
    // A socket file exists but can't be opened like a regular file, so it passes the check for
    // existence and reaches the open failure. Unlike a file without read permission, it also fails
    // for a privileged user.
    MakeSocketFile("sock.bin");
    const std::string base = OneTensorCase();
    // Some messages carry an index, which starts at 0 and counts scalars and tensors together:
    // with a scalar in front, the bad entry is reported as [1]. A list cut off by the file's end
    // is not reported itself when another key should follow it. The lost key is: a cut type list
    // gives the message about dtype. A second section of the same name is refused even when it
    // stands after the closing brace of the configuration.
    struct {
        const char* name;
        std::string cfg;
        std::string message;
    } cases[] = {
        {"inputs num", Replace(base, "\"num\"", "\"count\""), "Parse .cfg error! Cannot find inputs num!"},
        {"inputs type", Replace(base, "\"type\"", "\"kind\""), "Parse .cfg error! Cannot find inputs type"},
        {"inputs dtype", Replace(base, "\"dtype\"", "\"d\""), "Parse .cfg error! Cannot find inputs dtype"},
        {"inputs size", Replace(base, "\"size\"", "\"bytes\""), "Parse .cfg error! Cannot find inputs size"},
        {"inputs data", Replace(base, "\"data\"", "\"files\""), "Parse .cfg error! Cannot find inputs data!"},
        {"type tag 7", CaseCfg().Scalar(UINT8_TAG, "1").Tensor("./in.bin", 4, 7).Output(4, "o").Text(),
         "Parse .cfg error! Cannot find inputs data [1] for type"},
        {"scalar dtype past the table", CaseCfg().Tensor("./in.bin", 4).Scalar(QEL_DTYPE_COUNT, "1").Output(4, "o").Text(),
         "Parse .cfg error! Cannot find inputs data [1] for dtype"},
        {"data file missing", CaseCfg().Tensor("./missing.bin", 4).Output(4, "o").Text(),
         "Parse .cfg error! Input file path not exists"},
        {"data file unopenable", CaseCfg().Tensor("./sock.bin", 4).Output(4, "o").Text(),
         "Parse .cfg error! Input file open failed: ./sock.bin"},
        {"data file one byte short", CaseCfg().Tensor("./short.bin", 4).Output(4, "o").Text(),
         "Parse .cfg error! Input file read failed: ./short.bin"},
        {"flow table one byte short", CaseCfg().Tensor("./short.bin", 4, IS_FT_TENSOR).Output(4, "o").Text(),
         "Parse .cfg error! Input file read failed: ./short.bin"},
        {"outputs num", Replace(base, "\"num\"", "\"count\"", "\"outputs\""),
         "Parse .cfg error! Cannot find outputs num!"},
        {"outputs size", Replace(base, "\"size\"", "\"bytes\"", "\"outputs\""),
         "Parse .cfg error! Cannot find outputs size!"},
        {"outputs data", Replace(base, "\"data\"", "\"files\"", "\"outputs\""),
         "Parse .cfg error! Cannot find outputs data!"},
        {"no inputs section", "{\n" + CaseCfg().Output(4, "o").OutputsSection() + "\n}\n",
         "Parse .cfg error! Cannot find inputs!"},
        {"no outputs section", "{\n" + CaseCfg().Tensor("./in.bin", 4).InputsSection() + "\n}\n",
         "Parse .cfg error! Cannot find outputs!"},
        {"outputs section cut short", CutBefore(base, "            \"./out.bin\""), "Parse .cfg error! Cannot find outputs data!"},
        {"inputs data list cut short", CutBefore(base, "            \"./in.bin\""), "Parse .cfg error! Cannot find inputs data!"},
        {"inputs type list cut short", CutBefore(base, "            0\n"), "Parse .cfg error! Cannot find inputs dtype"},
        {"inputs section twice",
         "{\n" + CaseCfg().Tensor("./in.bin", 4).InputsSection() + ",\n" + CaseCfg().Scalar(UINT8_TAG, "1").InputsSection() +
             ",\n" + CaseCfg().Output(4, "o").OutputsSection() + "\n}\n",
         "Parse .cfg error! Repeated inputs!"},
        {"outputs section twice",
         CaseCfg().Tensor("./in.bin", 4).Output(4, "o").Text() + CaseCfg().Output(8, "p").OutputsSection(),
         "Parse .cfg error! Repeated outputs!"},
    };
    // The trace puts the case name into the output of a failure inside the helper, which would
    // otherwise not show which row it belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectParseError(c.cfg, c.message);
    }
}

// The part from the dot on is what gets replaced by the .cfg extension, so a path without a dot
// gives the parser nothing to work from and is refused with a message of its own.
TEST_F(CaseConfig, PathWithoutDotIsABinPathError)
{
    RunModel model("case");
    EXPECT_FALSE(model.ParseCfg("kernel_meta/case"));
    EXPECT_EQ(model.errorMessage_, "Parse .cfg error! Bin path error");
}

// The constructor turns the bare name into binPath_, and the caller appends the extension. A model
// can therefore be built for a case that doesn't exist, and the error comes from ParseCfg.
TEST_F(CaseConfig, MissingConfigurationIsReported)
{
    RunModel model("absent");
    EXPECT_FALSE(model.ParseCfg(model.binPath_ + ".cfg"));
    EXPECT_EQ(model.errorMessage_, "Parse .cfg error! Cfg file path not exists");
}

// As with the data files, a socket separates "exists but can't be opened" from "doesn't exist",
// which have different messages.
TEST_F(CaseConfig, UnopenableConfigurationIsReported)
{
    MakeSocketFile("kernel_meta/sock.cfg");
    RunModel model("sock");
    EXPECT_FALSE(model.ParseCfg(model.binPath_ + ".cfg"));
    EXPECT_EQ(model.errorMessage_, "Parse .cfg error! Cfg file open failed.");
}

// The path names a .json file that the test doesn't create, yet the parse succeeds because
// case.cfg beside it is read. The path also begins with a dot, so the extension has to be cut at
// the last dot and not at the first.
TEST_F(CaseConfig, ExtensionIsReplacedByCfg)
{
    WriteFile("in.bin", "abcd");
    WriteCfg(OneTensorCase());
    RunModel model("case");
    EXPECT_TRUE(model.ParseCfg("./kernel_meta/case.json")) << model.errorMessage_;
}

TEST_F(CaseConfig, InputsWithNumZeroOpenNoDataFile)
{
    // The lists after "num": 0 belong to no section; their data entry must not be opened.
    std::string cfg = Replace(CaseCfg().Tensor("./missing.bin", 4).Output(2, "o").Text(), "\"num\": 1", "\"num\": 0");
    auto model = Parse(cfg);
    ASSERT_TRUE(ok_) << model->errorMessage_;
    // The entry written in the lists must not count either: the number under "num" decides, not
    // the length of the lists.
    EXPECT_EQ(model->inputsNum_, 0U);
    EXPECT_EQ(model->tensorNum_, 0U);
    EXPECT_TRUE(model->inputsType_.empty());
    EXPECT_EQ(model->ioNum_, (std::vector<uint32_t>{0, 1}));
}

// The declared size decides how much is read. A longer file is no error: of its 8 bytes the first
// 3 are kept, and the recorded size is 3 as well.
TEST_F(CaseConfig, DataFileLongerThanSizeGivesItsFirstBytes)
{
    WriteFile("in.bin", "abcdefgh");
    auto model = Parse(CaseCfg().Tensor("./in.bin", 3).Output(1, "o").Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(std::string(model->tensorBytes_.begin(), model->tensorBytes_.end()), "abc");
    EXPECT_EQ(model->tensorSize_, (std::vector<uint64_t>{3}));
}

// Large inputs are read in parts at once: every byte lands in its place, tensor after tensor, and a
// file one byte short of a large size is refused with nothing kept.
TEST_F(CaseConfig, LargeDataFilesAreReadWhole)
{
    // The extra byte makes the size 20971521, so it can't be split into equal power-of-two parts
    // and the second tensor starts at an odd offset.
    const size_t first = (20u << 20) + 1;
    const size_t second = 17u << 20;
    // The 5 surplus bytes must not show up between the tensors; the size check of first + second
    // further down would catch them.
    std::string a(first + 5, '\0');
    std::string b(second, '\0');
    for (size_t i = 0; i < a.size(); ++i) {
        // The low byte of i * 7 repeats every 256 bytes. Adding i / 4096 shifts the pattern by one
        // for each 4096 bytes, so a part that lands one such block too early or too late no longer
        // matches.
        a[i] = static_cast<char>(i * 7 + i / 4096);
    }
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<char>(i * 13 + 1);
    }
    WriteFile("a.bin", a);
    WriteFile("b.bin", b);
    auto model = Parse(CaseCfg().Tensor("./a.bin", first).Tensor("./b.bin", second).Output(1, "o").Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    ASSERT_EQ(model->tensorBytes_.size(), first + second);
    EXPECT_EQ(std::memcmp(a.data(), model->tensorBytes_.data(), first), 0) << "the first tensor";
    EXPECT_EQ(std::memcmp(b.data(), model->tensorBytes_.data() + first, second), 0) << "the second tensor";
    // No padding goes between tensors: the second pointer is the start of the buffer plus exactly
    // the size of the first tensor.
    EXPECT_EQ(model->tensorData_[1], model->tensorBytes_.data() + first);

    // The file holds exactly the 17 MiB written above, so asking for one byte more makes the last
    // part come up short.
    model = Parse(CaseCfg().Tensor("./b.bin", second + 1).Output(1, "o").Text());
    EXPECT_FALSE(ok_);
    EXPECT_EQ(model->errorMessage_, "Parse .cfg error! Input file read failed: ./b.bin");
    EXPECT_TRUE(model->tensorBytes_.empty());
}

// Zero bytes are a valid size for an input and for an output. Each still gets an entry with a
// pointer that isn't null, although data() of an empty vector may return null, so code that uses
// the pointers needs no special case for size 0.
TEST_F(CaseConfig, EmptyDataFileOfSizeZeroParses)
{
    WriteFile("empty.bin", "");
    auto model = Parse(CaseCfg().Tensor("./empty.bin", 0).Output(0, "o").Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->tensorNum_, 1U);
    ASSERT_EQ(model->tensorData_.size(), 1U);
    EXPECT_NE(model->tensorData_[0], nullptr);
    ASSERT_EQ(model->outputData_.size(), 1U);
    EXPECT_NE(model->outputData_[0], nullptr);
}

// The declared size comes from the configuration and may be far larger than the file. The two
// sizes below stand on either side of the limit, 2147483647 being the largest accepted, and so
// they fail at different checks with different messages.
TEST_F(CaseConfig, HugeDeclaredSizeIsNeverAllocated)
{
    WriteFile("small.bin", "0123456789");
    // Within what the staging can copy, but more than the file holds.
    auto model = Parse(CaseCfg().Tensor("./small.bin", 2147483647U).Output(1, "o").Text());
    EXPECT_FALSE(ok_);
    EXPECT_EQ(model->errorMessage_, "Parse .cfg error! Input file read failed: ./small.bin");
    // Capacity is checked as well as emptiness, because a buffer that was reserved at the declared
    // size and then cleared would still look empty.
    EXPECT_LT(model->tensorBytes_.capacity(), 2147483647U);
    EXPECT_TRUE(model->tensorBytes_.empty());
    // More than the staging can copy: refused before the file is opened.
    model = Parse(CaseCfg().Tensor("./small.bin", 4294967295U).Output(1, "o").Text());
    EXPECT_FALSE(ok_);
    EXPECT_EQ(model->errorMessage_,
              "Parse .cfg error! Input 0 of 4294967295 bytes is larger than the 2147483647 bytes that the staging "
              "can copy");
    EXPECT_TRUE(model->tensorBytes_.empty());
}

// With the huge count the inputs' type list takes every remaining line as an item, so the next
// key, dtype, is the one reported missing. In the outputs the size list does the same, and data is
// reported.
TEST_F(CaseConfig, HugeDeclaredCountsDoNotOutlastTheFile)
{
    // Lists that claim four billion items end with the file: a clear error, not a long loop.
    WriteFile("in.bin", "abcd");
    std::string inputs = Replace(OneTensorCase(), "\"num\": 1", "\"num\": 4294967295");
    ExpectParseError(inputs, "Parse .cfg error! Cannot find inputs dtype");
    std::string outputs = Replace(OneTensorCase(), "\"num\": 1", "\"num\": 4294967295", "\"outputs\"");
    ExpectParseError(outputs, "Parse .cfg error! Cannot find outputs data!");
}

// Each output is exactly at the limit for a single one and passes that check, so the sum is what
// fails: 8192 * 2147483647 = 17592186036224 bytes. The total needs 64 bits; in 32 bits it would
// wrap to a small number that could be allocated.
TEST_F(CaseConfig, OutputsBeyondMemoryAreRejectedWithTheirSize)
{
    CaseCfg cfg;
    cfg.Scalar(UINT8_TAG, "1");
    for (int i = 0; i < 8192; ++i) {
        cfg.Output(2147483647U, "o" + std::to_string(i));
    }
    ExpectParseError(cfg.Text(), "Parse .cfg error! Cannot allocate outputs: 17592186036224 bytes");
}

// The index in the message starts at 0, so the second output, b, is Output 1. The valid output
// before it shows that the check is made for each output and not just for the first.
TEST_F(CaseConfig, OutputLargerThanTheStagingCanCopyIsRejected)
{
    CaseCfg cfg;
    cfg.Scalar(UINT8_TAG, "1").Output(8, "a").Output(4294967295U, "b");
    ExpectParseError(cfg.Text(), "Parse .cfg error! Output 1 of 4294967295 bytes is larger than the 2147483647 "
                                 "bytes that the staging can copy");
}

// The scalar in front takes no place in the tensor lists, so index 0 there is the second input of
// the configuration. The bytes of both tensors share one buffer: the 5 bytes of a.bin fill offsets
// 0 to 4 and b.bin starts at offset 5.
TEST_F(CaseConfig, TensorPointersFollowTheTensorsInOrder)
{
    WriteFile("a.bin", "AAAAA");
    WriteFile("b.bin", "BBB");
    auto model = Parse(CaseCfg()
                           .Scalar(UINT8_TAG, "9")
                           .Tensor("./a.bin", 5)
                           .Tensor("./b.bin", 3, TYPE_TENSOR_ADDR)
                           .Output(1, "o")
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->tensorNum_, 2U);
    EXPECT_EQ(model->tensorVarList_, (std::vector<uint32_t>{TYPE_TENSOR, TYPE_TENSOR_ADDR}));
    EXPECT_EQ(model->tensorSize_, (std::vector<uint64_t>{5, 3}));
    ASSERT_EQ(model->tensorData_.size(), 2U);
    const uint8_t* start = model->tensorBytes_.data();
    EXPECT_EQ(model->tensorData_[0], start);
    EXPECT_EQ(model->tensorData_[1], start + 5);
    EXPECT_EQ(std::string(model->tensorBytes_.begin(), model->tensorBytes_.end()), "AAAAABBB");
    // The first count is that of the tensors, 2, without the scalar; the second is that of the
    // outputs.
    EXPECT_EQ(model->ioNum_, (std::vector<uint32_t>{2, 1}));
}

// These kinds share one path: the file is read, the kind is recorded in tensorVarList_, and none
// of them is counted as a flow table.
TEST_F(CaseConfig, EveryTensorKindIsReadFromItsFile)
{
    for (uint32_t type : {TYPE_TENSOR, TYPE_TENSOR_ADDR_LIST, TYPE_TENSOR_ADDR, TYPE_DESC_TENSOR}) {
        SCOPED_TRACE(type);
        WriteFile("in.bin", "wxyz");
        auto model = Parse(CaseCfg().Tensor("./in.bin", 4, type).Output(1, "o").Text());
        ASSERT_TRUE(ok_) << model->errorMessage_;
        EXPECT_EQ(model->tensorVarList_, (std::vector<uint32_t>{type}));
        EXPECT_EQ(model->flowTableNum_, 0U);
    }
}

// The plain tensor stands between the two flow tables on purpose. It goes to its own buffer, so
// the second table starts at offset 3, right behind the first, and not behind the tensor's 2
// bytes. A flow table scalar likewise goes to the ft lists and leaves inputScalarDtype_ empty.
TEST_F(CaseConfig, FlowTablesAreKeptApartFromTensors)
{
    WriteFile("t.bin", "TT");
    WriteFile("f1.bin", "111");
    WriteFile("f2.bin", "2222");
    auto model = Parse(CaseCfg()
                           .Tensor("./f1.bin", 3, IS_FT_TENSOR)
                           .Tensor("./t.bin", 2)
                           .Tensor("./f2.bin", 4, IS_FT_TENSOR)
                           .Scalar(INT64_TAG, "-5", IS_FT_SCALAR)
                           .Output(1, "o")
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->tensorNum_, 1U);
    EXPECT_EQ(model->flowTableNum_, 2U);
    EXPECT_EQ(model->flowTableSize_, (std::vector<uint64_t>{3, 4}));
    ASSERT_EQ(model->flowTableData_.size(), 2U);
    EXPECT_EQ(model->flowTableData_[0], model->flowTableBytes_.data());
    EXPECT_EQ(model->flowTableData_[1], model->flowTableBytes_.data() + 3);
    EXPECT_EQ(std::string(model->flowTableBytes_.begin(), model->flowTableBytes_.end()), "1112222");
    EXPECT_EQ(model->ftValueInt_, (std::vector<int64_t>{-5}));
    EXPECT_EQ(model->ftScalarDtype_, (std::vector<uint32_t>{INT64_TAG}));
    EXPECT_TRUE(model->inputScalarDtype_.empty());
}

// Values are split into unsigned, signed and floating lists by dtype, while inputScalarDtype_
// keeps the order of the configuration. To match them again, walk the dtypes with one position per
// value list: the seventh entry, dtype 4, is the third unsigned one and so takes
// inputScalarValueUint_[2], which is 7. Quotes around a number make no difference, and text that
// is no number becomes 0.0 in the floating list.
TEST_F(CaseConfig, ScalarsLandInTheListOfTheirKind)
{
    auto model = Parse(CaseCfg()
                           .Scalar(0, "255")
                           .Scalar(1, "-3")
                           .Scalar(6, "18446744073709551615")
                           .Scalar(7, "\"-9000000000\"")
                           .Scalar(FLOAT16_TAG, "1.5")
                           .Scalar(9, "abc")
                           .Scalar(4, "\"7\"")
                           .Scalar(4, "7")
                           .Output(1, "o")
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->inputScalarValueUint_, (std::vector<uint64_t>{255, 18446744073709551615ULL, 7, 7}));
    EXPECT_EQ(model->inputScalarValueInt_, (std::vector<int64_t>{-3, -9000000000LL}));
    EXPECT_EQ(model->inputScalarValueDouble_, (std::vector<double>{1.5, 0.0}));
    EXPECT_EQ(model->inputScalarDtype_, (std::vector<uint32_t>{0, 1, 6, 7, 8, 9, 4, 4}));
    EXPECT_EQ(model->tensorNum_, 0U);
    EXPECT_TRUE(model->ftScalarDtype_.empty());
}

// A tensor's dtype is stored without being looked up, since the size and the file say how many
// bytes to read. The same dtype on a scalar is an error, because there it chooses the list for the
// value.
TEST_F(CaseConfig, TensorWithUnknownDtypeParses)
{
    WriteFile("in.bin", "abcd");
    auto model = Parse(CaseCfg().Tensor("./in.bin", 4, TYPE_TENSOR, QEL_DTYPE_COUNT).Output(1, "o").Text());
    EXPECT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->inputsDtype_, (std::vector<uint32_t>{QEL_DTYPE_COUNT}));
}

// The default path for printf data is built from binPath_ with "_printf.data" appended, so it
// follows the name of the case.
TEST_F(CaseConfig, FlagsTakeTheirDefaultsWhenAbsent)
{
    WriteFile("in.bin", "abcd");
    auto model = Parse(OneTensorCase());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_FALSE(model->needDumpPrint_);
    EXPECT_EQ(model->printSpaceIndex_, 0U);
    EXPECT_TRUE(model->isPrintfToScreen_);
    EXPECT_FALSE(model->isVectorCore_);
    EXPECT_FALSE(model->isEnableL2_);
    EXPECT_EQ(model->printfFilePath_, "./kernel_meta/case_printf.data");
    EXPECT_EQ(model->binPath_, "./kernel_meta/case");
}

// Apart from the first is_vector_core line, the values differ from the defaults, so a flag that
// was skipped would show. That key appears twice, first false and then true, and a repeated flag
// is no error, unlike a repeated section.
TEST_F(CaseConfig, FlagsAreReadFromTheirKeyLines)
{
    WriteFile("in.bin", "abcd");
    auto model = Parse(CaseCfg()
                           .Tensor("./in.bin", 4)
                           .Output(4, "o")
                           .Flag("need_dump_print_wksp", "true")
                           .Flag("print_wksp_index", "3")
                           .Flag("is_printf_to_screen", "false")
                           .Flag("printf_file_path", "\"./out/printf\"")
                           .Flag("is_vector_core", "false")
                           .Flag("is_vector_core", "true")  // the last value wins
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_TRUE(model->needDumpPrint_);
    EXPECT_EQ(model->printSpaceIndex_, 3U);
    EXPECT_FALSE(model->isPrintfToScreen_);
    EXPECT_EQ(model->printfFilePath_, "./out/printf");
    EXPECT_TRUE(model->isVectorCore_);
}

// The flag follows the exact comparison of Str2Bool: the parse succeeds and the flag is silently
// false.
TEST_F(CaseConfig, CapitalTrueIsFalse)
{
    WriteFile("in.bin", "abcd");
    auto model = Parse(CaseCfg().Tensor("./in.bin", 4).Output(4, "o").Flag("need_dump_print_wksp", "True").Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_FALSE(model->needDumpPrint_);
}

// Tabs and blanks may stand before a key and on both sides of its colon. The carriage return at
// the end of the flag's line has to be dropped before the value is compared, since "true" with
// anything after it counts as false.
TEST_F(CaseConfig, KeyLinesAreFoundWhateverTheirWhiteSpace)
{
    WriteFile("in.bin", "abcd");
    std::string cfg = Replace(OneTensorCase(), "    \"inputs\": {", "\t\t\"inputs\" \t :  {");
    cfg = Replace(cfg, "}\n", "},\n\t\"is_vector_core\" :\ttrue\r\n", "\"outputs\"");
    auto model = Parse(cfg);
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->tensorNum_, 1U);
    EXPECT_TRUE(model->isVectorCore_);
}

// Keys are looked for line by line and have to be the first text on their line. The changed
// configuration says the same as before, but its inputs key now follows a brace and is not found.
TEST_F(CaseConfig, KeyAfterABraceOnTheSameLineIsNotAKey)
{
    WriteFile("in.bin", "abcd");
    std::string cfg = Replace(OneTensorCase(), "{\n    \"inputs\"", "{\"inputs\"");
    ExpectParseError(cfg, "Parse .cfg error! Cannot find inputs!");
}

// Outputs share one buffer of 8 + 4 = 12 bytes, and the second one starts at offset 8. The file
// names are kept as written, with or without the leading "./".
TEST_F(CaseConfig, OutputsAreZeroFilledBackToBack)
{
    auto model = Parse(CaseCfg().Scalar(UINT8_TAG, "1").Output(8, "./a.bin").Output(4, "b.bin").Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->outputsNum_, 2U);
    EXPECT_EQ(model->outputBytes_, std::vector<uint8_t>(12, 0));
    EXPECT_EQ(model->outputSize_, (std::vector<uint64_t>{8, 4}));
    EXPECT_EQ(model->outputFile_, (std::vector<std::string>{"./a.bin", "b.bin"}));
    ASSERT_EQ(model->outputData_.size(), 2U);
    EXPECT_EQ(model->outputData_[0], model->outputBytes_.data());
    EXPECT_EQ(model->outputData_[1], model->outputBytes_.data() + 8);
    EXPECT_EQ(model->ioNum_, (std::vector<uint32_t>{0, 2}));
}

// The counts have fixed places, tensors first and outputs second, whichever section is read first.
// Appending them in the order of reading would give {1, 2} here.
TEST_F(CaseConfig, OutputsSectionFirstKeepsTheCountsInPlace)
{
    WriteFile("a.bin", "aa");
    WriteFile("b.bin", "bb");
    auto model = Parse(CaseCfg()
                           .Tensor("./a.bin", 2)
                           .Tensor("./b.bin", 2)
                           .Scalar(UINT8_TAG, "1")
                           .Output(4, "o")
                           .OutputsFirst()
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    EXPECT_EQ(model->ioNum_, (std::vector<uint32_t>{2, 1}));
}

// The flag list has one entry per output in every case that parses, so it can be indexed by output
// number. A list that stands before the outputs section has no effect, and a second list replaces
// the first instead of adding to it.
TEST_F(CaseConfig, OutputInitFlagsAreOnePerOutputMissingOnesZero)
{
    // The lambda names no return type, so it returns an object of its own even if the chained
    // calls yield references to the temporary. Each row can then extend a fresh configuration.
    auto twoOutputs = [] { return CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "a").Output(1, "b"); };
    struct {
        const char* name;
        std::string cfg;
        std::vector<uint32_t> flags;
    } cases[] = {
        {"one per output", twoOutputs().InitList({2, 0}).Text(), {2, 0}},
        {"no list", twoOutputs().Text(), {0, 0}},
        {"list before the outputs", twoOutputs().InitList({5, 5}, true).Text(), {0, 0}},
        {"list cut short by the file's end",
         CutAfter(twoOutputs().InitList({5, 5}).Text(), "\"output_need_init_list\": [\n        5,\n"), {5, 0}},
        {"repeated list: the last one", twoOutputs().InitList({1, 1}).InitList({0, 2}).Text(), {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = Parse(c.cfg);
        ASSERT_TRUE(ok_) << model->errorMessage_;
        EXPECT_EQ(model->outputNeedInitList_, c.flags);
    }
}

// Str2Int would turn "-1" into 4294967295, which looks like a flag that is set. The sign is
// therefore refused with the list index and the value in the message.
TEST_F(CaseConfig, NegativeOutputInitFlagIsRefused)
{
    const std::string cfg = Replace(CaseCfg().Scalar(UINT8_TAG, "1").Output(1, "a").InitList({7}).Text(),
                                    "        7\n", "        -1\n");
    auto model = Parse(cfg);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(model->errorMessage_, "Parse .cfg error! output_need_init_list [0] is negative: -1");
}

// The configuration has a tensor, a flow table, both sorts of scalar, an output and a flag, so the
// lists checked below hold something before the call.
TEST_F(CaseConfig, CleanVectorReleasesEveryList)
{
    WriteFile("in.bin", "abcd");
    WriteFile("ft.bin", "ff");
    auto model = Parse(CaseCfg()
                           .Tensor("./in.bin", 4)
                           .Tensor("./ft.bin", 2, IS_FT_TENSOR)
                           .Scalar(UINT8_TAG, "1")
                           .Scalar(UINT8_TAG, "2", IS_FT_SCALAR)
                           .Output(4, "o")
                           .InitList({1})
                           .Text());
    ASSERT_TRUE(ok_) << model->errorMessage_;
    model->CleanVector();
    // Capacity is what tells released memory from a mere clear(), which empties a vector but keeps
    // its storage. Capacities are unsigned, so a sum of 0 means that each one is 0. The pointer
    // lists have to go together with the byte buffers they point into, or they would be left
    // dangling.
    EXPECT_EQ(model->tensorBytes_.capacity() + model->flowTableBytes_.capacity() + model->outputBytes_.capacity(), 0U);
    EXPECT_EQ(model->ioNum_.capacity() + model->inputsType_.capacity() + model->inputsDtype_.capacity() +
                  model->inputsSize_.capacity() + model->tensorSize_.capacity() + model->tensorVarList_.capacity() +
                  model->tensorData_.capacity() + model->inputScalarValueUint_.capacity() +
                  model->inputScalarDtype_.capacity() + model->flowTableSize_.capacity() +
                  model->flowTableData_.capacity() + model->ftValueUint_.capacity() + model->ftScalarDtype_.capacity() +
                  model->outputSize_.capacity() + model->outputData_.capacity() + model->outputFile_.capacity() +
                  model->outputNeedInitList_.capacity(),
              0U);
    // Counters and strings stay.
    EXPECT_EQ(model->tensorNum_, 1U);
    EXPECT_EQ(model->outputsNum_, 1U);
    EXPECT_EQ(model->binPath_, "./kernel_meta/case");
}

}  // namespace
}  // namespace qel_test
