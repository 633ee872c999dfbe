// Kernel declarations read from an object file (see kernel_signature.h). Every offset and size
// read from the file is checked against the file's length before use, in arithmetic that cannot
// wrap; the signature's records are left to the SDK's reader (qel_sim/signature.h).
#include "kernel_signature.h"

#include <qel_sim/signature.h>

#include <cstring>
#include <fstream>

#include "case_report.h"
#include "element_types.h"
#include "layer.h"
#include "qel_profiling_elf.h"

namespace qel_profiling {
namespace {

// The SDK's element codes are the case's dtype codes: a signature's element is looked up in the
// library's table of element types by number, so the two must agree code for code, and the SDK's
// codes of pointees that are no element type must lie past the table.
constexpr bool SameCode(uint32_t sdk, QelDtypeCode dtype) { return sdk == static_cast<uint32_t>(dtype); }
// Evaluated at compile time by the static_assert below, so a drift between the two headers stops
// the build instead of mislabelling parameters at run time.
constexpr bool SdkCodesAreDtypeCodes()
{
    if (QEL_SIM_ELEMENT_BYTES < ELEMENT_TYPE_COUNT) {
        return false;
    }
    // Widths are compared for each row of the table, the types not paired by name below included.
    for (const ElementType& type : ELEMENT_TYPES) {
        if (type.bytes != qel_sim::signature::ElementBytes(type.code)) {
            return false;
        }
    }
    // Pairs the codes by name, since equal widths cannot tell types apart: INT32, UINT32 and
    // FLOAT32 all take 4 bytes.
    return SameCode(QEL_SIM_ELEMENT_UINT8, QEL_DTYPE_UINT8) && SameCode(QEL_SIM_ELEMENT_INT8, QEL_DTYPE_INT8) &&
           SameCode(QEL_SIM_ELEMENT_UINT16, QEL_DTYPE_UINT16) && SameCode(QEL_SIM_ELEMENT_INT16, QEL_DTYPE_INT16) &&
           SameCode(QEL_SIM_ELEMENT_UINT32, QEL_DTYPE_UINT32) && SameCode(QEL_SIM_ELEMENT_INT32, QEL_DTYPE_INT32) &&
           SameCode(QEL_SIM_ELEMENT_UINT64, QEL_DTYPE_UINT64) && SameCode(QEL_SIM_ELEMENT_INT64, QEL_DTYPE_INT64) &&
           SameCode(QEL_SIM_ELEMENT_FLOAT16, QEL_DTYPE_FLOAT16) && SameCode(QEL_SIM_ELEMENT_FLOAT32, QEL_DTYPE_FLOAT32);
}
static_assert(SdkCodesAreDtypeCodes(), "the SDK's QEL_SIM_ELEMENT_* codes must be the library's dtype codes");

constexpr uint64_t IDENTIFICATION_BYTES = 20;  // e_ident, e_type and e_machine
constexpr uint64_t ELF_HEADER_BYTES = 64;
constexpr uint64_t SECTION_HEADER_BYTES = 64;
constexpr uint64_t SYMBOL_BYTES = 24;
constexpr uint32_t SHT_DYNSYM_TYPE = 11;
constexpr uint32_t SHT_NOBITS_TYPE = 8;
constexpr uint64_t SHF_ALLOC_FLAG = 2;
// Section indices from here up are reserved by ELF (absolute and common symbols, for example) and
// name no section header.
constexpr uint16_t SHN_LORESERVE_INDEX = 0xFF00;
constexpr uint8_t STT_OBJECT_TYPE = 1;
// Longest signature accepted: the header plus the largest number of parameter records.
// ReadKernelDeclaration refuses a longer symbol before it is decoded.
constexpr uint64_t SIGNATURE_MAX_BYTES =
    sizeof(QelSimSignatureHeader) + uint64_t{QEL_SIM_SIGNATURE_MAX_PARAMS} * sizeof(QelSimParamRecord);

// Builds a little-endian value byte by byte, so `at` needs no alignment and the host's byte order
// does not matter: bytes 34 12 (hex) with count 2 give 0x1234. Nothing is checked here; the caller
// must have shown that the range lies in the buffer, and count must not exceed 8.
uint64_t Load(const uint8_t* b, uint64_t at, uint32_t count)
{
    uint64_t v = 0;
    for (uint32_t k = 0; k < count; ++k) {
        v |= static_cast<uint64_t>(b[static_cast<size_t>(at + k)]) << (8 * k);
    }
    return v;
}

uint64_t Load(const std::vector<uint8_t>& b, uint64_t at, uint32_t count) { return Load(b.data(), at, count); }

// The ELF reader of qel_profiling_elf.h. Every offset and size read from the file is checked
// against the file's length before use, in arithmetic that cannot wrap.
struct Elf {
    // A reference, not a copy: OpenElf makes its Elf before the section fields are set and relies
    // on seeing them afterwards. The object, and the file bytes it points to, must outlive the
    // Elf.
    const QelElfObject& o;

