// Kernel of the staging benchmark: copies `bytes` bytes from `in` to `out`, each block its own
// contiguous share. Argument slots: the input tensor, the byte count (an unsigned 64-bit input
// scalar), the output.
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstring>

QEL_KERNEL void qel_bench_copy(uint8_t* in, uint64_t bytes, uint8_t* out)
{
    const uint64_t blocks = qel_sim::BlockNum();
    const uint64_t share = (bytes + blocks - 1) / blocks;
    const uint64_t begin = share * qel_sim::BlockIdx();
    if (begin >= bytes) {
        return;
    }
    const uint64_t n = (bytes - begin < share) ? bytes - begin : share;
    std::memcpy(out + begin, in + begin, n);
}
