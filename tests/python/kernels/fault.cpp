// A kernel whose block 1 writes through a null pointer: the launch fails with a memory fault.
#include <qel_sim/kernel.h>

#include <cstdint>

QEL_KERNEL void fault(uint8_t* out)
{
    uint8_t* target = qel_sim::BlockIdx() == 1 ? nullptr : out + qel_sim::BlockIdx();
    *reinterpret_cast<volatile uint8_t*>(target) = 1;
}
QEL_KERNEL_PARAMS(fault);
