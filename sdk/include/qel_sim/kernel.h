// The kernel-side SDK of the simulated device: what a kernel source includes to know which block it
// is, to wait for the other blocks, to end with an error, to printf into its print workspace, to
// compute with binary16 values, to time its phases and to update shared memory atomically
// (qel_sim/atomic.h).
// Header-only; the work is done by the device runtime's C functions (qel_sim/kernel_abi.h).
//
//   QEL_KERNEL void add(uint8_t* x, uint8_t* y, uint8_t* z, uint64_t packedScalars) { ... }
//   QEL_KERNEL_PARAMS(add);
//
// A kernel takes one 8-byte parameter (a pointer or a 64-bit integer) per argument-block slot.
// Every block of a launch runs the function on its own thread, at the same time as the others.
#ifndef QEL_SIM_KERNEL_H_
#define QEL_SIM_KERNEL_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qel_sim/atomic.h"
#include "qel_sim/kernel_abi.h"

#define QEL_KERNEL extern "C" __attribute__((visibility("default")))

// Declares how many parameters the kernel `name` takes, written after its definition:
//
//   QEL_KERNEL void hist(uint8_t* x, uint8_t* bins, uint64_t n) { ... }
//   QEL_KERNEL_PARAMS(hist);
//
// The count comes from the function's type. It is exported as the read-only 4-byte constant
// `qel_sim_param_count_<name>` (QEL_SIM_PARAM_COUNT_SYMBOL of qel_sim/kernel_abi.h), so the runtime compares it with the argument block at launch and a
// tool reads it from the object's dynamic symbols without loading it. Every parameter must take one
// whole slot: a pointer or a 64-bit integer (a double or a struct would be passed in other registers
// than the slot's bits and receive something else).
#define QEL_KERNEL_PARAMS(name)                                                                      \
    extern "C" __attribute__((visibility("default"), used QEL_SIM_DETAIL_UNINSTRUMENTED)) const uint32_t \
        QEL_SIM_PARAM_COUNT_SYMBOL(name) = ::qel_sim::detail::KernelParams<decltype(name)>::count

// Keeps the constant at its 4 bytes under clang's AddressSanitizer, which otherwise pads globals
// with a red zone that counts into the symbol's size (GCC leaves constants of this kind alone).
#if defined(__clang__)
#define QEL_SIM_DETAIL_UNINSTRUMENTED , no_sanitize("address")
#else
#define QEL_SIM_DETAIL_UNINSTRUMENTED
#endif

