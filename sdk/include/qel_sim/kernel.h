// The kernel-side SDK of the simulated device: what a kernel source includes to know which block it
// is, to wait for the other blocks, to end with an error, to printf into its print workspace, to
// compute with binary16 values, to time its phases and to update shared memory atomically
// (qel_sim/atomic.h).
// Header-only; the work is done by the device runtime's C functions (qel_sim/kernel_abi.h).
//
//   QEL_KERNEL void add(const float* x, const float* y, qel_sim::Scalars<uint32_t, float> nAndScale, float* z,
//                       qel_sim::Workspace printWorkspace) { ... }
//   QEL_KERNEL_PARAMS(add);
//
// A kernel takes one 8-byte parameter per argument-block slot, in the block's order (tensor inputs,
// packed scalars, outputs, workspaces, ...): a pointer to an element type (const for an input), a
// qel_sim::Workspace, a qel_sim::Scalars<...> slot of packed scalars, or a 64-bit integer with the
// slot's bits as they are. `uint8_t*` is bytes of any type.
// Every block of a launch runs the function on its own thread, at the same time as the others.
#ifndef QEL_SIM_KERNEL_H_
#define QEL_SIM_KERNEL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "qel_sim/atomic.h"
#include "qel_sim/kernel_abi.h"
#include "qel_sim/printf_format.h"

#define QEL_KERNEL extern "C" __attribute__((visibility("default")))

// Declares the parameters of the kernel `name`, written after its definition:
//
//   QEL_KERNEL void hist(const uint8_t* x, qel_sim::Scalars<uint64_t> n, uint32_t* bins) { ... }
//   QEL_KERNEL_PARAMS(hist);
//
// Everything comes from the function's type. Two read-only constants are exported (their names and
// layout are in qel_sim/kernel_abi.h): `qel_sim_param_count_<name>`, the number of parameters, which the
// runtime compares with the argument block at launch, and `qel_sim_signature_<name>`, what each
// parameter is, which the runtime checks the launch layer's buffers against and a tool reads from
// the object's dynamic symbols without loading it. Every parameter must take one whole slot in the
// slot's integer register: a pointer, a 64-bit integer, qel_sim::Workspace or qel_sim::Scalars (a
// double or another struct would be passed elsewhere and receive something else).
#define QEL_KERNEL_PARAMS(name)                                                                      \
    extern "C" __attribute__((visibility("default"), used QEL_SIM_DETAIL_UNINSTRUMENTED)) const uint32_t \
        QEL_SIM_PARAM_COUNT_SYMBOL(name) = ::qel_sim::detail::KernelParams<decltype(name)>::count;       \
    extern "C" __attribute__((visibility("default"), used QEL_SIM_DETAIL_UNINSTRUMENTED))               \
    const ::qel_sim::detail::SignatureBlob<::qel_sim::detail::KernelParams<decltype(name)>::count>    \
        QEL_SIM_SIGNATURE_SYMBOL(name) = ::qel_sim::detail::KernelParams<decltype(name)>::signature

// Keeps the constants at their sizes under clang's AddressSanitizer, which otherwise pads globals
// with a red zone that counts into the symbol's size (GCC leaves constants of this kind alone).
#if defined(__clang__)
#define QEL_SIM_DETAIL_UNINSTRUMENTED , no_sanitize("address")
#else
#define QEL_SIM_DETAIL_UNINSTRUMENTED
#endif

namespace qel_sim {

// An IEEE 754 binary16 value as its raw bit pattern, as the device stores it.
struct Half {
    uint16_t bits;
};
static_assert(sizeof(Half) == 2, "Half must be exactly its 16 bits");

// A kernel parameter that receives the device address of one of the case's workspaces (the
// descriptor's list, in order): scratch memory or the print workspace, bytes of no type of their
// own. It converts to uint8_t* (and so to void*), so it goes wherever such a pointer did.
struct Workspace {
    uint8_t* bytes;

