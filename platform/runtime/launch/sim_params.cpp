// What a kernel object declares for a device function (the SDK's QEL_KERNEL_PARAMS exports the
// 4-byte constant QEL_SIM_PARAM_COUNT_SYMBOL(function) and the signature
// QEL_SIM_SIGNATURE_SYMBOL(function) of qel_sim/kernel_abi.h), which a launch's argument block is
// checked against. A kernel without the declaration (or with a
// symbol of that name that is not such a constant) runs with any number of slots; one without a
// readable signature is checked by its count alone.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include <qel_sim/signature.h>

#include "api/sim_config.h"
#include "launch/sim_params.h"
#include "memory/sim_memory.h"

namespace qel_sim {

namespace {

struct SegmentQuery {
    ElfW(Addr) base;       // the object's load address
    uintptr_t start;       // the range asked about
    uintptr_t end;
    bool inside = false;
};

int FindSegment(struct dl_phdr_info* info, size_t, void* data)
{
    SegmentQuery* q = static_cast<SegmentQuery*>(data);
    if (info->dlpi_addr != q->base) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t from = static_cast<uintptr_t>(info->dlpi_addr + ph.p_vaddr);
        if (ph.p_type == PT_LOAD && q->start >= from && q->end >= q->start && q->end - from <= ph.p_memsz) {
            q->inside = true;
        }
    }
    return 1;
}

// Whether [at, at + size) lies in one loaded segment of the object `own`: a symbol's size is the
// object's word, and a larger one must not make the runtime read past what is mapped.
bool InsideLoadedSegment(const struct link_map* own, const void* at, uint64_t size)
{
    SegmentQuery q{own->l_addr, reinterpret_cast<uintptr_t>(at), reinterpret_cast<uintptr_t>(at) + size};
    (void)dl_iterate_phdr(FindSegment, &q);
    return q.inside;
}

// The object's own constant `symbol` (not one of a library it uses), lying in one of its loaded
// segments: its address and dynamic symbol entry; null when the object defines no such object
// symbol.
const void* OwnConstant(void* handle, const std::string& symbol, ElfW(Sym)* sym)
{
    dlerror();
    void* at = dlsym(handle, symbol.c_str());
    if (at == nullptr) {
        return nullptr;
    }
    struct link_map* own = nullptr;
    struct link_map* found = nullptr;
    void* entry = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(at, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own ||
        dladdr1(at, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr || info.dli_saddr != at) {
        return nullptr;
    }
    std::memcpy(sym, entry, sizeof(*sym));
    if (ELF64_ST_TYPE(sym->st_info) != STT_OBJECT || sym->st_size > (uint64_t{1} << 20) ||
        !InsideLoadedSegment(own, at, sym->st_size)) {
        return nullptr;
    }
    return at;
}

}  // namespace

bool DeclaredParamCount(void* handle, const char* functionName, uint32_t* count)
{
    // Only a 4-byte constant is a declaration: a symbol of another size or kind with the name is
    // read as none.
    ElfW(Sym) sym;
    const void* at = OwnConstant(handle, QEL_SIM_PARAM_COUNT_SYMBOL_PREFIX + std::string(functionName), &sym);
    if (at == nullptr || sym.st_size != sizeof(*count)) {
        return false;
    }
    std::memcpy(count, at, sizeof(*count));
    return true;
}

bool DeclaredSignatureBytes(void* handle, const char* functionName, std::string* bytes)
{
    constexpr uint64_t kMaxBytes =
        sizeof(QelSimSignatureHeader) + uint64_t{QEL_SIM_SIGNATURE_MAX_PARAMS} * sizeof(QelSimParamRecord);
    ElfW(Sym) sym;
    const void* at = OwnConstant(handle, QEL_SIM_SIGNATURE_SYMBOL_PREFIX + std::string(functionName), &sym);
    if (at == nullptr || sym.st_size > kMaxBytes) {
        bytes->clear();
        return false;
    }
    bytes->assign(static_cast<const char*>(at), static_cast<size_t>(sym.st_size));
    return true;
}

bool DecodeDeclaredSignature(const std::string& bytes, uint32_t params, std::vector<QelSimParamRecord>* records)
{
    std::string why;
    if (bytes.empty() || !signature::Decode(bytes.data(), bytes.size(), records, &why) || records->size() != params) {
        records->clear();
        return false;
    }
    return true;
}

std::string SignatureMismatch(const std::string& kernel, const std::vector<QelSimParamRecord>& params,
                              const std::vector<uint64_t>& slots, const Memory& memory)
{
    static const char* const kWritten[] = {"", "an output", "a workspace"};
    for (size_t s = 0; s < slots.size() && s < params.size(); ++s) {
        const Allocation* a = memory.Find(static_cast<uintptr_t>(slots[s]));
        // Only a buffer that the launch layer described as this slot's, and whose start the slot
        // holds, is known to be meant for the parameter.
        if (a == nullptr || !a->device || !a->described || a->paramIndex != s || a->base != slots[s]) {
            continue;
        }
        const QelSimParamRecord& p = params[s];
        const std::string head = "kernel '" + Printable(kernel.c_str()) + "': parameter " + std::to_string(s) +
                                 " (" + signature::CType(p) + ") receives " + Memory::Title(*a);
        if (!signature::TakesAddress(p)) {
            return head + ", a device buffer, but the parameter is not a pointer; declare it as one (const T* "
                          "for an input, T* for an output or a workspace)";
        }
        if (a->role >= 1 && a->role <= 2 && !signature::Writable(p)) {
            QelSimParamRecord writable = p;
            writable.flags &= ~uint32_t{QEL_SIM_PARAM_CONST};
            return head + ", " + kWritten[a->role] + " that the kernel is to write, but the parameter points to "
                          "const; declare it " + signature::CType(writable);
        }
    }
    return "";
}

std::string ParamCountMismatch(const std::string& kernel, uint32_t params, size_t slots)
{
    return "kernel '" + Printable(kernel.c_str()) + "' takes " + std::to_string(params) +
           (params == 1 ? " parameter" : " parameters") + ", the argument block holds " + std::to_string(slots) +
           (slots == 1 ? " slot" : " slots");
}

}  // namespace qel_sim
