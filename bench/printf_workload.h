// The printf benchmark's workload: a deterministic sequence of device printf records, written into a
// print workspace image by this file's own small encoder, and the same records rendered directly,
// as a user would without the analysis: with snprintf, and with a std::to_chars loop writing straight
// into the output buffer (the two floors that the analysis is compared with).
//
// The encoder is independent of the analysis it feeds: it writes the workspace layout of the SDK's
// ABI header byte by byte (little-endian 64-bit head words, strings and argument data padded). Every region is
// filled with whole slots and nothing is discarded, so the analysis walks each region in slot order.
//
// The formats use only conversions whose text is fixed by the printf mini-language for the values
// chosen here (32-bit ranges for every integer conversion, normal half values), so the floor can
// print the exact text the analysis prints without implementing that language.
#ifndef QEL_BENCH_PRINTF_WORKLOAD_H_
#define QEL_BENCH_PRINTF_WORKLOAD_H_

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "qel_sim/kernel_abi.h"

namespace qel_bench {

// The layout and the argument type codes (the analysis's own order, not the case dtype codes) are
// the SDK's, which the device's writer uses too.
constexpr uint32_t CORE_HEAD_BYTES = QEL_SIM_PRINT_CORE_HEAD_BYTES;
constexpr uint32_t HEAD_BYTES = QEL_SIM_PRINT_HEAD_BYTES;
constexpr uint32_t PAD = QEL_SIM_PRINT_PAD_BYTES;

inline uint32_t Padded(uint32_t n) { return (n + PAD - 1) / PAD * PAD; }

// One argument: its element code and its elements' raw little-endian bytes.
struct Argument {
    uint64_t code = 0;
    std::vector<uint8_t> bytes;
};

struct Record {
    std::string format;
    std::vector<Argument> args;
};

// The layout of one benchmark workspace.
struct Shape {
    uint32_t cores = 48;
    uint32_t regionBytes = 1u << 20;
    uint32_t slotBytes = 256;

