// The library's reader of what a kernel object declares (QelKernelSignatureReport): the SDK's test
// kernels read back as declared, and objects whose declarations were damaged on purpose refused
// with what is wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernel_signature.h"
#include "qel_profiling.h"
#include "qel_profiling_elf.h"

namespace {

using nlohmann::json;

std::vector<uint8_t> Object()
{
    std::ifstream in(QEL_SDK_TEST_KERNELS, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json Report(const std::vector<uint8_t>& bytes, const std::string& kernel)
{
    return json::parse(qel_profiling::KernelSignatureReportJson(bytes, "k.o", kernel));
}

// The file offset of the first occurrence of `word` after `from`.
size_t Find(const std::vector<uint8_t>& bytes, uint32_t word, size_t from = 0)
{
    for (size_t at = from; at + 4 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, &word, 4) == 0) {
            return at;
        }
    }
    return bytes.size();
}

void SetWord(std::vector<uint8_t>* bytes, size_t at, uint32_t value)
{
    ASSERT_LE(at + 4, bytes->size());
    std::memcpy(bytes->data() + at, &value, 4);
}

TEST(KernelSignatureReport, ReadsEachParameterOfTheObject)
{
    const json report = json::parse(QelKernelSignatureReport(QEL_SDK_TEST_KERNELS, "typed_params"));
    ASSERT_TRUE(report.at("ok").get<bool>()) << report.dump(1);
    EXPECT_EQ(12, report.at("param_count"));
    const json& params = report.at("/signature/params"_json_pointer);
    ASSERT_EQ(12u, params.size());
    EXPECT_EQ(json::parse(R"({"index": 0, "c_type": "const float*", "role": "pointer", "element": 9,
        "element_bytes": 4, "const": true, "takes_address": true, "writable": false, "scalars": []})"),
              params.at(0));
    EXPECT_EQ(json::parse(R"({"index": 4, "c_type": "qel_sim::Workspace", "role": "workspace", "element": null,
        "element_bytes": 0, "const": false, "takes_address": true, "writable": true, "scalars": []})"),
              params.at(4));
    EXPECT_EQ(json::parse(R"([{"dtype": 4, "offset": 0, "bytes": 4}, {"dtype": 9, "offset": 4, "bytes": 4}])"),
              params.at("/5/scalars"_json_pointer));
    EXPECT_EQ("integer", params.at("/8/role"_json_pointer));
    EXPECT_EQ(nullptr, params.at("/9/element"_json_pointer)) << "const uint8_t* is bytes of any type";
}

TEST(KernelSignatureReport, AKernelWithoutDeclarationDeclaresNothing)
{
    const json report = Report(Object(), "undeclared");
    EXPECT_TRUE(report.at("ok").get<bool>());
    EXPECT_FALSE(report.at("declared").get<bool>());
    EXPECT_EQ(nullptr, report.at("signature"));
    EXPECT_FALSE(Report(Object(), "no_such_kernel").at("declared").get<bool>());
}

TEST(KernelSignatureReport, DamagedDeclarationsAreRefusedWithTheReason)
{
    const std::vector<uint8_t> object = Object();
    const size_t magic = Find(object, QEL_SIM_SIGNATURE_MAGIC);
    ASSERT_LT(magic, object.size());
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        const char* error;
    };
    // The first signature in the object's data belongs to some kernel; the test damages the one
    // of typed_params, found by its report's offset.
    const size_t typed = Report(object, "typed_params").at("/signature/offset"_json_pointer).get<size_t>();
    const Case cases[] = {
        {"newer version", typed + 4, 2, "qel_sim_signature_typed_params: the signature has version 2"},
        {"unknown role", typed + 16 + 24 * 3, 9, "parameter 3 of the signature is the unknown role 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = object;
        SetWord(&bytes, c.at, c.value);
        const json report = Report(bytes, "typed_params");
        EXPECT_FALSE(report.at("ok").get<bool>());
        EXPECT_NE(std::string::npos, report.at("error").get<std::string>().find(c.error)) << report.dump();
        EXPECT_EQ(nullptr, report.at("signature"));
    }
    // Cut short and not an object at all.
    std::vector<uint8_t> cut(object.begin(), object.begin() + 200);
    EXPECT_EQ("the section headers lie outside the file", Report(cut, "typed_params").at("error"));
    EXPECT_EQ("not an ELF file", Report({'a', 'b'}, "typed_params").at("error"));
    const json missing = json::parse(QelKernelSignatureReport("no/such/object.o", "add"));
    EXPECT_EQ("cannot open the kernel object no/such/object.o", missing.at("error"));
}

