// Kernels running on the simulated device: arguments through every slot, one thread per block, the
// SyncAll barrier, and launches that trap or fault without taking the process down.
#if defined(__aarch64__)
#include <sys/auxv.h>
#include <ucontext.h>
#endif
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <qel_sim/kernel.h>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

// Launches small kernels through the rt* calls, then checks the returned status, the exact or
// partial text on stderr, and the device memory left behind. SimLaunch registers the kernel object
// in SetUp; a test takes a stub from Kernel(), runs it with Run() or RunCapturing(), and reads
// results with Words(). Tests of failures often end with ExpectNextLaunchWorks(), since a failed
// launch must leave the device usable. Later groups switch schedules, limits and checks through
// environment variables, each change followed by qelSimReloadConfig() and undone before the next
// test. Messages name buffers d1, d2 and so on in order of allocation, so adding or moving an
// allocation changes the expected text.
constexpr uint8_t kFresh = 0xA5;

// Kernel() resolves names against handle_ at the time of the call. A test that unregisters the
// object or resets the device must therefore assign a new registration to handle_ before it asks
// for another stub or calls ExpectNextLaunchWorks().
class SimLaunch : public SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        handle_ = RegisterKernels();
    }

    const void* Kernel(const char* name) { return Function(handle_, name); }

    // Copies `count` 64-bit words of device memory back to the host.
    std::vector<uint64_t> Words(const void* device, size_t count)
    {
        std::vector<uint64_t> out(count);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. If the copy fails, the caller still gets `count` words.
        EXPECT_EQ(0, rtMemcpy(out.data(), count * 8, device, count * 8, RT_MEMCPY_DEVICE_TO_HOST));
        return out;
    }

    // Runs `stub` and returns the wait's status; *reason gets what the runtime said on stderr.
    rtError_t RunCapturing(const void* stub, uint32_t blocks, std::vector<uint64_t> slots, std::string* reason)
    {
        // GoogleTest allows one stderr capture at a time, so this helper must not be called while
        // a test has its own capture open.
        testing::internal::CaptureStderr();
        rtError_t status = Run(stub, blocks, std::move(slots));
        *reason = testing::internal::GetCapturedStderr();
        return status;
    }

    // Shows that the process and the device still work: a fresh launch of block_index succeeds.
    void ExpectNextLaunchWorks()
    {
        // A new buffer holds 0xA5 bytes, so the expected words can only come from this launch. The
        // allocation also takes the next d number, which matters to messages checked after this
        // call.
        void* out = DeviceBuffer(4 * 8);
        ASSERT_EQ(0, Run(Kernel("block_index"), 4, {Address(out)}));
        EXPECT_EQ((std::vector<uint64_t>{4ull << 32, 4ull << 32 | 1, 4ull << 32 | 2, 4ull << 32 | 3}), Words(out, 4));
    }

    void* handle_ = nullptr;
};

// Environment switches of the runtime set for one test, unset again afterwards.
class Setting {
public:
    // All variables are set before the single reload, so the runtime reads the combination at once
    // and never a half-applied one. setenv copies the values, but the names are kept as pointers
    // and must outlive this object; the tests pass literals.
    Setting(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& v : values) {
            names_.push_back(v.first);
            setenv(v.first, v.second, 1);
        }
        qelSimReloadConfig();
    }
    // Removes the variables before reloading; in the other order the runtime would read the old
    // settings again. Tests that need another setting per case create the object inside the loop.
    ~Setting()
    {
        for (const char* name : names_) {
            unsetenv(name);
        }
        qelSimReloadConfig();
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

private:
    // Filled by the constructor in the order given, so the destructor removes exactly what was
    // set.
    std::vector<const char*> names_;
};

// Slot 0 has to be the output address, because the echo kernels write through it. They echo slot 0
// as well, so the whole slot vector can be compared with the buffer.
TEST_F(SimLaunch, EverySlotReachesTheKernel)
{
    struct Case {
        const char* kernel;
        size_t slots;
    };
    // The counts cover both ways of passing arguments: x86-64 passes the first six integer
    // arguments in registers and AArch64 the first eight, so 9 and 128 slots also reach the stack.
    for (const Case& c : {Case{"echo_slots_1", 1}, Case{"echo_slots_9", 9}, Case{"echo_slots_128", 128}}) {
        SCOPED_TRACE(c.kernel);
        void* out = DeviceBuffer(c.slots * 8);
        std::vector<uint64_t> slots{Address(out)};
        for (size_t i = 1; i < c.slots; ++i) {
            // Slot 1 becomes 0x0102030405060709. The largest index, 127, still fits 64 bits, so no
            // value wraps round onto another.
            slots.push_back(0x0102030405060708ull * i + i);  // distinct, all bytes in use
        }
        ASSERT_EQ(0, Run(Kernel(c.kernel), 1, slots));
        EXPECT_EQ(slots, Words(out, c.slots));
    }
}

TEST_F(SimLaunch, EachOf48BlocksSeesItsOwnIndex)
{
    void* out = DeviceBuffer(48 * 8);
    ASSERT_EQ(0, Run(Kernel("block_index"), 48, {Address(out)}));
    std::vector<uint64_t> seen = Words(out, 48);
    for (uint64_t i = 0; i < 48; ++i) {
        // The upper half holds the block count and the lower half the index: block 5 must have
        // written 0x0000003000000005. A block run twice with the same index would leave another
        // word at its 0xA5 fill.
        EXPECT_EQ(48ull << 32 | i, seen[i]) << "block " << i;
    }
}

TEST_F(SimLaunch, SyncAllHoldsEveryBlockUntilAllArrive)
{
    constexpr uint32_t kBlocks = 16;
    void* flags = DeviceBuffer(kBlocks * 8);
    void* mismatches = DeviceBuffer(kBlocks * 8);
    // Both buffers must start at zero. A fresh flag reads 0xA5A5A5A5A5A5A5A5, which is above every
    // round number, so a barrier that let blocks through early would go unnoticed; the counters
    // would also start from that value.
    ASSERT_EQ(0, rtMemset(flags, kBlocks * 8, 0, kBlocks * 8));
    ASSERT_EQ(0, rtMemset(mismatches, kBlocks * 8, 0, kBlocks * 8));
    ASSERT_EQ(0, Run(Kernel("sync_rounds"), kBlocks, {Address(flags), Address(mismatches), 6}));
    EXPECT_EQ(std::vector<uint64_t>(kBlocks, 0), Words(mismatches, kBlocks));
    // The flags prove that all six rounds ran. Zero mismatches alone would also be the result of a
    // kernel that did nothing.
    EXPECT_EQ(std::vector<uint64_t>(kBlocks, 6), Words(flags, kBlocks));
}

TEST_F(SimLaunch, WriteJustPastTheOutputFailsTheSyncNamingTheBuffer)
{
    // Takes the name d1, so that the message has to pick out the damaged buffer, d2, from two live
    // ones.
    void* other = DeviceBuffer(64);
    void* out = DeviceBuffer(100);
    (void)other;
    std::string reason;
    // Offset 100 is the first byte after the 100-byte buffer. The store itself does not fault
    // there; the damage is found in the guard bytes afterwards, hence a guard status rather than a
    // memory fault.
    EXPECT_EQ(QEL_SIM_ERROR_GUARD_DAMAGED, RunCapturing(Kernel("poke"), 2, {Address(out), 100}, &reason));
    EXPECT_NE(std::string::npos, reason.find("wrote past the end of d2 (100 bytes)")) << reason;
    EXPECT_NE(std::string::npos, reason.find("d2+100")) << reason;
    ExpectNextLaunchWorks();
}

// A guard shows a write only after the launch; the launch then runs again one block at a time with
// the damaged byte watched, and the reason names the block (and its line, where the processor's
// watchpoints are there: not under an emulator).
TEST_F(SimLaunch, GuardDamageNamesTheBlockThatWroteIt)
{
    struct Case {
        const char* name;
        const char* checks;
        uint64_t size;
        int64_t offset;
        const char* damage;
    };
    const std::vector<Case> cases = {
        {"just past the end", "", 100, 100, "wrote past the end of d1 (100 bytes): its guard is damaged at d1+100"},
        {"before the start under bounds", "bounds", 100, -3, "(100 bytes): its front guard is damaged at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting checks({{"QEL_SIM_CHECK", c.checks}});
        void* out = DeviceBuffer(c.size);
        std::string reason;
        EXPECT_EQ(QEL_SIM_ERROR_GUARD_DAMAGED,
                  RunCapturing(Kernel("poke_from"), 4, {Address(out), static_cast<uint64_t>(c.offset), 2}, &reason));
        EXPECT_NE(reason.find(c.damage), std::string::npos) << reason;
        EXPECT_NE(reason.find(" (block 2 wrote it"), std::string::npos) << reason;
        EXPECT_NE(reason.find("; seen when the launch ran again one block at a time)\n"), std::string::npos) << reason;
        const size_t at = reason.find(" (block 2 wrote it, at ");
        if (at != std::string::npos) {  // a watchpoint saw the write
            EXPECT_NE(reason.find(AtKernelLine("[poke_from]", "poke_from"), at), std::string::npos) << reason;
        }
        EXPECT_EQ(0, rtFree(out));
    }
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, WriteFarPastTheOutputIsAMemoryFault)
{
    void* out = DeviceBuffer(4096);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds buffer plus guard up to whole pages: with 4096-byte pages, (4096 + 64 + 4095) / 4096
    // = 2, giving offset 8192. The offset counts from the buffer's start, so this relies on the
    // start being page aligned.
    uint64_t beyondGuard = (4096 + 64 + page - 1) / page * page;  // the first byte of the unmapped page
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel("poke"), 1, {Address(out), beyondGuard}, &reason));
    EXPECT_NE(std::string::npos, reason.find("past the end of d1 (4096 bytes)")) << reason;
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, StoreJustBeforeABufferIsAMemoryFault)
{
    void* out = DeviceBuffer(256);
    std::string reason;
    // store_to writes four bytes, so this store covers exactly the four bytes in front of the
    // buffer and touches none of its own.
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel("store_to"), 1, {Address(out) - 4}, &reason));
    EXPECT_NE(std::string::npos, reason.find("4 bytes before the start of d1")) << reason;
}

TEST_F(SimLaunch, NullDereferenceFailsTheSyncAndTheNextLaunchWorks)
{
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel("store_to"), 8, {0}, &reason));
    // A write where the processor says so; an emulator may not ("an access").
    const std::string head = "qel_sim: rtStreamSynchronize: kernel store_to: block 0 of 8 memory fault (SIGSEGV) at null, ";
    // The reason names the kernel's line (the test kernels carry debug information).
    const std::string at = AtKernelLine("*reinterpret_cast<volatile uint32_t*>(address) = 1;", "store_to");
    EXPECT_TRUE(reason.rfind(head + "a write" + at, 0) == 0 || reason.rfind(head + "an access" + at, 0) == 0)
        << reason;
    EXPECT_NE(reason.find(" (7 more blocks failed)\n"), std::string::npos) << reason;
    EXPECT_EQ(1, std::count(reason.begin(), reason.end(), '\n')) << reason;
    ExpectNextLaunchWorks();
}

// Without debug information the reason names the function and the offset in it.
TEST_F(SimLaunch, FaultInAKernelWithoutDebugInformationNamesItsFunctionAndOffset)
{
    void* plain = nullptr;
    ASSERT_EQ(0, RegisterBytes(ReadFile(QEL_SIM_TEST_KERNELS_NO_DEBUG_INFO), &plain));
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Function(plain, "store_to"), 1, {0}, &reason));
#ifdef QEL_SIM_SOURCE_LINES
    EXPECT_TRUE(std::regex_search(reason, std::regex("memory fault \\(SIGSEGV\\) at null, (a write|an access), at "
                                                     "store_to\\+0x[0-9a-f]+\n$")))
        << reason;
