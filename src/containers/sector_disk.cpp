// sector_disk.cpp: a floppy's sectors, gathered from a preservation image as
// far as the reads need, laid out as the raw image of the disk.
#include "sector_disk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum {
    RECORD_LIMIT = SECTOR_DISK_LIMIT / 128 * 2,  // sectors of 128 bytes, each twice
    DAMAGE_TEXTS = 16,                           // kept; those beyond are counted
    DAMAGE_TEXT = 192,
    BOOT_SECTOR = 512,
};

// Where a sector of the laid-out disk comes from.
enum slot_kind : uint8_t {
    SLOT_ABSENT,      // no sector of the image has this place (yet)
    SLOT_DATA,        // bytes in the pool
    SLOT_FILLED,      // one value
    SLOT_UNREADABLE,
    SLOT_DATA_ERROR,
    SLOT_CORRUPT,
    SLOT_LEFT_OUT,
    SLOT_WRONG_SIZE,
};

// A sector met before the layout is known.
struct record {
    uint8_t cylinder;
    uint8_t head;
    uint8_t sector;
    uint8_t kind;    // sector_kind
    uint32_t size;
    uint32_t where;  // its bytes' offset in the pool, or its fill value
};

struct slot {
    uint32_t where;
    uint8_t kind;    // slot_kind
};

}  // namespace

struct sector_disk {
    const track_reader *reader;
    void *reader_state;   // null once the image is read to its end
    const char *refused;  // why the image is refused, once it is
    uint32_t added;       // sectors the image has given
    record *records;      // before the layout is known
    uint32_t count;
    uint32_t capacity;
    uint8_t *pool;
    size_t pool_length;
    size_t pool_capacity;
    int geometry_known;
    uint32_t cylinders, heads, sectors, first, size;
    slot *slots;          // cylinders * heads * sectors, once the layout is known
    uint8_t *tracks;      // each track met in the image
    char texts[DAMAGE_TEXTS][DAMAGE_TEXT];
    uint32_t damage_count;
    int damage_noted;     // the places' damage added to the texts
};

namespace {

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

void note(sector_disk *disk, const char *text)
{
    if (disk->damage_count < DAMAGE_TEXTS)
        snprintf(disk->texts[disk->damage_count], DAMAGE_TEXT, "%s", text);
    ++disk->damage_count;
}

// How good what a place holds is: served data above data read with an
// error above nothing.
int rank(uint8_t kind)
{
    if (kind == SLOT_DATA || kind == SLOT_FILLED)
        return 3;
    if (kind == SLOT_DATA_ERROR || kind == SLOT_CORRUPT)
        return 2;
    return kind == SLOT_ABSENT ? 0 : 1;
}

uint8_t slot_of(uint8_t kind)
{
    switch (kind) {
    case SECTOR_DATA: return SLOT_DATA;
    case SECTOR_FILLED: return SLOT_FILLED;
    case SECTOR_UNREADABLE: return SLOT_UNREADABLE;
    case SECTOR_DATA_ERROR: return SLOT_DATA_ERROR;
    case SECTOR_CORRUPT: return SLOT_CORRUPT;
    default: return SLOT_LEFT_OUT;
    }
}

// The image read to its end (or refused): its reader is released.
void end_reading(sector_disk *disk)
{
    if (disk->reader_state != 0) {
        disk->reader->close(disk->reader_state);
        disk->reader_state = 0;
    }
}

// One more track of the image; 0 when it has none left.
int read_track(sector_disk *disk)
{
    if (disk->reader_state == 0)
        return 0;
    if (disk->refused == 0 && disk->reader->next(disk->reader_state, disk) == 1 &&
        disk->refused == 0)
        return 1;
    end_reading(disk);
    return 0;
}

// Puts a sector in its place of the laid-out disk.
void place(sector_disk *disk, const record &r)
{
    if (r.cylinder >= disk->cylinders || r.head >= disk->heads)
        return;  // beyond the disk that DOS reads
    uint32_t track = r.cylinder * disk->heads + r.head;
    disk->tracks[track] = 1;
    if (r.sector < disk->first || r.sector - disk->first >= disk->sectors)
        return;  // an extra sector of the track, not one of the disk's
    slot &here = disk->slots[track * disk->sectors + (r.sector - disk->first)];
    uint8_t kind = r.size == disk->size ? slot_of(r.kind) : (uint8_t)SLOT_WRONG_SIZE;
    if (rank(kind) > rank(here.kind))  // the first of equals stays
        here = slot{r.where, kind};
}

// The layout fixed: the places made, the sectors met so far put in them.
int lay_out(sector_disk *disk)
{
    uint64_t places = (uint64_t)disk->cylinders * disk->heads * disk->sectors;
    if (places == 0 || disk->size == 0 || places * disk->size > SECTOR_DISK_LIMIT) {
        disk->refused = places == 0 || disk->size == 0
                            ? "géométrie de disquette invalide"
                            : "image endommagée : elle décrit un disque de plus de 2,88 Mo";
        return -1;
    }
    disk->slots = (slot *)calloc((size_t)places, sizeof *disk->slots);
    disk->tracks = (uint8_t *)calloc(disk->cylinders * disk->heads, 1);
    if (disk->slots == 0 || disk->tracks == 0) {
        disk->refused = "mémoire insuffisante";
        return -1;
    }
    disk->geometry_known = 1;
    // Room for the whole disk at once: the pool is not copied as it grows.
    size_t bytes = (size_t)(places * disk->size);
    if (disk->pool_capacity < bytes) {
        uint8_t *grown = (uint8_t *)realloc(disk->pool, bytes);
        if (grown != 0) {
            disk->pool = grown;
            disk->pool_capacity = bytes;
        }
    }
    for (uint32_t i = 0; i < disk->count; ++i)
        place(disk, disk->records[i]);
    free(disk->records);
    disk->records = 0;
    disk->count = disk->capacity = 0;
    return 0;
}

// The boot sector: the lowest ID of cylinder 0, head 0; null before that
// track is met.
const record *boot_record(const sector_disk *disk)
{
    const record *boot = 0;
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.cylinder == 0 && r.head == 0 && (boot == 0 || r.sector < boot->sector))
            boot = &r;
    }
    return boot;
}

