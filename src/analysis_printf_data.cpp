// Device printf analysis: reads the print workspace that a kernel filled with printf records and
// that the launch layer dumped to {name}_workspace.data, walks its core regions and record slots
// (including rings that wrapped after records were discarded), decodes each record into its format
// string and typed argument arrays, and renders it through the device's printf mini-language to
// standard output, to {directory}/{name}.txt, or both.
//
// The dump comes from a device and may be damaged: every read is checked against the end of the
// record's slot and of the file first, and a damaged record is reported, never read past.
#include "analysis_printf_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <type_traits>

#include "files.h"
#include "logging/logging.h"
#include "securec.h"

namespace qel_profiling {
namespace {

// The character sets of the mini-language. The digit 0 is taken through the flag set.
constexpr std::string_view FLAG_CHARS = "0#";
constexpr std::string_view WIDTH_PRECISION_CHARS = ".123456789";
constexpr std::string_view CONVERSION_CHARS = "dfoxsc";

// Type codes 0 to 19 exist; code modulo 10 is the DATA_TYPE.
constexpr int MAX_TYPE_CODE = 19;
constexpr int TYPE_CODE_KINDS = 10;

bool Contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// The low 32 bits of v read as a signed number. The reader keeps head fields this way, and the
// integer conversions of the renderer print 32-bit numbers.
int32_t LowSigned32(uint64_t v)
{
    const uint32_t low = static_cast<uint32_t>(v);
    if (low <= static_cast<uint32_t>(INT32_MAX)) {
        return static_cast<int32_t>(low);
    }
    return static_cast<int32_t>(low - 0x80000000u) + INT32_MIN;
}

int64_t FileSize(const WorkspaceData& workspace)
{
    if (workspace.window) {
        return workspace.window->FileSize();
    }
    return workspace.uint8Data.size > 0 ? workspace.uint8Data.size : 0;
}

// The bytes [offset, offset + count) of the file, which the caller has checked to lie inside it.
// With a window, valid until a read of bytes that it does not hold.
const unsigned char* BytesOf(const WorkspaceData& workspace, int64_t offset, int64_t count)
{
    if (workspace.window) {
        return workspace.window->Bytes(offset, count);
    }
    return workspace.uint8Data.data.get() + offset;
}

// True when unit `index` of the file seen as an array of T lies inside the file.
template <typename T>
bool UnitInside(const WorkspaceData& workspace, int64_t index)
{
    return index >= 0 && index < FileSize(workspace) / static_cast<int64_t>(sizeof(T));
}

// The failure of a read outside the file, out of line and apart from the reads, so that every read
// stays small enough to be inlined where the records are decoded.
template <typename T>
__attribute__((noinline, cold)) void CheckUnitInside(const WorkspaceData& workspace, int64_t index, const char* what)
{
    CHECK(UnitInside<T>(workspace, index)) << what << " " << index << " lies outside the workspace";
}

// Unit `index` of the file seen as an array of T, read from the bytes. Only whole units count, as
// in a view built by GenDiffDtype: the bytes of a unit cut by the end of the file are never read.
// A window checks the range itself when it loads.
template <typename T>
T UnitOfBytes(const WorkspaceData& workspace, int64_t index, const char* what)
{
    const int64_t offset = index * static_cast<int64_t>(sizeof(T));
    const unsigned char* bytes = nullptr;
    if (workspace.window) {
        bytes = workspace.window->Bytes(offset, sizeof(T));
    } else {
        if (!UnitInside<T>(workspace, index)) {
            CheckUnitInside<T>(workspace, index, what);
        }
        bytes = workspace.uint8Data.data.get() + offset;
    }
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Word `index` of the 64-bit view as the reader keeps it. Callers have checked that the head that
// holds the word lies inside the file; the check here only guards that reasoning.
inline int WordField(const WorkspaceData& workspace, int64_t index)
{
    return LowSigned32(UnitOfBytes<uint64_t>(workspace, index, "head word"));
}

// The 16-bit unit that holds byte `offset`, under the same precondition as WordField.
unsigned short UnitAt(const WorkspaceData& workspace, int64_t offset)
{
    return UnitOfBytes<unsigned short>(workspace, offset / TWO_TIMES, "unit");
}

std::string RecordName(int64_t offset) { return "Print record at byte " + std::to_string(offset); }

// ---- Argument decoding ----

// Appends the `length` / sizeof(T) whole elements at `cursor` to args, as a view of the dump's bytes,
// and moves the cursor past the padded data.
template <typename T>
void DealEachPrintForByType(int64_t& cursor, int length, const WorkspaceData& workspace, DataArrayVec& args,
                            DATA_TYPE type)
{
    ArgumentElements elements;
    elements.bytes = BytesOf(workspace, cursor, length);
    elements.size = static_cast<int32_t>(static_cast<size_t>(length) / sizeof(T));
    cursor += CeilDiv(length, ONE_BLK_SIZE) * ONE_BLK_SIZE;
    args.dataArrays.push_back(elements);
    args.dataTypes.push_back(type);
}

// Calls visit(T(), isUnsigned) with T the array element type of `type`: the one table that maps the
// element types to the arrays that hold them and to their signedness.
template <typename Visit>
void WithElementType(DATA_TYPE type, Visit&& visit)
{
    switch (type) {
        case DT_UINT8:
            visit(static_cast<unsigned char>(0), true);
            break;
        case DT_INT8:
            visit(static_cast<signed char>(0), false);
            break;
        case DT_UINT16:
            visit(static_cast<unsigned short>(0), true);
            break;
        case DT_INT16:
        case DT_FLOAT16:  // raw patterns; only the DATA_TYPE tells them from DT_INT16
            visit(static_cast<short>(0), false);
            break;
        case DT_UINT32:
            visit(0u, true);
            break;
        case DT_INT32:
            visit(0, false);
            break;
        case DT_FLOAT32:
            visit(0.0f, false);
            break;
        case DT_UINT64:
            visit(0ul, true);
            break;
        case DT_INT64:
            visit(0l, false);
            break;
    }
}

// Takes the `length` data bytes at `cursor` (checked by the caller to lie inside the record) as
// elements of the element type of `typeCode`, and moves the cursor past the padded data.
void DealEachPrintForForEachType(int typeCode, int64_t& cursor, int length, const WorkspaceData& workspace,
                                 DataArrayVec& args)
{
    const DATA_TYPE type = static_cast<DATA_TYPE>(typeCode % TYPE_CODE_KINDS);
    WithElementType(type, [&](auto element, bool) {
        DealEachPrintForByType<decltype(element)>(cursor, length, workspace, args, type);
    });
}

// Decodes argument number `argNumber` of the record at `recordOffset`, whose block starts at byte
// `cursor`, and appends it to args. Returns false when no further argument of the record can be
// decoded: a head without a valid type code or tag ends the arguments silently (the renderer warns
// about the missing ones); a block that reaches past `limit` also records an error.
bool DealEachPrintFor(const WorkspaceData& workspace, int64_t& cursor, int64_t limit, const char* beyond,
                      int64_t recordOffset, int argNumber, DataArrayVec& args, PrintfConfig& printfConfig)
{
    auto name = [&]() {
        return "Argument " + std::to_string(argNumber) + " of the print record at byte " + std::to_string(recordOffset);
    };
    if (cursor + EACH_PRINT_HEAD_BYTES > limit) {
        printfConfig.errorMessage = name() + " runs past " + beyond + ".";
        return false;
    }
    const int64_t word = cursor / ONE_BYTE_BIT_LEN;
    const int typeCode = WordField(workspace, word);
    const int length = WordField(workspace, word + 1);
    const int tag = WordField(workspace, word + 2);
    cursor += EACH_PRINT_HEAD_BYTES;
    if (typeCode < 0 || typeCode > MAX_TYPE_CODE || tag != MAGIC_TL_TAG) {
        return false;
    }
    if (length < 0) {
        printfConfig.errorMessage = name() + " declares a negative data length " + std::to_string(length) + ".";
        return false;
    }
    if (cursor + length > limit) {
        printfConfig.errorMessage =
            name() + " (" + std::to_string(length) + " data bytes) runs past " + beyond + ".";
        return false;
    }
    DealEachPrintForForEachType(typeCode, cursor, length, workspace, args);
    return true;
}

// The `length` bytes of the format string that starts at byte 32 of the record whose head is at
// word `headWord`, as a view of the dump's bytes; the caller has checked that they lie inside the file.
std::string_view GenFinalString(int64_t headWord, int length, const WorkspaceData& workspace)
{
    const int64_t start = headWord * ONE_BYTE_BIT_LEN + EACH_PRINT_HEAD_BYTES;
    return std::string_view(reinterpret_cast<const char*>(BytesOf(workspace, start, length)), static_cast<size_t>(length));
}

// ---- Rendering of one argument ----

// A floating value truncated toward zero to a signed 64-bit integer, saturated at the ends and 0
// for NaN, as the device's own conversion does; never undefined.
int64_t TruncToInt64(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (value < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

// One element as "f" prints it: its value as a double. Half is true for the raw binary16 patterns
// of DT_FLOAT16, held as short.
template <bool Half, typename T>
double RealOf(T element)
{
    if constexpr (Half) {
        return static_cast<double>(Half2float(static_cast<unsigned short>(element)));
    } else {
        return static_cast<double>(element);
    }
}

// One element as the other conversions take it: a two's complement integer sign-extended from its
// own width (floating values truncated toward zero), of which they keep the low 32 bits or the low
// byte.
template <bool Half, typename T>
uint64_t IntegerOf(T element)
{
    if constexpr (Half) {
        return static_cast<uint64_t>(TruncToInt64(Half2float(static_cast<unsigned short>(element))));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<uint64_t>(TruncToInt64(element));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(element));
    } else {
        return static_cast<uint64_t>(element);
    }
}

// One element prepared for every conversion.
struct ElementValue {
    double real;
    uint64_t integer;
};

template <bool Half, typename T>
ElementValue LoadElement(T element)
{
    return {RealOf<Half>(element), IntegerOf<Half>(element)};
}

// Element i of an argument whose elements are of type T.
template <typename T>
T ElementAt(const ArgumentElements& elements, int32_t i)
{
    T value;
    std::memcpy(&value, elements.bytes + static_cast<size_t>(i) * sizeof(T), sizeof(T));
    return value;
}

// Formats one value with `spec` into `buffer` (PRINTF_VALUE_BUFFER_BYTES bytes), handing snprintf_s
// exactly the type its conversion expects: the conversion specification never carries a length
// modifier, so integer conversions take 32-bit values.
int FormatValue(char* buffer, const std::string& spec, char conversion, const ElementValue& value)
{
    const size_t bufferSize = PRINTF_VALUE_BUFFER_BYTES;
    switch (conversion) {
        case 'f':
            return snprintf_s(buffer, bufferSize, bufferSize - 1, spec.c_str(), value.real);
        case 'd':
            return snprintf_s(buffer, bufferSize, bufferSize - 1, spec.c_str(),
                              static_cast<int>(LowSigned32(value.integer)));
        case 'c':
            return snprintf_s(buffer, bufferSize, bufferSize - 1, spec.c_str(),
                              static_cast<int>(value.integer & 0xFFu));
        default:  // 'u', 'o', 'x'
            return snprintf_s(buffer, bufferSize, bufferSize - 1, spec.c_str(),
                              static_cast<unsigned int>(value.integer & 0xFFFFFFFFu));
    }
}

// The conversions whose text std::to_chars writes byte for byte as the C library's printf does,
// so that they skip the general formatting: "%d" and "%u" (the decimal digits of the 32-bit value),
// "%x" and "%o" (its lowercase hexadecimal and octal digits) and "%f" or "%.Nf" (both write the
// exactly rounded decimal expansion, and the same words for infinities and NaNs). Flags, widths
// and the other conversions are not among them.
enum class FastConversion { NONE, SIGNED, UNSIGNED, HEX, OCTAL, FIXED };

struct FastFormat {
    FastConversion conversion = FastConversion::NONE;
    int precision = 0;
};

// The largest "%.Nf" precision taken by to_chars; larger ones (up to what one value may take) go
// through snprintf_s.
constexpr int MAX_FAST_PRECISION = 20;
constexpr int DEFAULT_FIXED_PRECISION = 6;

FastFormat FastFormatOf(const std::string& spec)
{
    if (spec.size() == 2) {
        switch (spec[1]) {
            case 'd':
                return {FastConversion::SIGNED, 0};
            case 'u':
                return {FastConversion::UNSIGNED, 0};
            case 'x':
                return {FastConversion::HEX, 0};
            case 'o':
                return {FastConversion::OCTAL, 0};
            default:
                break;
        }
    }
    // printf rounds in the current rounding mode, to_chars always to nearest.
    if (spec.back() != 'f' || std::fegetround() != FE_TONEAREST) {
        return {};
    }
    if (spec == "%f") {
        return {FastConversion::FIXED, DEFAULT_FIXED_PRECISION};
    }
    if (spec.size() < 3 || spec[1] != '.') {
        return {};
    }
    int precision = 0;
    for (size_t i = 2; i + 1 < spec.size(); ++i) {
        if (spec[i] < '0' || spec[i] > '9') {
            return {};
        }
        precision = precision * 10 + (spec[i] - '0');
        if (precision > MAX_FAST_PRECISION) {
            return {};
        }
    }
    return {FastConversion::FIXED, precision};
}

// The most characters one value of a fast conversion takes: for "f", a sign, the 39 digits of the
// integer part of the largest float (no element type holds a larger value), the point and the
// decimals.
size_t FastValueBytes(const FastFormat& fast)
{
    switch (fast.conversion) {
        case FastConversion::SIGNED:
            return 11;  // -2147483648
        case FastConversion::UNSIGNED:
            return 10;  // 4294967295
        case FastConversion::HEX:
            return 8;
        case FastConversion::OCTAL:
            return 11;  // 37777777777
        default:  // also what PutFixed writes past the text: at most 42 bytes, and 17 without decimals
            return 41 + static_cast<size_t>(fast.precision);
    }
}

// ---- Fixed-point text of a double ----

// The exactly rounded "%.Nf" text of a double, computed in 128-bit integers. A finite value below
// 2^64 in magnitude is either an integer (printed with N zeros) or m * 2^-s with m below 2^53, and
// then m * 10^N is below 2^120 for N up to MAX_FAST_PRECISION: the digits are the quotient of
// m * 10^N by 2^s, rounded to nearest with ties to even as printf rounds in that mode. About a tenth of the instructions of std::to_chars, which takes the general
// way through tables of powers for every value; the other values go to std::to_chars.
__extension__ typedef unsigned __int128 Uint128;

constexpr int DOUBLE_FRACTION_BITS = 52;
constexpr int DOUBLE_EXPONENT_BIAS = 1075;  // the bias and the fraction's bits: value = m * 2^(field - 1075)
constexpr uint64_t DOUBLE_EXPONENT_FIELD_MAX = 0x7ff;
constexpr uint64_t TEN_TO_THE_19 = 10000000000000000000ull;

constexpr uint64_t POWERS_OF_TEN[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        TEN_TO_THE_19};

Uint128 PowerOfTen(int n)
{
    return n < 20 ? Uint128{POWERS_OF_TEN[n]} : Uint128{POWERS_OF_TEN[n - 19]} * TEN_TO_THE_19;
}

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v so that they end just before `end`; returns where they start.
char* DigitsBackward(char* end, uint64_t v)
{
    while (v >= 100) {
        const uint64_t pair = v % 100;
        v /= 100;
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + pair * 2, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + v * 2, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Writes value with `precision` decimals (0 to MAX_FAST_PRECISION) at `at`, which has room for
// FastValueBytes of a FIXED conversion; returns the end, or nullptr (nothing written) for
// infinities, NaNs and magnitudes of 2^64 or more.
char* PutFixed(char* at, double value, int precision)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint64_t field = (bits >> DOUBLE_FRACTION_BITS) & DOUBLE_EXPONENT_FIELD_MAX;
    const uint64_t fraction = bits & ((uint64_t{1} << DOUBLE_FRACTION_BITS) - 1);
    // value = m * 2^-shift; subnormals have the exponent of the smallest normal and no hidden bit.
    const uint64_t m = field == 0 ? fraction : fraction | (uint64_t{1} << DOUBLE_FRACTION_BITS);
    const int shift = DOUBLE_EXPONENT_BIAS - static_cast<int>(field == 0 ? 1 : field);
    if (field == DOUBLE_EXPONENT_FIELD_MAX || shift < -11) {
        return nullptr;
    }
    // The text is built in `digits` and copied in pieces of a fixed size, which the room of a value
    // holds (see FastValueBytes), past the end of the text where it is shorter: the bytes after the
    // value are written over by what follows.
    char digits[64];
    if ((bits >> 63) != 0) {
        *at++ = '-';
    }
    if (shift <= 0) {
        // An integer below 2^64 (20 digits at most): its digits, the point and zeros.
        char* const end = digits + 24;
        const char* const first = DigitsBackward(end, m << -shift);
        std::memcpy(at, first, 24);
        at += end - first;
        if (precision > 0) {
            *at++ = '.';
            std::memset(at, '0', MAX_FAST_PRECISION);
            at += precision;
        }
        return at;
    }
    // Below 2^53: the value times 10^precision, rounded to an integer.
    Uint128 scaled = 0;
    if (shift < 128) {
        const Uint128 product = Uint128{m} * PowerOfTen(precision);
        scaled = product >> shift;
        const Uint128 rest = product & ((Uint128{1} << shift) - 1);
        const Uint128 half = Uint128{1} << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1) != 0)) {
            ++scaled;
        }
    }  // else: m * 10^precision is below 2^120, less than half of 2^shift; scaled stays 0
    // Its digits (37 at most), at least precision + 1 of them, so that the integer part has one; the
    // integer part has 16 digits at most.
    char* const end = digits + 40;
    char* first = nullptr;
    if ((scaled >> 64) == 0) {
        first = DigitsBackward(end, static_cast<uint64_t>(scaled));
    } else {
        first = DigitsBackward(end, static_cast<uint64_t>(scaled % TEN_TO_THE_19));
        while (end - first < 19) {
            *--first = '0';
        }
        first = DigitsBackward(first, static_cast<uint64_t>(scaled / TEN_TO_THE_19));
    }
    while (end - first < precision + 1) {
        *--first = '0';
    }
    const std::ptrdiff_t integerDigits = end - first - precision;
    std::memcpy(at, first, 16);
    at += integerDigits;
    if (precision > 0) {
        *at++ = '.';
        std::memcpy(at, first + integerDigits, 24);
        at += precision;
    }
    return at;
}

// The elements of an argument are formatted in runs of this many, the room of each run taken at
// once, so that the room asked for stays small whatever the length of the argument.
constexpr int32_t FAST_RUN_ELEMENTS = 1024;

// Writes the elements of `data` from the first one with the fast conversion K, separated by single
// blanks, into `out`. Returns how many were written: all of them, unless to_chars refused one (it
// has the room it can need, so it does not), whose text and blank are then left out for the
// general formatting to write.
template <FastConversion K, bool Half, typename T>
int32_t PutFastValues(const ArgumentElements& data, int precision, size_t valueBytes, TextBuffer& out)
{
    const size_t slotBytes = valueBytes + 1;  // a value and the blank before it
    int32_t i = 0;
    while (i < data.size) {
        const int32_t stop = i + std::min(data.size - i, FAST_RUN_ELEMENTS);
        char* at = out.Room(slotBytes * static_cast<size_t>(stop - i));
        char* const end = at + slotBytes * static_cast<size_t>(stop - i);
        for (; i < stop; ++i) {
            char* const start = at;
            if (i > 0) {
                *at++ = ' ';
            }
            const T element = ElementAt<T>(data, i);
            std::to_chars_result result{};
            if constexpr (K == FastConversion::FIXED) {
                const double real = RealOf<Half>(element);
                char* const fixedEnd = PutFixed(at, real, precision);
                if (fixedEnd != nullptr) {
                    at = fixedEnd;
                    continue;
                }
                result = std::to_chars(at, end, real, std::chars_format::fixed, precision);
            } else if constexpr (K == FastConversion::SIGNED) {
                result = std::to_chars(at, end, static_cast<int>(LowSigned32(IntegerOf<Half>(element))));
            } else {
                const auto low = static_cast<unsigned int>(IntegerOf<Half>(element) & 0xFFFFFFFFu);
                if constexpr (K == FastConversion::HEX) {
                    result = std::to_chars(at, end, low, 16);
                } else if constexpr (K == FastConversion::OCTAL) {
                    result = std::to_chars(at, end, low, 8);
                } else {
                    result = std::to_chars(at, end, low);
                }
            }
            if (result.ec != std::errc()) {
                out.Commit(start);
                return i;
            }
            at = result.ptr;
        }
        out.Commit(at);
    }
    return i;
}

template <bool Half, typename T>
int32_t PutFastAs(const ArgumentElements& data, const FastFormat& fast, TextBuffer& out)
{
    const size_t valueBytes = FastValueBytes(fast);
    switch (fast.conversion) {
        case FastConversion::SIGNED:
            return PutFastValues<FastConversion::SIGNED, Half, T>(data, 0, valueBytes, out);
        case FastConversion::UNSIGNED:
            return PutFastValues<FastConversion::UNSIGNED, Half, T>(data, 0, valueBytes, out);
        case FastConversion::HEX:
            return PutFastValues<FastConversion::HEX, Half, T>(data, 0, valueBytes, out);
        case FastConversion::OCTAL:
            return PutFastValues<FastConversion::OCTAL, Half, T>(data, 0, valueBytes, out);
        case FastConversion::FIXED:
            return PutFastValues<FastConversion::FIXED, Half, T>(data, fast.precision, valueBytes, out);
        default:
            return 0;
    }
}

// True when `spec` ("%", flags, width, precision, conversion letter) can be handed to the
// formatting function: its parts come in printf's order (flags, one width, one precision), so that
// printf defines it, and neither the width nor the precision alone needs more characters than one
// value may take, so that no huge padding is formatted only to be refused. Conversions built
// otherwise from the allowed characters ("%5#x", "%1.2.3d") are refused like a value that does not
// fit.
bool SpecCanBeFormatted(const std::string& spec)
{
    const size_t end = spec.size() - 1;  // the conversion letter
    size_t i = 1;
    while (i < end && Contains(FLAG_CHARS, spec[i])) {
        ++i;
    }
    auto number = [&]() {
        uint32_t value = 0;
        for (; i < end && spec[i] >= '0' && spec[i] <= '9'; ++i) {
            value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(spec[i] - '0'), PRINTF_VALUE_BUFFER_BYTES);
        }
        return value;
    };
    const uint32_t width = number();
    uint32_t precision = 0;
    if (i < end && spec[i] == '.') {
        ++i;
        precision = number();
    }
    const uint32_t maxChars = PRINTF_VALUE_BUFFER_BYTES - 1;
    return i == end && width <= maxChars && precision <= maxChars;
}

// Writes every element of `data` with `spec` into `out`, separated by single blanks, the whole
// array in one loop where a fast conversion applies. False, with none of the values written, when
// a value cannot be formatted.
template <bool Half, typename T>
bool PutValues(const ArgumentElements& data, const std::string& spec, TextBuffer& out)
{
    // Only a value is ever formatted: an argument without elements prints nothing and cannot fail.
    if (data.size <= 0) {
        return true;
    }
    // Every conversion of the fast kind can be formatted.
    const FastFormat fast = FastFormatOf(spec);
    if (fast.conversion == FastConversion::NONE && !SpecCanBeFormatted(spec)) {
        return false;
    }
    const size_t start = out.Size();
    int32_t i = fast.conversion == FastConversion::NONE ? 0 : PutFastAs<Half, T>(data, fast, out);
    const char conversion = spec.back();
    for (; i < data.size; ++i) {
        char* at = out.Room(PRINTF_VALUE_BUFFER_BYTES + 1);
        if (i > 0) {
            *at++ = ' ';
        }
        const int written = FormatValue(at, spec, conversion, LoadElement<Half>(ElementAt<T>(data, i)));
        if (written < 0) {
            out.Truncate(start);
            return false;
        }
        out.Commit(at + written);
    }
    return true;
}

// Prints every element of `data` with `spec` after the pending text, which is already in the text.
// When a value cannot be formatted, records "snprintf_s error" and prints none of the values.
template <typename T>
void PrintValueForPrintf(const ArgumentElements& data, DATA_TYPE type, const std::string& spec,
                         PrintfConfig& printfConfig)
{
    bool written = false;
    if constexpr (std::is_same_v<T, short>) {
        written = type == DT_FLOAT16 ? PutValues<true, T>(data, spec, printfConfig.text)
                                     : PutValues<false, T>(data, spec, printfConfig.text);
    } else {
        written = PutValues<false, T>(data, spec, printfConfig.text);
    }
    if (!written) {
        printfConfig.errorMessage = "snprintf_s error";
    }
}

// Builds the conversion specification for the argument at inputArg.argIndex and prints it. Unsigned
// types print "d" as "u"; "s" prints each element like "d" would, since elements are numbers, never
// addresses of text.
template <typename T>
void GetPrevStrByType(const DataArrayVec& args, InputArg& inputArg, PrintfConfig& printfConfig, bool isUnsigned)
{
    const size_t index = inputArg.argIndex;
    std::string& spec = printfConfig.scratch.spec;
    spec.clear();
    spec.push_back('%');
    spec.append(inputArg.fmt);
    if (spec.back() == 's') {
        spec.back() = 'd';
    }
    // Only the conversion letter of a specification can be a 'd'.
    if (isUnsigned && spec.back() == 'd') {
        spec.back() = 'u';
    }
    PrintValueForPrintf<T>(args.dataArrays[index], args.dataTypes[index], spec, printfConfig);
}

void GetPrevStrForEachType(const DataArrayVec& args, InputArg& inputArg, PrintfConfig& printfConfig)
{
    WithElementType(args.dataTypes[inputArg.argIndex], [&](auto element, bool isUnsigned) {
        GetPrevStrByType<decltype(element)>(args, inputArg, printfConfig, isUnsigned);
    });
}

// Prints what is left of the format once no argument remains. With pending text (a record without
// decoded arguments) the pending text is taken back and the whole format printed unchanged;
// otherwise the rest from `index`, with "%%" reduced to "%".
void PrintValueForFmtRemain(std::string_view format, size_t index, const InputArg& inputArg, bool pending,
                            PrintfConfig& printfConfig)
{
    TextBuffer& out = printfConfig.text;
    if (pending && out.Size() > inputArg.prevStart) {
        out.Truncate(inputArg.prevStart);
        out.Append(format);
        return;
    }
    if (index >= format.size()) {
        return;
    }
    const std::string_view rest = format.substr(index);
    size_t done = 0;
    for (size_t percent = rest.find('%'); percent != std::string_view::npos; percent = rest.find('%', done)) {
        out.Append(rest.substr(done, percent + 1 - done));
        const bool pair = percent + 1 < rest.size() && rest[percent + 1] == '%';
        done = percent + (pair ? 2 : 1);
    }
    out.Append(rest.substr(done));
}

// Handles the conversion letter format[index] of the open conversion. Returns false when the record
// is finished.
bool GetPrevStr(std::string_view format, size_t index, const DataArrayVec& args, InputArg& inputArg,
                PrintfConfig& printfConfig)
{
    inputArg.fmt.push_back(format[index]);
    if (inputArg.argIndex == args.Count()) {
        PrintValueForFmtRemain(format, index + 1, inputArg, true, printfConfig);
        return false;
    }
    GetPrevStrForEachType(args, inputArg, printfConfig);
    ++inputArg.argIndex;
    if (inputArg.argIndex == args.Count()) {
        PrintValueForFmtRemain(format, index + 1, inputArg, false, printfConfig);
        return false;
    }
    inputArg.prevStart = printfConfig.text.Size();
    inputArg.inFormat = false;
    return true;
}

}  // namespace

