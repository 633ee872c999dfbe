// The SDK's atomics and clock in kernels on the simulated device, where every block runs on its own
// thread at the same time: 64 blocks on one set of bins, on one sum, on one claim.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <qel_sim/kernel.h>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

constexpr uint32_t kBlocks = 64;

class SdkLaunch : public SimDevice {
protected:
    void SetUp() override
    {
        // Some of these kernels depend on the order of the blocks on purpose (who wins a claim), so
        // they run in the device's default mode whatever the caller's environment asks for.
        for (const char* name : {"QEL_SIM_CHECK", "QEL_SIM_SCHEDULE", "QEL_SIM_BLOCKS"}) {
            const char* value = getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
            unsetenv(name);
        }
        SimDevice::SetUp();
        handle_ = RegisterKernels();
    }

    void TearDown() override
    {
        SimDevice::TearDown();
        for (const Saved& s : saved_) {
            if (s.set) {
                setenv(s.name, s.value.c_str(), 1);
            } else {
                unsetenv(s.name);
            }
        }
    }

    const void* Kernel(const char* name) { return Function(handle_, name); }

    template <class T>
    void* Upload(const std::vector<T>& values)
    {
        void* device = DeviceBuffer(values.size() * sizeof(T));
        EXPECT_EQ(0, rtMemcpy(device, values.size() * sizeof(T), values.data(), values.size() * sizeof(T),
                              RT_MEMCPY_HOST_TO_DEVICE));
        return device;
    }

    template <class T>
    std::vector<T> Download(const void* device, size_t count)
    {
        std::vector<T> out(count);
        EXPECT_EQ(0, rtMemcpy(out.data(), count * sizeof(T), device, count * sizeof(T), RT_MEMCPY_DEVICE_TO_HOST));
        return out;
    }

private:
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
    void* handle_ = nullptr;
};

TEST_F(SdkLaunch, HistogramOver64BlocksCountsExactly)
{
    // Skewed on purpose: half the values land in bin 7, so the blocks collide on it all the time.
    const uint64_t count = kBlocks * 4096;
    std::vector<uint8_t> values(count);
    std::vector<uint32_t> expected(256, 0);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        values[i] = (state >> 31) != 0 ? 7 : static_cast<uint8_t>(state >> 23);
        ++expected[values[i]];
    }
    void* in = Upload(values);
    void* bins = DeviceBuffer(256 * sizeof(uint32_t));
    ASSERT_EQ(0, rtMemset(bins, 256 * sizeof(uint32_t), 0, 256 * sizeof(uint32_t)));
    ASSERT_EQ(0, Run(Kernel("histogram"), kBlocks, {Address(in), Address(bins), count}));
    EXPECT_EQ(expected, Download<uint32_t>(bins, 256));
}

template <class T>
struct AtomicKernel;
template <>
struct AtomicKernel<int32_t> {
    static constexpr const char* name = "atomic_i32";
};
template <>
struct AtomicKernel<uint32_t> {
    static constexpr const char* name = "atomic_u32";
};
template <>
struct AtomicKernel<int64_t> {
    static constexpr const char* name = "atomic_i64";
};
template <>
struct AtomicKernel<uint64_t> {
    static constexpr const char* name = "atomic_u64";
};

// The values the kernel's blocks bring to the minimum and maximum, as the kernel computes them.
template <class T>
T BlockValue(uint32_t block)
{
    const uint64_t rank = (static_cast<uint64_t>(block) * 37 + 11) % kBlocks;
    const uint64_t scale = sizeof(T) == 8 ? (1ull << 40) : (1ull << 16);
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>((static_cast<int64_t>(rank) - kBlocks / 2) * static_cast<int64_t>(scale));
    } else {
        return static_cast<T>(rank * scale + 5);
    }
}

template <class T>
class SdkLaunchAtomic : public SdkLaunch {};

using AtomicTypes = ::testing::Types<int32_t, uint32_t, int64_t, uint64_t>;
TYPED_TEST_SUITE(SdkLaunchAtomic, AtomicTypes);

TYPED_TEST(SdkLaunchAtomic, EveryBlocksUpdateLands)
{
    using T = TypeParam;
    const uint64_t rounds = 2000;
    std::vector<T> cells(8 + kBlocks, 0);
    cells[1] = std::numeric_limits<T>::max();
    cells[2] = std::numeric_limits<T>::lowest();
    void* device = this->Upload(cells);
    ASSERT_EQ(0, this->Run(this->Kernel(AtomicKernel<T>::name), kBlocks, {this->Address(device), rounds}));
    cells = this->template Download<T>(device, cells.size());

    EXPECT_EQ(static_cast<T>(rounds * kBlocks * (kBlocks + 1) / 2), cells[0]) << "lost additions";
    std::vector<T> brought;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        brought.push_back(BlockValue<T>(b));
    }
    EXPECT_EQ(*std::min_element(brought.begin(), brought.end()), cells[1]);
    EXPECT_EQ(*std::max_element(brought.begin(), brought.end()), cells[2]);
    // Exactly one block turned the claim from 0 into its own mark.
    EXPECT_EQ(T{1}, cells[4]);
    EXPECT_GE(cells[3], T{1});
    EXPECT_LE(cells[3], static_cast<T>(kBlocks));
    // The exchange chain hands every mark on once: what the blocks took out plus what is left is
    // the start value 0 and each block's mark.
    std::vector<T> chain(cells.begin() + 8, cells.end());
    chain.push_back(cells[5]);
    std::sort(chain.begin(), chain.end());
    std::vector<T> marks(kBlocks + 1);
    std::iota(marks.begin(), marks.end(), T{0});
    EXPECT_EQ(marks, chain);
}

