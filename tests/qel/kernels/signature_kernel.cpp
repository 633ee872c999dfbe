// One kernel with a parameter of every kind, compiled by each compiler at -O0 and -O2 for the test
// that qel reads its signature back the same from every object (signature_compilers_test.cmake).
#include <qel_sim/kernel.h>

QEL_KERNEL void every_kind(const float* x, float* y, const qel_sim::Half* h, int32_t* i, qel_sim::Workspace ws,
                           qel_sim::Scalars<uint32_t, float> nk, qel_sim::Scalars<int64_t> big, uint64_t raw,
                           uint8_t* bytes, const void* any)
{
    (void)h, (void)i, (void)ws, (void)big, (void)raw, (void)bytes, (void)any;
    y[0] = x[0] * nk.Get<1>();
}
QEL_KERNEL_PARAMS(every_kind);
