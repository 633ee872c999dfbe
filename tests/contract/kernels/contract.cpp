// The kernels of the contract table (contract_table.py): each is built alone, selected by
// QEL_CONTRACT_<NAME>, into a case folder of its own. They declare typed parameters, except
// `undeclared`, which forgets QEL_KERNEL_PARAMS.
#include <qel_sim/kernel.h>

#include <cstdint>

#if defined(QEL_CONTRACT_SCALE)
// y[i] = x[i] * k for the first n elements. The parameters follow the argument block's order:
// tensor inputs, packed input scalars, outputs.
QEL_KERNEL void scale(const float* x, qel_sim::Scalars<uint32_t, float> nAndK, float* y)
{
    const auto [n, k] = nAndK;
    for (uint32_t i = 0; i < n; ++i) {
        y[i] = x[i] * k;
    }
}
QEL_KERNEL_PARAMS(scale);
#elif defined(QEL_CONTRACT_HALF_IN)
// y[i] = x[i], widened from binary16.
QEL_KERNEL void half_in(const qel_sim::Half* x, float* y)
{
    for (uint32_t i = 0; i < 16; ++i) {
        y[i] = qel_sim::HalfToFloat(x[i]);
    }
}
QEL_KERNEL_PARAMS(half_in);
#elif defined(QEL_CONTRACT_CONST_OUT)
// Declares its output const by mistake: it cannot write it, so it writes nothing.
QEL_KERNEL void const_out(const float* x, const float* y)
{
    (void)x;
    (void)y;
}
QEL_KERNEL_PARAMS(const_out);
#elif defined(QEL_CONTRACT_COPY)
// y = x, 16 floats: const_out as it should be.
QEL_KERNEL void copy(const float* x, float* y)
{
    for (uint32_t i = 0; i < 16; ++i) {
        y[i] = x[i];
    }
}
QEL_KERNEL_PARAMS(copy);
#elif defined(QEL_CONTRACT_PRINTS)
// y = x, 16 floats, with one printf record in its print workspace.
QEL_KERNEL void prints(const float* x, float* y, qel_sim::Workspace printWorkspace)
{
    qel_sim::PrintInit(printWorkspace, 4096, 256);
    for (uint32_t i = 0; i < 16; ++i) {
        y[i] = x[i];
    }
    qel_sim::Printf("y[0] = %f\n", y[0]);
}
QEL_KERNEL_PARAMS(prints);
#elif defined(QEL_CONTRACT_UNDECLARED)
// copy without its declaration.
QEL_KERNEL void undeclared(const float* x, float* y)
{
    for (uint32_t i = 0; i < 16; ++i) {
        y[i] = x[i];
    }
}
#endif
