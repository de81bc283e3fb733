// iso.cpp: ISO 9660 CD images as a container: the directory tree with its
// Rock Ridge or Joliet names, multi-extent files, and the boot images of
// an El Torito catalogue listed under "[BOOT]".
//
// The image is read in place through its byte source, directory record by
// directory record. A record that cannot be right (a length that runs out
// of its sector, an extent outside the volume, a directory reached a second
// time: a loop to the root or to an ancestor) is skipped and noted as
// damage, and the rest of the tree is read. Where the image is shorter than
// the tree needs (a cut rip) the files past its end are listed all the
// same: their reads fail there, and the cut is noted. Names: the Rock Ridge
// name where the primary tree carries Rock Ridge, else the Joliet tree's
// UCS-2 names, else the ISO 9660 names without their ";1" version. A disc
// that holds only UDF (no ISO 9660 tree) is recognised and told as a
// format not read; a UDF bridge disc is read through its ISO 9660 side.
//
// Every member is read through a source without write_at: a CD image is
// never written, nor anything inside it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../platform/image/cp437.h"
#include "../container.h"
#include "iso.h"

namespace {

// The system identifier of El Torito's boot record, as its authors wrote it
// (in two pieces here only so that it reads as the bytes it is).
const char el_torito_system[] = "EL TORITO SPECIF" "ICATION";

enum {
    SECTOR = 2048,               // a CD's logical sector: descriptors, records, El Torito
    DESCRIPTORS_AT = 16 * SECTOR,
    DESCRIPTOR_LIMIT = 64,       // descriptors read before a terminator is given up on
    RECORD_MINIMUM = 34,         // 33 fixed bytes and a name of at least one
    NAME_LIMIT = 1024,           // bytes of one name, once converted
    PATH_LIMIT = 4096,           // bytes of a member's path
    DEPTH_LIMIT = 128,           // directories below the root
    CONTINUATION_LIMIT = 8,      // Rock Ridge continuation areas followed per record
    CONTINUATION_SIZE = SECTOR,  // bytes of one continuation area read at most
    CATALOGUE_SECTORS = 4,       // an El Torito catalogue read at most this long
};

// The bytes of a directory larger than this are not a directory: no disc
// holds a million entries in one.
const uint64_t DIRECTORY_LIMIT = 64u << 20;

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// ---- Recognition -------------------------------------------------------------

// The identifier of the volume descriptor at `offset`: ISO 9660's "CD001",
// or one of UDF's volume recognition sequence.
int descriptor_is(byte_source *source, uint64_t offset, const char *identifier)
{
    uint8_t bytes[6];
    return source_read_exactly(source, offset, bytes, sizeof bytes) == 0 &&
           memcmp(bytes + 1, identifier, 5) == 0;
}

int zeros(const uint8_t *head, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (head[i] != 0)
            return 0;
    return 1;
}

// A system area that a hybrid image begins with, for a PC (a master boot
// record's code: xor, cli, or a jump) or a Macintosh (a driver descriptor
// map, "ER").
int hybrid_head(const uint8_t *head, size_t length)
{
    return length >= 2 && (head[0] == 0x33 || head[0] == 0x31 || head[0] == 0xFA ||
                           head[0] == 0xEB || head[0] == 0xE9 ||
                           (head[0] == 'E' && head[1] == 'R'));
}

// Volume descriptors begin at 32 KiB, after a system area that is zeros
// unless the disc also boots from a hard disk or a stick (a hybrid image,
// whose size is whole sectors). A rip cut short or with a byte appended
// keeps the zeros.
int iso_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length == 0)
        return 0;
    if (size == SIZE_NOT_KNOWN)
        return zeros(head, length) || hybrid_head(head, length);
    if (size < DESCRIPTORS_AT + 6)
        return 0;
    return zeros(head, length) || (hybrid_head(head, length) && size % SECTOR == 0);
}

int iso_recognise(byte_source *source, const uint8_t *, size_t)
{
    return iso_descriptor_at(source, DESCRIPTORS_AT);
}

// ---- The listing's state -----------------------------------------------------

// A file's pieces are source_piece extents (`length` bytes at `offset` of
// the image) of one table.
struct iso_file {
    uint32_t first;  // its first extent in the table
    uint32_t count;
};

