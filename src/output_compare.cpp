// The output comparison (see output_compare.h) and its report, QelCompareReport.
#include "output_compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "case_report.h"
#include "qel_profiling.h"
#include "qel_profiling_elements.h"

namespace qel_profiling {
namespace {

using nlohmann::json;

// Streams two binary files of little-endian elements in step, judges each pair against a tolerance
// and sums the result up as a Comparison or as JSON. Control runs from QelCompareReport through
// CompareReportJson, which checks the request, to CompareOutputFiles, which reads chunks and hands
// each pair to CompareElement. Integers are then judged on unsigned differences and floats on
// decoded doubles or on ordered bit patterns. The C functions at the end reuse the same decoding
// and formatting, so values read alike in a report and in a caller. Comparisons share no state:
// each call owns its descriptors, buffers and result.
constexpr size_t CHUNK_ELEMENTS = 1 << 16;
constexpr int REPORT_SCHEMA = 1;

// One decoded element (QelElementValue of qel_profiling_elements.h): `u` for unsigned types, `i`
// for signed ones, `f` for floats (exact: a float16 or float32 value is always a double).
using Value = QelElementValue;

// Builds the value byte by byte, so neither the host's byte order nor the alignment of `bytes`
// matters: 0x34 0x12 gives 0x1234. `count` must be at most 8, since a shift of 64 or more is
// undefined.
uint64_t LoadLittle(const uint8_t* bytes, uint32_t count)
{
    uint64_t value = 0;
    for (uint32_t k = 0; k < count; ++k) {
        value |= static_cast<uint64_t>(bytes[k]) << (8 * k);
    }
    return value;
}

// A binary16 has 1 sign bit, 5 exponent bits and 10 fraction bits. For 0x3C00 the exponent is 15
// and the fraction 0, so the result is 1024 * 2^(15 - 25) = 1.
double HalfToDouble(uint16_t bits)
{
    const int sign = (bits >> 15) != 0 ? -1 : 1;
    const int exponent = (bits >> 10) & 0x1F;
    const int fraction = bits & 0x3FF;
    if (exponent == 0x1F) {
        return fraction == 0 ? sign * std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    }
    if (exponent == 0) {
        // Zero and the subnormals have no implicit leading bit and share one scale: 0x0001 is
        // 2^-24. Multiplying by the sign keeps -0.0 distinct from +0.0.
        return sign * std::ldexp(static_cast<double>(fraction), -24);
    }
    // 0x400 puts back the implicit leading bit. The 25 is the exponent bias of 15 plus the 10
    // fraction bits, because the significand is taken as a whole number here.
    return sign * std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
}

// Sets just the union or struct member that fits the type's kind, so callers must read the member
// of that same kind. `bytes` must hold type.bytes bytes; nothing here can check that.
Value Decode(const ElementType& type, const uint8_t* bytes)
{
    Value v{};
    const uint64_t raw = LoadLittle(bytes, type.bytes);
    switch (type.kind) {
        case QEL_DTYPE_KIND_UINT:
            v.u = raw;
            break;
        case QEL_DTYPE_KIND_INT: {
            // Sign-extend from the element's width.
            const uint32_t shift = 64 - 8 * type.bytes;
            // The left shift puts the element's sign bit at bit 63 and the arithmetic right shift
            // copies it down: the one-byte 0xFE has a shift of 56 and becomes -2.
            v.i = static_cast<int64_t>(raw << shift) >> shift;
            break;
        }
        case QEL_DTYPE_KIND_FLOAT:
            switch (FloatFormatOf(type)) {
                case FloatFormat::BINARY16:
                    v.f = HalfToDouble(static_cast<uint16_t>(raw));
                    break;
                case FloatFormat::BINARY32: {
                    float f = 0.0f;
                    const uint32_t word = static_cast<uint32_t>(raw);
                    // memcpy reinterprets the bits without breaking the aliasing rules; a cast of
                    // the word would convert its numeric value instead.
                    std::memcpy(&f, &word, sizeof(f));
                    v.f = f;
                    break;
                }
            }
            break;
    }
    return v;
}

// The element's bits mapped to an integer scale on which neighbouring floats differ by 1 and -0.0
// and +0.0 are both 0 (for ulp distances). Floats only.
int64_t OrderedFloatBits(const ElementType& type, const uint8_t* bytes)
{
    // Floats are stored as sign and magnitude, so negating the magnitude of negative ones gives a
    // single rising scale. In float16, 0x0001 maps to 1 and 0x8001 to -1, which puts them 2 ulp
    // apart across zero.
    const uint64_t raw = LoadLittle(bytes, type.bytes);
    const uint64_t signBit = uint64_t{1} << (8 * type.bytes - 1);
    const int64_t magnitude = static_cast<int64_t>(raw & (signBit - 1));
    return (raw & signBit) != 0 ? -magnitude : magnitude;
}

// The texts are filled when the caller asks for them, and otherwise may be empty; `error` is
// complete either way.
struct Verdict {
    ElementError error;
    std::string absText;
    std::string diffText;
};

// Negates in unsigned arithmetic, because the lowest int64 has no positive counterpart: it yields
// 2^63 here, where -v would overflow.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// The tolerance for |want| as a whole number; nullopt when it exceeds every possible difference.
std::optional<uint64_t> IntegerBound(const Tolerance& t, uint64_t wantMagnitude)
{
    // Differences are whole numbers, so rounding the bound down changes no verdict: atol 1 and
    // rtol 0.25 against 10 give 3.5, hence 3, and a difference of 4 fails.
    const double bound = std::floor(t.atol + t.rtol * static_cast<double>(wantMagnitude));
    // The literal is 2^64, the first double that no uint64 can hold; converting it or more would
    // be undefined. Writing the test as a negation also sends a NaN to nullopt.
    if (!(bound < 18446744073709551616.0)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(bound);
}

// Takes the difference as a magnitude and a direction, since a signed 64-bit number could not hold
// every difference. For got 5 and want 8 that is 3 and false, giving the text "-3" and a relative
// error of 3 / 8 = 0.375.
Verdict CompareIntegers(uint64_t diff, bool gotAbove, uint64_t wantMagnitude, const Tolerance& t, bool texts)
{
    Verdict v;
    v.error.known = true;
    v.error.abs = static_cast<double>(diff);
    if (texts) {
        v.absText = std::to_string(diff);
        v.diffText = diff == 0 ? "0" : (gotAbove ? "+" : "-") + std::to_string(diff);
    }
    v.error.rel = diff == 0 ? 0.0
                            : (wantMagnitude == 0 ? std::numeric_limits<double>::infinity()
                                                  : static_cast<double>(diff) / static_cast<double>(wantMagnitude));
    const std::optional<uint64_t> bound = IntegerBound(t, wantMagnitude);
    // Compares whole numbers, not v.error.abs, which as a double loses exactness above 2^53.
    v.error.pass = !bound.has_value() || diff <= *bound;
    return v;
}

Verdict CompareFloats(const ElementType& type, const uint8_t* gotBytes, const uint8_t* wantBytes, const Tolerance& t,
                      bool texts)
{
    // Works in three stages whose order matters: NaN, then infinities, then finite values under
    // the tolerance. The last stage relies on both values being finite.
    const double got = Decode(type, gotBytes).f;
    const double want = Decode(type, wantBytes).f;
    Verdict v;
    ElementError& e = v.error;
    // NaN compares false with everything, so it must be settled before any arithmetic. A pair of
    // NaNs counts as a known error of 0; a NaN against a number has no numeric error and is left
    // out of the maxima.
    if (std::isnan(got) || std::isnan(want)) {
        e.pass = std::isnan(got) && std::isnan(want);
        e.known = e.pass;
        v.diffText = e.pass ? "0" : "nan";
        v.absText = "0";
        return v;
    }
    const double diff = got - want;  // exact enough: both are floats of at most 24 bits
    e.known = true;
    // Equal infinities would subtract to NaN, so equality is tested first; this also makes -0.0
    // against +0.0 an error of 0.
    e.abs = (got == want) ? 0.0 : std::fabs(diff);
    if (texts) {
        v.absText = FormatNumber(e.abs);
        v.diffText = FormatNumber(got == want ? 0.0 : diff);
    }
    e.rel = (e.abs == 0.0) ? 0.0 : (want == 0.0 ? std::numeric_limits<double>::infinity() : e.abs / std::fabs(want));
    // Infinities must not reach the tolerance tests. With rtol above 0 an infinite want makes the
    // bound infinite and would pass any finite got, and on the ulp scale infinity lies just 1
    // beyond the largest finite value.
    if (std::isinf(got) || std::isinf(want)) {
        e.pass = got == want;
        if (e.pass) {
            e.abs = 0.0, e.rel = 0.0, v.absText = "0", v.diffText = "0";
        }
        return v;
    }
    // An ulp bound replaces the absolute tolerance: atol plays no part in this branch, while rtol
    // can still pass an element that the ulp count fails. RuleText words the same choice and has
    // to change along with it.
    if (t.ulp.has_value()) {
        const int64_t a = OrderedFloatBits(type, gotBytes);
        const int64_t b = OrderedFloatBits(type, wantBytes);
        const uint64_t ulps = a > b ? static_cast<uint64_t>(a - b) : static_cast<uint64_t>(b - a);
        e.pass = ulps <= *t.ulp || (t.rtol > 0 && e.abs <= t.rtol * std::fabs(want));
    } else {
        e.pass = e.abs <= t.atol + t.rtol * std::fabs(want);
    }
    return v;
}

// `texts`: whether the texts are wanted (they cost a formatting per element; only the largest
// error and the listed mismatches need them).
Verdict CompareElement(const ElementType& type, const uint8_t* gotBytes, const uint8_t* wantBytes, const Tolerance& t,
                       bool texts)
{
    switch (type.kind) {
        case QEL_DTYPE_KIND_UINT: {
            const uint64_t got = Decode(type, gotBytes).u;
            const uint64_t want = Decode(type, wantBytes).u;
            return CompareIntegers(got > want ? got - want : want - got, got > want, want, t, texts);
        }
        case QEL_DTYPE_KIND_INT: {
            const int64_t got = Decode(type, gotBytes).i;
            const int64_t want = Decode(type, wantBytes).i;
            // The difference of two int64 values always fits a uint64 magnitude.
            const bool above = got > want;
            // Subtracts the smaller from the larger in unsigned arithmetic. The highest int64
            // minus the lowest gives 2^64 - 1, which a signed subtraction could not represent.
            const uint64_t diff = above ? static_cast<uint64_t>(got) - static_cast<uint64_t>(want)
                                        : static_cast<uint64_t>(want) - static_cast<uint64_t>(got);
            return CompareIntegers(diff, above, Magnitude(want), t, texts);
        }
        case QEL_DTYPE_KIND_FLOAT:
            break;
    }
    return CompareFloats(type, gotBytes, wantBytes, t, texts);
}

// One regular file read from its start. A FIFO or a device is refused on its descriptor, never
// waited on: an output compared while some writer holds it would stop the comparison for good.
class Input {
public:
    ~Input()
    {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    // False with *why ("PATH does not exist", "PATH is not a regular file", "cannot read PATH: ...").
    bool Open(const std::string& path, std::string* why)
    {
        // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type
        // check below gets its turn. On a regular file it does not alter the reads.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat info = {};
        if (fd_ < 0 || fstat(fd_, &info) != 0) {
            *why = errno == ENOENT ? path + " does not exist" : "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            *why = path + " is not a regular file";
            return false;
        }
        // The size is taken once, at opening. CompareOutputFiles plans its reads from it, so a
        // file that shrinks afterwards shows up as a failed read.
        size_ = static_cast<uint64_t>(info.st_size);
        return true;
    }
    uint64_t Size() const { return size_; }
    bool ReadExactly(uint8_t* data, size_t size)
    {
        // read may deliver less than asked, so the loop goes on from where it stopped and retries
        // when a signal interrupts. End of file before `size` bytes is a failure, not a short
        // result.
        for (size_t done = 0; done < size;) {
            const ssize_t n = read(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// JSON has no NaN or infinity, and the library would write either as null, which in this report
// means that no error was measured. They go out as strings instead.
json Number(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    return value;
}

// The library's dump throws on a string that is not UTF-8, and a path may hold any bytes, so the
// report takes what JsonQuote makes of the text.
json Text(const std::string& text) { return json::parse(JsonQuote(text)); }

// An absent or null key succeeds and leaves *value alone, so the defaults of Tolerance stand.
bool ReadTolerance(const json& request, const char* key, double* value, std::string* why)
{
    if (!request.contains(key) || request.at(key).is_null()) {
        return true;
    }
    const json& v = request.at(key);
    // The type test must come first: get<double> throws on a value that is not a number.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0) {
        *why = std::string("\"") + key + "\" must be a number >= 0";
        return false;
    }
    *value = v.get<double>();
    return true;
}

bool ReadCount(const json& request, const char* key, std::optional<uint64_t>* value, std::string* why)
{
    if (!request.contains(key) || request.at(key).is_null()) {
        return true;
    }
    // The parser stores a whole number without a minus sign as unsigned, so this one test refuses
    // -1, 2.5 and also 3.0.
    if (!request.at(key).is_number_unsigned()) {
        *why = std::string("\"") + key + "\" must be a whole number >= 0";
        return false;
    }
    *value = request.at(key).get<uint64_t>();
    return true;
}

// Keeps the "schema", "ok" and "error" keys of a successful report, so a reader can test "ok"
// before anything else.
json Refusal(const std::string& why)
{
    return {{"schema", REPORT_SCHEMA}, {"ok", false}, {"error", {{"message", Text(why)}, {"line", 0}}}};
}

}  // namespace

std::string FormatNumber(double value, int digits)
{
    // Handled apart from snprintf, whose spelling of NaN varies and may carry a sign.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // With 17 digits the longest results, such as -1.7976931348623157e+308, take 24 characters.
    char text[64];
    (void)std::snprintf(text, sizeof(text), "%.*g", digits, value);
    return text;
}

std::string FormatElement(const ElementType& type, const uint8_t* bytes)
{
    return FormatValue(type, Decode(type, bytes));
}

std::string FormatValue(const ElementType& type, const QelElementValue& value)
{
    switch (type.kind) {
        case QEL_DTYPE_KIND_UINT:
            return std::to_string(value.u);
        case QEL_DTYPE_KIND_INT:
            return std::to_string(value.i);
        case QEL_DTYPE_KIND_FLOAT:
            break;
    }
    if (!std::isfinite(value.f)) {
        return FormatNumber(value.f);
    }
    switch (FloatFormatOf(type)) {
        case FloatFormat::BINARY32: {
            char text[64];
            // to_chars without a precision gives the shortest text that reads back as the same
            // float. The cast matters: as a double, the float nearest 0.1 would print as
            // 0.10000000149011612. No terminator is written, hence the string made from two
            // pointers.
            const auto result = std::to_chars(text, text + sizeof(text), static_cast<float>(value.f));
            return std::string(text, result.ptr);
        }
        case FloatFormat::BINARY16:
            break;
    }
    // float16: whole numbers as they are (every float16 of 2048 and more is one); else the fewest
    // digits that read back as the same half value, that is closer to it than half the distance
    // to its neighbours (the lower one is nearer at a power of two).
    const double magnitude = std::fabs(value.f);
    // The largest finite float16 is 65504, so 6 digits print each whole value in full and without
    // an exponent.
    if (magnitude >= 1 && std::floor(magnitude) == magnitude) {
        return FormatNumber(value.f, 6);
    }
    int exponent = 0;
    const double mantissa = std::frexp(magnitude, &exponent);
    const bool normal = magnitude >= std::ldexp(1.0, -14);
    // frexp puts the mantissa in [0.5, 1), so the leading bit is worth 2^(exponent - 1) and the
    // last of the 10 fraction bits 2^(exponent - 11). Below 2^-14 the spacing stays at 2^-24.
    const double ulp = normal ? std::ldexp(1.0, exponent - 11) : std::ldexp(1.0, -24);
    const double bound = (normal && mantissa == 0.5) ? ulp / 4 : ulp / 2;
    // The half nearest 0.1 is 0.0999755859375, with a spacing of 2^-14 and so a bound of about
    // 0.0000305. One digit gives "0.1", which is 0.0000244 away, and the loop ends there.
    for (int digits = 1; digits < 17; ++digits) {
        const std::string text = FormatNumber(value.f, digits);
        if (std::fabs(std::strtod(text.c_str(), nullptr) - value.f) < bound) {
            return text;
        }
    }
    return FormatNumber(value.f, 17);
}

std::string IndexText(uint64_t index, const uint64_t* shape, size_t dimensions)
{
    if (dimensions == 0) {
        return "[" + std::to_string(index) + "]";
    }
    std::vector<uint64_t> coords(dimensions);
    // Peels coordinates off from the last dimension, which varies fastest. Index 7 in shape {2, 4}
    // gives 7 % 4 = 3, then 7 / 4 = 1 and 1 % 2 = 1, hence "[1, 3]".
    for (size_t d = dimensions; d-- > 0;) {
        // A dimension of 0 holds no element; the index is left whole there rather than divided by 0.
        coords[d] = shape[d] == 0 ? index : index % shape[d];
        index = shape[d] == 0 ? 0 : index / shape[d];
    }
    std::string text = "[";
    for (size_t d = 0; d < coords.size(); ++d) {
        text += (d == 0 ? "" : ", ") + std::to_string(coords[d]);
    }
    return text + "]";
}

std::string IndexText(uint64_t index, const std::vector<uint64_t>& shape)
{
    return IndexText(index, shape.data(), shape.size());
}

std::string RuleText(const ElementType& type, const Tolerance& t)
{
    // Tested first, as in CompareFloats; atol is not mentioned because it has no effect beside an
    // ulp bound.
    if (t.ulp.has_value()) {
        std::string text = "at most " + std::to_string(*t.ulp) + " ulp";
        if (t.rtol > 0) {
            text += " or |got - want| <= " + FormatNumber(t.rtol) + " * |want|";
        }
        return text;
    }
    if (t.atol == 0 && t.rtol == 0) {
        return type.IsFloat() ? "exactly equal (-0 = +0, NaN = NaN)" : "exactly equal";
    }
    return "|got - want| <= " + FormatNumber(t.atol) + " + " + FormatNumber(t.rtol) + " * |want|";
}

Comparison CompareOutputFiles(const std::string& gotPath, const std::string& wantPath, const ElementType& type,
                              const Tolerance& tolerance, std::optional<uint64_t> gotElements, size_t listed,
                              const ElementObserver& observer)
{
    Comparison r;
    r.elementBytes = type.bytes;
    Input got;
    Input want;
    // Stops at the first file that fails to open, so when both are unreadable the error names the
    // got file.
    if (!got.Open(gotPath, &r.error) || !want.Open(wantPath, &r.error)) {
        return r;
    }
    r.gotBytes = got.Size();
    r.wantBytes = want.Size();
    // Dividing the size avoids the overflow that multiplying a huge requested count could cause.
    // With 3 elements of 4 bytes wanted from a 20-byte file, 3 <= 5 holds and gotBytes becomes 12.
    // A file with fewer elements keeps its full size.
    if (gotElements.has_value() && *gotElements <= r.gotBytes / type.bytes) {
        r.gotBytes = *gotElements * type.bytes;
    }
    // The division drops a trailing partial element. Sizes of 10 and 8 bytes with 4-byte elements
    // compare 2 elements, and Passed() still fails through SizesDiffer() and Ragged().
    r.count = std::min(r.gotBytes, r.wantBytes) / type.bytes;
    std::vector<uint8_t> a(CHUNK_ELEMENTS * type.bytes);
    std::vector<uint8_t> b(CHUNK_ELEMENTS * type.bytes);
    for (uint64_t start = 0; start < r.count; start += CHUNK_ELEMENTS) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK_ELEMENTS, r.count - start));
        const size_t bytes = n * type.bytes;
        // Kept in a variable so that the message can name the file that failed; the want file is
        // not read once the got file has.
        const bool gotRead = got.ReadExactly(a.data(), bytes);
        if (!gotRead || !want.ReadExactly(b.data(), bytes)) {
            r.error = "read failed in " + (gotRead ? wantPath : gotPath);
            return r;
        }
        for (size_t k = 0; k < n; ++k) {
            const uint64_t index = start + k;
            const uint8_t* gotElement = &a[k * type.bytes];
            const uint8_t* wantElement = &b[k * type.bytes];
            // The first pass skips the texts, as most elements need none.
            Verdict v = CompareElement(type, gotElement, wantElement, tolerance, false);
            const ElementError& e = v.error;
            // The strict comparison keeps the lowest index among equal errors. hasError lets the
            // first known error in even when it is 0, so an exact match still reports a maximum of
            // 0 with its index.
            const bool newMaxAbs = e.known && (!r.hasError || e.abs > r.maxAbs);
            const bool listedHere = !e.pass && r.first.size() < listed;
            if (newMaxAbs || listedHere) {
                // `e` refers to v.error, so it sees the new verdict too. That verdict is the same,
                // since only `texts` changed.
                v = CompareElement(type, gotElement, wantElement, tolerance, true);
            }
            if (e.known) {
                if (newMaxAbs) {
                    r.maxAbs = e.abs, r.maxAbsText = v.absText, r.maxAbsIndex = index;
                }
                if (!r.hasError || e.rel > r.maxRel) {
                    r.maxRel = e.rel, r.maxRelIndex = index;
                }
                r.hasError = true;
            }
            if (!e.pass) {
                ++r.mismatches;
                // Mismatches beyond the `listed` limit are still counted above; they just leave no
                // entry.
                if (listedHere) {
                    r.first.push_back({index, FormatElement(type, gotElement), FormatElement(type, wantElement),
                                       v.diffText});
                }
            }
            if (observer) {
                observer(index, e);
            }
        }
    }
    return r;
}

// Each failure, from bad JSON to an unreadable file, comes back as a Refusal document, so the
// caller gets JSON to parse in those cases too.
std::string CompareReportJson(const std::string& requestJson)
{
    json request;
    try {
        request = json::parse(requestJson);
    } catch (const json::exception& e) {
        return Refusal(std::string("the request is not valid JSON: ") + e.what()).dump();
    }
    if (!request.is_object()) {
        return Refusal("the request must be a JSON object").dump();
    }
    for (const char* key : {"got", "want"}) {
        if (!request.contains(key) || !request.at(key).is_string()) {
            return Refusal(std::string("the request needs \"") + key + "\", a file path").dump();
        }
    }
    // The type may be given as a string or as a whole number, which is looked up by its decimal
    // text. Anything else leaves `found` null and is refused.
    const json& dtype = request.contains("dtype") ? request.at("dtype") : json();
    const ElementType* found = dtype.is_string()            ? FindElementType(dtype.get<std::string>())
                               : dtype.is_number_unsigned() ? FindElementType(std::to_string(dtype.get<uint64_t>()))
                                                            : nullptr;
    if (found == nullptr) {
        return Refusal("the request needs \"dtype\" (" + ElementTypeNames() + ")").dump();
    }
    const ElementType& type = *found;
    Tolerance tolerance;
    std::optional<uint64_t> count;
    std::optional<uint64_t> listed;
    std::string why;
    if (!ReadTolerance(request, "rtol", &tolerance.rtol, &why) || !ReadTolerance(request, "atol", &tolerance.atol, &why) ||
        !ReadCount(request, "ulp", &tolerance.ulp, &why) || !ReadCount(request, "count", &count, &why) ||
        !ReadCount(request, "listed", &listed, &why)) {
        return Refusal(why).dump();
    }
    // CompareIntegers never looks at the ulp bound, so accepting it here would silently judge by
    // rtol and atol alone.
    if (tolerance.ulp.has_value() && !type.IsFloat()) {
        return Refusal("\"ulp\" applies to float types only, not " + std::string(type.name)).dump();
    }
    // `listed` is capped at 1000, which bounds the report's size however many elements differ.
    const Comparison c = CompareOutputFiles(request.at("got").get<std::string>(), request.at("want").get<std::string>(),
                                            type, tolerance, count,
                                            static_cast<size_t>(std::min<uint64_t>(listed.value_or(LISTED_MISMATCHES), 1000)),
                                            ElementObserver());
    if (!c.error.empty()) {
        return Refusal(c.error).dump();
    }
    json first = json::array();
    for (const ListedMismatch& m : c.first) {
        first.push_back({{"index", m.index}, {"got", m.got}, {"want", m.want}, {"diff", m.diff}});
    }
    json report = {{"schema", REPORT_SCHEMA},
                   {"ok", true},
                   {"error", nullptr},
                   {"dtype", type.name},
                   {"rule", RuleText(type, tolerance)},
                   {"got_bytes", c.gotBytes},
                   {"want_bytes", c.wantBytes},
                   {"element_bytes", c.elementBytes},
                   {"count", c.count},
                   {"mismatches", c.mismatches},
                   {"sizes_differ", c.SizesDiffer()},
                   {"ragged", c.Ragged()},
                   {"passed", c.Passed()},
                   {"max_abs", nullptr},
                   {"max_rel", nullptr},
                   {"first", std::move(first)}};
    // Without a known error, as with empty files or when each pair sets NaN against a number, both
    // maxima stay null. "text" accompanies the value because a double cannot hold every 64-bit
    // difference exactly.
    if (c.hasError) {
        report["max_abs"] = {{"value", Number(c.maxAbs)}, {"text", c.maxAbsText}, {"index", c.maxAbsIndex}};
        report["max_rel"] = {{"value", Number(c.maxRel)}, {"index", c.maxRelIndex}};
    }
    return report.dump();
}

}  // namespace qel_profiling

// A null request is read as an empty string, which is not valid JSON, so it ends in the ordinary
// refusal.
extern "C" QEL_EXPORT const char* QelCompareReport(const char* requestJson)
{
    return qel_profiling::KeepReport(
        [requestJson] { return qel_profiling::CompareReportJson(requestJson == nullptr ? "" : requestJson); });
}

namespace {

// snprintf's contract for a text that is already made (see qel_profiling_elements.h).
int CopyText(const std::string& made, char* text, size_t capacity)
{
    // The length is returned as an int, so a longer text is reported as a failure.
    if (made.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    if (capacity > 0 && text != nullptr) {
        // One byte is kept for the terminator: "12345" with a capacity of 4 stores "123" and
        // returns 5, from which the caller learns that it needs 6. A null text or zero capacity
        // just measures.
        const size_t n = std::min(made.size(), capacity - 1);
        std::memcpy(text, made.data(), n);
        text[n] = '\0';
    }
    return static_cast<int>(made.size());
}

}  // namespace

// Returns 0, or -1 for an unknown type or a null pointer. *value is zeroed before the other
// checks, so after a failure a caller finds zeros there, not leftovers.
extern "C" QEL_EXPORT int QelDecodeElement(uint32_t dtype, const void* bytes, QelElementValue* value)
{
    const qel_profiling::ElementType* type = qel_profiling::ElementTypeByCode(dtype);
    if (value == nullptr) {
        return -1;
    }
    *value = QelElementValue{};
    if (type == nullptr || bytes == nullptr) {
        return -1;
    }
    *value = qel_profiling::Decode(*type, static_cast<const uint8_t*>(bytes));
    return 0;
}

// `value` must have been filled for the same dtype, as FormatValue reads the member that the
// type's kind selects.
extern "C" QEL_EXPORT int QelFormatElement(uint32_t dtype, const QelElementValue* value, char* text, size_t capacity)
{
    const qel_profiling::ElementType* type = qel_profiling::ElementTypeByCode(dtype);
    if (type == nullptr || value == nullptr) {
        return -1;
    }
    try {
        return CopyText(qel_profiling::FormatValue(*type, *value), text, capacity);
    } catch (...) {  // no memory for a text: nothing may cross the C boundary
        return -1;
    }
}

extern "C" QEL_EXPORT int QelFormatNumber(double value, int digits, char* text, size_t capacity)
{
    try {
        // Clamps digits to 1 to 17; 17 significant digits are enough to tell any two doubles
        // apart.
        return CopyText(qel_profiling::FormatNumber(value, std::min(std::max(digits, 1), 17)), text, capacity);
    } catch (...) {
        return -1;
    }
}

extern "C" QEL_EXPORT int QelIndexText(uint64_t index, const uint64_t* shape, size_t dimensions, char* text,
                                       size_t capacity)
{
    // A null shape is fine with 0 dimensions, where IndexText prints the plain index and never
    // reads it.
    if (shape == nullptr && dimensions != 0) {
        return -1;
    }
    try {
        return CopyText(qel_profiling::IndexText(index, shape, dimensions), text, capacity);
    } catch (...) {
        return -1;
    }
}