DirThrowException::~DirThrowException() = default;

// ---- Reader ----

namespace {

// Opens the dump `path` for reading into `ifs` and returns its size. Refuses what is not a regular
// file and files of 2 GiB or more; throws dmlc::Error with the reason.
int64_t OpenDump(const std::string& path, std::ifstream& ifs)
{
    // A FIFO would hold the stream's open until some writer came: what the path names is looked at
    // first through a descriptor that does not wait.
    const int probe = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
        struct stat opened = {};
        const bool regular = fstat(probe, &opened) == 0 && S_ISREG(opened.st_mode);
        (void)close(probe);
        if (!regular) {
            LOG(FATAL) << path << " is not a regular file.";
        }
    }
    ifs.open(path, std::ios::in | std::ios::binary);
    CHECK(ifs.is_open()) << "file open failed:" << path;
    // A directory opens as a stream too, but has no size to read.
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        LOG(FATAL) << path << " is not a regular file.";
    }
    ifs.seekg(0, std::ios::end);
    const std::streamoff end = ifs.tellg();
    if (!ifs || end < 0) {
        LOG(FATAL) << "Cannot determine the size of " << path << ".";
    }
    // Offsets, lengths and counts of the workspace are 32-bit signed numbers.
    if (end > INT32_MAX) {
        LOG(FATAL) << path << " holds " << end << " bytes; print workspaces of 2 GiB or more are not supported.";
    }
    return static_cast<int64_t>(end);
}

}  // namespace