    operator uint8_t*() const { return bytes; }
    // The workspace seen as elements of T (the kernel chooses how to use its scratch memory).
    template <class T>
    T* As() const
    {
        return reinterpret_cast<T*>(bytes);
    }
};

namespace detail {

template <class T>
constexpr bool kIsElementType =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, Half> ||
    std::is_same_v<T, float>;

template <size_t I, class... T>
struct Nth {
    static_assert(I < sizeof...(T), "qel_sim::Scalars: no scalar of that index");
    using type = uint8_t;
};
template <class A, class... T>
struct Nth<0, A, T...> {
    using type = A;
};
template <size_t I, class A, class... T>
struct Nth<I, A, T...> : Nth<I - 1, T...> {};

template <size_t I, class... T>
using NthType = typename Nth<I, T...>::type;

}  // namespace detail

// A parameter that receives one slot of packed scalars, typed. The argument block packs scalars
// into halves, not as a C struct would: a 1-, 2- or 4-byte scalar takes the 4 bytes at offset 0 or
// 4 of the slot (a 1- or 2-byte one leaves the rest of its half zero), and a 64-bit scalar takes a
// slot of its own. So a slot is Scalars<A> or Scalars<A, B> of the element types uint8_t, int8_t,
// uint16_t, int16_t, uint32_t, int32_t, Half and float, or Scalars<uint64_t> or Scalars<int64_t>.
//
//   QEL_KERNEL void scale(const float* x, qel_sim::Scalars<uint32_t, float> nAndFactor, float* y)
//   {
//       const auto [n, factor] = nAndFactor;   // or nAndFactor.Get<0>(), nAndFactor.Get<1>()
//
// It is a trivially copyable wrapper of exactly one uint64_t (the slot's bits), so it is passed in
// the slot's integer register on x86-64 and aarch64 like a uint64_t.
template <class... T>
struct Scalars {
    static_assert(sizeof...(T) >= 1 && sizeof...(T) <= 2,
                  "qel_sim::Scalars holds one or two scalars: a slot has two 4-byte halves");
    static_assert((true && ... && detail::kIsElementType<T>),
                  "qel_sim::Scalars takes the element types uint8_t, int8_t, uint16_t, int16_t, uint32_t, "
                  "int32_t, uint64_t, int64_t, qel_sim::Half and float");
    static_assert(sizeof...(T) == 1 || (true && ... && (sizeof(T) <= 4)),
                  "a 64-bit scalar takes a slot of its own: qel_sim::Scalars<uint64_t> or Scalars<int64_t>");

    uint64_t bits;

    // The scalar of index I: at byte offset 4 * I of the slot.
    template <size_t I>
    detail::NthType<I, T...> Get() const
    {
        detail::NthType<I, T...> value;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(&bits) + 4 * I, sizeof(value));
        return value;
    }

    // The slot that the launch layer would pack for these values (for tests and host code).
    static Scalars Pack(T... values)
    {
        Scalars s{0};
        size_t offset = 0;
        ((std::memcpy(reinterpret_cast<unsigned char*>(&s.bits) + offset, &values, sizeof(values)), offset += 4),
         ...);
        return s;
    }
};

// Structured bindings: `auto [a, b] = scalars;`.
template <size_t I, class... T>
detail::NthType<I, T...> get(const Scalars<T...>& s)
{
    return s.template Get<I>();
}

