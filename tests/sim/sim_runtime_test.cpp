// The simulated device's runtime calls on their own: what each refuses, memory and its checks, the
// reset, the trace lines and QEL_SIM_FAIL.
#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

// Exercises the runtime calls directly, mostly checking four things: the returned status, the text
// on standard error, the trace file and the counters from qelSimGetCounts. The fixture selects
// device 0 before a test and resets it afterwards, so a body may leave buffers, streams and
// binaries behind. Trace and failure switches take effect only when Configure reloads them, so it
// has to run before the calls it should affect. Stream() caches its handle in stream_, and a test
// that destroys the stream or resets the device clears that field itself. Expected names such as
// d1 or h1 depend on the order of allocation within the test.
class SimRuntime : public SimDevice {
protected:
    // Calls `call` and returns its status; *said gets its standard error.
    rtError_t Capture(const std::function<rtError_t()>& call, std::string* said)
    {
        // Google Test allows one standard error capture at a time, so `call` must not start
        // another, and Capture cannot be used between a CaptureStderr and its GetCapturedStderr.
        testing::internal::CaptureStderr();
        rtError_t status = call();
        *said = testing::internal::GetCapturedStderr();
        return status;
    }

    // The test kernels with `size` bytes at `offset` of the ELF header replaced by `value`.
    std::vector<char> PatchedKernels(size_t offset, uint64_t value, size_t size)
    {
        // Works on a copy so that kernels_ stays loadable for later registrations. The first
        // `size` bytes of `value` are its low ones on a little-endian host: ET_EXEC (2) with size
        // 2 writes 02 00. Nothing checks the range, so `size` is at most 8 and offset + size must
        // lie inside the object.
        std::vector<char> bytes = kernels_;
        std::memcpy(bytes.data() + offset, &value, size);
        return bytes;
    }
};

#if defined(__x86_64__)
// A machine type that differs from the one the tests are built for: an x86-64 build gets AArch64,
// and other builds get x86-64. Patched into the header, it makes an otherwise intact object
// foreign.
constexpr uint16_t kOtherMachine = EM_AARCH64;
#else
constexpr uint16_t kOtherMachine = EM_X86_64;
#endif

