// The device printf writer behind qel_sim::PrintInit and qel_sim::Printf. It writes the print
// workspace that the printf analysis reads, in the layout of qel_sim/kernel_abi.h: one core region
// per block, each a core head and then record slots; one record per Printf, wrapping over the oldest
// record when the slots are used up. Once the slots have wrapped, the core head's first and last
// offsets are equal: the oldest record is where the next one goes, which is how the analysis knows
// to start there.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "checks/sim_print_check.h"
#include "launch/sim_code_site.h"
#include "launch/sim_exec.h"
#include "launch/sim_print.h"
#include "launch/sim_race.h"
#include "memory/sim_memory.h"
#include "qel_sim/kernel_abi.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

constexpr uint64_t kCoreHeadBytes = QEL_SIM_PRINT_CORE_HEAD_BYTES;
constexpr uint64_t kHeadBytes = QEL_SIM_PRINT_HEAD_BYTES;
constexpr uint64_t kPad = QEL_SIM_PRINT_PAD_BYTES;

void PutWord(uint8_t* head, int word, uint64_t value)
{
    std::memcpy(head + 8 * word, &value, sizeof(value));
}

uint64_t Padded(uint64_t n)
{
    return (n + kPad - 1) / kPad * kPad;
}

void SetWhy(char* why, size_t size, const std::string& text)
{
    std::snprintf(why, size, "%s", text.c_str());
}

