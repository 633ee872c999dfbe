// Checking a kernel object's bytes before the dynamic loader reads them (sim_elf_check.cpp).
#ifndef QEL_PLATFORM_RUNTIME_OBJECT_SIM_ELF_CHECK_H_
#define QEL_PLATFORM_RUNTIME_OBJECT_SIM_ELF_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// Checks that the bytes are an ELF shared object for this machine whose loadable segments, dynamic
// section, the tables the dynamic loader reads through it, relocation targets and section header
// table lie inside the bytes (or the loaded image). Returns 0 or QEL_SIM_ERROR_BAD_BINARY with *why
// set to a one-line reason. Reads nothing outside [data, data + length).
//
// When the object passes and names and layout are given, *layout gets the extent of the loaded image,
// its read-only-after-relocation range and every slot that a relocation fills with the address of an
// undefined symbol of one of the names (addresses relative to the load base).
struct ImportSlot {
    std::string name;
    uint64_t offset;
    int64_t addend;
};
struct ObjectLayout {
    uint64_t imageStart = 0, imageEnd = 0;
    uint64_t relroStart = 0, relroEnd = 0;
    std::vector<ImportSlot> imports;
};
int32_t CheckKernelObject(const void* data, uint64_t length, std::string* why,
                          const std::vector<std::string>* names = nullptr, ObjectLayout* layout = nullptr);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_OBJECT_SIM_ELF_CHECK_H_
