// SDK kernels on the simulated device, where every block runs on its own thread at the same time.
#include <algorithm>
#include <limits>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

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

TEST_F(SdkLaunch, KernelWithoutDeclarationRuns)
{
    void* out = DeviceBuffer(4 * sizeof(uint64_t));
    ASSERT_EQ(0, Run(Kernel("undeclared"), 4, {Address(out)}));
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), Download<uint64_t>(out, 4));
}

}  // namespace
}  // namespace qel_sim_test