    uint32_t SlotsPerCore() const { return (regionBytes - CORE_HEAD_BYTES) / slotBytes; }
    uint64_t TotalBytes() const { return static_cast<uint64_t>(cores) * regionBytes; }
    uint64_t Records() const { return static_cast<uint64_t>(cores) * SlotsPerCore(); }
};

// splitmix64: a fixed sequence per (core, slot), so every program regenerates the same values.
class Random {
public:
    Random(uint32_t core, uint32_t slot) : state_((static_cast<uint64_t>(core) << 32) ^ slot ^ 0x9E3779B97F4A7C15ull) {}
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    uint64_t state_;
};

template <typename T>
void Append(Argument* arg, T value)
{
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    arg->bytes.insert(arg->bytes.end(), raw, raw + sizeof(T));
}

template <typename T>
T Element(const Argument& arg, size_t i)
{
    T value;
    std::memcpy(&value, arg.bytes.data() + i * sizeof(T), sizeof(T));
    return value;
}

// A normal binary16 value (exponent field 1 to 30), as its bit pattern.
inline uint16_t RandomHalf(Random* rnd)
{
    uint64_t r = rnd->Next();
    uint16_t sign = static_cast<uint16_t>((r & 1u) << 15);
    uint16_t exponent = static_cast<uint16_t>(1 + (r >> 1) % 30);
    uint16_t fraction = static_cast<uint16_t>((r >> 8) & 0x3ff);
    return static_cast<uint16_t>(sign | (exponent << 10) | fraction);
}

// Exact for the normal values RandomHalf makes.
inline float HalfToFloat(uint16_t h)
{
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = ((static_cast<uint32_t>(h & 0x7c00u) >> 10) + 112u) << 23;
    uint32_t fraction = static_cast<uint32_t>(h & 0x3ffu) << 13;
    uint32_t bits = sign | exponent | fraction;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// The record of one slot. Four kinds rotate; each fits a 256-byte slot (the largest fills it).
inline Record MakeRecord(uint32_t core, uint32_t slot)
{
    Random rnd(core, slot);
    Record rec;
    Argument a;
    Argument b;
    switch (slot % 4) {
        case 0:
            rec.format = "blk %d i32 %d\n";
            a.code = QEL_SIM_PRINT_I32;
            Append<int32_t>(&a, static_cast<int32_t>(core));
            b.code = QEL_SIM_PRINT_I32 + 10;  // the codes 10 to 19 name the same element types
            for (int i = 0; i < 24; ++i) {
                Append<int32_t>(&b, static_cast<int32_t>(static_cast<uint32_t>(rnd.Next())));
            }
            break;
        case 1:
            rec.format = "fp32 %.3f i16 %d\n";
            a.code = QEL_SIM_PRINT_F32;
            for (int i = 0; i < 12; ++i) {
                Append<float>(&a, static_cast<float>(static_cast<int64_t>(rnd.Next() % 2000001) - 1000000) / 64.0f);
            }
            b.code = QEL_SIM_PRINT_I16;
            for (int i = 0; i < 16; ++i) {
                Append<int16_t>(&b, static_cast<int16_t>(static_cast<uint16_t>(rnd.Next())));
            }
            break;
        case 2:
            rec.format = "u64 %x f16 %f\n";
            a.code = QEL_SIM_PRINT_U64;
            for (int i = 0; i < 4; ++i) {
                Append<uint64_t>(&a, rnd.Next() & 0xffffffffu);
            }
            b.code = QEL_SIM_PRINT_F16;
            for (int i = 0; i < 16; ++i) {
                Append<uint16_t>(&b, RandomHalf(&rnd));
            }
            break;
        default:
            rec.format = "u8 %d i64 %d\n";
            a.code = QEL_SIM_PRINT_U8;
            for (int i = 0; i < 16; ++i) {
                Append<uint8_t>(&a, static_cast<uint8_t>(rnd.Next()));
            }
            b.code = QEL_SIM_PRINT_I64;
            for (int i = 0; i < 4; ++i) {
                Append<int64_t>(&b, static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(rnd.Next()))));
            }
            break;
    }
    rec.args.push_back(std::move(a));
    rec.args.push_back(std::move(b));
    return rec;
}

inline void PutWord(uint8_t* head, int word, uint64_t value) { std::memcpy(head + 8 * word, &value, sizeof(value)); }

// Bytes one record takes in its slot.
inline uint32_t EncodedBytes(const Record& rec)
{
    uint32_t n = HEAD_BYTES + Padded(static_cast<uint32_t>(rec.format.size()));
    for (const Argument& arg : rec.args) {
        n += HEAD_BYTES + Padded(static_cast<uint32_t>(arg.bytes.size()));
    }
    return n;
}

// Writes one record at `at`, which has room for EncodedBytes(rec) bytes (filler stays as it is).
inline void EncodeRecord(const Record& rec, uint8_t* at)
{
    PutWord(at, QEL_SIM_PRINT_RECORD_WORD_MAGIC, QEL_SIM_PRINT_RECORD_MAGIC);
    PutWord(at, QEL_SIM_PRINT_RECORD_WORD_FORMAT_BYTES, rec.format.size());
    PutWord(at, QEL_SIM_PRINT_RECORD_WORD_ARG_COUNT, rec.args.size());
    uint8_t* p = at + HEAD_BYTES;
    std::memcpy(p, rec.format.data(), rec.format.size());
    p += Padded(static_cast<uint32_t>(rec.format.size()));
    for (const Argument& arg : rec.args) {
        PutWord(p, QEL_SIM_PRINT_ARG_WORD_TYPE, arg.code);
        PutWord(p, QEL_SIM_PRINT_ARG_WORD_DATA_BYTES, arg.bytes.size());
        PutWord(p, QEL_SIM_PRINT_ARG_WORD_TAG, QEL_SIM_PRINT_ARG_TAG);
        p += HEAD_BYTES;
        if (!arg.bytes.empty()) {
            std::memcpy(p, arg.bytes.data(), arg.bytes.size());
        }
        p += Padded(static_cast<uint32_t>(arg.bytes.size()));
    }
}

