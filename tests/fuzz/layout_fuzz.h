// layout_fuzz.h: a disk layout (disk.h) on arbitrary bytes: its check, its
// opening, every byte of the disk it makes read in pieces of several sizes,
// and every damage it notes; what a fuzz target of one layout runs.
#ifndef BRASQUEL_LAYOUT_FUZZ_H
#define BRASQUEL_LAYOUT_FUZZ_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/disk.h"

namespace layout_fuzz {

struct memory {
    const uint8_t *data;
};

inline long memory_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    memcpy(buffer, ((memory *)state)->data + offset, length);  // bounded by source_read_at
    return (long)length;
}

inline void memory_close(void *state) { free(state); }

const byte_source_type memory_type = {memory_read, memory_close, 0, 0, 0, 0};

inline void run(const disk_layout &layout, const uint8_t *data, size_t size)
{
    memory *state = (memory *)malloc(sizeof *state);
    state->data = data;
    byte_source *file = source_new(&memory_type, state, size);
    uint8_t head[512];
    long got = source_read_at(file, 0, head, sizeof head);
    // The check is passed over when the signature is there, so that what
    // follows is reached from more inputs.
    if (got <= 0 || !layout.plausible(head, (size_t)got, size)) {
        source_close(file);
        return;
    }
    layout.recognise(file, head, (size_t)got);
    const char *reason;
    byte_source *disk = layout.open(file, &reason);
    if (disk == 0)
        return;
    static uint8_t piece[4096 + 7];
    size_t step = 4096;
    for (uint64_t at = 0; at < source_size(disk); at += step, step = step == 4096 ? 7 : 4096)
        source_read_at(disk, at, piece, step);
    for (uint32_t i = 0; layout.damage && layout.damage(disk, i) != 0; ++i)
        ;
    source_close(disk);
}

}  // namespace layout_fuzz

#endif
