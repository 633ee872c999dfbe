// The parameter count a kernel object declares for a device function (the SDK's QEL_KERNEL_PARAMS
// exports it as the 4-byte constant QEL_SIM_PARAM_COUNT_SYMBOL(function)), which a launch's argument
// block is checked against. A kernel without the declaration (or with a symbol of that name that is
// not a 4-byte constant) runs with any number of slots.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "api/sim_config.h"
#include "launch/sim_params.h"
#include "qel_sim/kernel_abi.h"

namespace qel_sim {

bool DeclaredParamCount(void* handle, const char* functionName, uint32_t* count)
{
    std::string symbol = std::string(QEL_SIM_PARAM_COUNT_PREFIX) + functionName;
    dlerror();
    void* at = dlsym(handle, symbol.c_str());
    if (at == nullptr) {
        return false;
    }
    // Only the object's own declaration counts, not one of a library it uses; and only a 4-byte
    // constant is one: a symbol of another size or kind with the name is read as no declaration.
    struct link_map* own = nullptr;
    struct link_map* found = nullptr;
    void* entry = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(at, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own ||
        dladdr1(at, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr || info.dli_saddr != at) {
        return false;
    }
    ElfW(Sym) sym;
    std::memcpy(&sym, entry, sizeof(sym));
    if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size != sizeof(*count)) {
        return false;
    }
    std::memcpy(count, at, sizeof(*count));
    return true;
}

std::string ParamCountMismatch(const std::string& kernel, uint32_t params, size_t slots)
{
    return "kernel '" + Printable(kernel.c_str()) + "' takes " + std::to_string(params) +
           (params == 1 ? " parameter" : " parameters") + ", the argument block holds " + std::to_string(slots) +
           (slots == 1 ? " slot" : " slots");
}

}  // namespace qel_sim
