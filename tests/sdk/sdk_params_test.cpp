// QEL_KERNEL_PARAMS as a tool sees it: the constant is found in the kernel object's dynamic symbol
// table and read from the section that holds it, without loading the object.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Looks up a named symbol in an ELF file held in memory and reads the four bytes it points at.
// ReadExportedConstant walks section headers, symbols and names, taking each structure through the
// bounds check in Take. Failures come back as text in the error field, so a caller checks that
// before relying on the rest. ExpectDeclared builds a symbol name from a kernel's name and checks
// the value and its attributes, for both the test kernels and the examples. A file that cannot be
// opened yields an empty vector here, which the ELF header check then reports.
std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the object's dynamic symbol table says about one symbol, and the 4 bytes it points at.
struct ExportedConstant {
    std::string error;  // empty when the symbol was found and read
    // The fields from here to sectionType are filled before the value is located, so they can be
    // set even when error is not empty.
    unsigned type = 0;
    unsigned binding = 0;
    unsigned visibility = 0;
    uint64_t size = 0;
    uint64_t sectionFlags = 0;
    uint32_t sectionType = 0;
    uint32_t value = 0;
};

// Copies a T from bytes [at, at + sizeof(T)) of the file; false when that runs past its end.
template <class T>
bool Take(const std::vector<char>& file, uint64_t at, T* out)
{
    // Subtracting after the first test avoids the overflow that at + sizeof(T) could have. With 10
    // bytes in the file and at = 8, 2 remain, so a 4-byte T is refused.
    if (at > file.size() || file.size() - at < sizeof(T)) {
        return false;
    }
    // The offset need not be aligned for T, so the bytes are copied; T must be trivially copyable.
    std::memcpy(out, file.data() + at, sizeof(T));
    return true;
}

bool TakeSection(const std::vector<char>& file, const Elf64_Ehdr& header, uint64_t index, Elf64_Shdr* out)
{
    return index < header.e_shnum && Take(file, header.e_shoff + index * sizeof(Elf64_Shdr), out);
}

ExportedConstant ReadExportedConstant(const std::vector<char>& file, const std::string& name)
{
    ExportedConstant found;
    Elf64_Ehdr header;
    // The entry size is checked because TakeSection steps through the table by sizeof(Elf64_Shdr).
    // Header fields are used in the host's byte order, so the host must be little-endian too.
    if (!Take(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
        found.error = "not a 64-bit little-endian ELF file";
        return found;
    }
    for (uint64_t s = 0; s < header.e_shnum; ++s) {
        Elf64_Shdr symbols;
        Elf64_Shdr names;
        if (!TakeSection(file, header, s, &symbols)) {
            found.error = "section header past the end";
            return found;
        }
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        // In a symbol table's section header, sh_link is the index of the string table that holds
        // its names.
        if (!TakeSection(file, header, symbols.sh_link, &names)) {
            found.error = "no string table for .dynsym";
            return found;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!Take(file, symbols.sh_offset + at, &symbol)) {
                found.error = "symbol past the end";
                return found;
            }
            // The name with its terminating zero must lie inside the string table and the file.
            uint64_t nameAt = names.sh_offset + symbol.st_name;
            // The <= leaves room for the zero: 6 bytes left hold a 5-letter name but not a
            // 6-letter one. Comparing the zero as well stops a name from matching a longer one
            // that begins with it.
            if (symbol.st_name >= names.sh_size || names.sh_size - symbol.st_name <= name.size() ||
                nameAt > file.size() || file.size() - nameAt <= name.size() ||
                std::memcmp(file.data() + nameAt, name.c_str(), name.size() + 1) != 0) {
                continue;
            }
            Elf64_Shdr holder;
            // An undefined symbol has section index 0, whose empty header passes here but fails
            // the range check below.
            if (!TakeSection(file, header, symbol.st_shndx, &holder)) {
                found.error = "the symbol's section does not exist";
                return found;
            }
            found.type = ELF64_ST_TYPE(symbol.st_info);
            found.binding = ELF64_ST_BIND(symbol.st_info);
            found.visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            found.size = symbol.st_size;
            found.sectionFlags = holder.sh_flags;
            found.sectionType = holder.sh_type;
            // st_value is an address, so the section's own address is subtracted to get an offset:
            // 0x2010 in a section at 0x2000 lies 0x10 bytes past sh_offset. The first test keeps
            // that subtraction from wrapping.
            if (symbol.st_value < holder.sh_addr || symbol.st_value - holder.sh_addr + 4 > holder.sh_size) {
                found.error = "the value lies outside its section";
                return found;
            }
            unsigned char bytes[4];
            if (!Take(file, holder.sh_offset + (symbol.st_value - holder.sh_addr), &bytes)) {
                found.error = "the value lies past the end of the file";
                return found;
            }
            // Assembled from the lowest byte up: 28 00 00 00 in hex gives 40.
            found.value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            return found;
        }
    }
    // Also reached when the file has no dynamic symbol table at all. The last test compares this
    // exact text.
    found.error = "no dynamic symbol " + name;
    return found;
}

