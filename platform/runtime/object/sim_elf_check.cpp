// Checking a kernel object's bytes before the dynamic loader sees them. The loader trusts the file:
// it maps each loadable segment from the file (a segment past the end of the bytes faults with SIGBUS
// when touched), reads the dynamic section and the tables it points to in the mapped image, writes
// where the relocations say, makes the RELRO range read-only, copies thread-local images, walks
// property notes, and indexes the symbol, hash and version tables with the numbers they hold; the
// unwinder later follows the program header table and the unwind table header. A cut or damaged
// object therefore crashes the loader, or makes it write into (or write-protect) the host's memory,
// instead of being refused. This check walks the same structures and refuses the object when any
// range the loader would read, write or protect lies outside the bytes or the loaded image; every
// walk is bounded by the object's size, so a damaged object cannot make it slow either.
//
// It needs nothing of the rest of the runtime, so the fuzz target links it on its own.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "object/sim_elf_check.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kMachineName = "x86-64";
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr const char* kMachineName = "aarch64";
#else
#error "the simulated device runs kernels built for x86-64 or aarch64 hosts"
#endif

// A loaded image wider than this is refused rather than reserved: no kernel comes near it, and a
// damaged size must not make the loader reserve terabytes.
constexpr uint64_t kMaxImageBytes = 4ull << 30;

#ifndef DT_RELR
#define DT_RELR 36
#define DT_RELRSZ 35
#endif

