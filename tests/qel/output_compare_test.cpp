// The library's comparison of outputs as its report gives it (QelCompareReport): the rules
// themselves are pinned by the hand-computed reports of tests/qel/cli_table.py, which qel compare
// prints from this report; here the request and the report's own members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "qel_profiling.h"

namespace {

using nlohmann::json;

void WriteFloats(const std::string& path, const std::vector<float>& values)
{
    qel_test::WriteFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

json Compare(const json& request) { return json::parse(QelCompareReport(request.dump().c_str())); }

TEST(CompareReport, ReportsMismatchesAndTheLargestErrors)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("got.bin", {1, 2, 3, 0});
    WriteFloats("want.bin", {1, 2.5, 3, 4});
    const json r = Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", "float32"}, {"listed", 1}});
    ASSERT_TRUE(r.at("ok").get<bool>()) << r.dump();
    EXPECT_EQ(r.at("count"), 4);
    EXPECT_EQ(r.at("mismatches"), 2);
    EXPECT_FALSE(r.at("passed").get<bool>());
    EXPECT_EQ(r.at("max_abs"), json::parse(R"({"value": 4.0, "text": "4", "index": 3})"));
    EXPECT_EQ(r.at("max_rel"), json::parse(R"({"value": 1.0, "index": 3})"));
    EXPECT_EQ(r.at("first"), json::parse(R"([{"index": 1, "got": "2", "want": "2.5", "diff": "-0.5"}])"));
    EXPECT_EQ(r.at("rule"), "exactly equal (-0 = +0, NaN = NaN)");
    const json within = Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", 9}, {"atol", 4}, {"count", 4}});
    EXPECT_TRUE(within.at("passed").get<bool>()) << within.dump();
}

TEST(CompareReport, InfiniteRelativeErrorIsText)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("got.bin", {1});
    WriteFloats("want.bin", {0});
    EXPECT_EQ(Compare({{"got", "got.bin"}, {"want", "want.bin"}, {"dtype", "float32"}}).at("/max_rel/value"_json_pointer),
              "inf");
}

TEST(CompareReport, RefusesABadRequestOrAMissingFile)
{
    qel_test::ScopedWorkDir dir;
    WriteFloats("f.bin", {1});
    std::string names;  // the element types of the library's table, as its messages list them
    const json table = json::parse(QelDtypeTable());
    for (const json& t : table.at("dtypes")) {
        names += (names.empty() ? "" : ", ") + t.at("name").get<std::string>();
    }
    struct Row {
        json request;
        std::string message;
    };
    const Row rows[] = {
        {{{"want", "f.bin"}, {"dtype", "float32"}}, "the request needs \"got\", a file path"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "half"}}, "the request needs \"dtype\" (" + names + ")"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "int32"}, {"ulp", 1}},
         "\"ulp\" applies to float types only, not int32"},
        {{{"got", "f.bin"}, {"want", "f.bin"}, {"dtype", "int32"}, {"rtol", -1}}, "\"rtol\" must be a number >= 0"},
        {{{"got", "none.bin"}, {"want", "f.bin"}, {"dtype", "int32"}}, "none.bin does not exist"},
        {{{"got", "f.bin"}, {"want", "."}, {"dtype", "int32"}}, ". is not a regular file"},
    };
    for (const Row& row : rows) {
        const json r = Compare(row.request);
        EXPECT_FALSE(r.at("ok").get<bool>()) << row.request.dump();
        EXPECT_EQ(r.at("/error/message"_json_pointer), row.message);
    }
    EXPECT_FALSE(json::parse(QelCompareReport(nullptr)).at("ok").get<bool>());
}

}  // namespace
