// Kernel objects that are cut short or damaged where the dynamic loader reads them: registration
// refuses each with QEL_SIM_ERROR_BAD_BINARY and a reason, before the loader sees the bytes (which
// would otherwise crash the process or write into its memory).
#include <elf.h>

#include <algorithm>
#include <functional>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

// Reads and patches the test kernel object's ELF structures by their meaning.
class Elf {
public:
    // Takes its own copy of the bytes, so patches made through this object do not reach the buffer
    // it was built from.
    explicit Elf(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    // Copies the value out with memcpy because the offset need not be aligned for T. Nothing
    // checks the range: offset + sizeof(T) must lie inside the bytes.
    template <typename T>
    T Get(size_t offset) const
    {
        T v;
        std::memcpy(&v, bytes_.data() + offset, sizeof(T));
        return v;
    }
    // T decides how many bytes are overwritten. Callers therefore name it, as in Put<uint64_t>(at,
    // 0); a bare 0 would deduce int and change only four of the eight bytes.
    template <typename T>
    void Put(size_t offset, T v)
    {
        std::memcpy(bytes_.data() + offset, &v, sizeof(T));
    }

    // Read afresh on each call, so a patch to the ELF header shows up in the very next lookup.
    Elf64_Ehdr Header() const { return Get<Elf64_Ehdr>(0); }

    // The file offset of the n-th program header of the type (-1 when none).
    long Phdr(uint32_t type, int n = 0) const
    {
        Elf64_Ehdr h = Header();
        for (int i = 0; i < h.e_phnum; ++i) {
            size_t at = h.e_phoff + static_cast<size_t>(i) * sizeof(Elf64_Phdr);
            // The && evaluates n-- only for a header of the wanted type, so n counts down matches,
            // not entries. With n = 1 the first match compares 1 and leaves 0, and the second
            // match is returned.
            if (Get<Elf64_Phdr>(at).p_type == type && n-- == 0) {
                return static_cast<long>(at);
            }
        }
        return -1;
    }

    // The file offset of the dynamic entry with the tag (-1 when none).
    long Dyn(int64_t tag) const
    {
        // Needs a PT_DYNAMIC header; the -1 of a missing one would become a huge offset in the
        // cast.
        Elf64_Phdr d = Get<Elf64_Phdr>(static_cast<size_t>(Phdr(PT_DYNAMIC)));
        // Walks the section's whole file size without stopping at DT_NULL, and reads an entry only
        // if it fits completely. For a tag that may repeat, such as DT_NEEDED, the first entry
        // wins.
        for (size_t at = d.p_offset; at + sizeof(Elf64_Dyn) <= d.p_offset + d.p_filesz; at += sizeof(Elf64_Dyn)) {
            if (Get<Elf64_Dyn>(at).d_tag == tag) {
                return static_cast<long>(at);
            }
        }
        return -1;
    }

    // The tag must be present, so the tests assert Dyn(tag) >= 0 for the tags they depend on
    // before they ask for a value.
    uint64_t DynValue(int64_t tag) const { return Get<Elf64_Dyn>(static_cast<size_t>(Dyn(tag))).d_un.d_val; }
    // The 8 skips d_tag, the first half of the 16-byte entry, so the tag stays and only its value
    // or address changes.
    void SetDyn(int64_t tag, uint64_t value) { Put<uint64_t>(static_cast<size_t>(Dyn(tag)) + 8, value); }

    // The file offset of a loaded address.
    size_t FileOf(uint64_t vaddr) const
    {
        // Asks for the n-th loadable segment until Phdr answers -1. The range test uses p_filesz,
        // not p_memsz, because the zero-filled tail of a segment has an address but no bytes in
        // the file.
        for (int n = 0; Phdr(PT_LOAD, n) >= 0; ++n) {
            Elf64_Phdr p = Get<Elf64_Phdr>(static_cast<size_t>(Phdr(PT_LOAD, n)));
            if (vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz) {
                // For example, a segment with p_offset 0x1000 and p_vaddr 0x2000 maps address
                // 0x2010 to file offset 0x1010.
                return p.p_offset + (vaddr - p.p_vaddr);
            }
        }
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with
        // offset 0, the start of the ELF header.
        ADD_FAILURE() << "address " << vaddr << " is not in the file";
        return 0;
    }

    // Turns the program header at the offset into a read-only one of the type at vaddr (in the first
    // segment, whose addresses are its file offsets, or anywhere), with the sizes and the alignment.
    void Retype(size_t at, uint32_t type, uint64_t vaddr, uint64_t filesz, uint64_t memsz, uint64_t align)
    {
        // Replaces the whole 56-byte header. An address beyond the file size, such as 0x40000000,
        // gets file offset 0, so that the address and not the file range is what lies outside.
        // Below the file size, offset and address are the same number, which is only right inside
        // the first segment.
        Put(at, Elf64_Phdr{type, PF_R, vaddr < bytes_.size() ? vaddr : 0, vaddr, vaddr, filesz, memsz, align});
    }

    // The file offset of the dynamic symbol with the name (-1 when none).
    long DynSym(const std::string& name) const
    {
        Elf64_Ehdr h = Header();
        // Goes through the section headers because they give the symbol table's size directly; the
        // dynamic section has no entry for the number of symbols.
        for (int i = 0; i < h.e_shnum; ++i) {
            Elf64_Shdr table = Get<Elf64_Shdr>(h.e_shoff + static_cast<size_t>(i) * sizeof(Elf64_Shdr));
            if (table.sh_type != SHT_DYNSYM) {
                continue;
            }
            // The sh_link of a dynamic symbol table is the index of the section that holds its
            // names.
            Elf64_Shdr names = Get<Elf64_Shdr>(h.e_shoff + static_cast<size_t>(table.sh_link) * sizeof(Elf64_Shdr));
            for (size_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size;
                 at += sizeof(Elf64_Sym)) {
                // st_name is an offset into that string section, and the comparison reads up to
                // the terminating zero, so only a complete name matches.
                if (name == bytes_.data() + names.sh_offset + Get<Elf64_Sym>(at).st_name) {
                    return static_cast<long>(at);
                }
            }
        }
        return -1;
    }

    std::vector<char> bytes_;
};

// Fixture that derives damaged objects from the intact kernels_ bytes and tries to register them.
// Cut and With return new vectors and leave kernels_ alone, so cases cannot influence each other.
class SimObjectCheck : public SimDevice {
protected:
    // Returns the registration status and puts what was written to stderr meanwhile into *said. An
    // object that does register is unregistered again at once, so the next case starts without it.
    rtError_t Register(const std::vector<char>& bytes, std::string* said)
    {
        void* handle = nullptr;
        // Googletest allows one stderr capture at a time, so each capture has to be collected
        // before the next one begins.
        testing::internal::CaptureStderr();
        rtError_t status = RegisterBytes(bytes, &handle);
        *said = testing::internal::GetCapturedStderr();
        if (status == 0) {
            rtDevBinaryUnRegister(handle);
        }
        return status;
    }