    // Compares size with what remains after offset, because offset + size could wrap. In a file of
    // 100 bytes, offset 90 with size 20 fails as 20 > 10, and an offset near 2^64 fails the first
    // test. An empty range at the very end fits.
    bool Fits(uint64_t offset, uint64_t size) const { return offset <= o.size && size <= o.size - offset; }
    // This and the field readers below need s < o.sections; OpenElf has checked that the whole
    // header table up to there lies in the file.
    uint64_t Header(uint64_t s) const { return o.sectionHeaders + s * SECTION_HEADER_BYTES; }
    uint32_t Type(uint64_t s) const { return static_cast<uint32_t>(Load(o.bytes, Header(s) + 4, 4)); }
    uint64_t Flags(uint64_t s) const { return Load(o.bytes, Header(s) + 8, 8); }
    uint64_t Address(uint64_t s) const { return Load(o.bytes, Header(s) + 16, 8); }
    uint64_t Offset(uint64_t s) const { return Load(o.bytes, Header(s) + 24, 8); }
    uint64_t Size(uint64_t s) const { return Load(o.bytes, Header(s) + 32, 8); }
    uint64_t Link(uint64_t s) const { return Load(o.bytes, Header(s) + 40, 4); }
    uint64_t EntrySize(uint64_t s) const { return Load(o.bytes, Header(s) + 56, 8); }

    // Whether section `s` has file bytes that the process maps and whose addresses hold the
    // `count` bytes at `address`; their file offset in *offset when they lie in the file.
    bool Holds(uint64_t s, uint64_t address, uint64_t count) const
    {
        // The subtractions are guarded from left to right, so none can go below zero. With start
        // 0x1000 and size 0x100, address 0x10F0 leaves 0x10 bytes: a count of 0x10 is held, 0x11
        // is not. A count of 0 is held even at the end address.
        const uint64_t start = Address(s);
        return (Flags(s) & SHF_ALLOC_FLAG) != 0 && Type(s) != SHT_NOBITS_TYPE && address >= start &&
               address - start <= Size(s) && Size(s) - (address - start) >= count;
    }
    // Needs Holds to be true for the same section and address, or the subtraction below could go
    // below zero. *offset is written on success alone.
    bool FileOffset(uint64_t s, uint64_t address, uint64_t count, uint64_t* offset) const
    {
        // An address 0x10 past the section's start lies 0x10 past its file offset. The sum may
        // wrap for a hostile-sized offset, which shows as a result below Offset(s).
        const uint64_t at = Offset(s) + (address - Address(s));
        if (at < Offset(s) || !Fits(at, count)) {
            return false;
        }
        *offset = at;
        return true;
    }

    // Entry `index` of the dynamic symbol table; whether it is named.
    bool SymbolAt(uint64_t index, QelElfSymbol* sym) const
    {
        *sym = QelElfSymbol{};
        // Past the end, *sym stays cleared. An unnamed entry also returns false, but with its
        // type, section, value and size filled in, so a caller walking the table should stop at
        // o.symbols and not at the first false.
        if (index >= o.symbols) {
            return false;
        }
        const uint64_t at = o.symbolTable + index * SYMBOL_BYTES;
        // The low four bits of st_info are the type and the high four the binding: 0x11 is a
        // global data object, type 1.
        sym->type = o.bytes[static_cast<size_t>(at + 4)] & 0xF;
        sym->section = static_cast<uint16_t>(Load(o.bytes, at + 6, 2));
        sym->value = Load(o.bytes, at + 8, 8);
        sym->size = Load(o.bytes, at + 16, 8);
        const uint64_t nameOffset = Load(o.bytes, at, 4);
        if (nameOffset >= o.stringBytes) {
            return false;
        }
        const char* name = reinterpret_cast<const char*>(o.bytes + o.stringTable + nameOffset);
        // The search stops at the end of the string table, so a name that lacks its closing zero
        // is refused instead of being read on into other bytes.
        const void* end = std::memchr(name, 0, static_cast<size_t>(o.stringBytes - nameOffset));
        if (end == nullptr || end == name) {
            return false;  // no zero inside the table, or no name at all
        }
        // Points into the file's bytes and is valid as long as they are; nameBytes leaves out the
        // closing zero.
        sym->name = name;
        sym->nameBytes = static_cast<uint64_t>(static_cast<const char*>(end) - name);
        return true;
    }

