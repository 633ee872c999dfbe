// QEL_KERNEL_PARAMS as a tool sees it: the constants are found in the kernel object's dynamic
// symbol table and read from the section that holds them, without loading the object; and the
// signature's reader (qel_sim/signature.h) on bytes made here.
#include <elf.h>
#include <gtest/gtest.h>
#include <qel_sim/kernel.h>
#include <qel_sim/signature.h>

#include <algorithm>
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
    unsigned type = 0;
    unsigned binding = 0;
    unsigned visibility = 0;
    uint64_t size = 0;
    uint64_t sectionFlags = 0;
    uint32_t sectionType = 0;
    uint32_t value = 0;        // the first 4 bytes
    std::vector<char> bytes;   // all st_size bytes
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
            if (symbol.st_name >= names.sh_size || names.sh_size - symbol.st_name <= name.size() ||
                nameAt > file.size() || file.size() - nameAt <= name.size() ||
                std::memcmp(file.data() + nameAt, name.c_str(), name.size() + 1) != 0) {
                continue;
            }
            Elf64_Shdr holder;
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
            const uint64_t size = std::max<uint64_t>(symbol.st_size, 4);
            if (symbol.st_value < holder.sh_addr || symbol.st_value - holder.sh_addr > holder.sh_size ||
                holder.sh_size - (symbol.st_value - holder.sh_addr) < size) {
                found.error = "the value lies outside its section";
                return found;
            }
            const uint64_t where = holder.sh_offset + (symbol.st_value - holder.sh_addr);
            if (where > file.size() || file.size() - where < size) {
                found.error = "the value lies past the end of the file";
                return found;
            }
            found.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(where),
                               file.begin() + static_cast<std::ptrdiff_t>(where + symbol.st_size));
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(file.data() + where);
            found.value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
            return found;
        }
    }
    found.error = "no dynamic symbol " + name;
    return found;
}

struct Declared {
    const char* kernel;
    uint32_t params;
};

// The C types of the signature that `object` exports for `kernel`, or the reader's refusal.
std::vector<std::string> SignatureTypes(const std::vector<char>& object, const std::string& kernel)
{
    ExportedConstant c = ReadExportedConstant(object, QEL_SIM_SIGNATURE_SYMBOL_PREFIX + kernel);
    if (!c.error.empty()) {
        return {c.error};
    }
    std::vector<QelSimParamRecord> params;
    std::string why;
    if (!qel_sim::signature::Decode(c.bytes.data(), c.bytes.size(), &params, &why)) {
        return {why};
    }
    std::vector<std::string> types;
    for (const QelSimParamRecord& p : params) {
        types.push_back(qel_sim::signature::CType(p));
    }
    return types;
}

void ExpectDeclared(const std::vector<char>& object, const Declared& d)
{
    SCOPED_TRACE(d.kernel);
    ExportedConstant signature = ReadExportedConstant(object, std::string("qel_sim_signature_") + d.kernel);
    ASSERT_EQ("", signature.error);
    EXPECT_EQ(STT_OBJECT, signature.type);
    EXPECT_EQ(STB_GLOBAL, signature.binding);
    EXPECT_EQ(16u + 24u * d.params, signature.size);
    EXPECT_EQ(0u, signature.sectionFlags & SHF_WRITE) << "the signature must lie in read-only data";
    EXPECT_EQ(d.params, SignatureTypes(object, d.kernel).size());
    ExportedConstant c = ReadExportedConstant(object, std::string("qel_sim_param_count_") + d.kernel);
    ASSERT_EQ("", c.error);
    EXPECT_EQ(d.params, c.value);
    EXPECT_EQ(STT_OBJECT, c.type);
    EXPECT_EQ(STB_GLOBAL, c.binding);
    EXPECT_EQ(STV_DEFAULT, c.visibility);
    EXPECT_EQ(4u, c.size);
    EXPECT_EQ(static_cast<uint32_t>(SHT_PROGBITS), c.sectionType);
    EXPECT_NE(0u, c.sectionFlags & SHF_ALLOC);
    EXPECT_EQ(0u, c.sectionFlags & SHF_WRITE) << "the constant must lie in read-only data";
}