template <typename T>
DataArray<T> ReadBinaryFile(const std::string& path)
{
    std::ifstream ifs;
    const int64_t end = OpenDump(path, ifs);
    const size_t count = static_cast<size_t>(end) / sizeof(T);
    DataArray<T> result;
    result.data.reset(new T[count]);
    result.size = static_cast<int32_t>(count);
    ifs.seekg(0, std::ios::beg);
    const std::streamsize byteCount = static_cast<std::streamsize>(count * sizeof(T));
    if (count > 0 && !ifs.read(reinterpret_cast<char*>(result.data.get()), byteCount)) {
        LOG(FATAL) << "Failed to read the " << end << " bytes of " << path << ".";
    }
    return result;
}

WorkspaceWindow::WorkspaceWindow(const std::string& path, size_t windowBytes)
    : path_(path), windowBytes_(std::max<size_t>(windowBytes, 1))
{
    // Unbuffered: each load reads straight into the window.
    stream_.rdbuf()->pubsetbuf(nullptr, 0);
    fileSize_ = OpenDump(path, stream_);
    position_ = -1;
}

const unsigned char* WorkspaceWindow::Load(int64_t offset, int64_t count)
{
    CHECK(offset >= 0 && count >= 0 && offset + count <= fileSize_)
        << "bytes " << offset << " to " << offset + count << " lie outside the workspace";
    static const unsigned char NOTHING = 0;
    if (count == 0) {
        return &NOTHING;
    }
    const int64_t want = std::min(fileSize_ - offset, std::max(count, static_cast<int64_t>(windowBytes_)));
    // Bytes held from `offset` on stay and move to the front; the rest is read.
    const int64_t kept = offset >= base_ && offset < base_ + held_ ? base_ + held_ - offset : 0;
    std::unique_ptr<unsigned char[]> grown;
    unsigned char* target = data_.get();
    if (capacity_ < want) {
        grown.reset(new unsigned char[static_cast<size_t>(want)]);
        target = grown.get();
    }
    if (kept > 0) {
        std::memmove(target, data_.get() + (offset - base_), static_cast<size_t>(kept));
    }
    if (grown) {
        data_ = std::move(grown);
        capacity_ = want;
    }
    base_ = offset;
    held_ = 0;
    // The walk mostly goes on where the last load ended, and the stream is there already.
    if (offset + kept != position_) {
        stream_.seekg(static_cast<std::streamoff>(offset + kept), std::ios::beg);
    }
    position_ = -1;
    if (!stream_.read(reinterpret_cast<char*>(data_.get() + kept), static_cast<std::streamsize>(want - kept))) {
        LOG(FATAL) << "Failed to read the " << fileSize_ << " bytes of " << path_ << ".";
    }
    held_ = want;
    position_ = offset + want;
    return data_.get();
}

