// Kernel objects of the simulated device are host ELF shared objects. Each registration gets its
// own load: the bytes go into an anonymous memory file that the dynamic loader opens by its
// /proc/PID/fd path, so two registrations of the same bytes are two loads with their own globals.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "api/sim_config.h"
#include "device/sim_sandbox.h"
#include "device/sim_spawn.h"
#include "launch/sim_exec.h"
#include "launch/sim_exit.h"
#include "object/sim_elf_check.h"
#include "object/sim_loader.h"
#include "qel_sim/kernel_abi.h"
#include "runtime/qel_sim_control.h"

namespace qel_sim {
namespace {

// How many other descriptor numbers to try when the loader still holds an object under the path
// of the memory file's own number (an earlier load that could not be unloaded).
constexpr int kPathAttempts = 64;

// The memory file by this process's id, not /proc/self: a debugger reads the loaded objects' paths
// from the loader's list and opens them in its own process, where /proc/self/fd/N is a descriptor
// of its own (gdb opened its own pipe and waited on it for good).
std::string ProcPath(int fd)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// Kernel objects leave the SDK's C functions undefined; they bind to this library. A host that
// loaded the runtime with RTLD_LOCAL (Python's ctypes does) would hide them, so the library makes
// itself global once.
void MakeRuntimeGlobal()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&qelSimBlockIdx), &info) != 0 && info.dli_fname != nullptr) {
        // The handle is kept for the life of the process: it only pins the already loaded library.
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    }
}

