// The parameter count a kernel object declares for a function (sim_params.cpp).
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <qel_sim/kernel_abi.h>

namespace qel_sim {

class Memory;

// The parameter count that the object itself declares for function `functionName`; false when it
// declares none.
bool DeclaredParamCount(void* handle, const char* functionName, uint32_t* count);
// The bytes of the signature constant that the object itself exports for `functionName` (at most
// a full signature's size); false, with *bytes empty, when it exports none.
bool DeclaredSignatureBytes(void* handle, const char* functionName, std::string* bytes);
// The records of signature `bytes` when they decode and list exactly `params` parameters (the
// declared count); false, with *records empty, otherwise: such a kernel is checked by its count.
bool DecodeDeclaredSignature(const std::string& bytes, uint32_t params, std::vector<QelSimParamRecord>* records);
// The launch checks of a signature against the buffers that the launch layer described: a
// described buffer at a parameter that is not a pointer, and a described output or workspace at a
// pointer to const. "" when the block passes; else the reason, naming the parameter's index, its C
// type and the buffer: "kernel 'add': parameter 2 (const float*) receives output 0 (parameter 2,
// d3, 512 bytes declared), which is an output the kernel writes, but the parameter is const; ...".
std::string SignatureMismatch(const std::string& kernel, const std::vector<QelSimParamRecord>& params,
                              const std::vector<uint64_t>& slots, const Memory& memory);
// "kernel 'hist' takes 3 parameters, the argument block holds 4 slots".
std::string ParamCountMismatch(const std::string& kernel, uint32_t params, size_t slots);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_PARAMS_H_
