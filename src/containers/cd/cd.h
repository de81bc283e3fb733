// cd.h: CD images kept as raw sectors, and the sector stream that turns
// them into the 2048-byte sectors the ISO 9660 reader reads.
#ifndef BRASQUEL_CD_H
#define BRASQUEL_CD_H

#include <stdint.h>

#include "../container.h"
#include "../disk.h"
#include "../source.h"

// Where a data track's sectors lie in a file: from `start`, one sector
// every `stride` bytes, its 2048 bytes of user data `data` bytes into it.
struct cd_geometry {
    uint64_t start;
    uint32_t stride;  // 2048, 2336, 2352, or 2448 with subchannels
    uint32_t data;    // 0, 8 (MODE2/2336), 16 (MODE1), 24 (MODE2 form 1)
    uint64_t sectors;
};

// The sectors' user data laid end to end, as a read-only source that owns
// `parent` (closed on failure too); null when no memory is left.
byte_source *sector_stream_source(byte_source *parent, const cd_geometry *geometry);

// What cd_geometry_at looks for: raw sectors by their sync pattern (00,
// ten FF, 00) and mode byte, seen again one sector on; MODE2/2336 sectors
// and plain 2048-byte ones by the volume descriptor at their sector 16.
enum { CD_SYNCED = 1, CD_MODE2_ONLY = 2, CD_USER_ONLY = 4 };

// The disk of a layout's open (disk.h): the track `geometry` of `source`,
// owning it; with no geometry (none found) `source` closed and *reason set
// to `missing`.
byte_source *cd_disk(byte_source *source, const cd_geometry *geometry, const char *missing,
                     const char **reason);

// Why nothing is ever removed from a CD image.
#define CD_REFUSAL "image de CD : lecture seule, elle n'est jamais modifiée"

// Finds a data track's geometry at `start` of `source`, its sectors ending
// by `end`, among the `kinds` asked. 1 when found.
int cd_geometry_at(byte_source *source, uint64_t start, uint64_t end, int kinds,
                   cd_geometry *found);

// 1 when `head` (`length` bytes) begins with a raw sector's sync pattern.
int cd_sync(const uint8_t *head, size_t length);

// The layouts (disk.h): raw sectors as BIN, CloneCD's IMG and Alcohol's
// MDF write them, and Nero's NRG.
extern const disk_layout raw_cd_layout;
extern const disk_layout nrg_layout;

#endif
