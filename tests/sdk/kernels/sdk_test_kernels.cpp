// Kernels of the SDK's tests: parameter declarations of several lengths (read back from this
// object's dynamic symbols), atomics that many blocks apply to one shared location, and the device
// clock around SyncAll.
#include <qel_sim/kernel.h>

#include <limits>

using qel_sim::BlockIdx;
using qel_sim::BlockNum;

// Lists of 8 and 40 unused parameters.
#define QEL_U8 uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
#define QEL_U40 QEL_U8, QEL_U8, QEL_U8, QEL_U8, QEL_U8

QEL_KERNEL void no_params() {}
QEL_KERNEL_PARAMS(no_params);

QEL_KERNEL void one_param(uint64_t*) {}
QEL_KERNEL_PARAMS(one_param);

QEL_KERNEL void forty_params(QEL_U40) {}
QEL_KERNEL_PARAMS(forty_params);

// Every kind of parameter that takes a slot: pointers to anything, signed and unsigned 64-bit
// integers of either spelling.
enum class Handle : uint64_t {};
QEL_KERNEL void mixed_params(uint8_t*, const float*, void*, uint64_t, int64_t, long long, unsigned long, Handle) noexcept {}
QEL_KERNEL_PARAMS(mixed_params);

// Every typed kind of parameter, with what its slot receives written back: the pointers' first
// elements and the unpacked scalars.
QEL_KERNEL void typed_params(const float* x, float* y, const qel_sim::Half* h, int32_t* i32, qel_sim::Workspace ws,
                             qel_sim::Scalars<uint32_t, float> nAndScale, qel_sim::Scalars<qel_sim::Half, int8_t> hi,
                             qel_sim::Scalars<int64_t> big, uint64_t raw, const uint8_t* bytes, char* text,
                             uint64_t* out)
{
    const auto [n, scale] = nAndScale;
    y[0] = x[0] * scale;
    i32[0] = static_cast<int32_t>(n) + hi.Get<1>();
    ws.As<uint64_t>()[0] = raw;
    out[0] = n;
    out[1] = static_cast<uint64_t>(big.Get<0>());
    out[2] = hi.Get<0>().bits;
    out[3] = static_cast<uint64_t>(static_cast<int64_t>(hi.Get<1>()));
    out[4] = bytes[0];
    out[5] = static_cast<uint64_t>(text[0]);
    out[6] = h[0].bits;
    out[7] = ws.As<uint64_t>()[0];
}
QEL_KERNEL_PARAMS(typed_params);

// A kernel without a declaration: the object exports no count for it, and it runs as before.
QEL_KERNEL void undeclared(uint64_t* out)
{
    out[BlockIdx()] = BlockIdx();
}

// bins[values[i]] += 1 over `count` bytes, split evenly over the blocks; all blocks share one set
// of 256 bins.
QEL_KERNEL void histogram(const uint8_t* values, uint32_t* bins, uint64_t count)
{
    const uint64_t perBlock = count / BlockNum();
    const uint64_t first = BlockIdx() * perBlock;
    for (uint64_t i = first; i < first + perBlock; ++i) {
        qel_sim::AtomicAdd(&bins[values[i]], 1);
    }
}
QEL_KERNEL_PARAMS(histogram);

namespace {

// The value block b brings to the minimum and maximum: spread over the type's range (negative ones
// too, for signed types), in an order unrelated to the block index.
template <class T>
T BlockValue(uint32_t block)
{
    const uint64_t rank = (static_cast<uint64_t>(block) * 37 + 11) % BlockNum();
    const uint64_t scale = sizeof(T) == 8 ? (1ull << 40) : (1ull << 16);
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>((static_cast<int64_t>(rank) - BlockNum() / 2) * static_cast<int64_t>(scale));
    } else {
        return static_cast<T>(rank * scale + 5);
    }
}

