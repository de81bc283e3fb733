// sector_disk.h: a floppy gathered sector by sector from a preservation image
// (IMD, Teledisk, CopyQM), served as the bytes of the raw image of that disk:
// cylinder after cylinder, head after head, sector after sector, as a raw
// floppy image lays them out, so that the FAT reader reads it unchanged.
//
// A format's reader gives the image's tracks one after the other, each
// sector with what the image says of it. They are read only as far as the
// reads of the disk need: at first up to the boot sector's track, whose
// parameter block gives the disk's layout (without one, the whole image,
// and the layout it shows), the rest as the reads reach it; asking for the
// damage reads the image to its end. A sector that the image does not hold
// as good data (not read when the disk was imaged, read with a data error,
// failing the image's own checks, absent from its track, of another size
// than the disk's) is never served: a read that reaches it fails, and it is
// noted as damage with where it lies. A sector that the imaging program left
// out on purpose (unallocated by DOS, or past the last track used) is not
// damage, but is never served either. Memory: what is read of the disk is
// held, a 2.88 MB floppy at most; an image that would hold more is refused.
#ifndef BRASQUEL_SECTOR_DISK_H
#define BRASQUEL_SECTOR_DISK_H

#include <stddef.h>
#include <stdint.h>

#include "source.h"

// The largest disk held: a 2.88 MB floppy (80 cylinders, 2 heads, 36 sectors
// of 512 bytes).
enum { SECTOR_DISK_LIMIT = 80 * 2 * 36 * 512 };

// Why no removal writes in such an image, and how to clean its disk: the
// layouts' refusal, `name` their format's.
#define SECTOR_DISK_REFUSAL(name)                                                          \
    "image de disquette " name ", une copie d'archive dont l'encodage compte : rien "     \
    "n'est modifié (pour nettoyer ce disque, le convertir d'abord en image brute, par "   \
    "exemple avec dsktrans -otype raw, puis passer /DEL sur l'image brute)"

// What an image says of one sector.
enum sector_kind {
    SECTOR_DATA,          // its bytes, as read
    SECTOR_FILLED,        // every byte the same value, stored once
    SECTOR_UNREADABLE,    // no data: it could not be read when imaged
    SECTOR_DATA_ERROR,    // data read with an error when imaged
    SECTOR_CORRUPT,       // its record in the image fails the image's own checks
    SECTOR_LEFT_OUT,      // not imaged on purpose: free space by DOS's table
};

struct sector_disk;

// A format's reader of an image, track after track.
struct track_reader {
    // Adds the sectors of the image's next track (sector_disk_add): 1 when
    // a track was read; 0 at the image's end, or where it stops being
    // readable (noted with sector_disk_note).
    int (*next)(void *state, sector_disk *disk);
    // Releases the state, and the image's source that it reads.
    void (*close)(void *state);
};

// A new disk, read by `reader` over its `state` (from now on the disk's:
// closed with it). Null without memory, `state` closed.
sector_disk *sector_disk_new(const track_reader *reader, void *state);

// Adds the sector whose ID is `sector`, found on the physical track
// (`cylinder`, `head`), `size` bytes long. `data` holds its bytes for
// SECTOR_DATA, `fill` its value for SECTOR_FILLED. 0; -1 when the disk
// would grow past what is held: the image is then refused (at its opening,
// or as damage when that comes later).
int sector_disk_add(sector_disk *disk, uint32_t cylinder, uint32_t head, uint32_t sector,
                    uint32_t size, sector_kind kind, const uint8_t *data, uint8_t fill);

// Fixes the layout instead of taking it from the sectors found: for a
// format whose header gives it (CopyQM). Sector IDs run from `first`.
void sector_disk_set_geometry(sector_disk *disk, uint32_t cylinders, uint32_t heads,
                              uint32_t sectors, uint32_t first, uint32_t size);

// Notes damage of the image itself (a truncated file, a header that fails
// its check), told with the sectors' own.
void sector_disk_note(sector_disk *disk, const char *text);

// The raw disk as a byte source (read only), owning `disk` (released on
// failure too). Null with *reason when no disk can be laid out (refused, no
// sector, a layout beyond the limit, no memory).
byte_source *sector_disk_open(sector_disk *disk, const char **reason);

// ---- The image read forward -------------------------------------------------

enum { IMAGE_READER_BUFFER = 16 * 1024 };

// Where a reader's bytes come from when not from its file: up to `length`
// into `buffer`, the count, 0 at the end, -1 on a read error.
typedef long (*image_fill)(void *context, uint8_t *buffer, size_t length);

struct image_reader {
    image_fill fill;   // null: the file's bytes from `next` on
    void *context;
    byte_source *source;
    uint64_t next;     // the file's offset just past what the buffer holds
    uint8_t buffer[IMAGE_READER_BUFFER];
    size_t used, filled;
    int failed;        // a read failed (not the end)
};

// A reader of the file's bytes from `offset` on.
void image_reader_start(image_reader *reader, byte_source *source, uint64_t offset);

// A reader of what `fill` gives (a decompressed stream).
void image_reader_start_fill(image_reader *reader, image_fill fill, void *context);

// Up to `length` of the next bytes: the count, 0 at the end, -1 when they
// cannot be read.
long image_reader_read(image_reader *reader, uint8_t *out, size_t length);

// Copies the next `length` bytes: 0, or -1 when the bytes end first or
// cannot be read (`failed` tells which).
int image_reader_take(image_reader *reader, uint8_t *out, size_t length);

// The file's offset of the next byte to be taken.
uint64_t image_reader_offset(const image_reader *reader);

// The `index`th damage met in the disk that sector_disk_open made (null
// past the last, or for any other source): a layout's `damage`. The image
// is read to its end first.
const char *sector_disk_damage(byte_source *source, uint32_t index);

#endif
