// Naming code of a kernel object by its source: the line table and the scopes of its DWARF (libdw),
// inlined calls included; the function symbol and the offset in it when the object has no debug
// information (libelf). Every walk is bounded by the object's own tables, which libelf and libdw
// check against the bytes they were given (fuzz target sim_source_lines).
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "object/sim_source_lines.h"

namespace {

// Inlined calls named around the innermost one: enough for a helper in a helper in the kernel.
constexpr int kMaxInlineLevels = 4;

struct Source {
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;  // null without debug information
};

std::string BaseName(const char* path)
{
    if (path == nullptr) {
        return "?";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string Demangled(const char* name)
{
    if (name == nullptr) {
        return "?";
    }
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        std::free(plain);
        return name;
    }
    std::string out = plain;
    std::free(plain);
    return out;
}

// The compilation unit whose code holds address: by the address ranges table when there is one
// (GCC writes it), else by asking each unit (clang writes none without -gdwarf-aranges).
bool UnitOf(Dwarf* dwarf, uint64_t address, Dwarf_Die* unit)
{
    if (dwarf_addrdie(dwarf, address, unit) != nullptr) {
        return true;
    }
    Dwarf_Off offset = 0;
    Dwarf_Off next = 0;
    size_t headerBytes = 0;
    while (dwarf_nextcu(dwarf, offset, &next, &headerBytes, nullptr, nullptr, nullptr) == 0) {
        if (dwarf_offdie(dwarf, offset + headerBytes, unit) != nullptr && dwarf_haspc(unit, address) > 0) {
            return true;
        }
        offset = next;
    }
    return false;
}

std::string Location(const std::string& file, int line)
{
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

// The SDK's headers (qel_sim/kernel.h, qel_sim/atomic.h) are not where a kernel author looks.
bool InSdk(const char* path)
{
    return path != nullptr && std::strstr(path, "/qel_sim/") != nullptr;
}

// One level of the inline chain at an address, innermost first.
struct Level {
    std::string where;     // file:line of the code at this level
    bool sdk = false;      // that file is the SDK's
    std::string function;  // the function this level's code belongs to
};

bool IsFunction(int tag)
{
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine;
}

// Limits of the walk below: DIEs nest this deep at most in real code, and a damaged tree ends the walk
// after this many DIEs rather than take the host's time.
constexpr int kMaxDepth = 64;
constexpr uint64_t kMaxVisits = 1u << 20;

// Appends to *chain, outermost first, the functions and inlined calls under `parent` whose code holds
// address, descending through the scopes that may hold them (lexical blocks that hold it, namespaces
// and classes). libdw's dwarf_getscopes does the same, but leaks on some damaged trees (its fuzz
// target found it); this walk allocates nothing but the chain.
bool FunctionsAt(Dwarf_Die* parent, uint64_t address, int depth, uint64_t* visits, std::vector<Dwarf_Die>* chain)
{
    Dwarf_Die child;
    if (depth >= kMaxDepth || dwarf_child(parent, &child) != 0) {
        return false;
    }
    do {
        if (++*visits > kMaxVisits) {
            return false;
        }
        const int tag = dwarf_tag(&child);
        if (IsFunction(tag) || tag == DW_TAG_lexical_block) {
            if (dwarf_haspc(&child, address) <= 0) {
                continue;
            }
            if (IsFunction(tag)) {
                chain->push_back(child);
            }
            (void)FunctionsAt(&child, address, depth + 1, visits, chain);
            return true;  // code ranges of siblings do not overlap
        }
        if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
            tag == DW_TAG_union_type) {
            if (FunctionsAt(&child, address, depth + 1, visits, chain)) {
                return true;
            }
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// "conv.cpp:41 in conv1d", with the calls it was inlined through; "" when the unit has no line for it.
std::string FromDwarf(Dwarf* dwarf, uint64_t address, bool ownCodeOnly)
{
    Dwarf_Die unit;
    if (!UnitOf(dwarf, address, &unit)) {
        return "";
    }
    Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
    if (line == nullptr) {
        return "";
    }
    int lineNumber = 0;
    (void)dwarf_lineno(line, &lineNumber);
    const char* path = dwarf_linesrc(line, nullptr, nullptr);
    std::vector<Level> levels;
    levels.push_back(Level{Location(BaseName(path), lineNumber), InSdk(path), ""});
    // The functions at the address, innermost first: an inlined call's site is the next level's code,
    // in the function (or inlined call) that holds it.
    std::vector<Dwarf_Die> chain;
    uint64_t visits = 0;
    (void)FunctionsAt(&unit, address, 0, &visits, &chain);
    for (size_t k = chain.size(); k-- > 0 && levels.size() <= kMaxInlineLevels;) {
        Dwarf_Die& function = chain[k];
        levels.back().function = Demangled(dwarf_diename(&function));
        if (dwarf_tag(&function) != DW_TAG_inlined_subroutine || k == 0) {
            break;
        }
        Dwarf_Attribute attribute;
        Dwarf_Word file = 0;
        Dwarf_Word callLine = 0;
        const bool hasFile = dwarf_formudata(dwarf_attr(&function, DW_AT_call_file, &attribute), &file) == 0;
        const bool hasLine = dwarf_formudata(dwarf_attr(&function, DW_AT_call_line, &attribute), &callLine) == 0;
        Dwarf_Files* files = nullptr;
        size_t fileCount = 0;
        const char* callPath = hasFile && dwarf_getsrcfiles(&unit, &files, &fileCount) == 0 && file < fileCount
                                   ? dwarf_filesrc(files, file, nullptr, nullptr)
                                   : nullptr;
        levels.push_back(Level{Location(callPath != nullptr ? BaseName(callPath) : std::string("?"),
                                        hasLine && callLine <= INT32_MAX ? static_cast<int>(callLine) : 0),
                               InSdk(callPath), ""});
    }
    size_t first = 0;
    while (ownCodeOnly && first < levels.size() && levels[first].sdk) {
        ++first;
    }
    if (first == levels.size()) {
        return "";
    }
    std::string out;
    for (size_t i = first; i < levels.size();) {
        // A recursion the compiler inlined into itself repeats one call site: said once, with a count.
        size_t same = 1;
        while (i + same < levels.size() && levels[i + same].where == levels[i].where &&
               levels[i + same].function == levels[i].function) {
            ++same;
        }
        out += i == first ? levels[i].where : ", inlined at " + levels[i].where;
        if (!levels[i].function.empty()) {
            out += " in " + levels[i].function;
        }
        if (same > 1) {
            out += " (" + std::to_string(same) + " times)";
        }
        i += same;
    }
    return out;
}

// "conv1d+0x1c" from the function symbol that holds address: the full symbol table when the object
// has one, else the dynamic one (which a stripped object keeps). "" when no function holds it.
std::string FromSymbols(Elf* elf, uint64_t address)
{
    for (Elf64_Word wanted : {static_cast<Elf64_Word>(SHT_SYMTAB), static_cast<Elf64_Word>(SHT_DYNSYM)}) {
        Elf_Scn* section = nullptr;
        while ((section = elf_nextscn(elf, section)) != nullptr) {
            GElf_Shdr header;
            if (gelf_getshdr(section, &header) == nullptr || header.sh_type != wanted || header.sh_entsize == 0) {
                continue;
            }
            Elf_Data* data = elf_getdata(section, nullptr);
            if (data == nullptr) {
                continue;
            }
            const size_t count = data->d_size / header.sh_entsize;
            GElf_Sym best = {};
            bool found = false;
            for (size_t i = 0; i < count; ++i) {
                GElf_Sym symbol;
                if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
                    break;
                }
                const int type = GELF_ST_TYPE(symbol.st_info);
                if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
                    symbol.st_value > address) {
                    continue;
                }
                if (symbol.st_size != 0 && address - symbol.st_value >= symbol.st_size) {
                    continue;
                }
                if (!found || symbol.st_value > best.st_value) {
                    best = symbol;
                    found = true;
                }
            }
            if (found) {
                const char* name = elf_strptr(elf, header.sh_link, best.st_name);
                char offset[32];
                std::snprintf(offset, sizeof(offset), "+0x%" PRIx64, address - best.st_value);
                return Demangled(name) + offset;
            }
        }
    }
    return "";
}

}  // namespace

extern "C" {

void* qelSimSourceOpen(void* bytes, size_t size)
{
    if (bytes == nullptr || size == 0 || elf_version(EV_CURRENT) == EV_NONE) {
        return nullptr;
    }
    Elf* elf = elf_memory(static_cast<char*>(bytes), size);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        if (elf != nullptr) {
            elf_end(elf);
        }
        return nullptr;
    }
    Source* source = new Source();
    source->elf = elf;
    source->dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    return source;
}

size_t qelSimSourceDescribe(void* opened, uint64_t address, int ownCodeOnly, char* out, size_t outBytes)
{
    Source* source = static_cast<Source*>(opened);
    if (source == nullptr || out == nullptr || outBytes == 0) {
        return 0;
    }
    std::string text = source->dwarf != nullptr ? FromDwarf(source->dwarf, address, ownCodeOnly != 0) : "";
    if (text.empty() && !ownCodeOnly) {
        text = FromSymbols(source->elf, address);
    }
    const size_t length = text.size() < outBytes ? text.size() : outBytes - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return length;
}

void qelSimSourceClose(void* opened)
{
    Source* source = static_cast<Source*>(opened);
    if (source == nullptr) {
        return;
    }
    if (source->dwarf != nullptr) {
        dwarf_end(source->dwarf);
    }
    elf_end(source->elf);
    delete source;
}

}  // extern "C"
