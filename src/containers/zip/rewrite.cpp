// rewrite.cpp: a ZIP archive written again without one member, the rest copied raw.
//
// The layout read here, all numbers little-endian (PKWARE's APPNOTE):
//
// End of central directory (22 bytes and a comment, the last record):
//   0 "PK\5\6", 4 this disk, 6 the central directory's disk, 8 entries on
//   this disk, 10 entries in all, 12 central directory size, 16 its offset,
//   20 comment length, 22 the comment.
// ZIP64 locator (20 bytes right before it): 0 "PK\6\7", 4 disk, 8 offset of
//   the ZIP64 end record, 16 number of disks.
// ZIP64 end record: 0 "PK\6\6", 4 size of the rest (8 bytes), 12 versions,
//   16 this disk, 20 the directory's disk, 24 entries on this disk, 32
//   entries in all, 40 directory size, 48 directory offset, then data.
// Central directory entry: 0 "PK\1\2", 8 flags, 10 method, 16 CRC-32,
//   20 compressed size, 24 uncompressed size, 28 name length, 30 extra
//   length, 32 comment length, 34 disk, 42 local header offset, 46 name,
//   then extra and comment. A field of all ones in sizes, offset or disk is
//   in the ZIP64 extra block (id 1), in the order uncompressed, compressed,
//   offset, disk, each present only when its field is all ones.
// Local header: 0 "PK\3\4", 6 flags, 14 CRC-32, 18 compressed size,
//   22 uncompressed size, 26 name length, 28 extra length, 30 name.
//
// A member's bytes run from its local header to the next member's local
// header (or the central directory): its data and any data descriptor come
// along whatever they hold. Offsets may be counted from the start of the
// file or, in some self-extractors, from the end of the stub: the
// difference between where the directory lies and where the end record
// says it lies is kept as it is.
#include "rewrite.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

namespace {

enum {
    END_SIZE = 22,
    LOCATOR_SIZE = 20,
    ZIP64_END_SIZE = 56,
    ENTRY_SIZE = 46,
    LOCAL_SIZE = 30,
    COMMENT_LIMIT = 65535,
    MEMBER_LIMIT = 4 * 1024 * 1024,  // offsets kept in memory, 16 bytes each
    COPY_BLOCK = 128 * 1024,  // also holds the end record and its comment
};

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, v); put16(p + 2, v >> 16); }
void put64(uint8_t *p, uint64_t v) { put32(p, (uint32_t)v); put32(p + 4, (uint32_t)(v >> 32)); }

// The host's operations, for the whole of one removal.
const zip_rewrite_host *host;

int read_all(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    return host->read_at(file, offset, buffer, length);
}

int write_all(rewrite_file file, uint64_t offset, const void *buffer, size_t length)
{
    return host->write_at(file, offset, buffer, length);
}

// What the end records say, and where the directory really lies.
struct archive_layout {
    uint64_t size;             // of the file
    uint64_t end;              // where the end record starts
    uint32_t end_length;       // the end record with its comment
    uint64_t zip64_end;        // where the ZIP64 end record starts; 0 when none
    uint64_t zip64_length;     // its bytes, the locator not included
    uint64_t entries;
    uint64_t directory_size;
    uint64_t directory_offset; // as recorded
    uint64_t directory;        // where it lies in the file
    uint64_t bias;             // directory - directory_offset
};

const char damaged[] = "archive ZIP endommagée";

