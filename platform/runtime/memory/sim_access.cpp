// Whether a memory fault was a read, a write or an instruction fetch, from what the processor put in
// the signal frame: on x86-64 the page fault's error code, on aarch64 the fault syndrome (ESR) record.
// Emulators do not always provide them; then the kind is unknown. Called in the signal handler: it
// only reads the frame.
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

#include "memory/sim_access.h"

namespace qel_sim {

AccessKind FaultAccess(const void* context)
{
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    // Error code bits: 1 the access was a write, 4 an instruction fetch (set only with no-execute).
    const uint64_t code = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    const uint64_t trap = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_TRAPNO]);
    if (trap != 14) {  // not a page fault: no error code of one
        return AccessKind::kUnknown;
    }
    if ((code & 0x10) != 0) {
        return AccessKind::kFetch;
    }
    return (code & 0x2) != 0 ? AccessKind::kWrite : AccessKind::kRead;
#elif defined(__aarch64__)
    // Records of { uint32 magic, uint32 size } follow one another in __reserved until a magic of 0.
    constexpr uint32_t kEsrMagic = 0x45535201;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.__reserved);
    const size_t room = sizeof(uc->uc_mcontext.__reserved);
    size_t offset = 0;
    while (offset + 8 <= room) {
        uint32_t head[2];
        std::memcpy(head, at + offset, sizeof(head));
        if (head[0] == 0 || head[1] < 8 || head[1] > room - offset) {
            break;
        }
        if (head[0] == kEsrMagic && head[1] >= 16) {
            uint64_t esr = 0;
            std::memcpy(&esr, at + offset + 8, sizeof(esr));
            const uint64_t ec = (esr >> 26) & 0x3F;
            if (ec == 0x20 || ec == 0x21) {
                return AccessKind::kFetch;
            }
            if (ec == 0x24 || ec == 0x25) {
                return ((esr >> 6) & 1) != 0 ? AccessKind::kWrite : AccessKind::kRead;
            }
            return AccessKind::kUnknown;
        }
        offset += head[1];
    }
    return AccessKind::kUnknown;
#endif
}

const char* AccessText(AccessKind kind)
{
    switch (kind) {
        case AccessKind::kRead: return "a read";
        case AccessKind::kWrite: return "a write";
        case AccessKind::kFetch: return "an instruction fetch";
        default: return "an access";
    }
}

}  // namespace qel_sim
