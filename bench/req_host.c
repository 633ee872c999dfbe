/* The floor of the work that a run of the tiny case requires, done in the simplest way: a C program
 * linked with nothing but the C library, like the bare C host (bare_host.c, whose SDK functions it
 * shares), that does what the run's data path and its isolated device make it do and nothing more:
 *
 *   - two processes: the host and a device process where the kernel object loads and its blocks
 *     run, started with posix_spawn (this program again) as the first thing the host does;
 *   - device memory: a memory file mapped shared at the same address in both processes;
 *   - the case's files read: the descriptor and the configuration (read whole, not parsed: a parser
 *     of their few hundred bytes costs microseconds), the two inputs, and the object (loaded by the
 *     device process);
 *   - the buffers of the data path: the inputs as read, a zero-filled host staging buffer for each,
 *     copied into its device buffer; the output's device buffer (its size and 32 bytes) and the
 *     print workspace filled with 0xA5, as fresh device memory reads, the output then cleared (its
 *     configuration asks for that); one launch message, one byte back at its end; the workspace
 *     copied back into a host buffer and written as the dump, the output back through a host
 *     buffer into the caller's;
 *   - the files written: the dump (deleted once the text is written, as after its analysis), the
 *     printf text to standard output and to a file, output/z.bin.
 *
 *   qel_bench_req_c NAME BLOCKS WORKSPACE_BYTES
 *
 * Run in the case's directory; writes NAME_req_c.txt (the printf text, formatted from the output's
 * values with snprintf as the other floors do: the analysis of the records is what the printf rows
 * measure) and output/z.bin. Exit status 0, or 1 with a line on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bare_sdk.h"

extern char** environ;

enum { SOCKET_FD = 3, MEMORY_FD = 4, PAGE = 4096, ELEMENTS_PER_BLOCK = 16, SHOWN = 4 };
/* Device memory: enough for the add case's buffers, each on its own pages. */
#define DEVICE_BYTES ((size_t)1 << 20)

typedef void (*Kernel)(void*, void*, void*, void*);

/* The launch message: the argument block's four slots and the block count. */
typedef struct {
    uint64_t slots[4];
    uint32_t blocks;
    uint32_t reserved;
} Launch;

typedef struct {
    Kernel kernel;
    const Launch* launch;
    uint32_t block;
} Block;

static void* RunBlock(void* arg)
{
    const Block* b = (const Block*)arg;
    t_block = b->block;
    t_blocks = b->launch->blocks;
    void* s[4];
    memcpy(s, b->launch->slots, sizeof(s));
    b->kernel(s[0], s[1], s[2], s[3]);
    return NULL;
}

static int SendAll(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            return 0;
        }
        p += n;
        size -= (size_t)n;
    }
    return 1;
}

static int ReceiveAll(int fd, void* data, size_t size)
{
    char* p = (char*)data;
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) {
            return 0;
        }
        p += n;
        size -= (size_t)n;
    }
    return 1;
}

/* The device process: maps device memory at the host's address, loads the object, then runs each
 * launch it is sent on one thread per block and answers with one byte; it ends with its socket. */
static int Device(const char* address, const char* name)
{
    void* want = (void*)(uintptr_t)strtoull(address, NULL, 16);
    void* at = mmap(want, DEVICE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, MEMORY_FD, 0);
    char path[4096];
    snprintf(path, sizeof(path), "kernel_meta/%s.o", name);
    void* handle = at == want ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    void* symbol = handle != NULL ? dlsym(handle, name) : NULL;
    Kernel kernel = NULL;
    memcpy(&kernel, &symbol, sizeof(kernel));
    if (kernel == NULL) {
        fprintf(stderr, "req_c: the device process cannot load %s\n", path);
        return 1;
    }
    Launch launch;
    while (ReceiveAll(SOCKET_FD, &launch, sizeof(launch))) {
        if (launch.blocks == 0 || launch.blocks > 1024) {
            return 1;
        }
        Block runs[1024];
        pthread_t threads[1024];
        for (uint32_t b = 0; b < launch.blocks; ++b) {
            Block run = {kernel, &launch, b};
            runs[b] = run;
            if (pthread_create(&threads[b], NULL, RunBlock, &runs[b]) != 0) {
                return 1;
            }
        }
        for (uint32_t b = 0; b < launch.blocks; ++b) {
            pthread_join(threads[b], NULL);
        }
        char done = 1;
        if (!SendAll(SOCKET_FD, &done, 1)) {
            return 1;
        }
    }
    return 0;
}