// The whole workspace image: every slot of every region holds a record. Returns an empty image when
// a record would not fit its slot.
inline std::vector<uint8_t> EncodeWorkspace(const Shape& shape)
{
    std::vector<uint8_t> image(shape.TotalBytes(), 0);
    const uint32_t slots = shape.SlotsPerCore();
    for (uint32_t core = 0; core < shape.cores; ++core) {
        uint8_t* region = image.data() + static_cast<uint64_t>(core) * shape.regionBytes;
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_MAGIC, QEL_SIM_PRINT_CORE_MAGIC);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_REGION_BYTES, shape.regionBytes);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_DISCARDED, 0);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_SLOT_BYTES, shape.slotBytes);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_FIRST_OFFSET, 0);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_LAST_OFFSET, 0);
        PutWord(region, QEL_SIM_PRINT_CORE_WORD_PRINTED, slots);
        for (uint32_t slot = 0; slot < slots; ++slot) {
            Record rec = MakeRecord(core, slot);
            if (EncodedBytes(rec) > shape.slotBytes) {
                return {};
            }
            EncodeRecord(rec, region + CORE_HEAD_BYTES + static_cast<uint64_t>(slot) * shape.slotBytes);
        }
    }
    return image;
}

// The floor: the text of one record, produced with nothing but snprintf into `out`. Each conversion
// of the format prints all values of its argument separated by single blanks.
class FloorRenderer {
public:
    void Render(const Record& rec, std::string* out)
    {
        size_t argIndex = 0;
        const std::string& f = rec.format;
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '%') {
                out->push_back(f[i]);
                continue;
            }
            size_t j = i + 1;
            while (j < f.size() && std::strchr("dfx", f[j]) == nullptr) {
                ++j;
            }
            std::string spec = f.substr(i, j - i + 1);
            RenderArgument(rec.args[argIndex++], spec, out);
            i = j;
        }
    }

private:
    template <typename V>
    void Put(const char* spec, V value, std::string* out, bool first)
    {
        if (!first) {
            out->push_back(' ');
        }
        int n = std::snprintf(buffer_, sizeof(buffer_), spec, value);
        out->append(buffer_, static_cast<size_t>(n));
    }

    void RenderArgument(const Argument& arg, const std::string& spec, std::string* out)
    {
        const char* s = spec.c_str();
        switch (arg.code % 10) {
            case QEL_SIM_PRINT_I32:
                for (size_t i = 0; i < arg.bytes.size() / 4; ++i) Put(s, Element<int32_t>(arg, i), out, i == 0);
                break;
            case QEL_SIM_PRINT_F32:
                for (size_t i = 0; i < arg.bytes.size() / 4; ++i)
                    Put(s, static_cast<double>(Element<float>(arg, i)), out, i == 0);
                break;
            case QEL_SIM_PRINT_I16:
                for (size_t i = 0; i < arg.bytes.size() / 2; ++i)
                    Put(s, static_cast<int>(Element<int16_t>(arg, i)), out, i == 0);
                break;
            case QEL_SIM_PRINT_U64:
                for (size_t i = 0; i < arg.bytes.size() / 8; ++i)
                    Put(s, static_cast<unsigned>(Element<uint64_t>(arg, i)), out, i == 0);
                break;
            case QEL_SIM_PRINT_F16:
                for (size_t i = 0; i < arg.bytes.size() / 2; ++i)
                    Put(s, static_cast<double>(HalfToFloat(Element<uint16_t>(arg, i))), out, i == 0);
                break;
            case QEL_SIM_PRINT_U8:  // "%d" of an unsigned element prints as "%u"
                for (size_t i = 0; i < arg.bytes.size(); ++i)
                    Put("%u", static_cast<unsigned>(Element<uint8_t>(arg, i)), out, i == 0);
                break;
            case QEL_SIM_PRINT_I64:
                for (size_t i = 0; i < arg.bytes.size() / 8; ++i)
                    Put(s, static_cast<int>(Element<int64_t>(arg, i)), out, i == 0);
                break;
            default:
                break;
        }
    }

    char buffer_[64] = {};
};

