// Fuzz target: qel check's view of kernel objects (qel_tool::ElfImage over the library's ELF reader,
// qel_profiling_elf.h), which reads the ELF header, the dynamic symbols and 4-byte constants
// without loading the object. An input is the object's bytes.
//
// Checked beyond "no crash": reading twice gives the same facts; every symbol found by name is
// that symbol; a constant read at a symbol's address is 4 bytes of the input at the offset its
// section maps the address to (found again here from the section headers); a failed read names
// one of the reader's reasons.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_object.h"
#include "fuzz_support.h"

namespace {

uint64_t Load(const std::vector<uint8_t>& b, uint64_t at, uint32_t count)
{
    uint64_t v = 0;
    for (uint32_t k = 0; k < count; ++k) {
        v |= static_cast<uint64_t>(b[static_cast<size_t>(at + k)]) << (8 * k);
    }
    return v;
}

// Whether `value` is 4 bytes of `bytes` at an offset that an allocated section with file bytes
// maps `address` to.
bool MappedValue(const std::vector<uint8_t>& bytes, uint64_t address, uint32_t value)
{
    if (bytes.size() < 64) {
        return false;
    }
    const uint64_t shoff = Load(bytes, 40, 8);
    const uint64_t shnum = Load(bytes, 60, 2);
    for (uint64_t s = 0; s < shnum; ++s) {
        const uint64_t at = shoff + s * 64;
        const uint64_t type = Load(bytes, at + 4, 4);
        const uint64_t flags = Load(bytes, at + 8, 8);
        const uint64_t addr = Load(bytes, at + 16, 8);
        const uint64_t offset = Load(bytes, at + 24, 8);
        const uint64_t size = Load(bytes, at + 32, 8);
        if ((flags & 2) == 0 || type == 8 || address < addr || address - addr > size || size - (address - addr) < 4) {
            continue;
        }
        const uint64_t where = offset + (address - addr);
        if (where >= offset && where <= bytes.size() && bytes.size() - where >= 4 &&
            static_cast<uint32_t>(Load(bytes, where, 4)) == value) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    qel_tool::ElfImage first;
    qel_tool::ElfImage second;
    std::string why;
    std::string whyAgain;
    const bool ok = first.Parse(bytes, &why);
    FUZZ_CHECK(ok == second.Parse(bytes, &whyAgain) && why == whyAgain, "reading twice gives the same verdict");
    if (!ok) {
        FUZZ_CHECK(
            qel_fuzz::ContainsAny(
                why, {"not an ELF file", "not a 64-bit ELF file", "not a little-endian ELF file",
                      "ELF header cut short", "section headers lie outside the file",
                      "dynamic symbol table lies outside the file", "dynamic string table lies outside the file"}),
            "a failed read names its reason: " + why);
        return 0;
    }
    FUZZ_CHECK(first.type() == second.type() && first.machine() == second.machine() &&
                   first.dynamicSymbols().size() == second.dynamicSymbols().size(),
               "reading twice gives the same facts");
    for (const qel_tool::ElfSymbol& sym : first.dynamicSymbols()) {
        FUZZ_CHECK(!sym.name.empty() && sym.name.find('\0') == std::string::npos, "symbol names are C strings");
        if (sym.defined) {
            const auto found = first.FindDynamic(sym.name);
            FUZZ_CHECK(found.has_value() && found->name == sym.name && found->defined, "found by name: " + sym.name);
        }
        const auto value = first.ReadU32(sym.value);
        FUZZ_CHECK(!value.has_value() || MappedValue(bytes, sym.value, *value),
                   "a constant is read where a section maps its address");
    }
    return 0;
}