// The layout from the boot sector's parameter block, when it agrees with
// the sector size: its sectors per track and heads, as DOS reads them
// (extra sectors of a copy-protected track left out, a side the imaging
// skipped told missing), and the cylinders its sectors fill. 1 when taken.
int bpb_geometry(sector_disk *disk, const record *boot)
{
    if (boot->kind != SECTOR_DATA || boot->size < BOOT_SECTOR)
        return 0;
    const uint8_t *b = disk->pool + boot->where;
    uint32_t per_track = le16(b + 24), heads = le16(b + 26);
    uint64_t total = le16(b + 19) ? le16(b + 19) : le16(b + 32) | (uint64_t)le16(b + 34) << 16;
    if (!(b[0] == 0xEB || b[0] == 0xE9) || le16(b + 11) != boot->size || per_track < 1 ||
        per_track > 255 || heads < 1 || heads > 2 || total == 0 ||
        total * boot->size > SECTOR_DISK_LIMIT)
        return 0;
    disk->size = boot->size;
    disk->first = boot->sector;
    disk->sectors = per_track;
    disk->heads = heads;
    disk->cylinders = (uint32_t)((total + per_track * heads - 1) / (per_track * heads));
    return 1;
}

// The layout from the whole image, without a parameter block: the boot
// sector's size and first ID, every head and cylinder met, the highest ID.
void image_geometry(sector_disk *disk)
{
    const record *boot = boot_record(disk);
    if (boot == 0)
        boot = &disk->records[0];
    disk->size = boot->size;
    disk->first = boot->sector;
    disk->heads = disk->sectors = 1;
    disk->cylinders = 0;
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.head + 1u > disk->heads)
            disk->heads = r.head + 1u;
        if (r.cylinder + 1u > disk->cylinders)
            disk->cylinders = r.cylinder + 1u;
        if (r.size == disk->size && r.sector >= disk->first &&
            r.sector - disk->first + 1u > disk->sectors)
            disk->sectors = r.sector - disk->first + 1u;
    }
}

void note_place(sector_disk *disk, const char *what, uint32_t cylinder, uint32_t head,
                uint32_t sector)
{
    char text[DAMAGE_TEXT];
    if (sector == UINT32_MAX)
        snprintf(text, sizeof text, "%s : cylindre %u, tête %u", what, (unsigned)cylinder,
                 (unsigned)head);
    else
        snprintf(text, sizeof text, "%s : cylindre %u, tête %u, secteur %u", what,
                 (unsigned)cylinder, (unsigned)head, (unsigned)sector);
    note(disk, text);
}