    // The first defined entry named `name`: SymbolAt's rule, without measuring every other name.
    bool Find(const std::string& name, QelElfSymbol* found) const
    {
        for (uint64_t index = 0; index < o.symbols; ++index) {
            const uint64_t at = o.symbolTable + index * SYMBOL_BYTES;
            const uint64_t nameOffset = Load(o.bytes, at, 4);
            // Section index 0 marks a symbol that the object imports and does not define. The name
            // needs room for its closing zero too: a 2-byte name is refused where 2 bytes remain
            // and needs 3. Checking that zero keeps "foo" from matching "foobar", and the length
            // test must come first, as it keeps both reads inside the table.
            if (Load(o.bytes, at + 6, 2) == 0 || name.empty() || nameOffset >= o.stringBytes ||
                o.stringBytes - nameOffset <= name.size() ||
                o.bytes[static_cast<size_t>(o.stringTable + nameOffset + name.size())] != 0 ||
                std::memcmp(o.bytes + o.stringTable + nameOffset, name.data(), name.size()) != 0) {
                continue;
            }
            return SymbolAt(index, found);
        }
        return false;
    }

    // The file offset of a symbol's `size` bytes, when they lie in its own section's mapped file
    // bytes.
    bool DataOffset(const QelElfSymbol& sym, uint64_t* offset) const
    {
        // The reserved range is tested apart from o.sections because a file may have more than
        // 0xFF00 section headers, and a reserved index would then pass as a real one.
        const uint64_t s = sym.section;
        return s < SHN_LORESERVE_INDEX && s < o.sections && Holds(s, sym.value, sym.size) &&
               FileOffset(s, sym.value, sym.size, offset);
    }
};

// Fills *o step by step as the checks pass and returns a QEL_ELF_* status. Fields set before a
// failure stay set, the first symbol table's included when a later one is refused, so the status
// has to be looked at before the object is used.
int OpenElf(const uint8_t* b, uint64_t size, QelElfObject* o)
{
    *o = QelElfObject{};
    o->bytes = b;
    o->size = size;
    // The length is tested first, so the identification bytes and the two fields after them can be
    // read without further checks.
    if (size < IDENTIFICATION_BYTES || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
        return QEL_ELF_NOT_ELF;
    }
    if (b[4] != 2) {
        return QEL_ELF_NOT_64_BIT;
    }
    // Load reads little-endian, so the multi-byte fields below mean something only after this
    // test.
    if (b[5] != 1) {
        return QEL_ELF_NOT_LITTLE_ENDIAN;
    }
    o->type = static_cast<uint16_t>(Load(b, 16, 2));
    o->machine = static_cast<uint16_t>(Load(b, 18, 2));
    // A file of 20 to 63 bytes is refused here, yet its type and machine are already in *o.
    if (size < ELF_HEADER_BYTES) {
        return QEL_ELF_HEADER_CUT_SHORT;
    }
    const uint64_t shoff = Load(b, 40, 8);
    const uint64_t shentsize = Load(b, 58, 2);
    const uint64_t shnum = Load(b, 60, 2);
    if (shnum == 0) {
        return QEL_ELF_OK;  // no sections: no symbols to find
    }
    const Elf elf{*o};
    // The count is a 16-bit field, so the product is at most 65535 * 64 and cannot wrap. The entry
    // size must be exactly 64, since Header() steps by that constant.
    if (shentsize != SECTION_HEADER_BYTES || !elf.Fits(shoff, shnum * SECTION_HEADER_BYTES)) {
        return QEL_ELF_SECTION_HEADERS_OUTSIDE;
    }
    // Set once the range is checked and before the loop, whose calls on `elf` compute header
    // positions from o->sectionHeaders.
    o->sections = shnum;
    o->sectionHeaders = shoff;
    bool first = true;
    for (uint64_t s = 0; s < shnum; ++s) {
        if (elf.Type(s) != SHT_DYNSYM_TYPE) {
            continue;
        }
        o->hasDynamicSymbols = 1;
        // The link is the index of the section with the symbols' names. It is compared with shnum
        // before it is used as an index, or the reads of its header could leave the file.
        const uint64_t link = elf.Link(s);
        if (elf.EntrySize(s) != SYMBOL_BYTES || !elf.Fits(elf.Offset(s), elf.Size(s)) ||
            elf.Size(s) / SYMBOL_BYTES > QEL_ELF_MAX_SYMBOLS || link >= shnum) {
            return QEL_ELF_SYMBOL_TABLE_OUTSIDE;
        }
        // A NOBITS section takes up no file bytes, so its offset and size would describe bytes
        // belonging to something else.
        if (elf.Type(link) == SHT_NOBITS_TYPE || !elf.Fits(elf.Offset(link), elf.Size(link))) {
            return QEL_ELF_STRING_TABLE_OUTSIDE;
        }
        if (first) {  // the first table is the one read; the others only have to lie in the file
            first = false;
            o->symbolTable = elf.Offset(s);
            o->symbols = elf.Size(s) / SYMBOL_BYTES;
            o->stringTable = elf.Offset(link);
            o->stringBytes = elf.Size(link);
        }
    }
    return QEL_ELF_OK;
}

// Turns the reader's status codes into messages and looks symbols up by name. Open must have
// returned "" before Find and DataOffset mean anything, and the byte vector, held by reference,
// must stay alive and unchanged.
class Object {
public:
    explicit Object(const std::vector<uint8_t>& bytes) : b_(bytes) {}