#else
    EXPECT_NE(reason.find(" of the kernel object"), std::string::npos) << reason;
#endif
    EXPECT_EQ(0, rtDevBinaryUnRegister(plain));
}

TEST_F(SimLaunch, TouchingAZeroByteAllocationIsAMemoryFault)
{
    void* empty = DeviceBuffer(0);
    // The address must differ from null, or the store below would be reported as a null access
    // instead of naming the allocation.
    ASSERT_NE(nullptr, empty);
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel("store_to"), 1, {Address(empty)}, &reason));
    EXPECT_NE(std::string::npos, reason.find("d1, an allocation of 0 bytes")) << reason;
}

// A block that returns while others wait in SyncAll: the reason names the SyncAll they wait at and
// counts in the singular where there is one.
TEST_F(SimLaunch, ReturnWhileOthersWaitInSyncAllNamesTheirSyncAll)
{
    Setting serial({{"QEL_SIM_SCHEDULE", "serial"}});
    struct Case {
        uint32_t blocks;
        uint64_t returns;
        const char* said;
        const char* others;
    };
    const Case cases[] = {
        {8, 5, "block 5 of 8 SyncAll can never complete: block 5 returned while 5 blocks waited in it",
         " (7 more blocks failed)\n"},
        {2, 1, "block 1 of 2 SyncAll can never complete: block 1 returned while 1 block waited in it",
         " (1 more block failed)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::string reason;
        EXPECT_EQ(QEL_SIM_ERROR_KERNEL_SYNC, RunCapturing(Kernel("skip_sync"), c.blocks, {c.returns}, &reason));
        EXPECT_NE(reason.find(c.said + AtKernelLine("[skip_sync]", "skip_sync")), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.others), std::string::npos) << reason;
    }
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, TrapReleasesTheBlocksWaitingInSyncAll)
{
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TRAP, RunCapturing(Kernel("trap_one"), 8, {3}, &reason));
    // The line that called Trap, not the SDK's Trap itself.
    EXPECT_NE(std::string::npos, reason.find("block 3 of 8 trapped: block asked to trap" +
                                             AtKernelLine("qel_sim::Trap(\"block asked to trap\");", "trap_one")))
        << reason;
    EXPECT_NE(std::string::npos, reason.find(" (7 more blocks failed)")) << reason;
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, BlockReturningWhileOthersWaitBreaksSyncAll)
{
    std::string reason;
    // Block 5 returns without reaching the barrier, so the five waiting blocks can never be joined
    // by a sixth. The runtime has to notice this itself; no time limit is set here.
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_SYNC, RunCapturing(Kernel("skip_sync"), 6, {5}, &reason));
    EXPECT_NE(std::string::npos, reason.find("SyncAll")) << reason;
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, FailedLaunchDropsTheLaterLaunchesOfItsStream)
{
    void* out = DeviceBuffer(8);
    // Launch() queues without waiting, so both calls succeed. The trap of the first shows up only
    // when the stream is synchronised.
    ASSERT_EQ(0, Launch(Kernel("trap_one"), 1, {0}));
    ASSERT_EQ(0, Launch(Kernel("block_index"), 1, {Address(out)}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TRAP, rtStreamSynchronize(Stream()));
    std::string reason = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, reason.find("(1 later launches on s1 were dropped)")) << reason;
    // The buffer still holds its fresh fill, which proves that block_index was dropped and did not
    // run after the failure.
    EXPECT_EQ(std::vector<uint64_t>{0xA5A5A5A5A5A5A5A5ull}, Words(out, 1));
}

TEST_F(SimLaunch, TwoRegistrationsOfTheSameBytesAreSeparateLoads)
{
    void* second = RegisterKernels();
    ASSERT_NE(handle_, second);
    // The stub is identified by its address, not its text. Two named arrays have different
    // addresses, while two equal string literals might be merged into one.
    static const char kFirst[] = "count_calls";
    static const char kSecond[] = "count_calls";  // another stub address for the second load's function
    ASSERT_EQ(0, rtFunctionRegister(handle_, kFirst, kFirst, kFirst, 0));
    ASSERT_EQ(0, rtFunctionRegister(second, kSecond, kSecond, kSecond, 0));
    void* out = DeviceBuffer(8);
    ASSERT_EQ(0, Run(kFirst, 1, {Address(out)}));
    ASSERT_EQ(0, Run(kFirst, 1, {Address(out)}));
    // Both runs used the first load's counter, so the second run stored 2 over the 1.
    EXPECT_EQ(std::vector<uint64_t>{2}, Words(out, 1));
    ASSERT_EQ(0, Run(kSecond, 1, {Address(out)}));
    // A counter shared between the registrations would give 3 here.
    EXPECT_EQ(std::vector<uint64_t>{1}, Words(out, 1));
}

// A launch can only be stopped in objects whose image the runtime knows; it knows 256 at once, so a
// registration past them is refused rather than made unstoppable.
TEST_F(SimLaunch, RegistrationsPastTheImageTableAreRefused)
{
    std::vector<void*> handles;  // handle_ is the first
    // Starts at 1 because handle_ already takes one of the 256 places; the loop fills the other
    // 255.
    for (int i = 1; i < 256; ++i) {
        void* handle = nullptr;
        ASSERT_EQ(0, RegisterBytes(kernels_, &handle)) << i;
        handles.push_back(handle);
    }
    void* extra = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEL_SIM_ERROR_RESOURCE, RegisterBytes(kernels_, &extra));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("256 kernel objects are registered already; unregister one first"), std::string::npos) << said;
    ASSERT_EQ(0, rtDevBinaryUnRegister(handles.back()));
    // The new handle replaces the one just unregistered, so the clean-up loop below does not
    // unregister a dead handle.
    ASSERT_EQ(0, RegisterBytes(kernels_, &handles.back()));
    // handle_ is not in the list and stays registered, which the final launch needs.
    for (void* handle : handles) {
        ASSERT_EQ(0, rtDevBinaryUnRegister(handle));
    }
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, ReregistrationAfterUnregisterStartsAFreshLoad)
{
    void* out = DeviceBuffer(8);
    ASSERT_EQ(0, Run(Kernel("count_calls"), 1, {Address(out)}));
    ASSERT_EQ(0, rtDevBinaryUnRegister(handle_));
    // Kernel() would otherwise look up its name in the handle that was just unregistered.
    handle_ = RegisterKernels();
    ASSERT_EQ(0, Run(Kernel("count_calls"), 1, {Address(out)}));
    // The first load had already counted to 1, so a load kept alive across the unregistration
    // would answer 2.
    EXPECT_EQ(std::vector<uint64_t>{1}, Words(out, 1));
}

TEST_F(SimLaunch, UnregisteringDropsItsQueuedLaunches)
{
    void* out = DeviceBuffer(8);
    // Queued and deliberately not synchronised, so that the launch is still pending when its
    // kernel object goes away.
    ASSERT_EQ(0, Launch(Kernel("count_calls"), 1, {Address(out)}));
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, rtDevBinaryUnRegister(handle_));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("dropped 1 queued launches"));
    // A dropped launch is announced by the unregistration, not by the stream: the wait finds
    // nothing left to run and succeeds.
    EXPECT_EQ(0, rtStreamSynchronize(Stream()));
    // The untouched fill shows that the kernel never ran, neither before nor during the
    // unregistration.
    EXPECT_EQ(std::vector<uint64_t>{0xA5A5A5A5A5A5A5A5ull}, Words(out, 1));
}

TEST_F(SimLaunch, FreshDeviceMemoryHoldsA5)
{
    // Nothing is written between the allocation and the copy. Other tests rely on this fill to
    // tell an untouched word, 0xA5A5A5A5A5A5A5A5, from one a kernel wrote.
    void* out = DeviceBuffer(24);
    std::vector<uint8_t> bytes(24);
    ASSERT_EQ(0, rtMemcpy(bytes.data(), 24, out, 24, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_EQ(std::vector<uint8_t>(24, kFresh), bytes);
}

// The fill of fresh device memory is done when something first looks: whatever touches a buffer
// first, every byte nothing wrote reads 0xA5 and every byte written reads what was written.
TEST_F(SimLaunch, FreshDeviceMemoryReadsA5WhateverTouchesItFirst)
{
    // Each value selects the first access to a new buffer. kCopyBack has no branch in the chain
    // below, because the final copy back is then itself the first access.
    enum First { kCopyBack, kPartialCopy, kFullCopy, kPartialFill, kFullFill, kKernelRead };
    struct Case {
        const char* name;
        First first;
    };
    const Case cases[] = {{"copy back", kCopyBack},       {"copy into part of it", kPartialCopy},
                          {"copy into all of it", kFullCopy}, {"fill part of it", kPartialFill},
                          {"fill all of it", kFullFill},  {"a kernel reads it", kKernelRead}};
    const void* loadFrom = Kernel("load_from");
    // One size is far below a page; the other, 3 MiB + 5, spans many pages and ends in a partial
    // word.
    for (uint64_t size : {uint64_t{40}, uint64_t{(3u << 20) + 5}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            uint8_t* dev = static_cast<uint8_t*>(DeviceBuffer(size));
            std::vector<uint8_t> expected(size, kFresh);
            // The middle half is written and both ends are left alone. For 40 bytes that is
            // offsets 10 to 29, so 0 to 9 and 30 to 39 must still read 0xA5; neither edge lies on
            // a word boundary.
            const uint64_t from = size / 4;
            const uint64_t count = size / 2;
            std::vector<uint8_t> data(size);
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<uint8_t>(i * 13 + 7);
            }
            if (c.first == kPartialCopy) {
                ASSERT_EQ(0, rtMemcpy(dev + from, count, data.data(), count, RT_MEMCPY_HOST_TO_DEVICE));
                std::copy(data.begin(), data.begin() + count, expected.begin() + from);
            } else if (c.first == kFullCopy) {
                ASSERT_EQ(0, rtMemcpy(dev, size, data.data(), size, RT_MEMCPY_HOST_TO_DEVICE));
                expected = data;
            } else if (c.first == kPartialFill) {
                ASSERT_EQ(0, rtMemset(dev + from, count, 0x3C, count));
                std::fill(expected.begin() + from, expected.begin() + from + count, 0x3C);
            } else if (c.first == kFullFill) {
                // Zero differs from the fresh fill, so a late fill that overwrote the memset would
                // show.
                ASSERT_EQ(0, rtMemset(dev, size, 0, size));
                std::fill(expected.begin(), expected.end(), 0);
            } else if (c.first == kKernelRead) {
                void* out = DeviceBuffer(8);
                // Reads the last aligned 32-bit word inside the buffer: offset 36 for 40 bytes,
                // and 3145728 for the large size, where one byte more would remain after it. Two
                // blocks may both cause the first access.
                ASSERT_EQ(0, Run(loadFrom, 2, {Address(dev + (size - 4) / 4 * 4), Address(out)}));
                EXPECT_EQ(std::vector<uint64_t>{0xA5A5A5A5ull}, Words(out, 1));
            }
            std::vector<uint8_t> back(size);
            ASSERT_EQ(0, rtMemcpy(back.data(), size, dev, size, RT_MEMCPY_DEVICE_TO_HOST));
            EXPECT_TRUE(back == expected);
        }
    }
}

// Pages of [p, p + bytes) that are in memory.
size_t ResidentPages(const void* p, size_t bytes)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned start, so the range grows outwards to whole pages. With
    // 4096-byte pages, p = 0x1010 and 0x1000 bytes, it runs from 0x1000 to 0x3000 and covers two
    // pages.
    uintptr_t from = reinterpret_cast<uintptr_t>(p) / page * page;
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) / page * page;
    std::vector<unsigned char> pages((to - from) / page);
    EXPECT_EQ(0, mincore(reinterpret_cast<void*>(from), to - from, pages.data()));
    // Only the lowest bit of each byte mincore returns is defined; the others must be masked off.
    return static_cast<size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char v) { return (v & 1) != 0; }));
}

