// A kernel that never returns on its own: every block counts until the launch is stopped (by
// Ctrl-C in the Python module, which cancels the launch, or by QEL_SIM_TIMEOUT as a last resort).
#include <qel_sim/kernel.h>

#include <cstdint>

QEL_KERNEL void spin(uint8_t* out)
{
    volatile uint64_t* counter = reinterpret_cast<volatile uint64_t*>(out) + qel_sim::BlockIdx();
    for (;;) {
        *counter = *counter + 1;
    }
}
QEL_KERNEL_PARAMS(spin);