// Finds the end record: the last "PK\5\6" whose comment ends the file
// exactly, so that a comment holding the signature cannot mislead.
const char *read_layout(rewrite_file descriptor, archive_layout *a)
{
    if (host->size_of(descriptor, &a->size) != 0)
        return "archive illisible";
    if (a->size < END_SIZE)
        return damaged;
    size_t tail = a->size < END_SIZE + COMMENT_LIMIT ? (size_t)a->size : END_SIZE + COMMENT_LIMIT;
    uint8_t *bytes = (uint8_t *)malloc(tail);
    if (bytes == 0)
        return "mémoire insuffisante";
    const char *problem = 0;
    if (read_all(descriptor, a->size - tail, bytes, tail) != 0) {
        free(bytes);
        return "archive illisible";
    }
    size_t at = tail - END_SIZE + 1;
    int found = 0;
    while (at-- > 0) {
        const uint8_t *p = bytes + at;
        if (p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6 &&
            at + END_SIZE + le16(p + 20) == tail) {
            found = 1;
            break;
        }
    }
    if (!found) {
        free(bytes);
        return damaged;
    }
    const uint8_t *end = bytes + at;
    a->end = a->size - tail + at;
    a->end_length = (uint32_t)(tail - at);
    // 0xFFFF in a disk field says "see the ZIP64 record", which then tells.
    uint16_t disk = le16(end + 4), directory_disk = le16(end + 6);
    int see_zip64 = disk == 0xFFFF || directory_disk == 0xFFFF;
    if ((disk != 0 && disk != 0xFFFF) || (directory_disk != 0 && directory_disk != 0xFFFF))
        problem = "archive en plusieurs volumes";
    a->entries = le16(end + 10);
    a->directory_size = le32(end + 12);
    a->directory_offset = le32(end + 16);
    a->zip64_end = 0;
    a->zip64_length = 0;
    free(bytes);
    if (problem)
        return problem;

    uint8_t locator[LOCATOR_SIZE];
    if (a->end >= LOCATOR_SIZE && read_all(descriptor, a->end - LOCATOR_SIZE, locator,
                                           sizeof locator) == 0 &&
        le32(locator) == 0x07064b50) {
        uint64_t recorded = le64(locator + 8);
        uint8_t record[ZIP64_END_SIZE];
        // The record lies right before the locator; its recorded place
        // carries the same bias as the directory's.
        uint64_t length;
        if (le32(locator + 16) > 1)
            return "archive en plusieurs volumes";
        if (a->end < LOCATOR_SIZE + ZIP64_END_SIZE)
            return damaged;
        uint64_t search = a->end - LOCATOR_SIZE - ZIP64_END_SIZE;
        if (read_all(descriptor, search, record, sizeof record) != 0 ||
            le32(record) != 0x06064b50) {
            // An extensible data block makes the record longer: use the
            // recorded place instead, with no bias.
            if (recorded > a->end || read_all(descriptor, recorded, record, sizeof record) != 0 ||
                le32(record) != 0x06064b50)
                return damaged;
            search = recorded;
        }
        length = le64(record + 4) + 12;
        if (length < ZIP64_END_SIZE || search + length != a->end - LOCATOR_SIZE)
            return damaged;
        if (le32(record + 16) != 0 || le32(record + 20) != 0)
            return "archive en plusieurs volumes";
        a->zip64_end = search;
        a->zip64_length = length;
        a->entries = le64(record + 32);
        a->directory_size = le64(record + 40);
        a->directory_offset = le64(record + 48);
    }
    if (see_zip64 && a->zip64_end == 0)
        return damaged;
    uint64_t before = a->zip64_end ? a->zip64_end : a->end;
    if (a->directory_size > before || a->directory_offset > before - a->directory_size)
        return damaged;
    a->directory = before - a->directory_size;
    a->bias = a->directory - a->directory_offset;
    return 0;
}

// One central directory entry, read whole (at most 46 + 3 x 65535 bytes).
struct entry_bytes {
    uint8_t *bytes;
    uint32_t length;
    uint64_t offset;       // of its local header, as recorded
    uint8_t *offset_field; // where that offset is written: 4 or 8 bytes
    int wide;              // the offset is in the ZIP64 block
};

const char *read_entry(rewrite_file descriptor, const archive_layout &a, uint64_t *at, entry_bytes *e)
{
    uint8_t head[ENTRY_SIZE];
    uint64_t limit = a.directory + a.directory_size;
    if (*at + ENTRY_SIZE > limit || read_all(descriptor, *at, head, sizeof head) != 0 ||
        le32(head) != 0x02014b50)
        return damaged;
    uint32_t length = ENTRY_SIZE + le16(head + 28) + le16(head + 30) + le16(head + 32);
    if (*at + length > limit)
        return damaged;
    memcpy(e->bytes, head, sizeof head);
    if (read_all(descriptor, *at + ENTRY_SIZE, e->bytes + ENTRY_SIZE, length - ENTRY_SIZE) != 0)
        return "archive illisible";
    e->length = length;
    *at += length;

    uint8_t *p = e->bytes;
    e->offset = le32(p + 42);
    e->offset_field = p + 42;
    e->wide = 0;
    uint32_t disk = le16(p + 34);
    if (disk != 0 && disk != 0xFFFF)
        return "archive en plusieurs volumes";
    if (e->offset != 0xFFFFFFFF)
        return 0;
    // The offset is in the ZIP64 block, after the sizes that are in it.
    uint8_t *extra = p + ENTRY_SIZE + le16(p + 28);
    uint8_t *stop = extra + le16(p + 30);
    while (extra + 4 <= stop) {
        uint32_t id = le16(extra), size = le16(extra + 2);
        if (extra + 4 + size > stop)
            break;
        if (id == 1) {
            uint32_t skip = (le32(p + 24) == 0xFFFFFFFF ? 8 : 0) +
                            (le32(p + 20) == 0xFFFFFFFF ? 8 : 0);
            if (skip + 8 > size)
                return damaged;
            e->offset_field = extra + 4 + skip;
            e->offset = le64(e->offset_field);
            e->wide = 1;
            return 0;
        }
        extra += 4 + size;
    }
    return damaged;
}

