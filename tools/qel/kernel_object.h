// The facts qel check needs from a kernel object, without loading it: the ELF header (class, byte
// order, type, machine), the dynamic symbol table and 4-byte constants behind its symbols. The
// reading is the library's (qel_profiling_elf.h, the reader behind QelKernelSignatureReport); here
// its findings in qel's words. Only 64-bit little-endian objects are read further than their header.
#ifndef QEL_TOOLS_QEL_KERNEL_OBJECT_H_
#define QEL_TOOLS_QEL_KERNEL_OBJECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_profiling_elf.h"

namespace qel_tool {

constexpr uint16_t ELF_TYPE_SHARED = 3;
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint16_t ELF_MACHINE_AARCH64 = 183;

struct ElfSymbol {
    std::string name;
    uint8_t type = 0;  // STT_*: 1 object, 2 function
    bool defined = false;
    uint64_t value = 0;
    uint64_t size = 0;
};

class ElfImage {
public:
    // Parses `bytes`; false with the reason in *error when they are not a readable 64-bit
    // little-endian ELF file (the header fields read so far stay available).
    bool Parse(std::vector<uint8_t> bytes, std::string* error);

    uint16_t type() const { return type_; }
    uint16_t machine() const { return machine_; }
    bool hasDynamicSymbols() const { return hasDynsym_; }
    std::optional<ElfSymbol> FindDynamic(const std::string& name) const;
    // The 4 little-endian bytes at virtual address `address`, from the section that holds them.
    std::optional<uint32_t> ReadU32(uint64_t address) const;
    const std::vector<ElfSymbol>& dynamicSymbols() const { return symbols_; }

private:
    // The library's view of bytes_, pointed at them again for every call (an ElfImage may move).
    QelElfObject Object() const;
    std::vector<uint8_t> bytes_;
    QelElfObject object_{};
    uint16_t type_ = 0;
    uint16_t machine_ = 0;
    bool hasDynsym_ = false;
    std::vector<ElfSymbol> symbols_;
};

// The machine this program was built for (the objects it runs must match).
uint16_t HostElfMachine();
std::string ElfMachineName(uint16_t machine);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_KERNEL_OBJECT_H_