struct iso_state {
    uint32_t block;        // the volume's logical block size
    uint64_t volume_end;   // the bytes its descriptor claims
    uint64_t image_size;
    int rock_ridge;        // names from the primary tree's Rock Ridge entries
    uint32_t susp_skip;    // bytes skipped at the start of every system use area
    int joliet;            // names in UCS-2 from a supplementary tree
    iso_file *files;
    uint32_t file_count, file_capacity;
    source_piece *extents;
    uint32_t extent_count, extent_capacity;
    uint64_t *seen;        // directory extents listed: open addressing, 0 free
    uint32_t seen_count, seen_capacity;
    uint64_t budget;       // directory bytes the listing may still read
    uint32_t cut_notes;    // files past the image's end noted so far
    uint8_t sector[SECTOR];
};

int add_extent(iso_state *state, uint64_t offset, uint64_t length)
{
    if (container_grow((void **)&state->extents, &state->extent_capacity, state->extent_count,
             sizeof *state->extents) != 0)
        return -1;
    state->extents[state->extent_count++] = source_piece{offset, length};
    return 0;
}

// 1 when the directory at `offset` is met for the first time (now noted),
// 0 when already listed, -1 when no memory is left.
int first_visit(iso_state *state, uint64_t offset)
{
    uint64_t key = offset | 1ull << 63;  // never 0
    if (2 * (state->seen_count + 1) > state->seen_capacity) {
        uint32_t capacity = state->seen_capacity ? state->seen_capacity * 2 : 256;
        uint64_t *grown = (uint64_t *)calloc(capacity, sizeof *grown);
        if (grown == 0)
            return -1;
        for (uint32_t i = 0; i < state->seen_capacity; ++i) {
            if (state->seen[i] == 0)
                continue;
            uint32_t at = (uint32_t)((state->seen[i] * 0x9E3779B97F4A7C15ull) >> 40) &
                          (capacity - 1);
            while (grown[at] != 0)
                at = (at + 1) & (capacity - 1);
            grown[at] = state->seen[i];
        }
        free(state->seen);
        state->seen = grown;
        state->seen_capacity = capacity;
    }
    uint32_t mask = state->seen_capacity - 1;
    uint32_t at = (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (state->seen[at] != 0) {
        if (state->seen[at] == key)
            return 0;
        at = (at + 1) & mask;
    }
    state->seen[at] = key;
    ++state->seen_count;
    return 1;
}

// Damage noted with the member's path, "\" between names as the walk shows
// them ("\\" for the root), and a number.
void note(container *box, const char *format, const char *path, size_t length,
          unsigned long long number)
{
    char shown[PATH_LIMIT + 1];
    size_t used = length < PATH_LIMIT ? length : (size_t)PATH_LIMIT;
    for (size_t i = 0; i < used; ++i)
        shown[i] = path[i] == '/' ? '\\' : path[i];
    shown[used] = '\0';
    char text[PATH_LIMIT + 160];
    snprintf(text, sizeof text, format, used ? shown : "\\", number);
    container_note_damage(box, text);
}

// ---- Names -------------------------------------------------------------------

// A Joliet name (UTF-16, big-endian) as UTF-8; a lone surrogate becomes U+FFFD.
size_t joliet_name(const uint8_t *bytes, size_t length, char *out, size_t size)
{
    size_t used = 0;
    for (size_t i = 0; i + 1 < length && used + 4 <= size; i += 2) {
        uint32_t code = (uint32_t)bytes[i] << 8 | bytes[i + 1];
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < length) {
            uint32_t low = (uint32_t)bytes[i + 2] << 8 | bytes[i + 3];
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                code = 0xFFFD;
            }
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        used += utf8_put(code, out + used);
    }
    return used;
}

// An ISO 9660 or Joliet file name without its version (";1") nor the full
// stop of a name that has no extension.
size_t without_version(const char *name, size_t length)
{
    size_t at = length;
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9')
        --at;
    if (at > 0 && at < length && name[at - 1] == ';')
        length = at - 1;
    if (length > 1 && name[length - 1] == '.')
        --length;
    return length;
}

// What a record's system use entries say, for Rock Ridge.
struct rock_ridge_entry {
    char name[NAME_LIMIT];
    size_t name_length;
    int named;         // an NM entry was met
    int relocated;     // RE: the directory lies here only for the tree's depth
    int child_link;    // CL: a directory whose records lie at `child`
    uint32_t child;
    int truncated;     // the name was longer than NAME_LIMIT
};