template <typename From, typename T>
DataArray<T> GenDiffDtype(const DataArray<From>& bytes)
{
    static_assert(sizeof(From) == 1, "views are built from the byte view");
    const size_t available = bytes.size > 0 ? static_cast<size_t>(bytes.size) : 0;
    const size_t count = available / sizeof(T);
    DataArray<T> view;
    view.data.reset(new T[count]);
    view.size = static_cast<int32_t>(count);
    if (count > 0) {
        const errno_t rc = memcpy_s(view.data.get(), count * sizeof(T), bytes.data.get(), count * sizeof(T));
        CHECK(rc == EOK) << "memcpy_s for a workspace view failed";
    }
    return view;
}

template DataArray<unsigned char> ReadBinaryFile<unsigned char>(const std::string&);
template DataArray<unsigned char> GenDiffDtype<unsigned char, unsigned char>(const DataArray<unsigned char>&);
template DataArray<signed char> GenDiffDtype<unsigned char, signed char>(const DataArray<unsigned char>&);
template DataArray<unsigned short> GenDiffDtype<unsigned char, unsigned short>(const DataArray<unsigned char>&);
template DataArray<short> GenDiffDtype<unsigned char, short>(const DataArray<unsigned char>&);
template DataArray<unsigned int> GenDiffDtype<unsigned char, unsigned int>(const DataArray<unsigned char>&);
template DataArray<int> GenDiffDtype<unsigned char, int>(const DataArray<unsigned char>&);
template DataArray<float> GenDiffDtype<unsigned char, float>(const DataArray<unsigned char>&);
template DataArray<unsigned long> GenDiffDtype<unsigned char, unsigned long>(const DataArray<unsigned char>&);
template DataArray<long> GenDiffDtype<unsigned char, long>(const DataArray<unsigned char>&);

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

