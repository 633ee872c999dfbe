// Parameter declarations that must not compile; the build of the tests switches on one case at a
// time (QEL_BAD_<case>) and expects the compiler's message. With no case it compiles.
#include <qel_sim/kernel.h>

QEL_KERNEL void fine(uint8_t*, uint64_t) {}
QEL_KERNEL_PARAMS(fine);

#if defined(QEL_BAD_FOUR_BYTE_PARAM)
QEL_KERNEL void narrow(uint8_t*, uint32_t) {}
QEL_KERNEL_PARAMS(narrow);
#elif defined(QEL_BAD_DOUBLE_PARAM)
// 8 bytes, but passed in a floating-point register, where the slot's bits never arrive.
QEL_KERNEL void real(double) {}
QEL_KERNEL_PARAMS(real);
#elif defined(QEL_BAD_STRUCT_PARAM)
struct TwoFloats {
    float a, b;
};
QEL_KERNEL void pair(TwoFloats) {}
QEL_KERNEL_PARAMS(pair);
#elif defined(QEL_BAD_ONE_WORD_STRUCT)
// Passed like a uint64_t, but the SDK cannot tell what it holds: Scalars says so.
struct Packed {
    uint64_t bits;
};
QEL_KERNEL void packed(Packed) {}
QEL_KERNEL_PARAMS(packed);
#elif defined(QEL_BAD_SHARED_64_BIT_SCALAR)
QEL_KERNEL void shared(qel_sim::Scalars<uint32_t, uint64_t>) {}
QEL_KERNEL_PARAMS(shared);
#elif defined(QEL_BAD_THREE_SCALARS)
QEL_KERNEL void three(qel_sim::Scalars<uint8_t, uint8_t, uint8_t>) {}
QEL_KERNEL_PARAMS(three);
#elif defined(QEL_BAD_DOUBLE_SCALAR)
QEL_KERNEL void wide(qel_sim::Scalars<double>) {}
QEL_KERNEL_PARAMS(wide);
#elif defined(QEL_BAD_SCALARS_GET)
QEL_KERNEL void beyond(qel_sim::Scalars<float> s) { (void)s.Get<1>(); }
QEL_KERNEL_PARAMS(beyond);
#elif defined(QEL_BAD_VARARGS)
QEL_KERNEL void open_ended(uint64_t, ...) {}
QEL_KERNEL_PARAMS(open_ended);
#elif defined(QEL_BAD_NOT_A_FUNCTION)
QEL_KERNEL const uint64_t not_a_kernel = 1;
QEL_KERNEL_PARAMS(not_a_kernel);
#elif defined(QEL_BAD_RETURNS_INT)
QEL_KERNEL int answer(uint64_t) { return 0; }
QEL_KERNEL_PARAMS(answer);
#elif defined(QEL_BAD_TOO_MANY_PARAMS)
#define QEL_U1 uint64_t
#define QEL_U2 QEL_U1, QEL_U1
#define QEL_U4 QEL_U2, QEL_U2
#define QEL_U8 QEL_U4, QEL_U4
#define QEL_U16 QEL_U8, QEL_U8
#define QEL_U32 QEL_U16, QEL_U16
#define QEL_U64 QEL_U32, QEL_U32
QEL_KERNEL void crowded(QEL_U64, QEL_U64, QEL_U1) {}
QEL_KERNEL_PARAMS(crowded);
#endif
