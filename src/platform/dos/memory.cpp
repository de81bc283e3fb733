// memory.cpp (MS-DOS): the heap between the end of .bss and the stack, and the
// four memory routines that the compiler may call on its own.
#include "../platform.h"
#include "dos.h"

namespace {

// Blocks lie end to end from heap_base to heap_limit; each starts with its
// header. The walk frees in an order of its own (list nodes from the front,
// buffers when a level ends), so free neighbours are merged as they meet.
struct block {
    uint16_t size;  // of the whole block, header included; even
    uint16_t used;
};

uint8_t *heap_base;
uint8_t *heap_limit;

block *at(uint8_t *p) { return (block *)p; }

// Merges the free blocks that follow `b` into it.
void merge_following(uint8_t *b)
{
    for (;;) {
        uint8_t *next = b + at(b)->size;
        if (next >= heap_limit || at(next)->used)
            return;
        at(b)->size = (uint16_t)(at(b)->size + at(next)->size);
    }
}

}  // namespace

void heap_start(uint8_t *start, uint8_t *end)
{
    uintptr_t first = ((uintptr_t)start + 1) & ~(uintptr_t)1;
    heap_base = (uint8_t *)first;
    heap_limit = end;
    if (heap_limit > heap_base + sizeof(block)) {
        at(heap_base)->size = (uint16_t)((heap_limit - heap_base) & ~1);
        at(heap_base)->used = 0;
    } else {
        heap_limit = heap_base;  // no heap: every request is refused
    }
}

void *mem_alloc(size_t size)
{
    if (size == 0 || size > 0x8000)
        return 0;
    uint16_t need = (uint16_t)((size + sizeof(block) + 1) & ~1u);
    for (uint8_t *b = heap_base; b < heap_limit; b += at(b)->size) {
        if (at(b)->used)
            continue;
        merge_following(b);
        if (at(b)->size < need)
            continue;
        if (at(b)->size - need >= (int)sizeof(block) + 2) {  // split off the rest
            uint8_t *rest = b + need;
            at(rest)->size = (uint16_t)(at(b)->size - need);
            at(rest)->used = 0;
            at(b)->size = need;
        }
        at(b)->used = 1;
        return b + sizeof(block);
    }
    return 0;
}

void mem_free(void *pointer)
{
    if (pointer == 0)
        return;
    uint8_t *b = (uint8_t *)pointer - sizeof(block);
    at(b)->used = 0;
    merge_following(b);
}

// The compiler turns copy loops into calls of these; they must not be
// turned back into calls of themselves (-fno-tree-loop-distribute-patterns).
extern "C" {

void *memcpy(void *destination, const void *source, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    const uint8_t *s = (const uint8_t *)source;
    while (count-- > 0)
        *d++ = *s++;
    return destination;
}

void *memmove(void *destination, const void *source, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    const uint8_t *s = (const uint8_t *)source;
    if (d < s) {
        while (count-- > 0)
            *d++ = *s++;
    } else {
        while (count-- > 0)
            d[count] = s[count];
    }
    return destination;
}

void *memset(void *destination, int value, size_t count)
{
    uint8_t *d = (uint8_t *)destination;
    while (count-- > 0)
        *d++ = (uint8_t)value;
    return destination;
}

int memcmp(const void *a, const void *b, size_t count)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    for (size_t i = 0; i < count; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"
