// Device and host allocations with their guards, address naming and range checks (sim_memory.cpp),
// and what a launch layer says each device buffer is, for messages (sim_roles.cpp).
#ifndef QEL_PLATFORM_RUNTIME_MEMORY_SIM_MEMORY_H_
#define QEL_PLATFORM_RUNTIME_MEMORY_SIM_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel_sim {

struct Allocation {
    bool device = false;
    uint32_t serial = 0;   // the N of dN / hN
    uintptr_t base = 0;    // the address handed out
    uint64_t size = 0;     // bytes asked for
    uint64_t guardBytes = 0;  // readable, patterned bytes right after the allocation
    uint64_t frontBytes = 0;  // QEL_SIM_CHECK=bounds: patterned bytes before it, from its page start
    bool paddingGuarded = false;  // bounds: the bytes from the declared size to the end are a guard
    bool unfilled = false;  // device memory whose 0xA5 fill is still to be done; its pages are untouched
    // Device memory whose pages QEL_SIM_CHECK=init tracks; the runtime reads it through its mapping
    // only. Not sent to the device process.
    bool tracked = false;
    void* mapping = nullptr;  // the whole mapping, guard pages included
    size_t mappingBytes = 0;
    // What a launch layer said the buffer is (qelSimDescribeBuffer), for messages.
    bool described = false;
    uint32_t role = 0;  // 0 input, 1 output, 2 workspace
    uint32_t roleIndex = 0;
    uint32_t paramIndex = 0;
    uint64_t declaredBytes = 0;
};

class Memory {
public:
    // Maps `size` bytes plus guards; device memory reads as 0xA5 (filled when first seen, see
    // WillWrite, WillRead, FillForLaunch), host memory is left untouched. 0 bytes give a unique address that faults
    // on any access. exactEnd (QEL_SIM_CHECK=bounds): the allocation ends where its last page ends,
    // so the first byte past it faults; the bytes before it in its first page are a patterned front
    // guard. Returns 0 or QEL_SIM_ERROR_OUT_OF_MEMORY (with *why set).
    // trackInit (QEL_SIM_CHECK=init): the allocation's pages start untouched.
    int32_t Allocate(bool device, uint64_t size, bool exactEnd, bool trackInit, void** out, std::string* why);
    // The runtime is about to write [p, p + count) of device memory (inside one allocation): an
    // unfilled allocation gets the rest of its fill, none when the range covers it.
    void WillWrite(uintptr_t p, uint64_t count);
    // The runtime is about to read device memory at p: an unfilled allocation is filled.
    void WillRead(uintptr_t p);
    // A launch is about to run: every unfilled device allocation is filled (a kernel may read any).
    void FillForLaunch();
    // The copies of rtMemcpy, after WillWrite or WillRead: [p, p + count) of device memory (inside one
    // allocation) from or to the host's bytes. Large copies of arena memory go through the arena's
    // file, so that the host's own page tables never map the pages (see the top of sim_memory.cpp).
    // 0, or QEL_SIM_ERROR_BAD_ADDRESS / QEL_SIM_ERROR_OUT_OF_MEMORY with *why set when the host's
    // bytes cannot be read or written or the host has no memory for the device's pages.
    int32_t CopyToDevice(uintptr_t p, const void* from, uint64_t count, std::string* why);
    int32_t CopyFromDevice(void* to, uintptr_t p, uint64_t count, std::string* why);
    // Unmaps the allocation that starts exactly at p, after checking its guard. Returns 0,
    // QEL_SIM_ERROR_BAD_ADDRESS (nothing freed) or QEL_SIM_ERROR_GUARD_DAMAGED (freed anyway).
    int32_t Free(bool device, uintptr_t p, std::string* why);
    // The live allocation with p in [base, base + size), or whose base is p; null when none.
    const Allocation* Find(uintptr_t p) const;
    // The live allocation with the highest base below p; null when none.
    const Allocation* Below(uintptr_t p) const;
    // The live allocation with the lowest base above p; null when none.
    const Allocation* Above(uintptr_t p) const;
    // The live allocation whose mapping (guard pages included) holds p; null when none.
    const Allocation* FindMapping(uintptr_t p) const;
    // True when [p, p + count) lies inside one live allocation of the given side.
    bool RangeInside(bool device, uintptr_t p, uint64_t count, std::string* why) const;
    // "null", "d3", "h1+16", "c2c" (the control area), or "?".
    std::string Name(uintptr_t p) const;
    // Descriptions of the damaged guards of the live allocations of one side; repairs them. *at (when
    // given) gets the address of each one's first damaged byte, and *pattern the byte it holds again.
    std::vector<std::string> CheckGuards(bool device, std::vector<uintptr_t>* at = nullptr,
                                         std::vector<uint8_t>* pattern = nullptr);
    // Unmaps everything; counts what was live per side. Names restart at d1 / h1.
    void ReleaseAll(uint64_t* device, uint64_t* host);
    uint64_t Live(bool device) const;
    // The live device allocations in address order.
    std::vector<const Allocation*> DeviceAllocations() const;
    // Every live allocation, for the device process; Adopt makes such a copy this table (there).
    std::vector<Allocation> Snapshot() const;
    void Adopt(const std::vector<Allocation>& live, uintptr_t control);
    // In a forked child: the arena's memory file is the parent's, so the child's device memory would
    // be the parent's too. Its live device allocations and the control area are copied into a new
    // file of its own, mapped where they were.
    void ReplaceArenaFile();