TEST_F(SimRuntime, EachRefusalHasItsStatusAndAReason)
{
    // Function() passes this same pointer as the stub and as the device function name. Static
    // storage keeps it valid until TearDown has reset the device, after the body's locals are
    // gone.
    static const char kBlockIndex[] = "block_index";
    // This binary and the buffer `dev` below are the only live objects the test creates, which is
    // the baseline for the two counts at the end.
    void* handle = RegisterKernels();
    const void* stub = Function(handle, kBlockIndex);
    // The first device allocation since the reset, hence the d1 in the expected reasons. Its 64
    // bytes set the edge cases below: 65 bytes from the start, or 16 bytes from offset 56 (56 + 16
    // = 72), run past the end.
    void* dev = DeviceBuffer(64);
    std::vector<char> host(128);
    // Only 24 bytes exist here, yet one row passes an argument size of 129 * 8 = 1032. The size
    // therefore has to be refused before the slots are read.
    uint64_t slots[3] = {Address(dev), 0, 0};
    // Serves twice: as the output slot of registrations and allocations that must fail, and
    // through its own address &out as a handle or stream that no call ever returned.
    void* out = nullptr;
    struct Case {
        const char* name;
        std::function<rtError_t()> call;
        rtError_t status;
        const char* reason;
    };
    // The lambdas hold references and run later, in table order, against the same device. A row
    // that released `dev` or `handle`, or that succeeded by mistake, would upset the rows after it
    // and the final counts.
    const std::vector<Case> cases = {
        {"unknown magic",
         [&] { return RegisterBytes(kernels_, &out, 0x12345678u); }, QEL_SIM_ERROR_BAD_MAGIC,
         "unknown binary magic 0x12345678"},
        {"not ELF", [&] { return RegisterBytes(std::vector<char>(200, 'x'), &out); }, QEL_SIM_ERROR_BAD_BINARY,
         "not an ELF file"},
        {"shorter than an ELF header", [&] { return RegisterBytes(std::vector<char>(kernels_.begin(), kernels_.begin() + 40), &out); },
         QEL_SIM_ERROR_BAD_BINARY, "shorter than an ELF header"},
        {"32-bit ELF", [&] { return RegisterBytes(PatchedKernels(EI_CLASS, ELFCLASS32, 1), &out); },
         QEL_SIM_ERROR_BAD_BINARY, "not a 64-bit little-endian ELF"},
        {"executable, not shared object",
         [&] { return RegisterBytes(PatchedKernels(offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2), &out); },
         QEL_SIM_ERROR_BAD_BINARY, "not an ELF shared object"},
        {"wrong machine",
         [&] { return RegisterBytes(PatchedKernels(offsetof(Elf64_Ehdr, e_machine), kOtherMachine, 2), &out); },
         QEL_SIM_ERROR_BAD_BINARY, "built for ELF machine"},
        {"program headers outside the bytes",
         [&] { return RegisterBytes(PatchedKernels(offsetof(Elf64_Ehdr, e_phoff), 1ull << 40, 8), &out); },
         QEL_SIM_ERROR_BAD_BINARY, "program headers lie outside"},
        {"zero length",
         [&] {
             // The data pointer is good here and only the length is zero, so the row cannot pass
             // because of the null check that the next row is for.
             rtDevBinary_t bin{RT_DEV_BINARY_MAGIC_ELF_AIVEC, 0, kernels_.data(), 0};
             return rtDevBinaryRegister(&bin, &out);
         },
         QEL_SIM_ERROR_INVALID_VALUE, "an object of 0 bytes"},
        {"null data",
         [&] {
             // The reverse of the row above: a plausible length of 100 with no data behind it,
             // which must be refused before a byte is read.
             rtDevBinary_t bin{RT_DEV_BINARY_MAGIC_ELF_AIVEC, 0, nullptr, 100};
             return rtDevBinaryRegister(&bin, &out);
         },
         QEL_SIM_ERROR_INVALID_VALUE, "null binary record"},
        {"unknown function", [&] { return rtFunctionRegister(handle, "x", "x", "no_such_kernel", 0); },
         QEL_SIM_ERROR_UNKNOWN_FUNCTION, "no function 'no_such_kernel'"},
        {"a library's function", [&] { return rtFunctionRegister(handle, "m", "m", "memcpy", 0); },
         QEL_SIM_ERROR_UNKNOWN_FUNCTION, "defines no function 'memcpy'"},
        {"a data symbol", [&] { return rtFunctionRegister(handle, "n", "n", "not_a_function", 0); },
         QEL_SIM_ERROR_UNKNOWN_FUNCTION, "is not a function"},
        {"unknown binary handle", [&] { return rtFunctionRegister(&out, "x", "x", kBlockIndex, 0); },
         QEL_SIM_ERROR_UNKNOWN_HANDLE, "unknown handle"},
        {"zero blocks", [&] { return rtKernelLaunch(stub, 0, slots, 8, nullptr, Stream()); },
         QEL_SIM_ERROR_BAD_LAUNCH, "0 blocks"},
        {"argument size not a multiple of 8", [&] { return rtKernelLaunch(stub, 1, slots, 12, nullptr, Stream()); },
         QEL_SIM_ERROR_BAD_LAUNCH, "argument block of 12 bytes"},
        {"argument size above 128 slots",
         [&] { return rtKernelLaunch(stub, 1, slots, 129 * 8, nullptr, Stream()); }, QEL_SIM_ERROR_BAD_LAUNCH,
         "argument block of 1032 bytes"},
        {"unregistered stub", [&] { return rtKernelLaunch("other", 1, slots, 8, nullptr, Stream()); },
         QEL_SIM_ERROR_UNKNOWN_STUB, "not registered"},
        {"unknown stream at launch", [&] { return rtKernelLaunch(stub, 1, slots, 8, nullptr, &out); },
         QEL_SIM_ERROR_UNKNOWN_STREAM, "unknown stream"},
        {"null stream at launch", [&] { return rtKernelLaunch(stub, 1, slots, 8, nullptr, nullptr); },
         QEL_SIM_ERROR_UNKNOWN_STREAM, "null stream"},
        {"unknown stream at sync", [&] { return rtStreamSynchronize(&out); }, QEL_SIM_ERROR_UNKNOWN_STREAM,
         "unknown stream"},
        {"copy past a live allocation's end",
         [&] { return rtMemcpy(dev, 65, host.data(), 65, RT_MEMCPY_HOST_TO_DEVICE); }, QEL_SIM_ERROR_BAD_ADDRESS,
         "65 bytes at d1 run past the end of d1 (64 bytes)"},
        {"copy from inside an allocation past its end",
         [&] { return rtMemcpy(host.data(), 16, static_cast<char*>(dev) + 56, 16, RT_MEMCPY_DEVICE_TO_HOST); },
         QEL_SIM_ERROR_BAD_ADDRESS, "16 bytes at d1+56 run past the end"},
        {"copy to memory the device never handed out",
         [&] { return rtMemcpy(host.data() + 64, 8, host.data(), 8, RT_MEMCPY_HOST_TO_DEVICE); },
         QEL_SIM_ERROR_BAD_ADDRESS, "? is not inside a live device allocation"},
        {"copy with count above capacity", [&] { return rtMemcpy(dev, 8, host.data(), 16, RT_MEMCPY_HOST_TO_DEVICE); },
         QEL_SIM_ERROR_INVALID_VALUE, "count 16 is above the capacity 8"},
        {"copy of an unknown kind", [&] { return rtMemcpy(dev, 8, host.data(), 8, static_cast<rtMemcpyKind_t>(3)); },
         QEL_SIM_ERROR_INVALID_VALUE, "unknown copy kind 3"},
        {"copy device to device", [&] { return rtMemcpy(dev, 8, dev, 8, RT_MEMCPY_HOST_TO_DEVICE); },
         QEL_SIM_ERROR_BAD_ADDRESS, "d1 is device memory"},
        {"memset past the end", [&] { return rtMemset(static_cast<char*>(dev) + 1, 64, 0, 64); },
         QEL_SIM_ERROR_BAD_ADDRESS, "run past the end of d1"},
        {"free of an address inside an allocation", [&] { return rtFree(static_cast<char*>(dev) + 8); },
         QEL_SIM_ERROR_BAD_ADDRESS, "d1+8 is inside an allocation"},
        {"free of host memory as device memory", [&] { return rtFreeHost(dev); }, QEL_SIM_ERROR_BAD_ADDRESS,
         "d1 is device memory"},
        {"null pointer slot", [&] { return rtMalloc(nullptr, 8, RT_MEMORY_HBM, 57); }, QEL_SIM_ERROR_INVALID_VALUE,
         "pointer slot is null"},
        {"more than the device holds", [&] { return rtMalloc(&out, 1ull << 40, RT_MEMORY_HBM, 57); },
         QEL_SIM_ERROR_OUT_OF_MEMORY, "cannot allocate 1099511627776 bytes"},
        {"a device that does not exist", [&] { return rtSetDevice(1); }, QEL_SIM_ERROR_INVALID_DEVICE,
         "device 1 does not exist"},
        {"unregistering an unknown handle", [&] { return rtDevBinaryUnRegister(&out); },
         QEL_SIM_ERROR_UNKNOWN_HANDLE, "unknown handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        EXPECT_EQ(c.status, Capture(c.call, &said));
        // Only a fragment of the message is compared, so wording around it may change. The
        // fragment still tells apart refusals that share a status, such as the several
        // QEL_SIM_ERROR_BAD_BINARY rows.
        EXPECT_NE(std::string::npos, said.find(c.reason)) << said;
        // rfind with position 0 can match only at the start, so this is a prefix test: it gives 0
        // when the message opens with the tool name and a runtime call, and npos otherwise.
        EXPECT_EQ(0, said.rfind("qel_sim: rt", 0)) << said;
        // Exactly one newline means one refusal produces one line, with no second message from a
        // deeper check.
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
    }
    // Read after the whole table has run, so one leaked or wrongly released object in any row
    // shows up here, though not which row caused it.
    QelSimCounts counts;
    qelSimGetCounts(&counts);
    EXPECT_EQ(1u, counts.liveBinaries) << "a refused registration must load nothing";
    EXPECT_EQ(1u, counts.liveDeviceAllocs) << "a refused allocation or free must change nothing";
}

TEST_F(SimRuntime, CallsBeforeTheDeviceIsSelectedAreRefused)
{
    // Undoes the rtSetDevice(0) of SetUp. TearDown resets once more and ignores the status, so the
    // test need not select the device again.
    ASSERT_EQ(0, rtDeviceReset(0));
    void* p = nullptr;
    std::string said;
    EXPECT_EQ(QEL_SIM_ERROR_NO_DEVICE, Capture([&] { return rtMalloc(&p, 8, RT_MEMORY_HBM, 57); }, &said));
    EXPECT_NE(std::string::npos, said.find("call rtSetDevice(0) first")) << said;
    // The output pointer keeps its initial null, so a caller that frees it during cleanup passes
    // null and not a stray address.
    EXPECT_EQ(nullptr, p);
}

TEST_F(SimRuntime, CopiesRoundTripThroughDeviceMemory)
{
    void* dev = DeviceBuffer(32);
    std::vector<uint8_t> in(32);
    for (size_t i = 0; i < in.size(); ++i) {
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218. The values fit a byte, differ from one
        // another and are never 0, so a shifted copy shows, and a zero read back can only come
        // from the memset.
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(0, rtMemcpy(dev, 32, in.data(), 32, RT_MEMCPY_HOST_TO_DEVICE));
    // Clears bytes 8 to 15 through an address inside the allocation. The capacity of 8 counts from
    // that address, not from the start of the buffer.
    ASSERT_EQ(0, rtMemset(static_cast<char*>(dev) + 8, 8, 0, 8));
    std::vector<uint8_t> back(32);
    ASSERT_EQ(0, rtMemcpy(back.data(), 32, dev, 32, RT_MEMCPY_DEVICE_TO_HOST));
    // Applies the same change to the host copy, so the comparison also proves that the bytes on
    // both sides of the cleared range were left alone.
    std::fill(in.begin() + 8, in.begin() + 16, 0);
    EXPECT_EQ(in, back);
}

// Copies and fills of 2 MiB or more go through the device memory file instead of the host's
// mapping: the bytes are the same, wherever a copy starts and ends, and the host's own pointer to
// the device memory sees them too (the pages are the same).
TEST_F(SimRuntime, LargeCopiesAndFillsGiveTheSameBytes)
{
    constexpr size_t kBytes = (7u << 20) + 100;
    constexpr size_t kAt = 4096 + 8;
    constexpr size_t kCount = 5u << 19;  // 2.5 MiB: the rest of the buffer, 4.5 MiB, is filled first
    char* fresh = static_cast<char*>(DeviceBuffer(kBytes));
    char* part = static_cast<char*>(DeviceBuffer(kBytes));
    std::vector<uint8_t> in(kBytes);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    std::vector<uint8_t> back(kBytes);
    ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, fresh, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
    EXPECT_TRUE(back == std::vector<uint8_t>(kBytes, 0xA5)) << "fresh device memory reads as 0xA5";

    ASSERT_EQ(0, rtMemcpy(part + kAt, kCount, in.data(), kCount, RT_MEMCPY_HOST_TO_DEVICE));
    ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, part, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
    std::vector<uint8_t> expected(kBytes, 0xA5);
    std::copy(in.begin(), in.begin() + kCount, expected.begin() + kAt);
    EXPECT_TRUE(back == expected) << "a copy into part of a fresh buffer";

    ASSERT_EQ(0, rtMemcpy(fresh, kBytes, in.data(), kBytes, RT_MEMCPY_HOST_TO_DEVICE));
    ASSERT_EQ(0, rtMemset(fresh + 100, 3u << 20, 7, 3u << 20));
    ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, fresh, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
    expected = in;
    std::fill(expected.begin() + 100, expected.begin() + 100 + (3u << 20), 7);
    EXPECT_TRUE(back == expected) << "a whole copy, then a memset over part of it";
    EXPECT_EQ(0, std::memcmp(fresh, expected.data(), kBytes)) << "the host's view of the device memory";
    EXPECT_EQ(0, rtFree(fresh));
    EXPECT_EQ(0, rtFree(part));
}

// A large buffer's pages leave the device memory file after its rtFree returns: buffers allocated
// right after it, which take its place in the arena, keep what is written into them and read as
// fresh memory where nothing was.
TEST_F(SimRuntime, BuffersAllocatedRightAfterALargeFreeKeepTheirBytes)
{
    constexpr size_t kBytes = 96u << 20;
    constexpr size_t kCount = 40u << 20;
    std::vector<uint8_t> in(kBytes);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 131 + (i >> 12) + 1);
    }
    std::vector<uint8_t> back(kBytes);
    for (int round = 0; round < 3; ++round) {
        char* old = static_cast<char*>(DeviceBuffer(kBytes));
        ASSERT_EQ(0, rtMemcpy(old, kBytes, in.data(), kBytes, RT_MEMCPY_HOST_TO_DEVICE));
        ASSERT_EQ(0, rtFree(old));
        char* next = static_cast<char*>(DeviceBuffer(kBytes));
        ASSERT_EQ(0, rtMemcpy(next, kCount, in.data() + 7, kCount, RT_MEMCPY_HOST_TO_DEVICE));
        ASSERT_EQ(0, rtMemcpy(back.data(), kBytes, next, kBytes, RT_MEMCPY_DEVICE_TO_HOST));
        std::vector<uint8_t> expected(kBytes, 0xA5);
        std::copy(in.begin() + 7, in.begin() + 7 + kCount, expected.begin());
        EXPECT_TRUE(back == expected) << "round " << round << ": first difference at "
                                      << std::mismatch(back.begin(), back.end(), expected.begin()).first - back.begin();
        ASSERT_EQ(0, rtFree(next));
    }
}

