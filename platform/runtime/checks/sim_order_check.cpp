// QEL_SIM_CHECK=order: a launch runs twice, its blocks one at a time in ascending and then in
// descending order, each on its own copy of device memory; when any device buffer ends up different,
// the results depend on the order in which blocks run, which a real device does not promise (a
// missing SyncAll, a block reading what another block writes). The ascending run's memory is kept.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "checks/sim_init_check.h"
#include "checks/sim_order_check.h"
#include "launch/sim_exec.h"
#include "launch/sim_schedule.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

struct Saved {
    uintptr_t base;
    std::vector<uint8_t> bytes;
};

// The bytes of every live device allocation. Caller holds the state lock.
std::vector<Saved> Save(const Memory& memory)
{
    std::vector<Saved> saved;
    for (const Allocation* a : memory.DeviceAllocations()) {
        InitCheckOpen open(a->base, a->size);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(a->base);
        saved.push_back(Saved{a->base, std::vector<uint8_t>(p, p + a->size)});
    }
    return saved;
}

void Restore(const std::vector<Saved>& saved)
{
    for (const Saved& s : saved) {
        InitCheckOpen open(s.base, s.bytes.size());
        if (!s.bytes.empty()) {
            std::memcpy(reinterpret_cast<void*>(s.base), s.bytes.data(), s.bytes.size());
        }
    }
}

// True when the 4-byte words around every differing byte are normal float32 values within a
// relative 1e-5 of each other: what float atomics give when blocks add in another order.
bool OnlyFloatRounding(const uint8_t* a, const uint8_t* b, size_t size)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (std::memcmp(&a[i], &b[i], 4) == 0) {
            continue;
        }
        float x = 0;
        float y = 0;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        // Small integers read as subnormal floats: only normal values can be told to be rounding.
        if (!std::isnormal(x) || !std::isnormal(y) || std::fabs(x - y) > 1e-5f * std::fmax(std::fabs(x), std::fabs(y))) {
            return false;
        }
    }
    size_t tail = size / 4 * 4;
    return std::memcmp(a + tail, b + tail, size - tail) == 0;
}

}  // namespace

int32_t RunLaunchInBothOrders(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                              std::string* why)
{
    std::vector<Saved> before;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        before = Save(DeviceMemory());
    }
    Schedule ascending = schedule;
    ascending.kind = Schedule::kSerial;
    int32_t status = RunLaunch(launch, timeoutSeconds, ascending, checkPrint, why);
    if (status != 0) {
        return status;
    }
    std::vector<Saved> first;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        first = Save(DeviceMemory());
        Restore(before);
    }
    before.clear();
    Schedule descending = schedule;
    descending.kind = Schedule::kReverse;
    // The print check has spoken after the first run; the second would repeat it.
    status = RunLaunch(launch, timeoutSeconds, descending, false, why);
    if (status != 0) {
        *why += " (in the descending run of QEL_SIM_CHECK=order; the ascending run passed)";
        return status;
    }
    // The descending run's memory is compared where it is, without a third copy.
    std::lock_guard<std::mutex> lock(StateLock());
    Memory& memory = DeviceMemory();
    std::string prefix = "kernel " + Printable(launch.name.c_str()) + ": ";
    // Once a launch layer has said what the buffers are, only the outputs' declared bytes are results:
    // inputs and workspaces (the print workspace, scratch, timings, tickets) may differ with block
    // order in correct kernels, so a difference there is said, not failed.
    bool described = false;
    for (const Allocation* a : memory.DeviceAllocations()) {
        described = described || a->described;
    }
    for (size_t k = 0; k < first.size(); ++k) {
        const Allocation* found = memory.Find(first[k].base);
        const bool result = !described || (found != nullptr && found->described && found->role == 1);
        size_t bytes = first[k].bytes.size();
        if (found != nullptr && found->described && found->role == 1) {
            bytes = std::min<size_t>(bytes, static_cast<size_t>(found->declaredBytes));
        }
        const std::vector<uint8_t>& a = first[k].bytes;
        if (bytes == 0) {
            continue;
        }
        InitCheckOpen open(first[k].base, bytes);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(first[k].base);
        if (std::memcmp(a.data(), b, bytes) == 0) {
            continue;
        }
        size_t at = 0;
        while (a[at] == b[at]) {
            ++at;
        }
        std::string name = found != nullptr ? Memory::Title(*found) : memory.Name(first[k].base);
        std::string where = name + " at +" + std::to_string(at) + " (ascending: 0x" + Hex(a[at]).substr(2) +
                            ", descending: 0x" + Hex(b[at]).substr(2) + ")";
        if (!result) {
            Complain("rtStreamSynchronize", prefix + where + " differs with block order; it is not an output, so the "
                                                         "launch passes (QEL_SIM_CHECK=order)");
            continue;
        }
        if (OnlyFloatRounding(a.data(), b, bytes)) {
            Complain("rtStreamSynchronize", prefix + "float results differ with block order only in rounding, first " +
                                                where + " (QEL_SIM_CHECK=order)");
            continue;
        }
        Restore(first);
        *why = prefix + "results depend on block order: " + where +
               " differs between running blocks in ascending and in descending order; is a SyncAll missing? "
               "(QEL_SIM_CHECK=order)";
        return QEL_SIM_ERROR_KERNEL_ORDER;
    }
    Restore(first);
    return 0;
}

}  // namespace qel_sim
