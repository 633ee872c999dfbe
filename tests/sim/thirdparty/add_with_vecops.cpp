// The `add` example's kernel, its sum computed by the C library vecops (which allocates with
// malloc, realloc and calloc, and sorts with qsort): ordinary third-party code, unchanged under the
// device process's system-call filter.
#include <qel_sim/kernel.h>

#include <cstdint>

#include "vecops.h"

QEL_KERNEL void add(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, 16384, 512);
    constexpr uint32_t kPerBlock = 16;
    const uint32_t first = qel_sim::BlockIdx() * kPerBlock;
    if (vecops_add(reinterpret_cast<const float*>(x) + first, reinterpret_cast<const float*>(y) + first,
                   reinterpret_cast<float*>(z) + first, kPerBlock) != 0) {
        qel_sim::Trap("vecops_add found no memory");
    }
    qel_sim::Printf("block %d: added with vecops\n", qel_sim::BlockIdx());
}