// Through the memory file a host buffer that cannot be read or written fails the copy instead of
// ending the process.
TEST_F(SimRuntime, LargeCopyWithAHostBufferItCannotUseFails)
{
    constexpr size_t kBytes = 3u << 20;
    void* dev = DeviceBuffer(kBytes);
    void* unreadable = mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* readOnly = mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    ASSERT_NE(MAP_FAILED, readOnly);
    std::string said;
    EXPECT_EQ(QEL_SIM_ERROR_BAD_ADDRESS,
              Capture([&] { return rtMemcpy(dev, kBytes, unreadable, kBytes, RT_MEMCPY_HOST_TO_DEVICE); }, &said));
    EXPECT_NE(std::string::npos, said.find("the host's bytes at ? cannot be read")) << said;
    EXPECT_EQ(QEL_SIM_ERROR_BAD_ADDRESS,
              Capture([&] { return rtMemcpy(readOnly, kBytes, dev, kBytes, RT_MEMCPY_DEVICE_TO_HOST); }, &said));
    EXPECT_NE(std::string::npos, said.find("the host's bytes at ? cannot be written")) << said;
    munmap(unreadable, kBytes);
    munmap(readOnly, kBytes);
    EXPECT_EQ(0, rtFree(dev));
}

TEST_F(SimRuntime, ZeroByteAllocationsAreDistinctAndNotNull)
{
    void* a = DeviceBuffer(0);
    void* b = DeviceBuffer(0);
    void* h = HostBuffer(0);
    EXPECT_NE(nullptr, a);
    // Two live empty buffers need different addresses, otherwise the two rtFree calls below could
    // not tell them apart.
    EXPECT_NE(a, b);
    EXPECT_NE(nullptr, h);
    // A copy of nothing into a capacity of 0 is accepted: count equals capacity, and neither
    // address has to have a readable byte.
    EXPECT_EQ(0, rtMemcpy(a, 0, h, 0, RT_MEMCPY_HOST_TO_DEVICE));
    EXPECT_EQ(0, rtFree(a));
    EXPECT_EQ(0, rtFree(b));
    EXPECT_EQ(0, rtFreeHost(h));
}