namespace detail {

// The most slots an argument block holds.
constexpr uint32_t kMaxKernelParams = QEL_SIM_SIGNATURE_MAX_PARAMS;

template <class T>
constexpr uint32_t ElementCode()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, Half>) {
        return QEL_SIM_ELEMENT_FLOAT16;
    } else if constexpr (std::is_same_v<U, float>) {
        return QEL_SIM_ELEMENT_FLOAT32;
    } else if constexpr (std::is_void_v<U>) {
        return QEL_SIM_ELEMENT_VOID;
    } else if constexpr (std::is_same_v<U, char>) {
        return QEL_SIM_ELEMENT_CHAR;
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, wchar_t> || std::is_same_v<U, char16_t> ||
                         std::is_same_v<U, char32_t> || !std::is_integral_v<U>) {
        return QEL_SIM_ELEMENT_OTHER;
    } else if constexpr (sizeof(U) == 1) {
        // uint8_t keeps meaning "bytes of any type", as every kernel so far used it.
        return std::is_signed_v<U> ? QEL_SIM_ELEMENT_INT8 : QEL_SIM_ELEMENT_BYTES;
    } else if constexpr (sizeof(U) == 2) {
        return std::is_signed_v<U> ? QEL_SIM_ELEMENT_INT16 : QEL_SIM_ELEMENT_UINT16;
    } else if constexpr (sizeof(U) == 4) {
        return std::is_signed_v<U> ? QEL_SIM_ELEMENT_INT32 : QEL_SIM_ELEMENT_UINT32;
    } else if constexpr (sizeof(U) == 8) {
        return std::is_signed_v<U> ? QEL_SIM_ELEMENT_INT64 : QEL_SIM_ELEMENT_UINT64;
    } else {
        return QEL_SIM_ELEMENT_OTHER;
    }
}

// A scalar's element type: uint8_t is the type here, not bytes.
template <class T>
constexpr uint32_t ScalarCode()
{
    return std::is_same_v<T, uint8_t> ? uint32_t{QEL_SIM_ELEMENT_UINT8} : ElementCode<T>();
}

template <class T>
struct IsScalars : std::false_type {};
template <class... T>
struct IsScalars<Scalars<T...>> : std::true_type {};

template <class T>
constexpr bool TakesOneSlot()
{
    if constexpr (std::is_same_v<T, Workspace> || IsScalars<T>::value) {
        return true;
    } else {
        return sizeof(T) == 8 && (std::is_pointer_v<T> || std::is_integral_v<T> || std::is_enum_v<T>);
    }
}

template <class T>
struct ScalarTypes {
    static constexpr uint32_t count = 0;
    static constexpr uint32_t first = QEL_SIM_ELEMENT_NONE;
    static constexpr uint32_t second = QEL_SIM_ELEMENT_NONE;
};
template <class A>
struct ScalarTypes<Scalars<A>> {
    static constexpr uint32_t count = 1;
    static constexpr uint32_t first = ScalarCode<A>();
    static constexpr uint32_t second = QEL_SIM_ELEMENT_NONE;
};
template <class A, class B>
struct ScalarTypes<Scalars<A, B>> {
    static constexpr uint32_t count = 2;
    static constexpr uint32_t first = ScalarCode<A>();
    static constexpr uint32_t second = ScalarCode<B>();
};

template <class T>
constexpr QelSimParamRecord RecordOf()
{
    if constexpr (std::is_same_v<T, Workspace>) {
        return {QEL_SIM_PARAM_WORKSPACE, QEL_SIM_ELEMENT_NONE, 0, 0, {QEL_SIM_ELEMENT_NONE, QEL_SIM_ELEMENT_NONE}};
    } else if constexpr (IsScalars<T>::value) {
        return {QEL_SIM_PARAM_SCALARS,
                QEL_SIM_ELEMENT_NONE,
                0,
                ScalarTypes<T>::count,
                {ScalarTypes<T>::first, ScalarTypes<T>::second}};
    } else if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        return {QEL_SIM_PARAM_POINTER, ElementCode<Pointee>(),
                std::is_const_v<Pointee> ? uint32_t{QEL_SIM_PARAM_CONST} : 0u, 0,
                {QEL_SIM_ELEMENT_NONE, QEL_SIM_ELEMENT_NONE}};
    } else {
        // An integer or enum: signed or not as its (underlying) type.
        using Integer = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                                    std::remove_cv<T>>::type;
        return {QEL_SIM_PARAM_INTEGER,
                std::is_signed_v<Integer> ? uint32_t{QEL_SIM_ELEMENT_INT64} : uint32_t{QEL_SIM_ELEMENT_UINT64}, 0,
                0, {QEL_SIM_ELEMENT_NONE, QEL_SIM_ELEMENT_NONE}};
    }
}