// Reads the system use entries of `area` (`length` bytes) into `entry`; a
// continuation area ("CE") is looked for in *next (0 when none).
void system_use(const uint8_t *area, size_t length, rock_ridge_entry *entry,
                source_piece *next, uint32_t block)
{
    size_t at = 0;
    while (at + 4 <= length) {
        const uint8_t *item = area + at;
        size_t size = item[2];
        if (size < 4 || at + size > length)
            return;
        if (item[0] == 'S' && item[1] == 'T')
            return;
        if (item[0] == 'N' && item[1] == 'M' && size >= 5) {
            entry->named = 1;
            if (!(item[4] & 0x06)) {  // not "." nor ".."
                size_t piece = size - 5;
                if (entry->name_length + piece > NAME_LIMIT) {
                    piece = NAME_LIMIT - entry->name_length;
                    entry->truncated = 1;
                }
                memcpy(entry->name + entry->name_length, item + 5, piece);
                entry->name_length += piece;
            }
        } else if (item[0] == 'C' && item[1] == 'E' && size >= 28) {
            next->offset = (uint64_t)le32(item + 4) * block + le32(item + 12);
            next->length = le32(item + 20);
        } else if (item[0] == 'R' && item[1] == 'E') {
            entry->relocated = 1;
        } else if (item[0] == 'C' && item[1] == 'L' && size >= 12) {
            entry->child_link = 1;
            entry->child = le32(item + 4);
        }
        at += size;
    }
}

// The Rock Ridge entries of a record and of its continuation areas.
void rock_ridge(iso_state *state, byte_source *image, const uint8_t *area, size_t length,
                rock_ridge_entry *entry)
{
    memset(entry, 0, sizeof *entry);
    if (length <= state->susp_skip)
        return;
    source_piece next = {0, 0};
    system_use(area + state->susp_skip, length - state->susp_skip, entry, &next, state->block);
    uint8_t *continued = 0;
    for (int hop = 0; hop < CONTINUATION_LIMIT && next.length > 0; ++hop) {
        size_t size = next.length < CONTINUATION_SIZE ? (size_t)next.length : (size_t)CONTINUATION_SIZE;
        if (next.offset >= state->volume_end || size > state->volume_end - next.offset)
            break;
        if (continued == 0 && (continued = (uint8_t *)malloc(CONTINUATION_SIZE)) == 0)
            break;
        if (source_read_exactly(image, next.offset, continued, size) != 0)
            break;
        next.length = 0;
        system_use(continued, size, entry, &next, state->block);
    }
    free(continued);
}

// ---- The tree ----------------------------------------------------------------

// A directory waiting to be listed.
struct pending {
    uint64_t offset;  // its records' first byte in the image
    uint64_t length;
    uint32_t depth;
    char *path;       // owned, `path_length` bytes; null for the root
    size_t path_length;
};

struct pending_queue {
    pending *items;
    uint32_t first, count, capacity;
};

int enqueue(pending_queue *queue, const pending &item)
{
    if (queue->first > 0 && queue->first == queue->count) {
        queue->first = queue->count = 0;
    }
    if (container_grow((void **)&queue->items, &queue->capacity, queue->count,
                       sizeof *queue->items) != 0)
        return -1;
    queue->items[queue->count++] = item;
    return 0;
}

// A file whose records say it is made of several extents, waiting for its last.
struct multi_extent {
    char name[NAME_LIMIT];
    size_t name_length;
    uint32_t first;   // its first extent in the table
    uint64_t size;
    int open;
};

// The path of an entry named `name` in the directory `at`; its length, or
// 0 when it would be too long.
size_t join(const pending &at, const char *name, size_t length, char *out)
{
    size_t used = at.path_length;
    if (used + 1 + length > PATH_LIMIT)
        return 0;
    if (at.path_length > 0)
        memcpy(out, at.path, at.path_length);
    if (used > 0)
        out[used++] = '/';
    memcpy(out + used, name, length);
    return used + length;
}

