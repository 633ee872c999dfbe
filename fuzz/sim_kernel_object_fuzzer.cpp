// Fuzz target sim_kernel_object: the simulated device's kernel object check (CheckKernelObject), which reads the bytes
// of a kernel object before the dynamic loader does. An input is the whole object.
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): a refusal is
// QEL_SIM_ERROR_BAD_BINARY with a one-line reason; an accepted object has, by this target's own
// reading, its ELF header of its own size, its program headers, every loadable segment's file
// range, the dynamic section and the section header table (with an extended count too) inside the
// bytes, segments in ascending order, and every other header the loader, the unwinder or a
// dl_iterate_phdr user follows pointing inside: at most one RELRO range, within one segment's pages;
// notes and property notes (and each note a property header holds) in a segment's file bytes;
// thread-local initial images likewise, with a power-of-two alignment; the unwind table in the
// image; a program header table header at the program headers. The version index of every symbol a
// relocation names is 0 or one the version lists (walked as the loader walks them) define.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "object/sim_elf_check.h"
#include "runtime/qel_sim_control.h"

namespace {

bool Inside(uint64_t offset, uint64_t n, size_t size)
{
    return offset <= size && n <= size - offset;
}

template <typename T>
T Read(const uint8_t* data, uint64_t offset)
{
    T v;
    std::memcpy(&v, data + offset, sizeof(T));
    return v;
}

// The accepted object as the loader maps it: its loadable segments.
struct Image {
    const uint8_t* data;
    size_t size;
    std::vector<Elf64_Phdr> loads;

    // The file offset of [vaddr, vaddr + n) in one segment's file bytes.
    bool File(uint64_t vaddr, uint64_t n, uint64_t* offset) const
    {
        for (const Elf64_Phdr& p : loads) {
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_filesz && n <= p.p_filesz - (vaddr - p.p_vaddr)) {
                *offset = p.p_offset + (vaddr - p.p_vaddr);
                return Inside(*offset, n, size);
            }
        }
        return false;
    }
    bool Memory(uint64_t vaddr, uint64_t n) const
    {
        for (const Elf64_Phdr& p : loads) {
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_memsz && n <= p.p_memsz - (vaddr - p.p_vaddr)) {
                return true;
            }
        }
        return false;
    }
    // Within one segment's pages as the loader rounds a RELRO range (start and end down), for the
    // smallest page size.
    bool Pages(uint64_t vaddr, uint64_t n) const
    {
        for (const Elf64_Phdr& p : loads) {
            uint64_t end = (p.p_vaddr + p.p_memsz + 4095) / 4096 * 4096;
            if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr <= p.p_memsz && n <= end - vaddr) {
                return true;
            }
        }
        return false;
    }
};

void CheckPointing(const Image& image, const Elf64_Ehdr& h, const Elf64_Phdr& p, int* relros)
{
    uint64_t offset = 0;
    switch (p.p_type) {
        case PT_GNU_RELRO:
            ++*relros;
            FUZZ_CHECK(*relros == 1, "at most one RELRO header");
            FUZZ_CHECK(p.p_filesz <= p.p_memsz && image.Pages(p.p_vaddr, p.p_memsz), "RELRO within one segment's pages");
            break;
        case PT_NOTE:
        case PT_GNU_PROPERTY:
            FUZZ_CHECK(image.File(p.p_vaddr, p.p_memsz, &offset) && Inside(p.p_offset, p.p_filesz, image.size),
                       "a note header inside the file bytes");
            if (p.p_type == PT_GNU_PROPERTY && p.p_align == 8) {
                for (uint64_t at = 0; at < p.p_memsz && p.p_memsz - at > sizeof(Elf64_Nhdr);) {
                    Elf64_Nhdr n = Read<Elf64_Nhdr>(image.data, offset + at);
                    uint64_t end = (sizeof(Elf64_Nhdr) + n.n_namesz + 7) / 8 * 8 + n.n_descsz;
                    FUZZ_CHECK(end <= p.p_memsz - at, "each property note inside its header");
                    at += (end + 7) / 8 * 8;
                }
            }
            break;
        case PT_TLS:
            FUZZ_CHECK(p.p_filesz <= p.p_memsz && image.File(p.p_vaddr, p.p_filesz, &offset),
                       "the thread-local initial image inside the file bytes");
            FUZZ_CHECK((p.p_align & (p.p_align - 1)) == 0, "a thread-local alignment of a power of two");
            break;
        case PT_GNU_EH_FRAME:
            FUZZ_CHECK(image.Memory(p.p_vaddr, p.p_memsz), "the unwind table inside the image");
            break;
        case PT_PHDR:
            FUZZ_CHECK(image.File(p.p_vaddr, uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), &offset) && offset == h.e_phoff,
                       "the program header table header at the program headers");
            break;
        default:
            break;
    }
}

