// Output comparison (see compare.h).
#include "compare.h"

#include <cmath>
#include <limits>

#include "input_file.h"

namespace qel_tool {
namespace {

constexpr size_t CHUNK_ELEMENTS = 1 << 16;

struct ElementVerdict {
    bool pass = true;
    bool errorKnown = false;  // the errors below are numbers (not for NaN against a value)
    double abs = 0.0;
    std::string absText;
    double rel = 0.0;
    std::string diffText;
};

uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// The tolerance for |want| as a whole number; nullopt when it exceeds every possible difference.
std::optional<uint64_t> IntegerBound(const Tolerance& t, uint64_t wantMagnitude)
{
    const double bound = std::floor(t.atol + t.rtol * static_cast<double>(wantMagnitude));
    if (!(bound < 18446744073709551616.0)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(bound);
}

ElementVerdict CompareIntegers(uint64_t diff, bool gotAbove, uint64_t wantMagnitude, const Tolerance& t)
{
    ElementVerdict v;
    v.errorKnown = true;
    v.abs = static_cast<double>(diff);
    v.absText = std::to_string(diff);
    v.diffText = diff == 0 ? "0" : (gotAbove ? "+" : "-") + std::to_string(diff);
    v.rel = diff == 0 ? 0.0
                      : (wantMagnitude == 0 ? std::numeric_limits<double>::infinity()
                                            : static_cast<double>(diff) / static_cast<double>(wantMagnitude));
    const std::optional<uint64_t> bound = IntegerBound(t, wantMagnitude);
    v.pass = !bound.has_value() || diff <= *bound;
    return v;
}

ElementVerdict CompareFloats(const Dtype& dtype, const uint8_t* gotBytes, const uint8_t* wantBytes, const Tolerance& t)
{
    const double got = Decode(dtype, gotBytes).f;
    const double want = Decode(dtype, wantBytes).f;
    ElementVerdict v;
    if (std::isnan(got) || std::isnan(want)) {
        v.pass = std::isnan(got) && std::isnan(want);
        v.errorKnown = v.pass;
        v.diffText = v.pass ? "0" : "nan";
        v.absText = "0";
        return v;
    }
    const double diff = got - want;  // exact enough: both are floats of at most 24 bits
    v.errorKnown = true;
    v.abs = (got == want) ? 0.0 : std::fabs(diff);
    v.absText = FormatDouble(v.abs);
    v.diffText = FormatDouble(got == want ? 0.0 : diff);
    v.rel = (v.abs == 0.0) ? 0.0 : (want == 0.0 ? std::numeric_limits<double>::infinity() : v.abs / std::fabs(want));
    if (std::isinf(got) || std::isinf(want)) {
        v.pass = got == want;
        if (v.pass) {
            v.abs = 0.0, v.rel = 0.0, v.absText = "0", v.diffText = "0";
        }
        return v;
    }
    if (t.ulp.has_value()) {
        const int64_t a = OrderedFloatBits(dtype, gotBytes);
        const int64_t b = OrderedFloatBits(dtype, wantBytes);
        const uint64_t ulps = a > b ? static_cast<uint64_t>(a - b) : static_cast<uint64_t>(b - a);
        v.pass = ulps <= *t.ulp || (t.rtol > 0 && v.abs <= t.rtol * std::fabs(want));
    } else {
        v.pass = v.abs <= t.atol + t.rtol * std::fabs(want);
    }
    return v;
}

ElementVerdict CompareElement(const Dtype& dtype, const uint8_t* gotBytes, const uint8_t* wantBytes, const Tolerance& t)
{
    const Value got = Decode(dtype, gotBytes);
    const Value want = Decode(dtype, wantBytes);
    switch (dtype.cls) {
        case DtypeClass::Unsigned:
            return CompareIntegers(got.u > want.u ? got.u - want.u : want.u - got.u, got.u > want.u, want.u, t);
        case DtypeClass::Signed: {
            // The difference of two int64 values always fits a uint64 magnitude.
            const bool above = got.i > want.i;
            const uint64_t diff = above ? static_cast<uint64_t>(got.i) - static_cast<uint64_t>(want.i)
                                        : static_cast<uint64_t>(want.i) - static_cast<uint64_t>(got.i);
            return CompareIntegers(diff, above, Magnitude(want.i), t);
        }
        case DtypeClass::Float:
            break;
    }
    return CompareFloats(dtype, gotBytes, wantBytes, t);
}

}  // namespace

bool CompareResult::Ragged() const { return gotBytes % elementBytes != 0 || wantBytes % elementBytes != 0; }

CompareResult CompareFiles(const std::string& gotPath, const std::string& wantPath, const Dtype& dtype,
                           const Tolerance& tolerance, std::optional<uint64_t> gotElements)
{
    CompareResult r;
    r.elementBytes = dtype.bytes;
    InputFile got;
    InputFile want;
    if (!got.Open(gotPath, &r.error) || !want.Open(wantPath, &r.error)) {
        return r;
    }
    r.gotBytes = got.Size();
    r.wantBytes = want.Size();
    if (gotElements.has_value() && *gotElements <= r.gotBytes / dtype.bytes) {
        r.gotBytes = *gotElements * dtype.bytes;
    }
    r.count = std::min(r.gotBytes, r.wantBytes) / dtype.bytes;
    std::vector<uint8_t> a(CHUNK_ELEMENTS * dtype.bytes);
    std::vector<uint8_t> b(CHUNK_ELEMENTS * dtype.bytes);
    double maxAbs = -1.0;
    for (uint64_t start = 0; start < r.count; start += CHUNK_ELEMENTS) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK_ELEMENTS, r.count - start));
        const size_t bytes = n * dtype.bytes;
        const bool gotRead = got.ReadExactly(a.data(), bytes);
        if (!gotRead || !want.ReadExactly(b.data(), bytes)) {
            r.error = "read failed in " + (gotRead ? wantPath : gotPath);
            return r;
        }
        for (size_t k = 0; k < n; ++k) {
            const uint64_t index = start + k;
            const ElementVerdict v = CompareElement(dtype, &a[k * dtype.bytes], &b[k * dtype.bytes], tolerance);
            if (v.errorKnown) {
                if (!r.hasError || v.abs > maxAbs) {
                    maxAbs = v.abs, r.maxAbs = v.absText, r.maxAbsIndex = index;
                }
                if (!r.hasError || v.rel > r.maxRel) {
                    r.maxRel = v.rel, r.maxRelIndex = index;
                }
                r.hasError = true;
            }
            if (!v.pass) {
                ++r.mismatches;
                if (r.first.size() < MAX_LISTED) {
                    r.first.push_back({index, FormatValue(dtype, Decode(dtype, &a[k * dtype.bytes])),
                                       FormatValue(dtype, Decode(dtype, &b[k * dtype.bytes])), v.diffText});
                }
            }
        }
    }
    return r;
}