    // The length must not exceed the size of kernels_, or the end iterator would lie past the
    // vector.
    std::vector<char> Cut(size_t length) const
    {
        return std::vector<char>(kernels_.begin(), kernels_.begin() + static_cast<long>(length));
    }

    // The patch runs before With returns, on a fresh copy. That is why the lambdas below can
    // capture the test's local offsets by reference.
    std::vector<char> With(const std::function<void(Elf&)>& patch) const
    {
        Elf elf(kernels_);
        patch(elf);
        return elf.bytes_;
    }
};

// Looks up the offsets of the structures to damage in the intact object, builds one damaged copy
// per case, and registers each in turn. Most patches change as little as possible, so that the
// check named by the expected reason is the one that answers.
TEST_F(SimObjectCheck, CutAndDamagedObjectsAreRefusedWithAReason)
{
    Elf elf(kernels_);
    ASSERT_GE(elf.Phdr(PT_LOAD, 1), 0) << "the test kernels have two loadable segments at least";
    ASSERT_GE(elf.Dyn(DT_RELA), 0);
    ASSERT_GE(elf.Dyn(DT_GNU_HASH), 0);
    // Only SetDyn uses this entry. Without the check, a missing tag's -1 plus 8 would make it
    // write at byte 7 of the ELF header.
    ASSERT_GE(elf.Dyn(DT_NEEDED), 0);
    const size_t load0 = static_cast<size_t>(elf.Phdr(PT_LOAD, 0));
    const size_t load1 = static_cast<size_t>(elf.Phdr(PT_LOAD, 1));
    const size_t dynamic = static_cast<size_t>(elf.Phdr(PT_DYNAMIC));
    // The dynamic entry holds a loaded address, so FileOf has to translate it before the table can
    // be patched in the file.
    const size_t firstRela = elf.FileOf(elf.DynValue(DT_RELA));
    const size_t gnuHash = elf.FileOf(elf.DynValue(DT_GNU_HASH));
    // Headers the test kernels lack are made from the stack header (these objects are refused, never
    // loaded).
    const size_t stack = static_cast<size_t>(elf.Phdr(PT_GNU_STACK));
    const size_t relro = static_cast<size_t>(elf.Phdr(PT_GNU_RELRO));
    const size_t note = static_cast<size_t>(elf.Phdr(PT_NOTE));
    const size_t ehFrame = static_cast<size_t>(elf.Phdr(PT_GNU_EH_FRAME));
    // The casts above turn the -1 of a missing header into a huge offset. These checks end the
    // test before such an offset is used.
    ASSERT_GE(elf.Phdr(PT_GNU_STACK), 0);
    ASSERT_GE(elf.Phdr(PT_GNU_RELRO), 0);
    ASSERT_GE(elf.Phdr(PT_NOTE), 0);
    ASSERT_GE(elf.Phdr(PT_GNU_EH_FRAME), 0);
    ASSERT_GE(elf.Dyn(DT_VERSYM), 0);
    ASSERT_GE(elf.Dyn(DT_VERNEED), 0);
    // The version table has one 16-bit entry per dynamic symbol, so versym + 2 is the entry of
    // symbol 1.
    const size_t versym = elf.FileOf(elf.DynValue(DT_VERSYM));
    const size_t verneed = elf.FileOf(elf.DynValue(DT_VERNEED));
    const Elf64_Phdr noteHeader = elf.Get<Elf64_Phdr>(note);
    // The verneed entry with the most auxiliary records (the test kernels need several versions of
    // one library).
    size_t wideNeed = verneed;
    // vn_next is a byte distance from the current entry, and 0 marks the last one. The loop has to
    // break on 0 itself, since adding it would visit the same entry forever.
    for (size_t at = verneed;; at += elf.Get<Elf64_Verneed>(at).vn_next) {
        // The strict comparison keeps the first entry when two have equally many records.
        if (elf.Get<Elf64_Verneed>(at).vn_cnt > elf.Get<Elf64_Verneed>(wideNeed).vn_cnt) {
            wideNeed = at;
        }
        if (elf.Get<Elf64_Verneed>(at).vn_next == 0) {
            break;
        }
    }
    // The last case below lowers this entry's count to 1 and damages its second record, so there
    // must be a second record.
    ASSERT_GE(elf.Get<Elf64_Verneed>(wideNeed).vn_cnt, 2) << "a library of which the test kernels need two versions";
    // The highest version index the test kernels' version requirements define.
    uint16_t highestVersion = 0;
    for (size_t at = verneed;; at += elf.Get<Elf64_Verneed>(at).vn_next) {
        // vn_aux counts from the start of its verneed entry, whereas vna_next counts from the
        // current auxiliary record.
        for (size_t a = at + elf.Get<Elf64_Verneed>(at).vn_aux;; a += elf.Get<Elf64_Vernaux>(a).vna_next) {
            // Bit 15 only marks a version as hidden. Masking it keeps a value such as 0x8003 from
            // counting as 32771 instead of 3.
            highestVersion = std::max<uint16_t>(highestVersion, elf.Get<Elf64_Vernaux>(a).vna_other & 0x7fff);
            if (elf.Get<Elf64_Vernaux>(a).vna_next == 0) {
                break;
            }
        }
        if (elf.Get<Elf64_Verneed>(at).vn_next == 0) {
            break;
        }
    }
    // Indexes 0 and 1 are reserved for local and global symbols, so a named version has index 2 at
    // least.
    ASSERT_GE(highestVersion, 2);
    // The reason is a part of the expected message, enough to tell which check refused the object.
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"cut to its first 1000 bytes", Cut(1000), "outside the object's 1000 bytes; is the file cut short?"},
        {"cut to half", Cut(kernels_.size() / 2), "is the file cut short?"},
        {"cut inside the section headers", Cut(elf.Header().e_shoff + 10), "section headers"},
        {"a segment's file range past the end",
         With([&](Elf& e) { e.Put<uint64_t>(load1 + offsetof(Elf64_Phdr, p_offset), 1ull << 40); }),
         "loadable segment 1"},
        {"a segment's file size past the end",
         With([&](Elf& e) { e.Put<uint64_t>(load0 + offsetof(Elf64_Phdr, p_filesz), kernels_.size() + 1); }),
         "loadable segment 0"},
        {"more file bytes than memory bytes",
         With([&](Elf& e) {
             // One byte less in memory than in the file is the smallest breach of the rule that
             // p_filesz must not exceed p_memsz.
             e.Put<uint64_t>(load0 + offsetof(Elf64_Phdr, p_memsz), e.Get<Elf64_Phdr>(load0).p_filesz - 1);
         }),
         "impossible sizes"},
        {"a huge memory size",
         With([&](Elf& e) { e.Put<uint64_t>(load1 + offsetof(Elf64_Phdr, p_memsz), 1ull << 46); }),
         "impossible sizes"},
        {"segments out of order",
         With([&](Elf& e) {
             // Loadable segments must be listed by ascending address; with address 0 the second
             // one cannot come after the first.
             e.Put<uint64_t>(load1 + offsetof(Elf64_Phdr, p_vaddr), 0);
             e.Put<uint64_t>(load1 + offsetof(Elf64_Phdr, p_align), 1);  // or the alignment check comes first
         }),
         "precedes"},
        {"misaligned segment",
         With([&](Elf& e) {
             // The address and the file offset of a segment must agree modulo its alignment.
             // Moving only the address by 8 breaks this for any alignment above 8.
             e.Put<uint64_t>(load1 + offsetof(Elf64_Phdr, p_vaddr), e.Get<Elf64_Phdr>(load1).p_vaddr + 8);
         }),
         "aligned"},
        {"program header entries of the wrong size",
         With([&](Elf& e) { e.Put<uint16_t>(offsetof(Elf64_Ehdr, e_phentsize), 48); }), "program header entries"},
        {"no dynamic section",
         With([&](Elf& e) { e.Put<uint32_t>(dynamic + offsetof(Elf64_Phdr, p_type), PT_NOTE); }),
         "no dynamic section"},
        {"dynamic section outside the bytes",
         With([&](Elf& e) { e.Put<uint64_t>(dynamic + offsetof(Elf64_Phdr, p_offset), 1ull << 40); }),
         "the dynamic section"},
        {"dynamic section without its end",
         With([&](Elf& e) {
             Elf64_Phdr d = e.Get<Elf64_Phdr>(dynamic);
             // Replaces every DT_NULL and not just the first, because linkers may pad the section
             // with several and any one left over would still end it.
             for (size_t at = d.p_offset; at < d.p_offset + d.p_filesz; at += sizeof(Elf64_Dyn)) {
                 if (e.Get<int64_t>(at) == DT_NULL) {
                     e.Put<int64_t>(at, DT_DEBUG);
                 }
             }
         }),
         "no terminating DT_NULL"},
        {"string table outside the image", With([&](Elf& e) { e.SetDyn(DT_STRTAB, 1ull << 40); }), "DT_STRTAB"},
        {"string table size past the end", With([&](Elf& e) { e.SetDyn(DT_STRSZ, 1ull << 30); }), "DT_STRTAB"},
        {"a needed library's name past the string table", With([&](Elf& e) { e.SetDyn(DT_NEEDED, 1ull << 20); }),
         "DT_NEEDED names string"},
        {"symbol table outside the image", With([&](Elf& e) { e.SetDyn(DT_SYMTAB, 1ull << 40); }), "DT_SYMTAB"},
        {"relocations outside the image", With([&](Elf& e) { e.SetDyn(DT_RELA, 1ull << 40); }), "DT_RELA"},
        {"a relocation that writes outside the image",
         With([&](Elf& e) { e.Put<uint64_t>(firstRela + offsetof(Elf64_Rela, r_offset), 1ull << 40); }),
         "writes at 0x10000000000, outside the object's loaded image"},
        {"a relocation that names a symbol past the table",
         With([&](Elf& e) {
             // Keeps the relocation's type and changes only its symbol index, so that the symbol
             // is what gets refused and not an unknown type.
             uint64_t info = e.Get<Elf64_Rela>(firstRela).r_info;
             e.Put<uint64_t>(firstRela + offsetof(Elf64_Rela, r_info), ELF64_R_INFO(1u << 30, ELF64_R_TYPE(info)));
         }),
         "past the end of the symbol table"},
        {"a hash table without buckets", With([&](Elf& e) { e.Put<uint32_t>(gnuHash, 0); }), "no buckets"},
        {"a hash table bigger than the object", With([&](Elf& e) { e.Put<uint32_t>(gnuHash, 1u << 30); }),
         "DT_GNU_HASH"},
        {"an ELF header of the wrong size", With([&](Elf& e) { e.Put<uint16_t>(offsetof(Elf64_Ehdr, e_ehsize), 52); }),
         "the object's ELF header says it is 52 bytes, not 64"},
        {"a program header count of PN_XNUM",
         With([&](Elf& e) { e.Put<uint16_t>(offsetof(Elf64_Ehdr, e_phnum), PN_XNUM); }), "PN_XNUM"},
        {"section header entries of the wrong size",
         With([&](Elf& e) { e.Put<uint16_t>(offsetof(Elf64_Ehdr, e_shentsize), 40); }), "section header entries"},
        {"an extended section count past the end",
         With([&](Elf& e) {
             // With e_shnum 0, ELF takes the number of sections from sh_size of section header 0.
             // Here that becomes 1 << 20, the 1048576 in the expected message.
             e.Put<uint16_t>(offsetof(Elf64_Ehdr, e_shnum), 0);
             e.Put<uint64_t>(e.Header().e_shoff + offsetof(Elf64_Shdr, sh_size), 1u << 20);
         }),
         "1048576 section headers"},
        {"RELRO reaching 64 MiB past its segment",
         With([&](Elf& e) { e.Put<uint64_t>(relro + offsetof(Elf64_Phdr, p_memsz), 64u << 20); }), "the RELRO range"},
        {"RELRO with more file bytes than memory bytes",
         With([&](Elf& e) {
             // File bytes exceed memory bytes by 8, while the RELRO address and memory size stay
             // as built.
             e.Put<uint64_t>(relro + offsetof(Elf64_Phdr, p_filesz), e.Get<Elf64_Phdr>(relro).p_memsz + 8);
         }),
         "the RELRO range"},
        {"RELRO outside the image",
         With([&](Elf& e) { e.Put<uint64_t>(relro + offsetof(Elf64_Phdr, p_vaddr), 1ull << 40); }), "the RELRO range"},
        {"two RELRO headers",
         With([&](Elf& e) { e.Put(stack, e.Get<Elf64_Phdr>(relro)); }), "the object has two RELRO headers"},
        {"a property note outside the image",
         With([&](Elf& e) { e.Retype(stack, PT_GNU_PROPERTY, 0x40000000, 0x1000, 0x1000, 8); }), "the property note header"},
        {"a property note whose descriptor runs past its header",
         With([&](Elf& e) {
             // The 16 bytes hold the 12-byte note header and 4 bytes more, so the note header
             // itself can be read and only the descriptor length of 1 << 20 runs past the end.
             e.Retype(stack, PT_GNU_PROPERTY, noteHeader.p_vaddr, 16, 16, 8);
             e.Put<uint32_t>(noteHeader.p_offset + offsetof(Elf64_Nhdr, n_descsz), 1u << 20);
         }),
         "runs past the header's 16 bytes"},
        {"a note outside the image",
         With([&](Elf& e) { e.Put<uint64_t>(note + offsetof(Elf64_Phdr, p_vaddr), 1ull << 40); }), "the note header"},
        {"a note's file bytes past the end",
         With([&](Elf& e) { e.Put<uint64_t>(note + offsetof(Elf64_Phdr, p_offset), kernels_.size()); }),
         "the note header"},
        {"a thread-local image outside the image",
         With([&](Elf& e) { e.Retype(stack, PT_TLS, 0x40000000, 0x100, 0x100, 16); }), "the thread-local storage header"},
        {"a thread-local image larger than its block",
         With([&](Elf& e) { e.Retype(stack, PT_TLS, noteHeader.p_vaddr, 16, 8, 8); }), "the thread-local storage header"},
        {"a thread-local alignment that is not a power of two",
         With([&](Elf& e) { e.Retype(stack, PT_TLS, noteHeader.p_vaddr, 16, 16, 24); }), "not a power of two"},
        {"an unwind table outside the image",
         With([&](Elf& e) { e.Put<uint64_t>(ehFrame + offsetof(Elf64_Phdr, p_vaddr), 0x40000000); }),
         "the unwind table header"},
        {"a program header table header that points elsewhere",
         With([&](Elf& e) { e.Retype(stack, PT_PHDR, 0x40000000, 0x200, 0x200, 8); }),
         "does not point at the program headers"},
        {"a symbol's version index past the versions defined",
         With([&](Elf& e) { e.Put<uint16_t>(versym + 2, static_cast<uint16_t>(highestVersion + 1)); }),
         "symbol 1 has version index " + std::to_string(highestVersion + 1)},
        {"symbols of global version without version lists",
         With([&](Elf& e) {
             // The loader has no table of versions then, and would read index 1 through a null one.
             e.Put<int64_t>(static_cast<size_t>(e.Dyn(DT_VERNEED)), DT_DEBUG);
             e.Put<int64_t>(static_cast<size_t>(e.Dyn(DT_VERNEEDNUM)), DT_DEBUG);
             // Gives the seven entries after symbol 0 the global index 1, at versym + 2 to versym
             // + 14. Symbol 1 is thus the first that can be refused, which the expected message
             // relies on.
             for (uint16_t i = 1; i < 8; ++i) {
                 e.Put<uint16_t>(versym + 2 * i, 1);
             }
         }),
         "symbol 1 has version index 1 in DT_VERSYM, but the object's version lists define indexes up to 0"},
        {"a version name past the string table beyond the record's count",
         With([&](Elf& e) {
             // The loader follows the links, not the count.
             e.Put<uint16_t>(wideNeed + offsetof(Elf64_Verneed, vn_cnt), 1);
             // Follows the links to the second record: vn_aux leads from the entry to its first
             // record, and vna_next from there to the next. A check that trusted the count, now 1,
             // would stop before the bad name.
             size_t second = wideNeed + e.Get<Elf64_Verneed>(wideNeed).vn_aux;
             second += e.Get<Elf64_Vernaux>(second).vna_next;
             e.Put<uint32_t>(second + offsetof(Elf64_Vernaux, vna_name), 1u << 20);
         }),
         "a version name names string 1048576"},
    };
    // Uses EXPECT and not ASSERT, so one case that goes wrong does not hide the results of those
    // after it.
    for (const Case& c : cases) {
        std::string said;
        EXPECT_EQ(QEL_SIM_ERROR_BAD_BINARY, Register(c.bytes, &said)) << c.name;
        EXPECT_NE(said.find("qel_sim: rtDevBinaryRegister: "), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
        // Counting newlines makes sure that the reason comes as a single line, with no second
        // message behind it.
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << c.name << ": one line: " << said;
    }
    // The device is still usable: the whole object registers.
    std::string said;
    EXPECT_EQ(0, Register(kernels_, &said)) << said;
}

