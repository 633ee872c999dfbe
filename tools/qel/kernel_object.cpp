// Kernel object facts (see kernel_object.h). Every offset and size read from the file is checked against the
// file's length before use, in arithmetic that cannot wrap.
#include "kernel_object.h"

namespace qel_tool {
namespace {

constexpr uint64_t EHDR_SIZE = 64;
constexpr uint64_t SHDR_SIZE = 64;
constexpr uint64_t SYM_SIZE = 24;
constexpr uint32_t SHT_DYNSYM = 11;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 2;
// A symbol table of more entries than this is not a kernel object's.
constexpr uint64_t MAX_SYMBOLS = 1 << 20;

uint64_t Load(const std::vector<uint8_t>& b, uint64_t at, uint32_t count)
{
    uint64_t v = 0;
    for (uint32_t k = 0; k < count; ++k) {
        v |= static_cast<uint64_t>(b[static_cast<size_t>(at + k)]) << (8 * k);
    }
    return v;
}

}  // namespace

bool ElfImage::Fits(uint64_t offset, uint64_t size) const
{
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
}

bool ElfImage::Parse(std::vector<uint8_t> bytes, std::string* error)
{
    bytes_ = std::move(bytes);
    const auto& b = bytes_;
    if (b.size() < 20 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
        *error = "not an ELF file";
        return false;
    }
    if (b[4] != 2) {
        *error = "not a 64-bit ELF file";
        return false;
    }
    if (b[5] != 1) {
        *error = "not a little-endian ELF file";
        return false;
    }
    type_ = static_cast<uint16_t>(Load(b, 16, 2));
    machine_ = static_cast<uint16_t>(Load(b, 18, 2));
    if (b.size() < EHDR_SIZE) {
        *error = "ELF header cut short";
        return false;
    }
    const uint64_t shoff = Load(b, 40, 8);
    const uint64_t shentsize = Load(b, 58, 2);
    const uint64_t shnum = Load(b, 60, 2);
    if (shnum == 0) {
        return true;  // no sections: no symbols to find
    }
    if (shentsize != SHDR_SIZE || !Fits(shoff, shnum * SHDR_SIZE)) {
        *error = "section headers lie outside the file";
        return false;
    }
    for (uint64_t s = 0; s < shnum; ++s) {
        const uint64_t at = shoff + s * SHDR_SIZE;
        sections_.push_back({static_cast<uint32_t>(Load(b, at + 4, 4)), Load(b, at + 8, 8), Load(b, at + 16, 8),
                             Load(b, at + 24, 8), Load(b, at + 32, 8), static_cast<uint32_t>(Load(b, at + 40, 4)),
                             Load(b, at + 56, 8)});
    }
    for (const Section& sec : sections_) {
        if (sec.type != SHT_DYNSYM) {
            continue;
        }
        hasDynsym_ = true;
        if (sec.entrySize != SYM_SIZE || !Fits(sec.offset, sec.size) || sec.size / SYM_SIZE > MAX_SYMBOLS ||
            sec.link >= sections_.size()) {
            *error = "dynamic symbol table lies outside the file";
            return false;
        }
        const Section& strings = sections_[sec.link];
        if (strings.type == SHT_NOBITS || !Fits(strings.offset, strings.size)) {
            *error = "dynamic string table lies outside the file";
            return false;
        }
        for (uint64_t at = sec.offset; at + SYM_SIZE <= sec.offset + sec.size; at += SYM_SIZE) {
            const uint64_t nameOffset = Load(b, at, 4);
            if (nameOffset >= strings.size) {
                continue;
            }
            ElfSymbol sym;
            const uint64_t start = strings.offset + nameOffset;
            const uint64_t end = strings.offset + strings.size;
            for (uint64_t k = start; k < end && b[static_cast<size_t>(k)] != 0; ++k) {
                sym.name.push_back(static_cast<char>(b[static_cast<size_t>(k)]));
            }
            sym.type = b[static_cast<size_t>(at + 4)] & 0xF;
            sym.defined = Load(b, at + 6, 2) != 0;
            sym.value = Load(b, at + 8, 8);
            sym.size = Load(b, at + 16, 8);
            if (!sym.name.empty()) {
                symbols_.push_back(std::move(sym));
            }
        }
    }
    return true;
}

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
    for (const Section& sec : sections_) {
        if ((sec.flags & SHF_ALLOC) == 0 || sec.type == SHT_NOBITS || address < sec.address ||
            address - sec.address > sec.size || sec.size - (address - sec.address) < 4) {
            continue;
        }
        const uint64_t offset = sec.offset + (address - sec.address);
        if (offset < sec.offset || !Fits(offset, 4)) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(Load(bytes_, offset, 4));
    }
    return std::nullopt;
}

uint16_t HostElfMachine()
{
#if defined(__aarch64__)
    return ELF_MACHINE_AARCH64;
#elif defined(__x86_64__)
    return ELF_MACHINE_X86_64;
#else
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
