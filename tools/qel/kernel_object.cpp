// Kernel object facts (see kernel_object.h), read by the library's ELF reader.
#include "kernel_object.h"

namespace qel_tool {

// A copied ElfImage has its own buffer while its object_.bytes still holds the old address, hence
// the fresh pointer. The view holds only until bytes_ is replaced.
QelElfObject ElfImage::Object() const
{
    QelElfObject object = object_;
    object.bytes = bytes_.data();
    return object;
}

bool ElfImage::Parse(std::vector<uint8_t> bytes, std::string* error)
{
    bytes_ = std::move(bytes);
    symbols_.clear();
    const int status = QelElfOpen(bytes_.data(), bytes_.size(), &object_);
    // Copied out before the switch, because its failure cases return and callers may still ask for
    // the type and machine.
    type_ = object_.type;
    machine_ = object_.machine;
    hasDynsym_ = object_.hasDynamicSymbols != 0;
    switch (status) {
        case QEL_ELF_OK:
            break;
        case QEL_ELF_NOT_64_BIT:
            *error = "not a 64-bit ELF file";
            return false;
        case QEL_ELF_NOT_LITTLE_ENDIAN:
            *error = "not a little-endian ELF file";
            return false;
        case QEL_ELF_HEADER_CUT_SHORT:
            *error = "ELF header cut short";
            return false;
        case QEL_ELF_SECTION_HEADERS_OUTSIDE:
            *error = "section headers lie outside the file";
            return false;
        case QEL_ELF_SYMBOL_TABLE_OUTSIDE:
            *error = "dynamic symbol table lies outside the file";
            return false;
        case QEL_ELF_STRING_TABLE_OUTSIDE:
            *error = "dynamic string table lies outside the file";
            return false;
        default:
            *error = "not an ELF file";
            return false;
    }
    const QelElfObject object = Object();
    symbols_.reserve(static_cast<size_t>(object.symbols));
    for (uint64_t index = 0; index < object.symbols; ++index) {
        QelElfSymbol sym{};
        // Entries that the reader does not deliver are skipped, so a position in symbols_ need not
        // be the index in the object's own table.
        if (QelElfSymbolAt(&object, index, &sym) == 1) {
            // Section index 0 is ELF's undefined section: such a symbol is only referenced here,
            // and FindDynamic passes over it.
            symbols_.push_back({std::string(sym.name, static_cast<size_t>(sym.nameBytes)), sym.type, sym.section != 0,
                                sym.value, sym.size});
        }
    }
    return true;
}

// Returns a copy of the first defined symbol of that name, in table order.
std::optional<ElfSymbol> ElfImage::FindDynamic(const std::string& name) const
{
    for (const ElfSymbol& sym : symbols_) {
        if (sym.name == name && sym.defined) {
            return sym;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> ElfImage::ReadU32(uint64_t address) const
{
    const QelElfObject object = Object();
    uint64_t offset = 0;
    // Maps the virtual address to an offset in bytes_, asking for all 4 bytes at once.
    if (QelElfAddressBytes(&object, address, 4, &offset) != 1) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // Bytes 78 56 34 12 give 0x12345678 whatever the host's byte order. The cast comes before
        // the shift because a byte of 0x80 or more, shifted by 24, would not fit a signed int.
        value |= static_cast<uint32_t>(bytes_[static_cast<size_t>(offset + k)]) << (8 * k);
    }
    return value;
}

uint16_t HostElfMachine()
{
#if defined(__aarch64__)
    return ELF_MACHINE_AARCH64;
#elif defined(__x86_64__)
    return ELF_MACHINE_X86_64;
#else
    // Equals neither machine constant, so on other hosts a comparison with an x86-64 or aarch64
    // object fails.
    return 0;
#endif
}

std::string ElfMachineName(uint16_t machine)
{
    switch (machine) {
        case ELF_MACHINE_X86_64:
            return "x86-64";
        case ELF_MACHINE_AARCH64:
            return "aarch64";
        default:
            return "machine " + std::to_string(machine);
    }
}

}  // namespace qel_tool