namespace qel_sim {

namespace detail {

// The most slots an argument block holds.
constexpr uint32_t kMaxKernelParams = 128;

template <class T>
constexpr bool TakesOneSlot()
{
    return sizeof(T) == 8 && (std::is_pointer_v<T> || std::is_integral_v<T> || std::is_enum_v<T>);
}

template <class>
constexpr bool kNotAKernel = false;

template <class F>
struct KernelParams {
    static_assert(kNotAKernel<F>, "QEL_KERNEL_PARAMS takes the name of a QEL_KERNEL function without C varargs");
};

template <class R, class... Args>
struct KernelParams<R(Args...)> {
    static_assert(std::is_void_v<R>, "a kernel returns void");
    static_assert((true && ... && (sizeof(Args) == 8)), "every kernel parameter must be 8 bytes, one slot each");
    static_assert((true && ... && (sizeof(Args) != 8 || TakesOneSlot<Args>())),
                  "every kernel parameter must be a pointer or a 64-bit integer (unpack floats from a slot)");
    static_assert(sizeof...(Args) <= kMaxKernelParams, "a kernel takes at most 128 parameters");
    static constexpr uint32_t count = static_cast<uint32_t>(sizeof...(Args));
};

template <class R, class... Args>
struct KernelParams<R(Args...) noexcept> : KernelParams<R(Args...)> {};

}  // namespace detail

// The running block's index, from 0.
inline uint32_t BlockIdx()
{
    return qelSimBlockIdx();
}

// The number of blocks of the launch.
inline uint32_t BlockNum()
{
    return qelSimBlockNum();
}

// Waits until every block of the launch has called SyncAll as often as this one. A block that
// fails (or returns) while others wait ends the waiting blocks with an error too.
inline void SyncAll()
{
    qelSimSyncAll();
}

// Ends this block; the launch's synchronisation then fails with `why` on standard error.
[[noreturn]] inline void Trap(const char* why)
{
    qelSimTrap(why);
}

// An IEEE 754 binary16 value as its raw bit pattern, as the device stores it.
struct Half {
    uint16_t bits;
};
static_assert(sizeof(Half) == 2, "Half must be exactly its 16 bits");

// Exact widening of a binary16 value.
inline float HalfToFloat(Half h)
{
    uint32_t sign = static_cast<uint32_t>(h.bits & 0x8000u) << 16;
    uint32_t exponent = (h.bits >> 10) & 0x1Fu;
    uint32_t fraction = h.bits & 0x3FFu;
    uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (fraction << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else if (fraction != 0) {
        // Subnormal: normalise the fraction.
        int shift = 0;
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | ((fraction & 0x3FFu) << 13);
    } else {
        bits = sign;
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// Narrowing to binary16, rounded to nearest even; too large values become infinity, NaN stays NaN.
inline Half FloatToHalf(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t fraction = bits & 0x7FFFFFu;
    if (exponent == 0xFF) {
        return Half{static_cast<uint16_t>(sign | 0x7C00u | (fraction != 0 ? 0x200u : 0u))};
    }
    int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 0x1F) {
        return Half{static_cast<uint16_t>(sign | 0x7C00u)};
    }
    uint32_t mantissa = fraction | (exponent != 0 ? 0x800000u : 0u);
    int shift = e > 0 ? 13 : 14 - e;  // subnormal results lose more bits
    if (shift > 24) {
        return Half{sign};
    }
    uint32_t half = mantissa >> shift;
    uint32_t rest = mantissa & ((1u << shift) - 1);
    uint32_t midpoint = 1u << (shift - 1);
    if (e > 0) {
        half = (static_cast<uint32_t>(e) << 10) | (half & 0x3FFu);
    }
    if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) {
        ++half;  // a carry into the exponent is the correct rounding, up to infinity
    }
    return Half{static_cast<uint16_t>(sign | half)};
}

// Arithmetic on Half works through float: both operands widen exactly, the float result rounds to
// nearest even as FloatToHalf does. Since float has more than twice Half's precision, that single
// rounding gives the correctly rounded binary16 result of +, -, * and /. Too large results become
// infinity; NaN stays NaN.
inline Half operator+(Half a, Half b)
{
    return FloatToHalf(HalfToFloat(a) + HalfToFloat(b));
}

inline Half operator-(Half a, Half b)
{
    return FloatToHalf(HalfToFloat(a) - HalfToFloat(b));
}

inline Half operator*(Half a, Half b)
{
    return FloatToHalf(HalfToFloat(a) * HalfToFloat(b));
}

inline Half operator/(Half a, Half b)
{
    return FloatToHalf(HalfToFloat(a) / HalfToFloat(b));
}

// Negation flips the sign bit only, exact for every value (zeros, infinities and NaN included).
inline Half operator-(Half a)
{
    return Half{static_cast<uint16_t>(a.bits ^ 0x8000u)};
}

inline Half operator+(Half a)
{
    return a;
}

inline Half& operator+=(Half& a, Half b)
{
    return a = a + b;
}

inline Half& operator-=(Half& a, Half b)
{
    return a = a - b;
}

inline Half& operator*=(Half& a, Half b)
{
    return a = a * b;
}

inline Half& operator/=(Half& a, Half b)
{
    return a = a / b;
}

// Comparisons compare the values, as float does: -0 equals +0, and every comparison with a NaN is
// false except !=. To compare bit patterns, compare `bits`.
inline bool operator==(Half a, Half b)
{
    return HalfToFloat(a) == HalfToFloat(b);
}

inline bool operator!=(Half a, Half b)
{
    return HalfToFloat(a) != HalfToFloat(b);
}

inline bool operator<(Half a, Half b)
{
    return HalfToFloat(a) < HalfToFloat(b);
}

inline bool operator<=(Half a, Half b)
{
    return HalfToFloat(a) <= HalfToFloat(b);
}

inline bool operator>(Half a, Half b)
{
    return HalfToFloat(a) > HalfToFloat(b);
}

inline bool operator>=(Half a, Half b)
{
    return HalfToFloat(a) >= HalfToFloat(b);
}

// Nanoseconds of a monotonic clock, for a kernel that times its own phases: subtract two readings
// of the same block. On the simulated device this is the host's steady clock, shared by all blocks;
// it goes on while a block waits in SyncAll or its thread is not scheduled, so differences measure
// wall time on the host, not device cycles.
inline uint64_t Clock()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// `count` elements at `data`, printed by one conversion of the format.
template <class T>
struct ArrayView {
    const T* data;
    uint32_t count;
};

template <class T>
ArrayView<T> Array(const T* data, uint32_t count)
{
    return ArrayView<T>{data, count};
}

// Lays out this block's core region of the print workspace: the workspace is shared by all blocks,
// `workspaceBytes / BlockNum()` bytes each (rounded down to 8), record slots of `slotBytes` (a
// multiple of 8, at least 32). Every block calls it before its first Printf. Bad values trap.
inline void PrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes)
{
    (void)qelSimPrintInit(printWorkspace, workspaceBytes, slotBytes);
}

namespace detail {

constexpr uint32_t kNoPrintType = ~0u;

template <class T>
constexpr uint32_t PrintType()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, Half>) {
        return QEL_SIM_PRINT_F16;
    } else if constexpr (std::is_same_v<U, float>) {
        return QEL_SIM_PRINT_F32;
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char> || std::is_same_v<U, wchar_t> ||
                         std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t> || !std::is_integral_v<U>) {
        return kNoPrintType;
    } else if constexpr (sizeof(U) == 1) {
        return std::is_signed_v<U> ? QEL_SIM_PRINT_I8 : QEL_SIM_PRINT_U8;
    } else if constexpr (sizeof(U) == 2) {
        return std::is_signed_v<U> ? QEL_SIM_PRINT_I16 : QEL_SIM_PRINT_U16;
    } else if constexpr (sizeof(U) == 4) {
        return std::is_signed_v<U> ? QEL_SIM_PRINT_I32 : QEL_SIM_PRINT_U32;
    } else if constexpr (sizeof(U) == 8) {
        return std::is_signed_v<U> ? QEL_SIM_PRINT_I64 : QEL_SIM_PRINT_U64;
    } else {
        return kNoPrintType;
    }
}

