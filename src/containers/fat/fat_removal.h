// fat_removal.h: a file of a FAT volume removed in place, as DOS removes one
// from a diskette, through the volume's byte source: the steps that the
// walker of fat_format.cpp hands over (container.h's removal in place).
#ifndef BRASQUEL_FAT_REMOVAL_H
#define BRASQUEL_FAT_REMOVAL_H

#include <stdint.h>

#include "fat.h"

struct fat_removal;

// The entry a removal acts on: the one that `level` (the walker's level,
// only compared) delivered last, at `place` of the directory `directory`
// (its first cluster, 0 the fixed root) of the volume `index`.
struct fat_removal_target {
    fat_volume *volume;
    block_cache *directories;  // the walk's blocks of directories, kept true
    const void *level;
    uint32_t index;
    uint32_t directory;
    fat_place place;
};

fat_removal *fat_removal_new(void);
void fat_removal_free(fat_removal *removal);

// The level has ended: whatever was cleared for it no longer holds.
void fat_removal_forget(fat_removal *removal, const void *level);

// Before the first write: the file's chain sound (else -1 and nothing
// told), reached by no other entry of the volume (every directory walked
// once to know it), and every byte the removal will write (its entry and
// long-name pieces, the table's entries of its chain in every copy, its
// first `wipe` bytes and the free clusters a short file grows by, the
// FAT32 free count) writable in place by source_check_write. 0 with its
// attribute bits; -1 with *reason. From then on the volume refuses any
// write outside those bytes.
int fat_removal_check(fat_removal *removal, const fat_removal_target *target,
                      byte_source *source, uint32_t wipe, uint8_t *attributes,
                      const char **reason);

// The read-only bit set as `attributes` says, every other bit kept.
int fat_removal_set_attributes(fat_removal *removal, const fat_removal_target *target,
                               uint8_t attributes);

// `length` bytes at `offset` of the file, through its own clusters; past
// its chain's end a short file takes free clusters, zeroed before they are
// linked. The count written (short when the disk is full), -1.
long fat_removal_write(fat_removal *removal, const fat_removal_target *target,
                       uint32_t offset, const uint8_t *bytes, uint32_t length);

// The size written recorded in the entry, everything made durable.
int fat_removal_finish(fat_removal *removal, const fat_removal_target *target);

// The entry deleted with its long-name pieces, its chain freed in every
// copy of the table (FAT32's free count kept), everything made durable.
int fat_removal_delete(fat_removal *removal, const fat_removal_target *target);

#endif