void DealEachPrint(const WorkspaceData& workspace, int64_t offset, int64_t slotEnd, PrintfConfig& printfConfig)
{
    ++printfConfig.records;
    const int64_t fileSize = FileSize(workspace);
    const int64_t limit = std::min(slotEnd, fileSize);
    const char* beyond = fileSize < slotEnd ? "the end of the workspace" : "the end of its slot";
    if (offset < 0 || offset + EACH_PRINT_HEAD_BYTES > limit) {
        printfConfig.errorMessage = RecordName(offset) + ": its print head runs past " + beyond + ".";
        return;
    }
    if (UnitAt(workspace, offset) != MAGIC_WORD_FOR_PRINT_HEAD) {
        printfConfig.errorMessage = "Not a valid print head for printf.";
        return;
    }
    const int64_t headWord = offset / ONE_BYTE_BIT_LEN;
    const int stringLength = WordField(workspace, headWord + STRING_LENGTH_OFFSET);
    const int argsNum = WordField(workspace, headWord + ARGS_LENGTH_OFFSET);
    if (stringLength < 0) {
        printfConfig.errorMessage =
            RecordName(offset) + " declares a negative format string length " + std::to_string(stringLength) + ".";
        return;
    }
    // The format string is taken as long as the head says, also when it reaches into the slots
    // after its own: only the end of the file bounds it.
    if (headWord * ONE_BYTE_BIT_LEN + EACH_PRINT_HEAD_BYTES + stringLength > fileSize) {
        printfConfig.errorMessage = RecordName(offset) + ": its format string of " + std::to_string(stringLength) +
                                    " bytes runs past the end of the workspace.";
        return;
    }
    // The record's head, format string and argument blocks are held at once, so that the views taken
    // of them stay valid while it is rendered.
    const int64_t formatEnd = headWord * ONE_BYTE_BIT_LEN + EACH_PRINT_HEAD_BYTES + stringLength;
    (void)BytesOf(workspace, offset, std::max(limit, formatEnd) - offset);
    int64_t cursor = offset + EACH_PRINT_HEAD_BYTES + CeilDiv(stringLength, ONE_BLK_SIZE) * ONE_BLK_SIZE;
    DataArrayVec& args = printfConfig.scratch.args;
    args.Clear();
    // Every argument block takes at least its head, so the slot bounds how many can be decoded. A
    // negative count decodes none; the renderer's warning then carries it as the unsigned number
    // it is handed.
    const int64_t room = std::max<int64_t>(0, (limit - cursor) / EACH_PRINT_HEAD_BYTES);
    args.dataArrays.reserve(static_cast<size_t>(std::clamp<int64_t>(argsNum, 0, room)));
    args.dataTypes.reserve(args.dataArrays.capacity());
    for (int i = 0; i < argsNum; ++i) {
        if (!DealEachPrintFor(workspace, cursor, limit, beyond, offset, i, args, printfConfig)) {
            break;
        }
    }
    CombineStrData(GenFinalString(headWord, stringLength, workspace), args,
                   static_cast<unsigned int>(argsNum), printfConfig);
}

