// Kernels built with a sanitizer of the compiler: see sim_sanitizer.h.
//
// Outside a QEL_SANITIZE build the runtime library is not instrumented; in a device program linked
// with AddressSanitizer it finds the sanitizer's interface by name (dlsym), so that one library serves
// every device program and a host that carries no sanitizer.
#include "checks/sim_sanitizer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "device/sim_wire.h"
#include "launch/sim_code_site.h"
#include "launch/sim_exec.h"
#include "memory/sim_memory.h"

namespace qel_sim {

const char* SanitizerName(Sanitizer s)
{
    switch (s) {
        case Sanitizer::kAddress: return "AddressSanitizer";
        case Sanitizer::kThread: return "ThreadSanitizer";
        case Sanitizer::kNone: break;
    }
    return "";
}

const char* SanitizerProgram(Sanitizer s)
{
    switch (s) {
        case Sanitizer::kAddress:
#if defined(QEL_SIM_SANITIZED)
            return "qel_sim_device";
#else
            return "qel_sim_device_asan";
#endif
        case Sanitizer::kThread: return "qel_sim_device_tsan";
        case Sanitizer::kNone: break;
    }
    return "qel_sim_device";
}

const std::vector<std::string>& SanitizerImportNames()
{
    static const std::vector<std::string> names = {"__asan_init", "__tsan_init"};
    return names;
}

Sanitizer SanitizerOfImport(const std::string& name)
{
    if (name == "__asan_init") {
        return Sanitizer::kAddress;
    }
    if (name == "__tsan_init") {
        return Sanitizer::kThread;
    }
    return Sanitizer::kNone;
}

bool ProcessCarries(Sanitizer s)
{
    switch (s) {
        case Sanitizer::kAddress: return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr;
        case Sanitizer::kThread: return dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
        case Sanitizer::kNone: break;
    }
    return true;
}

// ---- AddressSanitizer in the device process -----------------------------------------------------

namespace {

struct AsanInterface {
    void (*poison)(const volatile void*, size_t) = nullptr;
    void (*unpoison)(const volatile void*, size_t) = nullptr;
    void (*setCallback)(void (*)(const char*)) = nullptr;
    void (*setReportFd)(void*) = nullptr;
    void* (*reportPc)() = nullptr;
    void* (*reportAddress)() = nullptr;
    int (*reportIsWrite)() = nullptr;
    size_t (*reportSize)() = nullptr;
    const char* (*reportDescription)() = nullptr;
};

AsanInterface g_asan;
bool g_asanReady = false;
void* g_lastWords = nullptr;
// The ranges poisoned for the running launch, unpoisoned after it (the memory table may change
// between launches).
std::vector<std::pair<uintptr_t, size_t>> g_poisoned;

template <typename F>
[[maybe_unused]] bool Resolve(const char* name, F* out)
{
    void* p = dlsym(RTLD_DEFAULT, name);
    *out = reinterpret_cast<F>(p);
    return p != nullptr;
}

// Where a reported address lies, in the device's terms: "d1+512, past the declared end of output 0
// (parameter 2, d3, 512 bytes declared), in its padding"; "" when it lies in no device allocation
// (the kernel's own stack, heap or globals: the sanitizer's own description says which).
std::string SlackPlace(uintptr_t p)
{
    std::lock_guard<std::mutex> lock(StateLock());
    const Allocation* a = DeviceMemory().FindMapping(p);
    if (a == nullptr || !a->device) {
        return "";
    }
    const std::string name = "d" + std::to_string(a->serial);
    const std::string title = Memory::Title(*a);
    if (p < a->base) {
        return name + "-" + std::to_string(a->base - p) + ", before the start of " + title;
    }
    const uint64_t off = p - a->base;
    const uint64_t end = Memory::EndBytes(*a);
    if (off < end) {
        return name + "+" + std::to_string(off) + ", inside " + title;
    }
    return name + "+" + std::to_string(off) + ", past the " + (a->described ? "declared " : "") + "end of " + title +
           (off < a->size ? ", in its padding" : "");
}

// The report callback: runs on the thread that made the bad access, once the report is written,
// just before the sanitizer ends the process. (Unused in a QEL_SANITIZE runtime.)
[[maybe_unused]] void OnAsanReport(const char* report)
{
    if (g_lastWords == nullptr) {
        return;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(g_asan.reportAddress());
    const std::string description = g_asan.reportDescription() != nullptr ? g_asan.reportDescription() : "";
    const size_t size = g_asan.reportSize();
    const bool write = g_asan.reportIsWrite() != 0;
    const std::string place = SlackPlace(address);
    std::string what = std::string(write ? "a write" : "a read") + " of " + std::to_string(size) +
                       (size == 1 ? " byte" : " bytes") + " at ";
    // Device memory's slack is poisoned by the runtime, so the sanitizer calls it "use-after-poison":
    // the place says more. Elsewhere its own word for the memory is the description.
    what = place.empty() ? description + ", " + what + Hex(address) : what + place;
    const BlockView block = CurrentBlock();
    std::string reason = block.blockThread ? "block " + std::to_string(block.idx) + " of " +
                                                 std::to_string(block.num) + " "
                                           : std::string("outside a block: ");
    reason += "AddressSanitizer: " + what + AtKernelCode(KernelCallSite());
    wire::EncodeLastWords(g_lastWords, wire::kLastWordsBytes, reason, report != nullptr ? report : "");
}

}  // namespace

void PrepareSanitizedDevice(int fd, int reportFd)
{
#if defined(QEL_SIM_SANITIZED)
    (void)fd;
    (void)reportFd;
#else
    AsanInterface a;
    bool ok = Resolve("__asan_poison_memory_region", &a.poison) &&
              Resolve("__asan_unpoison_memory_region", &a.unpoison) &&
              Resolve("__asan_set_error_report_callback", &a.setCallback) &&
              Resolve("__sanitizer_set_report_fd", &a.setReportFd) && Resolve("__asan_get_report_pc", &a.reportPc) &&
              Resolve("__asan_get_report_address", &a.reportAddress) &&
              Resolve("__asan_get_report_access_type", &a.reportIsWrite) &&
              Resolve("__asan_get_report_access_size", &a.reportSize) &&
              Resolve("__asan_get_report_description", &a.reportDescription);
    if (!ok) {
        return;
    }
    g_asan = a;
    if (fcntl(fd, F_GETFD) >= 0) {
        void* region = mmap(nullptr, wire::kLastWordsBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        g_lastWords = region == MAP_FAILED ? nullptr : region;
    }
    if (fcntl(reportFd, F_GETFD) >= 0) {
        g_asan.setReportFd(reinterpret_cast<void*>(static_cast<uintptr_t>(reportFd)));
    }
    g_asan.setCallback(OnAsanReport);
    g_asanReady = true;
#endif
}

void PoisonDeviceSlack()
{
    if (!g_asanReady) {
        return;
    }
    std::lock_guard<std::mutex> lock(StateLock());
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const Allocation* a : DeviceMemory().DeviceAllocations()) {
        if (a->size == 0) {
            continue;
        }
        // The data pages: from the page that holds the start (its slack before it under bounds)
        // to the end of the guard after it.
        const uintptr_t first = a->base / page * page;
        const uintptr_t end = a->base + Memory::EndBytes(*a);
        const uintptr_t last = a->base + a->size + a->guardBytes;
        if (first < a->base) {
            g_asan.poison(reinterpret_cast<const void*>(first), a->base - first);
            g_poisoned.emplace_back(first, a->base - first);
        }
        if (end < last) {
            g_asan.poison(reinterpret_cast<const void*>(end), last - end);
            g_poisoned.emplace_back(end, last - end);
        }
    }
}

void UnpoisonDeviceSlack()
{
    if (!g_asanReady) {
        return;
    }
    for (const auto& range : g_poisoned) {
        g_asan.unpoison(reinterpret_cast<const void*>(range.first), range.second);
    }
    g_poisoned.clear();
}

}  // namespace qel_sim
