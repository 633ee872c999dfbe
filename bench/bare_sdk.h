/* The four SDK functions that the `add` example's object imports (qelSimBlockIdx, qelSimBlockNum,
 * qelSimPrintInit, qelSimPrintRecord), written for the bench's C hosts without any of the project:
 * each program that includes this (once) defines them itself and exports them, so that the object
 * binds to them when it is loaded. A block thread sets t_block and t_blocks before it runs the kernel. */
#ifndef QEL_BENCH_BARE_SDK_H
#define QEL_BENCH_BARE_SDK_H

#include <stdint.h>
#include <string.h>

/* One printf argument, as the object passes it. */
typedef struct {
    uint32_t typeCode;
    uint32_t reserved;
    const void* data;
    uint64_t byteLength;
} PrintArg;

/* What a block thread knows of itself. */
static __thread uint32_t t_block;
static __thread uint32_t t_blocks = 1;
static __thread uint8_t* t_region;
static __thread uint64_t t_slotBytes;
static __thread uint64_t t_slots;
static __thread uint64_t t_printed;

enum { CORE_HEAD = 64, HEAD = 32, PAD = 32 };

static uint64_t Padded(uint64_t n) { return (n + PAD - 1) / PAD * PAD; }

static void PutWord(uint8_t* at, uint64_t value) { memcpy(at, &value, sizeof(value)); }

uint32_t qelSimBlockIdx(void) { return t_block; }

uint32_t qelSimBlockNum(void) { return t_blocks; }

/* Each block lays out its own region: a 64-byte head (magic, region bytes, records discarded, slot
 * bytes, oldest record, next record, records printed), then its slots; the last block clears the tail
 * behind the last region. */
int32_t qelSimPrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes)
{
    uint64_t region = (uint64_t)workspaceBytes / t_blocks / 8 * 8;
    if (printWorkspace == NULL || slotBytes < HEAD || slotBytes % 8 != 0 || region < CORE_HEAD + slotBytes) {
        return 1;
    }
    uint8_t* own = (uint8_t*)printWorkspace + (uint64_t)t_block * region;
    memset(own, 0, (size_t)region);
    PutWord(own, 0x6844);
    PutWord(own + 8, region);
    PutWord(own + 24, slotBytes);
    if (t_block + 1 == t_blocks) {
        uint64_t end = (uint64_t)t_blocks * region;
        memset((uint8_t*)printWorkspace + end, 0, (size_t)(workspaceBytes - end));
    }
    t_region = own;
    t_slotBytes = slotBytes;
    t_slots = (region - CORE_HEAD) / slotBytes;
    t_printed = 0;
    return 0;
}

/* One record in the next slot, the oldest overwritten when they are used up: its head (magic, format
 * length, argument count), the format, then each argument (head: type, byte length, tag; its bytes),
 * each part padded to 32 bytes. The arguments are kept in order while they fit; when some are left
 * out, 32 zero bytes behind the last one kept end them, and a format is cut to leave room for one
 * argument head. */
int32_t qelSimPrintRecord(const char* format, uint64_t formatLength, const PrintArg* args, uint32_t argCount)
{
    if (t_region == NULL || format == NULL || (args == NULL && argCount > 0)) {
        return 1;
    }
    uint64_t slot = t_slotBytes;
    uint64_t room = argCount > 0 && slot >= 2 * HEAD ? (slot - 2 * HEAD) / PAD * PAD : slot - HEAD;
    uint64_t length = formatLength > room ? room : formatLength;
    uint64_t used = HEAD + Padded(length);
    uint32_t kept = 0;
    for (; kept < argCount; ++kept) {
        uint64_t data = args[kept].byteLength;
        if (data > slot || used + HEAD + Padded(data) > slot) {
            break;
        }
        used += HEAD + Padded(data);
    }
    while (kept > 0 && kept < argCount && used + HEAD > slot) {
        --kept;
        used -= HEAD + Padded(args[kept].byteLength);
    }
    uint8_t* record = t_region + CORE_HEAD + (t_printed % t_slots) * slot;
    memset(record, 0, (size_t)slot);
    PutWord(record, 0x6845);
    PutWord(record + 8, length);
    PutWord(record + 16, argCount);
    memcpy(record + HEAD, format, (size_t)length);
    uint64_t at = HEAD + Padded(length);
    for (uint32_t i = 0; i < kept; ++i) {
        PutWord(record + at, args[i].typeCode);
        PutWord(record + at + 8, args[i].byteLength);
        PutWord(record + at + 16, 0x111);
        if (args[i].byteLength > 0) {
            memcpy(record + at + HEAD, args[i].data, (size_t)args[i].byteLength);
        }
        at += HEAD + Padded(args[i].byteLength);
    }
    ++t_printed;
    uint64_t next = (t_printed % t_slots) * slot;
    int wrapped = t_printed > t_slots;
    PutWord(t_region + 16, wrapped ? t_printed - t_slots : 0);
    PutWord(t_region + 32, wrapped ? next : 0);
    PutWord(t_region + 40, next);
    PutWord(t_region + 48, t_printed);
    return 0;
}

#endif