// ---- Renderer ----

void CombineStrData(std::string_view format, const DataArrayVec& args, unsigned int argsLength,
                    PrintfConfig& printfConfig)
{
    InputArg& inputArg = printfConfig.scratch.inputArg;
    TextBuffer& out = printfConfig.text;
    inputArg.Reset(out.Size());
    std::string warned;
    if (argsLength > args.Count()) {
        warned = "warning: discard " + std::to_string(argsLength - args.Count()) + " args,";
        warned.append(format);
        format = warned;
    }
    // Literal text goes into the text as it is met, in runs up to the next '%'.
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (!inputArg.inFormat && c != '%') {
            const size_t next = std::min(format.find('%', i), format.size());
            out.Append(format.substr(i, next - i));
            i = next - 1;
        } else if (!inputArg.inFormat) {
            inputArg.inFormat = true;
            inputArg.fmt.clear();
        } else if (c == '%') {
            out.Append("%");
            inputArg.inFormat = false;
        } else if (Contains(CONVERSION_CHARS, c)) {
            if (!GetPrevStr(format, i, args, inputArg, printfConfig)) {
                break;
            }
        } else if (Contains(FLAG_CHARS, c) || Contains(WIDTH_PRECISION_CHARS, c)) {
            inputArg.fmt.push_back(c);
        }
    }
    printfConfig.written += out.Size() - inputArg.recordStart;
    if (!printfConfig.bufferText || out.Size() >= printfConfig.textPieceBytes) {
        FlushText(printfConfig);
    }
}

std::string FormatReplace(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty()) {
        return text;
    }
    // Built anew rather than replaced in place, so that a text full of matches stays linear.
    std::string result;
    result.reserve(text.size());
    size_t done = 0;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, done)) {
        result.append(text, done, pos - done).append(to);
        done = pos + from.size();
    }
    return result.append(text, done, std::string::npos);
}

float Half2float(unsigned short bits)
{
    const uint32_t h = bits;
    const uint32_t sign = (h & static_cast<uint32_t>(SIGN_BITS)) << SHIFT_SIGN;
    const uint32_t exponentBits = h & static_cast<uint32_t>(EXPONENT_BITS16);
    const uint32_t exponent = exponentBits == 0 ? 0u : (exponentBits + static_cast<uint32_t>(BIAS)) << SHIFT;
    const uint32_t fraction = (h & static_cast<uint32_t>(FRACTION_BITS)) << SHIFT;
    const uint32_t pattern = sign | exponent | fraction;
    float value = 0.0f;
    std::memcpy(&value, &pattern, sizeof(value));
    return value;
}

// ---- Driver ----