TEST(SdkKernelParams, EachDeclarationExportsItsCount)
{
    std::vector<char> object = ReadFile(QEL_SIM_TEST_KERNELS);
    for (const Declared& d : {Declared{"no_params", 0}, Declared{"one_param", 1}, Declared{"forty_params", 40},
                              Declared{"mixed_params", 8}, Declared{"histogram", 3}, Declared{"atomic_f32", 3},
                              Declared{"clock_around_sync", 1}, Declared{"typed_params", 12}}) {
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

TEST(SdkKernelParams, SignatureNamesEachParameterAsDeclared)
{
    std::vector<char> object = ReadFile(QEL_SIM_TEST_KERNELS);
    EXPECT_EQ((std::vector<std::string>{"const float*", "float*", "const qel_sim::Half*", "int32_t*",
                                        "qel_sim::Workspace", "qel_sim::Scalars<uint32_t, float>",
                                        "qel_sim::Scalars<qel_sim::Half, int8_t>", "qel_sim::Scalars<int64_t>",
                                        "uint64_t", "const uint8_t*", "char*", "uint64_t*"}),
              SignatureTypes(object, "typed_params"));
    // The parameters of every kernel written before typed parameters keep reading as they did.
    EXPECT_EQ((std::vector<std::string>{"uint8_t*", "const float*", "void*", "uint64_t", "int64_t", "int64_t",
                                        "uint64_t", "uint64_t"}),
              SignatureTypes(object, "mixed_params"));
    EXPECT_EQ((std::vector<std::string>{}), SignatureTypes(object, "no_params"));
}

TEST(SdkKernelParams, SignatureRecordsHoldTheElementCodes)
{
    using Params = qel_sim::detail::KernelParams<void(const qel_sim::Half*, uint8_t*, int8_t*,
                                                      qel_sim::Scalars<uint8_t, float>, qel_sim::Workspace)>;
    const auto& s = Params::signature;
    EXPECT_EQ(uint32_t{QEL_SIM_SIGNATURE_MAGIC}, s.header.magic);
    EXPECT_EQ(5u, s.header.count);
    EXPECT_EQ(uint32_t{QEL_SIM_PARAM_POINTER}, s.params[0].role);
    EXPECT_EQ(uint32_t{QEL_SIM_ELEMENT_FLOAT16}, s.params[0].element);
    EXPECT_EQ(uint32_t{QEL_SIM_PARAM_CONST}, s.params[0].flags);
    EXPECT_EQ(uint32_t{QEL_SIM_ELEMENT_BYTES}, s.params[1].element) << "uint8_t* stays bytes of any type";
    EXPECT_EQ(0u, s.params[1].flags);
    EXPECT_EQ(uint32_t{QEL_SIM_ELEMENT_INT8}, s.params[2].element);
    EXPECT_EQ(uint32_t{QEL_SIM_PARAM_SCALARS}, s.params[3].role);
    EXPECT_EQ(2u, s.params[3].scalarCount);
    EXPECT_EQ(uint32_t{QEL_SIM_ELEMENT_UINT8}, s.params[3].scalarTypes[0]) << "a scalar uint8_t is uint8";
    EXPECT_EQ(uint32_t{QEL_SIM_ELEMENT_FLOAT32}, s.params[3].scalarTypes[1]);
    EXPECT_EQ(uint32_t{QEL_SIM_PARAM_WORKSPACE}, s.params[4].role);
}

// Scalars reads the halves where the launch layer writes them: 1-, 2- and 4-byte values at byte 0
// or 4 of the slot, a 64-bit value over the whole slot.
TEST(SdkScalars, ReadsTheHalvesOfTheSlot)
{
    const unsigned char slot[8] = {0xC8, 0, 0, 0, 0x00, 0x3E, 0, 0};  // uint8 200 | binary16 1.5
    uint64_t bits;
    std::memcpy(&bits, slot, sizeof(bits));
    const qel_sim::Scalars<uint8_t, qel_sim::Half> s{bits};
    EXPECT_EQ(200, s.Get<0>());
    EXPECT_EQ(0x3E00, s.Get<1>().bits);
    const auto [a, b] = s;
    EXPECT_EQ(200, a);
    EXPECT_EQ(0x3E00, b.bits);

    const auto packed = qel_sim::Scalars<int32_t, float>::Pack(-2, 0.25f);
    unsigned char bytes[8];
    std::memcpy(bytes, &packed.bits, sizeof(bytes));
    const unsigned char want[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3E};
    EXPECT_EQ(0, std::memcmp(want, bytes, sizeof(want)));
    EXPECT_EQ(-2, packed.Get<0>());
    EXPECT_EQ(0.25f, packed.Get<1>());
    EXPECT_EQ(-8000000000LL, qel_sim::Scalars<int64_t>::Pack(-8000000000LL).Get<0>());
}

// Bytes of a valid signature of `records`, for the reader's refusals below.
std::vector<unsigned char> SignatureBytes(std::vector<QelSimParamRecord> records)
{
    QelSimSignatureHeader header = {QEL_SIM_SIGNATURE_MAGIC, QEL_SIM_SIGNATURE_VERSION, 24,
                                    static_cast<uint32_t>(records.size())};
    std::vector<unsigned char> bytes(sizeof(header) + records.size() * sizeof(QelSimParamRecord));
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (!records.empty()) {
        std::memcpy(bytes.data() + sizeof(header), records.data(), records.size() * sizeof(QelSimParamRecord));
    }
    return bytes;
}

void SetWord(std::vector<unsigned char>* bytes, size_t at, uint32_t value)
{
    std::memcpy(bytes->data() + at, &value, sizeof(value));
}

TEST(SdkSignatureReader, RefusesWhatTheSdkCannotHaveWritten)
{
    const uint32_t none = QEL_SIM_ELEMENT_NONE;
    const QelSimParamRecord pointer = {QEL_SIM_PARAM_POINTER, QEL_SIM_ELEMENT_FLOAT32, QEL_SIM_PARAM_CONST, 0,
                                       {none, none}};
    const QelSimParamRecord scalars = {QEL_SIM_PARAM_SCALARS, none, 0, 2,
                                       {QEL_SIM_ELEMENT_UINT32, QEL_SIM_ELEMENT_FLOAT32}};
    struct Case {
        const char* name;
        size_t at;       // byte offset of the word to change (header 0-15, record 0 from 16, record 1 from 40)
        uint32_t value;
        const char* why;
    };
    const Case cases[] = {
        {"magic", 0, 0x12345678, "the signature does not start with its magic"},
        {"version", 4, 2, "the signature has version 2; this reader reads version 1"},
        {"record size", 8, 28, "the signature's records are 28 bytes, not 24"},
        {"count above the slots", 12, 129, "lists 129 parameters, more than the 128 slots"},
        {"count beyond the bytes", 12, 3, "the signature of 3 parameters is 64 bytes, not 88"},
        {"no role", 16, 0, "parameter 0 of the signature is the unknown role 0"},
        {"unknown element", 20, 14, "parameter 0 of the signature is a pointer to the unknown element type 14"},
        {"unknown flag", 24, 2, "a pointer with the unknown flags 2"},
        {"three scalars", 40 + 12, 3, "parameter 1 of the signature is a scalar slot of 3 scalars"},
        {"shared 64-bit scalar", 40 + 20, QEL_SIM_ELEMENT_INT64, "shares a 64-bit scalar with another"},
        {"scalar of no type", 40 + 16, QEL_SIM_ELEMENT_BYTES, "whose scalar 0 has the type code 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = SignatureBytes({pointer, scalars});
        std::vector<QelSimParamRecord> params;
        std::string why;
        ASSERT_TRUE(qel_sim::signature::Decode(bytes.data(), bytes.size(), &params, &why)) << why;
        SetWord(&bytes, c.at, c.value);
        EXPECT_FALSE(qel_sim::signature::Decode(bytes.data(), bytes.size(), &params, &why));
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        EXPECT_TRUE(params.empty());
    }
    std::vector<QelSimParamRecord> params;
    std::string why;
    const std::vector<unsigned char> bytes = SignatureBytes({pointer});
    EXPECT_FALSE(qel_sim::signature::Decode(bytes.data(), 15, &params, &why));
    EXPECT_EQ("the signature holds 15 bytes, less than its 16-byte header", why);
    EXPECT_FALSE(qel_sim::signature::Decode(bytes.data(), bytes.size() + 1, &params, &why));
}

}  // namespace
