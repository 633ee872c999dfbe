// The `add` example's kernel without printf, declaring its parameter count the way the SDK's
// parameter-count declaration does: an exported 4-byte constant qel_sim_param_count_<kernel>
// (QEL_TEST_PARAM_COUNT, so that a test can build an object whose count disagrees with the case;
// without it the object declares none).
#include <qel_sim/kernel.h>

#include <cstdint>

QEL_KERNEL void add(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, 16384, 512);
    const uint32_t first = qel_sim::BlockIdx() * 16;
    const float* xs = reinterpret_cast<const float*>(x) + first;
    const float* ys = reinterpret_cast<const float*>(y) + first;
    float* zs = reinterpret_cast<float*>(z) + first;
    for (uint32_t i = 0; i < 16; ++i) {
        zs[i] = xs[i] + ys[i];
    }
}

#ifdef QEL_TEST_PARAM_COUNT
extern "C" __attribute__((visibility("default"), used)) const uint32_t qel_sim_param_count_add = QEL_TEST_PARAM_COUNT;
#endif
