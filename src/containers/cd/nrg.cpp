// nrg.cpp: Nero's CD images. The tracks' sectors come first; a footer at
// the file's end ("NER5" and a 64-bit offset, or the older "NERO" and a
// 32-bit one) points at a table of chunks, each a four-letter name, a
// big-endian size and its bytes, up to "END!". The disc-at-once chunk
// (DAOX, or DAOI with 32-bit offsets) lists each track's sector size and
// where its index 1 and its end lie; the track-at-once one (ETN2, ETNF)
// each track's offset and length. The disk read is the first track whose
// sectors hold a volume descriptor at their sector 16, laid out as its
// content shows (2048, 2336, 2352 or 2448 bytes a sector).
#include <string.h>

#include "cd.h"

namespace {

enum {
    CHUNK_LIMIT = 64,          // chunks read before "END!" is given up on
    CHUNK_BYTES = 64 * 1024,   // the bytes of one chunk looked at
    TRACK_LIMIT = 99,
    FOOTER_NEW = 12,           // "NER5" and a 64-bit offset
    FOOTER_OLD = 8,            // "NERO" and a 32-bit offset
};

uint64_t be(const uint8_t *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// The data begins with the first track: a data track's system area (zeros,
// after a pregap of zeros) or a raw sector's sync pattern.
int nrg_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length == 0 || (size != SIZE_NOT_KNOWN && size < 16 * 2048 + FOOTER_NEW))
        return 0;
    if (cd_sync(head, length))
        return 1;
    for (size_t i = 0; i < length; ++i)
        if (head[i] != 0)
            return 0;
    return 1;
}

// Where the chunk table begins, by the footer, and how wide its offsets
// are; 0 when the file has no footer.
int footer(byte_source *source, uint64_t *table, int *wide)
{
    uint64_t size = source_size(source);
    uint8_t end[FOOTER_NEW];
    if (size < FOOTER_NEW || source_read_exactly(source, size - FOOTER_NEW, end, sizeof end) != 0)
        return 0;
    if (memcmp(end, "NER5", 4) == 0) {
        *table = be(end + 4, 8);
        *wide = 1;
    } else if (memcmp(end + 4, "NERO", 4) == 0) {
        *table = be(end + 8, 4);
        *wide = 0;
    } else {
        return 0;
    }
    return *table < size - FOOTER_NEW;
}

int known_chunk(const uint8_t *name)
{
    static const char *const names[] = {"CUEX", "CUES", "DAOX", "DAOI", "ETN2", "ETNF", "SINF",
                                        "MTYP", "CDTX", "DINF", "TOCT", "RELO", "AFNM", "END!"};
    for (const char *known : names)
        if (memcmp(name, known, 4) == 0)
            return 1;
    return 0;
}

// A footer, and a known chunk where it points.
int nrg_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint64_t table;
    int wide;
    uint8_t name[4];
    return footer(source, &table, &wide) &&
           source_read_exactly(source, table, name, sizeof name) == 0 && known_chunk(name);
}

// The track from `start` to `end` when its sectors hold a disc that is
// read: 1 with its geometry.
int track_at(byte_source *source, uint64_t start, uint64_t end, uint64_t limit, cd_geometry *found)
{
    if (start >= limit || end <= start)
        return 0;
    if (end > limit)
        end = limit;
    return cd_geometry_at(source, start, end, CD_SYNCED | CD_MODE2_ONLY | CD_USER_ONLY, found);
}

// The data track named by one chunk's bytes; 1 when found.
int track_in_chunk(byte_source *source, const uint8_t *name, const uint8_t *bytes, size_t size,
                   uint64_t limit, cd_geometry *found)
{
    int disc_at_once_wide = memcmp(name, "DAOX", 4) == 0;
    if (disc_at_once_wide || memcmp(name, "DAOI", 4) == 0) {
        // The size again, the UPC, the table's type, the first and last
        // tracks; then each track's ISRC, sector size, mode and offsets.
        enum { HEAD = 22 };
        size_t entry = disc_at_once_wide ? 42 : 30;
        int width = disc_at_once_wide ? 8 : 4;
        for (size_t at = HEAD; at + entry <= size && (at - HEAD) / entry < TRACK_LIMIT; at += entry) {
            const uint8_t *track = bytes + at + 18;  // past the ISRC, size, mode and a word
            if (track_at(source, be(track + width, width), be(track + 2 * width, width), limit,
                         found))
                return 1;
        }
        return 0;
    }
    int at_once_wide = memcmp(name, "ETN2", 4) == 0;
    if (at_once_wide || memcmp(name, "ETNF", 4) == 0) {
        size_t entry = at_once_wide ? 32 : 20;
        int width = at_once_wide ? 8 : 4;
        for (size_t at = 0; at + entry <= size && at / entry < TRACK_LIMIT; at += entry) {
            uint64_t start = be(bytes + at, width);
            if (track_at(source, start, start + be(bytes + at + width, width), limit, found))
                return 1;
        }
    }
    return 0;
}

byte_source *nrg_open(byte_source *source, const char **reason)
{
    uint64_t table;
    int wide;
    cd_geometry geometry;
    int found = 0;
    if (footer(source, &table, &wide)) {
        uint8_t chunk[CHUNK_BYTES];
        uint64_t at = table;
        uint64_t limit = table;  // the tracks lie before the chunk table
        uint64_t end = source_size(source) - (wide ? FOOTER_NEW : FOOTER_OLD);
        for (int i = 0; i < CHUNK_LIMIT && !found && at + 8 <= end; ++i) {
            uint8_t head[8];
            if (source_read_exactly(source, at, head, sizeof head) != 0 ||
                memcmp(head, "END!", 4) == 0)
                break;
            uint64_t size = be(head + 4, 4);
            if (size > end - at - 8)
                break;
            size_t kept = size < CHUNK_BYTES ? (size_t)size : (size_t)CHUNK_BYTES;
            if (source_read_exactly(source, at + 8, chunk, kept) != 0)
                break;
            found = track_in_chunk(source, head, chunk, kept, limit, &geometry);
            at += 8 + size;
        }
    }
    return cd_disk(source, found ? &geometry : 0,
                   "format non lu : aucune piste de données lisible dans l'image NRG", reason);
}

}  // namespace

const disk_layout nrg_layout = {
    "NRG", nrg_plausible, nrg_recognise, nrg_open,
    CD_REFUSAL, 0,
};
