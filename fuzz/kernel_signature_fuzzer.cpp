// Fuzz target: the library's reader of what a kernel object declares (ReadKernelDeclaration, the
// reader behind QelKernelSignatureReport), which finds the parameter count and the signature in the
// object's dynamic symbols and decodes the signature's records. An input is the object's bytes.
//
// Checked beyond "no crash": reading twice gives the same result; a refusal names its reason; an
// accepted signature lists exactly the declared count (at most 128) of records that lie in the
// input at the reported offset, word for word, and that the SDK's reader accepts again from those
// bytes; every record has a C type; and the JSON report is valid and says the same.
#include <qel_sim/signature.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kernel_signature.h"

namespace {

bool SameRecords(const std::vector<QelSimParamRecord>& a, const std::vector<QelSimParamRecord>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void Check(const std::vector<uint8_t>& bytes, const std::string& kernel)
{
    using qel_profiling::KernelDeclaration;
    const KernelDeclaration d = qel_profiling::ReadKernelDeclaration(bytes, kernel);
    const KernelDeclaration again = qel_profiling::ReadKernelDeclaration(bytes, kernel);
    FUZZ_CHECK(d.ok == again.ok && d.error == again.error && d.count == again.count &&
                   d.declaresSignature == again.declaresSignature && SameRecords(d.params, again.params),
               "a second read gives the same");
    FUZZ_CHECK(d.ok == d.error.empty(), d.error);
    if (d.declaresSignature) {
        FUZZ_CHECK(d.ok && d.declaresCount && d.params.size() == d.count && d.count <= QEL_SIM_SIGNATURE_MAX_PARAMS,
                   "an accepted signature lists the declared count");
        const uint64_t size = sizeof(QelSimSignatureHeader) + d.count * sizeof(QelSimParamRecord);
        FUZZ_CHECK(d.signatureOffset <= bytes.size() && bytes.size() - d.signatureOffset >= size,
                   "the signature lies in the input");
        std::vector<QelSimParamRecord> fromInput;
        std::string why;
        FUZZ_CHECK(qel_sim::signature::Decode(bytes.data() + d.signatureOffset, static_cast<size_t>(size), &fromInput,
                                              &why),
                   why);
        FUZZ_CHECK(SameRecords(fromInput, d.params), "the records are the input's words");
        for (const QelSimParamRecord& p : d.params) {
            FUZZ_CHECK(qel_sim::signature::CType(p).find('?') == std::string::npos, "every record has a C type");
        }
    } else {
        FUZZ_CHECK(d.params.empty(), "no records without a signature");
    }
    const nlohmann::json report =
        nlohmann::json::parse(qel_profiling::KernelSignatureReportJson(bytes, "k.o", kernel));
    FUZZ_CHECK(report.at("ok").get<bool>() == d.ok, "the report says whether it was read");
    FUZZ_CHECK(report.at("signature").is_null() == !d.declaresSignature, "the report has the signature");
    if (d.declaresSignature) {
        FUZZ_CHECK(report.at("/signature/params"_json_pointer).size() == d.params.size() &&
                       report.at("param_count").get<uint64_t>() == d.count,
                   "the report lists every parameter");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    // The names of the corpus's kernels.
    for (const char* kernel : {"every_kind", "add"}) {
        Check(bytes, kernel);
    }
    return 0;
}
