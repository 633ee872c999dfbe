/*
 * The device runtime interface that the launch layer calls. On this project's machines it is
 * implemented by the CPU-simulated device (libqel_sim_runtime.so); on a machine with the real
 * platform the real runtime library takes its place. Every call returns RT_ERROR_NONE (0) on
 * success and a non-zero status otherwise (statuses of the simulator: docs/sim-device.md).
 */
#ifndef QEL_PLATFORM_RT_H_
#define QEL_PLATFORM_RT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t rtError_t;
typedef void* rtStream_t;
typedef uint32_t rtMemType_t;

#define RT_ERROR_NONE 0
#define RT_MEMORY_HBM 2u

typedef enum {
    RT_MEMCPY_HOST_TO_DEVICE = 1,
    RT_MEMCPY_DEVICE_TO_HOST = 2,
} rtMemcpyKind_t;

/* The kernel object handed to rtDevBinaryRegister. */
typedef struct {
    uint32_t magic;
    uint32_t version;
    const void* data;
    uint64_t length;
} rtDevBinary_t;

/* Magic numbers of kernel objects. */
#define RT_DEV_BINARY_MAGIC_ELF_AIVEC 0x41415246u
#define RT_DEV_BINARY_MAGIC_ELF_AICUBE 0x41494343u
#define RT_DEV_BINARY_MAGIC_ELF 0x43554245u

rtError_t rtSetTSDevice(uint32_t tsId);
rtError_t rtSetDevice(int32_t device);
rtError_t rtDeviceReset(int32_t device);

rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId);
rtError_t rtFreeHost(void* hostPtr);
rtError_t rtMalloc(void** devPtr, uint64_t size, rtMemType_t type, uint16_t moduleId);
rtError_t rtFree(void* devPtr);
rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, rtMemcpyKind_t kind);
rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count);

rtError_t rtStreamCreate(rtStream_t* stream, int32_t priority);
rtError_t rtStreamDestroy(rtStream_t stream);
rtError_t rtStreamSynchronize(rtStream_t stream);

rtError_t rtGetC2cCtrlAddr(uint64_t* addr, uint32_t* len);

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle);
rtError_t rtDevBinaryUnRegister(void* handle);
rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char* stubName, const void* devFunc,
                             uint32_t funcMode);
rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, void* smDesc,
                         rtStream_t stream);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLATFORM_RT_H_ */
