// Kernel mistakes as their authors make them, each beside its correction, for the `add` case (z = x +
// y over 8 blocks of 16 floats, the print workspace as workspace 0) with a second workspace of 32768
// bytes for scratch (the test's descriptor declares it). Kernel NAME has the mistake,
// NAME_fixed is the same kernel corrected, which computes exactly what `add` computes. Each mistake
// is marked "// [mistake:NAME]" on the line a reason must name.
//
// The Printf mistakes pick their format at run time, as a format that is no literal: a literal one
// fails the kernel's build instead (tests/sdk/bad_printf.cpp).
#undef NDEBUG  // the failed assertion is one of the mistakes
#include <qel_sim/kernel.h>

#include <cassert>
#include <cstdint>

namespace {

constexpr uint32_t kPerBlock = 16;
constexpr uint32_t kPrintBytes = 16384;  // the print workspace
constexpr uint32_t kSlotBytes = 512;     // holds a Printf of four scalars

struct Buffers {
    const float* x;
    const float* y;
    float* z;
    uint8_t* ws;
    float* scratch;  // workspace 1: 8192 floats (8 pages) that nothing fills before the kernel
    uint32_t block;
    uint32_t first;
};

Buffers Begin(const uint8_t* x, const uint8_t* y, uint8_t* z, uint8_t* ws, uint8_t* scratch)
{
    qel_sim::PrintInit(ws, kPrintBytes, kSlotBytes);
    const uint32_t block = qel_sim::BlockIdx();
    return Buffers{reinterpret_cast<const float*>(x), reinterpret_cast<const float*>(y), reinterpret_cast<float*>(z),
                   ws, reinterpret_cast<float*>(scratch), block, block * kPerBlock};
}

void Add(const Buffers& b)
{
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        b.z[b.first + i] = b.x[b.first + i] + b.y[b.first + i];
    }
}

template <bool kFixed>
void Underrun(const Buffers& b)
{
    // The first block writes one element too early.
    const int32_t shift = !kFixed && b.block == 0 ? -1 : 0;
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        b.z[static_cast<int32_t>(b.first + i) + shift] = b.x[b.first + i] + b.y[b.first + i];  // [mistake:underrun]
    }
    if (!kFixed && b.block == 0) {
        b.z[kPerBlock - 1] = b.x[kPerBlock - 1] + b.y[kPerBlock - 1];
    }
}

template <bool kFixed>
void ReadUnderrun(const Buffers& b)
{
    // A stencil that looks two elements back, also in the first block: 8 bytes before the input.
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        const int32_t at = static_cast<int32_t>(b.first + i);
        const float back = kFixed && at < 2 ? 0.0f : b.x[at - 2];  // [mistake:read_underrun]
        b.z[at] = b.x[at] + b.y[at] + (back - back);
    }
}

template <bool kFixed>
void Overrun(const Buffers& b)
{
    // A stencil that looks one element ahead, also in the last block.
    const uint32_t n = kPerBlock * qel_sim::BlockNum();
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        const uint32_t at = b.first + i;
        const float ahead = kFixed && at + 1 == n ? 0.0f : b.x[at + 1];  // [mistake:overrun]
        b.z[at] = b.x[at] + b.y[at] + (ahead - ahead);
    }
}

template <bool kFixed>
void InputWrite(const Buffers& b)
{
    Add(b);
    if (!kFixed) {
        const_cast<float*>(b.x)[b.first] = 0.0f;  // [mistake:input_write]
    }
}

template <bool kFixed>
void Padding(const Buffers& b)
{
    Add(b);
    if (!kFixed && b.block + 1 == qel_sim::BlockNum()) {
        reinterpret_cast<uint8_t*>(b.z)[sizeof(float) * kPerBlock * qel_sim::BlockNum()] = 1;  // [mistake:padding]
    }
}

template <bool kFixed>
void NoSyncAll(const Buffers& b)
{
    // Each block adds the chunk of the block after it into scratch (a page per chunk); each block
    // then takes its own chunk from there, which another block wrote.
    constexpr uint32_t kChunk = 1024;
    const uint32_t blocks = qel_sim::BlockNum();
    const uint32_t next = (b.block + 1) % blocks;
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        b.scratch[next * kChunk + i] = b.x[next * kPerBlock + i] + b.y[next * kPerBlock + i];  // [mistake:no_sync_all_write]
    }
    if (kFixed) {
        qel_sim::SyncAll();
    }
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        b.z[b.first + i] = b.scratch[b.block * kChunk + i];  // [mistake:no_sync_all]
    }
}

template <bool kFixed>
void Accumulator(const Buffers& b)
{
    float* acc = b.scratch + b.first;
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        if (kFixed) {
            acc[i] = 0.0f;
        }
        acc[i] += b.x[b.first + i];  // [mistake:accumulator]
        acc[i] += b.y[b.first + i];
        b.z[b.first + i] = acc[i];
    }
}

template <bool kFixed>
void OutputReadFirst(const Buffers& b)
{
    // Adds into its output as if something had zeroed it.
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        if (kFixed) {
            b.z[b.first + i] = b.x[b.first + i] + b.y[b.first + i];
        } else {
            b.z[b.first + i] = b.z[b.first + i] + b.x[b.first + i] + b.y[b.first + i];  // [mistake:output_read_first]
        }
    }
}

