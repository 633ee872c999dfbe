/* The tiny case's bare C host: what a user could write to run a kernel object of the simulated device
 * without any of this project. It links nothing but the C library: no runtime, no libstdc++, none of
 * the project's headers. It defines the four SDK functions that the `add` example's object imports
 * (qelSimBlockIdx, qelSimBlockNum, qelSimPrintInit, qelSimPrintRecord) itself, exported from the
 * program so that the object binds to them when it is loaded.
 *
 *   qel_bench_bare_c NAME BLOCKS WORKSPACE_BYTES
 *
 * Run in the case's directory: reads kernel_meta/x.bin and y.bin, loads kernel_meta/NAME.o with
 * dlopen, runs NAME(x, y, z, print workspace) on BLOCKS threads, each as one block, and writes
 * output/z.bin and the print workspace (WORKSPACE_BYTES, laid out as the device's printf lays it
 * out) to NAME_bare_c_workspace.data. Exit status 0, or 1 with a line on standard error. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bare_sdk.h"

typedef void (*Kernel)(void*, void*, void*, void*);

typedef struct {
    Kernel kernel;
    void* slots[4];
    uint32_t block;
    uint32_t blocks;
} Block;

static void* RunBlock(void* arg)
{
    const Block* b = (const Block*)arg;
    t_block = b->block;
    t_blocks = b->blocks;
    b->kernel(b->slots[0], b->slots[1], b->slots[2], b->slots[3]);
    return NULL;
}

/* The whole of `path` in a new buffer (*size bytes); NULL when it cannot be read. */
static void* ReadFile(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    void* data = NULL;
    long end = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (end > 0 && fseek(f, 0, SEEK_SET) == 0 && (data = malloc((size_t)end)) != NULL &&
        fread(data, 1, (size_t)end, f) != (size_t)end) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = end > 0 ? (size_t)end : 0;
    return data;
}

static int WriteFile(const char* path, const void* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        return 0;
    }
    int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv)
{
    if (argc != 4 || atoi(argv[2]) <= 0 || atoi(argv[2]) > 1024 || atol(argv[3]) <= 0) {
        fprintf(stderr, "usage: %s NAME BLOCKS WORKSPACE_BYTES (in the case's directory)\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    const uint32_t blocks = (uint32_t)atoi(argv[2]);
    const size_t workspaceBytes = (size_t)atol(argv[3]);
    size_t xBytes = 0;
    size_t yBytes = 0;
    void* x = ReadFile("kernel_meta/x.bin", &xBytes);
    void* y = ReadFile("kernel_meta/y.bin", &yBytes);
    if (x == NULL || y == NULL || xBytes != yBytes) {
        fprintf(stderr, "bare_c: need kernel_meta/x.bin and y.bin of one size\n");
        return 1;
    }
    char path[4096];
    snprintf(path, sizeof(path), "kernel_meta/%s.o", name);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    Kernel kernel = NULL;
    if (handle != NULL) {
        /* The C way to take a function from dlsym: copy the pointer's bytes. */
        void* symbol = dlsym(handle, name);
        if (symbol != NULL) {
            memcpy(&kernel, &symbol, sizeof(kernel));
        }
    }
    void* z = calloc(1, xBytes);
    void* workspace = malloc(workspaceBytes);
    Block* runs = calloc(blocks, sizeof(Block));
    pthread_t* threads = calloc(blocks, sizeof(pthread_t));
    if (kernel == NULL || z == NULL || workspace == NULL || runs == NULL || threads == NULL) {
        fprintf(stderr, "bare_c: cannot load %s from %s: %s\n", name, path, handle == NULL ? dlerror() : "no memory");
        return 1;
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        Block run = {kernel, {x, y, z, workspace}, b, blocks};
        runs[b] = run;
        if (pthread_create(&threads[b], NULL, RunBlock, &runs[b]) != 0) {
            fprintf(stderr, "bare_c: cannot start block %u\n", (unsigned)b);
            return 1;
        }
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        pthread_join(threads[b], NULL);
    }
    snprintf(path, sizeof(path), "%s_bare_c_workspace.data", name);
    if (!WriteFile("output/z.bin", z, xBytes) || !WriteFile(path, workspace, workspaceBytes)) {
        fprintf(stderr, "bare_c: cannot write output/z.bin or %s\n", path);
        return 1;
    }
    dlclose(handle);
    free(threads);
    free(runs);
    free(workspace);
    free(z);
    free(y);
    free(x);
    return 0;
}