    // The control area of rtGetC2cCtrlAddr: owned by the device for the whole process.
    uintptr_t ControlArea(uint32_t* length);
    // The control area's address, 0 before the first ControlArea.
    uintptr_t ControlAddress() const { return control_; }
    // True when p lies in the reserved device arena (an allocation or a gap between them).
    bool InDeviceArena(uintptr_t p) const;

    // sim_roles: records what the device allocation starting at p is. 0, or a status with *why set.
    // guardPadding (QEL_SIM_CHECK=bounds): an output's bytes past its declared size become a guard.
    // filledOnly (QEL_SIM_CHECK=init): an output's pages written so far count as only filled.
    int32_t Describe(uintptr_t p, uint32_t role, uint32_t roleIndex, uint32_t paramIndex, uint64_t declaredBytes,
                     bool guardPadding, bool filledOnly, std::string* why);
    // The allocation as messages name it: "output 0 (parameter 2, d3, 1024 bytes declared)" once
    // described, else "d3 (1056 bytes)".
    static std::string Title(const Allocation& a);
    // The bytes of the allocation that count as its end in messages: the declared ones once described.
    static uint64_t EndBytes(const Allocation& a) { return a.described ? a.declaredBytes : a.size; }

private:
    // The first damage of the allocation's guards (after it, its padding under bounds, before it
    // under bounds) as a reason text, "" when none; repairs them when asked.
    static std::string GuardDamage(Allocation& a, bool repair, uintptr_t* at = nullptr, uint8_t* pattern = nullptr);
    // A fresh inaccessible mapping of `bytes` in the device arena, gaps kept; MAP_FAILED when none.
    // hugeAligned: the page after the mapping's first starts on a huge-page boundary.
    void* ArenaMap(size_t bytes, bool hugeAligned) const;
    // The 0xA5 fill of a's bytes outside [from, to) (the padding guard excepted); a is filled then.
    static void Fill(Allocation& a, uint64_t from, uint64_t to);
    // The unfilled live allocation holding p; null when none.
    Allocation* Unfilled(uintptr_t p);
    static void Unmap(void* mapping, size_t bytes);

    std::map<uintptr_t, Allocation> live_;  // by base
    uint32_t nextSerial_[2] = {1, 1};       // [host, device]
    uint64_t liveBytes_[2] = {0, 0};
    uintptr_t control_ = 0;
};

// The byte at offset i of a guard: the pattern that guards, fronts and padding are filled with.
uint8_t GuardByteAt(uint64_t i);
// The device arena's reserved range (0 bytes before it is reserved).
uintptr_t DeviceArenaBase();
uint64_t DeviceArenaBytes();
// The memory file behind the arena (reserving it first), -1 when there is none.
int DeviceArenaFd();
// From now on device memory must come from the arena, which the device process sees.
void RequireDeviceArena();
// The page-state region of QEL_SIM_CHECK=init in the arena's file (one byte per page of the arena),
// mapped on first use; null without an arena file.
void* DeviceArenaStates();
// The device process's side: maps the host's arena file at the host's address; false with *why set.
bool AttachDeviceArena(int fd, uintptr_t at, std::string* why);
// The device process's side: makes [p, p + bytes) of the arena accessible, or inaccessible again.
void OpenDeviceRange(uintptr_t p, uint64_t bytes, bool open);
uint64_t DeviceControlBytes();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_MEMORY_SIM_MEMORY_H_