struct placed {
    uint64_t offset;  // recorded
    uint64_t index;
};

int by_offset(const void *x, const void *y)
{
    const placed *a = (const placed *)x, *b = (const placed *)y;
    return a->offset < b->offset ? -1 : a->offset > b->offset ? 1 : 0;
}

// Copies [from, to) of `in` to `out` at *written, into the running CRC.
int copy_range(rewrite_file in, rewrite_file out, uint64_t from, uint64_t to, uint64_t *written, uLong *crc,
               uint8_t *block)
{
    while (from < to) {
        size_t piece = to - from < COPY_BLOCK ? (size_t)(to - from) : (size_t)COPY_BLOCK;
        if (read_all(in, from, block, piece) != 0 || write_all(out, *written, block, piece) != 0)
            return -1;
        *crc = crc32(*crc, block, (uInt)piece);
        from += piece;
        *written += piece;
    }
    return 0;
}

int emit(rewrite_file out, uint64_t *written, const uint8_t *bytes, size_t length, uLong *crc)
{
    if (write_all(out, *written, bytes, length) != 0)
        return -1;
    *crc = crc32(*crc, bytes, (uInt)length);
    *written += length;
    return 0;
}

struct rewrite {
    void *place;  // the host's
    rewrite_file archive;
    archive_layout layout;
    placed *members;
    uint64_t count;
    uint64_t removed_index;
    uint64_t removed_start;  // recorded offsets of its bytes
    uint64_t removed_end;
    uint32_t removed_entry_length;
    uint8_t *entry_buffer;
    uint8_t *block;
    rewrite_file out;
    rewrite_file reread;  // the new file, opened again to check it: read-only
    uint64_t written;
    uLong crc;
};

// Lists every member's local header offset and finds the removed one's bytes.
const char *plan(rewrite *r, uint32_t index, const char *member_name, uint32_t member_length)
{
    const archive_layout &a = r->layout;
    if (a.entries == 0 || a.entries > MEMBER_LIMIT || index >= a.entries)
        return a.entries > MEMBER_LIMIT ? "trop de membres dans l'archive" : damaged;
    r->members = (placed *)malloc((size_t)a.entries * sizeof *r->members);
    if (r->members == 0)
        return "mémoire insuffisante";
    uint64_t at = a.directory;
    entry_bytes e;
    e.bytes = r->entry_buffer;
    for (uint64_t i = 0; i < a.entries; ++i) {
        const char *problem = read_entry(r->archive, a, &at, &e);
        if (problem)
            return problem;
        if (e.offset + LOCAL_SIZE > a.directory_offset)
            return damaged;
        r->members[i].offset = e.offset;
        r->members[i].index = i;
        if (i == index) {
            if (le16(e.bytes + 28) != member_length ||
                memcmp(e.bytes + ENTRY_SIZE, member_name, member_length) != 0)
                return "le membre n'est plus à sa place dans l'archive";
            r->removed_start = e.offset;
            r->removed_entry_length = e.length;
        }
    }
    if (at != a.directory + a.directory_size)
        return damaged;
    r->count = a.entries;
    r->removed_index = index;
    qsort(r->members, (size_t)r->count, sizeof *r->members, by_offset);
    r->removed_end = a.directory_offset;
    for (uint64_t i = 0; i < r->count; ++i) {
        if (i > 0 && r->members[i].offset == r->members[i - 1].offset)
            return "des membres de l'archive se recouvrent";
        if (r->members[i].offset > r->removed_start && r->members[i].offset < r->removed_end)
            r->removed_end = r->members[i].offset;
    }
    // The member's own local header must be there.
    uint8_t local[LOCAL_SIZE];
    if (read_all(r->archive, r->removed_start + a.bias, local, sizeof local) != 0 ||
        le32(local) != 0x04034b50)
        return damaged;
    return 0;
}