// A small shared object made here: a 4-byte constant "count" at address 0x1000 in an allocated
// section, a function "add", their names in the dynamic string table (the last one's zero at the
// table's end can be left out), and optionally a second, broken, dynamic symbol table.
struct TinyElf {
    bool terminateLastName = true;
    bool secondBrokenTable = false;
    std::vector<uint8_t> bytes;

    void Put(size_t at, uint64_t value, int count)
    {
        for (int k = 0; k < count; ++k) {
            bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
        }
    }
    void Section(size_t index, uint32_t type, uint64_t flags, uint64_t address, uint64_t offset, uint64_t size,
                 uint32_t link, uint64_t entrySize)
    {
        const size_t at = 160 + 64 * index;
        Put(at + 4, type, 4), Put(at + 8, flags, 8), Put(at + 16, address, 8), Put(at + 24, offset, 8);
        Put(at + 32, size, 8), Put(at + 40, link, 4), Put(at + 56, entrySize, 8);
    }
    std::vector<uint8_t> Make()
    {
        const size_t sections = secondBrokenTable ? 5 : 4;
        bytes.assign(160 + 64 * sections, 0);
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(bytes.data(), ident, sizeof(ident));
        Put(16, 3, 2), Put(18, 62, 2), Put(40, 160, 8), Put(58, 64, 2), Put(60, sections, 2);
        Put(64, 4, 4);  // the constant, at file offset 64
        const char strings[] = "\0add\0count";  // 11 bytes with the final zero
        std::memcpy(&bytes[72], strings, sizeof(strings));
        // Symbols at 88: the null entry, add (a function in section 3), count (an object there).
        Put(88 + 24 + 0, 1, 4), bytes[88 + 24 + 4] = 2, Put(88 + 24 + 6, 3, 2), Put(88 + 24 + 8, 0x1008, 8);
        Put(88 + 48 + 0, 5, 4), bytes[88 + 48 + 4] = 1, Put(88 + 48 + 6, 3, 2), Put(88 + 48 + 8, 0x1000, 8);
        Put(88 + 48 + 16, 4, 8);
        Section(1, 11, 2, 0, 88, 72, 2, 24);                                    // .dynsym
        Section(2, 3, 2, 0, 72, terminateLastName ? 11 : 10, 0, 0);             // .dynstr
        Section(3, 1, 2, 0x1000, 64, 8, 0, 0);                                  // .rodata
        if (secondBrokenTable) {
            Section(4, 11, 2, 0, 1 << 20, 24, 2, 24);  // past the file's end
        }
        return bytes;
    }
};

TEST(ElfReader, ReadsTheDynamicSymbolsAndTheBytesAtAnAddress)
{
    const std::vector<uint8_t> bytes = TinyElf().Make();
    QelElfObject o{};
    ASSERT_EQ(QelElfOpen(bytes.data(), bytes.size(), &o), QEL_ELF_OK);
    EXPECT_EQ(o.type, 3);
    EXPECT_EQ(o.machine, 62);
    ASSERT_EQ(o.symbols, 3u);
    QelElfSymbol sym{};
    EXPECT_EQ(QelElfSymbolAt(&o, 0, &sym), 0) << "the null entry has no name";
    ASSERT_EQ(QelElfSymbolAt(&o, 1, &sym), 1);
    EXPECT_EQ(std::string(sym.name), "add");
    EXPECT_EQ(sym.type, 2);
    EXPECT_EQ(sym.section, 3);
    ASSERT_EQ(QelElfSymbolAt(&o, 2, &sym), 1);
    EXPECT_EQ(std::string(sym.name, sym.nameBytes), "count");
    EXPECT_EQ(QelElfSymbolAt(&o, 3, &sym), 0) << "past the table";
    uint64_t offset = 0;
    EXPECT_EQ(QelElfAddressBytes(&o, 0x1000, 4, &offset), 1);
    EXPECT_EQ(offset, 64u);
    EXPECT_EQ(QelElfAddressBytes(&o, 0x1005, 4, &offset), 0) << "runs past its section";
    EXPECT_EQ(QelElfAddressBytes(&o, 0x2000, 1, &offset), 0) << "no section there";
    EXPECT_TRUE(Report(bytes, "add").at("ok").get<bool>());
}

