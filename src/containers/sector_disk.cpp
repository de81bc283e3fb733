// sector_disk.cpp: a floppy's sectors, gathered from a preservation image,
// laid out as the raw image of the disk and read as a byte source.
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
    SLOT_ABSENT,      // no sector of the image has this place
    SLOT_DATA,        // bytes in the pool
    SLOT_FILLED,      // one value
    SLOT_UNREADABLE,
    SLOT_DATA_ERROR,
    SLOT_CORRUPT,
    SLOT_LEFT_OUT,
    SLOT_WRONG_SIZE,
};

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
    const char *name;
    const char *refused;  // why the image is refused, once it is
    record *records;
    uint32_t count;
    uint32_t capacity;
    uint8_t *pool;
    size_t pool_length;
    size_t pool_capacity;
    int geometry_set;
    uint32_t cylinders, heads, sectors, first, size;
    char texts[DAMAGE_TEXTS][DAMAGE_TEXT];
    uint32_t damage_count;
};

namespace {

// The laid-out disk, as a source's state.
struct disk_state {
    uint8_t *pool;
    slot *slots;
    uint32_t sector_size;
    uint32_t slot_count;
    char texts[DAMAGE_TEXTS][DAMAGE_TEXT];
    uint32_t damage_count;
};

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

long disk_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    const disk_state *disk = (const disk_state *)state;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t index = at / disk->sector_size;
        if (index >= disk->slot_count)
            break;
        uint32_t within = (uint32_t)(at % disk->sector_size);
        size_t piece = disk->sector_size - within;
        if (piece > length - done)
            piece = length - done;
        const slot &place = disk->slots[index];
        if (place.kind == SLOT_DATA)
            memcpy(buffer + done, disk->pool + place.where + within, piece);
        else if (place.kind == SLOT_FILLED)
            memset(buffer + done, (int)place.where, piece);
        else
            return -1;  // never bytes that the image does not hold
        done += piece;
    }
    return (long)done;
}

void disk_close(void *state)
{
    disk_state *disk = (disk_state *)state;
    free(disk->pool);
    free(disk->slots);
    free(disk);
}

const byte_source_type disk_type = {disk_read, disk_close, 0, 0, 0, 0};

void note(char texts[][DAMAGE_TEXT], uint32_t *count, const char *text)
{
    if (*count < DAMAGE_TEXTS)
        snprintf(texts[*count], DAMAGE_TEXT, "%s", text);
    ++*count;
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

// The layout from the sectors found: the sector size and first ID of the
// boot sector's track (cylinder 0, head 0), every head and cylinder met,
// the highest ID met; a boot sector whose parameter block agrees with the
// sector size then gives the sectors per track and heads, as DOS reads
// them (extra sectors of a copy-protected track left out, a side the
// imaging skipped told missing).
void find_geometry(sector_disk *disk)
{
    const record *boot = &disk->records[0];
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.cylinder == 0 && r.head == 0 &&
            (boot->cylinder != 0 || boot->head != 0 || r.sector < boot->sector))
            boot = &r;
    }
    disk->size = boot->size;
    disk->first = boot->sector;
    disk->heads = 1;
    disk->sectors = 1;
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.head + 1u > disk->heads)
            disk->heads = r.head + 1u;
        if (r.size == disk->size && r.sector >= disk->first &&
            r.sector - disk->first + 1u > disk->sectors)
            disk->sectors = r.sector - disk->first + 1u;
    }
    if (boot->kind == SECTOR_DATA && boot->size >= BOOT_SECTOR) {
        const uint8_t *b = disk->pool + boot->where;
        uint32_t per_track = le16(b + 24), heads = le16(b + 26);
        if ((b[0] == 0xEB || b[0] == 0xE9) && le16(b + 11) == boot->size && per_track >= 1 &&
            per_track <= 255 && heads >= 1 && heads <= 2) {
            disk->sectors = per_track;
            disk->heads = heads;
        }
    }
    disk->cylinders = 0;
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.head < disk->heads && r.cylinder + 1u > disk->cylinders)
            disk->cylinders = r.cylinder + 1u;
    }
}

void note_place(disk_state *state, const char *what, uint32_t cylinder, uint32_t head,
                uint32_t sector)
{
    char text[DAMAGE_TEXT];
    if (sector == UINT32_MAX)
        snprintf(text, sizeof text, "%s : cylindre %u, tête %u", what, (unsigned)cylinder,
                 (unsigned)head);
    else
        snprintf(text, sizeof text, "%s : cylindre %u, tête %u, secteur %u", what,
                 (unsigned)cylinder, (unsigned)head, (unsigned)sector);
    note(state->texts, &state->damage_count, text);
}

// Every place of the disk that the image does not hold as it should, in
// the disk's order: a track wholly missing once, else each sector.
void note_damage(disk_state *state, const sector_disk *disk, const uint8_t *tracks)
{
    for (uint32_t track = 0; track < disk->cylinders * disk->heads; ++track) {
        uint32_t cylinder = track / disk->heads, head = track % disk->heads;
        if (!tracks[track]) {
            note_place(state, "piste absente de l'image", cylinder, head, UINT32_MAX);
            continue;
        }
        for (uint32_t s = 0; s < disk->sectors; ++s) {
            const char *what = 0;
            switch (state->slots[track * disk->sectors + s].kind) {
            case SLOT_ABSENT: what = "secteur absent de sa piste"; break;
            case SLOT_UNREADABLE: what = "secteur illisible"; break;
            case SLOT_DATA_ERROR: what = "secteur lu avec une erreur de données"; break;
            case SLOT_CORRUPT: what = "données du secteur endommagées dans l'image"; break;
            case SLOT_WRONG_SIZE: what = "secteur d'une autre taille que le disque"; break;
            default: break;
            }
            if (what != 0)
                note_place(state, what, cylinder, head, disk->first + s);
        }
    }
}

}  // namespace