// Cells, which the host sets up first:
//   0  sum: each block adds block + 1, `rounds` times (host: 0)
//   1  minimum, 2  maximum of BlockValue (host: the type's largest and lowest value)
//   3  claim: each block tries to change 0 into block + 1 (host: 0)
//   4  how many blocks won the claim (host: 0)
//   5  exchange chain: each block swaps in block + 1 (host: 0)
//   8 + b: what block b took out of the chain
template <class T>
void AtomicRounds(T* cells, uint64_t rounds)
{
    const uint32_t block = BlockIdx();
    for (uint64_t r = 0; r < rounds; ++r) {
        qel_sim::AtomicAdd(&cells[0], static_cast<T>(block + 1));
    }
    const T value = BlockValue<T>(block);
    qel_sim::AtomicMin(&cells[1], value);
    qel_sim::AtomicMax(&cells[2], value);
    if (qel_sim::AtomicCompareExchange(&cells[3], 0, static_cast<T>(block + 1)) == 0) {
        qel_sim::AtomicAdd(&cells[4], 1);
    }
    cells[8 + block] = qel_sim::AtomicExchange(&cells[5], static_cast<T>(block + 1));
}

}  // namespace

QEL_KERNEL void atomic_i32(int32_t* cells, uint64_t rounds)
{
    AtomicRounds(cells, rounds);
}
QEL_KERNEL_PARAMS(atomic_i32);

QEL_KERNEL void atomic_u32(uint32_t* cells, uint64_t rounds)
{
    AtomicRounds(cells, rounds);
}
QEL_KERNEL_PARAMS(atomic_u32);

QEL_KERNEL void atomic_i64(int64_t* cells, uint64_t rounds)
{
    AtomicRounds(cells, rounds);
}
QEL_KERNEL_PARAMS(atomic_i64);

QEL_KERNEL void atomic_u64(uint64_t* cells, uint64_t rounds)
{
    AtomicRounds(cells, rounds);
}
QEL_KERNEL_PARAMS(atomic_u64);

// Cells, which the host sets up first:
//   0  exact sum: each block adds 1.0 `rounds` times (host: 0)
//   1  rounded sum: each block adds `step` `rounds` times (host: 0)
//   2  minimum, 3  maximum: block b brings (b % 5 - 2) * 0.25, block 1 brings -0 and block 2 +0
//      (host: +infinity and -infinity)
//   4  claim: each block tries to change +0 into block + 1 (host: +0)
//   5  how many blocks won the claim (host: 0)
//   6  exchange chain: each block swaps in block + 1 (host: 0)
//   8 + b: what block b took out of the chain
QEL_KERNEL void atomic_f32(float* cells, uint64_t rounds, uint64_t stepBits)
{
    const uint32_t block = BlockIdx();
    float step;
    const uint32_t bits = static_cast<uint32_t>(stepBits);
    std::memcpy(&step, &bits, sizeof(step));
    for (uint64_t r = 0; r < rounds; ++r) {
        qel_sim::AtomicAdd(&cells[0], 1.0f);
        qel_sim::AtomicAdd(&cells[1], step);
    }
    float value = static_cast<float>(static_cast<int32_t>(block % 5) - 2) * 0.25f;
    if (block == 1) {
        value = -0.0f;
    } else if (block == 2) {
        value = 0.0f;
    }
    qel_sim::AtomicMin(&cells[2], value);
    qel_sim::AtomicMax(&cells[3], value);
    if (qel_sim::AtomicCompareExchange(&cells[4], 0.0f, static_cast<float>(block + 1)) == 0.0f) {
        qel_sim::AtomicAdd(&cells[5], 1.0f);
    }
    cells[8 + block] = qel_sim::AtomicExchange(&cells[6], static_cast<float>(block + 1));
}
QEL_KERNEL_PARAMS(atomic_f32);

// An atomic on an address that is not a multiple of the type's size traps.
QEL_KERNEL void atomic_misaligned(uint8_t* cells)
{
    qel_sim::AtomicAdd(reinterpret_cast<uint32_t*>(cells + 2), 1u);
}
QEL_KERNEL_PARAMS(atomic_misaligned);

// times[2b] and times[2b + 1]: block b's clock just before and just after SyncAll.
QEL_KERNEL void clock_around_sync(uint64_t* times)
{
    const uint32_t block = BlockIdx();
    times[2 * block] = qel_sim::Clock();
    qel_sim::SyncAll();
    times[2 * block + 1] = qel_sim::Clock();
}
QEL_KERNEL_PARAMS(clock_around_sync);
