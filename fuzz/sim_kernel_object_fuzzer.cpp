// Fuzz target sim_kernel_object: the simulated device's kernel object check (CheckKernelObject), which reads the bytes
// of a kernel object before the dynamic loader does. An input is the whole object.
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): a refusal is
// QEL_SIM_ERROR_BAD_BINARY with a one-line reason; an accepted object has, by this target's own
// reading, its program headers, every loadable segment's file range, the dynamic section and the
// section header table inside the bytes, and segments in ascending order.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "runtime/qel_sim_control.h"
#include "sim_internal.h"

namespace {

bool Inside(uint64_t offset, uint64_t n, size_t size)
{
    return offset <= size && n <= size - offset;
}

void CheckAccepted(const uint8_t* data, size_t size)
{
    Elf64_Ehdr h;
    FUZZ_CHECK(size >= sizeof(h), "an accepted object holds an ELF header");
    std::memcpy(&h, data, sizeof(h));
    FUZZ_CHECK(h.e_phentsize == sizeof(Elf64_Phdr) && Inside(h.e_phoff, uint64_t{h.e_phnum} * sizeof(Elf64_Phdr), size),
               "the program headers lie inside the bytes");
    FUZZ_CHECK(h.e_shnum == 0 || Inside(h.e_shoff, uint64_t{h.e_shnum} * sizeof(Elf64_Shdr), size),
               "the section headers lie inside the bytes");
    int loads = 0;
    int dynamics = 0;
    uint64_t end = 0;
    for (uint32_t i = 0; i < h.e_phnum; ++i) {
        Elf64_Phdr p;
        std::memcpy(&p, data + h.e_phoff + i * sizeof(Elf64_Phdr), sizeof(p));
        if (p.p_type == PT_LOAD) {
            FUZZ_CHECK(Inside(p.p_offset, p.p_filesz, size), "loadable segment " + std::to_string(loads) + " inside");
            FUZZ_CHECK(p.p_filesz <= p.p_memsz, "a segment holds no more file bytes than memory");
            FUZZ_CHECK(loads == 0 || p.p_vaddr >= end, "segments ascend without overlap");
            end = p.p_vaddr + p.p_memsz;
            ++loads;
        } else if (p.p_type == PT_DYNAMIC) {
            FUZZ_CHECK(Inside(p.p_offset, p.p_filesz, size), "the dynamic section lies inside the bytes");
            ++dynamics;
        }
    }
    FUZZ_CHECK(loads > 0 && dynamics == 1, "one dynamic section and a loadable segment");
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