// The signature constant: the header and one record per parameter (no records for none, since an
// array cannot be empty).
template <uint32_t N>
struct SignatureBlob {
    QelSimSignatureHeader header;
    QelSimParamRecord params[N];
};
template <>
struct SignatureBlob<0> {
    QelSimSignatureHeader header;
};

constexpr QelSimSignatureHeader SignatureHeader(uint32_t count)
{
    return {QEL_SIM_SIGNATURE_MAGIC, QEL_SIM_SIGNATURE_VERSION, static_cast<uint32_t>(sizeof(QelSimParamRecord)),
            count};
}

template <class... Args>
constexpr SignatureBlob<sizeof...(Args)> MakeSignature()
{
    if constexpr (sizeof...(Args) == 0) {
        return {SignatureHeader(0)};
    } else {
        return {SignatureHeader(sizeof...(Args)), {RecordOf<Args>()...}};
    }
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
                  "every kernel parameter must be a pointer or a 64-bit integer, qel_sim::Workspace or "
                  "qel_sim::Scalars<...> (a double or another struct is passed in other registers than the "
                  "slot's)");
    static_assert(sizeof...(Args) <= kMaxKernelParams, "a kernel takes at most 128 parameters");
    static constexpr uint32_t count = static_cast<uint32_t>(sizeof...(Args));
    static constexpr SignatureBlob<count> signature = MakeSignature<Args...>();
};

template <class R, class... Args>
struct KernelParams<R(Args...) noexcept> : KernelParams<R(Args...)> {};

static_assert(sizeof(QelSimSignatureHeader) == 16 && sizeof(QelSimParamRecord) == 24,
              "the signature's records are fixed 32-bit words");
static_assert(sizeof(SignatureBlob<3>) == 16 + 3 * 24, "the signature constant has no padding");

}  // namespace detail

static_assert(std::is_trivially_copyable_v<Workspace> && sizeof(Workspace) == 8,
              "Workspace must pass like a pointer");
static_assert(std::is_trivially_copyable_v<Scalars<float, float>> && sizeof(Scalars<float, float>) == 8 &&
                  alignof(Scalars<float, float>) == 8,
              "Scalars must pass like a uint64_t");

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

namespace detail {

// Kept behind a call into the runtime so that the compiler does not make it a tail call: the
// kernel's frame then stays on the stack, and a failure inside the call names the kernel's line.
inline void KeepCallerFrame()
{
    __asm__ __volatile__("");
}

}  // namespace detail

// Waits until every block of the launch has called SyncAll as often as this one. A block that
// fails (or returns) while others wait ends the waiting blocks with an error too.
inline void SyncAll()
{
    qelSimSyncAll();
    detail::KeepCallerFrame();
}