TEST_F(SimRuntime, AFullDeviceArenaIsSaidOnceAndAllocationsStillWork)
{
    // Far more small allocations than the arena has room for with its gaps between them.
    constexpr int kCount = 4000;
    // The payload is just 4000 * 64 = 256,000 bytes. It is the number of allocations, with the
    // gaps between them, that uses up the arena.
    std::vector<void*> buffers(kCount, nullptr);
    // One capture spans the whole loop, because a message repeated by a later allocation would be
    // missed if the calls were captured singly.
    testing::internal::CaptureStderr();
    int refused = 0;
    for (void*& p : buffers) {
        // Failures are tallied and checked once after the loop, so a broken fallback gives one
        // failed expectation and not thousands.
        refused += rtMalloc(&p, 64, RT_MEMORY_HBM, 57) != 0 ? 1 : 0;
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, refused);
    const std::string line = "the device arena has no room left";
    size_t first = said.find(line);
    EXPECT_NE(std::string::npos, first) << said;
    // The second search starts one past the first hit. If there was no hit, npos + 1 wraps to 0
    // and the search again finds nothing, so only the expectation above fails.
    EXPECT_EQ(std::string::npos, said.find(line, first + 1)) << "said once, not per allocation: " << said;
    // The buffers handed out after the arena filled up are released through the same rtFree as the
    // earlier ones.
    for (void* p : buffers) {
        EXPECT_EQ(0, rtFree(p));
    }
}

