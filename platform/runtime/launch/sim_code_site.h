// Where in a kernel's code a block was when it failed, as marks in the reason text (sim_code_site.cpp).
//
// The process that runs a launch (the device process, or the host under QEL_SIM_ISOLATE=0) knows
// the code address; only the host reads the object's debug information (object/sim_debug_info.h),
// so the reason carries a mark that the host replaces with the source location before anyone sees
// the text: "... a write, at conv.cpp:41 in conv1d".
#ifndef QEL_PLATFORM_RUNTIME_LAUNCH_SIM_CODE_SITE_H_
#define QEL_PLATFORM_RUNTIME_LAUNCH_SIM_CODE_SITE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// The bytes that open and close a mark. Reasons from kernels (Trap texts, assertion texts) are made
// printable before they reach a reason, so no kernel text holds them.
constexpr char kCodeMarkByte = '\x1d';
constexpr char kWhereListByte = '\x1e';

// The innermost frames of a stack that lie in one kernel object's code, innermost first: the
// interrupted instruction itself when a walk starts in a signal handler, else the instruction a
// return address belongs to. More than one, because the first may be the SDK's own code (a Trap, an
// atomic not inlined at -O0) and the host then names the kernel's line that called it.
constexpr int kSiteFrames = 4;
struct CodeSite {
    uintptr_t pc[kSiteFrames] = {};  // 0 past the last one
};

// The calling thread's code site, from its first frame in a kernel object's code on (at most 64
// frames are walked; empty when none of them is). Unwinds with the compiler's unwinder, which takes
// no lock (glibc's _dl_find_object), so a signal handler may call it: from a handler the walk goes
// through the signal frame into the interrupted code. pc is that code's address when the walk
// cannot pass the signal frame; 0 outside a handler.
//
// A kernel may have damaged its stack (a smashed frame): a fault during the walk ends the walk with
// the frames found so far, through EscapeFaultInCodeWalk, which the fault handler calls first. A
// fault handler itself (where a second fault cannot be caught) walks only when the fault's own
// address lies outside the kernel's code.
CodeSite KernelCallSite(uintptr_t pc = 0);
// In the fault handler: when the faulting thread is walking its stack, returns into the walk (does
// not return here); otherwise returns at once.
void EscapeFaultInCodeWalk();

// A mark for the code site, which the host turns into ", at conv.cpp:41 in conv1d"; "" when the
// site is empty.
std::string AtKernelCode(const CodeSite& site);

// Where one block of a launch was when the launch was stopped.
struct BlockWhere {
    uint32_t block = 0;
    CodeSite code;  // empty: not known
    enum Kind : char { kRunning = 'r', kInSyncAll = 's', kWaitingForTurn = 't' } kind = kRunning;
};
// A mark that the host turns into " (block 1 at spin.cpp:5 in spin; blocks 0 and 2 waiting in
// SyncAll at spin.cpp:9 in spin)", or "" when nothing is known of any block.
std::string WhereListMark(const std::vector<BlockWhere>& blocks);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_LAUNCH_SIM_CODE_SITE_H_