// The highest index the version list at vaddr defines, following its links as the loader does.
uint64_t HighestVersion(const Image& image, uint64_t vaddr, bool need)
{
    uint64_t highest = 0;
    uint64_t offset = 0;
    for (uint64_t steps = 0;; ++steps) {
        FUZZ_CHECK(steps <= image.size, "a version list ends");
        FUZZ_CHECK(image.File(vaddr, need ? sizeof(Elf64_Verneed) : sizeof(Elf64_Verdef), &offset),
                   "a version record inside the file bytes");
        Elf64_Verneed needed = Read<Elf64_Verneed>(image.data, offset);
        Elf64_Verdef defined = Read<Elf64_Verdef>(image.data, offset);
        uint64_t next = need ? needed.vn_next : defined.vd_next;
        uint64_t aux = vaddr + (need ? needed.vn_aux : defined.vd_aux);
        if (!need) {
            highest = std::max<uint64_t>(highest, defined.vd_ndx & 0x7fff);
        }
        for (uint64_t auxSteps = 0;; ++auxSteps) {
            uint64_t auxOffset = 0;
            FUZZ_CHECK(auxSteps <= image.size, "a version record's list ends");
            FUZZ_CHECK(image.File(aux, need ? sizeof(Elf64_Vernaux) : sizeof(Elf64_Verdaux), &auxOffset),
                       "an auxiliary version record inside the file bytes");
            uint64_t auxNext = need ? Read<Elf64_Vernaux>(image.data, auxOffset).vna_next
                                    : Read<Elf64_Verdaux>(image.data, auxOffset).vda_next;
            if (need) {
                highest = std::max<uint64_t>(highest, Read<Elf64_Vernaux>(image.data, auxOffset).vna_other & 0x7fff);
            }
            if (auxNext == 0) {
                break;
            }
            aux += auxNext;
        }
        if (next == 0) {
            return highest;
        }
        vaddr += next;
    }
}

// The version index of every symbol a relocation names is 0 or one the version lists define (the
// loader has no table of versions without them, and index 1 would read through a null one).
void CheckVersions(const Image& image, const Elf64_Phdr& dynamic)
{
    std::vector<Elf64_Dyn> entries;
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.p_filesz; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d = Read<Elf64_Dyn>(image.data, dynamic.p_offset + at);
        if (d.d_tag == DT_NULL) {
            break;
        }
        entries.push_back(d);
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
    uint64_t versym = 0;
    if (!value(DT_VERSYM, &versym)) {
        return;
    }
    uint64_t highest = 0;
    uint64_t list = 0;
    if (value(DT_VERNEED, &list)) {
        highest = std::max(highest, HighestVersion(image, list, true));
    }
    if (value(DT_VERDEF, &list)) {
        highest = std::max(highest, HighestVersion(image, list, false));
    }
    const int64_t tables[][2] = {{DT_RELA, DT_RELASZ}, {DT_JMPREL, DT_PLTRELSZ}};
    for (const auto& table : tables) {
        uint64_t start = 0;
        uint64_t bytes = 0;
        uint64_t offset = 0;
        if (!value(table[0], &start)) {
            continue;
        }
        FUZZ_CHECK(value(table[1], &bytes) && image.File(start, bytes, &offset), "a relocation table inside the file bytes");
        for (uint64_t at = 0; at + sizeof(Elf64_Rela) <= bytes; at += sizeof(Elf64_Rela)) {
            Elf64_Rela r = Read<Elf64_Rela>(image.data, offset + at);
            if (ELF64_R_TYPE(r.r_info) == 0) {
                continue;
            }
            uint64_t entry = 0;
            FUZZ_CHECK(image.File(versym + 2 * ELF64_R_SYM(r.r_info), 2, &entry),
                       "a symbol's version inside the file bytes");
            uint64_t index = Read<uint16_t>(image.data, entry) & 0x7fff;
            FUZZ_CHECK(index == 0 || index <= highest,
                       "version index " + std::to_string(index) + " of at most " + std::to_string(highest));
        }
    }
}

