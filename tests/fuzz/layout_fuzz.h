// layout_fuzz.h: a disk layout (disk.h) on arbitrary bytes: its check, its
// opening, every byte of the disk it makes read in pieces of several sizes,
// and every damage it notes; what a fuzz target of one layout runs.
#ifndef BRASQUEL_LAYOUT_FUZZ_H
#define BRASQUEL_LAYOUT_FUZZ_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/disk.h"
#include "memory_source.h"

namespace layout_fuzz {

inline void run(const disk_layout &layout, const uint8_t *data, size_t size)
{
    byte_source *file = memory_source(data, size);
    if (file == 0)
        return;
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
