// The case and descriptor reports: a table of configurations, the misreadings among them, and the
// agreement of every report with what the reader itself does with the same files; the exported
// table of element types against what the case reader and the argument block make of each type.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_report.h"
#include "layer.h"
#include "logging/logging.h"
#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"
#include "run_model.h"

namespace {

using nlohmann::json;

// The usual layout: one list item per line. `inputs` are (type, dtype, size, data text) rows.
struct In {
    // In the rows below, 0 goes with a file path and 1 with a value written in the cfg itself; 9
    // serves as an unknown type.
    int type;
    int dtype;
    int size;
    // Pasted into the cfg as it stands, so a path must bring its own quotes: "\"./a.bin\"" but
    // 12x.
    std::string data;
};

std::string Layout(const std::vector<In>& inputs, int outSize = 4, const std::string& extra = "")
{
    std::string t = "{\n  \"inputs\": {\n    \"num\": " + std::to_string(inputs.size()) + ",\n";
    // Writes one column of the inputs: `get` picks the field, so an input is spread over four
    // lists at the same index. `last` leaves out the comma after the closing bracket.
    const auto list = [&t, &inputs](const char* key, auto get, bool last) {
        t += std::string("    \"") + key + "\": [\n";
        for (size_t i = 0; i < inputs.size(); ++i) {
            t += "      " + get(inputs[i]) + (i + 1 < inputs.size() ? ",\n" : "\n");
        }
        t += last ? "    ]\n" : "    ],\n";
    };
    list("type", [](const In& in) { return std::to_string(in.type); }, false);
    list("dtype", [](const In& in) { return std::to_string(in.dtype); }, false);
    list("size", [](const In& in) { return std::to_string(in.size); }, false);
    list("data", [](const In& in) { return in.data; }, true);
    // There is one output in every layout. `extra` follows the brace that closes it directly, so
    // it has to begin with a comma of its own.
    t += "  },\n  \"outputs\": {\n    \"num\": 1,\n    \"size\": [\n      " + std::to_string(outSize) +
         "\n    ],\n    \"data\": [\n      \"./out.bin\"\n    ]\n  }" + extra + "\n}\n";
    return t;
}

struct Row {
    const char* name;
    std::string cfg;
    // Path, relative to the test's work directory, to the bytes written there.
    std::map<std::string, std::string> files;
    bool ok;
    std::string error;  // part of the reader's message
    int errorLine;
    // (JSON pointer, expected value) pairs in the report.
    std::vector<std::pair<std::string, json>> expect;
};

std::vector<Row> Rows()
{
    const std::map<std::string, std::string> four = {{"a.bin", "abcd"}};
    return {
        {"Plain", Layout({{0, 0, 4, "\"./a.bin\""}}), four, true, "", 0,
         {{"/inputs/items/0/data/file_size", 4},
          {"/inputs/items/0/data/resolved", nullptr},  // replaced below: only checked for non-null
          {"/outputs/items/0/path", "./out.bin"},
          {"/lines/2/use", "inputs.num"},
          {"/lines/2/value", 1},
          {"/lines/4/use", "inputs.type"},
          {"/lines/4/item", 0},
          {"/lines/5/use", "inputs.type.end"}}},
        {"LongerFileIsMeasured", Layout({{0, 0, 2, "\"./a.bin\""}}), four, true, "", 0,
         {{"/inputs/items/0/size", 2}, {"/inputs/items/0/data/file_size", 4}}},
        {"ShortFileFailsAtItsLine", Layout({{0, 0, 8, "\"./a.bin\""}}), four, false, "Input file read failed", 14,
         {{"/inputs/items/0/data/line", 14}, {"/inputs/items/0/data/file_size", 4}}},
        {"MissingFileFailsAtItsLine", Layout({{0, 0, 4, "\"./none.bin\""}}), {}, false, "Input file path not exists",
         14, {{"/inputs/items/0/data/resolved", nullptr}, {"/inputs/items/0/data/text", "./none.bin"}}},
        {"NonNumericScalarBecomesZero", Layout({{1, 5, 4, "\"abc\""}}), {}, true, "", 0,
         {{"/inputs/items/0/data/extracted", false}, {"/inputs/items/0/data/value", 0},
          {"/inputs/items/0/data/text", "abc"}}},
        {"TrailingTextIsNotUsed", Layout({{1, 5, 4, "12x"}}), {}, true, "", 0,
         {{"/inputs/items/0/data/extracted", true}, {"/inputs/items/0/data/chars_used", 2},
          {"/inputs/items/0/data/value", 12}}},
        {"MinusOneAsUnsignedWraps", Layout({{1, 4, 4, "-1"}}), {}, true, "", 0,
         {{"/inputs/items/0/dtype_class", "uint"}, {"/inputs/items/0/data/value", 18446744073709551615ull}}},
        {"FloatScalar", Layout({{1, 9, 4, "0.5"}}), {}, true, "", 0, {{"/inputs/items/0/data/value", 0.5}}},
        {"UnknownDtypeOfScalarFails", Layout({{1, QEL_DTYPE_COUNT + 2, 4, "1"}}), {}, false, "for dtype", 14,
         {{"/inputs/items/0/dtype_class", nullptr}}},
        {"UnknownTypeFails", Layout({{9, 0, 4, "1"}}), {}, false, "for type", 14, {{"/inputs/items/0/kind", nullptr}}},
        {"OneLineJsonFindsNoInputs",
         R"({"inputs": {"num": 1, "type": [0], "dtype": [0], "size": [4], "data": ["./a.bin"]}, )"
         R"("outputs": {"num": 1, "size": [4], "data": ["./o"]}})",
         four, false, "Cannot find inputs!", 0, {{"/inputs", nullptr}, {"/lines/0/use", "ignored_key"}}},
        {"ListOnOneLineMisreads",
         "{\n\"inputs\": {\n\"num\": 2,\n\"type\": [0, 0],\n\"dtype\": [0, 0],\n\"size\": [4, 4],\n"
         "\"data\": [\"./a.bin\", \"./a.bin\"]\n},\n\"outputs\": {}\n}\n",
         four, false, "Cannot find inputs dtype", 8,
         {{"/lines/4/use", "inputs.type"},
          {"/lines/4/item", 0},
          {"/lines/5/item", 1},
          {"/lines/6/use", "inputs.type.end"}}},
        {"DtypeBeforeTypeMisreads",
         "{\n\"inputs\": {\n\"num\": 1,\n\"dtype\": [\n0\n],\n\"type\": [\n0\n],\n\"size\": [\n4\n],\n"
         "\"data\": [\n\"./a.bin\"\n]\n},\n\"outputs\": {\n\"num\": 0,\n\"size\": [\n],\n\"data\": [\n]\n}\n}\n",
         four, false, "Cannot find inputs dtype", 7,
         {{"/lines/3/use", "inputs.type"}, {"/lines/3/text", "\"dtype\": ["}, {"/lines/6/use", "inputs.dtype"}}},
        {"UnknownKeyIsIgnored", Layout({{0, 0, 4, "\"./a.bin\""}}, 4, ",\n  \"is_vectorcore\": true"), four, true, "",
         0, {{"/lines/25/use", "ignored_key"}, {"/switches/is_vector_core", false}}},
        {"SwitchLine", Layout({{0, 0, 4, "\"./a.bin\""}}, 4, ",\n  \"is_vector_core\": true"), four, true, "", 0,
         {{"/lines/25/use", "switch"}, {"/lines/25/key", "is_vector_core"}, {"/switches/is_vector_core", true}}},
        {"NoCfgFile", "", {}, false, "Cfg file path not exists", 0,
         {{"/cfg/resolved", nullptr}, {"/lines", json::array()}}},
    };
}

// GoogleTest finds this overload by argument type when it prints a parameter; without it a failing
// row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class CaseReport : public ::testing::TestWithParam<Row> {};

// Runs the report and the reader over the same files and first requires them to agree, then
// compares both with the row. A row whose expectation is wrong therefore fails differently from a
// report that has drifted away from the reader.
TEST_P(CaseReport, DescribesWhatTheReaderDid)
{
    const Row& row = GetParam();
    // Has to come before any file is written, since the paths below are relative.
    qel_test::ScopedWorkDir dir;
    // Only NoCfgFile goes without a cfg. Another row with empty text would still get an empty
    // file, which is a different case from a missing one.
    if (!row.cfg.empty() || std::string(row.name) != "NoCfgFile") {
        qel_test::WriteFile("kernel_meta/k.cfg", row.cfg);
    }
    for (const auto& [path, bytes] : row.files) {
        qel_test::WriteFile(path, bytes);
    }
    const json report = json::parse(QelCaseReport("k"));
    // The reader itself, on the same files, succeeds or fails the same way.
    qel_profiling::RunModel model("k");
    const bool readerOk = model.ParseCfg(model.binPath_ + ".cfg");
    // Stops the test on disagreement, because the checks that follow choose the fields they read
    // by the outcome.
    ASSERT_EQ(report.at("ok").get<bool>(), readerOk) << report.dump(1);

    EXPECT_EQ(readerOk, row.ok) << model.errorMessage_;
    if (!row.ok) {
        // The report must carry the reader's whole message; the row names only a part of it.
        EXPECT_EQ(report.at("/error/message"_json_pointer), model.errorMessage_);
        EXPECT_NE(model.errorMessage_.find(row.error), std::string::npos) << model.errorMessage_;
        EXPECT_EQ(report.at("/error/line"_json_pointer), row.errorLine) << report.dump(1);
    } else {
        EXPECT_TRUE(report.at("error").is_null());
    }
    for (const auto& [pointer, value] : row.expect) {
        const json::json_pointer ptr(pointer);
        // Looking up a missing pointer with at() throws, so presence is asserted first, with the
        // whole report in the failure text.
        ASSERT_TRUE(report.contains(ptr)) << pointer << "\n" << report.dump(1);
        // The work directory is not known while Rows builds the table, so the expected path is put
        // together here. Rows that fail skip this branch: MissingFileFailsAtItsLine really expects
        // null.
        if (pointer == "/inputs/items/0/data/resolved" && row.ok) {
            EXPECT_EQ(report.at(ptr), dir.Path() + "/a.bin");
        } else {
            EXPECT_EQ(report.at(ptr), value) << pointer << "\n" << report.dump(1);
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CaseReport, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The files a run writes, as the report names them: which files, where each lands, through which
// links, and which the run removes again.
struct WritesRow {
    const char* name;
    std::string cfg;
    std::function<void()> setup;
    // The expected "writes" for a case directory at `root`.
    std::function<json(const std::string& root)> writes;
};

void PrintTo(const WritesRow& row, std::ostream* out) { *out << row.name; }

json Entry(const char* kind, const std::string& path, const json& destination, bool transient = false,
           bool link = false)
{
    return {{"kind", kind}, {"path", path}, {"link", link}, {"destination", destination}, {"transient", transient}};
}
json Output(int64_t index, const std::string& path, const json& destination, bool link = false)
{
    json entry = Entry("output", path, destination, false, link);
    entry["index"] = index;
    return entry;
}
json Lock(const std::string& root) { return Entry("lock", root + "/k_workspace.data.lock", root + "/k_workspace.data.lock", true); }
json Dump(const std::string& root) { return Entry("print_dump", root + "/k_workspace.data", root + "/k_workspace.data", true); }
json Text(const std::string& path, const std::string& destination, bool createsDirectory)
{
    json entry = Entry("printf_text", path, destination);
    entry["creates_directory"] = createsDirectory;
    return entry;
}

const std::string PRINTF_ON = ",\n  \"need_dump_print_wksp\": true,\n  \"print_wksp_index\": 0";

std::string WithOutput(const std::string& path, const std::string& extra = "")
{
    std::string cfg = Layout({{0, 0, 4, "\"./a.bin\""}}, 4, extra);
    cfg.replace(cfg.find("./out.bin"), 9, path);
    return cfg;
}

class CaseReportWrites : public ::testing::TestWithParam<WritesRow> {};

TEST_P(CaseReportWrites, NameEveryFileARunWrites)
{
    const WritesRow& row = GetParam();
    qel_test::ScopedWorkDir dir;
    qel_test::WriteFile("a.bin", "abcd");
    qel_test::WriteFile("kernel_meta/k.cfg", row.cfg);
    qel_test::WriteFile("kernel_meta/k.json",
                        "{\n\"blockDim\": 1,\n\"workspace\": {\n\"num\": 1,\n\"size\":[\n16\n]\n}\n}\n");
    if (row.setup) {
        row.setup();
    }
    const json report = json::parse(QelCaseReport("k"));
    EXPECT_EQ(report.at("writes"), row.writes(dir.Path())) << report.at("writes").dump(1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaseReportWrites,
    ::testing::Values(
        WritesRow{"PrintfOnWritesTheLockTheDumpTheTextAndTheOutputs", WithOutput("./out.bin", PRINTF_ON), nullptr,
                  [](const std::string& root) {
                      const std::string text = root + "/kernel_meta/k_printf.data/k.txt";
                      return json{Lock(root), Dump(root), Text(text, text, true),
                                  Output(0, root + "/out.bin", root + "/out.bin")};
                  }},
        WritesRow{"PrintfTextToNullIsNotWritten",
                  WithOutput("./out.bin", PRINTF_ON + ",\n  \"printf_file_path\": \"null\""), nullptr,
                  [](const std::string& root) {
                      return json{Lock(root), Dump(root), Output(0, root + "/out.bin", root + "/out.bin")};
                  }},
        WritesRow{"WithoutPrintfOnlyTheLockAndTheOutputs", WithOutput("./out.bin"), nullptr,
                  [](const std::string& root) {
                      return json{Lock(root), Output(0, root + "/out.bin", root + "/out.bin")};
                  }},
        WritesRow{"APrintIndexBeyondTheWorkspacesDumpsNothing",
                  WithOutput("./out.bin", ",\n  \"need_dump_print_wksp\": true,\n  \"print_wksp_index\": 1"), nullptr,
                  [](const std::string& root) {
                      return json{Lock(root), Output(0, root + "/out.bin", root + "/out.bin")};
                  }},
        WritesRow{"AnOutputThroughLinksLandsWhereTheyLead", WithOutput("./link.bin"),
                  [] {
                      std::filesystem::create_directory("sub");
                      std::filesystem::create_symlink("sub/next.bin", "link.bin");
                      std::filesystem::create_symlink("../real.bin", "sub/next.bin");
                  },
                  [](const std::string& root) {
                      return json{Lock(root), Output(0, root + "/link.bin", root + "/real.bin", true)};
                  }},
        WritesRow{"AnOutputThroughALinkOutOfTheCaseDirectory", WithOutput("./link.bin"),
                  [] { std::filesystem::create_symlink("/etc/passwd", "link.bin"); },
                  [](const std::string& root) {
                      return json{Lock(root), Output(0, root + "/link.bin", "/etc/passwd", true)};
                  }},
        WritesRow{"LinksThatNeverEndHaveNoDestination", WithOutput("./loop.bin"),
                  [] { std::filesystem::create_symlink("loop.bin", "loop.bin"); },
                  [](const std::string& root) {
                      return json{Lock(root), Output(0, root + "/loop.bin", nullptr, true)};
                  }},
        WritesRow{"AnOutputInAMissingDirectoryIsNamedAsWritten", WithOutput("./none/out.bin"), nullptr,
                  [](const std::string& root) { return json{Lock(root), Output(0, "./none/out.bin", nullptr)}; }},
        WritesRow{"APrintfDirectoryToBeMadeLandsWhereItsComponentsLead",
                  WithOutput("./out.bin", PRINTF_ON + ",\n  \"printf_file_path\": \"./pf/new/../../x\""),
                  [] { std::filesystem::create_directory("pf"); },
                  [](const std::string& root) {
                      return json{Lock(root), Dump(root), Text(root + "/pf/new/../../x/k.txt", root + "/x/k.txt", true),
                                  Output(0, root + "/out.bin", root + "/out.bin")};
                  }},
        WritesRow{"AFailedReadWritesOnlyTheLock", "{\n}\n", nullptr,
                  [](const std::string& root) { return json{Lock(root)}; }}),
    [](const ::testing::TestParamInfo<WritesRow>& info) { return std::string(info.param.name); });

TEST(CaseReportText, BytesThatAreNotUtf8StayValidJson)
{
    EXPECT_EQ(qel_profiling::JsonQuote(std::string("a\xff\"\\\n\xc3\xa9", 7)), "\"a\\u00ff\\\"\\\\\\u000a\xc3\xa9\"");
    // These three bytes follow the UTF-8 pattern but encode U+D800, which UTF-8 does not allow, so
    // each byte is escaped by itself.
    EXPECT_EQ(qel_profiling::JsonQuote("\xed\xa0\x80"), "\"\\u00ed\\u00a0\\u0080\"");  // a surrogate
}

TEST(CaseReportText, ATracedReadTakesNoDataBytesAndNoOutputMemory)
{
    qel_test::ScopedWorkDir dir;
    // A sparse 1 GiB input and a 4 GiB - 1 output: the report measures, the reader would allocate.
    {
        // The inner scope closes the stream, so the byte is flushed and the file has its full
        // length before the report measures it.
        std::ofstream big("big.bin", std::ios::binary);
        // Seeking to the last offset and writing one byte gives a length of exactly 1 << 30.
        big.seekp((1LL << 30) - 1);
        big.put('\0');
    }
    // The declared input size equals the file's length, so the read counts as complete, unlike in
    // ShortFileFailsAtItsLine.
    qel_test::WriteFile("kernel_meta/k.cfg", Layout({{0, 0, 1 << 30, "\"./big.bin\""}}, 1 << 30));
    const json report = json::parse(QelCaseReport("k"));
    EXPECT_TRUE(report.at("ok").get<bool>()) << report.dump(1);
    EXPECT_EQ(report.at("/inputs/items/0/data/file_size"_json_pointer), 1LL << 30);
}

TEST(CaseReportText, DescriptorReport)
{
    qel_test::ScopedWorkDir dir;
    qel_test::WriteFile("kernel_meta/k.json",
                        "{\n\"binFileName\": \"k\",\n\"binFileSuffix\": \".o\",\n\"blockDim\": 8,\n"
                        "\"kernelName\": \"k\",\n\"workspace\": {\n\"num\": 2,\n\"size\": [\n16,\n32\n]\n}\n}\n");
    // Takes the path without its extension. The expected bin_file is the file name and the suffix
    // from the descriptor joined, in the descriptor's folder.
    json report = json::parse(QelDescriptorReport("./kernel_meta/k"));
    EXPECT_TRUE(report.at("ok").get<bool>()) << report.dump(1);
    EXPECT_EQ(report.at("bin_file"), "./kernel_meta/k.o");
    EXPECT_EQ(report.at("block_dim"), 8);
    EXPECT_EQ(report.at("workspace_sizes"), json({16, 32}));

    // num announces two workspaces but only one size is listed, and the descriptor is refused.
    qel_test::WriteFile("kernel_meta/k.json", "{\n\"workspace\": {\n\"num\": 2,\n\"size\": [\n16\n]\n}\n}\n");
    report = json::parse(QelDescriptorReport("./kernel_meta/k"));
    EXPECT_FALSE(report.at("ok").get<bool>());
    EXPECT_NE(report.at("error").get<std::string>().find("zero workspace size"), std::string::npos);

    // The case report carries the descriptor and the argument block it leads to: one tensor, one
    // output, two workspaces.
    qel_test::WriteFile("kernel_meta/k.json",
                        "{\n\"blockDim\": 1,\n\"workspace\": {\n\"num\": 2,\n\"size\": [\n16,\n32\n]\n}\n}\n");
    // The case report reads the inputs too, so the case needs its four-byte file as well as the
    // new descriptor.
    qel_test::WriteFile("a.bin", "abcd");
    qel_test::WriteFile("kernel_meta/k.cfg", Layout({{0, 0, 4, "\"./a.bin\""}}));
    report = json::parse(QelCaseReport("k"));
    EXPECT_EQ(report.at("argument_slots"), 4) << report.dump(1);
    EXPECT_EQ(report.at("/descriptor/block_dim"_json_pointer), 1);
}

// The argument block as the launch lays it out, slot by slot, with the .cfg input behind each:
// tensors, scalars packed in halves (a 64-bit one alone), the output, the workspace, a flow table
// and its scalar, after the control address of inter-core sync.
TEST(CaseReportText, ArgumentBlockNamesTheItemOfEachSlot)
{
    qel_test::ScopedWorkDir dir;
    qel_test::WriteFile("kernel_meta/k.json", "{\n\"blockDim\": 1,\n\"intercoreSync\": 1,\n\"workspace\": {\n"
                                              "\"num\": 1,\n\"size\":[\n16\n]\n}\n}\n");
    qel_test::WriteFile("a.bin", "abcdabcd");
    qel_test::WriteFile("kernel_meta/k.cfg", Layout({{0, 9, 4, "\"./a.bin\""},
                                                     {1, 5, 4, "-2"},
                                                     {0, 9, 4, "\"./a.bin\""},
                                                     {1, 8, 2, "1.5"},
                                                     {1, 7, 8, "7"},
                                                     {1, 0, 1, "255"},
                                                     {4, 4, 8, "\"./a.bin\""},
                                                     {5, 9, 4, "0.25"}}));
    const json report = json::parse(QelCaseReport("k"));
    ASSERT_TRUE(report.at("ok").get<bool>()) << report.dump(1);
    const json want = json::parse(R"([
        {"slot": 0, "kind": "control"},
        {"slot": 1, "kind": "input", "input": 0},
        {"slot": 2, "kind": "input", "input": 2},
        {"slot": 3, "kind": "scalars", "scalars": [{"input": 1, "dtype": 5, "offset": 0},
                                                   {"input": 3, "dtype": 8, "offset": 4}]},
        {"slot": 4, "kind": "scalars", "scalars": [{"input": 4, "dtype": 7, "offset": 0}]},
        {"slot": 5, "kind": "scalars", "scalars": [{"input": 5, "dtype": 0, "offset": 0}]},
        {"slot": 6, "kind": "output", "output": 0},
        {"slot": 7, "kind": "workspace", "workspace": 0},
        {"slot": 8, "kind": "flow_table", "input": 6},
        {"slot": 9, "kind": "flow_table_scalars", "scalars": [{"input": 7, "dtype": 9, "offset": 0}]}])");
    EXPECT_EQ(want, report.at("argument_block")) << report.dump(1);
    EXPECT_EQ(report.at("argument_slots"), report.at("argument_block").size());
}

// The work directory is empty, so the run fails at its first file. The parts must match that
// failure and also the full text that QelLastError gives.
TEST(LastErrorParts, SplitTheFatalText)
{
    qel_test::ScopedWorkDir dir;
    ASSERT_EQ(RunKernelNoThrow("missing"), 1);
    EXPECT_STREQ(QelLastErrorMessage(), "Parse .cfg error! Cfg file path not exists");
    EXPECT_STREQ(QelLastErrorFile(), "run_model.cpp");
    // Only checked to be set, since the exact number would change with each edit of that source
    // file.
    EXPECT_GT(QelLastErrorLine(), 0);
    // No runtime call failed here, so the call is empty and its status 0.
    EXPECT_STREQ(QelLastErrorCall(), "");
    EXPECT_EQ(QelLastErrorStatus(), 0);
    const std::string full = QelLastError();
    // The full text names the source without its extension, while QelLastErrorFile keeps it; the
    // line number has to be the same in both.
    EXPECT_NE(full.find("run_model:" + std::to_string(QelLastErrorLine()) + ": Parse .cfg error!"), std::string::npos);
    EXPECT_NE(full.find("Stack trace:"), std::string::npos);
}

}  // namespace

namespace {

// Three runs in a row share the stored last error: a failure with a noted call, a plain failure
// and a success. Their order matters, as each later step checks that what the earlier one left is
// gone.
TEST(LastErrorParts, NameTheFailedRuntimeCallAndAreClearedBySuccess)
{
    ASSERT_EQ(dmlc::RunCatchingFatal(
                  [] {
                      // Noted before the fatal message, because LOG(FATAL) leaves the function and
                      // the message has to find the call already recorded.
                      dmlc::NoteFailedCall("rtMalloc(&ptr, 64, RT_MEMORY_HBM, KPE)", 107004);
                      LOG(FATAL) << "rtMalloc(&ptr, 64, RT_MEMORY_HBM, KPE) failed, errorCode=107004";
                  },
                  false),
              1);
    EXPECT_STREQ(QelLastErrorCall(), "rtMalloc(&ptr, 64, RT_MEMORY_HBM, KPE)");
    EXPECT_EQ(QelLastErrorStatus(), 107004);
    EXPECT_STREQ(QelLastErrorMessage(), "rtMalloc(&ptr, 64, RT_MEMORY_HBM, KPE) failed, errorCode=107004");
    // The message is raised in this very file, and only the last part of its path is kept.
    EXPECT_STREQ(QelLastErrorFile(), "case_report_test.cpp");

    // The noted call belongs to that one message only.
    ASSERT_EQ(dmlc::RunCatchingFatal([] { LOG(FATAL) << "plain"; }, false), 1);
    EXPECT_STREQ(QelLastErrorCall(), "");
    EXPECT_EQ(QelLastErrorStatus(), 0);
    EXPECT_STREQ(QelLastErrorMessage(), "plain");

    // A body that does nothing returns 0, and this success must wipe the "plain" message, its file
    // and its line.
    ASSERT_EQ(dmlc::RunCatchingFatal([] {}, false), 0);
    EXPECT_STREQ(QelLastErrorMessage(), "");
    EXPECT_STREQ(QelLastErrorFile(), "");
    EXPECT_EQ(QelLastErrorLine(), 0);
}

TEST(LastErrorParts, KeepTheRuntimesReasonAndStatusNameBesideTheUnchangedMessage)
{
    ASSERT_EQ(dmlc::RunCatchingFatal(
                  [] {
                      dmlc::NoteFailedCall("rtStreamSynchronize(g_stream)", 107015,
                                           "block 1 of 2 memory fault (SIGSEGV) at null, a write", "KERNEL_FAULT");
                      LOG(FATAL) << "rtStreamSynchronize(g_stream) failed, errorCode=107015";
                  },
                  false),
              1);
    EXPECT_STREQ(QelLastErrorReason(), "block 1 of 2 memory fault (SIGSEGV) at null, a write");
    EXPECT_STREQ(QelLastErrorStatusName(), "KERNEL_FAULT");
    EXPECT_STREQ(QelLastErrorMessage(), "rtStreamSynchronize(g_stream) failed, errorCode=107015");
    EXPECT_EQ(std::string(QelLastError()).find("SIGSEGV"), std::string::npos);

    ASSERT_EQ(dmlc::RunCatchingFatal([] { LOG(FATAL) << "plain"; }, false), 1);
    EXPECT_STREQ(QelLastErrorReason(), "");
    EXPECT_STREQ(QelLastErrorStatusName(), "");
}

TEST(LastErrorParts, OtherExceptionsGiveTheirTextAsTheMessage)
{
    // A standard exception carries no source position, so only the message is filled in.
    ASSERT_EQ(dmlc::RunCatchingFatal([] { throw std::runtime_error("boom"); }, false), 1);
    EXPECT_STREQ(QelLastErrorMessage(), "boom");
    EXPECT_STREQ(QelLastErrorFile(), "");
    EXPECT_EQ(QelLastErrorLine(), 0);
}

}  // namespace

namespace {

// The element types that cases and kernels already rely on: code, name, size, kind, printf number
// and, for floats, the largest finite value.
struct KnownType {
    uint32_t code;
    const char* name;
    uint32_t bytes;
    const char* kind;
    int printType;
    const char* typestr;
    double floatMax;
};
const KnownType KNOWN_TYPES[] = {
    {0, "uint8", 1, "uint", 0, "|u1", 0},      {1, "int8", 1, "int", 1, "|i1", 0},
    {2, "uint16", 2, "uint", 2, "<u2", 0},     {3, "int16", 2, "int", 3, "<i2", 0},
    {4, "uint32", 4, "uint", 5, "<u4", 0},     {5, "int32", 4, "int", 6, "<i4", 0},
    {6, "uint64", 8, "uint", 8, "<u8", 0},     {7, "int64", 8, "int", 9, "<i8", 0},
    {8, "float16", 2, "float", 4, "<f2", 65504.0}, {9, "float32", 4, "float", 7, "<f4", FLT_MAX},
};

json ExportedTypes()
{
    const json table = json::parse(QelDtypeTable());
    EXPECT_EQ(table.at("schema"), 1);
    return table.at("dtypes");
}

TEST(DtypeTable, KeepsTheCodesAndPropertiesThatCasesRelyOn)
{
    const json types = ExportedTypes();
    ASSERT_GE(types.size(), std::size(KNOWN_TYPES));
    for (const KnownType& known : KNOWN_TYPES) {
        const json& t = types.at(known.code);
        EXPECT_EQ(t.at("code"), known.code);
        EXPECT_EQ(t.at("name"), known.name);
        EXPECT_EQ(t.at("bytes"), known.bytes) << known.name;
        EXPECT_EQ(t.at("kind"), known.kind) << known.name;
        EXPECT_EQ(t.at("print_type"), known.printType) << known.name;
        EXPECT_EQ(t.at("typestr"), known.typestr) << known.name;
        if (known.floatMax != 0) {
            EXPECT_EQ(t.at("float_max").get<double>(), known.floatMax) << known.name;
        } else {
            EXPECT_TRUE(t.at("float_max").is_null()) << known.name;
        }
    }
}

TEST(DtypeTable, RowsAreInCodeOrderAndSelfConsistent)
{
    const json types = ExportedTypes();
    for (size_t i = 0; i < types.size(); ++i) {
        const json& t = types.at(i);
        const std::string name = t.at("name").get<std::string>();
        EXPECT_EQ(t.at("code"), i) << name;
        const std::string kind = t.at("kind").get<std::string>();
        EXPECT_TRUE(kind == "uint" || kind == "int" || kind == "float") << name;
        EXPECT_EQ(t.at("float"), kind == "float") << name;
        EXPECT_EQ(t.at("signed"), kind != "uint") << name;
        // numpy's type string: byte order (none for single bytes), kind letter, size.
        const std::string typestr = t.at("typestr").get<std::string>();
        const uint32_t bytes = t.at("bytes").get<uint32_t>();
        ASSERT_GE(typestr.size(), 3u) << name;
        EXPECT_EQ(typestr[0], bytes == 1 ? '|' : '<') << name;
        EXPECT_EQ(typestr.substr(2), std::to_string(bytes)) << name;
        if (!t.at("print_type").is_null()) {
            for (size_t k = 0; k < i; ++k) {
                EXPECT_NE(types.at(k).at("print_type"), t.at("print_type")) << name << ": a printf number is one type's";
            }
        }
    }
}

// Writes a case whose only input is one scalar of `code`, and reads it.
bool ReadScalarCase(qel_profiling::RunModel& model, uint32_t code)
{
    qel_test::WriteFile("kernel_meta/k.cfg", Layout({{1, static_cast<int>(code), 8, "1"}}));
    return model.ParseCfg(model.binPath_ + ".cfg");
}

TEST(DtypeTable, EveryTypeIsReadAsItsKindAndTheNextCodeIsRefused)
{
    qel_test::ScopedWorkDir dir;
    const json types = ExportedTypes();
    for (const json& t : types) {
        const uint32_t code = t.at("code").get<uint32_t>();
        const std::string kind = t.at("kind").get<std::string>();
        SCOPED_TRACE(t.at("name").get<std::string>());
        qel_profiling::RunModel model("k");
        ASSERT_TRUE(ReadScalarCase(model, code)) << model.errorMessage_;
        EXPECT_EQ(model.inputScalarDtype_, std::vector<uint32_t>{code});
        EXPECT_EQ(model.inputScalarValueUint_.size(), kind == "uint" ? 1u : 0u);
        EXPECT_EQ(model.inputScalarValueInt_.size(), kind == "int" ? 1u : 0u);
        EXPECT_EQ(model.inputScalarValueDouble_.size(), kind == "float" ? 1u : 0u);
        EXPECT_EQ(json::parse(QelCaseReport("k")).at("/inputs/items/0/dtype_class"_json_pointer), kind);
        // Two scalars of the type share a slot unless each fills one.
        const uint32_t bytes = t.at("bytes").get<uint32_t>();
        EXPECT_EQ(qel_profiling::CalculateInputArgs({code, code}), bytes == 8 ? 2u : 1u);
    }
    qel_profiling::RunModel model("k");
    EXPECT_FALSE(ReadScalarCase(model, static_cast<uint32_t>(types.size())));
    EXPECT_EQ(model.errorMessage_, "Parse .cfg error! Cannot find inputs data [0] for dtype");
}

}  // namespace