uint64_t moved(const rewrite *r, uint64_t offset)
{
    return offset > r->removed_start ? offset - (r->removed_end - r->removed_start) : offset;
}

// Writes the new archive: everything before the directory but the member's
// bytes, the directory without its entry, the end records updated.
const char *write_new(rewrite *r)
{
    const archive_layout &a = r->layout;
    uint64_t start = r->removed_start + a.bias, stop = r->removed_end + a.bias;
    if (copy_range(r->archive, r->out, 0, start, &r->written, &r->crc, r->block) != 0 ||
        copy_range(r->archive, r->out, stop, a.directory, &r->written, &r->crc, r->block) != 0)
        return "écriture impossible";
    uint64_t at = a.directory;
    entry_bytes e;
    e.bytes = r->entry_buffer;
    for (uint64_t i = 0; i < r->count; ++i) {
        const char *problem = read_entry(r->archive, a, &at, &e);
        if (problem)
            return problem;
        if (i == r->removed_index)
            continue;
        if (e.wide)
            put64(e.offset_field, moved(r, e.offset));
        else
            put32(e.offset_field, (uint32_t)moved(r, e.offset));
        if (emit(r->out, &r->written, e.bytes, e.length, &r->crc) != 0)
            return "écriture impossible";
    }
    uint64_t shift = r->removed_end - r->removed_start;
    uint64_t directory_size = a.directory_size - r->removed_entry_length;
    uint64_t directory_offset = a.directory_offset - shift;
    if (a.zip64_end) {
        uint8_t *record = r->block;
        if (a.zip64_length > COPY_BLOCK ||
            read_all(r->archive, a.zip64_end, record, (size_t)a.zip64_length) != 0)
            return "archive illisible";
        put64(record + 24, le64(record + 24) - 1);
        put64(record + 32, le64(record + 32) - 1);
        put64(record + 40, directory_size);
        put64(record + 48, directory_offset);
        if (emit(r->out, &r->written, record, (size_t)a.zip64_length, &r->crc) != 0)
            return "écriture impossible";
        uint8_t locator[LOCATOR_SIZE];
        if (read_all(r->archive, a.end - LOCATOR_SIZE, locator, sizeof locator) != 0)
            return "archive illisible";
        put64(locator + 8, le64(locator + 8) - shift - r->removed_entry_length);
        if (emit(r->out, &r->written, locator, sizeof locator, &r->crc) != 0)
            return "écriture impossible";
    }
    uint8_t *end = r->block;
    if (read_all(r->archive, a.end, end, r->layout.end_length) != 0)
        return "archive illisible";
    // Fields that are all ones stay so: their values are in the ZIP64 record.
    if (le16(end + 8) != 0xFFFF)
        put16(end + 8, le16(end + 8) - 1);
    if (le16(end + 10) != 0xFFFF)
        put16(end + 10, le16(end + 10) - 1);
    if (le32(end + 12) != 0xFFFFFFFF)
        put32(end + 12, (uint32_t)directory_size);
    if (le32(end + 16) != 0xFFFFFFFF)
        put32(end + 16, (uint32_t)directory_offset);
    if (emit(r->out, &r->written, end, r->layout.end_length, &r->crc) != 0)
        return "écriture impossible";
    if (host->flush(r->out) != 0)
        return "écriture impossible";
    return 0;
}

