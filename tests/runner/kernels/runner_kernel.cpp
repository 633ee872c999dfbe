// The kernel of the case runner's end-to-end tests: out = in + the scalar, byte by byte, split over
// the blocks of the launch; block 0 reports what it was given through device printf.
//
// Arguments, one per slot of the argument block: the input's device address, the packed input
// scalars (one uint8 in the lowest byte), the output's device address, the print workspace.
#include <qel_sim/kernel.h>

#include <cstdint>

namespace {
constexpr uint32_t PRINT_WORKSPACE_BYTES = 4096;
constexpr uint32_t PRINT_SLOT_BYTES = 512;
constexpr uint32_t BYTES_PER_BLOCK = 4;
}  // namespace

QEL_KERNEL void runner_scale(const uint8_t* in, uint64_t scalars, uint8_t* out, uint8_t* printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, PRINT_WORKSPACE_BYTES, PRINT_SLOT_BYTES);
    const uint32_t block = qel_sim::BlockIdx();
    const uint8_t add = static_cast<uint8_t>(scalars & 0xFFu);
    for (uint32_t i = block * BYTES_PER_BLOCK; i < (block + 1) * BYTES_PER_BLOCK; ++i) {
        out[i] = static_cast<uint8_t>(in[i] + add);
    }
    if (block == 0) {
        qel_sim::Printf("runner_scale: %d blocks, add %d\n", qel_sim::BlockNum(), static_cast<uint32_t>(add));
    }
}