    // Reads the section headers and finds the dynamic symbol table; "" or why not.
    std::string Open()
    {
        switch (OpenElf(b_.data(), b_.size(), &elf_)) {
            case QEL_ELF_OK:
                break;
            case QEL_ELF_NOT_64_BIT:
            case QEL_ELF_NOT_LITTLE_ENDIAN:
                // A file too short for a whole ELF header is reported as no ELF file at all,
                // whichever of its identification bytes was refused first.
                if (b_.size() >= ELF_HEADER_BYTES) {
                    return "not a 64-bit little-endian ELF file";
                }
                return "not an ELF file";
            case QEL_ELF_SECTION_HEADERS_OUTSIDE:
                return "the section headers lie outside the file";
            case QEL_ELF_SYMBOL_TABLE_OUTSIDE:
                return "the dynamic symbol table lies outside the file";
            case QEL_ELF_STRING_TABLE_OUTSIDE:
                return "the dynamic string table lies outside the file";
            default:  // not an ELF file, or its header cut short
                return "not an ELF file";
        }
        // OpenElf accepts a file without sections, because its type and machine are still useful;
        // for a kernel declaration it is an error.
        if (elf_.sections == 0) {
            return "the object has no section headers, so its dynamic symbols cannot be found";
        }
        if (elf_.hasDynamicSymbols == 0) {
            return "the object has no dynamic symbol table";
        }
        return "";
    }

    // type and size repeat those of `elf` for the checks and messages of ReadKernelDeclaration;
    // they are zero when found is false.
    struct Symbol {
        bool found = false;
        QelElfSymbol elf{};
        uint8_t type = 0;
        uint64_t size = 0;
    };

    // The first defined dynamic symbol called `name`.
    Symbol Find(const std::string& name) const
    {
        Symbol sym;
        sym.found = Elf{elf_}.Find(name, &sym.elf);
        sym.type = sym.elf.type;
        sym.size = sym.elf.size;
        return sym;
    }

    // The file offset of the symbol's `size` bytes, when they lie in an allocated section's file
    // bytes; false otherwise.
    bool DataOffset(const Symbol& sym, uint64_t* offset) const { return Elf{elf_}.DataOffset(sym.elf, offset); }

private:
    const std::vector<uint8_t>& b_;
    QelElfObject elf_{};
};

std::string Describe(const Object::Symbol& sym)
{
    return "a symbol of type " + std::to_string(sym.type) + " and " + std::to_string(sym.size) + " bytes";
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        *error = "cannot open the kernel object " + path;
        return false;
    }
    // The stream was opened at its end, so its position is the file's size; a failed tellg gives
    // -1, which the next test refuses and the message shows as 0. Testing before the resize bounds
    // the memory taken.
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<uint64_t>(size) > MAX_FILE_SIZE) {
        *error = "the kernel object " + path + " holds " + std::to_string(size < 0 ? 0 : size) +
                 " bytes; the launch takes 1 to " + std::to_string(MAX_FILE_SIZE);
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    // Catches a short read, for instance of a file cut after its size was taken.
    if (in.gcount() != size) {
        *error = "cannot read the kernel object " + path;
        return false;
    }
    return true;
}

}  // namespace

