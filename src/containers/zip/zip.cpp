// zip.cpp: ZIP archives: PKZIP's from the DOS years, ZIP64, behind a
// program stub (self-extractors), split and spanned ones told.
//
// The central directory is read forward in pieces, one entry at a time,
// and only what the walk needs is kept of each (its path and size in the
// member table, where its entry lies): an archive of any number of members
// is listed in the memory its names take, never its whole directory at
// once. Where each member's bytes lie is checked against every other's
// (members that overlap make an archive that holds itself, refused); a
// member is opened from its local header, its compressed bytes a slice of
// the archive handed to the decoder of its method (methods.h).
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "../container.h"
#include "methods.h"
#include "rewrite.h"

namespace {

enum {
    LOCAL_SIZE = 30,
    CENTRAL_SIZE = 46,
    END_SIZE = 22,
    LOCATOR_SIZE = 20,
    END64_SIZE = 56,
    TAIL = END_SIZE + 0xFFFF,  // the end record and the longest comment
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

int signature(const uint8_t *p, uint8_t third, uint8_t fourth)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// A local header that a ZIP writer could have written: a known method, a
// version its writer could need, a name that fits.
int sane_local_header(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < LOCAL_SIZE || !signature(head, 3, 4))
        return 0;
    uint16_t version = le16(head + 4);
    uint16_t method = le16(head + 8);
    uint16_t name_length = le16(head + 26);
    return (version & 0xFF) <= 63 && (method <= 20 || (method >= 93 && method <= 99)) &&
           name_length > 0 && LOCAL_SIZE + (uint64_t)name_length <= size;
}

struct end_record {
    uint64_t at;         // where the end record lies
    uint64_t entries;
    uint64_t directory_size;
    uint64_t directory_offset;  // as stored
    int split;           // the archive is spread over several volumes
    int zip64;
};

// Finds the end of central directory record in the last bytes of `source`:
// `tail` bytes are looked at. 0, or -1.
int find_end(byte_source *source, size_t tail, end_record *end)
{
    uint64_t size = source_size(source);
    if (size < END_SIZE)
        return -1;
    size_t length = size < tail ? (size_t)size : tail;
    uint8_t *bytes = (uint8_t *)malloc(length);
    if (bytes == 0 || source_read_exactly(source, size - length, bytes, length) != 0) {
        free(bytes);
        return -1;
    }
    int found = -1;
    for (size_t i = length - END_SIZE + 1; i-- > 0;) {
        const uint8_t *p = bytes + i;
        // The comment must reach exactly to the end of the file.
        if (!signature(p, 5, 6) || i + END_SIZE + le16(p + 20) != length)
            continue;
        end->at = size - length + i;
        end->split = le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != le16(p + 10);
        end->entries = le16(p + 10);
        end->directory_size = le32(p + 12);
        end->directory_offset = le32(p + 16);
        end->zip64 = 0;
        found = 0;
        if (i >= LOCATOR_SIZE && signature(p - LOCATOR_SIZE, 6, 7)) {
            const uint8_t *locator = p - LOCATOR_SIZE;
            uint8_t record[END64_SIZE];
            uint64_t at = le64(locator + 8);
            if (le32(locator + 16) > 1 || le32(locator + 4) != 0)
                end->split = 1;
            // The record lies just before the locator; a stub before the
            // archive moves it from where its offset says.
            uint64_t expected = end->at - LOCATOR_SIZE - END64_SIZE;
            if (end->at >= LOCATOR_SIZE + END64_SIZE &&
                source_read_exactly(source, expected, record, END64_SIZE) == 0 &&
                signature(record, 6, 6)) {
                (void)at;
                end->zip64 = 1;
                end->split |= le32(record + 16) != 0 || le32(record + 20) != 0;
                end->entries = le64(record + 32);
                end->directory_size = le64(record + 40);
                end->directory_offset = le64(record + 48);
                end->at = expected;  // the central directory ends here
            }
        }
        break;
    }
    free(bytes);
    return found;
}

// ---- The central directory, read in pieces ---------------------------------

enum {
    READER_SIZE = 192 * 1024,  // the longest entry: its fixed part, name and extra
};

struct reader {
    byte_source *source;
    uint64_t next;      // where the next piece is read
    uint64_t end;       // where the directory ends
    size_t length;
    size_t position;
    int sparing;        // reads only the bytes asked for: one entry read again
    uint8_t buffer[READER_SIZE];
};

// Makes `length` bytes of the directory lie at in->buffer + in->position:
// 0, or -1 when the directory ends before or cannot be read.
int have(reader *in, size_t length)
{
    if (in->length - in->position >= length)
        return 0;
    size_t left = in->length - in->position;
    memmove(in->buffer, in->buffer + in->position, left);
    in->length = left;
    in->position = 0;
    uint64_t want = in->end - in->next;
    size_t room = sizeof in->buffer - left;
    size_t piece = want < room ? (size_t)want : room;
    if (in->sparing && piece > length - left)
        piece = length - left;
    if (piece > 0 && source_read_exactly(in->source, in->next, in->buffer + left, piece) != 0)
        return -1;
    in->next += piece;
    in->length += piece;
    return in->length >= length ? 0 : -1;
}

// Where the byte at in->buffer + in->position lies, from the directory's start.
uint64_t reader_at(const reader *in, uint64_t directory)
{
    return in->next - (in->length - in->position) - directory;
}

// One central directory entry, its sizes and offset made whole from the
// ZIP64 extra block. The name points into the reader's buffer.
struct entry {
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint64_t compressed;
    uint64_t size;
    uint64_t offset;    // of the local header, as stored
    uint32_t disk;
    const uint8_t *name;
    uint16_t name_length;
    const uint8_t *unicode;     // Info-ZIP's UTF-8 path (extra 0x7075), when
    uint16_t unicode_length;    // it was made from this very name
};

// Reads the entry at the reader's position and moves past it: 0, or -1
// when the directory is damaged there.
int next_entry(reader *in, entry *e)
{
    if (have(in, CENTRAL_SIZE) != 0)
        return -1;
    const uint8_t *p = in->buffer + in->position;
    if (!signature(p, 1, 2))
        return -1;
    uint16_t name_length = le16(p + 28);
    uint16_t extra_length = le16(p + 30);
    uint16_t comment_length = le16(p + 32);
    if (have(in, CENTRAL_SIZE + (size_t)name_length + extra_length) != 0)
        return -1;
    p = in->buffer + in->position;
    e->flags = le16(p + 8);
    e->method = le16(p + 10);
    e->crc = le32(p + 16);
    e->compressed = le32(p + 20);
    e->size = le32(p + 24);
    e->offset = le32(p + 42);
    e->disk = le16(p + 34);
    e->name = p + CENTRAL_SIZE;
    e->name_length = name_length;
    e->unicode = 0;
    e->unicode_length = 0;
    int wide_size = e->size == 0xFFFFFFFFu;
    int wide_compressed = e->compressed == 0xFFFFFFFFu;
    int wide_offset = e->offset == 0xFFFFFFFFu;
    int wide_disk = e->disk == 0xFFFF;
    const uint8_t *extra = e->name + name_length;
    for (size_t at = 0; at + 4 <= extra_length;) {
        uint16_t id = le16(extra + at);
        uint16_t length = le16(extra + at + 2);
        const uint8_t *field = extra + at + 4;
        if (at + 4 + length > extra_length)
            break;
        if (id == 0x0001) {
            size_t used = 0;
            if (wide_size && used + 8 <= length)
                e->size = le64(field + used), used += 8;
            if (wide_compressed && used + 8 <= length)
                e->compressed = le64(field + used), used += 8;
            if (wide_offset && used + 8 <= length)
                e->offset = le64(field + used), used += 8;
            if (wide_disk && used + 4 <= length)
                e->disk = le32(field + used);
        } else if (id == 0x7075 && length >= 5 && field[0] == 1 &&
                   le32(field + 1) == (uint32_t)crc32(0L, e->name, name_length)) {
            e->unicode = field + 5;
            e->unicode_length = (uint16_t)(length - 5);
        }
        at += 4 + (size_t)length;
    }
    in->position += CENTRAL_SIZE + (size_t)name_length + extra_length;
    // The comment is skipped, never kept: it may be longer than the rest.
    while (comment_length > 0) {
        size_t piece = comment_length < 4096 ? comment_length : 4096;
        if (have(in, piece) != 0)
            return -1;
        in->position += piece;
        comment_length = (uint16_t)(comment_length - piece);
    }
    return 0;
}

struct placed {
    uint64_t start;
    uint64_t end;
};

int by_start(const void *a, const void *b)
{
    const placed *x = (const placed *)a;
    const placed *y = (const placed *)b;
    return x->start < y->start ? -1 : x->start > y->start;
}

// Where the entry's bytes lie: its local header, its name as the central
// directory gives it, and its compressed data.
placed place_of(const entry &e, uint64_t shift)
{
    placed where;
    where.start = e.offset + shift;
    where.end = where.start + LOCAL_SIZE + e.name_length + e.compressed;
    return where;
}

struct zip_state {
    uint64_t shift;           // bytes before the archive that its offsets ignore
    uint64_t directory;       // where the central directory begins
    uint64_t directory_size;
    uint32_t *where;          // each entry's place in the directory, from its start
    uint32_t entries;
    reader *in;               // for one entry read again; null when not in use
    uint32_t *removed;        // entries removed from the host file since it was
    uint32_t removed_count;   // listed, in the order removed
};

reader *start_reader(zip_state *state, byte_source *source, uint64_t from)
{
    reader *in = (reader *)malloc(sizeof *in);
    if (in != 0) {
        in->source = source;
        in->next = state->directory + from;
        in->end = state->directory + state->directory_size;
        in->length = in->position = 0;
        in->sparing = 0;
    }
    return in;
}

// Checks that no two entries' bytes overlap, in a second pass over the
// directory: needed only when the entries are not in the order of their
// data. Null, or why not.
const char *check_overlaps(container *box, zip_state *state, uint32_t count)
{
    placed *places = (placed *)malloc((size_t)(count ? count : 1) * sizeof *places);
    reader *in = start_reader(state, box->source, 0);
    const char *problem = places == 0 || in == 0 ? "mémoire insuffisante" : 0;
    for (uint32_t i = 0; problem == 0 && i < count; ++i) {
        entry e;
        if (next_entry(in, &e) != 0)
            problem = "répertoire central endommagé";
        else
            places[i] = place_of(e, state->shift);
    }
    if (problem == 0) {
        qsort(places, count, sizeof *places, by_start);
        for (uint32_t i = 0; i + 1 < count && problem == 0; ++i)
            if (places[i + 1].start < places[i].end)
                problem = "des membres se chevauchent : l'archive se contient elle-même";
    }
    free(in);
    free(places);
    return problem;
}

// Lists the directory's entries into the member table, checking where
// their bytes lie. Null, or why the archive is refused.
const char *read_directory(container *box, const end_record &end, zip_state *state)
{
    if (end.directory_size > 0xFFFFFFFFu || end.entries > end.directory_size / CENTRAL_SIZE)
        return "répertoire central endommagé";
    uint32_t entries = (uint32_t)end.entries;
    uint32_t room = entries ? entries : 1;
    state->where = (uint32_t *)malloc((size_t)room * sizeof(uint32_t));
    reader *in = start_reader(state, box->source, 0);
    if (state->where == 0 || in == 0) {
        free(in);
        return "mémoire insuffisante";
    }
    const char *problem = 0;
    int in_order = 1;
    placed last = {0, 0};
    uint64_t furthest = 0;
    uint32_t count = 0;
    for (;; ++count) {
        uint32_t at = (uint32_t)reader_at(in, state->directory);
        if (count >= entries) {
            // Writers without ZIP64 kept the count in 16 bits: more entries
            // than it says may follow, up to the directory's end.
            if (end.zip64 || at >= state->directory_size || have(in, 4) != 0 ||
                !signature(in->buffer + in->position, 1, 2))
                break;
            if (count == room) {
                uint32_t *grown = room < 0x40000000u
                                      ? (uint32_t *)realloc(state->where,
                                                            (size_t)room * 2 * sizeof(uint32_t))
                                      : 0;
                if (grown == 0) {
                    problem = "mémoire insuffisante";
                    break;
                }
                state->where = grown;
                room *= 2;
            }
        }
        entry e;
        if (next_entry(in, &e) != 0) {
            box->damage = "répertoire central endommagé";
            break;
        }
        if (e.disk != 0) {
            problem = "archive en plusieurs volumes (non prise en charge)";
            break;
        }
        placed where = place_of(e, state->shift);
        if (where.end < where.start || where.start < last.end)
            in_order = 0;
        last = where;
        if (where.end > furthest)
            furthest = where.end;
        state->where[count] = at;
        int added;
        if (e.unicode != 0)
            added = container_add_member(box, (const char *)e.unicode, e.unicode_length, 0,
                                         e.size, count);
        else if (e.flags & 0x0800)  // the name is UTF-8
            added = container_add_member(box, (const char *)e.name, e.name_length, 0, e.size,
                                         count);
        else
            added = container_add_cp437_member(box, (const char *)e.name, e.name_length, 0,
                                               e.size, count);
        if (added != 0) {
            problem = "mémoire insuffisante";
            break;
        }
    }
    free(in);
    state->entries = count;
    if (problem == 0 && furthest > state->directory)
        problem = "des membres débordent sur le répertoire central";
    if (problem == 0 && !in_order)
        problem = check_overlaps(box, state, count);
    return problem;
}

// Reads again the directory entry of member `index`: 0, or -1.
int entry_of(container *box, zip_state *state, uint32_t index, entry *e)
{
    if (index >= state->entries)
        return -1;
    if (state->in == 0)
        state->in = start_reader(state, box->source, 0);
    if (state->in == 0)
        return -1;
    state->in->next = state->directory + state->where[index];
    state->in->length = state->in->position = 0;
    state->in->sparing = 1;
    return next_entry(state->in, e);
}

int zip_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length >= 4 && (signature(head, 3, 4) || signature(head, 7, 8) || signature(head, '0', '0')))
        return 1;
    if (length >= 4 && signature(head, 5, 6))
        return size >= END_SIZE;  // also when not known
    return program_with_overlay(head, length, size) && size >= 64 + END_SIZE;
}

