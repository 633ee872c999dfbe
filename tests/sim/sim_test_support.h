// Fixture and helper verbs of the simulated device's tests: a selected device that is reset after
// each test, the test kernel object, a private temp directory, and environment switches that are
// restored afterwards.
#ifndef QEL_TESTS_SIM_SIM_TEST_SUPPORT_H_
#define QEL_TESTS_SIM_SIM_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/qel_sim_control.h"
#include "runtime/rt.h"

namespace qel_sim_test {

inline std::vector<char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path)
{
    std::vector<char> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The test kernels' object; QEL_TEST_KERNELS names another build of the same sources in its place
// (the SDK's launch tests run so with the kernels built with ThreadSanitizer).
inline std::vector<char> KernelBytes()
{
    const char* other = std::getenv("QEL_TEST_KERNELS");
    return ReadFile(other != nullptr && other[0] != '\0' ? other : QEL_SIM_TEST_KERNELS);
}

#ifdef QEL_SIM_TEST_KERNEL_SOURCE
// "sim_test_kernels.cpp:N", where line N of the test kernels' source is the first to hold `text`:
// how reasons name the kernel code they were at.
inline std::string KernelLine(const std::string& text);

// What a reason appends for kernel code at the line that holds `text` in `function`:
// ", at sim_test_kernels.cpp:N in function"; in a build without source lines (no libdw) only its
// start, ", at ".
inline std::string AtKernelLine(const std::string& text, const std::string& function)
{
#ifdef QEL_SIM_SOURCE_LINES
    return ", at " + KernelLine(text) + " in " + function;
#else
    (void)text;
    (void)function;
    return ", at ";
#endif
}

inline std::string KernelLine(const std::string& text)
{
    std::istringstream source(ReadText(QEL_SIM_TEST_KERNEL_SOURCE));
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.find(text) != std::string::npos) {
            return "sim_test_kernels.cpp:" + std::to_string(number);
        }
    }
    ADD_FAILURE() << "no line of the test kernels holds " << text;
    return "";
}
#endif

// A directory of its own for one test, removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qel_sim_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data()) != nullptr ? buf.data() : "";
    }
    ~TempDir()
    {
        for (const std::string& file : files_) {
            unlink(file.c_str());
        }
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // A path inside the directory, removed with it.
    std::string File(const std::string& name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// A device selected for the test, with the simulator's switches off unless the test sets them,
// and everything returned afterwards.
// Launches run in the device process unless QEL_SIM_ISOLATE=0 keeps them in this one.
inline bool LaunchesInDeviceProcess()
{
    const char* isolate = std::getenv("QEL_SIM_ISOLATE");
    return isolate == nullptr || std::strcmp(isolate, "0") != 0;
}

class SimDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        Save("QEL_SIM_TRACE", &savedTrace_);
        Save("QEL_SIM_FAIL", &savedFail_);
        unsetenv("QEL_SIM_TRACE");
        unsetenv("QEL_SIM_FAIL");
        qelSimReloadConfig();
        ASSERT_EQ(0, rtSetDevice(0));
    }

    void TearDown() override
    {
        rtDeviceReset(0);
        Restore("QEL_SIM_TRACE", savedTrace_);
        Restore("QEL_SIM_FAIL", savedFail_);
        qelSimReloadConfig();
    }

    // Sets the simulator's switches for the rest of the test.
    void Configure(const char* trace, const char* fail)
    {
        if (trace != nullptr) {
            setenv("QEL_SIM_TRACE", trace, 1);
        }
        if (fail != nullptr) {
            setenv("QEL_SIM_FAIL", fail, 1);
        }
        qelSimReloadConfig();
    }

    void* DeviceBuffer(uint64_t size)
    {
        void* p = nullptr;
        EXPECT_EQ(0, rtMalloc(&p, size, RT_MEMORY_HBM, 57));
        return p;
    }

    void* HostBuffer(uint64_t size)
    {
        void* p = nullptr;
        EXPECT_EQ(0, rtMallocHost(&p, size, 57));
        return p;
    }

    int32_t RegisterBytes(const std::vector<char>& bytes, void** handle, uint32_t magic = RT_DEV_BINARY_MAGIC_ELF_AIVEC)
    {
        rtDevBinary_t bin{magic, 0, bytes.data(), bytes.size()};
        return rtDevBinaryRegister(&bin, handle);
    }

    // Registers the test kernels once more; returns the handle.
    void* RegisterKernels()
    {
        void* handle = nullptr;
        EXPECT_EQ(0, RegisterBytes(kernels_, &handle));
        return handle;
    }

    // Registers function `name` of `handle`, with the name itself as the stub.
    const void* Function(void* handle, const char* name)
    {
        EXPECT_EQ(0, rtFunctionRegister(handle, name, name, name, 0));
        return name;
    }

    rtStream_t Stream()
    {
        if (stream_ == nullptr) {
            EXPECT_EQ(0, rtStreamCreate(&stream_, 0));
        }
        return stream_;
    }

    rtError_t Launch(const void* stub, uint32_t blocks, std::vector<uint64_t> slots)
    {
        return rtKernelLaunch(stub, blocks, slots.data(), static_cast<uint32_t>(slots.size() * 8), nullptr, Stream());
    }

    // Launches `stub` and waits for it: the status of the wait (or of the launch, when refused).
    rtError_t Run(const void* stub, uint32_t blocks, std::vector<uint64_t> slots)
    {
        rtError_t status = Launch(stub, blocks, std::move(slots));
        return status != 0 ? status : rtStreamSynchronize(Stream());
    }

    static uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

    std::vector<char> kernels_ = KernelBytes();
    rtStream_t stream_ = nullptr;

private:
    static void Save(const char* name, std::string* out)
    {
        const char* value = getenv(name);
        *out = value != nullptr ? std::string("=") + value : std::string();
    }
    static void Restore(const char* name, const std::string& saved)
    {
        if (saved.empty()) {
            unsetenv(name);
        } else {
            setenv(name, saved.c_str() + 1, 1);
        }
    }

    std::string savedTrace_;
    std::string savedFail_;
};

}  // namespace qel_sim_test

#endif  // QEL_TESTS_SIM_SIM_TEST_SUPPORT_H_