template <bool kFixed>
void TilePastWorkspace(const Buffers& b)
{
    // Tiles of 128 floats in scratch, one per block and a spare: counted from 1 instead of 0.
    constexpr uint32_t kTile = 128;
    const uint32_t tile = kFixed ? b.block : b.block + 1;
    float* mine = b.scratch + (tile + 56) * kTile;  // tiles 56 to 63 of the 64 that scratch holds
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        mine[i] = b.x[b.first + i] + b.y[b.first + i];  // [mistake:tile_past_workspace]
        b.z[b.first + i] = mine[i];
    }
}

template <bool kFixed>
void PrintUnsigned(const Buffers& b)
{
    Add(b);
    const char* format = kFixed ? "block %d done\n" : "block %u done\n";
    (qel_sim::Printf)(format, b.block);  // [mistake:print_unsigned]
}

template <bool kFixed>
void PrintFloatAsInteger(const Buffers& b)
{
    Add(b);
    const char* format = kFixed ? "z[%d] = %f\n" : "z[%d] = %d\n";
    (qel_sim::Printf)(format, b.first, b.z[b.first]);  // [mistake:print_float_as_integer]
}

template <bool kFixed>
void PrintExtraArgument(const Buffers& b)
{
    Add(b);
    const char* format = "block %d: x %f y %f\n";
    if (kFixed) {
        (qel_sim::Printf)(format, b.block, b.x[b.first], b.y[b.first]);
    } else {
        (qel_sim::Printf)(format, b.block, b.x[b.first], b.y[b.first], b.z[b.first]);  // [mistake:print_extra_argument]
    }
}

template <bool kFixed>
void NeverReturns(const Buffers& b)
{
    Add(b);
    // Waits for a flag that nothing raises (a fixed kernel does not wait for it).
    volatile bool raised = kFixed;
    if (b.block == 3) {
        while (!raised) {  // [mistake:never_returns]
        }
    }
}

uint64_t Recurse(volatile uint64_t* depth, uint64_t limit)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(*depth);  // [mistake:stack_overflow]
    if (++*depth >= limit) {
        return 0;
    }
    return Recurse(depth, limit) + static_cast<uint64_t>(frame[0]);
}

template <bool kFixed>
void StackOverflow(const Buffers& b)
{
    Add(b);
    volatile uint64_t depth = 0;
    if (b.block == 2) {
        (void)Recurse(&depth, kFixed ? 16 : ~uint64_t{0});
    }
}

template <bool kFixed>
void Assertion(const Buffers& b)
{
    // The author's check that a block's chunk lies inside the data, with the wrong count.
    const uint32_t n = kFixed ? kPerBlock * qel_sim::BlockNum() : kPerBlock * qel_sim::BlockNum() - 8;
    assert(b.first + kPerBlock <= n);  // [mistake:assertion]
    Add(b);
}

template <bool kFixed>
void IndexOverflow(const Buffers& b)
{
    // A 16-bit index of a stride that grows with the block: block 7 wraps below zero.
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        const int16_t stride = static_cast<int16_t>(b.block * 5000);
        const int32_t at = kFixed ? static_cast<int32_t>(b.first + i)
                                  : static_cast<int32_t>(b.first + i) + stride - static_cast<int32_t>(b.block * 5000);
        b.z[b.first + i] = b.x[at] + b.y[b.first + i];  // [mistake:index_overflow]
    }
}

}  // namespace

// The kernels take their inputs as pointers to const, as `add` does: under bounds they are
// read-only, and a write into one fails the block.
#define QEL_MISTAKE(name, Body)                                                                              \
    QEL_KERNEL void name(const uint8_t* x, const uint8_t* y, uint8_t* z, uint8_t* ws, uint8_t* scratch)       \
    {                                                                                                         \
        Body<false>(Begin(x, y, z, ws, scratch));                                                             \
    }                                                                                                         \
    QEL_KERNEL_PARAMS(name);                                                                                 \
    QEL_KERNEL void name##_fixed(const uint8_t* x, const uint8_t* y, uint8_t* z, uint8_t* ws, uint8_t* scratch) \
    {                                                                                                         \
        Body<true>(Begin(x, y, z, ws, scratch));                                                              \
    }                                                                                                         \
    QEL_KERNEL_PARAMS(name##_fixed)

QEL_MISTAKE(underrun, Underrun);
QEL_MISTAKE(read_underrun, ReadUnderrun);
QEL_MISTAKE(overrun, Overrun);
QEL_MISTAKE(input_write, InputWrite);
QEL_MISTAKE(padding, Padding);
QEL_MISTAKE(no_sync_all, NoSyncAll);
QEL_MISTAKE(accumulator, Accumulator);
QEL_MISTAKE(output_read_first, OutputReadFirst);
QEL_MISTAKE(tile_past_workspace, TilePastWorkspace);
QEL_MISTAKE(print_unsigned, PrintUnsigned);
QEL_MISTAKE(print_float_as_integer, PrintFloatAsInteger);
QEL_MISTAKE(print_extra_argument, PrintExtraArgument);
QEL_MISTAKE(never_returns, NeverReturns);
QEL_MISTAKE(stack_overflow, StackOverflow);
QEL_MISTAKE(assertion, Assertion);
QEL_MISTAKE(index_overflow, IndexOverflow);

// The write into an input by a kernel that takes its inputs as plain pointers, as an in-place
// kernel does: a warning, which --strict fails.
QEL_KERNEL void input_write_plain(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* ws, uint8_t* scratch)
{
    InputWrite<false>(Begin(x, y, z, ws, scratch));
}
QEL_KERNEL_PARAMS(input_write_plain);
QEL_KERNEL void input_write_plain_fixed(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* ws, uint8_t* scratch)
{
    InputWrite<true>(Begin(x, y, z, ws, scratch));
}
QEL_KERNEL_PARAMS(input_write_plain_fixed);