std::string HexText(uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

const char* TagName(int64_t tag)
{
    switch (tag) {
        case DT_STRTAB: return "DT_STRTAB";
        case DT_SYMTAB: return "DT_SYMTAB";
        case DT_HASH: return "DT_HASH";
        case DT_GNU_HASH: return "DT_GNU_HASH";
        case DT_RELA: return "DT_RELA";
        case DT_REL: return "DT_REL";
        case DT_JMPREL: return "DT_JMPREL";
        case DT_RELR: return "DT_RELR";
        case DT_INIT: return "DT_INIT";
        case DT_FINI: return "DT_FINI";
        case DT_INIT_ARRAY: return "DT_INIT_ARRAY";
        case DT_FINI_ARRAY: return "DT_FINI_ARRAY";
        case DT_PREINIT_ARRAY: return "DT_PREINIT_ARRAY";
        case DT_VERSYM: return "DT_VERSYM";
        case DT_VERNEED: return "DT_VERNEED";
        case DT_VERDEF: return "DT_VERDEF";
        case DT_NEEDED: return "DT_NEEDED";
        case DT_SONAME: return "DT_SONAME";
        case DT_RPATH: return "DT_RPATH";
        case DT_RUNPATH: return "DT_RUNPATH";
        default: return "entry";
    }
}

class Checker {
public:
    Checker(const void* data, uint64_t length) : data_(static_cast<const uint8_t*>(data)), length_(length) {}

    int32_t Run(std::string* why)
    {
        why_ = why;
        return Header() && Segments() && Sections() && Dynamic() ? 0 : QEL_SIM_ERROR_BAD_BINARY;
    }

private:
    bool Fail(const std::string& text)
    {
        *why_ = text;
        return false;
    }

    bool Inside(uint64_t offset, uint64_t n) const { return offset <= length_ && n <= length_ - offset; }

    template <typename T>
    T At(uint64_t offset) const
    {
        T value;
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }

    // The file offset of [vaddr, vaddr + n) when it lies in the file-backed part of one loadable
    // segment; false otherwise.
    bool FileOffset(uint64_t vaddr, uint64_t n, uint64_t* offset) const
    {
        for (const Elf64_Phdr& p : loads_) {
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_filesz && n <= p.p_filesz - (vaddr - p.p_vaddr)) {
                *offset = p.p_offset + (vaddr - p.p_vaddr);
                return true;
            }
        }
        return false;
    }

    // The bytes from vaddr to the end of the file-backed part of its segment; 0 when outside.
    uint64_t FileBytesFrom(uint64_t vaddr) const
    {
        for (const Elf64_Phdr& p : loads_) {
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
                return p.p_filesz - (vaddr - p.p_vaddr);
            }
        }
        return 0;
    }

    // True when [vaddr, vaddr + n) lies in the memory image of one loadable segment.
    bool InImage(uint64_t vaddr, uint64_t n) const
    {
        for (const Elf64_Phdr& p : loads_) {
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_memsz && n <= p.p_memsz - (vaddr - p.p_vaddr)) {
                return true;
            }
        }
        return false;
    }

    // True when [vaddr, vaddr + n) starts in one loadable segment and, as the loader rounds it to
    // pages (the start down, the end down), ends within that segment's last page. lld extends the
    // RELRO range to the end of that page. Rounding with the smallest page size of any host keeps
    // this true for larger pages too.
    bool InRelroPages(uint64_t vaddr, uint64_t n) const
    {
        constexpr uint64_t kPage = 4096;
        for (const Elf64_Phdr& p : loads_) {
            uint64_t end = (p.p_vaddr + p.p_memsz + kPage - 1) & ~(kPage - 1);
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_memsz && n <= end - vaddr) {
                return true;
            }
        }
        return false;
    }

    bool Header()
    {
        if (length_ < sizeof(Elf64_Ehdr)) {
            return Fail("the object is " + std::to_string(length_) + " bytes, shorter than an ELF header");
        }
        header_ = At<Elf64_Ehdr>(0);
        if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) {
            return Fail("the object is not an ELF file");
        }
        if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB) {
            return Fail("the object is not a 64-bit little-endian ELF file");
        }
        if (header_.e_type != ET_DYN) {
            return Fail("the object is not an ELF shared object (type " + std::to_string(header_.e_type) +
                        "); build it with -shared -fPIC");
        }
        if (header_.e_machine != kMachine) {
            return Fail("the object is built for ELF machine " + std::to_string(header_.e_machine) + ", not for this " +
                        kMachineName + " host (" + std::to_string(kMachine) + ")");
        }
        if (header_.e_ehsize != sizeof(Elf64_Ehdr)) {
            return Fail("the object's ELF header says it is " + std::to_string(header_.e_ehsize) + " bytes, not " +
                        std::to_string(sizeof(Elf64_Ehdr)));
        }
        // The loader takes e_phnum as the count even when it is PN_XNUM, which elsewhere means "the
        // count is in section header 0": no kernel object has that many program headers.
        if (header_.e_phnum == PN_XNUM) {
            return Fail("the object's program header count is PN_XNUM (65535), which the loader does not support");
        }
        uint64_t tableBytes = static_cast<uint64_t>(header_.e_phnum) * header_.e_phentsize;
        if (header_.e_phnum == 0 || !Inside(header_.e_phoff, tableBytes)) {
            return Fail("the object's program headers lie outside its " + std::to_string(length_) + " bytes");
        }
        if (header_.e_phentsize != sizeof(Elf64_Phdr)) {
            return Fail("the object's program header entries are " + std::to_string(header_.e_phentsize) +
                        " bytes, not " + std::to_string(sizeof(Elf64_Phdr)));
        }
        return true;
    }

    bool Segments()
    {
        bool haveDynamic = false;
        std::vector<std::pair<uint32_t, Elf64_Phdr>> pointing;
        for (uint32_t i = 0; i < header_.e_phnum; ++i) {
            Elf64_Phdr p = At<Elf64_Phdr>(header_.e_phoff + static_cast<uint64_t>(i) * sizeof(Elf64_Phdr));
            std::string name = "program header " + std::to_string(i);
            if (p.p_type == PT_LOAD) {
                if (!Inside(p.p_offset, p.p_filesz)) {
                    return Fail("loadable segment " + std::to_string(loads_.size()) + " (" + name + ", file bytes " +
                                HexText(p.p_offset) + " to " + HexText(p.p_offset + p.p_filesz) +
                                ") lies outside the object's " + std::to_string(length_) +
                                " bytes; is the file cut short?");
                }
                if (p.p_filesz > p.p_memsz || p.p_memsz > kMaxImageBytes || p.p_vaddr > kMaxImageBytes) {
                    return Fail("loadable segment " + std::to_string(loads_.size()) + " (" + name +
                                ") has impossible sizes: " + std::to_string(p.p_filesz) + " file bytes, " +
                                std::to_string(p.p_memsz) + " memory bytes at " + HexText(p.p_vaddr));
                }
                if (p.p_align > 1 && ((p.p_align & (p.p_align - 1)) != 0 || (p.p_vaddr - p.p_offset) % p.p_align != 0)) {
                    return Fail("loadable segment " + std::to_string(loads_.size()) + " (" + name +
                                ") is not aligned as its alignment " + std::to_string(p.p_align) + " demands");
                }
                // The loader reserves the span from the first segment to the end of the last and maps
                // the others into it at their offsets: they must come in ascending, disjoint order.
                if (!loads_.empty() && p.p_vaddr < loads_.back().p_vaddr + loads_.back().p_memsz) {
                    return Fail("loadable segment " + std::to_string(loads_.size()) + " (" + name +
                                ") overlaps or precedes the one before it");
                }
                loads_.push_back(p);
            } else if (p.p_type == PT_GNU_RELRO || p.p_type == PT_GNU_PROPERTY || p.p_type == PT_NOTE ||
                       p.p_type == PT_TLS || p.p_type == PT_GNU_EH_FRAME || p.p_type == PT_PHDR) {
                pointing.emplace_back(i, p);
            } else if (p.p_type == PT_DYNAMIC) {
                if (haveDynamic) {
                    return Fail("the object has two dynamic sections");
                }
                haveDynamic = true;
                dynamic_ = p;
            }
        }
        if (loads_.empty()) {
            return Fail("the object has no loadable segment");
        }
        if (!haveDynamic) {
            return Fail("the object has no dynamic section");
        }
        if (!Inside(dynamic_.p_offset, dynamic_.p_filesz)) {
            return Fail("the dynamic section (file bytes " + HexText(dynamic_.p_offset) + " to " +
                        HexText(dynamic_.p_offset + dynamic_.p_filesz) + ") lies outside the object's " +
                        std::to_string(length_) + " bytes; is the file cut short?");
        }
        uint64_t offset = 0;
        if (!FileOffset(dynamic_.p_vaddr, dynamic_.p_filesz, &offset) || offset != dynamic_.p_offset) {
            return Fail("the dynamic section at " + HexText(dynamic_.p_vaddr) +
                        " is not inside the file bytes of a loadable segment");
        }
        bool haveRelro = false;
        for (const auto& header : pointing) {
            if (!Pointing(header.first, header.second, &haveRelro)) {
                return false;
            }
        }
        return true;
    }

    // A program header that the loader, the unwinder or a dl_iterate_phdr user follows into the
    // mapped image (or, for notes, older loaders into the file): it must point inside.
    bool Pointing(uint32_t index, const Elf64_Phdr& p, bool* haveRelro)
    {
        std::string name = "program header " + std::to_string(index);
        auto span = [&](uint64_t n) { return HexText(p.p_vaddr) + " to " + HexText(p.p_vaddr + n); };
        uint64_t offset = 0;
        switch (p.p_type) {
            case PT_GNU_RELRO:
                // The loader makes this range read-only after relocation; outside its segment it would
                // take the protection of whatever the host has mapped there.
                if (*haveRelro) {
                    return Fail("the object has two RELRO headers");
                }
                *haveRelro = true;
                if (p.p_filesz > p.p_memsz || !InRelroPages(p.p_vaddr, p.p_memsz)) {
                    return Fail("the RELRO range (" + name + ", " + span(p.p_memsz) +
                                ") is not inside the pages of one loadable segment");
                }
                relro_ = p;
                return true;
            case PT_GNU_PROPERTY:
            case PT_NOTE:
                if (!FileOffset(p.p_vaddr, p.p_memsz, &offset) || !Inside(p.p_offset, p.p_filesz)) {
                    return Fail(std::string(p.p_type == PT_NOTE ? "the note" : "the property note") + " header (" +
                                name + ", " + span(p.p_memsz) + ", file bytes " + HexText(p.p_offset) + " to " +
                                HexText(p.p_offset + p.p_filesz) + ") lies outside the object's loaded bytes");
                }
                return p.p_type == PT_NOTE || Notes(name, p, offset);
            case PT_TLS:
                // Each thread's copy is made from the initial image; the rest of the block is zeroed.
                if (p.p_filesz > p.p_memsz || p.p_memsz > kMaxImageBytes || !FileOffset(p.p_vaddr, p.p_filesz, &offset)) {
                    return Fail("the thread-local storage header (" + name + ", initial image " + span(p.p_filesz) +
                                ", " + std::to_string(p.p_memsz) + " memory bytes) is not inside the object's loaded bytes");
                }
                if ((p.p_align & (p.p_align - 1)) != 0 || p.p_align > kMaxImageBytes) {
                    return Fail("the thread-local storage header (" + name + ") has the alignment " +
                                std::to_string(p.p_align) + ", not a power of two of at most 4 GiB");
                }
                return true;
            case PT_GNU_EH_FRAME:
                if (!InImage(p.p_vaddr, p.p_memsz)) {
                    return Fail("the unwind table header (" + name + ", " + span(p.p_memsz) +
                                ") lies outside the object's loaded image");
                }
                return true;
            case PT_PHDR:
                // The loader hands this address on as the program header table (the unwinder walks it
                // on a throw): it must be the table this check read.
                if (!FileOffset(p.p_vaddr, static_cast<uint64_t>(header_.e_phnum) * sizeof(Elf64_Phdr), &offset) ||
                    offset != header_.e_phoff) {
                    return Fail("the program header table's own header (" + name + ", at " + HexText(p.p_vaddr) +
                                ") does not point at the program headers");
                }
                return true;
            default:
                return true;
        }
    }

    // The notes of a property header, walked as the loader walks them (only with the 8-byte
    // alignment of 64-bit notes; it ignores others, and stops where no whole note header is left):
    // each note's name and descriptor, which it reads by their sizes, must end inside the range.
    bool Notes(const std::string& name, const Elf64_Phdr& p, uint64_t offset)
    {
        if (p.p_align != 8) {
            return true;
        }
        auto up = [](uint64_t n) { return (n + 7) & ~uint64_t{7}; };
        for (uint64_t at = 0; at < p.p_memsz && p.p_memsz - at > sizeof(Elf64_Nhdr);) {
            Elf64_Nhdr n = At<Elf64_Nhdr>(offset + at);
            uint64_t end = up(sizeof(Elf64_Nhdr) + n.n_namesz) + n.n_descsz;
            if (end > p.p_memsz - at) {
                return Fail("a note of the property note header (" + name + ") at " + HexText(p.p_vaddr + at) +
                            " runs past the header's " + std::to_string(p.p_memsz) + " bytes");
            }
            at += up(end);
        }
        return true;
    }

    bool Sections()
    {
        // With more than 0xff00 sections, e_shnum is 0 and e_shstrndx SHN_XINDEX, and section header
        // 0 holds the real values.
        if (header_.e_shnum == 0 && header_.e_shoff == 0) {
            return true;
        }
        if (header_.e_shentsize != sizeof(Elf64_Shdr)) {
            return Fail("the object's section header entries are " + std::to_string(header_.e_shentsize) +
                        " bytes, not " + std::to_string(sizeof(Elf64_Shdr)));
        }
        uint64_t count = header_.e_shnum;
        uint64_t names = header_.e_shstrndx;
        if (count == 0 || names == SHN_XINDEX) {
            if (!Inside(header_.e_shoff, sizeof(Elf64_Shdr))) {
                return Fail("the object's first section header at " + HexText(header_.e_shoff) + " lies outside its " +
                            std::to_string(length_) + " bytes; is the file cut short?");
            }
            Elf64_Shdr first = At<Elf64_Shdr>(header_.e_shoff);
            count = count == 0 ? first.sh_size : count;
            names = names == SHN_XINDEX ? first.sh_link : names;
        }
        if (count > length_ / sizeof(Elf64_Shdr) || !Inside(header_.e_shoff, count * sizeof(Elf64_Shdr))) {
            return Fail("the object's " + std::to_string(count) + " section headers at " + HexText(header_.e_shoff) +
                        " lie outside its " + std::to_string(length_) + " bytes; is the file cut short?");
        }
        if (names != SHN_UNDEF && names >= count) {
            return Fail("the object's section name table is section " + std::to_string(names) + " of " +
                        std::to_string(count));
        }
        return true;
    }

    // A table of n bytes that the loader reads at vaddr: inside the file bytes of one segment.
    bool Table(int64_t tag, uint64_t vaddr, uint64_t n, uint64_t* offset)
    {
        if (!FileOffset(vaddr, n, offset)) {
            return Fail(std::string("the dynamic section's ") + TagName(tag) + " (" + std::to_string(n) +
                        " bytes at " + HexText(vaddr) + ") lies outside the object's loaded bytes");
        }
        return true;
    }

    bool StringIndex(const char* what, uint64_t index)
    {
        if (index >= strsz_) {
            return Fail(std::string(what) + " names string " + std::to_string(index) + " of a string table of " +
                        std::to_string(strsz_) + " bytes");
        }
        return true;
    }

    bool Dynamic()
    {
        std::vector<Elf64_Dyn> entries;
        uint64_t count = dynamic_.p_filesz / sizeof(Elf64_Dyn);
        bool terminated = false;
        for (uint64_t i = 0; i < count; ++i) {
            Elf64_Dyn d = At<Elf64_Dyn>(dynamic_.p_offset + i * sizeof(Elf64_Dyn));
            if (d.d_tag == DT_NULL) {
                terminated = true;
                break;
            }
            entries.push_back(d);
        }
        if (!terminated) {
            return Fail("the dynamic section has no terminating DT_NULL entry within its " +
                        std::to_string(dynamic_.p_filesz) + " bytes");
        }
        auto value = [&](int64_t tag, uint64_t* out) {
            for (const Elf64_Dyn& d : entries) {
                if (d.d_tag == tag) {
                    *out = d.d_un.d_val;
                    return true;
                }
            }
            return false;
        };
        uint64_t v = 0;
        // Entries the loader only takes as code addresses: in the image.
        for (int64_t tag : {DT_INIT, DT_FINI}) {
            if (value(tag, &v) && !InImage(v, 1)) {
                return Fail(std::string("the dynamic section's ") + TagName(tag) + " (" + HexText(v) +
                            ") lies outside the object's loaded image");
            }
        }
        for (int64_t tag : {DT_SYMENT, DT_RELAENT}) {
            if (value(tag, &v) && v != 24) {
                return Fail(std::string("the dynamic section gives ") + (tag == DT_SYMENT ? "symbol" : "relocation") +
                            " entries of " + std::to_string(v) + " bytes, not 24");
            }
        }
        if (value(DT_REL, &v) || value(DT_TEXTREL, &v)) {
            return Fail("the object uses DT_REL relocations or text relocations, which no kernel object of this "
                        "host has; build it with -fPIC");
        }
        uint64_t strtab = 0;
        if (!value(DT_STRTAB, &strtab) || !value(DT_STRSZ, &strsz_) || strsz_ == 0) {
            return Fail("the dynamic section has no string table (DT_STRTAB with DT_STRSZ)");
        }
        uint64_t strOffset = 0;
        if (!Table(DT_STRTAB, strtab, strsz_, &strOffset)) {
            return false;
        }
        strOffset_ = strOffset;
        if (data_[strOffset + strsz_ - 1] != 0) {
            return Fail("the object's string table does not end with a NUL byte");
        }
        for (const Elf64_Dyn& d : entries) {
            if ((d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) &&
                !StringIndex((std::string("the dynamic section's ") + TagName(d.d_tag)).c_str(), d.d_un.d_val)) {
                return false;
            }
        }
        for (int64_t tag : {DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY}) {
            uint64_t size = 0;
            int64_t sizeTag = tag == DT_INIT_ARRAY ? DT_INIT_ARRAYSZ : tag == DT_FINI_ARRAY ? DT_FINI_ARRAYSZ
                                                                                              : DT_PREINIT_ARRAYSZ;
            uint64_t offset = 0;
            if (!value(tag, &v)) {
                continue;
            }
            if (!value(sizeTag, &size)) {
                return Fail(std::string("the dynamic section's ") + TagName(tag) + " has no size");
            }
            if (!Table(tag, v, size, &offset)) {
                return false;
            }
        }
        uint64_t symtab = 0;
        if (!value(DT_SYMTAB, &symtab)) {
            return Fail("the dynamic section has no symbol table (DT_SYMTAB)");
        }
        uint64_t symOffset = 0;
        if (!Table(DT_SYMTAB, symtab, sizeof(Elf64_Sym), &symOffset)) {
            return false;
        }
        symOffset_ = symOffset;
        // Every symbol index the loader can reach must lie inside the symbol table's segment.
        symbolRoom_ = FileBytesFrom(symtab) / sizeof(Elf64_Sym);
        uint64_t symbols = 1;
        if (!Relocations(DT_RELA, DT_RELASZ, value, &symbols) || !Relocations(DT_JMPREL, DT_PLTRELSZ, value, &symbols) ||
            !Relr(value) || !Hashes(value, &symbols)) {
            return false;
        }
        for (uint64_t i = 0; i < symbols; ++i) {
            Elf64_Sym s = At<Elf64_Sym>(symOffset + i * sizeof(Elf64_Sym));
            if (!StringIndex(("symbol " + std::to_string(i)).c_str(), s.st_name)) {
                return false;
            }
        }
        uint64_t versyms = 0;
        bool haveVersyms = value(DT_VERSYM, &v);
        if (haveVersyms && !Table(DT_VERSYM, v, symbols * 2, &versyms)) {
            return false;
        }
        if (!Versions(DT_VERNEED, value) || !Versions(DT_VERDEF, value)) {
            return false;
        }
        // The loader sizes its table of versions by the highest index the two lists define and
        // indexes it with each symbol's entry, unchecked. Without either list it has no table, and
        // only index 0 (local) leaves it alone; with one, index 1 (global) is always inside.
        for (uint64_t i = 0; haveVersyms && i < symbols; ++i) {
            uint64_t index = At<uint16_t>(versyms + 2 * i) & 0x7fff;
            if (index != 0 && index > highestVersion_) {
                return Fail("symbol " + std::to_string(i) + " has version index " + std::to_string(index) +
                            " in DT_VERSYM, but the object's version lists define indexes up to " +
                            std::to_string(highestVersion_));
            }
        }
        return true;
    }

    template <typename Value>
    bool Relocations(int64_t tag, int64_t sizeTag, Value& value, uint64_t* symbols)
    {
        uint64_t start = 0;
        uint64_t size = 0;
        if (!value(tag, &start)) {
            return true;
        }
        if (!value(sizeTag, &size) || size % sizeof(Elf64_Rela) != 0) {
            return Fail(std::string("the dynamic section's ") + TagName(tag) + " has no size that is a multiple of " +
                        std::to_string(sizeof(Elf64_Rela)));
        }
        uint64_t offset = 0;
        if (!Table(tag, start, size, &offset)) {
            return false;
        }
        relaTables_.emplace_back(offset, size);
        for (uint64_t at = 0; at < size; at += sizeof(Elf64_Rela)) {
            Elf64_Rela r = At<Elf64_Rela>(offset + at);
            if (ELF64_R_TYPE(r.r_info) == 0) {
                continue;
            }
            uint64_t index = at / sizeof(Elf64_Rela);
            if (!InImage(r.r_offset, 8)) {
                return Fail("relocation " + std::to_string(index) + " of " + TagName(tag) + " writes at " +
                            HexText(r.r_offset) + ", outside the object's loaded image");
            }
            uint64_t symbol = ELF64_R_SYM(r.r_info);
            if (symbol >= symbolRoom_) {
                return Fail("relocation " + std::to_string(index) + " of " + TagName(tag) + " names symbol " +
                            std::to_string(symbol) + ", past the end of the symbol table");
            }
            *symbols = std::max(*symbols, symbol + 1);
        }
        return true;
    }

    // Relative relocations in the packed form: addresses, each followed by bitmaps of the next words.
    template <typename Value>
    bool Relr(Value& value)
    {
        uint64_t start = 0;
        uint64_t size = 0;
        if (!value(DT_RELR, &start)) {
            return true;
        }
        uint64_t offset = 0;
        if (!value(DT_RELRSZ, &size) || size % 8 != 0) {
            return Fail("the dynamic section's DT_RELR has no size that is a multiple of 8");
        }
        if (!Table(DT_RELR, start, size, &offset)) {
            return false;
        }
        uint64_t where = 0;
        bool haveWhere = false;
        for (uint64_t at = 0; at < size; at += 8) {
            uint64_t word = At<uint64_t>(offset + at);
            if ((word & 1) == 0) {
                if (!InImage(word, 8)) {
                    return Fail("a DT_RELR relocation writes at " + HexText(word) + ", outside the object's loaded image");
                }
                where = word + 8;
                haveWhere = true;
                continue;
            }
            if (!haveWhere) {
                return Fail("the DT_RELR table starts with a bitmap, not an address");
            }
            for (uint64_t bit = 1; bit < 64; ++bit) {
                if (((word >> bit) & 1) != 0 && !InImage(where + 8 * (bit - 1), 8)) {
                    return Fail("a DT_RELR relocation writes at " + HexText(where + 8 * (bit - 1)) +
                                ", outside the object's loaded image");
                }
            }
            where += 63 * 8;
        }
        return true;
    }

    template <typename Value>
    bool Hashes(Value& value, uint64_t* symbols)
    {
        uint64_t v = 0;
        uint64_t offset = 0;
        bool any = false;
        if (value(DT_HASH, &v)) {
            any = true;
            if (!Table(DT_HASH, v, 8, &offset)) {
                return false;
            }
            uint64_t buckets = At<uint32_t>(offset);
            uint64_t chains = At<uint32_t>(offset + 4);
            if (buckets == 0) {
                return Fail("the object's DT_HASH table has no buckets");
            }
            if (!Table(DT_HASH, v, 8 + 4 * (buckets + chains), &offset)) {
                return false;
            }
            if (chains > symbolRoom_) {
                return Fail("the object's DT_HASH table covers " + std::to_string(chains) +
                            " symbols, more than its symbol table holds");
            }
            for (uint64_t i = 0; i < buckets + chains; ++i) {
                if (At<uint32_t>(offset + 8 + 4 * i) >= chains) {
                    return Fail("the object's DT_HASH table points past its " + std::to_string(chains) + " symbols");
                }
            }
            *symbols = std::max(*symbols, chains);
        }
        if (value(DT_GNU_HASH, &v)) {
            any = true;
            if (!Table(DT_GNU_HASH, v, 16, &offset)) {
                return false;
            }
            uint64_t buckets = At<uint32_t>(offset);
            uint64_t first = At<uint32_t>(offset + 4);
            uint64_t bloomWords = At<uint32_t>(offset + 8);
            uint64_t head = 16 + 8 * bloomWords + 4 * buckets;
            if (buckets == 0 || bloomWords == 0) {
                return Fail("the object's DT_GNU_HASH table has no buckets or no bloom filter");
            }
            if (!Table(DT_GNU_HASH, v, head, &offset)) {
                return false;
            }
            uint64_t last = 0;
            bool anyChain = false;
            for (uint64_t i = 0; i < buckets; ++i) {
                uint64_t b = At<uint32_t>(offset + 16 + 8 * bloomWords + 4 * i);
                if (b == 0) {
                    continue;
                }
                if (b < first) {
                    return Fail("the object's DT_GNU_HASH table has a bucket below its first hashed symbol");
                }
                last = std::max(last, b);
                anyChain = true;
            }
            if (anyChain) {
                // Chains are contiguous and each ends at a word with its lowest bit set; every walk
                // from a bucket ends at or before the end of the chain of the highest bucket.
                uint64_t chainsAt = v + head;
                uint64_t room = FileBytesFrom(chainsAt + 4 * (last - first)) / 4;
                uint64_t k = 0;
                uint64_t chainOffset = 0;
                while (true) {
                    if (k >= room || !FileOffset(chainsAt + 4 * (last - first + k), 4, &chainOffset)) {
                        return Fail("a chain of the object's DT_GNU_HASH table runs past its loaded bytes");
                    }
                    if ((At<uint32_t>(chainOffset) & 1) != 0) {
                        break;
                    }
                    ++k;
                }
                uint64_t reach = last + k + 1;
                if (reach > symbolRoom_) {
                    return Fail("the object's DT_GNU_HASH table reaches symbol " + std::to_string(reach - 1) +
                                ", past the end of the symbol table");
                }
                *symbols = std::max(*symbols, reach);
            } else if (first > symbolRoom_) {
                return Fail("the object's DT_GNU_HASH table starts past the end of the symbol table");
            }
        }
        if (!any) {
            return Fail("the dynamic section has no symbol hash table (DT_HASH or DT_GNU_HASH)");
        }
        return true;
    }

    // The version requirement (or definition) list: records linked by forward offsets, each with a
    // list of auxiliary records. The loader follows both kinds of link until one is 0, whatever the
    // count entries say, and reads the first auxiliary record even when the count is 0; so this does
    // the same, within a budget of steps that the object's size bounds.
    template <typename Value>
    bool Versions(int64_t tag, Value& value)
    {
        uint64_t at = 0;
        if (!value(tag, &at)) {
            return true;
        }
        bool need = tag == DT_VERNEED;
        uint64_t budget = length_ / 8 + 1;
        auto tooLong = [&] { return Fail(std::string("the object's ") + TagName(tag) + " list does not end"); };
        while (true) {
            uint64_t offset = 0;
            if (budget-- == 0) {
                return tooLong();
            }
            if (!Table(tag, at, need ? sizeof(Elf64_Verneed) : sizeof(Elf64_Verdef), &offset)) {
                return false;
            }
            uint64_t aux = need ? At<Elf64_Verneed>(offset).vn_aux : At<Elf64_Verdef>(offset).vd_aux;
            uint64_t next = need ? At<Elf64_Verneed>(offset).vn_next : At<Elf64_Verdef>(offset).vd_next;
            if (need && !StringIndex("a version requirement", At<Elf64_Verneed>(offset).vn_file)) {
                return false;
            }
            if (!need) {
                highestVersion_ = std::max<uint64_t>(highestVersion_, At<Elf64_Verdef>(offset).vd_ndx & 0x7fff);
            }
            uint64_t a = at + aux;
            while (true) {
                uint64_t auxOffset = 0;
                if (budget-- == 0) {
                    return tooLong();
                }
                if (!Table(tag, a, need ? sizeof(Elf64_Vernaux) : sizeof(Elf64_Verdaux), &auxOffset)) {
                    return false;
                }
                uint64_t name = need ? At<Elf64_Vernaux>(auxOffset).vna_name : At<Elf64_Verdaux>(auxOffset).vda_name;
                uint64_t auxNext = need ? At<Elf64_Vernaux>(auxOffset).vna_next : At<Elf64_Verdaux>(auxOffset).vda_next;
                if (!StringIndex("a version name", name)) {
                    return false;
                }
                if (need) {
                    highestVersion_ = std::max<uint64_t>(highestVersion_, At<Elf64_Vernaux>(auxOffset).vna_other & 0x7fff);
                }
                if (auxNext == 0) {
                    break;
                }
                a += auxNext;
            }
            if (next == 0) {
                return true;
            }
            at += next;
        }
    }

    const uint8_t* data_;
    uint64_t length_;
    std::string* why_ = nullptr;
    Elf64_Ehdr header_{};
    Elf64_Phdr dynamic_{};
    std::vector<Elf64_Phdr> loads_;
    uint64_t strsz_ = 0;
    uint64_t symbolRoom_ = 0;
    uint64_t strOffset_ = 0;
    uint64_t symOffset_ = 0;
    // The highest version index that DT_VERNEED and DT_VERDEF define.
    uint64_t highestVersion_ = 0;
    // File offsets and sizes of the relocation tables with entries of the Elf64_Rela form.
    std::vector<std::pair<uint64_t, uint64_t>> relaTables_;
    Elf64_Phdr relro_{};

