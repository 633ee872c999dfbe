// Kernel declarations read from an object file (see kernel_signature.h). Every offset and size
// read from the file is checked against the file's length before use, in arithmetic that cannot
// wrap; the signature's records are left to the SDK's reader (qel_sim/signature.h).
#include "kernel_signature.h"

#include <qel_sim/signature.h>

#include <fstream>

#include "case_report.h"
#include "element_types.h"
#include "layer.h"

namespace qel_profiling {
namespace {

// The SDK's element codes are the case's dtype codes: a signature's element is looked up in the
// library's table of element types by number, so the two must agree code for code, and the SDK's
// codes of pointees that are no element type must lie past the table.
constexpr bool SameCode(uint32_t sdk, QelDtypeCode dtype) { return sdk == static_cast<uint32_t>(dtype); }
constexpr bool SdkCodesAreDtypeCodes()
{
    if (QEL_SIM_ELEMENT_BYTES < ELEMENT_TYPE_COUNT) {
        return false;
    }
    for (const ElementType& type : ELEMENT_TYPES) {
        if (type.bytes != qel_sim::signature::ElementBytes(type.code)) {
            return false;
        }
    }
    return SameCode(QEL_SIM_ELEMENT_UINT8, QEL_DTYPE_UINT8) && SameCode(QEL_SIM_ELEMENT_INT8, QEL_DTYPE_INT8) &&
           SameCode(QEL_SIM_ELEMENT_UINT16, QEL_DTYPE_UINT16) && SameCode(QEL_SIM_ELEMENT_INT16, QEL_DTYPE_INT16) &&
           SameCode(QEL_SIM_ELEMENT_UINT32, QEL_DTYPE_UINT32) && SameCode(QEL_SIM_ELEMENT_INT32, QEL_DTYPE_INT32) &&
           SameCode(QEL_SIM_ELEMENT_UINT64, QEL_DTYPE_UINT64) && SameCode(QEL_SIM_ELEMENT_INT64, QEL_DTYPE_INT64) &&
           SameCode(QEL_SIM_ELEMENT_FLOAT16, QEL_DTYPE_FLOAT16) && SameCode(QEL_SIM_ELEMENT_FLOAT32, QEL_DTYPE_FLOAT32);
}
static_assert(SdkCodesAreDtypeCodes(), "the SDK's QEL_SIM_ELEMENT_* codes must be the library's dtype codes");

constexpr uint64_t ELF_HEADER_BYTES = 64;
constexpr uint64_t SECTION_HEADER_BYTES = 64;
constexpr uint64_t SYMBOL_BYTES = 24;
constexpr uint32_t SHT_DYNSYM_TYPE = 11;
constexpr uint32_t SHT_NOBITS_TYPE = 8;
constexpr uint64_t SHF_ALLOC_FLAG = 2;
constexpr uint16_t SHN_LORESERVE_INDEX = 0xFF00;
constexpr uint8_t STT_OBJECT_TYPE = 1;
constexpr uint64_t SIGNATURE_MAX_BYTES =
    sizeof(QelSimSignatureHeader) + uint64_t{QEL_SIM_SIGNATURE_MAX_PARAMS} * sizeof(QelSimParamRecord);

uint64_t Load(const std::vector<uint8_t>& b, uint64_t at, uint32_t count)
{
    uint64_t v = 0;
    for (uint32_t k = 0; k < count; ++k) {
        v |= static_cast<uint64_t>(b[static_cast<size_t>(at + k)]) << (8 * k);
    }
    return v;
}

class Object {
public:
    explicit Object(const std::vector<uint8_t>& bytes) : b_(bytes) {}

    bool Fits(uint64_t offset, uint64_t size) const { return offset <= b_.size() && size <= b_.size() - offset; }

    // Reads the section headers and finds the dynamic symbol table; "" or why not.
    std::string Open()
    {
        if (b_.size() < ELF_HEADER_BYTES || b_[0] != 0x7F || b_[1] != 'E' || b_[2] != 'L' || b_[3] != 'F') {
            return "not an ELF file";
        }
        if (b_[4] != 2 || b_[5] != 1) {
            return "not a 64-bit little-endian ELF file";
        }
        const uint64_t shoff = Load(b_, 40, 8);
        const uint64_t shentsize = Load(b_, 58, 2);
        shnum_ = Load(b_, 60, 2);
        if (shnum_ == 0) {
            return "the object has no section headers, so its dynamic symbols cannot be found";
        }
        if (shentsize != SECTION_HEADER_BYTES || !Fits(shoff, shnum_ * SECTION_HEADER_BYTES)) {
            return "the section headers lie outside the file";
        }
        shoff_ = shoff;
        for (uint64_t s = 0; s < shnum_; ++s) {
            if (Type(s) != SHT_DYNSYM_TYPE) {
                continue;
            }
            const uint64_t link = Load(b_, Header(s) + 40, 4);
            if (Load(b_, Header(s) + 56, 8) != SYMBOL_BYTES || !Fits(Offset(s), Size(s)) || link >= shnum_) {
                return "the dynamic symbol table lies outside the file";
            }
            if (Type(link) == SHT_NOBITS_TYPE || !Fits(Offset(link), Size(link))) {
                return "the dynamic string table lies outside the file";
            }
            dynsym_ = s;
            strings_ = link;
            return "";
        }
        return "the object has no dynamic symbol table";
    }

