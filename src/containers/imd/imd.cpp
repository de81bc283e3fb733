// imd.cpp: ImageDisk (.IMD) floppy images as a disk layout.
//
// An IMD file is an ASCII line ("IMD 1.18: date time"), a comment, the byte
// 1A, then one record per track as it was read: its mode, physical cylinder
// and head (bit 7 and 6 flag the optional cylinder and head maps), its
// sector count and size code (FF: a table of sizes follows the maps), the
// sectors' IDs in the order met, then one data record per sector: 00 not
// read, 01 its bytes, 02 one value for all of them, 03 and 04 the same with
// a deleted-data mark, 05 to 08 the four of them read with a data error.
// Tracks follow until the file ends; nothing says how many there are.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../disk.h"
#include "../sector_disk.h"

namespace {

enum {
    HEADER_SEARCH = 64 * 1024,  // a longer comment is not an ImageDisk one
    TRACK_HEADER = 5,
    MODES = 6,
    HAS_CYLINDER_MAP = 0x80,
    HAS_HEAD_MAP = 0x40,
    SIZE_TABLE = 0xFF,
    LARGEST_SECTOR = 8192,
};

int imd_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 4 && memcmp(head, "IMD ", 4) == 0;
}

// A track header's fields as the format allows them.
int track_header_valid(const uint8_t *h)
{
    return h[0] < MODES && (h[2] & 0x3E) == 0 && (h[4] <= 6 || h[4] == SIZE_TABLE);
}

// Where the tracks begin: just past the 1A that ends the comment; 0 when
// none ends it within reach.
uint64_t tracks_start(byte_source *source)
{
    image_reader reader;
    image_reader_start(&reader, source, 0);
    uint8_t byte;
    for (uint64_t at = 0; at < HEADER_SEARCH; ++at) {
        if (image_reader_take(&reader, &byte, 1) != 0)
            return 0;
        if (byte == 0x1A)
            return at + 1;
    }
    return 0;
}

// The signature line: "IMD ", then a version or a program's name, a colon
// before the line ends.
int imd_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[80];
    long length = source_read_at(source, 0, head, sizeof head);
    long i = 4;
    while (i < length && i < 80 && head[i] >= 0x20 && head[i] < 0x7F && head[i] != ':')
        ++i;
    if (i >= length || head[i] != ':')
        return 0;
    uint64_t start = tracks_start(source);
    uint8_t track[TRACK_HEADER];
    return start != 0 && source_read_exactly(source, start, track, sizeof track) == 0 &&
           track_header_valid(track);
}

void note_at(sector_disk *disk, const char *what, uint64_t offset)
{
    char text[96];
    snprintf(text, sizeof text, "%s à l'octet %llu : la suite de l'image n'est pas lue", what,
             (unsigned long long)offset);
    sector_disk_note(disk, text);
}

// Reads one track record into `disk`: 1 when read, 0 at the file's end,
// -1 when the image stops being readable here (noted) or is refused.
int read_track(image_reader *reader, sector_disk *disk, uint8_t *data)
{
    uint64_t where = image_reader_offset(reader);
    uint8_t h[TRACK_HEADER];
    uint8_t first;
    if (image_reader_take(reader, &first, 1) != 0) {
        if (reader->failed) {
            note_at(disk, "lecture impossible", where);
            return -1;
        }
        return 0;
    }
    h[0] = first;
    if (image_reader_take(reader, h + 1, TRACK_HEADER - 1) != 0) {
        note_at(disk, "image tronquée", where);
        return -1;
    }
    if (!track_header_valid(h)) {
        note_at(disk, "en-tête de piste invalide", where);
        return -1;
    }
    uint32_t count = h[3];
    uint8_t ids[256], sizes[512];
    uint8_t skipped[256];
    if (image_reader_take(reader, ids, count) != 0 ||
        ((h[2] & HAS_CYLINDER_MAP) && image_reader_take(reader, skipped, count) != 0) ||
        ((h[2] & HAS_HEAD_MAP) && image_reader_take(reader, skipped, count) != 0) ||
        (h[4] == SIZE_TABLE && image_reader_take(reader, sizes, 2 * count) != 0)) {
        note_at(disk, "image tronquée", where);
        return -1;
    }
    // The IDs' own cylinder and head (the maps) may differ from the track's:
    // the raw disk is laid out by where the sectors lie, as a drive reads them.
    uint32_t cylinder = h[1], head = h[2] & 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = h[4] == SIZE_TABLE ? (uint32_t)(sizes[2 * i] | sizes[2 * i + 1] << 8)
                                           : 128u << h[4];
        uint64_t record = image_reader_offset(reader);
        uint8_t type;
        if (image_reader_take(reader, &type, 1) != 0) {
            note_at(disk, "image tronquée", record);
            return -1;
        }
        if (type > 8 || size == 0 || size > LARGEST_SECTOR) {
            note_at(disk, type > 8 ? "enregistrement de secteur inconnu"
                                   : "taille de secteur invalide", record);
            return -1;
        }
        sector_kind kind;
        uint8_t fill = 0;
        if (type == 0) {
            kind = SECTOR_UNREADABLE;
        } else if (type % 2 == 1) {  // its bytes follow
            if (image_reader_take(reader, data, size) != 0) {
                note_at(disk, "image tronquée", record);
                return -1;
            }
            kind = type >= 5 ? SECTOR_DATA_ERROR : SECTOR_DATA;
        } else {  // one value for the whole sector
            if (image_reader_take(reader, &fill, 1) != 0) {
                note_at(disk, "image tronquée", record);
                return -1;
            }
            kind = type >= 5 ? SECTOR_DATA_ERROR : SECTOR_FILLED;
        }
        if (sector_disk_add(disk, cylinder, head, ids[i], size, kind, data, fill) != 0)
            return -1;
    }
    return 1;
}

struct imd_state {
    byte_source *source;
    image_reader reader;
    uint8_t data[LARGEST_SECTOR];
};

int next_track(void *state, sector_disk *disk)
{
    imd_state *imd = (imd_state *)state;
    return read_track(&imd->reader, disk, imd->data) == 1;
}

void close_reader(void *state)
{
    source_close(((imd_state *)state)->source);
    free(state);
}

const track_reader imd_reader = {next_track, close_reader};

byte_source *imd_open(byte_source *source, const char **reason)
{
    uint64_t start = tracks_start(source);
    imd_state *state = start ? (imd_state *)malloc(sizeof *state) : 0;
    if (state == 0) {
        *reason = start ? "mémoire insuffisante" : "en-tête IMD sans fin";
        source_close(source);
        return 0;
    }
    state->source = source;
    image_reader_start(&state->reader, source, start);
    sector_disk *disk = sector_disk_new(&imd_reader, state);
    if (disk == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    return sector_disk_open(disk, reason);
}

}  // namespace

const disk_layout imd_layout = {
    "IMD", imd_plausible, imd_recognise, imd_open,
    SECTOR_DISK_REFUSAL("IMD"), sector_disk_damage,
};
