// Printf calls whose literal format the device printf cannot show as meant: the build of the tests
// compiles this file with one case switched on (QEL_BAD_PRINTF_<case>) and expects the SDK's
// message. With no case it compiles: formats the device printf does show, and a format that is no
// literal (checked at run time only).
#include <qel_sim/kernel.h>

QEL_KERNEL void prints(uint8_t* workspace, uint64_t n)
{
    qel_sim::PrintInit(workspace, 4096, 512);
    const float f = 1.5f;
    const qel_sim::Half h{0x3C00};
    const uint32_t values[4] = {1, 2, 3, 4};
    qel_sim::Printf("plain text\n");
    qel_sim::Printf("%d %d %d %d\n", int8_t{1}, uint16_t{2}, int32_t{3}, uint64_t{4});
    qel_sim::Printf("%f %f %5.2f %f\n", f, h, f, int64_t{5});  // %f takes integers too, as doubles
    qel_sim::Printf("%x %o %c %s %#x %08d\n", 1u, 2u, 65, 4, 5u, 6);
    qel_sim::Printf("100%% of %d\n", qel_sim::Array(values, 4));
    const char* chosen = n > 1 ? "%u is no literal\n" : "neither\n";
    qel_sim::Printf(chosen, 1u);
#if defined(QEL_BAD_PRINTF_UNSIGNED)
    qel_sim::Printf("%u\n", 1u);
#elif defined(QEL_BAD_PRINTF_LONG)
    qel_sim::Printf("%ld\n", int64_t{1});
#elif defined(QEL_BAD_PRINTF_FLOAT_FOR_D)
    qel_sim::Printf("%d\n", f);
#elif defined(QEL_BAD_PRINTF_HALF_FOR_X)
    qel_sim::Printf("%x\n", h);
#elif defined(QEL_BAD_PRINTF_EXTRA_ARGUMENT)
    qel_sim::Printf("%d %d %d\n", 1, 2, 3, 4);
#elif defined(QEL_BAD_PRINTF_MISSING_ARGUMENT)
    qel_sim::Printf("%d %d\n", 1);
#elif defined(QEL_BAD_PRINTF_ARRAY_IS_ONE_ARGUMENT)
    qel_sim::Printf("%d %d\n", qel_sim::Array(values, 2));
#elif defined(QEL_BAD_PRINTF_TRAILING_PERCENT)
    qel_sim::Printf("50%", 1);
#endif
}