// Every place of the disk that the image does not hold as it should, in
// the disk's order: a track wholly missing once, else each sector. The
// image is read to its end first.
void note_damage(sector_disk *disk)
{
    while (read_track(disk))
        ;
    if (disk->damage_noted)
        return;
    disk->damage_noted = 1;
    if (disk->refused != 0)
        note(disk, disk->refused);  // met after the opening: the rest is not read
    for (uint32_t track = 0; track < disk->cylinders * disk->heads; ++track) {
        uint32_t cylinder = track / disk->heads, head = track % disk->heads;
        if (!disk->tracks[track]) {
            note_place(disk, "piste absente de l'image", cylinder, head, UINT32_MAX);
            continue;
        }
        for (uint32_t s = 0; s < disk->sectors; ++s) {
            const char *what = 0;
            switch (disk->slots[track * disk->sectors + s].kind) {
            case SLOT_ABSENT: what = "secteur absent de sa piste"; break;
            case SLOT_UNREADABLE: what = "secteur illisible"; break;
            case SLOT_DATA_ERROR: what = "secteur lu avec une erreur de données"; break;
            case SLOT_CORRUPT: what = "données du secteur endommagées dans l'image"; break;
            case SLOT_WRONG_SIZE: what = "secteur d'une autre taille que le disque"; break;
            default: break;
            }
            if (what != 0)
                note_place(disk, what, cylinder, head, disk->first + s);
        }
    }
}

void free_disk(sector_disk *disk)
{
    end_reading(disk);
    free(disk->records);
    free(disk->pool);
    free(disk->slots);
    free(disk->tracks);
    free(disk);
}

long disk_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    sector_disk *disk = (sector_disk *)state;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t index = at / disk->size;
        uint32_t within = (uint32_t)(at % disk->size);
        size_t piece = disk->size - within;
        if (piece > length - done)
            piece = length - done;
        // A place not met yet may lie further in the image.
        while (disk->slots[index].kind == SLOT_ABSENT && read_track(disk))
            ;
        const slot &here = disk->slots[index];
        if (here.kind == SLOT_DATA)
            memcpy(buffer + done, disk->pool + here.where + within, piece);
        else if (here.kind == SLOT_FILLED)
            memset(buffer + done, (int)here.where, piece);
        else
            return -1;  // never bytes that the image does not hold
        done += piece;
    }
    return (long)done;
}

void disk_close(void *state) { free_disk((sector_disk *)state); }

const byte_source_type disk_type = {disk_read, disk_close, 0, 0, 0, 0};

// Why the sector cannot be added; null when it can.
const char *add_sector(sector_disk *disk, uint32_t cylinder, uint32_t head, uint32_t sector,
                       uint32_t size, sector_kind kind, const uint8_t *data, uint8_t fill)
{
    if (cylinder > 255 || head > 1 || sector > 255 || size == 0 || size > SECTOR_DISK_LIMIT)
        return "secteur hors des limites d'une disquette";
    if (disk->added == RECORD_LIMIT)
        return "image endommagée : plus de secteurs qu'une disquette de 2,88 Mo";
    ++disk->added;
    // A sector of one value (most of a floppy's free space) is kept as that value.
    if (kind == SECTOR_DATA && memcmp(data, data + 1, size - 1) == 0) {
        kind = SECTOR_FILLED;
        fill = data[0];
    }
    record r = {(uint8_t)cylinder, (uint8_t)head, (uint8_t)sector, (uint8_t)kind, size, fill};
    if (kind == SECTOR_DATA) {
        if (disk->pool_length + size > SECTOR_DISK_LIMIT)
            return "image endommagée : plus de données qu'une disquette de 2,88 Mo";
        if (disk->pool_length + size > disk->pool_capacity) {
            size_t capacity = disk->pool_capacity ? disk->pool_capacity * 2 : 64 * 1024;
            while (capacity < disk->pool_length + size)
                capacity *= 2;
            uint8_t *grown = (uint8_t *)realloc(disk->pool, capacity);
            if (grown == 0)
                return "mémoire insuffisante";
            disk->pool = grown;
            disk->pool_capacity = capacity;
        }
        memcpy(disk->pool + disk->pool_length, data, size);
        r.where = (uint32_t)disk->pool_length;
        disk->pool_length += size;
    }
    if (disk->geometry_known) {
        place(disk, r);
        return 0;
    }
    if (disk->count == disk->capacity) {
        uint32_t capacity = disk->capacity ? disk->capacity * 2 : 64;
        record *grown = (record *)realloc(disk->records, capacity * sizeof *grown);
        if (grown == 0)
            return "mémoire insuffisante";
        disk->records = grown;
        disk->capacity = capacity;
    }
    disk->records[disk->count++] = r;
    return 0;
}

}  // namespace

