// The host's registry of kernel objects for naming their code, and the resolution of code marks.
// The object's debug information is read by the module qel_sim_source_lines.so (sim_source_lines.h),
// loaded next to this library on first need, so that neither the device process nor the load probe
// carries libdw; without the module, code is named by its offset in the object.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "launch/sim_code_site.h"
#include "object/sim_debug_info.h"
#include "object/sim_source_lines.h"

namespace qel_sim {
namespace {

struct Known {
    int fd = -1;
    bool opened = false;      // the module was asked once
    void* bytes = nullptr;    // a private mapping of the memory file, for the module
    size_t size = 0;
    void* source = nullptr;   // the module's handle, null when it cannot read the object
};

struct Module {
    void* (*open)(void*, size_t) = nullptr;
    size_t (*describe)(void*, uint64_t, int, char*, size_t) = nullptr;
    void (*close)(void*) = nullptr;
};

std::mutex g_mu;
std::map<uint64_t, Known>* g_known = new std::map<uint64_t, Known>();  // never destroyed

// The module next to this library, loaded once; its functions stay null when it is not there.
const Module& TheModule()
{
    static const Module module = [] {
        Module m;
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&ResolveCodeMarks), &info) == 0 || info.dli_fname == nullptr) {
            return m;
        }
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/qel_sim_source_lines.so";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return m;
        }
        m.open = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(handle, "qelSimSourceOpen"));
        m.describe =
            reinterpret_cast<size_t (*)(void*, uint64_t, int, char*, size_t)>(dlsym(handle, "qelSimSourceDescribe"));
        m.close = reinterpret_cast<void (*)(void*)>(dlsym(handle, "qelSimSourceClose"));
        if (m.open == nullptr || m.describe == nullptr || m.close == nullptr) {
            return Module();
        }
        return m;
    }();
    return module;
}

void Open(Known& k)
{
    k.opened = true;
    const Module& module = TheModule();
    struct stat st;
    if (module.open == nullptr || fstat(k.fd, &st) != 0 || st.st_size <= 0) {
        return;
    }
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, k.fd, 0);
    if (map == MAP_FAILED) {
        return;
    }
    k.bytes = map;
    k.size = static_cast<size_t>(st.st_size);
    k.source = module.open(map, k.size);
}

void Close(Known& k)
{
    if (k.source != nullptr) {
        TheModule().close(k.source);
    }
    if (k.bytes != nullptr) {
        munmap(k.bytes, k.size);
    }
    if (k.fd >= 0) {
        close(k.fd);
    }
}

// A code site as the mark gives it: the registration and its frames' addresses, innermost first.
struct Site {
    uint64_t binary = 0;
    std::vector<uint64_t> addresses;
};

// What names the site; caller holds g_mu. The first frame whose own code is the kernel's (not the
// SDK's) names it; when every frame is the SDK's, or nothing is known, the innermost does.
std::string DescribeLocked(const Site& site)
{
    auto it = g_known->find(site.binary);
    if (it != g_known->end()) {
        Known& k = it->second;
        if (!k.opened) {
            Open(k);
        }
        if (k.source != nullptr) {
            char text[1024];
            for (uint64_t address : site.addresses) {
                if (TheModule().describe(k.source, address, 1, text, sizeof(text)) > 0) {
                    return text;
                }
            }
            if (TheModule().describe(k.source, site.addresses[0], 0, text, sizeof(text)) > 0) {
                return text;
            }
        }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "offset 0x%" PRIx64 " of the kernel object", site.addresses[0]);
    return text;
}

bool Hex(const std::string& digits, uint64_t* value)
{
    if (digits.empty() || digits.size() > 16) {
        return false;
    }
    *value = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) {
            return false;
        }
        *value = *value << 4 | static_cast<uint64_t>(d);
    }
    return true;
}

// Reads "HEX:HEX[.HEX...]" exactly (at most kSiteFrames addresses); false for anything else.
bool ParseSite(const std::string& text, Site* site)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos || !Hex(text.substr(0, colon), &site->binary)) {
        return false;
    }
    site->addresses.clear();
    size_t at = colon + 1;
    while (true) {
        size_t dot = text.find('.', at);
        uint64_t address = 0;
        if (!Hex(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at), &address) ||
            site->addresses.size() == static_cast<size_t>(kSiteFrames)) {
            return false;
        }
        site->addresses.push_back(address);
        if (dot == std::string::npos) {
            return true;
        }
        at = dot + 1;
    }
}

