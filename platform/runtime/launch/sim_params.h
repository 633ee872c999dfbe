// The parameter count a kernel object declares for a function (sim_params.cpp).
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel_sim {

// The parameter count that the object itself declares for function `functionName`; false when it
// declares none.
bool DeclaredParamCount(void* handle, const char* functionName, uint32_t* count);
// "kernel 'hist' takes 3 parameters, the argument block holds 4 slots".
std::string ParamCountMismatch(const std::string& kernel, uint32_t params, size_t slots);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_