sector_disk *sector_disk_new(const track_reader *reader, void *state)
{
    sector_disk *disk = (sector_disk *)calloc(1, sizeof *disk);
    if (disk == 0) {
        reader->close(state);
        return 0;
    }
    disk->reader = reader;
    disk->reader_state = state;
    return disk;
}

int sector_disk_add(sector_disk *disk, uint32_t cylinder, uint32_t head, uint32_t sector,
                    uint32_t size, sector_kind kind, const uint8_t *data, uint8_t fill)
{
    if (disk->refused == 0)
        disk->refused = add_sector(disk, cylinder, head, sector, size, kind, data, fill);
    return disk->refused ? -1 : 0;
}

void sector_disk_set_geometry(sector_disk *disk, uint32_t cylinders, uint32_t heads,
                              uint32_t sectors, uint32_t first, uint32_t size)
{
    disk->cylinders = cylinders;
    disk->heads = heads;
    disk->sectors = sectors;
    disk->first = first;
    disk->size = size;
    lay_out(disk);
}

void sector_disk_note(sector_disk *disk, const char *text) { note(disk, text); }

byte_source *sector_disk_open(sector_disk *disk, const char **reason)
{
    // As far as the boot sector's track, for the layout it gives; the
    // whole image when it gives none.
    while (!disk->geometry_known && disk->refused == 0) {
        int ended = !read_track(disk);
        const record *boot = boot_record(disk);
        if (boot != 0 && bpb_geometry(disk, boot)) {
            lay_out(disk);
        } else if (ended || boot != 0) {
            while (read_track(disk))
                ;
            break;
        }
    }
    if (!disk->geometry_known && disk->refused == 0) {
        if (disk->count == 0) {
            // What stopped the reading, when something did.
            static char text[DAMAGE_TEXT + 32];
            snprintf(text, sizeof text, "aucun secteur lu dans l'image%s%s",
                     disk->damage_count ? " : " : "", disk->damage_count ? disk->texts[0] : "");
            disk->refused = text;
        } else {
            image_geometry(disk);
            lay_out(disk);
        }
    }
    if (disk->refused != 0) {
        *reason = disk->refused;
        free_disk(disk);
        return 0;
    }
    uint64_t bytes = (uint64_t)disk->cylinders * disk->heads * disk->sectors * disk->size;
    byte_source *source = source_new(&disk_type, disk, bytes);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

const char *sector_disk_damage(byte_source *source, uint32_t index)
{
    if (source == 0 || source->type != &disk_type)
        return 0;
    sector_disk *disk = (sector_disk *)source->state;
    note_damage(disk);
    if (index >= disk->damage_count)
        return 0;
    // Past the texts kept, the damage is counted, not told.
    return index < DAMAGE_TEXTS ? disk->texts[index] : "secteur endommagé";
}

// ---- The image read forward -------------------------------------------------

void image_reader_start(image_reader *reader, byte_source *source, uint64_t offset)
{
    reader->fill = 0;
    reader->context = 0;
    reader->source = source;
    reader->next = offset;
    reader->used = reader->filled = 0;
    reader->failed = 0;
}

void image_reader_start_fill(image_reader *reader, image_fill fill, void *context)
{
    image_reader_start(reader, 0, 0);
    reader->fill = fill;
    reader->context = context;
}

long image_reader_read(image_reader *reader, uint8_t *out, size_t length)
{
    if (reader->used == reader->filled) {
        long got = reader->fill
                       ? reader->fill(reader->context, reader->buffer, sizeof reader->buffer)
                       : source_read_at(reader->source, reader->next, reader->buffer,
                                        sizeof reader->buffer);
        if (got <= 0) {
            reader->failed = got < 0;
            return got;
        }
        reader->next += (uint64_t)got;
        reader->used = 0;
        reader->filled = (size_t)got;
    }
    size_t piece = reader->filled - reader->used;
    if (piece > length)
        piece = length;
    memcpy(out, reader->buffer + reader->used, piece);
    reader->used += piece;
    return (long)piece;
}

int image_reader_take(image_reader *reader, uint8_t *out, size_t length)
{
    if (reader->filled - reader->used >= length) {  // most takes: within the buffer
        memcpy(out, reader->buffer + reader->used, length);
        reader->used += length;
        return 0;
    }
    while (length > 0) {
        long got = image_reader_read(reader, out, length);
        if (got <= 0)
            return -1;
        out += got;
        length -= (size_t)got;
    }
    return 0;
}

uint64_t image_reader_offset(const image_reader *reader)
{
    return reader->next - (reader->filled - reader->used);
}
