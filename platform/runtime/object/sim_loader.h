// Privately loading kernel objects, finding their device functions (sim_loader.cpp), and the trial
// load in the load probe that comes first (sim_probe.cpp).
#ifndef QEL_PLATFORM_RUNTIME_OBJECT_SIM_LOADER_H_
#define QEL_PLATFORM_RUNTIME_OBJECT_SIM_LOADER_H_

#include <cstdint>
#include <string>

#include "object/sim_elf_check.h"

namespace qel_sim {

// The bytes in a fresh memory file (close-on-exec): 0 with *fd set, or a status with *why set.
int32_t ObjectMemoryFile(const void* data, uint64_t length, int* fd, std::string* why);

// Loads the bytes as a private copy of the object (its own memory file and loader handle).
// Returns 0 with *handle, *fd and *base (the load's address bias) set, or a status with *why set.
// With probe set, the object is first loaded once in the load probe (ProbeKernelObject). With
// sandbox set, the dynamic loader opens it (its constructors run) on a thread under the loader's
// system-call filter; a constructor's refused call fails the load with QEL_SIM_ERROR_KERNEL_SYSCALL.
int32_t LoadKernelObject(const void* data, uint64_t length, bool probe, uint64_t probeTimeoutSeconds, bool sandbox,
                         void** handle, int* fd, uintptr_t* base, std::string* why);

// Loads the object in the memory file fd once in the load probe, a process of its own: 0 when its
// constructors returned (or the loader refused it, which the load in the host reports), else
// QEL_SIM_ERROR_LOAD_FAILED (a constructor crashed, ended the process or ran past timeoutSeconds),
// QEL_SIM_ERROR_CANCELLED or QEL_SIM_ERROR_RESOURCE, with *why set. Caller holds the state lock.
int32_t ProbeKernelObject(int fd, uint64_t timeoutSeconds, std::string* why);

// Unloads an object loaded by LoadKernelObject.
void UnloadKernelObject(void* handle, int fd);

// An object loaded for launches in this process.
struct LoadedObject {
    void* handle = nullptr;
    int fd = -1;
    uintptr_t imageStart = 0;  // the loaded image, for stopping a launch
};
// Loads checked bytes (layout from CheckKernelObject) for launches in this process as registration
// `binary`: the load (LoadKernelObject), its ending calls redirected, its image made known to the
// stop signal and to the naming of code. Returns 0, or a status with *why set and nothing left
// loaded. Caller holds the state lock where there is one.
int32_t LoadForLaunches(const void* data, uint64_t length, const ObjectLayout& layout, bool probe,
                        uint64_t probeTimeoutSeconds, bool sandbox, uint64_t binary, LoadedObject* out,
                        std::string* why);
void UnloadForLaunches(const LoadedObject& object);

// Finds the function `name` defined by the object itself (not by a library it uses).
int32_t FindDeviceFunction(void* handle, const char* name, void** fn, std::string* why);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_OBJECT_SIM_LOADER_H_
