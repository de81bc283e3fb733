// memory.cpp (POSIX): the heap of the walk's records, buffers and list nodes.
#include <stdlib.h>

#include "../platform.h"

void *mem_alloc(size_t size) { return malloc(size); }

void mem_free(void *block) { free(block); }