bool WriteAll(int fd, const uint8_t* data, uint64_t length)
{
    while (length > 0) {
        size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<size_t>(length);
        ssize_t n = write(fd, data, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

int32_t ObjectMemoryFile(const void* data, uint64_t length, int* fd, std::string* why)
{
    int file = NewMemoryFile("qel_sim_kernel");
    if (file < 0) {
        *why = std::string("memfd_create failed: ") + std::strerror(errno);
        return QEL_SIM_ERROR_RESOURCE;
    }
    // Sealed: the loader maps the file, and a file cut short under a mapping makes it fault.
    if (!WriteAll(file, static_cast<const uint8_t*>(data), length) || !SealSize(file)) {
        *why = std::string("writing the object into its memory file failed: ") + std::strerror(errno);
        close(file);
        return QEL_SIM_ERROR_RESOURCE;
    }
    *fd = file;
    return 0;
}

int32_t LoadKernelObject(const void* data, uint64_t length, bool probe, uint64_t probeTimeoutSeconds, bool sandbox,
                         void** handle, int* fd, uintptr_t* base, std::string* why)
{
    MakeRuntimeGlobal();
    int file = -1;
    if (int32_t status = ObjectMemoryFile(data, length, &file, why)) {
        return status;
    }
    // Bytes whose trial load succeeded once in this process are not tried again: a host that runs
    // the same case many times pays the probe's process start once.
    static std::set<std::pair<uint64_t, size_t>>* probed = new std::set<std::pair<uint64_t, size_t>>();
    const std::pair<uint64_t, size_t> key(
        length, std::hash<std::string_view>()(std::string_view(static_cast<const char*>(data), length)));
    if (probe && probed->count(key) == 0) {
        int32_t status = ProbeKernelObject(file, probeTimeoutSeconds, why);
        if (status != 0) {
            close(file);
            return status;
        }
        probed->insert(key);
    }
    // The loader knows objects by path; a path it still holds would hand back that old load.
    for (int attempt = 0; attempt < kPathAttempts; ++attempt) {
        void* stale = dlopen(ProcPath(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (stale == nullptr) {
            break;
        }
        dlclose(stale);
        int other = fcntl(file, F_DUPFD_CLOEXEC, file + 1);
        close(file);
        if (other < 0) {
            *why = std::string("no free descriptor for the memory file: ") + std::strerror(errno);
            return QEL_SIM_ERROR_RESOURCE;
        }
        file = other;
    }
    const std::string path = ProcPath(file);
    void* loaded = nullptr;
    std::string message;
    const auto open = [&] {
        dlerror();
        loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* error = loaded == nullptr ? dlerror() : nullptr;  // the thread's own
        message = error != nullptr ? error : "?";
    };
    Refused refused;
    if (!sandbox) {
        open();
    } else if (!RunUnderLoaderFilter(open, &refused, why)) {
        close(file);
        *why = "the load could not be put under the system-call filter: " + *why;
        return QEL_SIM_ERROR_RESOURCE;
    }
    if (loaded != nullptr && refused.number >= 0) {
        // A constructor made a call the device does not have: the object does not load (its
        // destructors run under the filter as well).
        Refused ignored;
        std::string unused;
        if (!RunUnderLoaderFilter([&] { dlclose(loaded); }, &ignored, &unused)) {
            dlclose(loaded);
        }
        close(file);
        *why = LoaderRefusalText(refused, true);
        return QEL_SIM_ERROR_KERNEL_SYSCALL;
    }
    if (loaded == nullptr) {
        *why = "the dynamic loader refused the object: " + message;
        if (refused.number >= 0) {
            *why += " (after " + LoaderRefusalText(refused, true) + ")";
        }
        close(file);
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    struct link_map* map = nullptr;
    if (dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        *why = "the dynamic loader gives no load address for the object";
        dlclose(loaded);
        close(file);
        return QEL_SIM_ERROR_LOAD_FAILED;
    }
    *handle = loaded;
    *fd = file;
    *base = static_cast<uintptr_t>(map->l_addr);
    return 0;
}

void UnloadKernelObject(void* handle, int fd)
{
    if (handle != nullptr) {
        dlclose(handle);
    }
    if (fd >= 0) {
        close(fd);
    }
}

int32_t LoadForLaunches(const void* data, uint64_t length, const ObjectLayout& layout, bool probe,
                        uint64_t probeTimeoutSeconds, bool sandbox, uint64_t binary, LoadedObject* out,
                        std::string* why)
{
    uintptr_t base = 0;
    int32_t status =
        LoadKernelObject(data, length, probe, probeTimeoutSeconds, sandbox, &out->handle, &out->fd, &base, why);
    if (status != 0) {
        return status;
    }
    status = RedirectEndingCalls(base, layout, why);
    out->imageStart = base + layout.imageStart;
    if (status == 0 && !AddKernelImage(out->imageStart, base + layout.imageEnd, base, binary)) {
        status = QEL_SIM_ERROR_RESOURCE;
        *why = TooManyImages();
    }
    if (status != 0) {
        UnloadKernelObject(out->handle, out->fd);
        *out = LoadedObject();
    }
    return status;
}

void UnloadForLaunches(const LoadedObject& object)
{
    RemoveKernelImage(object.imageStart);
    UnloadKernelObject(object.handle, object.fd);
}

int32_t FindDeviceFunction(void* handle, const char* name, void** fn, std::string* why)
{
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *why = "the object has no function '" + Printable(name) + "'";
        return QEL_SIM_ERROR_UNKNOWN_FUNCTION;
    }
    // dlsym also searches the libraries the object uses; only the object's own function counts.
    struct link_map* own = nullptr;
    struct link_map* found = nullptr;
    Dl_info info;
    void* entryAddress = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own) {
        *why = "the object defines no function '" + Printable(name) + "' (that name belongs to " +
               Printable(found != nullptr ? found->l_name : "another library") + ")";
        return QEL_SIM_ERROR_UNKNOWN_FUNCTION;
    }
    if (dladdr1(symbol, &info, &entryAddress, RTLD_DL_SYMENT) != 0 && entryAddress != nullptr) {
        ElfW(Sym) entry;
        std::memcpy(&entry, entryAddress, sizeof(entry));
        unsigned type = ELF64_ST_TYPE(entry.st_info);
        if (type != STT_FUNC && type != STT_GNU_IFUNC) {
            *why = "'" + Printable(name) + "' in the object is not a function";
            return QEL_SIM_ERROR_UNKNOWN_FUNCTION;
        }
    }
    *fn = symbol;
    return 0;
}

}  // namespace qel_sim
