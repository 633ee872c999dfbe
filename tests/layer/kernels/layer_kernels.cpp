// Kernels of the launch layer's end-to-end tests, all in one object; each test's descriptor names
// the function it launches. One parameter per slot of the argument block.
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstring>

// Parameter lists of n unused 8-byte slots, for kernels that only receive their argument block
// (the tests read the block from the launch trace).
#define QEL_U1 uint64_t
#define QEL_U2 QEL_U1, QEL_U1
#define QEL_U4 QEL_U2, QEL_U2
#define QEL_U8 QEL_U4, QEL_U4
#define QEL_U16 QEL_U8, QEL_U8
#define QEL_U32 QEL_U16, QEL_U16
#define QEL_U64 QEL_U32, QEL_U32

QEL_KERNEL void noop2(QEL_U2) {}
QEL_KERNEL void noop9(QEL_U8, QEL_U1) {}
QEL_KERNEL void noop10(QEL_U8, QEL_U2) {}
QEL_KERNEL void noop30(QEL_U16, QEL_U8, QEL_U4, QEL_U2) {}
QEL_KERNEL void noop126(QEL_U64, QEL_U32, QEL_U16, QEL_U8, QEL_U4, QEL_U2) {}
QEL_KERNEL void noop127(QEL_U64, QEL_U32, QEL_U16, QEL_U8, QEL_U4, QEL_U2, QEL_U1) {}

// Ends with a trap, so the launch's synchronisation fails.
QEL_KERNEL void trap(QEL_U2) { qel_sim::Trap("the trap test kernel"); }

namespace {
// The device address held in the 8 bytes at slot.
const uint8_t* AddressAt(const uint8_t* slot)
{
    uint64_t address;
    std::memcpy(&address, slot, sizeof(address));
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}
}  // namespace

// out = the first n bytes of in. (Input scalars come before the outputs in the block.)
QEL_KERNEL void copy(const uint8_t* in, uint64_t n, uint8_t* out)
{
    if (qel_sim::BlockIdx() == 0) {
        std::memcpy(out, in, n);
    }
}

// Writes 0x11 over the n bytes of the output and 0x5A over the 32 spare bytes behind them.
QEL_KERNEL void tailwrite(uint64_t n, uint8_t* out)
{
    std::memset(out, 0x11, n);
    std::memset(out + n, 0x5A, 32);
}

// Follows the addresses that the layer wrote into device memory. The list holds the addresses of a
// 40-byte and an 8-byte input, the 24-byte descriptor the address of a 16-byte input in its first
// 8 bytes. out (84 bytes) = the 40, 8 and 16 bytes behind those addresses, descriptor bytes 8-23,
// then the 4-byte tensor.
QEL_KERNEL void gather(const uint8_t* list, const uint8_t* desc, const uint8_t* tensor, uint8_t* out)
{
    std::memcpy(out, AddressAt(list), 40);
    std::memcpy(out + 40, AddressAt(list + 8), 8);
    std::memcpy(out + 48, AddressAt(desc), 16);
    std::memcpy(out + 64, desc + 8, 16);
    std::memcpy(out + 80, tensor, 4);
}

// out (32 bytes) = the descriptor's 32 bytes as the kernel sees them.
QEL_KERNEL void peek32(const uint8_t* desc, uint8_t* out) { std::memcpy(out, desc, 32); }

// Fills the first 2048 bytes of the second workspace with (i * 7 + 3) mod 256; the rest of both
// workspaces keeps what the device handed out.
QEL_KERNEL void pattern(uint8_t* ws0, uint8_t* ws1)
{
    (void)ws0;
    for (uint32_t i = 0; i < 2048; ++i) {
        ws1[i] = static_cast<uint8_t>(i * 7 + 3);
    }
}

// The representative case that uses every runtime call of a run:
//   out0[i] = tensor[i] + flowTable[i] + scalar (4 bytes)
//   out1    = 8 bytes behind each of the list's two addresses, then 8 behind the descriptor's
//   ws1[i]  = i over its 128 bytes
QEL_KERNEL void rep(uint64_t control, const uint8_t* tensor, const uint8_t* list, const uint8_t* desc,
                    uint64_t scalar, uint8_t* out0, uint8_t* out1, uint8_t* ws0, uint8_t* ws1,
                    const uint8_t* flowTable)
{
    (void)control;
    (void)ws0;
    for (uint32_t i = 0; i < 4; ++i) {
        out0[i] = static_cast<uint8_t>(tensor[i] + flowTable[i] + static_cast<uint8_t>(scalar));
    }
    std::memcpy(out1, AddressAt(list), 8);
    std::memcpy(out1 + 8, AddressAt(list + 8), 8);
    std::memcpy(out1 + 16, AddressAt(desc), 8);
    for (uint32_t i = 0; i < 128; ++i) {
        ws1[i] = static_cast<uint8_t>(i);
    }
}