int add_file_member(container *box, iso_state *state, const char *path, size_t length,
                    uint32_t first, uint64_t size)
{
    if (container_grow((void **)&state->files, &state->file_capacity, state->file_count,
             sizeof *state->files) != 0)
        return -1;
    state->files[state->file_count] = iso_file{first, state->extent_count - first};
    if (container_add_member(box, path, length, 0, size, state->file_count) != 0)
        return -1;
    ++state->file_count;
    return 0;
}

// The end of a file's extents against the volume and the image: 0 when
// they lie inside both; 1 when inside the volume but past the image's end
// (a cut image: the file is listed and its reads fail there); -1 when
// outside the volume (the record is wrong and skipped).
int extent_place(const iso_state *state, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return 0;
    if (offset >= state->volume_end || length > state->volume_end - offset)
        return -1;
    return offset + length > state->image_size ? 1 : 0;
}

// Lists the records of one directory; its subdirectories go on `queue`.
// 0, or -1 when no memory is left.
int list_directory(container *box, iso_state *state, const pending &at, pending_queue *queue)
{
    byte_source *image = box->source;
    multi_extent *multi = (multi_extent *)malloc(sizeof *multi);
    rock_ridge_entry *entry = (rock_ridge_entry *)malloc(sizeof *entry);
    char *path = (char *)malloc(PATH_LIMIT);
    char *name = (char *)malloc(NAME_LIMIT);
    int result = 0;
    if (multi == 0 || entry == 0 || path == 0 || name == 0) {
        result = -1;
        goto done;
    }
    multi->open = 0;
    for (uint64_t done = 0; done < at.length && result == 0; done += SECTOR) {
        uint64_t offset = at.offset + done;
        size_t span = at.length - done < SECTOR ? (size_t)(at.length - done) : (size_t)SECTOR;
        if (state->budget < span) {
            note(box, "répertoires trop nombreux ou qui se chevauchent : %s n'est pas lu en entier",
                 at.path, at.path_length, 0);
            break;
        }
        state->budget -= span;
        if (source_read_exactly(image, offset, state->sector, span) != 0) {
            note(box, "image tronquée : le répertoire %s s'arrête à l'octet %llu", at.path,
                 at.path_length, offset);
            break;
        }
        size_t place = 0;
        while (place < span && result == 0) {
            const uint8_t *record = state->sector + place;
            size_t length = record[0];
            if (length == 0)
                break;  // the rest of the sector is padding
            size_t name_length = length >= 33 ? record[32] : 0;
            if (length < RECORD_MINIMUM || place + length > span || 33 + name_length > length ||
                name_length == 0) {
                note(box, "enregistrement de répertoire invalide dans %s, octet %llu",
                     at.path, at.path_length, offset + place);
                break;  // its length cannot be trusted: on at the next sector
            }
            place += length;
            const uint8_t *stored = record + 33;
            if (name_length == 1 && (stored[0] == 0 || stored[0] == 1))
                continue;  // "." and ".."
            uint8_t flags = record[25];
            uint64_t extent = (uint64_t)le32(record + 2) * state->block +
                              (uint64_t)record[1] * state->block;  // after its extended attributes
            uint64_t size = le32(record + 10);
            size_t area_at = 33 + name_length + (name_length % 2 == 0);
            size_t name_used;
            int relocated = 0, child_link = 0;
            uint32_t child = 0;
            if (state->joliet) {
                name_used = without_version(
                    name, joliet_name(stored, name_length, name, NAME_LIMIT));
            } else {
                int named = 0;
                if (state->rock_ridge && area_at < length) {
                    rock_ridge(state, image, record + area_at, length - area_at, entry);
                    named = entry->named && entry->name_length > 0;
                    relocated = entry->relocated;
                    child_link = entry->child_link;
                    child = entry->child;
                    if (entry->truncated)
                        note(box, "nom Rock Ridge trop long dans %s, octet %llu", at.path,
                             at.path_length, offset + place - length);
                }
                if (named) {
                    memcpy(name, entry->name, entry->name_length);
                    name_used = entry->name_length;
                } else {
                    memcpy(name, stored, name_length);
                    name_used = without_version(name, name_length);
                }
            }
            if (flags & 0x04)
                continue;  // an associated file (a Macintosh resource fork)
            if (relocated)
                continue;  // listed where its child link stands
            size_t joined = join(at, name, name_used, path);
            if (joined == 0) {
                note(box, "chemin trop long dans %s, octet %llu", at.path, at.path_length,
                     offset + place - length);
                continue;
            }
            int directory = (flags & 0x02) != 0 || child_link;
            if (directory) {
                if (multi->open) {
                    note(box, "fichier en plusieurs parties sans sa dernière : %s", multi->name,
                         multi->name_length, 0);
                    multi->open = 0;
                }
                if (child_link) {
                    extent = (uint64_t)child * state->block;
                    size = 0;
                    // The directory's own "." record says how long it is.
                    uint8_t dot[RECORD_MINIMUM];
                    if (extent < state->volume_end &&
                        source_read_exactly(image, extent, dot, sizeof dot) == 0 && dot[0] >= 33)
                        size = le32(dot + 10);
                }
                if (size == 0 || extent_place(state, extent, size) < 0 ||
                    size > DIRECTORY_LIMIT) {
                    note(box, "répertoire %s hors du volume (bloc %llu) : non lu", path, joined,
                         extent / state->block);
                    continue;
                }
                if (extent >= state->image_size) {
                    note(box, "image tronquée : le répertoire %s est au-delà de sa fin (bloc %llu)",
                         path, joined, extent / state->block);
                    continue;
                }
                int visit = first_visit(state, extent);
                if (visit < 0) {
                    result = -1;
                    break;
                }
                if (visit == 0) {
                    note(box, "boucle : le répertoire %s renvoie à un répertoire déjà lu (bloc %llu)",
                         path, joined, extent / state->block);
                    continue;
                }
                if (at.depth + 1 > DEPTH_LIMIT) {
                    note(box, "arborescence trop profonde : %s n'est pas lu", path, joined, 0);
                    continue;
                }
                // A directory moved aside for the tree's depth is listed
                // where its child link stands; the place it lies in is not
                // shown for itself.
                int moved_aside =
                    state->rock_ridge && at.depth == 0 &&
                    ((name_used == 8 && memcmp(name, "rr_moved", 8) == 0) ||
                     (name_used == 9 && memcmp(name, ".rr_moved", 9) == 0));
                if (!moved_aside && container_add_member(box, path, joined, 1, 0, UINT32_MAX) != 0) {
                    result = -1;
                    break;
                }
                char *copy = (char *)malloc(joined);
                if (copy == 0) {
                    result = -1;
                    break;
                }
                memcpy(copy, path, joined);
                if (enqueue(queue, pending{extent, size, at.depth + 1, copy, joined}) != 0) {
                    free(copy);
                    result = -1;
                }
                continue;
            }
            if (record[26] != 0 || record[27] != 0) {
                note(box, "fichier entrelacé non lu : %s", path, joined, 0);
                continue;
            }
            int place_of = extent_place(state, extent, size);
            if (place_of < 0) {
                note(box, "fichier %s hors du volume (bloc %llu) : non lu", path, joined,
                     extent / state->block);
                if (multi->open && multi->name_length == name_used &&
                    memcmp(multi->name, name, name_used) == 0)
                    multi->open = 0;  // the whole file goes with its bad part
                continue;
            }
            if (place_of > 0 && state->cut_notes++ < DAMAGE_KEPT)
                note(box, "image tronquée : %s s'étend au-delà de sa fin (octet %llu)", path,
                     joined, extent + size);
            if (multi->open && (multi->name_length != name_used ||
                                memcmp(multi->name, name, name_used) != 0)) {
                note(box, "fichier en plusieurs parties sans sa dernière : %s", multi->name,
                     multi->name_length, 0);
                multi->open = 0;
            }
            if (!multi->open) {
                multi->first = state->extent_count;
                multi->size = 0;
            }
            if (size > 0 && add_extent(state, extent, size) != 0) {
                result = -1;
                break;
            }
            multi->size += size;
            if (flags & 0x80) {  // more extents follow, in the next records
                if (!multi->open) {
                    multi->open = 1;
                    memcpy(multi->name, name, name_used);
                    multi->name_length = name_used;
                }
                continue;
            }
            multi->open = 0;
            if (add_file_member(box, state, path, joined, multi->first, multi->size) != 0)
                result = -1;
        }
    }
    if (result == 0 && multi->open)
        note(box, "fichier en plusieurs parties sans sa dernière : %s", multi->name,
             multi->name_length, 0);
done:
    free(multi);
    free(entry);
    free(path);
    free(name);
    return result;
}