// Ends this block; the launch's synchronisation then fails with `why` on standard error.
[[noreturn]] inline void Trap(const char* why)
{
    qelSimTrap(why);
}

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
    detail::KeepCallerFrame();
}
// The same for the kernel's Workspace parameter as it is. (Without a conversion at the call, a
// debugger's breakpoint at the kernel stops at the kernel's first line, not in the SDK's header.)
inline void PrintInit(Workspace printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes)
{
    (void)qelSimPrintInit(printWorkspace.bytes, workspaceBytes, slotBytes);
    detail::KeepCallerFrame();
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
//
// A literal format is checked against the arguments when the kernel compiles, by the device
// printf's grammar (qel_sim/printf_format.h): a letter it does not know (%u, %ld), a float for an
// integer conversion, or a count of arguments other than the conversions' fails the build. The check
// is the macro Printf below; a kernel that defines QEL_SIM_NO_PRINTF_CHECK before including this
// header (a name Printf of its own) goes without it, and a format that is no literal is checked at
// run time only (QEL_SIM_CHECK=print).
template <class... Args>
void Printf(const char* format, Args... args)
{
    constexpr uint32_t count = static_cast<uint32_t>(sizeof...(Args));
    QelSimPrintArg list[count > 0 ? count : 1] = {};
    uint32_t i = 0;
    (detail::Describe(list[i++], args), ...);
    (void)i;
    (void)qelSimPrintRecord(format, format != nullptr ? std::strlen(format) : 0, list, count);
    detail::KeepCallerFrame();
}

namespace detail {

template <class T>
struct PrintElement {
    using type = T;
};
template <class T>
struct PrintElement<ArrayView<T>> {
    using type = T;
};

template <class... Args>
struct PrintArgTypes {};
// Only named in decltype: the arguments' types, without evaluating them.
template <class... Args>
PrintArgTypes<Args...> PrintArgTypesOf(const char*, const Args&...);

constexpr size_t FormatLength(const char* format)
{
    size_t n = 0;
    while (format[n] != '\0') {
        ++n;
    }
    return n;
}

// The kind of the first finding of a literal format with these arguments (PrintfFormatFinding).
template <class... Args>
constexpr uint32_t PrintfFormatKind(PrintArgTypes<Args...>, const char* format)
{
    constexpr uint32_t kTypes[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {
        PrintType<typename PrintElement<std::remove_cv_t<Args>>::type>()...};
    return format == nullptr ? 0u
                             : static_cast<uint32_t>(CheckPrintfFormat(format, FormatLength(format), kTypes,
                                                                       static_cast<uint32_t>(sizeof...(Args)))
                                                         .kind);
}

}  // namespace detail

// Printf with its format's finding known when the kernel compiles (0 for a format that is no literal).
template <uint32_t kFinding, class... Args>
void PrintfChecked(const char* format, Args... args)
{
    static_assert(kFinding != PrintfFormatFinding::kUnknownLetter,
                  "qel_sim::Printf: the format holds a letter that the device printf does not know; it has the "
                  "conversions d f o x s c with the flags 0 and #, a width and a precision (%u, %i, %e and the l of "
                  "%ld are dropped and the conversion runs on into the text): write %d for any integer");
    static_assert(kFinding != PrintfFormatFinding::kOpenAtEnd,
                  "qel_sim::Printf: the format ends inside a conversion; write %% for a percent sign");
    static_assert(kFinding != PrintfFormatFinding::kFloatForInteger,
                  "qel_sim::Printf: a conversion d, o, x, s or c gets a float or qel_sim::Half argument; write %f for it");
    static_assert(kFinding != PrintfFormatFinding::kArgumentCount,
                  "qel_sim::Printf: the arguments are not as many as the format's conversions (an Array is one "
                  "argument)");
    (Printf)(format, args...);
}

}  // namespace qel_sim

// Scalars is tuple-like, for structured bindings.
namespace std {
template <class... T>
struct tuple_size<::qel_sim::Scalars<T...>> : std::integral_constant<size_t, sizeof...(T)> {};
template <size_t I, class... T>
struct tuple_element<I, ::qel_sim::Scalars<T...>> {
    using type = ::qel_sim::detail::NthType<I, T...>;
};
}  // namespace std

#ifndef QEL_SIM_NO_PRINTF_CHECK
#define QEL_SIM_DETAIL_FIRST(...) QEL_SIM_DETAIL_FIRST_(__VA_ARGS__, 0)
#define QEL_SIM_DETAIL_FIRST_(first, ...) first
// qel_sim::Printf(format, args...) with the format checked when it is a literal: in a constant
// expression __builtin_constant_p tells a literal from a runtime pointer, and the check of the
// branch not taken is never evaluated.
#define Printf(...)                                                                                  \
    PrintfChecked<(__builtin_constant_p(QEL_SIM_DETAIL_FIRST(__VA_ARGS__))                           \
                       ? ::qel_sim::detail::PrintfFormatKind(                                        \
                             decltype(::qel_sim::detail::PrintArgTypesOf(__VA_ARGS__)){},            \
                             QEL_SIM_DETAIL_FIRST(__VA_ARGS__))                                      \
                       : 0u)>(__VA_ARGS__)
#endif

#endif  // QEL_SIM_KERNEL_H_