// The stricter of the rules that the library's and qel's readers had: a name must end inside its
// string table, and every dynamic symbol table must lie in the file.
TEST(ElfReader, RefusesANameWithoutItsZeroAndABrokenSecondTable)
{
    TinyElf unterminated;
    unterminated.terminateLastName = false;
    const std::vector<uint8_t> bytes = unterminated.Make();
    QelElfObject o{};
    ASSERT_EQ(QelElfOpen(bytes.data(), bytes.size(), &o), QEL_ELF_OK);
    QelElfSymbol sym{};
    EXPECT_EQ(QelElfSymbolAt(&o, 1, &sym), 1);
    EXPECT_EQ(QelElfSymbolAt(&o, 2, &sym), 0) << "count runs off the string table";
    TinyElf twoTables;
    twoTables.secondBrokenTable = true;
    const std::vector<uint8_t> broken = twoTables.Make();
    EXPECT_EQ(QelElfOpen(broken.data(), broken.size(), &o), QEL_ELF_SYMBOL_TABLE_OUTSIDE);
    EXPECT_EQ("the dynamic symbol table lies outside the file", Report(broken, "add").at("error"));
}

TEST(ElfReader, NamesWhatIsWrongWithTheHeaders)
{
    struct Row {
        const char* name;
        size_t at;
        uint64_t value;
        int bytes;
        size_t keep;  // bytes of the file kept (0: all)
        int status;
    };
    const Row rows[] = {
        {"too short for type and machine", 0, 0x7F, 1, 19, QEL_ELF_NOT_ELF},
        {"no magic", 1, 'X', 1, 0, QEL_ELF_NOT_ELF},
        {"32-bit", 4, 1, 1, 0, QEL_ELF_NOT_64_BIT},
        {"big-endian", 5, 2, 1, 0, QEL_ELF_NOT_LITTLE_ENDIAN},
        {"header cut short", 0, 0x7F, 1, 40, QEL_ELF_HEADER_CUT_SHORT},
        {"section header size", 58, 32, 2, 0, QEL_ELF_SECTION_HEADERS_OUTSIDE},
        {"section headers past the end", 40, 1 << 20, 8, 0, QEL_ELF_SECTION_HEADERS_OUTSIDE},
        {"symbol entry size", 160 + 64 + 56, 16, 8, 0, QEL_ELF_SYMBOL_TABLE_OUTSIDE},
        {"string table link", 160 + 64 + 40, 9, 4, 0, QEL_ELF_SYMBOL_TABLE_OUTSIDE},
        {"string table without file bytes", 160 + 128 + 4, 8, 4, 0, QEL_ELF_STRING_TABLE_OUTSIDE},
    };
    for (const Row& row : rows) {
        TinyElf elf;
        std::vector<uint8_t> bytes = elf.Make();
        elf.Put(row.at, row.value, row.bytes);
        bytes = elf.bytes;
        if (row.keep != 0) {
            bytes.resize(row.keep);
        }
        QelElfObject o{};
        EXPECT_EQ(QelElfOpen(bytes.data(), bytes.size(), &o), row.status) << row.name;
    }
    QelElfObject o{};
    EXPECT_EQ(QelElfOpen(nullptr, 0, &o), QEL_ELF_NOT_ELF);
    const std::vector<uint8_t> none = {};
    EXPECT_EQ(QelElfOpen(none.data(), 0, &o), QEL_ELF_NOT_ELF);
}

}  // namespace
