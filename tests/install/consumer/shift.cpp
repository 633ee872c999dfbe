// out[i] = in[i] + 1 over bytes, half of them per block.
#include <qel_sim/kernel.h>

#include <cstdint>

QEL_KERNEL void shift(uint8_t* in, uint8_t* out)
{
    const uint32_t perBlock = 16 / qel_sim::BlockNum();
    for (uint32_t i = qel_sim::BlockIdx() * perBlock; i < (qel_sim::BlockIdx() + 1) * perBlock; ++i) {
        out[i] = static_cast<uint8_t>(in[i] + 1);
    }
}