// Layouts that real toolchains write, or that the loader reads as sound, next to the damage above:
// each still registers.
TEST_F(SimObjectCheck, SoundHeadersOfEveryKindAreAccepted)
{
    Elf elf(kernels_);
    const size_t relro = static_cast<size_t>(elf.Phdr(PT_GNU_RELRO));
    // Headers the test kernels lack are made from the note header, which the loader does not need
    // (the stack header would do, but without it the loader makes the stacks executable).
    const size_t noteAt = static_cast<size_t>(elf.Phdr(PT_NOTE));
    const Elf64_Phdr note = elf.Get<Elf64_Phdr>(noteAt);
    // The hidden-version case sets bit 15 in the entry of symbol 1, at versym + 2. The index in
    // the lower 15 bits stays, so it still names a defined version.
    const size_t versym = elf.FileOf(elf.DynValue(DT_VERSYM));
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    const std::vector<Case> cases = {
        {"RELRO past its segment's end to the end of that page, as lld writes it",
         With([&](Elf& e) {
             // In the first segment, which is read-only anyway.
             Elf64_Phdr first = e.Get<Elf64_Phdr>(static_cast<size_t>(e.Phdr(PT_LOAD)));
             uint64_t end = first.p_vaddr + first.p_memsz;
             // If the segment ended exactly on a page boundary, the range below would not reach
             // past it and the case would prove nothing. ASSERT leaves only the lambda here, but
             // the test already counts as failed.
             ASSERT_NE(0u, end % 4096) << "the first segment ends inside a page";
             // Starts 16 bytes before the segment's end and runs to the next page boundary. With
             // end = 0x1234 the range starts at 0x1224, has 16 file bytes and 0xDDC memory bytes,
             // and stops at 0x2000.
             e.Retype(relro, PT_GNU_RELRO, end - 16, 16, ((end + 4095) & ~4095ull) - (end - 16), 1);
         })},
        {"a property note header over a whole note", With([&](Elf& e) {
             // Same address and sizes as the note it replaces, so each note inside still ends
             // within its header.
             e.Retype(noteAt, PT_GNU_PROPERTY, note.p_vaddr, note.p_filesz, note.p_memsz, 8);
         })},
        {"a thread-local image inside the image", With([&](Elf& e) {
             // 16 bytes come from the file and the block is 64 bytes, which leaves 48 to be
             // zero-filled; the alignment of 16 is a power of two.
             e.Retype(noteAt, PT_TLS, note.p_vaddr, 16, 64, 16);
         })},
        {"a program header table header over the program headers", With([&](Elf& e) {
             // The file offset e_phoff serves as the address too, which holds because the program
             // headers lie in the first segment.
             e.Retype(noteAt, PT_PHDR, e.Header().e_phoff, e.Header().e_phnum * sizeof(Elf64_Phdr),
                    e.Header().e_phnum * sizeof(Elf64_Phdr), 8);
         })},
        {"a hidden version", With([&](Elf& e) { e.Put<uint16_t>(versym + 2, e.Get<uint16_t>(versym + 2) | 0x8000); })},
    };
    for (const Case& c : cases) {
        std::string said;
        EXPECT_EQ(0, Register(c.bytes, &said)) << c.name << ": " << said;
    }
}

