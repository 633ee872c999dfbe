// The kernel of the `scalars` example: it receives one input scalar of each dtype code 0 to 9, two
// flow-table tensors and three flow-table scalars, and writes back what it received, so that its
// output file shows the argument block as the launch layer packed it. It also prints every value it
// unpacked.
//
// Slots, in the order of the argument block:
//   s0..s5  the ten input scalars, packed: 1-, 2- and 4-byte values and 16-bit floats take one half
//           of a slot each (bytes 0-3 or 4-7), 64-bit values a slot of their own. Each parameter's
//           qel_sim::Scalars type states that layout, so Get<0>() and Get<1>() read the halves:
//           s0 = u8 | i8, s1 = u16 | i16, s2 = u32 | i32, s3 = u64, s4 = i64, s5 = f16 | f32
//   out     the output: s0..s5, f0, f1, then the bytes of both flow tables
//   ws      the print workspace
//   ft0     flow table 0: four uint32;  ft1  flow table 1: three int64
//   f0, f1  the flow-table scalars, packed the same way: f0 = i32 | f32, f1 = u64
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstring>

namespace {
constexpr uint32_t FT0_BYTES = 16;
constexpr uint32_t FT1_BYTES = 24;

// The printf mini-language prints 32-bit numbers, so 64-bit values are shown as two halves.
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
}  // namespace

using qel_sim::Half;
using qel_sim::Scalars;

QEL_KERNEL void scalars(Scalars<uint8_t, int8_t> s0, Scalars<uint16_t, int16_t> s1, Scalars<uint32_t, int32_t> s2,
                        Scalars<uint64_t> s3, Scalars<int64_t> s4, Scalars<Half, float> s5, uint8_t* out,
                        qel_sim::Workspace ws, const uint32_t* ft0, const int64_t* ft1, Scalars<int32_t, float> f0,
                        Scalars<uint64_t> f1)
{
    // The slots as received, bit for bit.
    const uint64_t slots[] = {s0.bits, s1.bits, s2.bits, s3.bits, s4.bits, s5.bits, f0.bits, f1.bits};
    std::memcpy(out, slots, sizeof(slots));
    std::memcpy(out + sizeof(slots), ft0, FT0_BYTES);
    std::memcpy(out + sizeof(slots) + FT0_BYTES, ft1, FT1_BYTES);

    qel_sim::PrintInit(ws, QEL_EXAMPLE_PRINT_WORKSPACE_BYTES, QEL_EXAMPLE_PRINT_SLOT_BYTES);
    const auto [u8, i8] = s0;
    const auto [u16, i16] = s1;
    qel_sim::Printf("u8=%d i8=%d u16=%d i16=%d\n", u8, i8, u16, i16);
    qel_sim::Printf("u32=%d i32=%d\n", s2.Get<0>(), s2.Get<1>());
    const uint64_t u64 = s3.Get<0>();
    // %f shows a 64-bit integer whole (as a double); %d would show its low 32 bits.
    qel_sim::Printf("u64=0x%x%08x i64=%f\n", High(u64), Low(u64), s4.Get<0>());
    qel_sim::Printf("f16=%f f32=%f\n", s5.Get<0>(), s5.Get<1>());
    qel_sim::Printf("ft: i32=%d f32=%f u64=0x%x%08x\n", f0.Get<0>(), f0.Get<1>(), High(f1.Get<0>()), Low(f1.Get<0>()));
    qel_sim::Printf("ft0=%d\n", qel_sim::Array(ft0, FT0_BYTES / 4));
    qel_sim::Printf("ft1=%d\n", qel_sim::Array(ft1, FT1_BYTES / 8));
}
QEL_KERNEL_PARAMS(scalars);