/* The whole of `path` in a new buffer (*size bytes); NULL when it cannot be read or is empty. */
static void* ReadFile(const char* path, size_t* size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return NULL;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    char* data = end > 0 && lseek(fd, 0, SEEK_SET) == 0 ? malloc((size_t)end) : NULL;
    if (data != NULL && pread(fd, data, (size_t)end, 0) != end) {
        free(data);
        data = NULL;
    }
    close(fd);
    *size = data != NULL ? (size_t)end : 0;
    return data;
}

static int WriteFile(const char* path, const void* data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 0;
    }
    int ok = SendAll(fd, data, size);
    return close(fd) == 0 && ok;
}

/* Starts the device process on the memory file mapped at `at`; the host's end of its socket, or -1. */
static int StartDevice(int memory, void* at, const char* name)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    /* Sources above the targets, so that no dup2 of the file actions overwrites another's source. */
    int childSocket = fcntl(pair[1], F_DUPFD_CLOEXEC, 16);
    int childMemory = fcntl(memory, F_DUPFD_CLOEXEC, 16);
    close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childSocket, SOCKET_FD);
    posix_spawn_file_actions_adddup2(&actions, childMemory, MEMORY_FD);
    char address[32];
    snprintf(address, sizeof(address), "%llx", (unsigned long long)(uintptr_t)at);
    char* args[] = {"/proc/self/exe", "device", address, (char*)name, NULL};
    pid_t pid;
    int rc = childSocket >= 0 && childMemory >= 0 ? posix_spawn(&pid, args[0], &actions, NULL, args, environ) : 1;
    posix_spawn_file_actions_destroy(&actions);
    close(childSocket);
    close(childMemory);
    if (rc != 0) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

