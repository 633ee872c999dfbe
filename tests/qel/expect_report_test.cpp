// The library's reader of expected-output files (QelExpectReport): what it shares with the other
// reports (valid JSON whatever the bytes, the last failure left alone), and the files it does not
// read as text. The reasons it gives for each refusal are pinned, through the Python module, by
// tests/python/test_cases.py, and as qel prints them by tests/qel/cli_table.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../support/qel_test_support.h"
#include "expect_report.h"
#include "qel_profiling.h"

namespace {

using nlohmann::json;

// "uint8, int8, ...": the names of the library's element types, as its messages list them.
std::string TypeNames()
{
    // The names come in the order of the exported table. The refusal test below compares a whole
    // message built from this list, so order and separator both matter.
    std::string names;
    const json table = json::parse(QelDtypeTable());
    for (const json& t : table.at("dtypes")) {
        names += (names.empty() ? "" : ", ") + t.at("name").get<std::string>();
    }
    return names;
}

TEST(ExpectReport, ACaseWithoutTheFileHasNoExpectations)
{
    qel_test::ScopedWorkDir dir;
    const json report = json::parse(QelExpectReport("k"));
    // The whole document is compared, so a key added to the report, renamed or dropped fails here
    // too.
    EXPECT_EQ(report, json::parse(R"({"schema": 1, "path": "./kernel_meta/k.expect.json", "present": false,
                                      "ok": true, "error": null, "outputs": []})"));
    // No kernel_meta folder at all, and a null name, are the same: nothing to read.
    EXPECT_EQ(json::parse(QelExpectReport(nullptr)).at("present"), false);
}

// json::parse throws on malformed JSON or broken UTF-8, so parsing each report is itself the check
// that the library escaped or replaced the raw bytes.
TEST(ExpectReport, BytesThatAreNotUtf8StayValidJson)
{
    qel_test::ScopedWorkDir dir;
    // The byte 0xFF can't occur in UTF-8. The hex escape ends at the bracket, which is not a hex
    // digit.
    qel_test::WriteFile("kernel_meta/k.expect.json", "{\"outputs\": [\xff]}");
    const json refused = json::parse(QelExpectReport("k"));
    EXPECT_FALSE(refused.at("ok").get<bool>());
    EXPECT_EQ(refused.at("/error/line"_json_pointer), 1);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // parser's own wording after it free.
    EXPECT_EQ(refused.at("/error/message"_json_pointer).get<std::string>().rfind("not valid JSON: ", 0), 0u);
    // A case name that is not UTF-8 is written as the code points of its bytes.
    EXPECT_EQ(json::parse(QelExpectReport("k\xe9")).at("path"), "./kernel_meta/k\xc3\xa9.expect.json");
}

TEST(ExpectReport, LeavesTheLastFailureAsItWas)
{
    qel_test::ScopedWorkDir dir;
    // This puts a known failure in place first; without one there would be nothing for the report
    // to overwrite.
    ASSERT_EQ(RunKernelNoThrow("missing"), 1);
    const std::string before = QelLastError();
    // A number where the list belongs makes the report take its refusal path, the one where a
    // stray write to the last failure would show.
    qel_test::WriteFile("kernel_meta/k.expect.json", "{\"outputs\": 3}");
    EXPECT_FALSE(json::parse(QelExpectReport("k")).at("ok").get<bool>());
    EXPECT_EQ(QelLastError(), before);
    EXPECT_STREQ(QelLastErrorMessage(), "Parse .cfg error! Cfg file path not exists");
}

TEST(ExpectReport, AFileThatIsNotRegularIsRefusedUnread)
{
    qel_test::ScopedWorkDir dir;
    // This also creates kernel_meta, which mkfifo needs because it makes no parent folders.
    std::filesystem::create_directories("kernel_meta/d.expect.json");
    // Opening a FIFO to read normally blocks until a writer comes, so a reader that opened the
    // file before checking its kind would hang here.
    ASSERT_EQ(mkfifo("kernel_meta/f.expect.json", 0600), 0);
    for (const char* name : {"d", "f"}) {
        const json report = json::parse(QelExpectReport(name));
        EXPECT_TRUE(report.at("present").get<bool>()) << name;
        EXPECT_EQ(report.at("error"), json::parse(R"({"message": "is not a regular file", "line": 0})")) << name;
        EXPECT_EQ(report.at("outputs"), json::array()) << name;
    }
}

TEST(ExpectReport, TheFileReadsAsItsText)
{
    qel_test::ScopedWorkDir dir;
    const std::string text = "{\"outputs\": [\n {\"output\": \"./output/z.bin\", \"file\": \"z.bin\", \"dtype\": \"3\"}]}";
    qel_test::WriteFile("kernel_meta/k.expect.json", text);
    json report = json::parse(QelExpectReport("k"));
    // These keys belong to the report on a file. What is left must equal the report made from the
    // text alone.
    for (const char* key : {"schema", "path", "present"}) {
        report.erase(key);
    }
    EXPECT_EQ(report, json::parse(qel_profiling::ExpectTextReportJson(text)));
    EXPECT_EQ(report.at("/outputs/0/dtype"_json_pointer), "int16");
    EXPECT_EQ(report.at("/outputs/0/line"_json_pointer), 2);
}

TEST(ExpectReport, TakesEveryElementTypeOfTheExportedTableByNameAndByCode)
{
    const json types = json::parse(QelDtypeTable()).at("dtypes");
    for (const json& t : types) {
        const std::string name = t.at("name").get<std::string>();
        const std::string code = std::to_string(t.at("code").get<uint32_t>());
        // Three spellings of one type: for int16, whose code is 3, they are "int16", 3 and "3".
        // Each must come back as the name, the code and the size in the table.
        for (const std::string& dtype : {"\"" + name + "\"", code, "\"" + code + "\""}) {
            const json report = json::parse(qel_profiling::ExpectTextReportJson(
                R"({"outputs": [{"output": 0, "file": "z.bin", "dtype": )" + dtype + "}]}"));
            // A refusal ends the test here, before the lookup of the first output, which throws
            // when there is none.
            ASSERT_TRUE(report.at("ok").get<bool>()) << dtype << ": " << report.dump();
            const json& entry = report.at("/outputs/0"_json_pointer);
            EXPECT_EQ(entry.at("dtype"), name) << dtype;
            EXPECT_EQ(entry.at("dtype_code"), t.at("code")) << dtype;
            EXPECT_EQ(entry.at("dtype_bytes"), t.at("bytes")) << dtype;
        }
        // An ulp bound is for float types only.
        const json ulp = json::parse(qel_profiling::ExpectTextReportJson(
            R"({"outputs": [{"output": 0, "file": "z.bin", "ulp": 1, "dtype": ")" + name + "\"}]}"));
        // Both sides are JSON booleans, so the entry must be accepted for float types and refused
        // for the others.
        EXPECT_EQ(ulp.at("ok"), t.at("float")) << name;
    }
    // The number of rows is used as a code and must be refused. As the loop requires every listed
    // code to be accepted, the two agree only while no type has a code equal to the table's size.
    const json past = json::parse(qel_profiling::ExpectTextReportJson(
        R"({"outputs": [{"output": 0, "file": "z.bin", "dtype": )" + std::to_string(types.size()) + "}]}"));
    EXPECT_FALSE(past.at("ok").get<bool>());
}

