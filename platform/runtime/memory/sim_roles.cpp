// What a launch layer says each device buffer is (qelSimDescribeBuffer): its role, index and the
// parameter that carries it, so that fault and guard messages speak of "output 0 (parameter 2, d3,
// 1024 bytes declared)" rather than of an allocation the user never made.
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "checks/sim_init_check.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

const char* const kRoles[] = {"input", "output", "workspace"};

}  // namespace

int32_t Memory::Describe(uintptr_t p, uint32_t role, uint32_t roleIndex, uint32_t paramIndex, uint64_t declaredBytes,
                         bool guardPadding, bool filledOnly, std::string* why)
{
    auto it = live_.find(p);
    if (it == live_.end() || !it->second.device) {
        *why = Name(p) + " is not the start of a live device allocation";
        return QEL_SIM_ERROR_BAD_ADDRESS;
    }
    Allocation& a = it->second;
    if (role > 2 || declaredBytes > a.size) {
        *why = "role " + std::to_string(role) + " with " + std::to_string(declaredBytes) + " declared bytes for " +
               Name(p) + " of " + std::to_string(a.size) + " bytes";
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    a.described = true;
    a.role = role;
    a.roleIndex = roleIndex;
    a.paramIndex = paramIndex;
    a.declaredBytes = declaredBytes;
    if (guardPadding && role == 1 && declaredBytes < a.size && !a.paddingGuarded) {
        // Under bounds the bytes the launch layer adds past an output's declared size are a guard:
        // nothing reads them, and a kernel that writes them wrote past its output.
        uint8_t* padding = reinterpret_cast<uint8_t*>(a.base + declaredBytes);
        InitCheckOpen open(a.base + declaredBytes, a.size - declaredBytes);
        for (uint64_t i = 0; i < a.size - declaredBytes; ++i) {
            padding[i] = GuardByteAt(i);
        }
        a.paddingGuarded = true;
    }
    if (filledOnly && role == 1) {
        // The launch layer's init fill came before: it is not what the kernel is to write.
        InitCheckFilledOnly(a.base, a.size);
    }
    return 0;
}

std::string Memory::Title(const Allocation& a)
{
    std::string name = (a.device ? "d" : "h") + std::to_string(a.serial);
    if (!a.described) {
        return name + " (" + std::to_string(a.size) + " bytes)";
    }
    return std::string(kRoles[a.role]) + " " + std::to_string(a.roleIndex) + " (parameter " +
           std::to_string(a.paramIndex) + ", " + name + ", " + std::to_string(a.declaredBytes) + " bytes declared)";
}

}  // namespace qel_sim

extern "C" int32_t qelSimDescribeBuffer(const void* devPtr, uint32_t role, uint32_t roleIndex, uint32_t paramIndex,
                                        uint64_t declaredBytes)
{
    std::lock_guard<std::mutex> lock(qel_sim::StateLock());
    std::string why;
    int32_t status = qel_sim::DeviceMemory().Describe(reinterpret_cast<uintptr_t>(devPtr), role, roleIndex, paramIndex,
                                                      declaredBytes, qel_sim::BoundsCheckEnabled(),
                                                      qel_sim::InitCheckEnabled(), &why);
    if (status != 0) {
        qel_sim::Complain("qelSimDescribeBuffer", why);
    }
    return status;
}
