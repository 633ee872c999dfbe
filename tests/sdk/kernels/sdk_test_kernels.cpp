// Kernels of the SDK's tests: parameter declarations of several lengths (read back from this
// object's dynamic symbols) and the device clock around SyncAll.
#include <qel_sim/kernel.h>

using qel_sim::BlockIdx;
using qel_sim::BlockNum;

// Lists of 8 and 40 unused parameters.
#define QEL_U8 uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
#define QEL_U40 QEL_U8, QEL_U8, QEL_U8, QEL_U8, QEL_U8

QEL_KERNEL void no_params() {}
QEL_KERNEL_PARAMS(no_params);

QEL_KERNEL void one_param(uint64_t*) {}
QEL_KERNEL_PARAMS(one_param);

QEL_KERNEL void forty_params(QEL_U40) {}
QEL_KERNEL_PARAMS(forty_params);

// Every kind of parameter that takes a slot: pointers to anything, signed and unsigned 64-bit
// integers of either spelling.
enum class Handle : uint64_t {};
QEL_KERNEL void mixed_params(uint8_t*, const float*, void*, uint64_t, int64_t, long long, unsigned long, Handle) noexcept {}
QEL_KERNEL_PARAMS(mixed_params);

// A kernel without a declaration: the object exports no count for it, and it runs as before.
QEL_KERNEL void undeclared(uint64_t* out)
{
    out[BlockIdx()] = BlockIdx();
}

// times[2b] and times[2b + 1]: block b's clock just before and just after SyncAll.
QEL_KERNEL void clock_around_sync(uint64_t* times)
{
    const uint32_t block = BlockIdx();
    times[2 * block] = qel_sim::Clock();
    qel_sim::SyncAll();
    times[2 * block + 1] = qel_sim::Clock();
}
QEL_KERNEL_PARAMS(clock_around_sync);
