// Atomic read-modify-write operations on device memory, for blocks that update shared data at the
// same time (a histogram's bins, a running minimum, a claim flag). Included by qel_sim/kernel.h.
//
// Each operation takes the address of a naturally aligned int32_t, uint32_t, int64_t, uint64_t or
// float (any 4- or 8-byte integer type works) and returns the value it found there before it acted.
// A misaligned address traps. Every operation is sequentially consistent (__ATOMIC_SEQ_CST): all
// blocks see all atomic operations in one order, and what a block wrote before an atomic is visible
// to a block that observes that atomic's result. Plain reads and writes of the same location at the
// same time as atomics are a data race; read the result after SyncAll or with an atomic.
//
// The float operations run compare-exchange loops on the value's bits:
// - AtomicAdd rounds once per addition, so a sum over blocks depends on the order the additions
//   happened in. For n additions the result differs from the exact sum by at most about
//   (n - 1) * 2^-24 times the sum of the magnitudes added; sums of values that add exactly (small
//   integers, multiples of one power of two) come out exact whatever the order.
// - AtomicMin and AtomicMax order -0 below +0 and let any number replace a NaN, but never store a
//   NaN operand over a number, so the result does not depend on the order either.
#ifndef QEL_SIM_ATOMIC_H_
#define QEL_SIM_ATOMIC_H_

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qel_sim/kernel_abi.h"

namespace qel_sim {

namespace detail {

// Keeps the value parameter out of deduction, so AtomicAdd(&uint32Bins[k], 1) takes the 1 as uint32_t.
template <class T>
struct Operand {
    using type = T;
};

template <class T>
constexpr bool kAtomicInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, wchar_t> &&
                                !std::is_same_v<T, char32_t> && (sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
constexpr bool kAtomicType = kAtomicInteger<T> || std::is_same_v<T, float>;

template <class T>
void CheckAtomicAddress(const T* address, const char* why)
{
    static_assert(kAtomicType<T>, "qel_sim atomics take 32- or 64-bit integers or float");
    if (reinterpret_cast<uintptr_t>(address) % sizeof(T) != 0) {
        qelSimTrap(why);
    }
}

inline uint32_t FloatBits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float BitsFloat(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Replaces the float at `address` by update(old) until no other block changed it in between;
// returns the old value. When update returns the old bits the location is left alone.
template <class Update>
float FloatLoop(float* address, Update update)
{
    uint32_t* bits = reinterpret_cast<uint32_t*>(address);
    uint32_t old = __atomic_load_n(bits, __ATOMIC_SEQ_CST);
    for (;;) {
        uint32_t desired = FloatBits(update(BitsFloat(old)));
        if (desired == old ||
            __atomic_compare_exchange_n(bits, &old, desired, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return BitsFloat(old);
        }
    }
}

// Whether `value` goes below (less) or above (!less) `stored`, in the order described at the top.
inline bool FloatBeyond(float value, float stored, bool less)
{
    if (value != value) {
        return false;
    }
    if (stored != stored) {
        return true;
    }
    if (value == stored) {
        // Only two zeros of different signs are equal and differ: -0 counts as the smaller.
        bool valueNegative = (FloatBits(value) >> 31) != 0;
        bool storedNegative = (FloatBits(stored) >> 31) != 0;
        return less ? valueNegative && !storedNegative : storedNegative && !valueNegative;
    }
    return less ? value < stored : value > stored;
}

// Integer min/max by a compare-exchange loop (the builtins have no fetch-min before GCC 14).
template <class T>
T IntegerLoop(T* address, T value, bool less)
{
    T old = __atomic_load_n(address, __ATOMIC_SEQ_CST);
    while (less ? value < old : value > old) {
        if (__atomic_compare_exchange_n(address, &old, value, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            break;
        }
    }
    return old;
}

}  // namespace detail

// *address += value; returns the old value. Integers wrap around as unsigned arithmetic does.
template <class T>
T AtomicAdd(T* address, typename detail::Operand<T>::type value)
{
    detail::CheckAtomicAddress(address, "qel_sim::AtomicAdd: the address is not aligned to its type");
    if constexpr (std::is_same_v<T, float>) {
        return detail::FloatLoop(address, [value](float old) { return old + value; });
    } else {
        using U = std::make_unsigned_t<T>;
        // Through the unsigned type, so a signed overflow wraps instead of being undefined.
        U old = __atomic_fetch_add(reinterpret_cast<U*>(address), static_cast<U>(value), __ATOMIC_SEQ_CST);
        return static_cast<T>(old);
    }
}

// *address = min(*address, value); returns the old value.
template <class T>
T AtomicMin(T* address, typename detail::Operand<T>::type value)
{
    detail::CheckAtomicAddress(address, "qel_sim::AtomicMin: the address is not aligned to its type");
    if constexpr (std::is_same_v<T, float>) {
        return detail::FloatLoop(address,
                                 [value](float old) { return detail::FloatBeyond(value, old, true) ? value : old; });
    } else {
        return detail::IntegerLoop(address, value, true);
    }
}

// *address = max(*address, value); returns the old value.
template <class T>
T AtomicMax(T* address, typename detail::Operand<T>::type value)
{
    detail::CheckAtomicAddress(address, "qel_sim::AtomicMax: the address is not aligned to its type");
    if constexpr (std::is_same_v<T, float>) {
        return detail::FloatLoop(address,
                                 [value](float old) { return detail::FloatBeyond(value, old, false) ? value : old; });
    } else {
        return detail::IntegerLoop(address, value, false);
    }
}

// *address = value; returns the old value.
template <class T>
T AtomicExchange(T* address, typename detail::Operand<T>::type value)
{
    detail::CheckAtomicAddress(address, "qel_sim::AtomicExchange: the address is not aligned to its type");
    if constexpr (std::is_same_v<T, float>) {
        uint32_t old = __atomic_exchange_n(reinterpret_cast<uint32_t*>(address), detail::FloatBits(value),
                                           __ATOMIC_SEQ_CST);
        return detail::BitsFloat(old);
    } else {
        return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);
    }
}

// Stores `desired` if *address holds `expected`; returns the value found, so the exchange happened
// exactly when that equals `expected`. Floats are compared by their bits (a NaN can be expected,
// -0 does not match +0): compare the result's bits with those of `expected`.
template <class T>
T AtomicCompareExchange(T* address, typename detail::Operand<T>::type expected,
                        typename detail::Operand<T>::type desired)
{
    detail::CheckAtomicAddress(address, "qel_sim::AtomicCompareExchange: the address is not aligned to its type");
    if constexpr (std::is_same_v<T, float>) {
        uint32_t old = detail::FloatBits(expected);
        __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(address), &old, detail::FloatBits(desired), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return detail::BitsFloat(old);
    } else {
        T old = expected;
        __atomic_compare_exchange_n(address, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return old;
    }
}

}  // namespace qel_sim

#endif  // QEL_SIM_ATOMIC_H_