// The root directory's record at `record` (34 bytes of a volume
// descriptor): 0 with its place, -1 when it cannot be the root.
int root_of(const iso_state *state, const uint8_t *record, pending *root)
{
    uint64_t offset = (uint64_t)le32(record + 2) * state->block;
    uint64_t length = le32(record + 10);
    if (record[0] < RECORD_MINIMUM || !(record[25] & 0x02) || length == 0 ||
        length > DIRECTORY_LIMIT || extent_place(state, offset, length) < 0 ||
        offset >= state->image_size)
        return -1;
    *root = pending{offset, length, 0, 0, 0};
    return 0;
}

// Whether the primary tree carries Rock Ridge: the root's "." record holds
// SUSP's "SP" entry. Sets the bytes skipped in every system use area.
int carries_rock_ridge(iso_state *state, byte_source *image, const pending &root)
{
    uint8_t record[255];
    if (source_read_exactly(image, root.offset, record, 1) != 0 || record[0] < RECORD_MINIMUM ||
        source_read_exactly(image, root.offset, record, record[0]) != 0)
        return 0;
    size_t area = 34;  // a one-byte name, then its padding byte
    if (record[0] < area + 7 || record[32] != 1)
        return 0;
    const uint8_t *sp = record + area;
    if (sp[0] != 'S' || sp[1] != 'P' || sp[2] < 7 || sp[4] != 0xBE || sp[5] != 0xEF)
        return 0;
    state->susp_skip = sp[6];
    return 1;
}

