// Output comparison (see compare.h): the library's QelCompareReport, and its report in words.
#include "compare.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "input_file.h"
#include "qel_profiling.h"
#include "qel_profiling_elements.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// Has the library compare two files and puts its JSON answer into a CompareResult, which
// PrintCompareReport then writes as text. CompareFiles first opens both paths itself, builds the
// request, and copies the fields of the report; any failure ends up in the result's error string,
// not in an exception from the report's parsing. Callers look at that string before they use the
// sizes and counts. IndexText turns a flat element index into the form shown for the given shape.
double ReportNumber(const json& value)
{
    // JSON numbers cannot express infinity or NaN, so these come as strings. std::stod throws on a
    // text that is no number, and CompareFiles catches that.
    if (value.is_string()) {
        return std::stod(value.get<std::string>());  // "inf", "nan"
    }
    return value.get<double>();
}

}  // namespace

// True when either file ends inside an element: 258 bytes of a 4-byte type leave 2 over. It
// divides by elementBytes, which therefore must not be 0.
bool CompareResult::Ragged() const { return gotBytes % elementBytes != 0 || wantBytes % elementBytes != 0; }

CompareResult CompareFiles(const std::string& gotPath, const std::string& wantPath, const Dtype& dtype,
                           const Tolerance& tolerance, std::optional<uint64_t> gotElements)
{
    CompareResult r;
    // Set before the first return, so that Ragged() has its divisor on a failed result too.
    r.elementBytes = dtype.bytes;
    // qel reads regular files only, and says what a file is when it is not one.
    for (const std::string* path : {&gotPath, &wantPath}) {
        // Opened for the check and its error message only; the library is given the paths, not
        // these handles.
        InputFile file;
        if (!file.Open(*path, &r.error)) {
            return r;
        }
    }
    json request = {{"got", gotPath},          {"want", wantPath},         {"dtype", dtype.code},
                    {"rtol", tolerance.rtol}, {"atol", tolerance.atol}, {"listed", MAX_LISTED}};
    // The optional keys are left out when unset, so an ulp of 0 in the request is a real bound and
    // not a missing one.
    if (tolerance.ulp.has_value()) {
        request["ulp"] = *tolerance.ulp;
    }
    if (gotElements.has_value()) {
        request["count"] = *gotElements;
    }
    try {
        const json report = json::parse(QelCompareReport(request.dump().c_str()));
        if (!report.at("ok").get<bool>()) {
            r.error = report.at("/error/message"_json_pointer).get<std::string>();
            return r;
        }
        r.gotBytes = report.at("got_bytes").get<uint64_t>();
        r.wantBytes = report.at("want_bytes").get<uint64_t>();
        r.count = report.at("count").get<uint64_t>();
        r.mismatches = report.at("mismatches").get<uint64_t>();
        r.rule = report.at("rule").get<std::string>();
        const json& maxAbs = report.at("max_abs");
        // A null max_abs means there is no largest error to show; the other maximum fields are
        // then left unread and must not be used.
        r.hasError = !maxAbs.is_null();
        if (r.hasError) {
            r.maxAbs = maxAbs.at("text").get<std::string>();
            r.maxAbsIndex = maxAbs.at("index").get<uint64_t>();
            r.maxRel = ReportNumber(report.at("/max_rel/value"_json_pointer));
            r.maxRelIndex = report.at("/max_rel/index"_json_pointer).get<uint64_t>();
        }
        for (const json& m : report.at("first")) {
            r.first.push_back({m.at("index").get<uint64_t>(), m.at("got").get<std::string>(),
                               m.at("want").get<std::string>(), m.at("diff").get<std::string>()});
        }
    } catch (const std::exception& e) {
        // A missing key or a wrong type can throw halfway through the copying, so the partly
        // filled result is dropped and just the element size and the error are set again.
        r = CompareResult();
        r.elementBytes = dtype.bytes;
        r.error = std::string("the library's comparison report is not readable: ") + e.what();
    }
    return r;
}

std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape)
{
    // The run report's text of the same place (qel_profiling_elements.h); a few dimensions fit the
    // stack (qel show asks once a row).
    char small[128];
    std::vector<char> large;
    // Room for 22 characters a dimension, as a uint64_t takes up to 20 digits, plus 3. No shape
    // counts as one dimension. Five dimensions need 113 bytes and use the stack buffer; six need
    // 135 and use the vector.
    const size_t bytes = 3 + 22 * std::max<size_t>(shape.size(), 1);
    // The comma expression resizes the vector before its pointer is taken; the vector is declared
    // outside so that it lives as long as text.
    char* text = bytes <= sizeof(small) ? small : (large.resize(bytes), large.data());
    const int n = QelIndexText(index, shape.data(), shape.size(), text, bytes);
    // A negative result gives an empty string, and a length beyond the buffer is cut to bytes - 1,
    // so the string does not read past what was allocated.
    return std::string(text, std::min(static_cast<size_t>(std::max(n, 0)), bytes - 1));
}

void PrintCompareReport(std::ostream& out, const CompareResult& r, const std::string& gotName,
                        const std::string& wantName, const Dtype& dtype, const std::vector<uint64_t>& shape)
{
    // On an error the remaining fields hold no comparison, so nothing else is printed, not even a
    // result line.
    if (!r.error.empty()) {
        out << "error: " << r.error << "\n";
        return;
    }
    // Different sizes do not end the report: the elements that were compared are still described
    // below.
    if (r.SizesDiffer()) {
        out << "sizes differ: " << gotName << " holds " << r.gotBytes << " bytes, " << wantName << " holds "
            << r.wantBytes << " bytes; comparing the first " << r.count << " elements\n";
    }
    if (r.Ragged()) {
        out << "not a whole number of " << dtype.name << " elements (" << dtype.bytes << " bytes each):";
        // Names just the file or files with a partial last element, since one of them may be
        // whole.
        if (r.gotBytes % dtype.bytes != 0) {
            out << " " << gotName << " (" << r.gotBytes << " bytes)";
        }
        if (r.wantBytes % dtype.bytes != 0) {
            out << " " << wantName << " (" << r.wantBytes << " bytes)";
        }
        out << "\n";
    }
    out << "elements: " << r.count << " " << dtype.name << ", rule: " << r.rule << "\n";
    out << "mismatches: " << r.mismatches << "\n";
    if (r.hasError) {
        out << "max abs error: " << r.maxAbs << " at " << IndexText(r.maxAbsIndex, shape) << "\n";
        out << "max rel error: " << FormatDouble(r.maxRel) << " at " << IndexText(r.maxRelIndex, shape) << "\n";
    }
    if (!r.first.empty()) {
        out << "first " << r.first.size() << " mismatches:\n";
        for (const Mismatch& m : r.first) {
            out << "  " << IndexText(m.index, shape) << " got " << m.got << " want " << m.want << " diff " << m.diff
                << "\n";
        }
    }
    out << (r.Passed() ? "result: ok" : "result: MISMATCH") << "\n";
}

}  // namespace qel_tool