// The writer of the file: the default tolerance of each kind of dtype when none is given, a given
// one kept as given, and what its reader refuses never written.
TEST(ExpectFileWriter, FillsInTheDefaultToleranceOfItsDtype)
{
    struct Row {
        const char* dtype;
        double rtol;
        double atol;
    };
    // Integer types compare exactly, float types get a tolerance by precision, and the last row
    // shows that a code in quotes gets its default as well.
    const Row rows[] = {{"uint8", 0, 0}, {"int64", 0, 0}, {"float16", 1e-3, 1e-5}, {"9", 1e-5, 1e-8}};
    for (const Row& row : rows) {
        qel_test::ScopedWorkDir dir;
        // The writer does not create this folder; the last test relies on that.
        std::filesystem::create_directories("kernel_meta");
        // nlohmann::json turns a list of pairs that start with strings into an object. The extra
        // braces around it make the array of one entry.
        const json entries = {{"outputs", {{{"output", 0}, {"file", "expected/z.bin"}, {"dtype", row.dtype}}}}};
        ASSERT_EQ(QelWriteExpectFile("k", entries.dump().c_str()), 0) << row.dtype << ": " << QelLastErrorMessage();
        const json read = json::parse(QelExpectReport("k")).at("/outputs/0"_json_pointer);
        // The comparison is exact, so the tolerance must survive being written and read as the
        // same double.
        EXPECT_EQ(read.at("rtol").get<double>(), row.rtol) << row.dtype;
        EXPECT_EQ(read.at("atol").get<double>(), row.atol) << row.dtype;
        // This pins the layout of the written file: its first entry starts on the third line.
        EXPECT_EQ(read.at("line"), 3) << row.dtype;
    }
}