public:
    void Layout(const std::vector<std::string>& names, ObjectLayout* layout) const
    {
        layout->imageStart = loads_.front().p_vaddr;
        layout->imageEnd = loads_.back().p_vaddr + loads_.back().p_memsz;
        layout->relroStart = relro_.p_vaddr;
        layout->relroEnd = relro_.p_vaddr + relro_.p_memsz;
        for (const auto& table : relaTables_) {
            for (uint64_t at = 0; at < table.second; at += sizeof(Elf64_Rela)) {
                Elf64_Rela r = At<Elf64_Rela>(table.first + at);
                uint64_t type = ELF64_R_TYPE(r.r_info);
#if defined(__x86_64__)
                bool binds = type == R_X86_64_JUMP_SLOT || type == R_X86_64_GLOB_DAT || type == R_X86_64_64;
#else
                bool binds = type == R_AARCH64_JUMP_SLOT || type == R_AARCH64_GLOB_DAT || type == R_AARCH64_ABS64;
#endif
                uint64_t symbol = ELF64_R_SYM(r.r_info);
                if (!binds || symbol == 0) {
                    continue;
                }
                Elf64_Sym sym = At<Elf64_Sym>(symOffset_ + symbol * sizeof(Elf64_Sym));
                if (sym.st_shndx != SHN_UNDEF) {
                    continue;
                }
                const char* name = reinterpret_cast<const char*>(data_ + strOffset_ + sym.st_name);
                for (const std::string& wanted : names) {
                    if (wanted == name) {
                        layout->imports.push_back(ImportSlot{wanted, r.r_offset, r.r_addend});
                    }
                }
            }
        }
    }
};

}  // namespace

int32_t CheckKernelObject(const void* data, uint64_t length, std::string* why, const std::vector<std::string>* names,
                          ObjectLayout* layout)
{
    Checker checker(data, length);
    int32_t status = checker.Run(why);
    if (status == 0 && names != nullptr && layout != nullptr) {
        checker.Layout(*names, layout);
    }
    return status;
}

}  // namespace qel_sim