static uint64_t PageUp(uint64_t n) { return (n + PAGE - 1) / PAGE * PAGE; }

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "device") == 0) {
        return Device(argv[2], argv[3]);
    }
    if (argc != 4 || atoi(argv[2]) <= 0 || atoi(argv[2]) > 1024 || atol(argv[3]) <= 0) {
        fprintf(stderr, "usage: %s NAME BLOCKS WORKSPACE_BYTES (in the case's directory)\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    const uint32_t blocks = (uint32_t)atoi(argv[2]);
    const size_t workspaceBytes = (size_t)atol(argv[3]);
    /* The device process first, so that its start overlaps everything up to the launch. */
    int memory = memfd_create("qel_bench_req_c", MFD_CLOEXEC);
    void* mapped = memory >= 0 && ftruncate(memory, (off_t)DEVICE_BYTES) == 0
                       ? mmap(NULL, DEVICE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0)
                       : MAP_FAILED;
    int channel = mapped != MAP_FAILED ? StartDevice(memory, mapped, name) : -1;
    if (channel < 0) {
        fprintf(stderr, "req_c: cannot start the device process\n");
        return 1;
    }
    close(memory);
    char* device = (char*)mapped;
    char path[4096];
    size_t descriptorBytes = 0;
    size_t configBytes = 0;
    size_t xBytes = 0;
    size_t yBytes = 0;
    snprintf(path, sizeof(path), "kernel_meta/%s.json", name);
    void* descriptor = ReadFile(path, &descriptorBytes);
    snprintf(path, sizeof(path), "kernel_meta/%s.cfg", name);
    void* config = ReadFile(path, &configBytes);
    void* x = ReadFile("kernel_meta/x.bin", &xBytes);
    void* y = ReadFile("kernel_meta/y.bin", &yBytes);
    const uint64_t outputDevice = xBytes + 32;
    if (descriptor == NULL || config == NULL || x == NULL || y == NULL || xBytes != yBytes ||
        xBytes / sizeof(float) < (uint64_t)blocks * ELEMENTS_PER_BLOCK ||
        2 * PageUp(xBytes) + PageUp(outputDevice) + PageUp(workspaceBytes) > DEVICE_BYTES) {
        fprintf(stderr, "req_c: need the case's descriptor, configuration and inputs x.bin and y.bin of one size\n");
        return 1;
    }
    /* Device buffers, each on its own pages: x, y, the output, the print workspace. */
    char* dx = device;
    char* dy = dx + PageUp(xBytes);
    char* dz = dy + PageUp(xBytes);
    char* dws = dz + PageUp(outputDevice);
    const void* inputs[2] = {x, y};
    char* deviceInputs[2] = {dx, dy};
    for (int i = 0; i < 2; ++i) {
        char* host = calloc(1, xBytes);
        if (host == NULL) {
            return 1;
        }
        memcpy(host, inputs[i], xBytes);
        memcpy(deviceInputs[i], host, xBytes);
        free(host);
    }
    memset(dz, 0xA5, (size_t)outputDevice);
    memset(dws, 0xA5, workspaceBytes);
    memset(dz, 0, (size_t)outputDevice);
    Launch launch = {{(uint64_t)(uintptr_t)dx, (uint64_t)(uintptr_t)dy, (uint64_t)(uintptr_t)dz,
                      (uint64_t)(uintptr_t)dws},
                     blocks, 0};
    char done = 0;
    if (!SendAll(channel, &launch, sizeof(launch)) || !ReceiveAll(channel, &done, 1)) {
        fprintf(stderr, "req_c: the device process ended before the launch's end\n");
        return 1;
    }
    /* The print workspace back and dumped; the output back through a host buffer into the caller's. */
    char* dump = malloc(workspaceBytes);
    char* hostOutput = malloc(xBytes);
    char* output = malloc(xBytes);
    if (dump == NULL || hostOutput == NULL || output == NULL) {
        return 1;
    }
    memcpy(dump, dws, workspaceBytes);
    char dumpPath[4096];
    snprintf(dumpPath, sizeof(dumpPath), "%s_req_c_workspace.data", name);
    if (!WriteFile(dumpPath, dump, workspaceBytes)) {
        fprintf(stderr, "req_c: cannot write %s\n", dumpPath);
        return 1;
    }
    memcpy(hostOutput, dz, xBytes);
    memcpy(output, hostOutput, xBytes);
    /* The printf text the kernel's records give, as the other floors write it. */
    float z[1024 * ELEMENTS_PER_BLOCK];
    memcpy(z, output, (size_t)blocks * ELEMENTS_PER_BLOCK * sizeof(float));
    char text[1024 * 256];
    size_t used = (size_t)snprintf(text, sizeof(text), "add: %d blocks of %d floats\n", (int)blocks,
                                   (int)ELEMENTS_PER_BLOCK);
    for (uint32_t b = 0; b < blocks && used < sizeof(text); ++b) {
        const float* v = z + b * ELEMENTS_PER_BLOCK;
        used += (size_t)snprintf(text + used, sizeof(text) - used, "block %d: z[%d..%d] = %f %f %f %f\n", (int)b,
                                 (int)(b * ELEMENTS_PER_BLOCK), (int)(b * ELEMENTS_PER_BLOCK + SHOWN - 1),
                                 (double)v[0], (double)v[1], (double)v[2], (double)v[3]);
    }
    if (used >= sizeof(text)) {
        return 1;
    }
    snprintf(path, sizeof(path), "%s_req_c.txt", name);
    if (!WriteFile(path, text, used) || fwrite(text, 1, used, stdout) != used || fflush(stdout) != 0 ||
        unlink(dumpPath) != 0 || !WriteFile("output/z.bin", output, xBytes)) {
        fprintf(stderr, "req_c: cannot write %s, the text or output/z.bin\n", path);
        return 1;
    }
    close(channel); /* the device process ends with its socket */
    return 0;
}
