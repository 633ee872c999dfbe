// Differential tests of value formatting: every element type, random and edge values, rendered by
// the analysis through each conversion that it may format without snprintf_s, and the same
// values formatted here with snprintf from the value table of the mini-language. The two texts must
// be equal byte for byte. Neighbouring conversions that take the general path are in the table
// too, so a fast path that claims too much shows up as a difference.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "workspace_encoder.h"

namespace {

using namespace qel_test;
using qel_profiling::DATA_TYPE;

// The values of one argument, as raw little-endian bytes of the element type.
struct Values {
    DATA_TYPE type;
    size_t width;
    std::vector<uint8_t> bytes;

    size_t Count() const { return bytes.size() / width; }
    template <typename T>
    T At(size_t i) const
    {
        T v;
        std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
        return v;
    }
};

template <typename T>
void Add(Values* values, T v)
{
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    values->bytes.insert(values->bytes.end(), raw, raw + sizeof(T));
}

size_t WidthOf(DATA_TYPE type)
{
    switch (type) {
        case qel_profiling::DT_UINT8:
        case qel_profiling::DT_INT8:
            return 1;
        case qel_profiling::DT_UINT16:
        case qel_profiling::DT_INT16:
        case qel_profiling::DT_FLOAT16:
            return 2;
        case qel_profiling::DT_UINT32:
        case qel_profiling::DT_INT32:
        case qel_profiling::DT_FLOAT32:
            return 4;
        default:
            return 8;
    }
}

bool IsUnsigned(DATA_TYPE type)
{
    return type == qel_profiling::DT_UINT8 || type == qel_profiling::DT_UINT16 || type == qel_profiling::DT_UINT32 ||
           type == qel_profiling::DT_UINT64;
}

// Edge values first, then random bit patterns (every pattern is a valid element of every type).
Values MakeValues(DATA_TYPE type, uint64_t seed)
{
    Values v{type, WidthOf(type), {}};
    switch (type) {
        case qel_profiling::DT_FLOAT32:
            for (float f : {0.0f, -0.0f, 1.0f, -1.5f, 0.5f, 2.5f, 0.125f, 1e-7f, 123456.789f, FLT_MIN, -FLT_MIN,
                            FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-40f, FLT_MAX, -FLT_MAX, 65504.0f, 2147483648.0f,
                            -2147483904.0f, 9.3e18f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN()}) {
                Add(&v, f);
            }
            break;
        case qel_profiling::DT_FLOAT16:  // raw binary16 patterns
            for (uint16_t h : {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xC000, 0x3555, 0x7BFF, 0xFBFF,
                               0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7FFF}) {
                Add<uint16_t>(&v, h);
            }
            break;
        case qel_profiling::DT_INT32:
            for (int32_t x : {0, 1, -1, 9, 10, -10, INT32_MAX, INT32_MIN, INT32_MIN + 1}) {
                Add(&v, x);
            }
            break;
        case qel_profiling::DT_UINT32:
            for (uint32_t x : {0u, 1u, 9u, 10u, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX}) {
                Add(&v, x);
            }
            break;
        case qel_profiling::DT_INT64:
            for (int64_t x : {int64_t{0}, int64_t{-1}, int64_t{INT32_MIN}, int64_t{INT32_MAX}, int64_t{1} << 32,
                              (int64_t{1} << 32) + 5, INT64_MAX, INT64_MIN}) {
                Add(&v, x);
            }
            break;
        case qel_profiling::DT_UINT64:
            for (uint64_t x : {uint64_t{0}, uint64_t{UINT32_MAX}, uint64_t{1} << 32, UINT64_MAX, uint64_t{1} << 63}) {
                Add(&v, x);
            }
            break;
        default:  // 8- and 16-bit integers: all edges are among the bit patterns below
            for (uint8_t b : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                for (size_t i = 0; i < v.width; ++i) {
                    v.bytes.push_back(b);
                }
            }
            break;
    }
    std::mt19937_64 random(seed);
    for (int i = 0; i < 400; ++i) {
        Add<uint64_t>(&v, random());
    }
    // Small and fractional floats, where the rounding of the last printed digit matters.
    if (type == qel_profiling::DT_FLOAT32) {
        for (int i = 0; i < 400; ++i) {
            Add(&v, static_cast<float>(static_cast<int64_t>(random() % 2000001) - 1000000) / 64.0f);
            Add(&v, static_cast<float>(random() % 100000) / 1000.0f);
        }
    }
    v.bytes.resize(v.Count() * v.width);
    return v;
}

// The value table of the mini-language, written out here independently of the analysis.
int64_t TruncToInt64(double d)
{
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

struct Value {
    double real;
    int64_t integer;
};

Value ValueAt(const Values& v, size_t i)
{
    switch (v.type) {
        case qel_profiling::DT_UINT8: return {double(v.At<uint8_t>(i)), v.At<uint8_t>(i)};
        case qel_profiling::DT_INT8: return {double(v.At<int8_t>(i)), v.At<int8_t>(i)};
        case qel_profiling::DT_UINT16: return {double(v.At<uint16_t>(i)), v.At<uint16_t>(i)};
        case qel_profiling::DT_INT16: return {double(v.At<int16_t>(i)), v.At<int16_t>(i)};
        case qel_profiling::DT_FLOAT16: {
            const float f = qel_profiling::Half2float(v.At<uint16_t>(i));
            return {double(f), TruncToInt64(f)};
        }
        case qel_profiling::DT_UINT32: return {double(v.At<uint32_t>(i)), v.At<uint32_t>(i)};
        case qel_profiling::DT_INT32: return {double(v.At<int32_t>(i)), v.At<int32_t>(i)};
        case qel_profiling::DT_FLOAT32: return {double(v.At<float>(i)), TruncToInt64(v.At<float>(i))};
        case qel_profiling::DT_UINT64:
            return {double(v.At<uint64_t>(i)), static_cast<int64_t>(v.At<uint64_t>(i))};
        default: return {double(v.At<int64_t>(i)), v.At<int64_t>(i)};
    }
}

// snprintf of every value with `spec` as written in the format ("d" becomes "u" for unsigned
// types, "s" prints like "d"), joined by blanks.
std::string Expected(const Values& v, std::string spec)
{
    if (spec.back() == 's') spec.back() = 'd';
    if (IsUnsigned(v.type) && spec.back() == 'd') spec.back() = 'u';
    std::string text;
    char buffer[1024];
    for (size_t i = 0; i < v.Count(); ++i) {
        const Value value = ValueAt(v, i);
        const uint64_t low = static_cast<uint64_t>(value.integer) & 0xFFFFFFFFu;
        int n = 0;
        switch (spec.back()) {
            case 'f': n = std::snprintf(buffer, sizeof(buffer), spec.c_str(), value.real); break;
            case 'd':
                n = std::snprintf(buffer, sizeof(buffer), spec.c_str(),
                                  static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(low))));
                break;
            default: n = std::snprintf(buffer, sizeof(buffer), spec.c_str(), static_cast<unsigned>(low)); break;
        }
        if (i > 0) text.push_back(' ');
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string Rendered(const Values& v, const std::string& spec, std::string* error)
{
    const std::string format = "<" + spec + ">\n";
    EncodedArg arg{v.type, v.bytes};
    const int64_t slot = static_cast<int64_t>(EncodeRecord(format, {arg}).size());
    WorkspaceDump dump(1, 64 + slot, slot);
    dump.AddRecord(0, 0, format, arg);
    qel_profiling::WorkspaceData workspace = ViewsOf(dump.Bytes());
    std::ostringstream out;
    qel_profiling::PrintfConfig config(false, "out");
    config.printfFile = &out;
    qel_profiling::DealEachPrint(workspace, 64, 64 + slot, config);
    *error = config.errorMessage;
    return out.str();
}

std::vector<std::string> Specs()
{
    // The conversions that may skip snprintf_s, then neighbours that must not.
    std::vector<std::string> specs = {"%d", "%s", "%f", "%.f", "%.05f"};
    for (int precision = 0; precision <= 20; ++precision) {
        specs.push_back("%." + std::to_string(precision) + "f");
    }
    for (const char* s : {"%.21f", "%.40f", "%5d", "%05d", "%.3d", "%#x", "%x", "%o", "%8f", "%08.3f", "%#f",
                          "%#.0f", "%0f", "%12.20f"}) {
        specs.push_back(s);
    }
    return specs;
}

const DATA_TYPE ALL_TYPES[] = {qel_profiling::DT_UINT8,  qel_profiling::DT_INT8,   qel_profiling::DT_UINT16,
                               qel_profiling::DT_INT16,  qel_profiling::DT_FLOAT16, qel_profiling::DT_UINT32,
                               qel_profiling::DT_INT32,  qel_profiling::DT_FLOAT32, qel_profiling::DT_UINT64,
                               qel_profiling::DT_INT64};

class PrintfFormatDiff : public testing::TestWithParam<DATA_TYPE> {};

TEST_P(PrintfFormatDiff, TextEqualsSnprintfForEverySpecification)
{
    const DATA_TYPE type = GetParam();
    const Values values = MakeValues(type, 0x5EED0000u + static_cast<uint64_t>(type));
    for (const std::string& spec : Specs()) {
        // "o" and "x" of floating elements are the implementer's choice, not printf's.
        const bool floating = type == qel_profiling::DT_FLOAT32 || type == qel_profiling::DT_FLOAT16;
        if (floating && (spec.back() == 'x' || spec.back() == 'o')) {
            continue;
        }
        std::string error;
        const std::string text = Rendered(values, spec, &error);
        EXPECT_EQ(error, "") << spec;
        const std::string expected = "<" + Expected(values, spec) + ">\n";
        if (text != expected) {
            // Point at the first differing value rather than printing two long texts.
            size_t at = 0;
            while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
            ADD_FAILURE() << "spec " << spec << ": texts differ at byte " << at << ": analysis \""
                          << text.substr(at > 20 ? at - 20 : 0, 60) << "\", snprintf \""
                          << expected.substr(at > 20 ? at - 20 : 0, 60) << "\"";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ElementTypes, PrintfFormatDiff, testing::ValuesIn(ALL_TYPES),
                         [](const testing::TestParamInfo<DATA_TYPE>& info) {
                             return "Type" + std::to_string(static_cast<int>(info.param));
                         });

// The driver writes its text in large pieces; a text of several pieces reaches the file whole and
// in order, and so does the part collected before an error ended the walk.
class PrintfTextPieces : public TempDirTest {};

TEST_F(PrintfTextPieces, TextOfSeveralPiecesIsWrittenWholeAndInOrder)
{
    const int slots = 1200;
    std::vector<int32_t> numbers(100);
    const int64_t slot = static_cast<int64_t>(EncodeRecord("r%d\n", Args{Int32s(numbers)}).size());
    WorkspaceDump dump(2, 64 + slots * slot, slot);
    std::string expected;
    for (int core = 0; core < 2; ++core) {
        for (int s = 0; s < slots; ++s) {
            for (size_t i = 0; i < numbers.size(); ++i) {
                numbers[i] = static_cast<int32_t>((core * slots + s) * 1000 + static_cast<int>(i)) * -7;
            }
            dump.AddRecord(core, s, "r%d\n", Int32s(numbers));
            expected += "r" + Expected(Values{qel_profiling::DT_INT32, 4, Int32s(numbers).data}, "%d") + "\n";
        }
    }
    ASSERT_GT(expected.size(), 2 * qel_profiling::PRINTF_TEXT_BUFFER_BYTES);
    dump.CorruptPrintHead(1, slots - 1);  // the last record fails, after all others were collected
    expected.erase(expected.rfind('r'));
    dump.WriteFor("k");
    AnalysisResult result = Analyse("k", "out", true);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("Not a valid print head for printf."), std::string::npos) << result.error;
    EXPECT_EQ(ReadText("out/k.txt"), expected);
    EXPECT_EQ(result.screen, expected);
}

}  // namespace