TEST_F(SdkLaunch, FloatAtomicsOver64Blocks)
{
    const uint64_t rounds = 1000;
    const float step = 0.1f;
    uint32_t stepBits;
    std::memcpy(&stepBits, &step, sizeof(stepBits));
    std::vector<float> cells(8 + kBlocks, 0.0f);
    cells[2] = INFINITY;
    cells[3] = -INFINITY;
    void* device = Upload(cells);
    ASSERT_EQ(0, Run(Kernel("atomic_f32"), kBlocks, {Address(device), rounds, stepBits}));
    cells = Download<float>(device, cells.size());

    // Whole numbers up to 2^24 add exactly in any order: any lost update shows.
    EXPECT_EQ(static_cast<float>(rounds * kBlocks), cells[0]);
    // 64000 additions of 0.1f: each rounds once, so the sum is within (n - 1) * 2^-24 of the sum
    // of magnitudes from the exact one.
    const double n = static_cast<double>(rounds * kBlocks);
    const double exact = n * static_cast<double>(step);
    EXPECT_NEAR(exact, cells[1], (n - 1) * std::ldexp(1.0, -24) * exact);
    EXPECT_EQ(-0.5f, cells[2]);
    EXPECT_EQ(0.5f, cells[3]);
    EXPECT_EQ(1.0f, cells[5]) << "blocks that won the claim";
    EXPECT_GE(cells[4], 1.0f);
    EXPECT_LE(cells[4], static_cast<float>(kBlocks));
    std::vector<float> chain(cells.begin() + 8, cells.end());
    chain.push_back(cells[6]);
    std::sort(chain.begin(), chain.end());
    for (uint32_t i = 0; i <= kBlocks; ++i) {
        EXPECT_EQ(static_cast<float>(i), chain[i]);
    }
}

TEST_F(SdkLaunch, MisalignedAtomicTraps)
{
    void* cells = DeviceBuffer(16);
    testing::internal::CaptureStderr();
    rtError_t status = Run(Kernel("atomic_misaligned"), 2, {Address(cells)});
    std::string reason = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QEL_SIM_ERROR_KERNEL_TRAP, status);
    EXPECT_NE(std::string::npos, reason.find("qel_sim::AtomicAdd: the address is not aligned to its type")) << reason;
}

TEST_F(SdkLaunch, ClockIsSharedByAllBlocks)
{
    // No block leaves SyncAll before every block has reached it, so every reading taken after the
    // barrier is at least every reading taken before it, on whichever block's thread.
    const uint32_t blocks = 16;
    void* times = DeviceBuffer(2 * blocks * sizeof(uint64_t));
    ASSERT_EQ(0, Run(Kernel("clock_around_sync"), blocks, {Address(times)}));
    std::vector<uint64_t> t = Download<uint64_t>(times, 2 * blocks);
    uint64_t lastBefore = 0;
    uint64_t firstAfter = std::numeric_limits<uint64_t>::max();
    for (uint32_t b = 0; b < blocks; ++b) {
        EXPECT_LE(t[2 * b], t[2 * b + 1]) << "block " << b;
        lastBefore = std::max(lastBefore, t[2 * b]);
        firstAfter = std::min(firstAfter, t[2 * b + 1]);
    }
    EXPECT_LE(lastBefore, firstAfter);
}

// Workspace and Scalars are structs, passed like the uint64_t of their slot: each parameter
// receives exactly its slot's bits.
TEST_F(SdkLaunch, TypedParametersReceiveTheirSlots)
{
    void* x = Upload(std::vector<float>{3.0f});
    void* y = DeviceBuffer(sizeof(float));
    void* h = Upload(std::vector<uint16_t>{0x3C00});
    void* i32 = DeviceBuffer(sizeof(int32_t));
    void* ws = DeviceBuffer(64);
    void* bytes = Upload(std::vector<uint8_t>{0xAB});
    void* text = Upload(std::vector<char>{'q'});
    void* out = DeviceBuffer(8 * sizeof(uint64_t));
    const uint64_t nAndScale = qel_sim::Scalars<uint32_t, float>::Pack(7, 0.5f).bits;
    const uint64_t hi = qel_sim::Scalars<qel_sim::Half, int8_t>::Pack(qel_sim::Half{0x4000}, -3).bits;
    const uint64_t big = qel_sim::Scalars<int64_t>::Pack(-8000000000LL).bits;
    ASSERT_EQ(0, Run(Kernel("typed_params"), 1,
                     {Address(x), Address(y), Address(h), Address(i32), Address(ws), nAndScale, hi, big,
                      0x0123456789ABCDEFull, Address(bytes), Address(text), Address(out)}));
    EXPECT_EQ(std::vector<float>{1.5f}, Download<float>(y, 1));
    EXPECT_EQ(std::vector<int32_t>{4}, Download<int32_t>(i32, 1));
    EXPECT_EQ((std::vector<uint64_t>{7, static_cast<uint64_t>(-8000000000LL), 0x4000, static_cast<uint64_t>(-3), 0xAB,
                                     'q', 0x3C00, 0x0123456789ABCDEFull}),
              Download<uint64_t>(out, 8));
}

TEST_F(SdkLaunch, KernelWithoutDeclarationRuns)
{
    void* out = DeviceBuffer(4 * sizeof(uint64_t));
    ASSERT_EQ(0, Run(Kernel("undeclared"), 4, {Address(out)}));
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), Download<uint64_t>(out, 4));
}

}  // namespace
}  // namespace qel_sim_test