// A buffer nobody uses costs no memory: allocating touches at most the pages its guards are in.
TEST_F(SimLaunch, AllocationsLeaveTheirPagesUntouchedUntilUsed)
{
    constexpr size_t kBytes = 8u << 20;
    void* dev = DeviceBuffer(kBytes);
    void* host = HostBuffer(kBytes);
    // One page is allowed because a guard next to the data may share a page with it. Filling the
    // whole buffer at allocation would make every page resident, 2048 of them at 4 KiB each.
    EXPECT_LE(ResidentPages(dev, kBytes), 1u);
    EXPECT_LE(ResidentPages(host, kBytes), 1u);
    std::vector<uint8_t> data(kBytes, 1);
    ASSERT_EQ(0, rtMemcpy(dev, kBytes, data.data(), kBytes, RT_MEMCPY_HOST_TO_DEVICE));
    // Shows that ResidentPages() does see used pages, so the low counts above mean something. The
    // exact count holds because the buffer starts on a page boundary; otherwise the range would
    // touch one page more.
    EXPECT_EQ(ResidentPages(dev, kBytes), kBytes / static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Kernels that would end, crash or corrupt the host: each fails its synchronisation with a status
// and a reason naming the block, the device takes the next launch, and nothing of the host is lost.
TEST_F(SimLaunch, HostileKernelsFailTheirLaunchAndTheHostLivesOn)
{
    void* out = DeviceBuffer(1024);
    uint64_t outAddress = Address(out);
    struct Case {
        const char* name;
        const char* kernel;
        uint32_t blocks;
        std::vector<uint64_t> slots;
        rtError_t status;
        const char* reason;
        bool endsTheProcess = false;  // only where launches run in the device process
    };
    // end_block's ways, as the test kernels number them.
    enum : uint64_t {
        kExit0, kExit3, kUnderscoreExit, kCapitalExit, kQuickExit, kAbort, kThrow, kAssert, kThreadExit, kExitSyscall,
        kTerminate
    };
    const std::vector<Case> cases = {
        {"exit(0)", "end_block", 4, {kExit0, 3}, QEL_SIM_ERROR_KERNEL_EXIT, "block 3 of 4 called exit(0)"},
        {"exit(3)", "end_block", 4, {kExit3, 1}, QEL_SIM_ERROR_KERNEL_EXIT, "block 1 of 4 called exit(3)"},
        {"_exit", "end_block", 2, {kUnderscoreExit, 0}, QEL_SIM_ERROR_KERNEL_EXIT, "block 0 of 2 called _exit(0)"},
        {"_Exit", "end_block", 2, {kCapitalExit, 1}, QEL_SIM_ERROR_KERNEL_EXIT, "block 1 of 2 called _Exit(5)"},
        {"quick_exit", "end_block", 2, {kQuickExit, 1}, QEL_SIM_ERROR_KERNEL_EXIT, "called quick_exit(0)"},
        {"abort()", "end_block", 4, {kAbort, 2}, QEL_SIM_ERROR_KERNEL_EXIT, "block 2 of 4 aborted"},
        {"a C++ throw", "end_block", 2, {kThrow, 1}, QEL_SIM_ERROR_KERNEL_TRAP, "block 1 of 2 threw a C++ exception"},
        {"a failed assert()", "end_block", 2, {kAssert, 0}, QEL_SIM_ERROR_KERNEL_EXIT,
         "block 0 of 2 failed an assertion: "},
        {"pthread_exit", "end_block", 2, {kThreadExit, 1}, QEL_SIM_ERROR_KERNEL_EXIT, "block 1 of 2 called pthread_exit"},
        {"a stack overflow", "overflow_stack", 4, {2}, QEL_SIM_ERROR_KERNEL_FAULT, "block 2 of 4 memory fault"},
        {"a store through null", "store_to", 2, {0}, QEL_SIM_ERROR_KERNEL_FAULT, "memory fault (SIGSEGV) at null"},
        {"a store 1 byte before an output", "poke", 1, {outAddress, ~uint64_t{0}}, QEL_SIM_ERROR_KERNEL_FAULT,
         "1 bytes before the start of d1"},
        {"a store 64 bytes past an output", "poke", 1, {outAddress, 1024 + 64}, QEL_SIM_ERROR_GUARD_DAMAGED,
         "wrote past the end of d1 (1024 bytes)"},
        {"a store 8 KiB past an output", "poke", 1, {outAddress, 1024 + 8192}, QEL_SIM_ERROR_KERNEL_FAULT,
         "8192 bytes past the end of d1 (1024 bytes), outside the simulated device's memory"},
        {"a store 1 MiB past an output", "poke", 1, {outAddress, 1024 + (1u << 20)}, QEL_SIM_ERROR_KERNEL_FAULT,
         "1048576 bytes past the end of d1 (1024 bytes), outside the simulated device's memory"},
        {"SyncAll in only some blocks", "skip_sync", 4, {1}, QEL_SIM_ERROR_KERNEL_SYNC, "can never complete"},
        // The device process ends; the next launch gets a new one, with this registration loaded again.
        {"the exit system call", "end_block", 4, {kExitSyscall, 2}, QEL_SIM_ERROR_DEVICE_LOST,
         "kernel end_block: the device process ended with status 9 during the launch", true},
        {"std::terminate", "end_block", 2, {kTerminate, 1}, QEL_SIM_ERROR_DEVICE_LOST,
         "kernel end_block: the device process was killed by SIGABRT during the launch", true},
    };
    // Where the reason says the block was: the kernel's line that holds the text, in the function.
    const std::map<std::string, std::pair<const char*, const char*>> at = {
        {"exit(0)", {"case kExit0:", "end_block"}},
        {"exit(3)", {"case kExit3:", "end_block"}},
        {"_exit", {"case kUnderscoreExit:", "end_block"}},
        {"_Exit", {"case kCapitalExit:", "end_block"}},
        {"quick_exit", {"case kQuickExit:", "end_block"}},
        {"abort()", {"case kAbort:", "end_block"}},
        {"a failed assert()", {"case kAssert:", "end_block"}},
        {"pthread_exit", {"case kThreadExit:", "end_block"}},
        {"a store through null", {"*reinterpret_cast<volatile uint32_t*>(address) = 1;", "store_to"}},
        {"a store 1 byte before an output", {"*reinterpret_cast<volatile uint8_t*>(base + offset) = 0x77;", "poke"}},
        {"a store 8 KiB past an output", {"*reinterpret_cast<volatile uint8_t*>(base + offset) = 0x77;", "poke"}},
        {"SyncAll in only some blocks", {"[skip_sync]", "skip_sync"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.endsTheProcess && !LaunchesInDeviceProcess()) {
            continue;
        }
        std::string reason;
        EXPECT_EQ(c.status, RunCapturing(Kernel(c.kernel), c.blocks, c.slots, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        auto where = at.find(c.name);
        if (where != at.end()) {
            EXPECT_NE(reason.find(AtKernelLine(where->second.first, where->second.second)), std::string::npos)
                << reason;
        }
#ifdef QEL_SIM_SOURCE_LINES
        if (std::string(c.name) == "a stack overflow") {
            EXPECT_NE(reason.find(" in Deeper"), std::string::npos) << reason;
        }
#endif
        if (!c.endsTheProcess) {  // what the C++ runtime says before it aborts comes first there
            EXPECT_EQ(1, std::count(reason.begin(), reason.end(), '\n')) << "one line: " << reason;
        }
        ExpectNextLaunchWorks();
    }
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// A forked child must neither talk to its parent's device process nor share its device memory: it
// sees the parent's buffers as they were at the fork, and what it writes and launches stays its own.
TEST_F(SimLaunch, ForkedChildHasItsOwnDeviceMemoryAndDeviceProcess)
{
    void* out = DeviceBuffer(4 * 8);
    ASSERT_EQ(0, Run(Kernel("block_index"), 4, {Address(out)}));
    // Kept from before the fork: the child compares its first read with it, and the parent checks
    // at the end that its own buffer still matches.
    const std::vector<uint64_t> parents = Words(out, 4);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<uint64_t> seen(4);
        bool ok = rtMemcpy(seen.data(), 32, out, 32, RT_MEMCPY_DEVICE_TO_HOST) == 0 && seen == parents;
        // Clears all four words first. The child's launch has just two blocks, so words 2 and 3
        // must read 0 afterwards instead of the values inherited from the parent.
        ok = ok && rtMemset(out, 32, 0, 32) == 0;
        ok = ok && Run(Kernel("block_index"), 2, {Address(out)}) == 0;
        ok = ok && rtMemcpy(seen.data(), 32, out, 32, RT_MEMCPY_DEVICE_TO_HOST) == 0;
        ok = ok && seen == std::vector<uint64_t>{2ull << 32, 2ull << 32 | 1, 0, 0};
        // _exit skips the exit handlers and the fixture's teardown, which belong to the parent.
        // GoogleTest failures recorded in the child would not reach the parent, so the result
        // travels as the exit code.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child zeroed and rewrote the buffer at this same address; the parent must see none of
    // it.
    EXPECT_EQ(parents, Words(out, 4));
    ExpectNextLaunchWorks();
}

// QEL_SIM_TIMEOUT set for one test, unset again afterwards.
class TimeoutSetting {
public:
    // The reload has to follow setenv so that the runtime picks up the new value. A refused value
    // is reported during this constructor, so a test that wants the message must start its capture
    // first.
    explicit TimeoutSetting(const char* seconds)
    {
        setenv("QEL_SIM_TIMEOUT", seconds, 1);
        qelSimReloadConfig();
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early, so the limit
    // cannot reach later tests.
    ~TimeoutSetting()
    {
        unsetenv("QEL_SIM_TIMEOUT");
        qelSimReloadConfig();
    }
    // A copy would clear the variable when it was destroyed, while the original was still meant to
    // hold it.
    TimeoutSetting(const TimeoutSetting&) = delete;
    TimeoutSetting& operator=(const TimeoutSetting&) = delete;
};

TEST_F(SimLaunch, EndlessLoopEndsAtTheTimeLimitNamingTheBlocksThatHadNotReturned)
{
    TimeoutSetting limit("2");
    std::string reason;
    // Blocks 1 and 4 of 6 loop forever.
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TIMEOUT, RunCapturing(Kernel("spin_forever"), 6, {0x12}, &reason));
    EXPECT_NE(reason.find("kernel spin_forever: the kernel ran past the 2 s limit (QEL_SIM_TIMEOUT); blocks 1 and 4 "
                          "of 6 had not returned ("),
              std::string::npos)
        << reason;
#ifdef QEL_SIM_SOURCE_LINES
    // Where each stuck block was: in the loop (whose instructions span its two lines).
    for (const char* block : {"1", "4"}) {
        EXPECT_TRUE(std::regex_search(reason, std::regex(std::string("blocks? [0-9 and]*") + block +
                                                         "[0-9 and]* at sim_test_kernels\\.cpp:[0-9]+ in spin_forever")))
            << reason;
    }
#endif
    ExpectNextLaunchWorks();
}

// A block that never comes back into the kernel's own code cannot be ended safely inside the
// process: the launch fails all the same, and the block's thread is left behind.
// QEL_SIM_SANDBOX for one test (or one row), whatever the environment says.
class SandboxSetting {
public:
    explicit SandboxSetting(const char* value)
    {
        const char* before = std::getenv("QEL_SIM_SANDBOX");
        had_ = before != nullptr;
        before_ = had_ ? before : "";
        setenv("QEL_SIM_SANDBOX", value, 1);
        qelSimReloadConfig();
    }
    ~SandboxSetting()
    {
        if (had_) {
            setenv("QEL_SIM_SANDBOX", before_.c_str(), 1);
        } else {
            unsetenv("QEL_SIM_SANDBOX");
        }
        qelSimReloadConfig();
    }
    SandboxSetting(const SandboxSetting&) = delete;
    SandboxSetting& operator=(const SandboxSetting&) = delete;

private:
    bool had_ = false;
    std::string before_;
};

TEST_F(SimLaunch, BlockStuckInASystemCallIsLeftRunningAndTheLaunchFails)
{
    SandboxSetting unfiltered("0");  // the block waits in read()
    TimeoutSetting limit("1");
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TIMEOUT, RunCapturing(Kernel("wait_in_read"), 3, {2}, &reason));
    // The block is named where its kernel called into the system call.
    EXPECT_NE(reason.find("the kernel ran past the 1 s limit (QEL_SIM_TIMEOUT); block 2 of 3 had not returned "
                          "(block 2 at "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("); block 2 could not be stopped (outside the kernel's own code) and is left running"),
              std::string::npos)
        << reason;
#ifdef QEL_SIM_SOURCE_LINES
    EXPECT_NE(reason.find("(block 2" + AtKernelLine("(void)!read(fds[0], &c, 1);", "wait_in_read").substr(1) + ");"),
              std::string::npos)
        << reason;
#endif
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, SystemCallsADeviceDoesNotHaveFailTheLaunchUnderTheFilter)
{
    void* out = DeviceBuffer(8);
    struct Case {
        const char* name;
        const char* kernel;
        uint32_t blocks;
        std::vector<uint64_t> slots;
        bool sandboxOff;
        const char* reason;  // under the filter; "" when the launch passes
        bool onlyFiltered;   // it never ends without the filter
    };
    const Case cases[] = {
        {"a block's refused call", "refused_call", 4, {1}, false,
         "kernel refused_call: block 1 of 4 made the system call getuid, which a kernel cannot make on the device "
         "(QEL_SIM_SANDBOX=0 allows it)", false},
        {"a refused call of a thread the kernel started", "thread_calls", 2, {Address(out), 1}, false,
         "kernel thread_calls: a thread that the kernel started made the system call getuid, which a kernel cannot "
         "make on the device", false},
        {"a thread that allocates, sleeps and prints", "thread_calls", 2, {Address(out), 0}, false, "", false},
        {"a refused call with QEL_SIM_SANDBOX=0", "refused_call", 4, {1}, true, "", false},
        {"a refused call, then a loop in the kernel while the others wait in SyncAll", "refuse_then_spin", 4, {1},
         false, "kernel refuse_then_spin: block 1 of 4 made the system call getuid", true},
    };
    // Only a safety net: the block that loops must be stopped for its refused call, long before.
    TimeoutSetting limit("60");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onlyFiltered && !LaunchesInDeviceProcess()) {
            continue;
        }
        SandboxSetting sandbox(c.sandboxOff ? "0" : "1");
        std::string reason;
        rtError_t status = RunCapturing(Kernel(c.kernel), c.blocks, c.slots, &reason);
        // Said at the first request that wants the filter, where the system refuses it (qemu-user).
        if (reason.find("the system refuses the system-call filter") != std::string::npos) {
            GTEST_SKIP() << "the rows of refused system calls are left out here: " << reason;
        }
        const bool filtered = LaunchesInDeviceProcess() && *c.reason != '\0';
        EXPECT_EQ(filtered ? QEL_SIM_ERROR_KERNEL_SYSCALL : 0, status) << reason;
        if (filtered) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
        ExpectNextLaunchWorks();
    }
    EXPECT_EQ(uint64_t{1} << 20, Words(out, 1)[0]);
}

TEST_F(SimLaunch, SetTimeoutLimitsLaunchesWithoutTheEnvironmentAndNamesItself)
{
    TimeoutSetting none("0");
    ASSERT_EQ(0, qelSimSetTimeout(1));
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TIMEOUT, RunCapturing(Kernel("spin_forever"), 2, {0x2}, &reason));
    EXPECT_NE(reason.find("the kernel ran past the 1 s limit (qelSimSetTimeout); block 1 of 2 had not returned"),
              std::string::npos)
        << reason;
    // Reloading the environment keeps the host's limit; a negative one gives QEL_SIM_TIMEOUT's back.
    qelSimReloadConfig();
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TIMEOUT, RunCapturing(Kernel("spin_forever"), 2, {0x2}, &reason));
    EXPECT_EQ(0, qelSimSetTimeout(-1));
    EXPECT_EQ(QEL_SIM_ERROR_INVALID_VALUE, qelSimSetTimeout(366ll * 24 * 3600));
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, UnreadableTimeoutIsIgnoredWithALine)
{
    testing::internal::CaptureStderr();
    // The whole text must be a number. The trailing 's' makes the runtime reject the value instead
    // of reading it as 2.
    TimeoutSetting limit("2s");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("qel_sim: QEL_SIM_TIMEOUT: ignoring '2s'"), std::string::npos) << said;
    ExpectNextLaunchWorks();
}

TEST_F(SimLaunch, CancelEndsTheRunningLaunchAndLaterOnesUntilTheReset)
{
    std::string reason;
    std::thread canceller([] {
        // Gives the launch time to start. A cancel that arrived earlier would give the other
        // message, the one for launches that had not begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        qelSimCancel();
    });
    // Mask 0x7 makes all three blocks loop, so nothing but the cancel can end this launch.
    rtError_t status = RunCapturing(Kernel("spin_forever"), 3, {0x7}, &reason);
    // Joined before any check: destroying a thread object that is still joinable terminates the
    // program.
    canceller.join();
    EXPECT_EQ(QEL_SIM_ERROR_CANCELLED, status);
    EXPECT_NE(reason.find("kernel spin_forever: the launch was cancelled (qelSimCancel)"), std::string::npos) << reason;
    // Until the reset, every launch fails the same way: the interrupted run ends as a failed run.
    void* out = DeviceBuffer(8);
    // block_index would finish at once, so its failure shows that the cancel is remembered and
    // does not just interrupt what is running.
    EXPECT_EQ(QEL_SIM_ERROR_CANCELLED, RunCapturing(Kernel("block_index"), 1, {Address(out)}, &reason));
    EXPECT_NE(reason.find("cancelled (qelSimCancel) before it started"), std::string::npos) << reason;
    ASSERT_EQ(0, rtDeviceReset(0));
    ASSERT_EQ(0, rtSetDevice(0));
    // The stream and the registration date from before the reset. Both are replaced so that the
    // last launch uses nothing from the old device state.
    stream_ = nullptr;
    handle_ = RegisterKernels();
    ExpectNextLaunchWorks();
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// A kernel that declares its parameter count runs only with that many slots; the refusal says both.
TEST_F(SimLaunch, DeclaredParameterCountMustMatchTheSlots)
{
    const void* stub = Kernel("declared_two");
    void* out = DeviceBuffer(8);
    struct Case {
        std::vector<uint64_t> slots;
        rtError_t status;
        const char* reason;
    };
    // Covers too few, too many and no slots, and also the wording: "1 slot" against "0 slots" and
    // "3 slots". The matching call comes last and must print nothing.
    const std::vector<Case> cases = {
        {{Address(out)}, QEL_SIM_ERROR_BAD_LAUNCH, "kernel 'declared_two' takes 2 parameters, the argument block holds 1 slot\n"},
        {{Address(out), 5, 6}, QEL_SIM_ERROR_BAD_LAUNCH,
         "kernel 'declared_two' takes 2 parameters, the argument block holds 3 slots\n"},
        {{}, QEL_SIM_ERROR_BAD_LAUNCH, "kernel 'declared_two' takes 2 parameters, the argument block holds 0 slots\n"},
        {{Address(out), 5}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slots.size());
        testing::internal::CaptureStderr();
        // Launch() rather than Run(), because the refusal comes from the launch call itself,
        // before anything is queued.
        rtError_t status = Launch(stub, 2, c.slots);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.status == 0 ? std::string() : std::string("qel_sim: rtKernelLaunch: ") + c.reason, said);
    }
    // Success here shows that the three refused launches neither entered the stream nor marked it
    // as failed. The accepted one stores 5 + 1 = 6.
    ASSERT_EQ(0, rtStreamSynchronize(Stream()));
    EXPECT_EQ(std::vector<uint64_t>{6}, Words(out, 1));
}

// The signature against what the launch layer described: an output or workspace at a pointer to
// const, and any buffer at a parameter that is not a pointer, refuse the launch with the parameter's
// index, its C type and the buffer; a buffer at the parameter that fits it, or nothing described,
// launches.
TEST_F(SimLaunch, DeclaredSignatureRefusesABufferAtAParameterThatCannotTakeIt)
{
    const void* stub = Kernel("typed_scale");
    struct Buffer {
        uint32_t role;
        uint32_t roleIndex;
        uint32_t param;
    };
    struct Case {
        const char* name;
        std::vector<Buffer> described;  // the buffer of slot `param`, described as role roleIndex
        std::string reason;             // "" when the launch is taken; @k names buffer k
    };
    const std::vector<Case> cases = {
        {"as declared", {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}, ""},
        {"nothing described", {}, ""},
        {"an input at a writable pointer", {{0, 0, 1}}, ""},
        {"an output at a workspace", {{1, 0, 2}}, ""},
        {"an output at const", {{1, 0, 0}},
         "kernel 'typed_scale': parameter 0 (const float*) receives output 0 (parameter 0, @0, 64 bytes declared), "
         "an output that the kernel is to write, but the parameter points to const; declare it float*"},
        {"a workspace at const", {{2, 1, 0}},
         "kernel 'typed_scale': parameter 0 (const float*) receives workspace 1 (parameter 0, @0, 64 bytes "
         "declared), a workspace that the kernel is to write, but the parameter points to const; declare it float*"},
        {"an input at an integer", {{0, 2, 3}},
         "kernel 'typed_scale': parameter 3 (uint64_t) receives input 2 (parameter 3, @3, 64 bytes declared), a "
         "device buffer, but the parameter is not a pointer; declare it as one (const T* for an input, T* for an "
         "output or a workspace)"},
        {"a workspace at packed scalars", {{2, 0, 4}},
         "kernel 'typed_scale': parameter 4 (qel_sim::Scalars<float>) receives workspace 0 (parameter 4, @4, 64 "
         "bytes declared), a device buffer, but the parameter is not a pointer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<void*> buffers;
        for (int b = 0; b < 5; ++b) {
            buffers.push_back(DeviceBuffer(64));
        }
        for (const Buffer& b : c.described) {
            ASSERT_EQ(0, qelSimDescribeBuffer(buffers[b.param], b.role, b.roleIndex, b.param, 64));
        }
        std::vector<uint64_t> slots;
        for (void* b : buffers) {
            slots.push_back(Address(b));
        }
        slots[3] = 4;  // n; the slot of a described buffer keeps its address
        slots[4] = qel_sim::Scalars<float>::Pack(2.0f).bits;
        for (const Buffer& b : c.described) {
            slots[b.param] = Address(buffers[b.param]);
        }
        // Every case allocates its five buffers anew: they are named on from d1 since the reset.
        std::string reason = c.reason;
        for (size_t at = reason.find('@'); at != std::string::npos; at = reason.find('@')) {
            const size_t k = static_cast<size_t>(reason[at + 1] - '0');
            reason.replace(at, 2, "d" + std::to_string(5 * static_cast<size_t>(&c - cases.data()) + k + 1));
        }
        testing::internal::CaptureStderr();
        rtError_t status = Launch(stub, 1, slots);
        std::string said = testing::internal::GetCapturedStderr();
        if (reason.empty()) {
            EXPECT_EQ(0, status);
            EXPECT_EQ("", said);
            EXPECT_EQ(0, rtStreamSynchronize(Stream()));
        } else {
            EXPECT_EQ(QEL_SIM_ERROR_BAD_LAUNCH, status);
            EXPECT_EQ(0u, said.find("qel_sim: rtKernelLaunch: " + reason)) << said;
        }
        for (void* b : buffers) {
            ASSERT_EQ(0, rtFree(b));
        }
    }
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Once a launch layer has said what a buffer is, messages name it by its role and parameter.
// Under bounds a launch's inputs are read-only to its kernel: a write into one goes on, and is a
// warning naming the block, the input, the offset and the line; a write before its start is a fault.
TEST_F(SimLaunch, UnderBoundsAWriteIntoAnInputIsAWarningNamingBlockInputAndOffset)
{
    Setting bounds({{"QEL_SIM_CHECK", "bounds"}});
    void* in = DeviceBuffer(512);
    ASSERT_EQ(0, rtMemset(in, 512, 0, 512));
    ASSERT_EQ(0, qelSimDescribeBuffer(in, 0, 0, 0, 512));
    std::string said;
    ASSERT_EQ(0, RunCapturing(Kernel("poke_from"), 4, {Address(in), 16, 2}, &said));
    EXPECT_EQ(0u, said.find("qel_sim: rtStreamSynchronize: kernel poke_from: block 2 wrote into input 0 (parameter 0, "
                            "d1, 512 bytes declared) at +16" +
                            AtKernelLine("[poke_from]", "poke_from")))
        << said;
    EXPECT_NE(said.find("; an in-place kernel may, a write through the wrong pointer may not (QEL_SIM_CHECK=bounds)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    uint64_t errors = 0;
    uint64_t warnings = 0;
    qelSimGetFindings(&errors, &warnings);
    EXPECT_EQ(0u, errors);
    EXPECT_EQ(1u, warnings);
    // The write went through; the input is writable again for the runtime's own copies.
    std::vector<uint8_t> bytes(512);
    ASSERT_EQ(0, rtMemcpy(bytes.data(), 512, in, 512, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_EQ(0x55, bytes[16]);
    ASSERT_EQ(0, rtMemset(in, 512, 0, 512));
    // Before its start it is a fault of the block, as any write outside a buffer.
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT,
              RunCapturing(Kernel("poke_from"), 4, {Address(in), ~uint64_t{0}, 1}, &reason));
    EXPECT_NE(reason.find("block 1 of 4 memory fault (SIGSEGV) at 0x"), std::string::npos) << reason;
    EXPECT_NE(reason.find(", 1 bytes before the start of input 0 (parameter 0, d1, 512 bytes declared)"),
              std::string::npos)
        << reason;
    // Without bounds nothing is said.
    Setting none({{"QEL_SIM_CHECK", ""}});
    EXPECT_EQ(0, RunCapturing(Kernel("poke_from"), 4, {Address(in), 16, 2}, &said));
    EXPECT_EQ("", said);
}

// Through a parameter the kernel's signature declares a pointer to const, the write fails the block.
TEST_F(SimLaunch, UnderBoundsAWriteIntoAConstInputFailsTheBlock)
{
    Setting bounds({{"QEL_SIM_CHECK", "bounds"}});
    void* in = DeviceBuffer(512);
    ASSERT_EQ(0, rtMemset(in, 512, 0, 512));
    ASSERT_EQ(0, qelSimDescribeBuffer(in, 0, 0, 0, 512));
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel("poke_const"), 4, {Address(in), 16, 2}, &reason));
    EXPECT_NE(reason.find("kernel poke_const: block 2 of 4 wrote into input 0 (parameter 0, d1, 512 bytes declared) "
                          "at +16, which the kernel declares const (QEL_SIM_CHECK=bounds)" +
                          AtKernelLine("[poke_const]", "poke_const")),
              std::string::npos)
        << reason;
    std::vector<uint8_t> bytes(512);
    ASSERT_EQ(0, rtMemcpy(bytes.data(), 512, in, 512, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_EQ(0, bytes[16]);
    // Without bounds the write goes through, as any.
    Setting none({{"QEL_SIM_CHECK", ""}});
    EXPECT_EQ(0, RunCapturing(Kernel("poke_const"), 4, {Address(in), 16, 2}, &reason));
    ASSERT_EQ(0, rtMemcpy(bytes.data(), 512, in, 512, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_EQ(0x55, bytes[16]);
}

// Once a launch layer has said what a buffer is, messages name it by its role and parameter.
TEST_F(SimLaunch, DescribedBuffersAreNamedByRoleInFaultAndGuardMessages)
{
    void* in = DeviceBuffer(64);
    void* out = DeviceBuffer(1032);
    // After the address come the role (0 input, 1 output, 2 workspace), the index within that
    // role, the parameter position and the declared size. This call therefore yields "input 1
    // (parameter 3, d1, 64 bytes declared)".
    ASSERT_EQ(0, qelSimDescribeBuffer(in, 0, 1, 3, 64));
    ASSERT_EQ(0, qelSimDescribeBuffer(out, 1, 0, 0, 1000));
    struct Case {
        std::vector<uint64_t> slots;
        rtError_t status;
        const char* reason;
    };
    // The output is allocated with 1032 bytes but declared with 1000. Offset 1040 lies past the
    // allocation and damages its guard. Once a buffer is described, distances in fault messages
    // count from the declared end, so offset 9192 is reported as 9192 - 1000 = 8192 bytes past it.
    const std::vector<Case> cases = {
        {{Address(out), 1032 + 8}, QEL_SIM_ERROR_GUARD_DAMAGED,
         "wrote past the end of output 0 (parameter 0, d2, 1000 bytes declared): its guard is damaged at d2+1040"},
        {{Address(out), 1000 + 8192}, QEL_SIM_ERROR_KERNEL_FAULT,
         "8192 bytes past the end of output 0 (parameter 0, d2, 1000 bytes declared), outside the simulated device's "
         "memory"},
        {{Address(in), ~uint64_t{0}}, QEL_SIM_ERROR_KERNEL_FAULT,
         "1 bytes before the start of input 1 (parameter 3, d1, 64 bytes declared)"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(c.status, RunCapturing(Kernel("poke"), 1, c.slots, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // What cannot be described is refused with a line, and changes nothing.
    testing::internal::CaptureStderr();
    // Three separate refusals: an address inside a buffer instead of at its start, a role of 3,
    // and a declared size one byte above the 1032 allocated.
    EXPECT_EQ(QEL_SIM_ERROR_BAD_ADDRESS, qelSimDescribeBuffer(static_cast<char*>(out) + 8, 1, 0, 0, 8));
    EXPECT_EQ(QEL_SIM_ERROR_INVALID_VALUE, qelSimDescribeBuffer(out, 3, 0, 0, 8));
    EXPECT_EQ(QEL_SIM_ERROR_INVALID_VALUE, qelSimDescribeBuffer(out, 1, 0, 0, 1033));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(3, std::count(said.begin(), said.end(), '\n')) << said;
    EXPECT_NE(said.find("qel_sim: qelSimDescribeBuffer: d2+8 is not the start of a live device allocation"),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {


// Adds the one measurement the schedule tests share: the order in which blocks reach a point in a
// kernel, once before and optionally once after a SyncAll.
class SimSchedule : public SimLaunch {
protected:
    // Runs log_order over `blocks` blocks and returns the logged block indices.
    std::vector<uint64_t> LoggedOrder(uint32_t blocks, bool sync)
    {
        // Room for the counter and at most two entries per block: 4 blocks need 8 * (1 + 8) = 72
        // bytes.
        void* log = DeviceBuffer(8 * (1 + 2 * blocks));
        // The kernel uses the counter as an index, so it must be zero before the launch; the fresh
        // 0xA5 fill would send the first store far outside the buffer. The entries need no
        // clearing.
        EXPECT_EQ(0, rtMemset(log, 8, 0, 8));
        EXPECT_EQ(0, Run(Kernel("log_order"), blocks, {Address(log), sync ? 1u : 0u}));
        std::vector<uint64_t> words = Words(log, 1 + 2 * blocks);
        // words[0] is the number of entries written, so the unused tail is cut off: 4 blocks give
        // 4 entries without the barrier and 8 with it.
        return std::vector<uint64_t>(words.begin() + 1, words.begin() + 1 + static_cast<long>(words[0]));
    }
};

TEST_F(SimSchedule, OneAtATimeSchedulesRunBlocksInTheirOrderAndSyncAllHandsOver)
{
    struct Case {
        const char* schedule;
        bool sync;
        std::vector<uint64_t> order;
    };
    // With a barrier the first four entries come before any of the last four: a block that reaches
    // SyncAll hands over to the next, and the second half starts again in the same order.
    const std::vector<Case> cases = {
        {"serial", false, {0, 1, 2, 3}},
        {"reverse", false, {3, 2, 1, 0}},
        {"serial", true, {0, 1, 2, 3, 0, 1, 2, 3}},
        {"reverse", true, {3, 2, 1, 0, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        Setting schedule({{"QEL_SIM_SCHEDULE", c.schedule}});
        EXPECT_EQ(c.order, LoggedOrder(4, c.sync));
    }
}

TEST_F(SimSchedule, ShuffleWithASeedRepeatsItsOrderAndShowsTheSeedInTheTrace)
{
    // Declared before the Setting and so destroyed after it: the runtime is reloaded without the
    // trace path before the directory object goes.
    TempDir dir;
    std::string trace = dir.File("trace.txt");
    Setting schedule({{"QEL_SIM_SCHEDULE", "shuffle:7"}, {"QEL_SIM_TRACE", trace.c_str()}});
    std::vector<uint64_t> first = LoggedOrder(16, true);
    std::vector<uint64_t> second = LoggedOrder(16, true);
    EXPECT_EQ(first, second);
    // 16 blocks log twice, giving 32 entries; the first 16 are the order up to the barrier.
    std::vector<uint64_t> half(first.begin(), first.begin() + 16);
    EXPECT_EQ(half, std::vector<uint64_t>(first.begin() + 16, first.end())) << "the same order after SyncAll";
    std::vector<uint64_t> sorted = half;
    // Sorting must give 0 to 15, so each block ran exactly once. Equal halves alone would not rule
    // out a block that was repeated or left out.
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(i, sorted[i]);
    }
    // A runtime that accepted the seed but still ran in ascending order would pass all the checks
    // above.
    EXPECT_NE(half, std::vector<uint64_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_NE(ReadText(trace).find("rtStreamSynchronize stream=s1 -> 0 launches=1 schedule=shuffle:7\n"),
              std::string::npos)
        << ReadText(trace);
}

TEST_F(SimSchedule, BlockFilterRunsOnlyTheListedBlocksAndSyncAllCountsThem)
{
    TempDir dir;
    std::string trace = dir.File("trace.txt");
    Setting only({{"QEL_SIM_BLOCKS", "1,3"}, {"QEL_SIM_SCHEDULE", "serial"}, {"QEL_SIM_TRACE", trace.c_str()}});
    // Six blocks are launched but two run. A barrier that still waited for six arrivals could not
    // complete, and the second pair would be missing.
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 1, 3}), LoggedOrder(6, true));
    EXPECT_NE(ReadText(trace).find("launches=1 schedule=serial blocks=1,3\n"), std::string::npos) << ReadText(trace);
}

TEST_F(SimSchedule, BlockFilterInParallelAndOneThatNamesNoBlock)
{
    // The range includes both ends. No schedule is set, so the blocks may log in any order and the
    // result is sorted before comparing.
    Setting only({{"QEL_SIM_BLOCKS", "2-3"}});
    std::vector<uint64_t> order = LoggedOrder(4, true);
    std::sort(order.begin(), order.end());
    EXPECT_EQ((std::vector<uint64_t>{2, 2, 3, 3}), order);
    void* out = DeviceBuffer(8);
    std::string reason;
    // This launch has blocks 0 and 1, and the filter names 2 and 3. Running nothing and reporting
    // success would hide the mistake, so the launch fails; the message writes the range out as a
    // list.
    EXPECT_EQ(QEL_SIM_ERROR_BAD_LAUNCH, RunCapturing(Kernel("block_index"), 2, {Address(out)}, &reason));
    EXPECT_NE(reason.find("QEL_SIM_BLOCKS (2,3) names none of its 2 blocks"), std::string::npos) << reason;
}

TEST_F(SimSchedule, ABlockWaitingForALaterOneEndsAtTheTimeLimitNamingTheSchedule)
{
    void* flags = DeviceBuffer(8);
    ASSERT_EQ(0, rtMemset(flags, 8, 0, 8));
    ASSERT_EQ(0, Run(Kernel("wait_for_block_1"), 2, {Address(flags)})) << "side by side it finishes";
    ASSERT_EQ(0, rtMemset(flags, 8, 0, 8));
    Setting serial({{"QEL_SIM_SCHEDULE", "serial"}, {"QEL_SIM_TIMEOUT", "1"}});
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TIMEOUT, RunCapturing(Kernel("wait_for_block_1"), 2, {Address(flags)}, &reason));
    EXPECT_NE(reason.find("the kernel ran past the 1 s limit (QEL_SIM_TIMEOUT); blocks 0 and 1 of 2 had not returned "
                          "(block 0 at "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("; block 1 waiting for its turn) under QEL_SIM_SCHEDULE=serial (one block at a time"),
              std::string::npos)
        << reason;
    ExpectNextLaunchWorks();
}

TEST_F(SimSchedule, UnreadableSchedulesAreIgnoredWithALine)
{
    testing::internal::CaptureStderr();
    Setting bad({{"QEL_SIM_SCHEDULE", "sideways"}, {"QEL_SIM_BLOCKS", "1-"}});
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("qel_sim: QEL_SIM_SCHEDULE: ignoring 'sideways'"), std::string::npos) << said;
    EXPECT_NE(said.find("qel_sim: QEL_SIM_BLOCKS: ignoring '1-'"), std::string::npos) << said;
    // Both values were refused, so all three blocks run as if nothing were set, in no fixed order.
    std::vector<uint64_t> order = LoggedOrder(3, false);
    std::sort(order.begin(), order.end());
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), order);
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Runs the same printing kernel with and without the print check, to compare both the messages and
// the bytes left in the workspace.
class SimPrintCheck : public SimLaunch {
protected:
    // Runs print_records; returns the wait's standard error and leaves the workspace's bytes in *dump.
    std::string Print(uint32_t blocks, uint64_t workspaceBytes, uint64_t slotBytes, uint64_t records,
                      std::vector<uint64_t>* dump)
    {
        void* ws = DeviceBuffer(workspaceBytes);
        std::string said;
        // Lost print output is reported but does not fail the launch, so the status must be 0 even
        // where lines are expected.
        EXPECT_EQ(0, RunCapturing(Kernel("print_records"), blocks, {Address(ws), workspaceBytes, slotBytes, records},
                                  &said));
        *dump = Words(ws, workspaceBytes / 8);
        return said;
    }
};

TEST_F(SimPrintCheck, LostArgumentsAndOverwrittenRecordsAreReportedAndTheDumpStaysTheSame)
{
    struct Case {
        const char* name;
        uint32_t blocks;
        uint64_t workspace, slot, records;
        std::string lines;
    };
    const std::string prefix = "qel_sim: rtStreamSynchronize: kernel print_records: ";
    // The Printf that first lost arguments is named.
    const std::string at =
        AtKernelLine("qel_sim::Printf(\"block %d record %d\\n\"", "print_records");
    const std::vector<Case> cases = {
        {"arguments left out", 2, 4096, 128, 3,
         prefix + "block 0: 6 of 6 Printf arguments did not fit a 128-byte slot; a slot of 192 bytes holds them" + at +
             "\n" + prefix + "block 1: 6 of 6 Printf arguments did not fit a 128-byte slot; a slot of 192 bytes holds them" +
             at + "\n"},
        {"the slot the report names", 2, 4096, 192, 3, ""},
        {"a wrapped ring", 1, 1024, 192, 8, prefix + "block 0 overwrote its 3 oldest records; raise the print workspace size\n"},
        {"one record overwritten", 1, 1024, 192, 6, prefix + "block 0 overwrote its 1 oldest record; raise the print workspace size\n"},
        {"nothing lost", 1, 1024, 192, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> plain;
        EXPECT_EQ("", Print(c.blocks, c.workspace, c.slot, c.records, &plain));
        std::vector<uint64_t> checked;
        {
            setenv("QEL_SIM_CHECK", "print", 1);
            qelSimReloadConfig();
            const std::string said = Print(c.blocks, c.workspace, c.slot, c.records, &checked);
#ifdef QEL_SIM_SOURCE_LINES
            EXPECT_EQ(c.lines, said);
#else
            EXPECT_EQ(c.lines.empty(), said.empty()) << said;
#endif
            // Each line is a finding, counted for tools that fail a run on one.
            uint64_t errors = 0;
            uint64_t warnings = 0;
            qelSimGetFindings(&errors, &warnings);
            EXPECT_EQ(static_cast<uint64_t>(std::count(c.lines.begin(), c.lines.end(), '\n')), errors);
            EXPECT_EQ(0u, warnings);
            unsetenv("QEL_SIM_CHECK");
            qelSimReloadConfig();
        }
        EXPECT_EQ(plain, checked);
    }
}

// Each record's format is judged by the device printf's grammar, once per block and format, with
// the line of the Printf; the dump stays as it is and nothing is said without the check.
TEST_F(SimPrintCheck, FormatsTheDevicePrintfCannotShowAreReportedWithTheirLine)
{
    struct Case {
        uint64_t which;
        const char* marker;  // the kernel's line
        std::string line;    // after "block 0: "
    };
    const std::vector<Case> cases = {
        {0, "[print:u]", "Printf \"%u of them\\n\": u is not a conversion of the device printf (d f o x s c)"},
        {1, "[print:float]", "Printf \"x=%d\\n\" gets a float32 argument (argument 1)"},
        {2, "[print:count]", "Printf \"%d %d %d\\n\": 4 arguments for 3 conversions"},
        {3, "[print:l]", "Printf \"n=%ld\\n\": l is not a conversion of the device printf (d f o x s c)"},
        {4, "[print:end]", "Printf \"50%\" ends inside a conversion (write %% for a percent sign)"},
        {5, "[print:half]", "Printf \"a=%d h=%x\\n\" gets a float16 argument (argument 2, for %x)"},
        {6, nullptr, ""},  // every conversion and flag the device printf has
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        void* ws = DeviceBuffer(4096);
        std::string said;
        ASSERT_EQ(0, RunCapturing(Kernel("print_formats"), 1, {Address(ws), c.which}, &said));
        EXPECT_EQ("", said);
        const std::vector<uint64_t> plain = Words(ws, 4096 / 8);
        Setting print({{"QEL_SIM_CHECK", "print"}});
        ASSERT_EQ(0, RunCapturing(Kernel("print_formats"), 1, {Address(ws), c.which}, &said));
        if (c.marker == nullptr) {
            EXPECT_EQ("", said);
        } else {
            const std::string head = "qel_sim: rtStreamSynchronize: kernel print_formats: block 0: " + c.line + ", at ";
            EXPECT_EQ(0u, said.find(head)) << said;
            EXPECT_EQ(said.size() - std::string(" (2 records)\n").size(), said.find(" (2 records)\n")) << said;
#ifdef QEL_SIM_SOURCE_LINES
            EXPECT_EQ("qel_sim: rtStreamSynchronize: kernel print_formats: block 0: " + c.line +
                          AtKernelLine(c.marker, "print_formats") + " (2 records)\n",
                      said);
#endif
        }
        EXPECT_EQ(plain, Words(ws, 4096 / 8));
    }
}

TEST_F(SimPrintCheck, UnknownChecksAreIgnoredWithALine)
{
    testing::internal::CaptureStderr();
    setenv("QEL_SIM_CHECK", "races,print", 1);
    qelSimReloadConfig();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ("qel_sim: QEL_SIM_CHECK: ignoring 'races': not a check of this runtime (it has: bounds, init, order, print)\n", said);
    // The known check of the list is on.
    std::vector<uint64_t> dump;
    EXPECT_EQ(0u, Print(1, 1024, 128, 1, &dump)
                      .find("qel_sim: rtStreamSynchronize: kernel print_records: block 0: 2 of 2 Printf arguments did "
                            "not fit a 128-byte slot; a slot of 192 bytes holds them"));
    unsetenv("QEL_SIM_CHECK");
    qelSimReloadConfig();
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// A fault says whether the kernel read or wrote, where the processor tells (always on x86-64).
TEST_F(SimLaunch, MemoryFaultsSayWhetherTheKernelReadOrWrote)
{
    void* out = DeviceBuffer(8);
    struct Case {
        const char* kernel;
        std::vector<uint64_t> slots;
        const char* kind;
    };
    for (const Case& c : {Case{"store_to", {0}, "a write"}, Case{"load_from", {0, Address(out)}, "a read"}}) {
        SCOPED_TRACE(c.kernel);
        std::string reason;
        EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, RunCapturing(Kernel(c.kernel), 1, c.slots, &reason));
        const std::string head = "memory fault (SIGSEGV) at null, ";
        const std::string at = ", at ";
#if defined(__x86_64__)
        EXPECT_NE(reason.find(head + c.kind + at), std::string::npos) << reason;
#else
        EXPECT_TRUE(reason.find(head + c.kind + at) != std::string::npos ||
                    reason.find(head + "an access" + at) != std::string::npos)
            << reason;
#endif
    }
    ExpectNextLaunchWorks();
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Under QEL_SIM_CHECK=bounds a buffer ends at an inaccessible page (an output at its declared size,
// where the padding behind it is a guard), and the bytes before it in its page are a guard too.
TEST_F(SimLaunch, BoundsCheckCatchesTheFirstBytePastOrBeforeABuffer)
{
    Setting bounds({{"QEL_SIM_CHECK", "bounds"}});
    void* in = DeviceBuffer(100);
    void* out = DeviceBuffer(132);
    void* sink = DeviceBuffer(8);
    ASSERT_EQ(0, qelSimDescribeBuffer(in, 0, 0, 0, 100));
    ASSERT_EQ(0, qelSimDescribeBuffer(out, 1, 0, 1, 100));
    const uint64_t inAt = Address(in);
    const uint64_t outAt = Address(out);
    struct Case {
        const char* name;
        const char* kernel;
        std::vector<uint64_t> slots;
        rtError_t status;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a read of the byte past an input", "load_from", {inAt + 100, Address(sink)}, QEL_SIM_ERROR_KERNEL_FAULT,
         "at d1+100, past the end of input 0 (parameter 0, d1, 100 bytes declared), a"},
        {"a write of the byte past an output's declared size", "poke", {outAt, 100}, QEL_SIM_ERROR_GUARD_DAMAGED,
         "wrote past the declared end of output 0 (parameter 1, d2, 100 bytes declared), into the padding at d2+100"},
        {"a write past the output's padding", "poke", {outAt, 132}, QEL_SIM_ERROR_KERNEL_FAULT,
         "at d2+132, past the end of output 0 (parameter 1, d2, 100 bytes declared)"},
        // An input's pages are read-only while the kernel runs: a write before its start faults at once.
        {"a write of the byte before an input", "poke", {inAt, ~uint64_t{0}}, QEL_SIM_ERROR_KERNEL_FAULT,
         "1 bytes before the start of input 0 (parameter 0, d1, 100 bytes declared), a"},
        {"a write of the byte before an output", "poke", {outAt, ~uint64_t{0}}, QEL_SIM_ERROR_GUARD_DAMAGED,
         "wrote before the start of output 0 (parameter 1, d2, 100 bytes declared): its front guard is damaged at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(c.status, RunCapturing(Kernel(c.kernel), 1, c.slots, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The guards were repaired; a kernel that stays inside its buffers passes as without the check.
    std::string reason;
    EXPECT_EQ(0, RunCapturing(Kernel("poke"), 1, {outAt, 99}, &reason)) << reason;
    EXPECT_EQ(0, RunCapturing(Kernel("poke"), 1, {inAt, 0}, &reason)) << reason;
    ExpectNextLaunchWorks();
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Under QEL_SIM_CHECK=init large copies and the 0xA5 fill of fresh memory go through the device
// memory file as they do without it: fresh memory still reads as 0xA5, a copy reads back as it was,
// and a kernel reads what was copied without a report.
TEST_F(SimLaunch, InitCheckKeepsTheBytesOfLargeBuffers)
{
    Setting init({{"QEL_SIM_CHECK", "init"}});
    constexpr size_t kBytes = 3u << 20;
    void* fresh = DeviceBuffer(kBytes);
    void* copied = DeviceBuffer(kBytes);
    void* sink = DeviceBuffer(8);
    std::vector<uint8_t> in(kBytes);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 29 + (i >> 12));
    }
    ASSERT_EQ(0, rtMemcpy(copied, kBytes, in.data(), kBytes, RT_MEMCPY_HOST_TO_DEVICE));
    std::vector<uint8_t> back(kBytes);
    ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, fresh, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_TRUE(back == std::vector<uint8_t>(kBytes, 0xA5)) << "fresh device memory reads as 0xA5";
    ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, copied, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_TRUE(back == in) << "a copy reads back as it was";
    std::string reason;
    EXPECT_EQ(0, RunCapturing(Kernel("load_from"), 1, {Address(copied) + kBytes - 8, Address(sink)}, &reason))
        << reason;
    uint32_t last = 0;
    std::memcpy(&last, in.data() + kBytes - 8, sizeof(last));
    EXPECT_EQ(std::vector<uint64_t>{last}, Words(sink, 1));
}

// Under QEL_SIM_CHECK=init a kernel's read of device memory that no copy, fill or kernel write
// touched fails the launch (where the processor tells a read from a write), and the copy back of an
// output warns about pages that no kernel wrote.
TEST_F(SimLaunch, InitCheckReportsReadsOfUnwrittenMemoryAndUnwrittenOutputs)
{
    Setting init({{"QEL_SIM_CHECK", "init"}});
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    void* ws = DeviceBuffer(2 * page);
    void* copied = DeviceBuffer(64);
    void* filled = DeviceBuffer(64);
    void* sink = DeviceBuffer(8);
    ASSERT_EQ(0, qelSimDescribeBuffer(ws, 2, 0, 3, 2 * page));
    std::vector<uint64_t> host(8, 5);
    ASSERT_EQ(0, rtMemcpy(copied, 64, host.data(), 64, RT_MEMCPY_HOST_TO_DEVICE));
    ASSERT_EQ(0, rtMemset(filled, 64, 0, 64));
    std::string reason;
    // Copied and filled memory reads as usual.
    EXPECT_EQ(0, RunCapturing(Kernel("load_from"), 1, {Address(copied), Address(sink)}, &reason)) << reason;
    EXPECT_EQ(std::vector<uint64_t>{5}, Words(sink, 1));
    EXPECT_EQ(0, RunCapturing(Kernel("load_from"), 1, {Address(filled), Address(sink)}, &reason)) << reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT,
              RunCapturing(Kernel("load_from"), 1, {Address(ws) + page + 8, Address(sink)}, &reason));
    EXPECT_NE(reason.find("block 0 of 1 read workspace 0 (parameter 3, d1, " + std::to_string(2 * page) +
                          " bytes declared) at +" + std::to_string(page + 8) +
                          " before anything wrote it (QEL_SIM_CHECK=init)"),
              std::string::npos)
        << reason;
    // A page a kernel wrote reads as usual afterwards.
    EXPECT_EQ(0, RunCapturing(Kernel("poke"), 1, {Address(ws), 0}, &reason)) << reason;
    EXPECT_EQ(0, RunCapturing(Kernel("load_from"), 1, {Address(ws), Address(sink)}, &reason)) << reason;

    // An output whose init fill came before it was described: the copy back warns about the page the
    // kernel did not write.
    void* out = DeviceBuffer(2 * page + 32);
    ASSERT_EQ(0, rtMemset(out, 2 * page + 32, 0, 2 * page + 32));
    ASSERT_EQ(0, qelSimDescribeBuffer(out, 1, 0, 0, 2 * page));
    EXPECT_EQ(0, RunCapturing(Kernel("poke"), 1, {Address(out), 0}, &reason)) << reason;
    std::vector<char> back(2 * page);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, rtMemcpy(back.data(), back.size(), out, back.size(), RT_MEMCPY_DEVICE_TO_HOST));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ("qel_sim: rtMemcpy: the copy back of output 0 (parameter 0, d5, " + std::to_string(2 * page) +
                  " bytes declared) reads d5+" + std::to_string(page) + " to d5+" + std::to_string(2 * page - 1) +
                  ", which no kernel wrote (QEL_SIM_CHECK=init, page granularity)\n",
              said);
    EXPECT_EQ(0x77, back[0]);
    EXPECT_EQ(0, back[page]);
    ExpectNextLaunchWorks();
}

#if defined(__aarch64__)
sigjmp_buf g_probeJump;
bool g_probeSyndrome = false;

void OnProbeFault(int, siginfo_t*, void* context)
{
    // The records of __reserved, { uint32 magic, uint32 size } each, end at a magic of 0.
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(uc->uc_mcontext.__reserved);
    for (size_t offset = 0; offset + 8 <= sizeof(uc->uc_mcontext.__reserved);) {
        uint32_t head[2];
        std::memcpy(head, at + offset, sizeof(head));
        if (head[0] == 0 || head[1] < 8) {
            break;
        }
        g_probeSyndrome = g_probeSyndrome || head[0] == 0x45535201;
        offset += head[1];
    }
    siglongjmp(g_probeJump, 1);
}

// Whether this process's memory faults come with the processor's fault syndrome (natively they
// do; under qemu-user 7 they do not): a read of an inaccessible page of its own tells.
bool FaultFramesHoldASyndrome()
{
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, map);
    struct sigaction probe;
    struct sigaction before;
    std::memset(&probe, 0, sizeof(probe));
    probe.sa_sigaction = OnProbeFault;
    probe.sa_flags = SA_SIGINFO;
    sigemptyset(&probe.sa_mask);
    sigaction(SIGSEGV, &probe, &before);
    g_probeSyndrome = false;
    if (sigsetjmp(g_probeJump, 1) == 0) {
        (void)*static_cast<volatile const char*>(map);
    }
    sigaction(SIGSEGV, &before, nullptr);
    munmap(map, static_cast<size_t>(page));
    return g_probeSyndrome;
}
#endif

// Under QEL_SIM_CHECK=init a first access that is neither a known read nor a known write does not
// pass as clean: where the processor's syndrome says read, the launch fails as for any read; where
// the frame has none (qemu-user) and the runtime does not decode the instruction (an SVE load), the
// launch says that the check could not tell.
TEST_F(SimLaunch, InitCheckSaysWhenItCannotTellAReadFromAWrite)
{
#if defined(__aarch64__)
    if ((getauxval(AT_HWCAP) & HWCAP_SVE) == 0) {
        GTEST_SKIP() << "the processor has no SVE";
    }
    const bool syndrome = FaultFramesHoldASyndrome();
    Setting init({{"QEL_SIM_CHECK", "init"}});
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    void* ws = DeviceBuffer(2 * page);
    void* sink = DeviceBuffer(8);
    std::string reason;
    const rtError_t status = RunCapturing(Kernel("sve_load_from"), 1, {Address(ws) + page, Address(sink)}, &reason);
    if (!syndrome) {
        EXPECT_EQ(0, status) << reason;
        EXPECT_NE(reason.find("kernel sve_load_from: QEL_SIM_CHECK=init could not tell whether 1 first access to a "
                              "device page was a read or a write (the signal frames hold no fault syndrome, as under "
                              "qemu-user, and the runtime does not decode the instruction); each counts as a write, "
                              "so a read there of memory nothing wrote is not reported"),
                  std::string::npos)
            << reason;
    } else {
        EXPECT_EQ(QEL_SIM_ERROR_KERNEL_FAULT, status);
        EXPECT_NE(reason.find("before anything wrote it (QEL_SIM_CHECK=init)"), std::string::npos) << reason;
    }
    // The count is the launch's: the next one says nothing of it.
    EXPECT_EQ(0, RunCapturing(Kernel("load_from"), 1, {Address(ws) + page, Address(sink)}, &reason)) << reason;
    EXPECT_EQ(reason.find("could not tell"), std::string::npos) << reason;
    ExpectNextLaunchWorks();
#else
    GTEST_SKIP() << "x86-64's page fault error code always tells a read from a write";
#endif
}

}  // namespace
}  // namespace qel_sim_test

namespace qel_sim_test {
namespace {

// Under QEL_SIM_CHECK=order a kernel whose results depend on the order of its blocks fails, the same
// kernel with its SyncAll passes with the normal results, and float rounding is only a warning.
// Once the buffers are described, only outputs are results: a workspace whose contents follow the
// block order (a log, timings, tickets) is said, not failed; the same log as an output fails.
TEST_F(SimLaunch, OrderCheckFailsOnlyOnOutputsOnceBuffersAreDescribed)
{
    Setting order({{"QEL_SIM_CHECK", "order"}});
    struct Row {
        uint32_t role;
        rtError_t status;
        const char* reason;
    };
    // 40 bytes hold the counter and four entries. The counter ends at 4 in either order, so the
    // first difference is the entry at +8: block 0 logs first when ascending, block 3 when
    // descending. The two rows differ only in role, and that alone decides between a remark and a
    // failure.
    const Row rows[] = {
        {2, 0, "kernel log_order: workspace 0 (parameter 0, d1, 40 bytes declared) at +8 (ascending: 0x0, descending: "
               "0x3) differs with block order; it is not an output, so the launch passes (QEL_SIM_CHECK=order)"},
        {1, QEL_SIM_ERROR_KERNEL_ORDER, "kernel log_order: results depend on block order: output 0 (parameter 0, d2, "
                                        "40 bytes declared) at +8 (ascending: 0x0, descending: 0x3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.role);
        void* log = DeviceBuffer(40);
        // The counter is the kernel's index into the log and must start at zero.
        ASSERT_EQ(0, rtMemset(log, 40, 0, 40));
        ASSERT_EQ(0, qelSimDescribeBuffer(log, row.role, 0, 0, 40));
        std::string reason;
        EXPECT_EQ(row.status, RunCapturing(Kernel("log_order"), 4, {Address(log), 0}, &reason));
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
        // Freed so that the workspace is gone before the output row runs. The number is not used
        // again, which is why the second log is d2.
        ASSERT_EQ(0, rtFree(log));
    }
    ExpectNextLaunchWorks();
}

// With the outputs' element types and tolerances (QEL_SIM_OUTPUT_TYPES, which qel run sets from a
// case's expectations) an output is compared element by element: a difference within its tolerance
// is a warning, one beyond it fails and is said in elements with both values; a shuffled second
// run names its seed.
TEST_F(SimLaunch, OrderCheckComparesTypedOutputsInTheirElementsWithinTheirTolerance)
{
    struct Case {
        const char* name;
        const char* types;
        const char* schedule;
        const char* kernel;
        std::vector<uint64_t> extra;
        rtError_t status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"an integer sum that depends on the order", "0:uint64", "", "reduce", {0}, QEL_SIM_ERROR_KERNEL_ORDER,
         "kernel reduce: results depend on block order: output 0 (parameter 1, d2, 8 bytes declared) element 0 "
         "(ascending: 1, descending: 36) differs beyond rtol 0, atol 0 between running blocks in ascending and in "
         "descending order; is a SyncAll missing? (QEL_SIM_CHECK=order)"},  // d2: the first case's buffers
        {"within an absolute tolerance", "0:uint64:atol=40", "", "reduce", {0}, 0,
         "8 bytes declared) element 0 (ascending: 1, descending: 36) differs with block order only within the "
         "tolerance of its expectation (rtol 0, atol 40) (QEL_SIM_CHECK=order)"},
        {"a shuffled second run names its seed", "0:uint64", "shuffle:3", "reduce", {0}, QEL_SIM_ERROR_KERNEL_ORDER,
         "between running blocks in ascending and in the order of QEL_SIM_SCHEDULE=shuffle:3; is a SyncAll missing?"},
        {"float sums within a relative tolerance", "0:float32:rtol=1e-5", "", "float_sum", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting order({{"QEL_SIM_CHECK", "order"}, {"QEL_SIM_OUTPUT_TYPES", c.types}, {"QEL_SIM_SCHEDULE", c.schedule}});
        void* data = DeviceBuffer(8 * 8);
        void* result = DeviceBuffer(8);
        ASSERT_EQ(0, rtMemset(data, 64, 0, 64));
        ASSERT_EQ(0, rtMemset(result, 8, 0, 8));
        const bool floats = std::string(c.kernel) == "float_sum";
        // float_sum(sum) adds into one float32; reduce(data, sum, sync) sums eight uint64.
        ASSERT_EQ(0, qelSimDescribeBuffer(result, 1, 0, floats ? 0 : 1, floats ? 4 : 8));
        std::vector<uint64_t> slots = floats ? std::vector<uint64_t>{Address(result)}
                                             : std::vector<uint64_t>{Address(data), Address(result)};
        slots.insert(slots.end(), c.extra.begin(), c.extra.end());
        std::string reason;
        EXPECT_EQ(c.status, RunCapturing(Kernel(c.kernel), floats ? 64 : 8, slots, &reason));
        if (c.said[0] != '\0') {
            EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
        } else {
            // Rounding alone, if the two orders rounded apart: a warning within the tolerance.
            EXPECT_TRUE(reason.empty() || reason.find("only within the tolerance of its expectation (rtol 1e-05, atol 0)") !=
                                              std::string::npos)
                << reason;
        }
        ASSERT_EQ(0, rtFree(data));
        ASSERT_EQ(0, rtFree(result));
    }
    ExpectNextLaunchWorks();
}

// With no type set for an output, the element type its parameter declares in the kernel's signature
// is its type: compared exactly, for no tolerance is known, and said in elements; float rounding
// alone stays a warning, a type set for the output wins, and bytes stay bytes.
TEST_F(SimLaunch, OrderCheckTakesAnOutputsElementTypeFromTheKernelsSignature)
{
    struct Case {
        const char* name;
        const char* kernel;
        const char* types;
        uint32_t blocks;
        uint64_t bytes;
        rtError_t status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"float* is compared in float32 elements", "typed_last_writer", "", 8, 32, QEL_SIM_ERROR_KERNEL_ORDER,
         "32 bytes declared) element 0 (ascending: 7, descending: 0) and 7 more of its 8 float32 elements differ "
         "between running blocks in ascending and in descending order; is a SyncAll missing? (QEL_SIM_CHECK=order)"},
        {"a type set for the output wins", "typed_last_writer", "0:float32:atol=7", 8, 32, 0,
         "32 bytes declared) element 0 (ascending: 7, descending: 0) and 7 more of its 8 float32 elements differ with "
         "block order only within the tolerance of its expectation (rtol 0, atol 7) (QEL_SIM_CHECK=order)"},
        {"uint8_t* stays bytes", "bytes_last_writer", "", 8, 32, QEL_SIM_ERROR_KERNEL_ORDER,
         "32 bytes declared) at +0 (ascending: 0x7, descending: 0x0) differs between running blocks in ascending and "
         "in descending order"},
        {"float rounding alone is a warning", "typed_rounding_sum", "", 3, 4, 0,
         "float results differ with block order only in rounding, first output 0 (parameter 0, d"},
        {"float rounding is said in elements", "typed_rounding_sum", "", 3, 4, 0,
         "4 bytes declared) element 0 (ascending: 1, descending: 1.00000012) (QEL_SIM_CHECK=order)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting order({{"QEL_SIM_CHECK", "order"}, {"QEL_SIM_OUTPUT_TYPES", c.types}});
        void* out = DeviceBuffer(c.bytes);
        ASSERT_EQ(0, rtMemset(out, c.bytes, 0, c.bytes));
        ASSERT_EQ(0, qelSimDescribeBuffer(out, 1, 0, 0, c.bytes));
        std::vector<uint64_t> slots = {Address(out)};
        if (c.bytes == 32) {
            slots.push_back(std::string(c.kernel) == "bytes_last_writer" ? 32 : 8);
        }
        std::string reason;
        EXPECT_EQ(c.status, RunCapturing(Kernel(c.kernel), c.blocks, slots, &reason)) << reason;
        EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
        ASSERT_EQ(0, rtFree(out));
    }
    ExpectNextLaunchWorks();
}

// A launch that fails under QEL_SIM_CHECK=order leaves device memory as its ascending run left it,
// as a failed launch without the check leaves it as it ran.
TEST_F(SimLaunch, OrderCheckKeepsTheMemoryOfAFailedRun)
{
    Setting order({{"QEL_SIM_CHECK", "order"}});
    void* out = DeviceBuffer(4 * 8);
    ASSERT_EQ(0, rtMemset(out, 32, 0, 32));
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TRAP, RunCapturing(Kernel("write_then_trap"), 4, {Address(out), 2}, &reason));
    EXPECT_NE(reason.find("block asked to trap"), std::string::npos) << reason;
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), Words(out, 3));
    ExpectNextLaunchWorks();
}

// A buffer that only the descending run writes is compared with, and kept at, what the ascending
// run left of it: here what it held before the launch.
TEST_F(SimLaunch, OrderCheckComparesABufferOnlyTheDescendingRunWrites)
{
    Setting order({{"QEL_SIM_CHECK", "order"}});
    void* flags = DeviceBuffer(16);
    void* out = DeviceBuffer(8);
    ASSERT_EQ(0, rtMemset(flags, 16, 0, 16));
    ASSERT_EQ(0, rtMemset(out, 8, 0, 8));
    std::string reason;
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_ORDER, RunCapturing(Kernel("late_write"), 2, {Address(flags), Address(out)}, &reason));
    EXPECT_NE(reason.find("results depend on block order: d2 (8 bytes) at +0 (ascending: 0x0, descending: 0x7)"),
              std::string::npos)
        << reason;
    EXPECT_EQ(std::vector<uint64_t>{0}, Words(out, 1));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), Words(flags, 2));
    ExpectNextLaunchWorks();
}

// A buffer the ascending run wrote only in part: its other pages are the bytes from before the
// launch, not what the descending run writes there; with init's page states too.
TEST_F(SimLaunch, OrderCheckComparesThePagesOfABufferTheAscendingRunLeftAlone)
{
    for (const char* checks : {"order", "order,init", "order,init,bounds"}) {
        SCOPED_TRACE(checks);
        Setting order({{"QEL_SIM_CHECK", checks}});
        void* flags = DeviceBuffer(16);
        void* out = DeviceBuffer(3 * 4096);
        ASSERT_EQ(0, rtMemset(flags, 16, 0, 16));
        ASSERT_EQ(0, rtMemset(out, 3 * 4096, 0, 3 * 4096));
        std::string reason;
        EXPECT_EQ(QEL_SIM_ERROR_KERNEL_ORDER,
                  RunCapturing(Kernel("late_page"), 2, {Address(flags), Address(out), 3 * 4096 - 1}, &reason));
        EXPECT_NE(reason.find(" (12288 bytes) at +12287 (ascending: 0x0, "
                              "descending: 0x7)"),
                  std::string::npos)
            << reason;
        // The ascending run's memory is kept.
        std::vector<uint8_t> bytes(3 * 4096);
        ASSERT_EQ(0, rtMemcpy(bytes.data(), bytes.size(), out, bytes.size(), RT_MEMCPY_DEVICE_TO_HOST));
        EXPECT_EQ(1, bytes[0]);
        EXPECT_EQ(0, bytes[3 * 4096 - 1]);
        ASSERT_EQ(0, rtFree(flags));
        ASSERT_EQ(0, rtFree(out));
        ExpectNextLaunchWorks();
    }
}

TEST_F(SimLaunch, OrderCheckFindsResultsThatDependOnBlockOrder)
{
    Setting order({{"QEL_SIM_CHECK", "order"}});
    void* data = DeviceBuffer(8 * 8);
    void* result = DeviceBuffer(8);
    // The missing blocks' words must count as 0 in the sum, not as the fresh fill.
    ASSERT_EQ(0, rtMemset(data, 64, 0, 64));
    std::string reason;
    // Without the barrier, block 0 adds up what is there when it runs. Ascending it runs first and
    // sees just its own 1; descending it runs last and sees 1 + 2 + ... + 8 = 36, or 0x24. The
    // data array ends the same either way, so the difference is in d2.
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_ORDER,
              RunCapturing(Kernel("reduce"), 8, {Address(data), Address(result), 0}, &reason));
    EXPECT_NE(reason.find("kernel reduce: results depend on block order: d2 (8 bytes) at +0 (ascending: 0x1, "
                          "descending: 0x24) differs between running blocks in ascending and in descending order; is "
                          "a SyncAll missing? (QEL_SIM_CHECK=order)"),
              std::string::npos)
        << reason;
    // The ascending run's memory is kept.
    EXPECT_EQ(std::vector<uint64_t>{1}, Words(result, 1));
    // The last run left 1 to 8 in data. Without clearing, the sum would be 36 even if the barrier
    // did nothing.
    ASSERT_EQ(0, rtMemset(data, 64, 0, 64));
    EXPECT_EQ(0, RunCapturing(Kernel("reduce"), 8, {Address(data), Address(result), 1}, &reason)) << reason;
    EXPECT_EQ("", reason);
    EXPECT_EQ(std::vector<uint64_t>{36}, Words(result, 1));

    void* sum = DeviceBuffer(4);
    // Zero bits are the float 0.0, the starting value of the sum.
    ASSERT_EQ(0, rtMemset(sum, 4, 0, 4));
    EXPECT_EQ(0, RunCapturing(Kernel("float_sum"), 64, {Address(sum)}, &reason)) << reason;
    // Adding 1/3 to 1/66 in opposite orders may or may not round to the same float, so both
    // silence and the warning are accepted; the launch must pass in either case.
    EXPECT_TRUE(reason.empty() || reason.find("float results differ with block order only in rounding, first d3 (4 "
                                              "bytes) at +") != std::string::npos)
        << reason;
    ExpectNextLaunchWorks();
}

}  // namespace
}  // namespace qel_sim_test