    struct Symbol {
        bool found = false;
        uint8_t type = 0;
        uint16_t section = 0;
        uint64_t value = 0;
        uint64_t size = 0;
    };

    // The first defined dynamic symbol called `name`.
    Symbol Find(const std::string& name) const
    {
        Symbol sym;
        const uint64_t strings = Offset(strings_);
        const uint64_t stringBytes = Size(strings_);
        for (uint64_t at = Offset(dynsym_); Size(dynsym_) - (at - Offset(dynsym_)) >= SYMBOL_BYTES;
             at += SYMBOL_BYTES) {
            const uint64_t nameOffset = Load(b_, at, 4);
            const uint16_t section = static_cast<uint16_t>(Load(b_, at + 6, 2));
            // The name and its terminating zero inside the string table.
            if (section == 0 || nameOffset >= stringBytes || stringBytes - nameOffset <= name.size() ||
                b_[static_cast<size_t>(strings + nameOffset + name.size())] != 0 ||
                name.compare(0, name.size(), reinterpret_cast<const char*>(&b_[static_cast<size_t>(strings + nameOffset)]),
                             name.size()) != 0) {
                continue;
            }
            sym.found = true;
            sym.type = b_[static_cast<size_t>(at + 4)] & 0xF;
            sym.section = section;
            sym.value = Load(b_, at + 8, 8);
            sym.size = Load(b_, at + 16, 8);
            return sym;
        }
        return sym;
    }

    // The file offset of the symbol's `size` bytes, when they lie in an allocated section's file
    // bytes; false otherwise.
    bool DataOffset(const Symbol& sym, uint64_t* offset) const
    {
        const uint64_t s = sym.section;
        if (s >= SHN_LORESERVE_INDEX || s >= shnum_ || (Load(b_, Header(s) + 8, 8) & SHF_ALLOC_FLAG) == 0 ||
            Type(s) == SHT_NOBITS_TYPE) {
            return false;
        }
        const uint64_t address = Load(b_, Header(s) + 16, 8);
        if (sym.value < address || sym.value - address > Size(s) || Size(s) - (sym.value - address) < sym.size) {
            return false;
        }
        const uint64_t at = Offset(s) + (sym.value - address);
        if (at < Offset(s) || !Fits(at, sym.size)) {
            return false;
        }
        *offset = at;
        return true;
    }

private:
    uint64_t Header(uint64_t s) const { return shoff_ + s * SECTION_HEADER_BYTES; }
    uint32_t Type(uint64_t s) const { return static_cast<uint32_t>(Load(b_, Header(s) + 4, 4)); }
    uint64_t Offset(uint64_t s) const { return Load(b_, Header(s) + 24, 8); }
    uint64_t Size(uint64_t s) const { return Load(b_, Header(s) + 32, 8); }

    const std::vector<uint8_t>& b_;
    uint64_t shoff_ = 0;
    uint64_t shnum_ = 0;
    uint64_t dynsym_ = 0;
    uint64_t strings_ = 0;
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
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<uint64_t>(size) > MAX_FILE_SIZE) {
        *error = "the kernel object " + path + " holds " + std::to_string(size < 0 ? 0 : size) +
                 " bytes; the launch takes 1 to " + std::to_string(MAX_FILE_SIZE);
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    if (in.gcount() != size) {
        *error = "cannot read the kernel object " + path;
        return false;
    }
    return true;
}

}  // namespace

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
        return "{\"schema\":1,\"path\":" + JsonQuote(path) + ",\"kernel\":" + JsonQuote(kernel) +
               ",\"ok\":false,\"error\":" + JsonQuote(error) + ",\"declared\":false,\"param_count\":null," +
               "\"signature\":null}";
    }
    return KernelSignatureReportJson(bytes, path, kernel);
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT const char* QelKernelSignatureReport(const char* objectPath, const char* kernelName)
{
    return qel_profiling::KeepReport([objectPath, kernelName] {
        return qel_profiling::KernelSignatureReportJson(objectPath == nullptr ? "" : objectPath,
                                                        kernelName == nullptr ? "" : kernelName);
    });
}
