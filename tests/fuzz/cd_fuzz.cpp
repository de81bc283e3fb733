// cd_fuzz.cpp: the raw-sector and NRG layouts on arbitrary bytes: their
// checks, the sector stream they open read at every sector and across
// sector boundaries, and the ISO 9660 reader over it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/cd/cd.h"
#include "containers/container.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const disk_layout *const layouts[] = {&nrg_layout, &raw_cd_layout};
    for (const disk_layout *layout : layouts) {
        byte_source *source = memory_source(data, size);
        if (source == 0)
            return 0;
        size_t head = size < 32 ? size : 32;
        if (!layout->plausible(data, head, size) || !layout->recognise(source, data, head)) {
            source_close(source);
            continue;
        }
        const char *reason;
        byte_source *disk = layout->open(source, &reason);
        if (disk == 0)
            continue;
        // Reads that straddle sectors, and the last bytes.
        uint8_t buffer[5000];
        uint64_t length = source_size(disk);
        for (uint64_t at = 0; at < length && at < 64 * 2048; at += 2048 - 7)
            source_read_at(disk, at, buffer, sizeof buffer);
        if (length > 10)
            source_read_at(disk, length - 10, buffer, sizeof buffer);
        uint8_t first[32];
        long got = source_read_at(disk, 0, first, sizeof first);
        if (got > 0 && iso9660_format.recognise(disk, first, (size_t)got)) {
            container *box = container_open(disk, &iso9660_format, &reason);
            if (box != 0) {
                read_members(box);
                container_close(box);
            }
        } else {
            source_close(disk);
        }
    }
    return 0;
}