struct Declared {
    const char* kernel;
    uint32_t params;
};

void ExpectDeclared(const std::vector<char>& object, const Declared& d)
{
    SCOPED_TRACE(d.kernel);
    ExportedConstant c = ReadExportedConstant(object, std::string("qel_sim_param_count_") + d.kernel);
    // A failed assertion leaves only this function, so the caller's loop goes on to the next
    // kernel.
    ASSERT_EQ("", c.error);
    EXPECT_EQ(d.params, c.value);
    EXPECT_EQ(STT_OBJECT, c.type);
    EXPECT_EQ(STB_GLOBAL, c.binding);
    EXPECT_EQ(STV_DEFAULT, c.visibility);
    EXPECT_EQ(4u, c.size);
    // PROGBITS means the bytes are stored in the file; a zero count placed in .bss would have none
    // there to read.
    EXPECT_EQ(static_cast<uint32_t>(SHT_PROGBITS), c.sectionType);
    EXPECT_NE(0u, c.sectionFlags & SHF_ALLOC);
    EXPECT_EQ(0u, c.sectionFlags & SHF_WRITE) << "the constant must lie in read-only data";
}

TEST(SdkKernelParams, EachDeclarationExportsItsCount)
{
    std::vector<char> object = ReadFile(QEL_SIM_TEST_KERNELS);
    // A count of 0 equals the default of ExportedConstant::value, so for no_params it is the empty
    // error that shows the constant was really read.
    for (const Declared& d : {Declared{"no_params", 0}, Declared{"one_param", 1}, Declared{"forty_params", 40},
                              Declared{"mixed_params", 8}, Declared{"histogram", 3}, Declared{"atomic_f32", 3},
                              Declared{"clock_around_sync", 1}}) {
        ExpectDeclared(object, d);
    }
}

TEST(SdkKernelParams, ExampleKernelsDeclareTheirSlots)
{
    struct Example {
        const char* kernel;
        const char* object;
    };
    // The null pair keeps the array from being empty when the macro adds nothing, and it ends the
    // search below. A macro that does add entries must end with a comma.
    const Example examples[] = {QEL_SDK_EXAMPLE_OBJECTS{nullptr, nullptr}};
    if (examples[0].kernel == nullptr) {
        GTEST_SKIP() << "built without the examples";
    }
    // The slots each example's case hands its kernel.
    const Declared expected[] = {{"add", 4}, {"addr", 3}, {"scalars", 12}, {"sync", 15}};
    for (const Declared& d : expected) {
        const Example* e = examples;
        // The null test comes first because strcmp must not be given a null pointer.
        while (e->kernel != nullptr && std::strcmp(e->kernel, d.kernel) != 0) {
            ++e;
        }
        ASSERT_NE(nullptr, e->kernel) << d.kernel;
        ExpectDeclared(ReadFile(e->object), d);
    }
}

TEST(SdkKernelParams, KernelWithoutDeclarationHasNoConstant)
{
    std::vector<char> object = ReadFile(QEL_SIM_TEST_KERNELS);
    // Finding the function first shows that the object is readable and holds the kernel, so the
    // second lookup can fail only for want of the constant.
    ExportedConstant function = ReadExportedConstant(object, "undeclared");
    ASSERT_EQ("", function.error);
    EXPECT_EQ(STT_FUNC, function.type);
    EXPECT_EQ("no dynamic symbol qel_sim_param_count_undeclared",
              ReadExportedConstant(object, "qel_sim_param_count_undeclared").error);
}

}  // namespace