// Looks up two constants named after the kernel, the parameter count and the signature, and
// cross-checks them. An object that exports neither is no error: ok is true with both declares
// flags false. On an error ok stays false, though declaresCount and count may already be set.
KernelDeclaration ReadKernelDeclaration(const std::vector<uint8_t>& bytes, const std::string& kernel)
{
    KernelDeclaration d;
    Object object(bytes);
    d.error = object.Open();
    if (!d.error.empty()) {
        return d;
    }
    const std::string countName = QEL_SIM_PARAM_COUNT_SYMBOL_PREFIX + kernel;
    const std::string signatureName = QEL_SIM_SIGNATURE_SYMBOL_PREFIX + kernel;
    const Object::Symbol count = object.Find(countName);
    const Object::Symbol signature = object.Find(signatureName);
    uint64_t at = 0;
    if (count.found) {
        // DataOffset checks the symbol's own size, so requiring exactly 4 here is what makes the
        // 4-byte Load below stay inside the file.
        if (count.type != STT_OBJECT_TYPE || count.size != 4 || !object.DataOffset(count, &at)) {
            d.error = countName + " is not a 4-byte constant in the object's data (" + Describe(count) + ")";
            return d;
        }
        d.declaresCount = true;
        d.count = static_cast<uint32_t>(Load(bytes, at, 4));
    }
    if (signature.found) {
        if (!count.found) {
            d.error = "the object exports " + signatureName + " but no " + countName;
            return d;
        }
        // The size limit and DataOffset must both pass before Decode, which is handed a bare
        // pointer and length into the file.
        if (signature.type != STT_OBJECT_TYPE || signature.size > SIGNATURE_MAX_BYTES ||
            !object.DataOffset(signature, &at)) {
            d.error = signatureName + " is not a constant of at most " + std::to_string(SIGNATURE_MAX_BYTES) +
                      " bytes in the object's data (" + Describe(signature) + ")";
            return d;
        }
        std::string why;
        if (!qel_sim::signature::Decode(bytes.data() + at, static_cast<size_t>(signature.size), &d.params, &why)) {
            d.error = signatureName + ": " + why;
            return d;
        }
        // A signature listing 3 parameters beside a count of 2 is refused, and the list is cleared
        // so that the failed result does not carry it.
        if (d.params.size() != d.count) {
            d.error = signatureName + " lists " + std::to_string(d.params.size()) + " parameters, " + countName +
                      " says " + std::to_string(d.count);
            d.params.clear();
            return d;
        }
        d.declaresSignature = true;
        d.signatureOffset = at;
    }
    d.ok = true;
    return d;
}