sector_disk *sector_disk_new(const char *name)
{
    sector_disk *disk = (sector_disk *)calloc(1, sizeof *disk);
    if (disk != 0)
        disk->name = name;
    return disk;
}

void sector_disk_free(sector_disk *disk)
{
    if (disk == 0)
        return;
    free(disk->records);
    free(disk->pool);
    free(disk);
}

namespace {

// Why the sector cannot be added; null when it can.
const char *add_sector(sector_disk *disk, uint32_t cylinder, uint32_t head, uint32_t sector,
                       uint32_t size, sector_kind kind, const uint8_t *data, uint8_t fill)
{
    if (cylinder > 255 || head > 1 || sector > 255 || size == 0 || size > SECTOR_DISK_LIMIT)
        return "secteur hors des limites d'une disquette";
    if (disk->count == RECORD_LIMIT)
        return "image endommagée : plus de secteurs qu'une disquette de 2,88 Mo";
    if (disk->count == disk->capacity) {
        uint32_t capacity = disk->capacity ? disk->capacity * 2 : 64;
        record *grown = (record *)realloc(disk->records, capacity * sizeof *grown);
        if (grown == 0)
            return "mémoire insuffisante";
        disk->records = grown;
        disk->capacity = capacity;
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
    disk->records[disk->count++] = r;
    return 0;
}

}  // namespace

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
    disk->geometry_set = 1;
    disk->cylinders = cylinders;
    disk->heads = heads;
    disk->sectors = sectors;
    disk->first = first;
    disk->size = size;
}

void sector_disk_note(sector_disk *disk, const char *text)
{
    note(disk->texts, &disk->damage_count, text);
}

byte_source *sector_disk_finish(sector_disk *disk, const char **reason)
{
    if (disk->refused != 0) {
        *reason = disk->refused;
        sector_disk_free(disk);
        return 0;
    }
    if (disk->count == 0 && !disk->geometry_set) {
        // What stopped the reading, when something did.
        static char text[DAMAGE_TEXT + 32];
        snprintf(text, sizeof text, "aucun secteur lu dans l'image%s%s",
                 disk->damage_count ? " : " : "", disk->damage_count ? disk->texts[0] : "");
        *reason = text;
        sector_disk_free(disk);
        return 0;
    }
    if (!disk->geometry_set)
        find_geometry(disk);
    uint64_t slots = (uint64_t)disk->cylinders * disk->heads * disk->sectors;
    if (slots == 0 || disk->size == 0 || slots * disk->size > SECTOR_DISK_LIMIT) {
        *reason = slots == 0 || disk->size == 0
                      ? "géométrie de disquette invalide"
                      : "image endommagée : elle décrit un disque de plus de 2,88 Mo";
        sector_disk_free(disk);
        return 0;
    }
    disk_state *state = (disk_state *)calloc(1, sizeof *state);
    slot *places = (slot *)calloc((size_t)slots, sizeof *places);
    uint8_t *tracks = (uint8_t *)calloc((size_t)(disk->cylinders * disk->heads), 1);
    if (state == 0 || places == 0 || tracks == 0) {
        free(state);
        free(places);
        free(tracks);
        sector_disk_free(disk);
        *reason = "mémoire insuffisante";
        return 0;
    }
    for (uint32_t i = 0; i < disk->count; ++i) {
        const record &r = disk->records[i];
        if (r.cylinder >= disk->cylinders || r.head >= disk->heads)
            continue;  // beyond the disk that DOS reads
        uint32_t track = r.cylinder * disk->heads + r.head;
        tracks[track] = 1;
        if (r.sector < disk->first || r.sector - disk->first >= disk->sectors)
            continue;  // an extra sector of the track, not one of the disk's
        slot &place = places[track * disk->sectors + (r.sector - disk->first)];
        uint8_t kind = r.size == disk->size ? slot_of(r.kind) : (uint8_t)SLOT_WRONG_SIZE;
        if (rank(kind) > rank(place.kind))  // the first of equals stays
            place = slot{r.where, kind};
    }
    state->pool = disk->pool;
    state->slots = places;
    state->sector_size = disk->size;
    state->slot_count = (uint32_t)slots;
    memcpy(state->texts, disk->texts, sizeof state->texts);
    state->damage_count = disk->damage_count;
    note_damage(state, disk, tracks);
    free(tracks);
    disk->pool = 0;
    uint64_t bytes = slots * disk->size;
    sector_disk_free(disk);
    byte_source *source = source_new(&disk_type, state, bytes);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

const char *sector_disk_damage(byte_source *source, uint32_t index)
{
    if (source == 0 || source->type != &disk_type)
        return 0;
    const disk_state *state = (const disk_state *)source->state;
    if (index >= state->damage_count)
        return 0;
    // Past the texts kept, the damage is counted, not told.
    return index < DAMAGE_TEXTS ? state->texts[index] : "secteur endommagé";
}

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