// Checks the arguments of PrintInit and lays out the block's region. 0, or a status with *why set.
int32_t Init(const BlockView& block, void* workspace, uint32_t workspaceBytes, uint32_t slotBytes, char* why,
             size_t whySize)
{
    if (workspace == nullptr) {
        SetWhy(why, whySize, "the print workspace is null");
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    if (slotBytes < kHeadBytes || slotBytes % 8 != 0) {
        SetWhy(why, whySize, "a slot of " + std::to_string(slotBytes) +
                                 " bytes: slots must be a multiple of 8 bytes, at least 32");
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    uint64_t region = workspaceBytes / block.num / 8 * 8;
    if (region < kCoreHeadBytes + slotBytes) {
        SetWhy(why, whySize, "a workspace of " + std::to_string(workspaceBytes) + " bytes over " +
                                 std::to_string(block.num) + " blocks gives core regions of " + std::to_string(region) +
                                 " bytes, too small for the 64-byte head and one slot of " +
                                 std::to_string(slotBytes) + " bytes");
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    {
        std::lock_guard<std::mutex> lock(StateLock());
        Memory& memory = DeviceMemory();
        uintptr_t p = reinterpret_cast<uintptr_t>(workspace);
        const Allocation* a = memory.Find(p);
        std::string rangeWhy;
        if (block.blockThread && (a == nullptr || !a->device)) {
            SetWhy(why, whySize, "the print workspace " + memory.Name(p) + " is not device memory");
            return QEL_SIM_ERROR_BAD_ADDRESS;
        }
        if (a != nullptr && !memory.RangeInside(a->device, p, workspaceBytes, &rangeWhy)) {
            SetWhy(why, whySize, "the print workspace of " + std::to_string(workspaceBytes) + " bytes: " + rangeWhy);
            return QEL_SIM_ERROR_BAD_ADDRESS;
        }
        if (a != nullptr && a->device && !block.blockThread) {
            // Outside a launch nothing has filled the buffer yet; the fill must not come after these writes.
            memory.WillRead(p);
        }
    }
    uint8_t* bytes = static_cast<uint8_t*>(workspace);
    uint8_t* own = bytes + static_cast<uint64_t>(block.idx) * region;
    std::memset(own, 0, static_cast<size_t>(region));
    PutWord(own, QEL_SIM_PRINT_CORE_WORD_MAGIC, QEL_SIM_PRINT_CORE_MAGIC);
    PutWord(own, QEL_SIM_PRINT_CORE_WORD_REGION_BYTES, region);
    PutWord(own, QEL_SIM_PRINT_CORE_WORD_SLOT_BYTES, slotBytes);
    if (block.idx + 1 == block.num) {
        // The analysis walks regions up to the end of the dump; a tail shorter than a region must
        // read as an empty one.
        uint64_t end = static_cast<uint64_t>(block.num) * region;
        std::memset(bytes + end, 0, static_cast<size_t>(workspaceBytes - end));
    }
    PrintState& state = *block.print;
    state.region = own;
    state.regionBytes = region;
    state.slotBytes = slotBytes;
    state.slots = (region - kCoreHeadBytes) / slotBytes;
    state.printed = 0;
    return 0;
}

// Writes one record into the next slot. 0, or a status with *why set.
int32_t Record(PrintState& state, const char* format, uint64_t formatLength, const QelSimPrintArg* args,
               uint32_t argCount, char* why, size_t whySize)
{
    if (state.region == nullptr) {
        SetWhy(why, whySize, "Printf before PrintInit");
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    if (format == nullptr || (args == nullptr && argCount > 0)) {
        SetWhy(why, whySize, "Printf with a null format or argument list");
        return QEL_SIM_ERROR_INVALID_VALUE;
    }
    for (uint32_t i = 0; i < argCount; ++i) {
        if (args[i].typeCode >= QEL_SIM_PRINT_TYPE_COUNT || (args[i].data == nullptr && args[i].byteLength > 0)) {
            SetWhy(why, whySize, "Printf argument " + std::to_string(i + 1) + " has type code " +
                                     std::to_string(args[i].typeCode) + " or no data");
            return QEL_SIM_ERROR_INVALID_VALUE;
        }
    }
    const uint64_t slot = state.slotBytes;
    // The analysis reads a record's declared arguments until a head without the tag, and that head
    // must lie inside the slot, or the analysis fails. A record with arguments therefore keeps 32
    // bytes of its slot free behind its format for an argument head; a format longer than the room
    // left is cut to it (slots below 64 bytes have no such room).
    uint64_t room = slot - kHeadBytes;
    if (argCount > 0 && slot >= kHeadBytes + kHeadBytes) {
        room = (slot - kHeadBytes - kHeadBytes) / kPad * kPad;
    }
    uint64_t length = formatLength > room ? room : formatLength;
    uint64_t used = kHeadBytes + Padded(length);
    // Arguments are kept in order while they fit; the first that does not ends the record, so the
    // ones kept still line up with their conversions.
    uint32_t kept = 0;
    for (; kept < argCount; ++kept) {
        uint64_t data = args[kept].byteLength;
        if (data > slot || used + kHeadBytes + Padded(data) > slot) {
            break;
        }
        used += kHeadBytes + Padded(data);
    }
    // When arguments are left out, the zeroed 32 bytes behind the last one kept are the head that
    // ends them; one more is left out when the kept ones fill the slot too far for it.
    while (kept > 0 && kept < argCount && used + kHeadBytes > slot) {
        --kept;
        used -= kHeadBytes + Padded(args[kept].byteLength);
    }

    // What a slot must hold for the whole record: its format uncut, with room for an argument head
    // behind it, and every argument.
    uint64_t whole = kHeadBytes + Padded(formatLength);
    for (uint32_t i = 0; i < argCount; ++i) {
        whole += kHeadBytes + Padded(args[i].byteLength);
    }
    whole = std::max(whole, argCount > 0 ? kHeadBytes + kHeadBytes + Padded(formatLength) : whole);
    state.neededSlot = std::max(state.neededSlot, whole);
    state.argsGiven += argCount;
    if (kept < argCount) {
        if (state.argsLost == 0 && state.checkFormats) {
            state.lostSite = KernelCallSite();
        }
        state.argsLost += argCount - kept;
        state.lostSlot = slot;
    }
    if (state.printed >= state.slots) {
        ++state.overwritten;
    }

    uint8_t* record = state.region + kCoreHeadBytes + (state.printed % state.slots) * slot;
    std::memset(record, 0, static_cast<size_t>(slot));
    PutWord(record, QEL_SIM_PRINT_RECORD_WORD_MAGIC, QEL_SIM_PRINT_RECORD_MAGIC);
    PutWord(record, QEL_SIM_PRINT_RECORD_WORD_FORMAT_BYTES, length);
    PutWord(record, QEL_SIM_PRINT_RECORD_WORD_ARG_COUNT, argCount);
    std::memcpy(record + kHeadBytes, format, static_cast<size_t>(length));
    uint64_t at = kHeadBytes + Padded(length);
    for (uint32_t i = 0; i < kept; ++i) {
        PutWord(record + at, QEL_SIM_PRINT_ARG_WORD_TYPE, args[i].typeCode);
        PutWord(record + at, QEL_SIM_PRINT_ARG_WORD_DATA_BYTES, args[i].byteLength);
        PutWord(record + at, QEL_SIM_PRINT_ARG_WORD_TAG, QEL_SIM_PRINT_ARG_TAG);
        if (args[i].byteLength > 0) {
            std::memcpy(record + at + kHeadBytes, args[i].data, static_cast<size_t>(args[i].byteLength));
        }
        at += kHeadBytes + Padded(args[i].byteLength);
    }

    ++state.printed;
    uint64_t next = (state.printed % state.slots) * slot;
    bool wrapped = state.printed > state.slots;
    PutWord(state.region, QEL_SIM_PRINT_CORE_WORD_DISCARDED, wrapped ? state.printed - state.slots : 0);
    PutWord(state.region, QEL_SIM_PRINT_CORE_WORD_FIRST_OFFSET, wrapped ? next : 0);
    PutWord(state.region, QEL_SIM_PRINT_CORE_WORD_LAST_OFFSET, next);
    PutWord(state.region, QEL_SIM_PRINT_CORE_WORD_PRINTED, state.printed);
    if (state.checkFormats) {
        CheckPrintFormat(state, format, formatLength, args, argCount);
    }
    return 0;
}

}  // namespace
}  // namespace qel_sim

extern "C" {

int32_t qelSimPrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes)
{
    qel_sim::RaceQuiet quiet;  // the state lock
    qel_sim::BlockView block = qel_sim::CurrentBlock();
    char why[400];
    int32_t status = qel_sim::Init(block, printWorkspace, workspaceBytes, slotBytes, why, sizeof(why));
    if (status != 0) {
        char reason[420];
        std::snprintf(reason, sizeof(reason), "PrintInit: %s", why);
        if (block.blockThread) {
            qel_sim::TrapCurrentBlock(reason);
        }
        qel_sim::Complain("PrintInit", why);
    }
    return status;
}

int32_t qelSimPrintRecord(const char* format, uint64_t formatLength, const QelSimPrintArg* args,
                          uint32_t argCount)
{
    qel_sim::BlockView block = qel_sim::CurrentBlock();
    char why[400];
    int32_t status = qel_sim::Record(*block.print, format, formatLength, args, argCount, why, sizeof(why));
    if (status != 0) {
        char reason[420];
        std::snprintf(reason, sizeof(reason), "Printf: %s", why);
        if (block.blockThread) {
            qel_sim::TrapCurrentBlock(reason);
        }
        qel_sim::Complain("Printf", why);
    }
    return status;
}

}  // extern "C"
