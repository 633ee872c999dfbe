// The `add` example's kernel, its sum computed by the header-only template library tinyvec, whose
// every expression makes heap temporaries: ordinary third-party code, unchanged under the device
// process's system-call filter.
#include <qel_sim/kernel.h>

#include <cstdint>

#include "tinyvec.hpp"

QEL_KERNEL void add(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, 16384, 512);
    constexpr uint32_t kPerBlock = 16;
    const uint32_t first = qel_sim::BlockIdx() * kPerBlock;
    const tinyvec::Vec<float> xs(reinterpret_cast<const float*>(x) + first, kPerBlock);
    const tinyvec::Vec<float> ys(reinterpret_cast<const float*>(y) + first, kPerBlock);
    const tinyvec::Vec<float> sum = (xs + ys) * tinyvec::Vec<float>(kPerBlock, 1.0f);
    float* zs = reinterpret_cast<float*>(z) + first;
    for (uint32_t i = 0; i < kPerBlock; ++i) {
        zs[i] = sum[i];
    }
    if (sum.describe().empty()) {
        qel_sim::Trap("tinyvec described nothing");
    }
    qel_sim::Printf("block %d: added with tinyvec\n", qel_sim::BlockIdx());
}