template <class T>
void Describe(QelSimPrintArg& out, const T& value)
{
    static_assert(PrintType<T>() != kNoPrintType,
                  "Printf takes 8/16/32/64-bit integers, float, qel_sim::Half and qel_sim::Array of those "
                  "(convert char, bool and double explicitly)");
    out.typeCode = PrintType<T>();
    out.reserved = 0;
    out.data = &value;
    out.byteLength = sizeof(T);
}

template <class T>
void Describe(QelSimPrintArg& out, const ArrayView<T>& view)
{
    static_assert(PrintType<T>() != kNoPrintType,
                  "qel_sim::Array takes 8/16/32/64-bit integers, float or qel_sim::Half elements");
    out.typeCode = PrintType<T>();
    out.reserved = 0;
    out.data = view.data;
    out.byteLength = static_cast<uint64_t>(view.count) * sizeof(T);
}

}  // namespace detail

// Writes one printf record into this block's next slot of the print workspace (after PrintInit):
// the format text and each argument as a typed array. When the slots are used up, the oldest
// record is overwritten. Arguments that do not fit into the slot are left out (the record keeps
// the declared count, so the analysis warns about them).
template <class... Args>
void Printf(const char* format, Args... args)
{
    constexpr uint32_t count = static_cast<uint32_t>(sizeof...(Args));
    QelSimPrintArg list[count > 0 ? count : 1] = {};
    uint32_t i = 0;
    (detail::Describe(list[i++], args), ...);
    (void)i;
    (void)qelSimPrintRecord(format, format != nullptr ? std::strlen(format) : 0, list, count);
}

}  // namespace qel_sim

#endif  // QEL_SIM_KERNEL_H_