namespace {

void WriteText(std::string_view text, PrintfConfig& printfConfig)
{
    if (text.empty()) {
        return;
    }
    if (printfConfig.isPrintfToScreen) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (printfConfig.printfFile != nullptr) {
        printfConfig.printfFile->write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

}  // namespace

void PrintWithConfig(std::string_view text, PrintfConfig& printfConfig)
{
    printfConfig.written += text.size();
    if (!printfConfig.bufferText) {
        WriteText(text, printfConfig);
        return;
    }
    printfConfig.text.Append(text);
    if (printfConfig.text.Size() >= printfConfig.textPieceBytes) {
        FlushText(printfConfig);
    }
}

void FlushText(PrintfConfig& printfConfig)
{
    WriteText(printfConfig.text.View(), printfConfig);
    printfConfig.text.Clear();
}

char* TextBuffer::Grow(size_t n)
{
    const size_t capacity = std::max(size_ + n, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) {
        std::memcpy(grown.get(), data_.get(), size_);
    }
    data_ = std::move(grown);
    capacity_ = capacity;
    return data_.get() + size_;
}

namespace {

// Decodes `count` records (none when count is 0 or less), the first at byte `first`, one slot
// after another; each record's arguments are kept inside its slot. The positions follow the
// counts of the core head even where they leave the region; a position outside the file is
// reported and ends the walk, since every later one lies further out.
void DecodeSlots(const WorkspaceData& workspace, int64_t first, int64_t count, int slotSize,
                 PrintfConfig& printfConfig)
{
    const int64_t fileSize = FileSize(workspace);
    for (int64_t k = 0; k < count; ++k) {
        const int64_t offset = first + k * slotSize;
        if (offset < 0) {
            printfConfig.errorMessage = RecordName(offset) + " lies before the start of the workspace.";
            return;
        }
        if (offset + EACH_PRINT_HEAD_BYTES > fileSize) {
            printfConfig.errorMessage = RecordName(offset) + " lies past the end of the workspace (" +
                                        std::to_string(fileSize) + " bytes).";
            return;
        }
        DealEachPrint(workspace, offset, offset + slotSize, printfConfig);
    }
}

std::string CoreName(int64_t coreOffset) { return "Core region at byte " + std::to_string(coreOffset); }

}  // namespace

bool HasCoreHeadMagic(const WorkspaceData& workspace)
{
    return FileSize(workspace) >= TWO_TIMES && UnitAt(workspace, 0) == MAGIC_WORD_FOR_CORE_HEAD;
}

void StartAnalysis(const WorkspaceData& workspace, PrintfConfig& printfConfig)
{
    const int64_t fileSize = FileSize(workspace);
    if (fileSize < PRINT_CORE_HEAD_BYTES) {
        printfConfig.errorMessage = "The workspace holds " + std::to_string(fileSize) +
                                    " bytes, less than one 64-byte core head.";
        return;
    }
    const int regionSize = WordField(workspace, EACH_CORE_BYTES_LENGTH_OFFSET);
    const int slotSize = WordField(workspace, SINGLE_PRINT_MAX_LENGTH_OFFSET);
    if (regionSize < PRINT_CORE_HEAD_BYTES) {
        printfConfig.errorMessage = "Invalid core region size " + std::to_string(regionSize) +
                                    " in the first core head: a region must hold its 64-byte core head.";
        return;
    }
    if (slotSize <= 0) {
        printfConfig.errorMessage =
            "Invalid record slot size " + std::to_string(slotSize) + " in the first core head: it must be positive.";
        return;
    }
    // Heads are runs of 64-bit words, so every region, slot and record starts on a word. A layout
    // that breaks this cannot come from a device, and its fields would be read from the wrong bytes.
    if (regionSize % ONE_BYTE_BIT_LEN != 0 || slotSize % ONE_BYTE_BIT_LEN != 0) {
        printfConfig.errorMessage = "Invalid layout in the first core head: region size " +
                                    std::to_string(regionSize) + " and slot size " + std::to_string(slotSize) +
                                    " must be multiples of 8.";
        return;
    }
    const int lengthInfo[2] = {regionSize, slotSize};
    for (int64_t start = 0; start < fileSize && printfConfig.errorMessage.empty(); start += regionSize) {
        // A tail of the file too short for a core head holds no record (records follow the head); a
        // dump whose size is not a multiple of the region size ends in such a tail.
        if (start + PRINT_CORE_HEAD_BYTES > fileSize) {
            break;
        }
        const int64_t word = start / ONE_BYTE_BIT_LEN;
        const int discardCount = WordField(workspace, word + DISCARD_PRINT_COUNT_OFFSET);
        const int printCount = WordField(workspace, word + PRINT_COUNT_OFFSET);
        if (printCount <= 0) {
            continue;
        }
        const PrintfRegion region{static_cast<uint64_t>(start / regionSize), printfConfig.written, 0,
                                  printfConfig.records};
        if (discardCount > 0) {
            DealPrintfWithDiscard(workspace, start, lengthInfo, printfConfig);
        } else {
            // Nothing was discarded, so the records fill the slots from the first one. A count beyond
            // the region's slots names positions past the region, which are decoded as long as they
            // lie in the file.
            DecodeSlots(workspace, start + PRINT_CORE_HEAD_BYTES, printCount, slotSize, printfConfig);
        }
        printfConfig.regions.regions.push_back({region.region, region.start, printfConfig.written - region.start,
                                                printfConfig.records - region.records});
    }
    printfConfig.regions.bytes = printfConfig.written;
}

namespace {
thread_local PrintfRegions t_lastRegions;
}  // namespace

const PrintfRegions& LastPrintfRegions() { return t_lastRegions; }

void DealPrintfWithDiscard(const WorkspaceData& workspace, int64_t coreOffset, const int* lengthInfo,
                           PrintfConfig& printfConfig)
{
    const int regionSize = lengthInfo[0];
    const int slotSize = lengthInfo[1];
    const int64_t base = coreOffset + PRINT_CORE_HEAD_BYTES;
    const int64_t word = coreOffset / ONE_BYTE_BIT_LEN;
    const int discardCount = WordField(workspace, word + DISCARD_PRINT_COUNT_OFFSET);
    const int firstPrintOffset = WordField(workspace, word + FIRST_PRINT_OFFSET_OFFSET);
    const int lastPrintOffset = WordField(workspace, word + LAST_PRINT_OFFSET_OFFSET);
    const int printCount = WordField(workspace, word + PRINT_COUNT_OFFSET);
    const int64_t needPrintNum = static_cast<int64_t>(printCount) - discardCount;

    if (firstPrintOffset != lastPrintOffset) {
        if (needPrintNum == 1) {
            DecodeSlots(workspace, base, 1, slotSize, printfConfig);
        } else {
            printfConfig.errorMessage = "Can only print 1 statement, check data value is correct!";
        }
        return;
    }
    // The ring wrapped: the oldest record held is at the last print offset; the slots from there to
    // the end of the region come first, then those before it. The counts are the plain integer
    // quotients also for an offset outside the record area (a negative count decodes nothing);
    // the positions they name are checked against the file as they are decoded.
    const int64_t endPrintCount =
        (static_cast<int64_t>(regionSize) - lastPrintOffset - PRINT_CORE_HEAD_BYTES) / slotSize;
    const int64_t startPrintCount = static_cast<int64_t>(lastPrintOffset) / slotSize;
    if (endPrintCount + startPrintCount != needPrintNum) {
        printfConfig.errorMessage = "end_print_count + start_print_count is not equal to need_print_num!";
        return;
    }
    if (lastPrintOffset % ONE_BYTE_BIT_LEN != 0) {
        printfConfig.errorMessage = CoreName(coreOffset) + " has its last print offset " +
                                    std::to_string(lastPrintOffset) + ", which is not a multiple of 8.";
        return;
    }
    DecodeSlots(workspace, base + lastPrintOffset, endPrintCount, slotSize, printfConfig);
    DecodeSlots(workspace, base, startPrintCount, slotSize, printfConfig);
}

std::string MkdirFailureReason(int err)
{
    switch (err) {
        case EACCES:
            return " : No permission to create ";
        case ENOSPC:
            return " : No space left to create ";
        default:
            return " : Failed to create ";
    }
}

bool TryMkdir(const std::string& path)
{
    if (mkdir(path.c_str(), 0775) == 0) {
        return true;
    }
    const int err = errno;
    if (err == EEXIST) {
        return true;
    }
    const DirThrowException failure(MkdirFailureReason(err), path);
    LOG(FATAL) << failure.GetErrMsg();
    return false;
}

bool MakeDirectories(const std::string& path)
{
    // Mostly the directory is there already (every analysis of a case after its first): one call
    // tells. Any answer but "exists" or "made" walks the path as below, which reports the failure.
    if (mkdir(path.c_str(), 0775) == 0 || errno == EEXIST) {
        return true;
    }
    // Each missing component in turn, from the root: the text must land in the directory asked for,
    // not in the first one of its missing parents.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0775) != 0 && errno != EEXIST) {
            const DirThrowException failure(MkdirFailureReason(errno), path);
            LOG(FATAL) << failure.GetErrMsg();
        }
    }
    return TryMkdir(path);
}