// A symbol with the name of a parameter count declaration that is not a 4-byte constant declares
// nothing: the kernel runs with any number of slots, as one without the declaration.
TEST_F(SimObjectCheck, AParameterCountThatIsNotAFourByteConstantDeclaresNothing)
{
    // The symbol keeps its offset in every patched copy, so it is looked up once, in the intact
    // object.
    const long at = Elf(kernels_).DynSym("qel_sim_param_count_declared_two");
    ASSERT_GE(at, 0);
    const size_t entry = static_cast<size_t>(at);
    struct Case {
        const char* name;
        std::vector<char> bytes;
        rtError_t status;
    };
    const std::vector<Case> cases = {
        {"the declaration as built", kernels_, QEL_SIM_ERROR_BAD_LAUNCH},
        {"1 byte", With([&](Elf& e) { e.Put<uint64_t>(entry + offsetof(Elf64_Sym, st_size), 1); }), 0},
        {"8 bytes", With([&](Elf& e) { e.Put<uint64_t>(entry + offsetof(Elf64_Sym, st_size), 8); }), 0},
        {"a function",
         With([&](Elf& e) { e.Put<uint8_t>(entry + offsetof(Elf64_Sym, st_info), ELF64_ST_INFO(STB_GLOBAL, STT_FUNC)); }),
         0},
        {"no type",
         With([&](Elf& e) { e.Put<uint8_t>(entry + offsetof(Elf64_Sym, st_info), ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE)); }),
         0},
    };
    void* out = DeviceBuffer(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = nullptr;
        // Every variant has to register, since a declaration that does not count is not damage.
        // ASSERT, because the handle is needed below.
        ASSERT_EQ(0, RegisterBytes(c.bytes, &handle));
        const void* stub = Function(handle, "declared_two");
        // Starts after registration, so that the captured text comes from the launch alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, Launch(stub, 1, {Address(out), 5, 6}));
        std::string said = testing::internal::GetCapturedStderr();
        // Checks both directions: a refused launch must give a message, and an accepted one must
        // stay silent.
        EXPECT_EQ(c.status == 0, said.empty()) << said;
        // Waits for the launched kernel to finish before the object that holds its code is
        // unregistered.
        EXPECT_EQ(0, rtStreamSynchronize(Stream()));
        EXPECT_EQ(0, rtDevBinaryUnRegister(handle));
    }
    EXPECT_EQ(0, rtFree(out));
    EXPECT_EQ(0, rtStreamDestroy(Stream()));
    // The member must not keep pointing at the stream that was just destroyed.
    stream_ = nullptr;
}

// No cut of the object is handed to the loader: each misses a segment, the dynamic section or the
// section headers at the end of the file.
TEST_F(SimObjectCheck, EveryCutIsRefused)
{
    // Starts at 64 bytes, the size of a complete ELF header. The odd step moves the cut through
    // all alignments: 64, 125 and 186 leave 0, 5 and 2 modulo 8.
    for (size_t length = 64; length < kernels_.size(); length += 61) {
        std::string said;
        EXPECT_EQ(QEL_SIM_ERROR_BAD_BINARY, Register(Cut(length), &said)) << length << " bytes: " << said;
    }
    std::string said;
    // The steps of 61 may pass over the longest cut, one byte short of the whole object, so it
    // gets its own check.
    EXPECT_EQ(QEL_SIM_ERROR_BAD_BINARY, Register(Cut(kernels_.size() - 1), &said)) << said;
}

}  // namespace
}  // namespace qel_sim_test