TEST(ExpectFileWriter, KeepsAGivenToleranceShapeAndPath)
{
    qel_test::ScopedWorkDir dir;
    std::filesystem::create_directories("kernel_meta");
    // The first entry names its output by path and gives a shape, the second uses an index and a
    // count, so both forms pass through writer and reader.
    const json entries = {{"outputs",
                           {{{"output", "./output/z.bin"}, {"file", "e/z.bin"}, {"dtype", "float32"}, {"ulp", 2},
                             {"shape", {4, 8}}},
                            {{"output", 1}, {"file", "e/w.bin"}, {"dtype", "int8"}, {"rtol", 0.5}, {"count", 3}}}}};
    ASSERT_EQ(QelWriteExpectFile("k", entries.dump().c_str()), 0) << QelLastErrorMessage();
    const json read = json::parse(QelExpectReport("k")).at("outputs");
    EXPECT_EQ(read.at(0).at("ulp"), 2);
    EXPECT_EQ(read.at(0).at("rtol"), 0.0);  // ulp alone: no default tolerance beside it
    EXPECT_EQ(read.at(0).at("shape"), json({4, 8}));
    EXPECT_EQ(read.at(0).at("output"), "./output/z.bin");
    EXPECT_EQ(read.at(1).at("rtol"), 0.5);
    EXPECT_EQ(read.at(1).at("count"), 3);
}

TEST(ExpectFileWriter, WhatTheReaderRefusesIsNotWritten)
{
    struct Row {
        // An entry list that the writer must refuse, passed to it as raw text.
        const char* entries;
        std::string message;  // "" when any
    };
    const Row rows[] = {
        {R"({"outputs": [{"output": 0, "file": "z", "dtype": "int32", "ulp": 1}]})",
         "the expected outputs cannot be written: outputs[0] \"ulp\" applies to float types only, not int32"},
        {R"({"outputs": [{"output": 0, "file": "z", "dtype": "half"}]})",
         "the expected outputs cannot be written: outputs[0] unknown dtype \"half\" (" + TypeNames() + ")"},
        {R"({"outputs": 0})", "the expected outputs to write need \"outputs\", a list of entries"},
        {"{", ""},
    };
    for (const Row& row : rows) {
        // A new folder for each row keeps a file left by one row from deciding the check of the
        // next.
        qel_test::ScopedWorkDir dir;
        // With the folder there, a missing file can only come from the refusal, not from a failed
        // open.
        std::filesystem::create_directories("kernel_meta");
        EXPECT_EQ(QelWriteExpectFile("k", row.entries), 1) << row.entries;
        // The last row is not JSON at all; only the failure and the absent file are checked for
        // it, not the wording.
        if (!row.message.empty()) {
            EXPECT_EQ(QelLastErrorMessage(), row.message);
        }
        EXPECT_FALSE(std::filesystem::exists("kernel_meta/k.expect.json")) << row.entries;
    }
}

TEST(ExpectFileWriter, AMissingFolderIsAFailureThatSaysWhere)
{
    qel_test::ScopedWorkDir dir;
    // kernel_meta is left out here, and the empty list holds no entry that could be refused
    // instead.
    EXPECT_EQ(QelWriteExpectFile("k", R"({"outputs": []})"), 1);
    // Only the start is compared, up to the path; the reason after the colon is left open.
    EXPECT_EQ(std::string(QelLastErrorMessage()).rfind("cannot write ./kernel_meta/k.expect.json: ", 0), 0u);
}

}  // namespace
