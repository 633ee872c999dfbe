// The kernel of the `add` example: z = x + y over float tensors, split evenly over the blocks of the
// launch, with a few values per block shown through device printf.
//
// Parameters, one per slot of the argument block, typed as the case declares them: the two float32
// inputs (const: the kernel only reads them), the float32 output, and the one workspace, which
// holds the printf records.
#include <qel_sim/kernel.h>

#include <cstdint>

namespace {
constexpr uint32_t ELEMENTS_PER_BLOCK = 16;
constexpr uint32_t SHOWN_PER_BLOCK = 4;
}  // namespace

QEL_KERNEL void add(const float* x, const float* y, float* z, qel_sim::Workspace printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, QEL_EXAMPLE_PRINT_WORKSPACE_BYTES, QEL_EXAMPLE_PRINT_SLOT_BYTES);
    const uint32_t block = qel_sim::BlockIdx();
    const uint32_t first = block * ELEMENTS_PER_BLOCK;
    const float* xs = x + first;
    const float* ys = y + first;
    float* zs = z + first;
    for (uint32_t i = 0; i < ELEMENTS_PER_BLOCK; ++i) {
        zs[i] = xs[i] + ys[i];
    }
    if (block == 0) {
        qel_sim::Printf("add: %d blocks of %d floats\n", qel_sim::BlockNum(), ELEMENTS_PER_BLOCK);
    }
    // One conversion prints a whole array, its values separated by blanks.
    qel_sim::Printf("block %d: z[%d..%d] = %f\n", block, first, first + SHOWN_PER_BLOCK - 1,
                    qel_sim::Array(zs, SHOWN_PER_BLOCK));
}
QEL_KERNEL_PARAMS(add);