std::string ResolveOutputDirectory(const std::string& path)
{
    if (path.empty()) {
        return "";
    }
    char resolved[PATH_MAX + 1] = {};
    if (realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    // What realpath leaves in the buffer on failure differs between C libraries, so the missing
    // part is found here: the longest prefix that resolves, followed by the components after it as
    // written.
    std::string absolute = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX + 1] = {};
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            return path;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    std::string prefix = "/";
    bool missing = false;
    size_t pos = 0;
    while (pos < absolute.size()) {
        const size_t slash = std::min(absolute.find('/', pos), absolute.size());
        const std::string component = absolute.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty() || (missing && component == ".")) {
            continue;
        }
        const std::string candidate = (prefix == "/" ? prefix : prefix + "/") + component;
        if (missing || realpath(candidate.c_str(), resolved) == nullptr) {
            missing = true;
            prefix = candidate;
        } else {
            prefix = resolved;
        }
    }
    return prefix;
}

std::string PrintfTextPath(const std::string& directory, const std::string& kernelName)
{
    return directory + "/" + kernelName + ".txt";
}

}  // namespace qel_profiling

using qel_profiling::PrintfConfig;
using qel_profiling::WorkspaceData;

void PrintAnalysisValue(const std::string& kernelName, const std::string& printfFilePath, bool isPrintfToScreen)
{
    PrintfConfig printfConfig(isPrintfToScreen, printfFilePath);
    qel_profiling::t_lastRegions = qel_profiling::PrintfRegions();
    const bool toFile = printfFilePath != "null";
    std::string directory;
    if (toFile) {
        directory = qel_profiling::ResolveOutputDirectory(printfFilePath);
        qel_profiling::MakeDirectories(directory);
        printfConfig.printfFilePath = directory;
    }

    const std::string dumpPath = kernelName + qel_profiling::PRINT_DUMP_SUFFIX;
    WorkspaceData workspace;
    // The dump is read through a window as the walk moves on, not held whole: it is copied once into
    // memory that is used again and again, and its size does not add to the memory the analysis
    // takes.
    workspace.window = std::make_unique<qel_profiling::WorkspaceWindow>(dumpPath, qel_profiling::PRINTF_DUMP_WINDOW_BYTES);
    workspace.window->SetWindowBytes(std::clamp(static_cast<size_t>(workspace.window->FileSize()) / 32,
                                                qel_profiling::PRINTF_DUMP_WINDOW_MIN_BYTES,
                                                qel_profiling::PRINTF_DUMP_WINDOW_BYTES));
    if (!qel_profiling::HasCoreHeadMagic(workspace)) {
        workspace.window.reset();
        LOG(FATAL) << "Not a valid workspace for printf.";
    }
    // Text is collected and written in large pieces; what was collected before a failure is still
    // written, as it would have been piece by piece.
    printfConfig.bufferText = true;
    printfConfig.textPieceBytes =
        std::clamp(static_cast<size_t>(workspace.window->FileSize()) / 8, qel_profiling::PRINTF_TEXT_PIECE_MIN_BYTES,
                   qel_profiling::PRINTF_TEXT_BUFFER_BYTES);
    printfConfig.text.Reserve(printfConfig.textPieceBytes + qel_profiling::PRINTF_VALUE_BUFFER_BYTES);
    auto analyse = [&]() {
        try {
            qel_profiling::StartAnalysis(workspace, printfConfig);
        } catch (...) {
            qel_profiling::FlushText(printfConfig);
            throw;
        }
        qel_profiling::FlushText(printfConfig);
    };

    if (toFile) {
        printfConfig.printfFilePath = qel_profiling::PrintfTextPath(directory, kernelName);
        // A text file that cannot be written fails the analysis, so that the dump, the only other
        // copy of the device's output, is kept. The text is derived from the dump, which stays until
        // the analysis has succeeded, so the file is truncated and written in place: an analysis
        // that is killed or fails leaves a dump from which the next one makes the whole text, and
        // the previous text, of the run before, has no use then. Writing beside and renaming over
        // it cost a tenth of a small analysis. The text of a failed analysis is kept up to the
        // failure.
        qel_profiling::AtomicFile file;
        std::string fileError;
        if (file.OpenInPlace(printfConfig.printfFilePath)) {
            std::ostream out(file.Buffer());
            printfConfig.printfFile = &out;
            analyse();
            printfConfig.printfFile = nullptr;
            if (!out.flush() || !file.Commit()) {
                fileError = "failed to write the printf text file " + printfConfig.printfFilePath + ".";
            }
        } else {
            fileError = "cannot open the printf text file " + printfConfig.printfFilePath + " for writing (" +
                        std::strerror(errno) + ").";
            analyse();
        }
        if (!fileError.empty()) {
            printfConfig.errorMessage = fileError;
        }
    } else {
        analyse();
    }
    if (isPrintfToScreen) {
        std::cout.flush();
    }
    qel_profiling::t_lastRegions = std::move(printfConfig.regions);

    workspace.window.reset();
    CHECK(printfConfig.errorMessage == "") << "Analysis printf failed: " << printfConfig.errorMessage;
    std::remove(dumpPath.c_str());
}

int PrintAnalysisValueForPython(const char* kernelName, const char* printfFilePath, bool isPrintfToScreen)
{
    return dmlc::RunCatchingFatal(
        [&]() {
            CHECK(kernelName != nullptr) << "PrintAnalysisValueForPython needs a kernel name";
            CHECK(printfFilePath != nullptr) << "PrintAnalysisValueForPython needs an output directory or \"null\"";
            PrintAnalysisValue(kernelName, printfFilePath, isPrintfToScreen);
        },
        true);
}
