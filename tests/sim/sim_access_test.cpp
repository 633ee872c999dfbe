// The 64-bit Arm instruction decoder that tells a read from a write when a fault's signal frame has
// no syndrome record (qemu-user): loads are reads, stores and read-modify-writes are writes, and
// what is no data access is unknown, never guessed. The words are what the GNU assembler makes of
// each instruction.
#include <gtest/gtest.h>

#include <cstdint>

#include "memory/sim_access.h"

namespace qel_sim_test {
namespace {

using qel_sim::AccessKind;

struct Instruction {
    uint32_t word;
    const char* text;
    AccessKind access;
};

constexpr AccessKind kRead = AccessKind::kRead;
constexpr AccessKind kWrite = AccessKind::kWrite;
constexpr AccessKind kUnknown = AccessKind::kUnknown;

const Instruction kInstructions[] = {
    // Single registers: immediate, unscaled, indexed, register offset, unprivileged, sign-extending.
    {0xb9400020, "ldr w0, [x1]", kRead},
    {0xb9000020, "str w0, [x1]", kWrite},
    {0x39400c20, "ldrb w0, [x1, #3]", kRead},
    {0x39000c20, "strb w0, [x1, #3]", kWrite},
    {0xb9800020, "ldrsw x0, [x1]", kRead},
    {0x39c00020, "ldrsb w0, [x1]", kRead},
    {0x78a26820, "ldrsh x0, [x1, x2]", kRead},
    {0xf8627820, "ldr x0, [x1, x2, lsl #3]", kRead},
    {0xf8227820, "str x0, [x1, x2, lsl #3]", kWrite},
    {0xb85fc020, "ldur w0, [x1, #-4]", kRead},
    {0xb81fc020, "stur w0, [x1, #-4]", kWrite},
    {0xf8408420, "ldr x0, [x1], #8", kRead},
    {0xf8008c20, "str x0, [x1, #8]!", kWrite},
    {0xb8400820, "ldtr w0, [x1]", kRead},
    {0xb8000820, "sttr w0, [x1]", kWrite},
    {0xf9800020, "prfm pldl1keep, [x1]", kRead},
    {0x58000000, "ldr x0, <literal>", kRead},
    // Vector and floating-point registers: opc 10 stores a Q register, 11 loads one.
    {0x3dc00020, "ldr q0, [x1]", kRead},
    {0x3d800020, "str q0, [x1]", kWrite},
    {0xbd400420, "ldr s0, [x1, #4]", kRead},
    {0xfd000420, "str d0, [x1, #8]", kWrite},
    {0x3d400020, "ldr b0, [x1]", kRead},
    {0x3d000020, "str b0, [x1]", kWrite},
    {0x3cdf0020, "ldur q0, [x1, #-16]", kRead},
    {0x3c9f0020, "stur q0, [x1, #-16]", kWrite},
    // Pairs.
    {0xa9400440, "ldp x0, x1, [x2]", kRead},
    {0xa9810440, "stp x0, x1, [x2, #16]!", kWrite},
    {0xac400440, "ldnp q0, q1, [x2]", kRead},
    {0xac000440, "stnp q0, q1, [x2]", kWrite},
    {0x69400440, "ldpsw x0, x1, [x2]", kRead},
    // Vector structures and lanes.
    {0x4c407820, "ld1 {v0.4s}, [x1]", kRead},
    {0x4c007820, "st1 {v0.4s}, [x1]", kWrite},
    {0x4cdfa820, "ld1 {v0.4s, v1.4s}, [x1], #32", kRead},
    {0x4c9fa820, "st1 {v0.4s, v1.4s}, [x1], #32", kWrite},
    {0x4d40c820, "ld1r {v0.4s}, [x1]", kRead},
    {0x0d409020, "ld1 {v0.s}[1], [x1]", kRead},
    {0x0d009020, "st1 {v0.s}[1], [x1]", kWrite},
    {0x4c400820, "ld4 {v0.4s-v3.4s}, [x1]", kRead},
    {0x4c008820, "st2 {v0.4s, v1.4s}, [x1]", kWrite},
    // Exclusive and ordered; compare and swap reads and writes.
    {0x885f7c20, "ldxr w0, [x1]", kRead},
    {0x88027c20, "stxr w2, w0, [x1]", kWrite},
    {0xc8dffc20, "ldar x0, [x1]", kRead},
    {0xc89ffc20, "stlr x0, [x1]", kWrite},
    {0xc87f8c20, "ldaxp x0, x3, [x1]", kRead},
    {0xc8228c20, "stlxp w2, x0, x3, [x1]", kWrite},
    {0x88a07c41, "cas w0, w1, [x2]", kWrite},
    {0x48207c82, "casp x0, x1, x2, x3, [x4]", kWrite},
    // Atomics read and write: writes, as the x86-64 error code counts a locked read-modify-write.
    // Then the RCpc forms.
    {0xb8200041, "ldadd w0, w1, [x2]", kWrite},
    {0xb820005f, "stadd w0, [x2]", kWrite},
    {0xf8208041, "swp x0, x1, [x2]", kWrite},
    {0xb8bfc020, "ldapr w0, [x1]", kRead},
    {0x99404020, "ldapur w0, [x1, #4]", kRead},
    {0x99004020, "stlur w0, [x1, #4]", kWrite},
    // DC ZVA zeroes a block; cache maintenance and arithmetic are no data access to decide.
    {0xd50b7421, "dc zva, x1", kWrite},
    {0xd50b7e21, "dc civac, x1", kUnknown},
    {0x8b020020, "add x0, x1, x2", kUnknown},
    {0xd503201f, "nop", kUnknown},
};

TEST(SimFaultAccess, Aarch64InstructionsAreToldReadOrWriteByTheirEncoding)
{
    for (const Instruction& i : kInstructions) {
        EXPECT_EQ(i.access, qel_sim::Aarch64InstructionAccess(i.word)) << i.text;
    }
}

TEST(SimFaultAccess, AccessKindsHaveTheirTexts)
{
    EXPECT_STREQ("a read", qel_sim::AccessText(kRead));
    EXPECT_STREQ("a write", qel_sim::AccessText(kWrite));
    EXPECT_STREQ("an instruction fetch", qel_sim::AccessText(AccessKind::kFetch));
    EXPECT_STREQ("an access", qel_sim::AccessText(kUnknown));
}

}  // namespace
}  // namespace qel_sim_test
