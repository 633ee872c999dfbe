// The kernel of the `addr` example: it reaches its data only through addresses that the launch
// layer wrote into device memory, out = a + b * c * scale over int32 elements.
//
// Slots, in the order of the argument block:
//   list  an address list: two 8-byte device addresses, of the address inputs a and b that follow
//         the list in the case configuration
//   desc  a descriptor tensor: bytes 0-7 the device address of the address input c behind it,
//         bytes 8-11 the element count (uint32), bytes 12-15 the scale (int32)
//   out   the output, one int32 per element
// The address inputs themselves get no slot. The elements are split evenly over the blocks.
//
// Its parameters stay `uint8_t*`, bytes of any type, as kernels took every buffer before typed
// parameters: the list and the descriptor are bytes to pick apart, and such a kernel still runs
// (the signature says "bytes", so no dtype is held against it).
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstring>

namespace {
const int32_t* AddressAt(const uint8_t* slot)
{
    uint64_t address;
    std::memcpy(&address, slot, sizeof(address));
    return reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(address));
}
}  // namespace

QEL_KERNEL void addr(uint8_t* list, uint8_t* desc, uint8_t* out)
{
    const int32_t* a = AddressAt(list);
    const int32_t* b = AddressAt(list + 8);
    const int32_t* c = AddressAt(desc);
    uint32_t count;
    int32_t scale;
    std::memcpy(&count, desc + 8, sizeof(count));
    std::memcpy(&scale, desc + 12, sizeof(scale));

    const uint32_t perBlock = count / qel_sim::BlockNum();
    const uint32_t first = qel_sim::BlockIdx() * perBlock;
    int32_t* result = reinterpret_cast<int32_t*>(out);
    for (uint32_t i = first; i < first + perBlock; ++i) {
        result[i] = a[i] + b[i] * c[i] * scale;
    }
}
QEL_KERNEL_PARAMS(addr);
