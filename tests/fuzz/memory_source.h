// memory_source.h: a fuzz input as a byte source, and a container's members
// each read through (bounded), for the targets of single formats.
#ifndef BRASQUEL_MEMORY_SOURCE_H
#define BRASQUEL_MEMORY_SOURCE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/container.h"

struct fuzz_memory {
    const uint8_t *data;
};

inline long fuzz_memory_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    memcpy(buffer, ((fuzz_memory *)state)->data + offset, length);  // bounded by source_read_at
    return (long)length;
}

inline void fuzz_memory_close(void *state) { free(state); }

inline byte_source *memory_source(const uint8_t *data, size_t size)
{
    static const byte_source_type type = {fuzz_memory_read, fuzz_memory_close, 0, 0, 0, 0};
    fuzz_memory *state = (fuzz_memory *)malloc(sizeof *state);
    if (state == 0)
        return 0;
    state->data = data;
    return source_new(&type, state, size);
}

// Members read whole up to this many bytes each, this many members at most.
enum { FUZZ_MEMBER_BYTES = 256 * 1024, FUZZ_MEMBER_COUNT = 64 };

inline void read_members(container *box)
{
    uint8_t buffer[4096];
    for (uint32_t i = 0; i < box->count && i < FUZZ_MEMBER_COUNT; ++i) {
        const char *reason;
        byte_source *member = container_open_member(box, i, &reason);
        if (member == 0)
            continue;
        for (uint64_t at = 0; at < FUZZ_MEMBER_BYTES; at += sizeof buffer)
            if (source_read_at(member, at, buffer, sizeof buffer) <= 0)
                break;
        source_close(member);
    }
}

#endif
