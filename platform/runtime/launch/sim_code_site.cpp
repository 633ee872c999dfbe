// Code sites of kernels for reason texts. A mark is kCodeMarkByte, the registration's handle in
// hexadecimal, ':', the site's addresses as linked in hexadecimal separated by '.', and
// kCodeMarkByte again; a list of where the blocks were is kWhereListByte, entries
// "block:kind:handle:addresses" separated by ',', and kWhereListByte again. The host resolves both
// (object/sim_debug_info.cpp).
#include <unwind.h>

#include <cinttypes>
#include <csetjmp>
#include <cstdio>

#include "launch/sim_code_site.h"
#include "launch/sim_exec.h"

namespace qel_sim {
namespace {

constexpr int kMaxFrames = 64;

struct Walk {
    CodeSite site;
    int found = 0;
    int frames = 0;
};

// initial-exec: the fault handler reads them.
thread_local sigjmp_buf* t_walkEscape __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local Walk t_walk __attribute__((tls_model("initial-exec")));

_Unwind_Reason_Code Step(struct _Unwind_Context* context, void* argument)
{
    Walk* walk = static_cast<Walk*>(argument);
    int beforeInstruction = 0;
    uintptr_t ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(context, &beforeInstruction));
    if (ip == 0 || ++walk->frames > kMaxFrames) {
        return _URC_END_OF_STACK;
    }
    // A return address points behind its call, which may already be the next source line.
    uintptr_t at = beforeInstruction ? ip : ip - 1;
    if (InKernelCode(at)) {
        walk->site.pc[walk->found++] = at;
        if (walk->found == kSiteFrames) {
            return _URC_END_OF_STACK;
        }
    } else if (walk->found > 0) {
        return _URC_END_OF_STACK;  // back out of the kernel's code (the runtime's block entry)
    }
    return _URC_NO_REASON;
}

// "handle:address.address..." of the frames in the first frame's object; "" for an empty site.
std::string SiteText(const CodeSite& site)
{
    uint64_t binary = 0;
    uint64_t address = 0;
    if (site.pc[0] == 0 || !KernelCodeAt(site.pc[0], &binary, &address)) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIx64 ":", binary);
    std::string out = text;
    for (int i = 0; i < kSiteFrames && site.pc[i] != 0; ++i) {
        uint64_t other = 0;
        if (!KernelCodeAt(site.pc[i], &other, &address) || other != binary) {
            break;
        }
        std::snprintf(text, sizeof(text), "%s%" PRIx64, i > 0 ? "." : "", address);
        out += text;
    }
    return out;
}

}  // namespace

CodeSite KernelCallSite(uintptr_t pc)
{
    t_walk = Walk();
    sigjmp_buf escape;
    if (sigsetjmp(escape, 1) == 0) {
        t_walkEscape = &escape;
        _Unwind_Backtrace(Step, &t_walk);
    }
    t_walkEscape = nullptr;
    if (t_walk.found == 0 && pc != 0 && InKernelCode(pc)) {
        t_walk.site.pc[0] = pc;
    }
    return t_walk.site;
}

void EscapeFaultInCodeWalk()
{
    if (sigjmp_buf* escape = t_walkEscape) {
        t_walkEscape = nullptr;
        siglongjmp(*escape, 1);
    }
}

std::string AtKernelCode(const CodeSite& site)
{
    const std::string text = SiteText(site);
    if (text.empty()) {
        return "";
    }
    return std::string(1, kCodeMarkByte) + text + std::string(1, kCodeMarkByte);
}

std::string WhereListMark(const std::vector<BlockWhere>& blocks)
{
    std::string entries;
    bool known = false;
    for (const BlockWhere& b : blocks) {
        std::string site = SiteText(b.code);
        known = known || !site.empty();
        if (!entries.empty()) {
            entries += ',';
        }
        entries += std::to_string(b.block) + ":" + static_cast<char>(b.kind) + ":" + (site.empty() ? "0:0" : site);
    }
    if (!known) {
        return "";
    }
    return std::string(1, kWhereListByte) + entries + std::string(1, kWhereListByte);
}

}  // namespace qel_sim