// The to_chars floor: the same text as FloorRenderer, each value converted with std::to_chars straight
// into the caller's buffer, no intermediate string. A conversion is '%', an optional ".N", a letter.
class CharsRenderer {
public:
    // The most bytes Render writes for `rec`.
    static size_t MaxBytes(const Record& rec)
    {
        size_t n = rec.format.size();
        for (const Argument& arg : rec.args) {
            n += arg.bytes.size() * VALUE_BYTES;
        }
        return n;
    }

    // Writes the text of `rec` at `at`, which has room for MaxBytes(rec) bytes; returns its end.
    static char* Render(const Record& rec, char* at)
    {
        size_t argIndex = 0;
        const std::string& f = rec.format;
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '%') {
                *at++ = f[i];
                continue;
            }
            int precision = 6;
            size_t j = i + 1;
            if (j < f.size() && f[j] == '.') {
                precision = 0;
                for (++j; j < f.size() && f[j] >= '0' && f[j] <= '9'; ++j) {
                    precision = precision * 10 + (f[j] - '0');
                }
            }
            at = RenderArgument(rec.args[argIndex++], j < f.size() ? f[j] : 'd', precision, at);
            i = j;
        }
        return at;
    }

private:
    // Room for one value of any element and its blank (a float's fixed text is at most 39 digits, a
    // sign, a point and the precision); every element is at least a byte, so the argument's bytes
    // times this bound its text.
    static constexpr size_t VALUE_BYTES = 72;

    template <typename V>
    static char* Put(char* at, V value, char conversion, int precision)
    {
        if constexpr (std::is_floating_point_v<V>) {
            return std::to_chars(at, at + VALUE_BYTES, value, std::chars_format::fixed, precision).ptr;
        } else {
            return std::to_chars(at, at + VALUE_BYTES, value, conversion == 'x' ? 16 : 10).ptr;
        }
    }

    template <typename E, typename V>
    static char* PutAll(const Argument& arg, char conversion, int precision, char* at, V (*widen)(E))
    {
        const size_t n = arg.bytes.size() / sizeof(E);
        for (size_t i = 0; i < n; ++i) {
            if (i != 0) {
                *at++ = ' ';
            }
            at = Put(at, widen(Element<E>(arg, i)), conversion, precision);
        }
        return at;
    }

    static char* RenderArgument(const Argument& arg, char conversion, int precision, char* at)
    {
        switch (arg.code % 10) {
            case QEL_SIM_PRINT_I32:
                return PutAll<int32_t>(arg, conversion, precision, at, +[](int32_t v) { return v; });
            case QEL_SIM_PRINT_F32:
                return PutAll<float>(arg, conversion, precision, at, +[](float v) { return static_cast<double>(v); });
            case QEL_SIM_PRINT_I16:
                return PutAll<int16_t>(arg, conversion, precision, at, +[](int16_t v) { return static_cast<int>(v); });
            case QEL_SIM_PRINT_U64:
                return PutAll<uint64_t>(arg, conversion, precision, at,
                                        +[](uint64_t v) { return static_cast<unsigned>(v); });
            case QEL_SIM_PRINT_F16:
                return PutAll<uint16_t>(arg, conversion, precision, at,
                                        +[](uint16_t v) { return static_cast<double>(HalfToFloat(v)); });
            case QEL_SIM_PRINT_U8:
                return PutAll<uint8_t>(arg, conversion, precision, at,
                                       +[](uint8_t v) { return static_cast<unsigned>(v); });
            case QEL_SIM_PRINT_I64:
                return PutAll<int64_t>(arg, conversion, precision, at, +[](int64_t v) { return static_cast<int>(v); });
            default:
                return at;
        }
    }
};

}  // namespace qel_bench

#endif  // QEL_BENCH_PRINTF_WORKLOAD_H_