// "block 3", "blocks 1 and 4", "blocks 0, 1, 2, 3, 4, 5, 6, 7 and 56 more".
std::string Blocks(const std::vector<uint32_t>& blocks)
{
    constexpr size_t kShown = 8;
    std::string out = blocks.size() == 1 ? "block " : "blocks ";
    size_t shown = blocks.size() < kShown ? blocks.size() : kShown;
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out += i + 1 == shown && blocks.size() <= kShown ? " and " : ", ";
        }
        out += std::to_string(blocks[i]);
    }
    if (blocks.size() > kShown) {
        out += " and " + std::to_string(blocks.size() - kShown) + " more";
    }
    return out;
}

// The where list's entries "block:kind:binary:address" as groups of blocks at one place; "" when
// the list cannot be read. Caller holds g_mu.
std::string WhereListLocked(const std::string& list)
{
    struct Group {
        char kind;
        std::string place;
        std::vector<uint32_t> blocks;
    };
    std::vector<Group> groups;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string entry = list.substr(at, end - at);
        at = end + 1;
        size_t first = entry.find(':');
        if (first == std::string::npos || first == 0 || first > 10 || first + 2 >= entry.size() ||
            entry[first + 2] != ':') {
            return "";
        }
        uint64_t block = 0;
        for (size_t i = 0; i < first; ++i) {
            if (entry[i] < '0' || entry[i] > '9') {
                return "";
            }
            block = block * 10 + static_cast<uint64_t>(entry[i] - '0');
        }
        const char kind = entry[first + 1];
        Site site;
        if (block > UINT32_MAX || (kind != 'r' && kind != 's' && kind != 't') || !ParseSite(entry.substr(first + 3), &site)) {
            return "";
        }
        const std::string place = site.binary != 0 ? DescribeLocked(site) : "";
        auto same = [&](const Group& g) { return g.kind == kind && g.place == place; };
        auto it = std::find_if(groups.begin(), groups.end(), same);
        if (it == groups.end()) {
            groups.push_back(Group{kind, place, {}});
            it = groups.end() - 1;
        }
        it->blocks.push_back(static_cast<uint32_t>(block));
    }
    std::string out;
    for (const Group& g : groups) {
        out += out.empty() ? "(" : "; ";
        out += Blocks(g.blocks);
        if (g.kind == 's') {
            out += " waiting in SyncAll";
        } else if (g.kind == 't') {
            out += " waiting for " + std::string(g.blocks.size() == 1 ? "its" : "their") + " turn";
        }
        if (!g.place.empty()) {
            out += " at " + g.place;
        } else if (g.kind == 'r') {
            out += " outside the kernel's own code";
        }
    }
    return out.empty() ? out : out + ")";
}

}  // namespace

void RememberKernelObject(uint64_t binary, int fd)
{
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_known->find(binary);
    if (it != g_known->end()) {
        Close(it->second);
        g_known->erase(it);
    }
    Known k;
    k.fd = own;
    (*g_known)[binary] = k;
}

void ForgetKernelObject(uint64_t binary)
{
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_known->find(binary);
    if (it != g_known->end()) {
        Close(it->second);
        g_known->erase(it);
    }
}

std::string ResolveCodeMarks(const std::string& text)
{
    if (text.find(kCodeMarkByte) == std::string::npos && text.find(kWhereListByte) == std::string::npos) {
        return text;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c != kCodeMarkByte && c != kWhereListByte) {
            out += c;
            ++at;
            continue;
        }
        const size_t end = text.find(c, at + 1);
        if (end == std::string::npos) {
            break;  // a cut mark: the rest is dropped
        }
        const std::string inside = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (c == kCodeMarkByte) {
            Site site;
            if (ParseSite(inside, &site)) {
                out += ", at " + DescribeLocked(site);
            }
        } else {
            const std::string where = WhereListLocked(inside);
            out += where.empty() ? "" : " " + where;
        }
    }
    return out;
}

}  // namespace qel_sim
