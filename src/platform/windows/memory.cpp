// memory.cpp (Windows): the heap of the walk's records, buffers and list nodes.
#include <windows.h>

#include "../platform.h"

void *mem_alloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

void mem_free(void *block)
{
    if (block != 0)
        HeapFree(GetProcessHeap(), 0, block);
}