int zip_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    end_record end;
    // A program that may carry an archive: its comment, if any, is short.
    size_t tail = head[0] == 'M' ? 4096 : TAIL;
    if (find_end(source, tail, &end) == 0)
        return end.directory_size <= end.at && end.entries <= end.directory_size;
    // A first volume of a spanned set, or an archive whose end was cut off:
    // still a ZIP, which the walk tells it cannot read.
    if (length >= 4 && (signature(head, 7, 8) || signature(head, '0', '0')))
        return sane_local_header(head + 4, length - 4, source_size(source)) || length < 4 + LOCAL_SIZE;
    return sane_local_header(head, length, source_size(source));
}

void zip_close_state(container *box)
{
    zip_state *state = (zip_state *)box->state;
    if (state == 0)
        return;
    free(state->where);
    free(state->in);
    free(state->removed);
    free(state);
    box->state = 0;
}

int zip_open_box(container *box, const char **reason)
{
    end_record end;
    if (find_end(box->source, TAIL, &end) != 0) {
        uint8_t head[4];
        int spanned = source_read_exactly(box->source, 0, head, 4) == 0 &&
                      (signature(head, 7, 8) || signature(head, '0', '0'));
        *reason = spanned ? "volume d'une archive en plusieurs volumes (non prise en charge)"
                          : "fin de l'archive introuvable (archive tronquée ?)";
        return -1;
    }
    if (end.split) {
        *reason = "archive en plusieurs volumes (non prise en charge)";
        return -1;
    }
    if (end.directory_size > end.at) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    // Bytes before the archive that its offsets do not count (a stub added
    // without adjusting them): the archive begins after them.
    uint64_t directory_at = end.at - end.directory_size;
    if (directory_at < end.directory_offset) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    zip_state *state = (zip_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->shift = directory_at - end.directory_offset;
    state->directory = directory_at;
    state->directory_size = end.directory_size;
    const char *problem = read_directory(box, end, state);
    if (problem) {
        *reason = problem;
        return -1;
    }
    return 0;
}

// ---- Members ----------------------------------------------------------------

const char *const damaged_member = "membre illisible (archive endommagée)";

byte_source *zip_open_member(container *box, const container_member *member, const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    entry e;
    if (entry_of(box, state, member->index, &e) != 0) {
        *reason = damaged_member;
        return 0;
    }
    // Traditional (bit 0) or strong (bit 6) encryption, or WinZip's AES.
    if ((e.flags & 0x0041) != 0 || e.method == 99) {
        *reason = "membre chiffré";
        return 0;
    }
    uint8_t local[LOCAL_SIZE];
    uint64_t at = e.offset + state->shift;
    if (source_read_exactly(box->source, at, local, LOCAL_SIZE) != 0 || !signature(local, 3, 4)) {
        *reason = damaged_member;
        return 0;
    }
    uint64_t data = at + LOCAL_SIZE + le16(local + 26) + le16(local + 28);
    if (data > state->directory || e.compressed > state->directory - data) {
        *reason = damaged_member;
        return 0;
    }
    byte_source *raw = slice_source(box->source, data, e.compressed, 0);
    if (raw == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    return zip_member_stream(e.method, e.flags, raw, e.size, e.crc, reason);
}

// The member's entry is written again without it; every removal before
// it in the same run moved the later entries down by one.
int zip_remove(container *box, const container_member *member, container_host_file *file,
               const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    file->replacement = -1;
    if (box->damage != 0) {
        *reason = "archive endommagée";
        return -1;
    }
    uint32_t index = member->index;
    for (uint32_t i = 0; i < state->removed_count; ++i) {
        if (state->removed[i] == member->index) {
            *reason = "membre déjà retiré de l'archive";
            return -1;
        }
        if (state->removed[i] < member->index)
            --index;
    }
    entry e;
    if (entry_of(box, state, member->index, &e) != 0) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    uint32_t *removed =
        (uint32_t *)realloc(state->removed, (state->removed_count + 1) * sizeof *removed);
    if (removed == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    state->removed = removed;
    int result = zip_remove_member(file, index, (const char *)e.name, e.name_length, reason);
    if (result >= 0)
        state->removed[state->removed_count++] = member->index;
    return result;
}

}  // namespace

const container_format zip_format = {
    "ZIP", zip_plausible, zip_recognise, zip_open_box, zip_open_member, zip_remove,
    zip_close_state,
};