// "declared" and "param_count" follow declaresCount even when ok is false, so a bad signature
// beside a good count still reports the count.
std::string KernelSignatureReportJson(const std::vector<uint8_t>& bytes, const std::string& path,
                                      const std::string& kernel)
{
    const KernelDeclaration d = ReadKernelDeclaration(bytes, kernel);
    std::string out = "{\"schema\":1,\"path\":" + JsonQuote(path) + ",\"kernel\":" + JsonQuote(kernel) +
                      ",\"ok\":" + (d.ok ? "true" : "false") + ",\"error\":" + (d.ok ? "null" : JsonQuote(d.error));
    out += ",\"declared\":" + std::string(d.declaresCount ? "true" : "false");
    out += ",\"param_count\":" + (d.declaresCount ? std::to_string(d.count) : std::string("null"));
    out += ",\"signature\":";
    if (!d.declaresSignature) {
        return out + "null}";
    }
    out += "{\"version\":" + std::to_string(QEL_SIM_SIGNATURE_VERSION) +
           ",\"offset\":" + std::to_string(d.signatureOffset) + ",\"params\":[";
    for (size_t i = 0; i < d.params.size(); ++i) {
        namespace sig = qel_sim::signature;
        const QelSimParamRecord& p = d.params[i];
        // Anything but a pointer to a known element type reports a null element and 0 element
        // bytes.
        const bool typed = p.role == QEL_SIM_PARAM_POINTER && sig::IsTypedElement(p.element);
        out += i == 0 ? "{" : ",{";
        out += "\"index\":" + std::to_string(i) + ",\"c_type\":" + JsonQuote(sig::CType(p)) +
               ",\"role\":" + JsonQuote(sig::RoleName(p.role));
        out += ",\"element\":" + (typed ? std::to_string(p.element) : std::string("null"));
        out += ",\"element_bytes\":" + std::to_string(typed ? sig::ElementBytes(p.element) : 0);
        out += ",\"const\":" + std::string((p.flags & QEL_SIM_PARAM_CONST) != 0 ? "true" : "false");
        out += ",\"takes_address\":" + std::string(sig::TakesAddress(p) ? "true" : "false");
        out += ",\"writable\":" + std::string(sig::Writable(p) ? "true" : "false");
        out += ",\"scalars\":[";
        // The k < 2 bound keeps the index within the two scalars reported, whatever scalarCount
        // says. Offsets step by 4 bytes, so the second scalar is at 4.
        for (uint32_t k = 0; k < p.scalarCount && k < 2; ++k) {
            out += (k == 0 ? "" : ",") + std::string("{\"dtype\":") + std::to_string(p.scalarTypes[k]) +
                   ",\"offset\":" + std::to_string(4 * k) +
                   ",\"bytes\":" + std::to_string(sig::ElementBytes(p.scalarTypes[k])) + "}";
        }
        out += "]}";
    }
    return out + "]}}";
}

std::string KernelSignatureReportJson(const std::string& path, const std::string& kernel)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadFile(path, &bytes, &error)) {
        // Gives the same keys in the same order as the full report, so a reader needs no separate
        // case for a file that could not be read.
        return "{\"schema\":1,\"path\":" + JsonQuote(path) + ",\"kernel\":" + JsonQuote(kernel) +
               ",\"ok\":false,\"error\":" + JsonQuote(error) + ",\"declared\":false,\"param_count\":null," +
               "\"signature\":null}";
    }
    return KernelSignatureReportJson(bytes, path, kernel);
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT const char* QelKernelSignatureReport(const char* objectPath, const char* kernelName)
{
    // Null arguments become empty strings, since a std::string must not be built from a null
    // pointer.
    return qel_profiling::KeepReport([objectPath, kernelName] {
        return qel_profiling::KernelSignatureReportJson(objectPath == nullptr ? "" : objectPath,
                                                        kernelName == nullptr ? "" : kernelName);
    });
}

extern "C" QEL_EXPORT int QelElfOpen(const void* bytes, uint64_t size, QelElfObject* object)
{
    if (object == nullptr) {
        return QEL_ELF_NOT_ELF;
    }
    // *object is cleared here, while a null object leaves nothing to write to. After a successful
    // call the object points into `bytes`, which the caller must keep for as long as it uses the
    // object.
    if (bytes == nullptr) {
        *object = QelElfObject{};
        return QEL_ELF_NOT_ELF;
    }
    return qel_profiling::OpenElf(static_cast<const uint8_t*>(bytes), size, object);
}

extern "C" QEL_EXPORT int QelElfSymbolAt(const QelElfObject* object, uint64_t index, QelElfSymbol* symbol)
{
    if (object == nullptr || symbol == nullptr) {
        return 0;
    }
    // 0 covers both an index past the end and an unnamed entry; the fields of *symbol are filled
    // in for the latter.
    return qel_profiling::Elf{*object}.SymbolAt(index, symbol) ? 1 : 0;
}

extern "C" QEL_EXPORT int QelElfAddressBytes(const QelElfObject* object, uint64_t address, uint64_t count,
                                             uint64_t* offset)
{
    if (object == nullptr || offset == nullptr) {
        return 0;
    }
    const qel_profiling::Elf elf{*object};
    // The first section that holds the range decides: when its file bytes do not fit the file, the
    // answer is 0 and later sections are not tried.
    for (uint64_t s = 0; s < object->sections; ++s) {
        if (elf.Holds(s, address, count)) {
            return elf.FileOffset(s, address, count, offset) ? 1 : 0;
        }
    }
    return 0;
}