void CheckAccepted(const uint8_t* data, size_t size)
{
    Elf64_Ehdr h;
    FUZZ_CHECK(size >= sizeof(h), "an accepted object holds an ELF header");
    std::memcpy(&h, data, sizeof(h));
    FUZZ_CHECK(h.e_ehsize == sizeof(h) && h.e_phnum != PN_XNUM, "an ELF header of its own size, no PN_XNUM");
    FUZZ_CHECK(h.e_phentsize == sizeof(Elf64_Phdr) && Inside(h.e_phoff, uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), size),
               "the program headers lie inside the bytes");
    uint64_t sections = h.e_shnum;
    if (sections == 0 && h.e_shoff != 0) {
        FUZZ_CHECK(Inside(h.e_shoff, sizeof(Elf64_Shdr), size), "the first section header lies inside the bytes");
        sections = Read<Elf64_Shdr>(data, h.e_shoff).sh_size;
    }
    FUZZ_CHECK(sections == 0 || (sections <= size && Inside(h.e_shoff, sections * sizeof(Elf64_Shdr), size)),
               "the section headers lie inside the bytes");
    Image image{data, size, {}};
    Elf64_Phdr dynamic{};
    int dynamics = 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr p = Read<Elf64_Phdr>(data, h.e_phoff + i * sizeof(Elf64_Phdr));
        if (p.p_type == PT_LOAD) {
            FUZZ_CHECK(Inside(p.p_offset, p.p_filesz, size),
                       "loadable segment " + std::to_string(image.loads.size()) + " inside");
            FUZZ_CHECK(p.p_filesz <= p.p_memsz, "a segment holds no more file bytes than memory");
            FUZZ_CHECK(image.loads.empty() || p.p_vaddr >= end, "segments ascend without overlap");
            end = p.p_vaddr + p.p_memsz;
            image.loads.push_back(p);
        } else if (p.p_type == PT_DYNAMIC) {
            FUZZ_CHECK(Inside(p.p_offset, p.p_filesz, size), "the dynamic section lies inside the bytes");
            dynamic = p;
            ++dynamics;
        }
    }
    FUZZ_CHECK(!image.loads.empty() && dynamics == 1, "one dynamic section and a loadable segment");
    int relros = 0;
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
        CheckPointing(image, h, Read<Elf64_Phdr>(data, h.e_phoff + i * sizeof(Elf64_Phdr)), &relros);
    }
    CheckVersions(image, dynamic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string why;
    int32_t status = qel_sim::CheckKernelObject(data, size, &why);
    if (status != 0) {
        FUZZ_CHECK(status == QEL_SIM_ERROR_BAD_BINARY, "a refusal is BAD_BINARY, got " + std::to_string(status));
        FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos, "a one-line reason, got \"" + why + "\"");
        return 0;
    }
    FUZZ_CHECK(why.empty(), "no reason for an accepted object: " + why);
    CheckAccepted(data, size);
    return 0;
}