// ---- El Torito ---------------------------------------------------------------

const uint64_t FLOPPY_SIZES[] = {1228800, 1474560, 2949120};

// The bytes of a hard-disk emulation image: to the end of the partition
// of its master boot record that ends last; 0 when it holds none.
uint64_t hard_disk_size(byte_source *image, uint64_t offset)
{
    uint8_t sector[512];
    if (source_read_exactly(image, offset, sector, sizeof sector) != 0 || sector[510] != 0x55 ||
        sector[511] != 0xAA)
        return 0;
    uint64_t end = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t *slot = sector + 446 + 16 * i;
        uint64_t last = ((uint64_t)le32(slot + 8) + le32(slot + 12)) * 512;
        if (slot[4] != 0 && le32(slot + 12) != 0 && last > end)
            end = last;
    }
    return end;
}

// Adds the boot image of one catalogue entry; 0, -1 when no memory is left.
int add_boot_image(container *box, iso_state *state, const uint8_t *item, uint32_t *numbers)
{
    static const char *const names[] = {"AMORCE", "DISQUETTE", "DISQUE"};
    static const char *const extensions[] = {".BIN", ".IMG", ".IMG"};
    uint32_t media = item[1] & 0x0F;
    uint64_t offset = (uint64_t)le32(item + 8) * SECTOR;
    uint64_t size;
    int kind;
    if (le32(item + 8) == 0 && le16(item + 6) == 0)
        return 0;  // an unused entry
    if (media == 0) {
        kind = 0;
        size = (uint64_t)le16(item + 6) * 512;
    } else if (media <= 3) {
        kind = 1;
        size = FLOPPY_SIZES[media - 1];
    } else if (media == 4) {
        kind = 2;
        size = hard_disk_size(box->source, offset);
    } else {
        container_note_damage_formatted(
            box, "entrée du catalogue El Torito d'un type d'émulation inconnu (%llu)", media, 0, 0);
        return 0;
    }
    char path[32];
    uint32_t number = ++numbers[kind];
    int length = number == 1
                     ? snprintf(path, sizeof path, "[BOOT]/%s%s", names[kind], extensions[kind])
                     : snprintf(path, sizeof path, "[BOOT]/%s%lu%s", names[kind],
                                (unsigned long)number, extensions[kind]);
    if (size == 0) {
        note(box, "image d'amorçage %s sans taille lisible : non lue", path, (size_t)length, 0);
        return 0;
    }
    int place = extent_place(state, offset, size);
    if (place < 0 && offset < state->image_size && offset + size <= state->image_size)
        place = 0;  // outside the volume that the descriptor claims, inside the file
    if (place < 0) {
        note(box, "image d'amorçage %s hors de l'image (bloc %llu) : non lue", path,
             (size_t)length, offset / SECTOR);
        return 0;
    }
    if (place > 0)
        note(box, "image tronquée : %s s'étend au-delà de sa fin (octet %llu)", path,
             (size_t)length, offset + size);
    uint32_t first = state->extent_count;
    if (add_extent(state, offset, size) != 0)
        return -1;
    return add_file_member(box, state, path, (size_t)length, first, size);
}