std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape)
{
    if (shape.empty()) {
        return "[" + std::to_string(index) + "]";
    }
    std::vector<uint64_t> coords(shape.size());
    for (size_t d = shape.size(); d-- > 0;) {
        coords[d] = index % shape[d];
        index /= shape[d];
    }
    std::string text = "[";
    for (size_t d = 0; d < coords.size(); ++d) {
        text += (d == 0 ? "" : ", ") + std::to_string(coords[d]);
    }
    return text + "]";
}

std::string RuleText(const Dtype& dtype, const Tolerance& t)
{
    if (t.ulp.has_value()) {
        std::string text = "at most " + std::to_string(*t.ulp) + " ulp";
        if (t.rtol > 0) {
            text += " or |got - want| <= " + FormatDouble(t.rtol) + " * |want|";
        }
        return text;
    }
    if (t.atol == 0 && t.rtol == 0) {
        return dtype.cls == DtypeClass::Float ? "exactly equal (-0 = +0, NaN = NaN)" : "exactly equal";
    }
    return "|got - want| <= " + FormatDouble(t.atol) + " + " + FormatDouble(t.rtol) + " * |want|";
}

void PrintCompareReport(std::ostream& out, const CompareResult& r, const std::string& gotName,
                        const std::string& wantName, const Dtype& dtype, const Tolerance& tolerance,
                        const std::vector<uint64_t>& shape)
{
    if (!r.error.empty()) {
        out << "error: " << r.error << "\n";
        return;
    }
    if (r.SizesDiffer()) {
        out << "sizes differ: " << gotName << " holds " << r.gotBytes << " bytes, " << wantName << " holds "
            << r.wantBytes << " bytes; comparing the first " << r.count << " elements\n";
    }
    if (r.Ragged()) {
        out << "not a whole number of " << dtype.name << " elements (" << dtype.bytes << " bytes each):";
        if (r.gotBytes % dtype.bytes != 0) {
            out << " " << gotName << " (" << r.gotBytes << " bytes)";
        }
        if (r.wantBytes % dtype.bytes != 0) {
            out << " " << wantName << " (" << r.wantBytes << " bytes)";
        }
        out << "\n";
    }
    out << "elements: " << r.count << " " << dtype.name << ", rule: " << RuleText(dtype, tolerance) << "\n";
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