// Reads the new file back: its bytes are the ones written, and every entry
// of its directory leads to a local header with the same name and CRC. The
// descriptor it reads through stays in r->reread.
const char *check_new(rewrite *r)
{
    rewrite_file in = host->reopen_new(r->place, r->out);
    r->reread = in;
    if (in == -1)
        return "relecture impossible";
    const char *problem = 0;
    uLong crc = crc32(0, 0, 0);
    uint64_t at = 0;
    while (problem == 0 && at < r->written) {
        size_t piece = r->written - at < COPY_BLOCK ? (size_t)(r->written - at) : (size_t)COPY_BLOCK;
        if (read_all(in, at, r->block, piece) != 0)
            problem = "relecture impossible";
        else
            crc = crc32(crc, r->block, (uInt)piece);
        at += piece;
    }
    archive_layout a;
    if (problem == 0 && crc != r->crc)
        problem = "la copie relue diffère de ce qui a été écrit";
    if (problem == 0 && (problem = read_layout(in, &a)) == 0) {
        if (a.entries != r->count - 1 || a.size != r->written)
            problem = "la copie relue ne compte pas les bons membres";
        uint64_t cursor = a.directory;
        entry_bytes e;
        e.bytes = r->entry_buffer;
        for (uint64_t i = 0; problem == 0 && i < a.entries; ++i) {
            problem = read_entry(in, a, &cursor, &e);
            uint8_t local[LOCAL_SIZE];
            if (problem == 0 &&
                (read_all(in, e.offset + a.bias, local, sizeof local) != 0 ||
                 le32(local) != 0x04034b50 || le16(local + 26) != le16(e.bytes + 28) ||
                 ((le16(local + 6) & 8) == 0 && le32(local + 14) != le32(e.bytes + 16))))
                problem = "la copie relue a un membre déplacé ou changé";
            uint32_t name_length = le16(e.bytes + 28);
            uint8_t *name = r->block;
            if (problem == 0 && (read_all(in, e.offset + a.bias + LOCAL_SIZE, name, name_length) != 0 ||
                                 memcmp(name, e.bytes + ENTRY_SIZE, name_length) != 0))
                problem = "la copie relue a un membre déplacé ou changé";
        }
    }
    return problem;
}

}  // namespace

int zip_rewrite(const zip_rewrite_host *operations, void *place, rewrite_file archive,
                uint32_t index, const char *member_name, uint32_t member_length,
                rewrite_file *replacement, const char **reason)
{
    host = operations;
    rewrite r;
    memset(&r, 0, sizeof r);
    r.place = place;
    r.archive = archive;
    r.out = -1;
    r.reread = -1;
    if (replacement)
        *replacement = -1;
    r.crc = crc32(0, 0, 0);
    const char *problem = host->note_original(place, archive);
    rewrite_file old = -1;
    r.entry_buffer = (uint8_t *)malloc(ENTRY_SIZE + 3 * 65535);
    r.block = (uint8_t *)malloc(COPY_BLOCK);
    if (problem == 0 && (r.entry_buffer == 0 || r.block == 0))
        problem = "mémoire insuffisante";
    if (problem == 0)
        problem = read_layout(archive, &r.layout);
    if (problem == 0)
        problem = plan(&r, index, member_name, member_length);
    if (problem == 0)
        r.out = host->create_new(place, &problem);
    if (problem == 0)
        problem = write_new(&r);
    if (problem == 0)
        problem = check_new(&r);
    if (problem == 0)
        problem = host->keep_attributes(place, r.out);
    if (problem == 0)
        problem = host->open_old(place, archive, &old);
    if (problem == 0)
        problem = host->replace(place, r.out, old);
    if (problem) {
        if (r.out != -1)
            host->remove_new(place, r.out);
        if (old != -1)
            host->close(old);
        if (r.reread != -1)
            host->close(r.reread);
        free(r.members);
        free(r.entry_buffer);
        free(r.block);
        *reason = problem;
        return -1;
    }
    host->close(r.out);
    if (replacement)
        *replacement = r.reread;
    else
        host->close(r.reread);

    // As a module is wiped before it is deleted: its bytes in the old file.
    int result = 0;
    memset(r.block, 0, COPY_BLOCK);
    uint64_t at = r.removed_start + r.layout.bias, stop = r.removed_end + r.layout.bias;
    while (result == 0 && at < stop) {
        size_t piece = stop - at < COPY_BLOCK ? (size_t)(stop - at) : (size_t)COPY_BLOCK;
        if (write_all(old, at, r.block, piece) != 0)
            result = 1;
        at += piece;
    }
    if (host->flush(old) != 0)
        result = 1;
    if (result)
        *reason = "l'ancienne copie du membre n'a pas pu être effacée";
    const char *released = host->release_old(place, old);
    if (released != 0 && result == 0) {
        result = 1;
        *reason = released;
    }
    free(r.members);
    free(r.entry_buffer);
    free(r.block);
    return result;
}