TEST_F(SimRuntime, HostWritePastAHostBufferIsReportedAtItsFree)
{
    char* h = static_cast<char*>(HostBuffer(10));
    // Valid indexes are 0 to 9, so this touches the first byte after the buffer. The write itself
    // goes unnoticed; the damage comes to light when the buffer is freed.
    h[10] = 1;
    std::string said;
    // The error does not mean that the buffer is still held: it has been released, as the count
    // below shows, so a caller must not free it again.
    EXPECT_EQ(QEL_SIM_ERROR_GUARD_DAMAGED, Capture([&] { return rtFreeHost(h); }, &said));
    EXPECT_NE(std::string::npos, said.find("past the end of h1 (10 bytes)")) << said;
    QelSimCounts counts;
    qelSimGetCounts(&counts);
    EXPECT_EQ(0u, counts.liveHostAllocs) << "the buffer is returned all the same";
}

TEST_F(SimRuntime, ReleasingNullIsAQuietNoOp)
{
    // What the cleanup of a run that failed early passes: a device buffer that was never filled, the
    // handle of a kernel that was never registered.
    const struct {
        const char* name;
        std::function<rtError_t()> call;
    } cases[] = {
        {"rtFree", [] { return rtFree(nullptr); }},
        {"rtDevBinaryUnRegister", [] { return rtDevBinaryUnRegister(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string said;
        EXPECT_EQ(0, Capture(c.call, &said));
        EXPECT_EQ("", said);
    }
}

TEST_F(SimRuntime, ResetReturnsWhatIsLeftAndRestartsTheNames)
{
    TempDir dir;
    std::string trace = dir.File("trace");
    // Tracing starts here, after SetUp has already selected the device, and before the objects
    // that the reset has to report.
    Configure(trace.c_str(), nullptr);
    // From here on two device buffers, one host buffer, one binary and one stream are left
    // unreleased on purpose. They are the figures expected in the message, the counters and the
    // trace line.
    DeviceBuffer(16);
    DeviceBuffer(16);
    HostBuffer(16);
    RegisterKernels();
    rtStream_t stream = Stream();
    std::string said;
    // Leftovers are reported but are no error: the reset still returns 0.
    EXPECT_EQ(0, Capture([] { return rtDeviceReset(0); }, &said));
    EXPECT_NE(std::string::npos, said.find("2 device and 1 host allocations, 1 streams, 1 binaries")) << said;
    QelSimCounts counts;
    qelSimGetCounts(&counts);
    EXPECT_EQ(0u, counts.liveDeviceAllocs + counts.liveHostAllocs + counts.liveStreams + counts.liveBinaries);
    EXPECT_EQ(2u, counts.lastResetLeakedDevice);
    EXPECT_EQ(1u, counts.lastResetLeakedHost);
    EXPECT_EQ(QEL_SIM_ERROR_UNKNOWN_STREAM, rtStreamDestroy(stream)) << "a stream does not outlive the reset";
    // The fixture still caches the old handle. Without this, a later Stream() would return a
    // stream that the reset has already destroyed.
    stream_ = nullptr;
    // A reset also deselects the device, so the next allocation would be refused without this
    // call.
    ASSERT_EQ(0, rtSetDevice(0));
    // Size 8 sets this trace line apart from the two earlier ones of size 16. Had numbering gone
    // on, the buffer would be d3; the expected d1 shows that it restarted.
    DeviceBuffer(8);
    std::string text = ReadText(trace);
    EXPECT_NE(std::string::npos,
              text.find("rtDeviceReset device=0 -> 0 leakedStreams=1 leakedBinaries=1 leakedDevice=2 leakedHost=1\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("rtMalloc size=8 type=2 moduleId=57 -> 0 ptr=d1\n"))
        << "names restart after the reset:\n"
        << text;
}

TEST_F(SimRuntime, TraceShowsEveryCallWithNamedPointers)
{
    TempDir dir;
    std::string trace = dir.File("trace");
    // SetUp has already called rtSetDevice, so the trace opens with the first allocation below.
    Configure(trace.c_str(), nullptr);
    static const char kName[] = "block_index";
    void* dev = DeviceBuffer(48);
    void* host = HostBuffer(48);
    ASSERT_EQ(0, rtMemcpy(dev, 48, host, 48, RT_MEMCPY_HOST_TO_DEVICE));
    ASSERT_EQ(0, rtMemset(dev, 48, 0, 48));
    uint64_t control = 0;
    uint32_t controlBytes = 0;
    ASSERT_EQ(0, rtGetC2cCtrlAddr(&control, &controlBytes));
    void* handle = RegisterKernels();
    ASSERT_EQ(0, rtFunctionRegister(handle, kName, kName, kName, 0));
    // The int32 -2 and the half 1.5 packed into one slot.
    uint64_t packed = 0;
    // On a little-endian host -2 is stored as fe ff ff ff and the half as 00 3e, and the last two
    // bytes stay 0. The trace prints the slot in memory order, hence feffffff003e0000 in the
    // expected text.
    int32_t minusTwo = -2;
    uint16_t oneAndHalf = 0x3E00;
    std::memcpy(&packed, &minusTwo, 4);
    std::memcpy(reinterpret_cast<char*>(&packed) + 4, &oneAndHalf, 2);
    // One slot for each way an argument is shown: the start of a buffer (d1), an address inside it
    // (d1+8), the control area (c2c) and a plain value in hex. Four slots of 8 bytes make the
    // argsSize of 32.
    std::vector<uint64_t> slots{Address(dev), Address(dev) + 8, control, packed};
    // The first Stream() call creates the stream while the arguments are evaluated, so
    // rtStreamCreate is traced before rtKernelLaunch.
    ASSERT_EQ(0, rtKernelLaunch(kName, 6, slots.data(), 32, nullptr, Stream()));
    ASSERT_EQ(0, rtStreamSynchronize(Stream()));
    // Ordinary memory that the runtime did not hand out, so the trace can only show its address as
    // "?".
    std::vector<char> back(48);
    ASSERT_EQ(0, rtMemcpy(back.data(), 48, dev, 48, RT_MEMCPY_DEVICE_TO_HOST));
    ASSERT_EQ(0, rtStreamDestroy(Stream()));
    stream_ = nullptr;
    // Everything is released by hand from here on, so that the final reset line reports four
    // zeros.
    ASSERT_EQ(0, rtDevBinaryUnRegister(handle));
    ASSERT_EQ(0, rtFree(dev));
    ASSERT_EQ(0, rtFreeHost(host));
    ASSERT_EQ(0, rtSetTSDevice(1));
    ASSERT_EQ(0, rtDeviceReset(0));
    std::string magic = "0x41415246";
    // Taken from the object that was loaded, so rebuilding the test kernels with another size does
    // not break the expected text.
    std::string length = std::to_string(kernels_.size());
    // Compares the complete file, so an added, missing or reordered line fails. A runtime call
    // added to this test needs its own line here in the right place.
    EXPECT_EQ("rtMalloc size=48 type=2 moduleId=57 -> 0 ptr=d1\n"
              "rtMallocHost size=48 moduleId=57 -> 0 ptr=h1\n"
              "rtMemcpy dst=d1 destMax=48 src=h1 count=48 kind=h2d -> 0\n"
              "rtMemset dst=d1 destMax=48 value=0 count=48 -> 0\n"
              "rtGetC2cCtrlAddr -> 0 addr=c2c len=4096\n"
              "rtDevBinaryRegister magic=" + magic + " version=0 length=" + length + " -> 0 handle=b1\n"
              "rtFunctionRegister handle=b1 stubName=block_index devFunc=block_index funcMode=0 -> 0\n"
              "rtStreamCreate priority=0 -> 0 stream=s1\n"
              "rtKernelLaunch stub=block_index blockDim=6 args=d1,d1+8,c2c,feffffff003e0000 argsSize=32 "
              "smDesc=null stream=s1 -> 0\n"
              "rtStreamSynchronize stream=s1 -> 0 launches=1\n"
              "rtMemcpy dst=? destMax=48 src=d1 count=48 kind=d2h -> 0\n"
              "rtStreamDestroy stream=s1 -> 0 dropped=0\n"
              "rtDevBinaryUnRegister handle=b1 -> 0\n"
              "rtFree ptr=d1 -> 0\n"
              "rtFreeHost ptr=h1 -> 0\n"
              "rtSetTSDevice tsId=1 -> 0\n"
              "rtDeviceReset device=0 -> 0 leakedStreams=0 leakedBinaries=0 leakedDevice=0 leakedHost=0\n",
              ReadText(trace));
}

TEST_F(SimRuntime, FailInjectionFailsExactlyTheNthCallAndLeavesItsOutputAlone)
{
    TempDir dir;
    std::string trace = dir.File("trace");
    // An entry is a call name, which call of it fails, and optionally the status. Here the second
    // rtMalloc fails with the default status, the first rtMemcpy with -9 and the first
    // rtStreamCreate with 4242.
    Configure(trace.c_str(), "rtMalloc:2,rtMemcpy:1:-9,rtStreamCreate:1:4242");
    void* first = nullptr;
    // A recognisable non-null value: if the failing call stored anything in the slot, even null,
    // the comparison below would notice.
    void* second = reinterpret_cast<void*>(0x1234);
    void* third = nullptr;
    EXPECT_EQ(0, rtMalloc(&first, 8, RT_MEMORY_HBM, 57));
    EXPECT_EQ(QEL_SIM_ERROR_INJECTED, rtMalloc(&second, 8, RT_MEMORY_HBM, 57));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), second);
    // The call after the failing one works again. It is traced as d2, so the failed allocation
    // used up no name.
    EXPECT_EQ(0, rtMalloc(&third, 8, RT_MEMORY_HBM, 57));
    uint64_t word = 0;
    EXPECT_EQ(-9, rtMemcpy(first, 8, &word, 8, RT_MEMCPY_HOST_TO_DEVICE));
    EXPECT_EQ(0, rtMemcpy(first, 8, &word, 8, RT_MEMCPY_HOST_TO_DEVICE));
    rtStream_t stream = nullptr;
    // Called directly, since the fixture's Stream() expects success and would itself record a
    // failure.
    EXPECT_EQ(4242, rtStreamCreate(&stream, 0));
    EXPECT_EQ(nullptr, stream);
    QelSimCounts counts;
    qelSimGetCounts(&counts);
    EXPECT_EQ(2u, counts.liveDeviceAllocs);
    EXPECT_EQ(0u, counts.liveStreams);
    std::string text = ReadText(trace);
    // Both lines are searched as one string, which proves that they follow each other with nothing
    // traced in between.
    EXPECT_NE(std::string::npos, text.find("rtMalloc size=8 type=2 moduleId=57 -> 107000 injected=1\n"
                                           "rtMalloc size=8 type=2 moduleId=57 -> 0 ptr=d2\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("kind=h2d -> -9 injected=1\n")) << text;
}

TEST_F(SimRuntime, LastFailureIsTheReasonOfTheLastCallOnThisThread)
{
    Configure(nullptr, "rtMalloc:2,rtMalloc:3:107004");
    void* p = nullptr;
    std::string said;
    EXPECT_EQ(QEL_SIM_ERROR_BAD_ADDRESS, Capture([] { return rtFree(reinterpret_cast<void*>(0x10)); }, &said));
    EXPECT_NE(said.find(std::string("qel_sim: rtFree: ") + qelSimLastFailure()), std::string::npos) << said;
    EXPECT_STRNE("", qelSimLastFailure());
    EXPECT_EQ(0, rtMalloc(&p, 8, RT_MEMORY_HBM, 57));
    EXPECT_STREQ("", qelSimLastFailure());
    EXPECT_EQ(QEL_SIM_ERROR_INJECTED, rtMalloc(&p, 8, RT_MEMORY_HBM, 57));
    EXPECT_STREQ("injected by QEL_SIM_FAIL=rtMalloc:2", qelSimLastFailure());
    EXPECT_EQ(QEL_SIM_ERROR_OUT_OF_MEMORY, rtMalloc(&p, 8, RT_MEMORY_HBM, 57));
    EXPECT_STREQ("injected by QEL_SIM_FAIL=rtMalloc:3:107004", qelSimLastFailure());
    // Another thread has its own.
    std::string other = "unset";
    std::thread([&] { other = qelSimLastFailure(); }).join();
    EXPECT_EQ("", other);
}

TEST_F(SimRuntime, StatusNamesAreTheConstantsWithoutTheirPrefix)
{
    EXPECT_STREQ("KERNEL_FAULT", qelSimStatusName(QEL_SIM_ERROR_KERNEL_FAULT));
    EXPECT_STREQ("INJECTED", qelSimStatusName(QEL_SIM_ERROR_INJECTED));
    EXPECT_STREQ("DEVICE_LOST", qelSimStatusName(QEL_SIM_ERROR_DEVICE_LOST));
    EXPECT_EQ(nullptr, qelSimStatusName(0));
    EXPECT_EQ(nullptr, qelSimStatusName(-9));
}

TEST_F(SimRuntime, ReloadRestartsTheCallCounters)
{
    Configure(nullptr, "rtMallocHost:1");
    void* p = nullptr;
    EXPECT_EQ(QEL_SIM_ERROR_INJECTED, rtMallocHost(&p, 8, 57));
    EXPECT_EQ(0, rtMallocHost(&p, 8, 57));
    // The environment is unchanged, so the same entry is loaded again and counting starts over. If
    // the counter had carried on, the next call would be the third and would succeed.
    qelSimReloadConfig();
    EXPECT_EQ(QEL_SIM_ERROR_INJECTED, rtMallocHost(&p, 8, 57));
}

TEST_F(SimRuntime, MalformedFailEntriesAreIgnoredWithAWarning)
{
    // Capturing starts before Configure because the warnings are written while the switches are
    // loaded, not when a call is made.
    testing::internal::CaptureStderr();
    Configure(nullptr, "rtMalloc,rtNoSuchCall:1,rtMalloc:0,rtMalloc:1:0,rtMalloc:x,rtFree:1:2:3,rtMemset:1");
    std::string said = testing::internal::GetCapturedStderr();
    // Six of the seven entries are bad and give one line each: no call number, an unknown name,
    // call number 0, a failure status of 0, a number that is not one, and a field too many.
    EXPECT_EQ(6, std::count(said.begin(), said.end(), '\n')) << said;
    EXPECT_NE(std::string::npos, said.find("no runtime call is named 'rtNoSuchCall'")) << said;
    void* p = nullptr;
    // Four of the bad entries name rtMalloc, and none of them may make it fail.
    EXPECT_EQ(0, rtMalloc(&p, 8, RT_MEMORY_HBM, 57));
    EXPECT_EQ(QEL_SIM_ERROR_INJECTED, rtMemset(p, 8, 0, 8)) << "the valid entry still applies";
}

TEST_F(SimRuntime, TraceToStandardErrorWithDash)
{
    testing::internal::CaptureStderr();
    Configure("-", nullptr);
    // The device is already selected by SetUp; selecting it again succeeds. The exact comparison
    // below also shows that loading the switches wrote nothing of its own.
    EXPECT_EQ(0, rtSetDevice(0));
    EXPECT_EQ("rtSetDevice device=0 -> 0\n", testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace qel_sim_test
