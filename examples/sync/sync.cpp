// The kernel of the `sync` example: each block sums its share of the input into a scratch
// workspace, all blocks meet at SyncAll, and then every block adds up all partial sums, which it can
// only do once every block has written its own. It runs in L2 mode and prints more records than its
// print workspace holds.
//
// Slots, in the order of the argument block:
//   c2c        the inter-core synchronisation control address (the descriptor sets intercoreSync)
//   in         the input, int32 elements
//   out        the output: the total seen by each block (int64 each), each block's partial sum
//              (int64 each), then the L2 slots as received (written by block 0)
//   partials   workspace 0: one int64 partial sum per block
//   printWs    workspace 1: the printf records, print_wksp_index 1
//   l2_0..l2_9 L2 mode: twice as many slots as the five above, in pairs of all bits set and clear
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstring>

namespace {
constexpr uint32_t ELEMENTS_PER_BLOCK = 16;
constexpr uint32_t L2_SLOTS = 10;
}  // namespace

QEL_KERNEL void sync(uint64_t c2c, const int32_t* in, int64_t* out, qel_sim::Workspace partials,
                     qel_sim::Workspace printWs,
                     uint64_t l2_0, uint64_t l2_1, uint64_t l2_2, uint64_t l2_3, uint64_t l2_4, uint64_t l2_5,
                     uint64_t l2_6, uint64_t l2_7, uint64_t l2_8, uint64_t l2_9)
{
    if (c2c == 0) {
        qel_sim::Trap("sync: the inter-core synchronisation control address is missing");
    }
    qel_sim::PrintInit(printWs, QEL_EXAMPLE_PRINT_WORKSPACE_BYTES, QEL_EXAMPLE_PRINT_SLOT_BYTES);
    const uint32_t block = qel_sim::BlockIdx();
    const uint32_t blocks = qel_sim::BlockNum();
    const int32_t* mine = in + block * ELEMENTS_PER_BLOCK;
    int64_t* partialSums = partials.As<int64_t>();
    int64_t* totals = out;

    int64_t partial = 0;
    for (uint32_t i = 0; i < ELEMENTS_PER_BLOCK; ++i) {
        partial += mine[i];
    }
    partialSums[block] = partial;
    totals[blocks + block] = partial;
    qel_sim::Printf("block %d: partial sum %d\n", block, static_cast<int32_t>(partial));

    qel_sim::SyncAll();
    qel_sim::Printf("block %d: passed SyncAll\n", block);

    int64_t total = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        total += partialSums[b];
    }
    totals[block] = total;
    qel_sim::Printf("block %d: total %d\n", block, static_cast<int32_t>(total));

    const uint64_t l2[L2_SLOTS] = {l2_0, l2_1, l2_2, l2_3, l2_4, l2_5, l2_6, l2_7, l2_8, l2_9};
    uint32_t pairs = 0;
    for (uint32_t i = 0; i + 1 < L2_SLOTS; i += 2) {
        if (l2[i] == UINT64_MAX && l2[i + 1] == 0) {
            ++pairs;
        }
    }
    if (block == 0) {
        std::memcpy(out + 2 * blocks, l2, sizeof(l2));
    }
    qel_sim::Printf("block %d: %d L2 pairs\n", block, pairs);

    // This record's array is larger than what is left of its slot: the device leaves it out, and
    // the analysis says so in front of the record's text.
    qel_sim::Printf("block %d: inputs %d\n", block, qel_sim::Array(mine, ELEMENTS_PER_BLOCK));
}
QEL_KERNEL_PARAMS(sync);
