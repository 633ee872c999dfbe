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

/* One printf argument, as the object passes it. */
typedef struct {
    uint32_t typeCode;
    uint32_t reserved;
    const void* data;
    uint64_t byteLength;
} PrintArg;

/* What a block thread knows of itself. */
static __thread uint32_t t_block;
static __thread uint32_t t_blocks = 1;
static __thread uint8_t* t_region;
static __thread uint64_t t_slotBytes;
static __thread uint64_t t_slots;
static __thread uint64_t t_printed;

enum { CORE_HEAD = 64, HEAD = 32, PAD = 32 };

static uint64_t Padded(uint64_t n) { return (n + PAD - 1) / PAD * PAD; }

static void PutWord(uint8_t* at, uint64_t value) { memcpy(at, &value, sizeof(value)); }

uint32_t qelSimBlockIdx(void) { return t_block; }

uint32_t qelSimBlockNum(void) { return t_blocks; }

/* Each block lays out its own region: a 64-byte head (magic, region bytes, records discarded, slot
 * bytes, oldest record, next record, records printed), then its slots; the last block clears the tail
 * behind the last region. */
int32_t qelSimPrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes)
{
    uint64_t region = (uint64_t)workspaceBytes / t_blocks / 8 * 8;
    if (printWorkspace == NULL || slotBytes < HEAD || slotBytes % 8 != 0 || region < CORE_HEAD + slotBytes) {
        return 1;
    }
    uint8_t* own = (uint8_t*)printWorkspace + (uint64_t)t_block * region;
    memset(own, 0, (size_t)region);
    PutWord(own, 0x6844);
    PutWord(own + 8, region);
    PutWord(own + 24, slotBytes);
    if (t_block + 1 == t_blocks) {
        uint64_t end = (uint64_t)t_blocks * region;
        memset((uint8_t*)printWorkspace + end, 0, (size_t)(workspaceBytes - end));
    }
    t_region = own;
    t_slotBytes = slotBytes;
    t_slots = (region - CORE_HEAD) / slotBytes;
    t_printed = 0;
    return 0;
}

/* One record in the next slot, the oldest overwritten when they are used up: its head (magic, format
 * length, argument count), the format, then each argument (head: type, byte length, tag; its bytes),
 * each part padded to 32 bytes. The arguments are kept in order while they fit; when some are left
 * out, 32 zero bytes behind the last one kept end them, and a format is cut to leave room for one
 * argument head. */
int32_t qelSimPrintRecord(const char* format, uint64_t formatLength, const PrintArg* args, uint32_t argCount)
{
    if (t_region == NULL || format == NULL || (args == NULL && argCount > 0)) {
        return 1;
    }
    uint64_t slot = t_slotBytes;
    uint64_t room = argCount > 0 && slot >= 2 * HEAD ? (slot - 2 * HEAD) / PAD * PAD : slot - HEAD;
    uint64_t length = formatLength > room ? room : formatLength;
    uint64_t used = HEAD + Padded(length);
    uint32_t kept = 0;
    for (; kept < argCount; ++kept) {
        uint64_t data = args[kept].byteLength;
        if (data > slot || used + HEAD + Padded(data) > slot) {
            break;
        }
        used += HEAD + Padded(data);
    }
    while (kept > 0 && kept < argCount && used + HEAD > slot) {
        --kept;
        used -= HEAD + Padded(args[kept].byteLength);
    }
    uint8_t* record = t_region + CORE_HEAD + (t_printed % t_slots) * slot;
    memset(record, 0, (size_t)slot);
    PutWord(record, 0x6845);
    PutWord(record + 8, length);
    PutWord(record + 16, argCount);
    memcpy(record + HEAD, format, (size_t)length);
    uint64_t at = HEAD + Padded(length);
    for (uint32_t i = 0; i < kept; ++i) {
        PutWord(record + at, args[i].typeCode);
        PutWord(record + at + 8, args[i].byteLength);
        PutWord(record + at + 16, 0x111);
        if (args[i].byteLength > 0) {
            memcpy(record + at + HEAD, args[i].data, (size_t)args[i].byteLength);
        }
        at += HEAD + Padded(args[i].byteLength);
    }
    ++t_printed;
    uint64_t next = (t_printed % t_slots) * slot;
    int wrapped = t_printed > t_slots;
    PutWord(t_region + 16, wrapped ? t_printed - t_slots : 0);
    PutWord(t_region + 32, wrapped ? next : 0);
    PutWord(t_region + 40, next);
    PutWord(t_region + 48, t_printed);
    return 0;
}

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