// Lists the boot images of the El Torito catalogue at block `catalogue`.
int list_boot_images(container *box, iso_state *state, uint32_t catalogue)
{
    uint64_t offset = (uint64_t)catalogue * SECTOR;
    uint8_t *bytes = (uint8_t *)malloc(CATALOGUE_SECTORS * SECTOR);
    if (bytes == 0)
        return -1;
    long got = offset < state->image_size
                   ? source_read_at(box->source, offset, bytes, CATALOGUE_SECTORS * SECTOR)
                   : -1;
    unsigned sum = 0;
    for (int i = 0; got >= 32 && i < 32; i += 2)
        sum += le16(bytes + i);
    if (got < 64 || bytes[0] != 1 || bytes[30] != 0x55 || bytes[31] != 0xAA ||
        (sum & 0xFFFF) != 0) {
        container_note_damage_formatted(box, "catalogue d'amorçage El Torito illisible (bloc %llu)",
                                        catalogue, 0, 0);
        free(bytes);
        return 0;
    }
    uint32_t numbers[3] = {0, 0, 0};
    size_t entries = (size_t)got / 32;
    int result = add_boot_image(box, state, bytes + 32, numbers);
    // Section headers follow, each with its count of entries; an entry
    // may be followed by extension entries (0x44).
    size_t at = 2;
    while (result == 0 && at < entries) {
        const uint8_t *header = bytes + 32 * at;
        if (header[0] != 0x90 && header[0] != 0x91)
            break;
        uint32_t count = le16(header + 2);
        ++at;
        for (uint32_t i = 0; i < count && at < entries && result == 0; ++i) {
            result = add_boot_image(box, state, bytes + 32 * at, numbers);
            ++at;
            while (at < entries && bytes[32 * at] == 0x44)
                ++at;
        }
        if (header[0] == 0x91)
            break;
    }
    free(bytes);
    return result;
}

// ---- Opening -----------------------------------------------------------------

// The volume descriptors: the primary one, a Joliet one, the El Torito
// boot record's catalogue (0 for none). 1 when a primary was found, 0 when
// the set holds UDF alone, -1 when it holds neither.
struct descriptors {
    uint8_t primary[SECTOR];
    uint8_t joliet[SECTOR];
    int has_primary, has_joliet;
    uint32_t catalogue;
    int udf;
};

void read_descriptors(byte_source *image, descriptors *found)
{
    uint8_t sector[SECTOR];
    found->has_primary = found->has_joliet = found->udf = 0;
    found->catalogue = 0;
    for (int i = 0; i < DESCRIPTOR_LIMIT; ++i) {
        if (source_read_exactly(image, DESCRIPTORS_AT + (uint64_t)i * SECTOR, sector,
                                sizeof sector) != 0)
            break;
        if (memcmp(sector + 1, "BEA01", 5) == 0 || memcmp(sector + 1, "NSR02", 5) == 0 ||
            memcmp(sector + 1, "NSR03", 5) == 0) {
            found->udf = 1;
            continue;
        }
        if (memcmp(sector + 1, "CD001", 5) != 0) {
            if (memcmp(sector + 1, "TEA01", 5) == 0 || found->has_primary)
                break;
            continue;
        }
        if (sector[0] == 255)
            continue;  // the set's terminator; UDF's sequence may follow it
        if (sector[0] == 1 && !found->has_primary) {
            memcpy(found->primary, sector, SECTOR);
            found->has_primary = 1;
        } else if (sector[0] == 2 && !found->has_joliet && sector[88] == '%' &&
                   sector[89] == '/' && (sector[90] == '@' || sector[90] == 'C' ||
                                         sector[90] == 'E')) {
            memcpy(found->joliet, sector, SECTOR);
            found->has_joliet = 1;
        } else if (sector[0] == 0 && found->catalogue == 0 &&
                   memcmp(sector + 7, el_torito_system, sizeof el_torito_system - 1) == 0) {
            found->catalogue = le32(sector + 71);
        }
    }
}

