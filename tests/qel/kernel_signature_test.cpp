// The library's reader of what a kernel object declares (QelKernelSignatureReport): the SDK's test
// kernels read back as declared, and objects whose declarations were damaged on purpose refused
// with what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernel_signature.h"
#include "qel_profiling.h"

namespace {

using nlohmann::json;

std::vector<uint8_t> Object()
{
    std::ifstream in(QEL_SDK_TEST_KERNELS, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json Report(const std::vector<uint8_t>& bytes, const std::string& kernel)
{
    return json::parse(qel_profiling::KernelSignatureReportJson(bytes, "k.o", kernel));
}

// The file offset of the first occurrence of `word` after `from`.
size_t Find(const std::vector<uint8_t>& bytes, uint32_t word, size_t from = 0)
{
    for (size_t at = from; at + 4 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, &word, 4) == 0) {
            return at;
        }
    }
    return bytes.size();
}

void SetWord(std::vector<uint8_t>* bytes, size_t at, uint32_t value)
{
    ASSERT_LE(at + 4, bytes->size());
    std::memcpy(bytes->data() + at, &value, 4);
}

TEST(KernelSignatureReport, ReadsEachParameterOfTheObject)
{
    const json report = json::parse(QelKernelSignatureReport(QEL_SDK_TEST_KERNELS, "typed_params"));
    ASSERT_TRUE(report.at("ok").get<bool>()) << report.dump(1);
    EXPECT_EQ(12, report.at("param_count"));
    const json& params = report.at("/signature/params"_json_pointer);
    ASSERT_EQ(12u, params.size());
    EXPECT_EQ(json::parse(R"({"index": 0, "c_type": "const float*", "role": "pointer", "element": 9,
        "element_bytes": 4, "const": true, "takes_address": true, "writable": false, "scalars": []})"),
              params.at(0));
    EXPECT_EQ(json::parse(R"({"index": 4, "c_type": "qel_sim::Workspace", "role": "workspace", "element": null,
        "element_bytes": 0, "const": false, "takes_address": true, "writable": true, "scalars": []})"),
              params.at(4));
    EXPECT_EQ(json::parse(R"([{"dtype": 4, "offset": 0, "bytes": 4}, {"dtype": 9, "offset": 4, "bytes": 4}])"),
              params.at("/5/scalars"_json_pointer));
    EXPECT_EQ("integer", params.at("/8/role"_json_pointer));
    EXPECT_EQ(nullptr, params.at("/9/element"_json_pointer)) << "const uint8_t* is bytes of any type";
}

TEST(KernelSignatureReport, AKernelWithoutDeclarationDeclaresNothing)
{
    const json report = Report(Object(), "undeclared");
    EXPECT_TRUE(report.at("ok").get<bool>());
    EXPECT_FALSE(report.at("declared").get<bool>());
    EXPECT_EQ(nullptr, report.at("signature"));
    EXPECT_FALSE(Report(Object(), "no_such_kernel").at("declared").get<bool>());
}

TEST(KernelSignatureReport, DamagedDeclarationsAreRefusedWithTheReason)
{
    const std::vector<uint8_t> object = Object();
    const size_t magic = Find(object, QEL_SIM_SIGNATURE_MAGIC);
    ASSERT_LT(magic, object.size());
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        const char* error;
    };
    // The first signature in the object's data belongs to some kernel; the test damages the one
    // of typed_params, found by its report's offset.
    const size_t typed = Report(object, "typed_params").at("/signature/offset"_json_pointer).get<size_t>();
    const Case cases[] = {
        {"newer version", typed + 4, 2, "qel_sim_signature_typed_params: the signature has version 2"},
        {"unknown role", typed + 16 + 24 * 3, 9, "parameter 3 of the signature is the unknown role 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = object;
        SetWord(&bytes, c.at, c.value);
        const json report = Report(bytes, "typed_params");
        EXPECT_FALSE(report.at("ok").get<bool>());
        EXPECT_NE(std::string::npos, report.at("error").get<std::string>().find(c.error)) << report.dump();
        EXPECT_EQ(nullptr, report.at("signature"));
    }
    // Cut short and not an object at all.
    std::vector<uint8_t> cut(object.begin(), object.begin() + 200);
    EXPECT_EQ("the section headers lie outside the file", Report(cut, "typed_params").at("error"));
    EXPECT_EQ("not an ELF file", Report({'a', 'b'}, "typed_params").at("error"));
    const json missing = json::parse(QelKernelSignatureReport("no/such/object.o", "add"));
    EXPECT_EQ("cannot open the kernel object no/such/object.o", missing.at("error"));
}

}  // namespace
