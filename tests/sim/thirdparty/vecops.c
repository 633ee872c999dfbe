/* vecops.h: the sum goes the long way round, through sorted copies and a buffer that grows. */
#include "vecops.h"

#include <stdlib.h>
#include <string.h>

struct pair {
    float x;
    float y;
    size_t at;
};

static int by_x(const void* a, const void* b)
{
    const struct pair* p = (const struct pair*)a;
    const struct pair* q = (const struct pair*)b;
    if (p->x != q->x) {
        return p->x < q->x ? -1 : 1;
    }
    return p->at < q->at ? -1 : (p->at > q->at);
}

static int by_value(const void* a, const void* b)
{
    int p = *(const int*)a;
    int q = *(const int*)b;
    return (p > q) - (p < q);
}

int vecops_add(const float* x, const float* y, float* out, size_t n)
{
    const size_t scratch_words = 4096;
    int* order = (int*)malloc(scratch_words * sizeof(int));
    /* Past the allocator's mapping threshold (128 KiB): mapped and unmapped on its own. */
    const size_t scratch_bytes = 1u << 20;
    unsigned char* scratch = (unsigned char*)calloc(1, scratch_bytes);
    struct pair* pairs = (struct pair*)malloc(n * sizeof(struct pair));
    float* sums = NULL;
    size_t held = 0;
    size_t room = 0;
    size_t i;
    int status = -1;
    if (scratch == NULL || pairs == NULL || order == NULL) {
        goto done;
    }
    for (i = 0; i < n; ++i) {
        pairs[i].x = x[i];
        pairs[i].y = y[i];
        pairs[i].at = i;
    }
    qsort(pairs, n, sizeof(struct pair), by_x);
    /* A sort of more than 1 KiB: the C library's merge sort takes its buffer from the heap (and asks
     * for the machine's memory size the first time). */
    for (i = 0; i < scratch_words; ++i) {
        order[i] = (int)((i * 7919u) % scratch_words);
    }
    qsort(order, scratch_words, sizeof(int), by_value);
    for (i = 0; i < n; ++i) {
        if (held == room) {
            size_t more = room == 0 ? 4 : 2 * room;
            float* grown = (float*)realloc(sums, more * sizeof(float));
            if (grown == NULL) {
                goto done;
            }
            sums = grown;
            room = more;
        }
        sums[held++] = pairs[i].x + pairs[i].y;
        scratch[i % scratch_bytes] ^= 1;
    }
    for (i = 0; i < n; ++i) {
        out[pairs[i].at] = sums[i];
    }
    for (i = 1; i < scratch_words; ++i) {
        if (order[i - 1] > order[i]) {
            goto done;
        }
    }
    status = 0;
done:
    free(order);
    free(sums);
    free(pairs);
    free(scratch);
    return status;
}