int iso_open(container *box, const char **reason)
{
    iso_state *state = (iso_state *)calloc(1, sizeof *state);
    descriptors *found = (descriptors *)malloc(sizeof *found);
    if (state == 0 || found == 0) {
        free(state);
        free(found);
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    read_descriptors(box->source, found);
    if (!found->has_primary) {
        *reason = found->udf ? "format non lu (UDF)" : "descripteur de volume illisible";
        free(found);
        return -1;
    }
    state->image_size = source_size(box->source);
    uint32_t block = le16(found->primary + 128);
    if (block != 512 && block != 1024 && block != 2048) {
        container_note_damage(box, "taille de bloc logique invalide : 2048 supposée");
        block = SECTOR;
    }
    state->block = block;
    state->volume_end = (uint64_t)le32(found->primary + 80) * block;
    if (state->volume_end < DESCRIPTORS_AT + SECTOR) {
        container_note_damage(box, "taille du volume invalide : celle de l'image supposée");
        state->volume_end = state->image_size;
    }
    state->budget = state->volume_end > state->image_size ? state->volume_end : state->image_size;

    pending primary_root, joliet_root;
    int primary_ok = root_of(state, found->primary + 156, &primary_root) == 0;
    int joliet_ok = found->has_joliet && root_of(state, found->joliet + 156, &joliet_root) == 0;
    pending root;
    if (primary_ok && carries_rock_ridge(state, box->source, primary_root)) {
        state->rock_ridge = 1;
        root = primary_root;
    } else if (joliet_ok) {
        state->joliet = 1;
        root = joliet_root;
    } else {
        root = primary_root;
    }
    // Only the tree that is read is told about.
    if (found->has_joliet && !joliet_ok && !state->rock_ridge)
        container_note_damage(box, "répertoire racine Joliet invalide : les noms ISO 9660 sont lus");
    if (!primary_ok && !state->joliet)
        container_note_damage(box, "répertoire racine du volume primaire invalide");
    int result = 0;
    pending_queue queue = {0, 0, 0, 0};
    if (primary_ok || joliet_ok) {
        result = first_visit(state, root.offset) < 0 || enqueue(&queue, root) != 0 ? -1 : 0;
        while (result == 0 && queue.first < queue.count) {
            pending at = queue.items[queue.first++];
            result = list_directory(box, state, at, &queue);
            free(at.path);
        }
        for (uint32_t i = queue.first; i < queue.count; ++i)
            free(queue.items[i].path);
        free(queue.items);
    }
    if (result == 0 && found->catalogue != 0)
        result = list_boot_images(box, state, found->catalogue);
    free(found);
    if (result != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    if (!primary_ok && !joliet_ok && box->count == 0) {
        *reason = "répertoire racine illisible";
        return -1;
    }
    if (state->cut_notes > DAMAGE_KEPT) {
        char text[96];
        snprintf(text, sizeof text, "image tronquée : %lu fichiers de plus s'étendent au-delà de sa fin",
                 (unsigned long)(state->cut_notes - DAMAGE_KEPT));
        container_note_damage(box, text);
    }
    return 0;
}

// ---- Members -----------------------------------------------------------------

// A file's bytes: its extents one after the other, read from the image.
byte_source *iso_open_member(container *box, const container_member *member,
                             const char **reason)
{
    iso_state *state = (iso_state *)box->state;
    if (member->index >= state->file_count) {
        *reason = "membre introuvable";
        return 0;
    }
    const iso_file &entry = state->files[member->index];
    byte_source *source = pieces_source(box->source, entry.count ? state->extents + entry.first : 0, entry.count);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void iso_close(container *box)
{
    iso_state *state = (iso_state *)box->state;
    if (state == 0)
        return;
    free(state->files);
    free(state->extents);
    free(state->seen);
    free(state);
    box->state = 0;
}

}  // namespace

int iso_descriptor_at(byte_source *source, uint64_t offset)
{
    return descriptor_is(source, offset, "CD001") || descriptor_is(source, offset, "BEA01");
}

// No remove_member: a CD image is read-only.
const container_format iso9660_format = {
    "ISO 9660", iso_plausible, iso_recognise, iso_open, iso_open_member, 0, iso_close,
};
