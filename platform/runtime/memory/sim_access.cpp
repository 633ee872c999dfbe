// Whether a memory fault was a read, a write or an instruction fetch, from what the processor put in
// the signal frame: on x86-64 the page fault's error code, on aarch64 the fault syndrome (ESR) record.
// Where the aarch64 frame has no syndrome record (qemu-user 7 writes none), the faulting instruction
// is decoded instead; what neither tells is unknown. Called in the signal handler: it only reads the
// frame and the instruction word, and sets a lock-free flag.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "memory/sim_access.h"

namespace qel_sim {
namespace {

std::atomic<bool> g_frameWithoutRecord{false};

constexpr bool Bit(uint32_t word, int bit)
{
    return ((word >> bit) & 1u) != 0;
}

}  // namespace

AccessKind Aarch64InstructionAccess(uint32_t insn)
{
    const bool load22 = Bit(insn, 22);
    const bool simd = Bit(insn, 26);
    const uint32_t opc = (insn >> 22) & 3u;  // of the single-register forms
    // DC ZVA zeroes a block: a store.
    if ((insn & 0xFFFFFFE0u) == 0xD50B7420u) {
        return AccessKind::kWrite;
    }
    // Exclusive and ordered loads and stores (LDXR, STLR, LDAXP, ...) say load in bit 22; CAS and
    // CASP (bit 21 set with bit 23, or on the 32-bit-pair sizes) read and write.
    if ((insn & 0x3F000000u) == 0x08000000u) {
        if (Bit(insn, 21) && (Bit(insn, 23) || !Bit(insn, 31))) {
            return AccessKind::kWrite;
        }
        return load22 ? AccessKind::kRead : AccessKind::kWrite;
    }
    // A load from a literal pool next to the code.
    if ((insn & 0x3B000000u) == 0x18000000u) {
        return AccessKind::kRead;
    }
    // LDAPUR and STLUR (unscaled, release and acquire): opc 00 stores, the others load.
    if ((insn & 0x3F200C00u) == 0x19000000u) {
        return opc == 0 ? AccessKind::kWrite : AccessKind::kRead;
    }
    // Pairs (LDP, STP, LDNP, LDPSW, STGP): bit 22 says load.
    if ((insn & 0x3A000000u) == 0x28000000u) {
        return load22 ? AccessKind::kRead : AccessKind::kWrite;
    }
    // Vector structures (LD1..LD4, ST1..ST4, LD1R, single lanes): bit 22 says load.
    if ((insn & 0xBE000000u) == 0x0C000000u) {
        return load22 ? AccessKind::kRead : AccessKind::kWrite;
    }
    // Single registers: immediate, unscaled, unprivileged, pre- and post-indexed, register offset;
    // with bit 21 set and bits 11:10 clear, the atomics; with bit 10, the authenticated loads.
    if ((insn & 0x38000000u) == 0x38000000u) {
        if (!simd && (insn & 0x01000000u) == 0 && Bit(insn, 21)) {
            if (Bit(insn, 10)) {
                return AccessKind::kRead;  // LDRAA, LDRAB
            }
            if (!Bit(insn, 11)) {
                const bool o3 = Bit(insn, 15);
                const uint32_t aop = (insn >> 12) & 7u;
                if (!o3 || aop == 0) {
                    return AccessKind::kWrite;  // LDADD and the other read-modify-writes, SWP
                }
                return aop == 4 ? AccessKind::kRead : AccessKind::kUnknown;  // LDAPR; LD64B and kin
            }
        }
        // opc 00 stores; for integers 01 loads, 10 and 11 load sign-extended (or prefetch); for
        // vector registers bit 22 says load (opc 10 stores a Q register, 11 loads one).
        if (simd) {
            return load22 ? AccessKind::kRead : AccessKind::kWrite;
        }
        return opc == 0 ? AccessKind::kWrite : AccessKind::kRead;
    }
    return AccessKind::kUnknown;
}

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
    // No syndrome record. Instructions are 4 bytes and 4-aligned, so a fetch faults at the program
    // counter itself; any other fault was a data access of the instruction there, which was just
    // fetched from a mapping that is readable too (code is never mapped execute-only here: the
    // loader maps it readable and the device process's filter refuses PROT_EXEC).
    g_frameWithoutRecord.store(true, std::memory_order_relaxed);
    const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
    const uintptr_t address = static_cast<uintptr_t>(uc->uc_mcontext.fault_address);
    if ((address & ~static_cast<uintptr_t>(3)) == pc) {
        return AccessKind::kFetch;
    }
    uint32_t instruction = 0;
    std::memcpy(&instruction, reinterpret_cast<const void*>(pc), sizeof(instruction));
    return Aarch64InstructionAccess(instruction);
#endif
}

bool FaultFramesTellAccess()
{
    return !g_frameWithoutRecord.load(std::memory_order_relaxed);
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
