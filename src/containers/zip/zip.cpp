// zip.cpp: ZIP archives: PKZIP's from the DOS years, ZIP64, behind a
// program stub (self-extractors) or other bytes, damaged ones read as far
// as they can be, split and spanned ones told.
//
// Recognition and reading are two steps. A file whose first bytes are a
// local header, or that ends in an end record, is a ZIP from then on:
// whatever is wrong with it after that is damage, noted with what and
// where (container_note_damage), and every member that can be read is.
//
// The central directory is read forward in pieces, one entry at a time,
// and only what the walk needs is kept of each (its path and size in the
// member table, where its entry lies): an archive of any number of members
// is listed in the memory its names take, never its whole directory at
// once. Each entry is then checked against its member's local header, in
// the order the members lie, and the bytes between members are accounted
// for: a member that the directory does not list, found there by its local
// header, is listed too. Where the two headers of a member disagree, the
// one whose sizes lead exactly to the next header is believed; where
// neither does, the member is not read. Without a usable directory the
// local headers are walked forward from the first, data descriptors
// included, as unzip and 7-Zip recover. Members that overlap make an
// archive that holds itself, refused.
//
// A ZIP that is itself a member decoded on demand (source_decoded) costs,
// to look at its end, decoding all of it: past a budget it is walked
// forward by its local headers instead, and a search for headers in it
// stops at that budget, told.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "../../platform/image/cp437.h"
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
    TAIL = END_SIZE + 0xFFFF,   // the end record and the longest comment
    SHORT_TAIL = 4096,          // behind a program or other bytes: a short comment
    ZERO_PADDING = 16,          // zeros after the end record that a copy may add
    XMODEM_BLOCK = 128,         // a transfer's padding with Ctrl-Z to a whole block
    DESCRIPTOR_LONGEST = 24,    // a ZIP64 data descriptor with its signature
    SCAN_PIECE = 32 * 1024,     // half a member stream's window: a look back never restarts it
    NOTE_SIZE = 512,
};

// Bytes of a decoded source read to find its end or, once lost, its next
// header.
const uint64_t DECODE_BUDGET = 64u << 20;

const uint64_t NOWHERE = UINT64_MAX;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

int signature(const uint8_t *p, uint8_t third, uint8_t fourth)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// A record of the archive begins here: a local or central header, a data
// descriptor, an end record, a ZIP64 one or its locator.
int any_signature(const uint8_t *p)
{
    return p[0] == 'P' && p[1] == 'K' &&
           ((p[2] == 3 && p[3] == 4) || (p[2] == 1 && p[3] == 2) || (p[2] == 7 && p[3] == 8) ||
            (p[2] == 5 && p[3] == 6) || (p[2] == 6 && p[3] == 6) || (p[2] == 6 && p[3] == 7));
}

int central_signature(const uint8_t *p) { return signature(p, 1, 2); }

// Where the central directory or the archive's end begins.
int directory_signature(const uint8_t *p)
{
    return p[0] == 'P' && p[1] == 'K' &&
           ((p[2] == 1 && p[3] == 2) || (p[2] == 5 && p[3] == 6) || (p[2] == 6 && p[3] == 6));
}

int known_method(uint16_t method) { return method <= 20 || (method >= 93 && method <= 99); }

// A local header that a ZIP writer could have written: a known method, a
// version its writer could need, a name that fits.
int sane_local_header(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < LOCAL_SIZE || !signature(head, 3, 4))
        return 0;
    uint16_t version = le16(head + 4);
    uint16_t name_length = le16(head + 26);
    return (version & 0xFF) <= 63 && known_method(le16(head + 8)) && name_length > 0 &&
           LOCAL_SIZE + (uint64_t)name_length <= size;
}

// A byte that plain text or zeros before an archive hold: ASCII's printing
// characters, its blanks and line ends, Ctrl-Z, NUL.
constexpr int text_or_zero(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
           c == 0x1A || c == 0;
}

// text_or_zero by table: every head of text is looked at so, more than once.
struct byte_table {
    uint8_t of[256];
    constexpr byte_table() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = (uint8_t)text_or_zero((uint8_t)c);
    }
};
constexpr byte_table text_or_zero_table;

// What the first bytes of a file say of the ZIP it may be.
enum head_kind {
    HEAD_NONE,
    HEAD_LOCAL,     // a local header at `*at` (0, or after a spanning marker or text)
    HEAD_SPANNED,   // a spanning marker: the first segment of a split archive
    HEAD_DAMAGED,   // a local header's signature whose fields are not a writer's
    HEAD_PROGRAM,   // a DOS program with bytes after its image
    HEAD_PREFIX,    // text or zeros
    HEAD_END,       // an end record: an empty archive
};

// Where the text or zeros that `head` begins with end: at a local header's
// signature (its offset), or at `length` when all of it is; -1 when a byte
// of neither comes first.
long scan_text_prefix(const uint8_t *head, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (head[i] == 'P' && i + 4 <= length && signature(head + i, 3, 4))
            return (long)i;
        if (!text_or_zero_table.of[head[i]])
            return -1;
    }
    return (long)length;
}

// The same, remembered for the probe's head last looked at: the walk asks
// about one head several times over (before its size is known, then for
// each step of its recognition), and a text's costs a byte-by-byte look.
long text_prefix_end(const uint8_t *head, size_t length)
{
    static uint8_t last[32];
    static size_t last_length;  // 0: nothing remembered
    static long last_end;
    if (length > sizeof last)
        return scan_text_prefix(head, length);
    if (length == last_length && memcmp(head, last, length) == 0)
        return last_end;
    last_end = scan_text_prefix(head, length);
    memcpy(last, head, length);
    last_length = length;
    return last_end;
}

head_kind kind_of(const uint8_t *head, size_t length, uint64_t size, uint64_t *at)
{
    *at = 0;
    if (length >= 4 && signature(head, 3, 4))
        return sane_local_header(head, length, size) ? HEAD_LOCAL : HEAD_DAMAGED;
    if (length >= 4 && (signature(head, 7, 8) || signature(head, '0', '0'))) {
        *at = 4;
        return HEAD_SPANNED;
    }
    if (length >= 4 && signature(head, 5, 6))
        return HEAD_END;
    if (program_with_overlay(head, length, size))
        return HEAD_PROGRAM;
    // Text or zeros, up to a local header or to the end of what was read.
    if (length < 32)
        return HEAD_NONE;
    long end = text_prefix_end(head, length);
    if (end < 0)
        return HEAD_NONE;
    if ((size_t)end == length)
        return HEAD_PREFIX;
    size_t i = (size_t)end;
    *at = i;
    return sane_local_header(head + i, length - i, size - i) ? HEAD_LOCAL : HEAD_NONE;
}

// ---- Notes ------------------------------------------------------------------

// Notes damage, formatted: the walk tells it at the archive's top.
void note(container *box, const char *format, ...)
{
    char text[NOTE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    container_note_damage(box, text);
}

// At most `limit` bytes of a member's name for a note, cut between UTF-8
// sequences: its length.
int name_for_note(const char *name, uint32_t length, int limit)
{
    if (length <= (uint32_t)limit)
        return (int)length;
    int cut = limit;
    while (cut > 0 && ((uint8_t)name[cut] & 0xC0) == 0x80)
        --cut;
    return cut;
}

// ---- The end record ---------------------------------------------------------

struct end_record {
    uint64_t at;                // where the end record (or the ZIP64 one) lies
    uint64_t entries;
    uint64_t directory_size;
    uint64_t directory_offset;  // as stored
    int split;                  // the archive is spread over several segments
    int zip64;
};

// Bytes after the end record's comment that a copy or a transfer may have
// added: a few zeros, or Ctrl-Z up to a whole XMODEM block.
int padding(const uint8_t *bytes, size_t length, uint64_t size)
{
    int zeros = 1, ctrl_z = 1;
    for (size_t i = 0; i < length; ++i) {
        zeros &= bytes[i] == 0;
        ctrl_z &= bytes[i] == 0x1A || bytes[i] == 0;
    }
    return (zeros && length <= ZERO_PADDING) ||
           (ctrl_z && length < XMODEM_BLOCK && size % XMODEM_BLOCK == 0);
}

// The end record at `p`, `at` in the source, made whole from the ZIP64
// record before it when there is one.
void read_end(byte_source *source, const uint8_t *p, uint64_t at, end_record *end)
{
    end->at = at;
    uint16_t disk = le16(p + 4), directory_disk = le16(p + 6);
    end->entries = le16(p + 10);
    end->directory_size = le32(p + 12);
    end->directory_offset = le32(p + 16);
    end->zip64 = 0;
    uint8_t locator[LOCATOR_SIZE];
    uint8_t record[END64_SIZE];
    if (at >= LOCATOR_SIZE + END64_SIZE &&
        source_read_exactly(source, at - LOCATOR_SIZE, locator, LOCATOR_SIZE) == 0 &&
        signature(locator, 6, 7) &&
        source_read_exactly(source, at - LOCATOR_SIZE - END64_SIZE, record, END64_SIZE) == 0 &&
        signature(record, 6, 6)) {
        // The record lies just before the locator; a stub before the
        // archive moves it from where its offset says. Its own disk
        // fields stand for the classic record's, whose 0xFFFF says "see
        // the ZIP64 record".
        end->zip64 = 1;
        end->split = le32(locator + 4) != 0 || le32(locator + 16) > 1 ||
                     le32(record + 16) != 0 || le32(record + 20) != 0 ||
                     le64(record + 24) != le64(record + 32);
        end->entries = le64(record + 32);
        end->directory_size = le64(record + 40);
        end->directory_offset = le64(record + 48);
        end->at = at - LOCATOR_SIZE - END64_SIZE;  // the central directory ends here
        return;
    }
    end->split = (disk != 0 && disk != 0xFFFF) || (directory_disk != 0 && directory_disk != 0xFFFF) ||
                 le16(p + 8) != le16(p + 10);
}

// 1 when the directory that `end` describes begins where it says, with a
// central header (or is empty and takes no bytes).
int directory_where_said(byte_source *source, const end_record &end)
{
    if (end.directory_size > end.at || end.at - end.directory_size < end.directory_offset)
        return 0;
    if (end.directory_size == 0)
        return end.entries == 0;
    uint8_t head[4];
    return source_read_exactly(source, end.at - end.directory_size, head, 4) == 0 &&
           signature(head, 1, 2);
}

// 1 when an end record's signature begins at one of the first `starts`
// bytes of `bytes` (which holds at least `starts` + 3). Its third byte, 5,
// is looked for: rare in text, where "P" is not.
int holds_end_signature(const uint8_t *bytes, size_t starts)
{
    const uint8_t *at = bytes + 2;
    const uint8_t *stop = bytes + starts + 2;
    while (at < stop && (at = (const uint8_t *)memchr(at, 5, (size_t)(stop - at))) != 0) {
        if (signature(at - 2, 5, 6))
            return 1;
        ++at;
    }
    return 0;
}

// Finds the end of central directory record in the last `tail` bytes of
// `source`: its comment reaches the end of the file, or padding does. An
// end record inside the comment of an earlier one is a decoy (*decoy set
// to where it lies). 0, or -1.
int find_end(byte_source *source, size_t tail, end_record *end, uint64_t *decoy)
{
    *decoy = NOWHERE;
    uint64_t size = source_size(source);
    if (size < END_SIZE)
        return -1;
    size_t length = size < tail ? (size_t)size : tail;
    // A short tail, looked at behind every program and text, needs no
    // allocation.
    uint8_t short_tail[SHORT_TAIL];
    uint8_t *bytes = length <= sizeof short_tail ? short_tail : (uint8_t *)malloc(length);
    if (bytes == 0 || source_read_exactly(source, size - length, bytes, length) != 0) {
        if (bytes != short_tail)
            free(bytes);
        return -1;
    }
    uint64_t base = size - length;
    int found = -1;
    size_t latest = 0;
    // Most tails hold no end record at all: a vectorised look for one
    // spares them the byte-by-byte walk back below.
    if (!holds_end_signature(bytes, length - END_SIZE + 1)) {
        if (bytes != short_tail)
            free(bytes);
        return -1;
    }
    for (size_t i = length - END_SIZE + 1; i-- > 0;) {
        const uint8_t *p = bytes + i;
        if (!signature(p, 5, 6))
            continue;
        size_t stop = i + END_SIZE + le16(p + 20);
        if (stop > length)
            continue;
        if (found < 0) {
            if (stop != length && !padding(bytes + stop, length - stop, size))
                continue;
            read_end(source, p, base + i, end);
            found = 0;
            latest = i;
            continue;
        }
        // An earlier record whose comment holds the one found: that one is
        // the archive's, however damaged its directory.
        if (stop <= latest)
            continue;
        read_end(source, p, base + i, end);
        *decoy = base + latest;
        break;
    }
    if (bytes != short_tail)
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

// What a member's header says of its data.
struct values {
    uint64_t compressed;
    uint64_t size;
    uint32_t crc;
    uint16_t method;
    uint16_t flags;
};

// One central directory entry, its sizes and offset made whole from the
// ZIP64 extra block. The name points into the reader's buffer.
struct entry {
    values v;
    uint64_t offset;    // of the local header, as stored
    uint32_t disk;
    const uint8_t *name;
    uint16_t name_length;
    const uint8_t *unicode;     // Info-ZIP's UTF-8 path (extra 0x7075), when
    uint16_t unicode_length;    // it was made from this very name
};

// The field `id` of the extra block `extra` (`length` bytes), its length in
// *field_length; null when the block has none whole.
const uint8_t *extra_field(const uint8_t *extra, size_t length, uint16_t id,
                           uint16_t *field_length)
{
    for (size_t at = 0; at + 4 <= length;) {
        uint16_t field = le16(extra + at + 2);
        if (at + 4 + field > length)
            return 0;
        if (le16(extra + at) == id) {
            *field_length = field;
            return extra + at + 4;
        }
        at += 4 + (size_t)field;
    }
    return 0;
}

// Info-ZIP's UTF-8 path in the extra block `extra`, when it was made from
// `name`: into *unicode.
void unicode_path(const uint8_t *extra, size_t extra_length, const uint8_t *name,
                  uint16_t name_length, const uint8_t **unicode, uint16_t *unicode_length)
{
    *unicode = 0;
    *unicode_length = 0;
    uint16_t length;
    const uint8_t *field = extra_field(extra, extra_length, 0x7075, &length);
    if (field != 0 && length >= 5 && field[0] == 1 &&
        le32(field + 1) == (uint32_t)crc32(0L, name, name_length)) {
        *unicode = field + 5;
        *unicode_length = (uint16_t)(length - 5);
    }
}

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
    e->v.flags = le16(p + 8);
    e->v.method = le16(p + 10);
    e->v.crc = le32(p + 16);
    e->v.compressed = le32(p + 20);
    e->v.size = le32(p + 24);
    e->offset = le32(p + 42);
    e->disk = le16(p + 34);
    e->name = p + CENTRAL_SIZE;
    e->name_length = name_length;
    int wide_size = e->v.size == 0xFFFFFFFFu;
    int wide_compressed = e->v.compressed == 0xFFFFFFFFu;
    int wide_offset = e->offset == 0xFFFFFFFFu;
    int wide_disk = e->disk == 0xFFFF;
    const uint8_t *extra = e->name + name_length;
    uint16_t length;
    const uint8_t *field = extra_field(extra, extra_length, 0x0001, &length);
    if (field != 0) {
        // The ZIP64 block holds, in this order, the fields that say 0xFF...
        size_t used = 0;
        if (wide_size && used + 8 <= length)
            e->v.size = le64(field + used), used += 8;
        if (wide_compressed && used + 8 <= length)
            e->v.compressed = le64(field + used), used += 8;
        if (wide_offset && used + 8 <= length)
            e->offset = le64(field + used), used += 8;
        if (wide_disk && used + 4 <= length)
            e->disk = le32(field + used);
    }
    unicode_path(extra, extra_length, e->name, name_length, &e->unicode, &e->unicode_length);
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

// ---- Local headers ------------------------------------------------------------

enum { LOCAL_LONGEST = LOCAL_SIZE + 2 * 0xFFFF };

struct local_header {
    uint64_t at;
    uint64_t data;          // where its compressed bytes begin
    values v;
    uint16_t version;
    uint16_t name_length;
    const uint8_t *name;    // into the caller's buffer
    const uint8_t *unicode;
    uint16_t unicode_length;
};

// Reads the local header at `at` into `buffer` (LOCAL_LONGEST bytes): 0,
// or -1 when none is there whole.
int read_local(byte_source *source, uint64_t at, uint8_t *buffer, local_header *h)
{
    // One read for the header and, nearly always, its name and extra block.
    enum { FIRST_READ = LOCAL_SIZE + 512 };
    long got = source_read_at(source, at, buffer, FIRST_READ);
    if (got < LOCAL_SIZE || !signature(buffer, 3, 4))
        return -1;
    uint16_t name_length = le16(buffer + 26);
    uint16_t extra_length = le16(buffer + 28);
    size_t whole = LOCAL_SIZE + (size_t)name_length + extra_length;
    if ((size_t)got < whole && source_read_exactly(source, at + (uint64_t)got, buffer + got,
                                                   whole - (size_t)got) != 0)
        return -1;
    h->at = at;
    h->data = at + LOCAL_SIZE + name_length + extra_length;
    h->version = le16(buffer + 4);
    h->v.flags = le16(buffer + 6);
    h->v.method = le16(buffer + 8);
    h->v.crc = le32(buffer + 14);
    h->v.compressed = le32(buffer + 18);
    h->v.size = le32(buffer + 22);
    h->name_length = name_length;
    h->name = buffer + LOCAL_SIZE;
    const uint8_t *extra = h->name + name_length;
    int wide_size = h->v.size == 0xFFFFFFFFu;
    int wide_compressed = h->v.compressed == 0xFFFFFFFFu;
    uint16_t length;
    const uint8_t *field = wide_size || wide_compressed
                               ? extra_field(extra, extra_length, 0x0001, &length)
                               : 0;
    // A local header's ZIP64 block holds both sizes; a short one, the
    // one that says 0xFF...
    if (field != 0 && length >= 16) {
        if (wide_size)
            h->v.size = le64(field);
        if (wide_compressed)
            h->v.compressed = le64(field + 8);
    } else if (field != 0 && length >= 8) {
        if (wide_size)
            h->v.size = le64(field);
        else
            h->v.compressed = le64(field);
    }
    unicode_path(extra, extra_length, h->name, name_length, &h->unicode, &h->unicode_length);
    return 0;
}

// Its sizes and CRC are in a data descriptor after its data: bit 3, and
// nothing in the header.
int deferred(const local_header &h)
{
    return (h.v.flags & 8) && h.v.compressed == 0 && h.v.size == 0 && h.v.crc == 0;
}

// A local header met in a walk that a writer could have written, its data
// beginning before `limit`.
int plausible_local(const local_header &h, uint64_t limit)
{
    return (h.version & 0xFF) <= 63 && known_method(h.v.method) && h.data <= limit;
}

// Values a writer could have written: a stored member as long as its
// data (unless encrypted), an empty one with the CRC-32 of nothing.
int internally_consistent(const values &v)
{
    return (v.method != 0 || (v.flags & 1) || v.compressed == v.size) &&
           (v.size != 0 || v.crc == 0);
}

// ---- Members and the archive's state -----------------------------------------

// A member known by its local header alone (no directory entry for it).
struct found_member {
    uint64_t data;
    values v;
    int unreadable;  // where its data end could not be found
};

// How a member listed by the directory is read, where not by its entry.
enum reading { BY_LOCAL = 1, NOT_READ_NO_LOCAL, NOT_READ_DISAGREE, NOT_READ_INCONSISTENT,
               NOT_READ_BEYOND };

struct exception {
    uint32_t index;
    uint32_t how;
};

struct zip_state {
    uint64_t shift;           // bytes before the archive that its offsets ignore
    uint64_t directory;       // where the central directory begins (or the data end)
    uint64_t directory_size;
    uint32_t *where;          // each entry's place in the directory, from its start
    uint32_t entries;
    reader *in;               // for one entry read again; null when not in use
    exception *exceptions;    // by index, once the listing is done
    uint32_t exception_count;
    uint32_t exception_capacity;
    found_member *found;      // members entries + 0, entries + 1...
    uint32_t found_count;
    uint32_t found_capacity;
    uint32_t *removed;        // entries removed from the host file since it was
    uint32_t removed_count;   // listed, in the order removed
    // While listing only.
    uint8_t *local;           // LOCAL_LONGEST bytes for one local header
    uint8_t *scan;            // SCAN_PIECE bytes for a search
    uint64_t scanned;         // bytes searched so far
    int decoded;              // the archive is a decoded member
    int budget_told;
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

// The position in `table` (`count` items in the order of their `index`)
// of the one whose index is `index`; `count` when there is none.
template <typename item>
uint32_t position_of(const item *table, uint32_t count, uint32_t index)
{
    uint32_t low = 0, high = count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (table[middle].index < index)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && table[low].index == index ? low : count;
}

// The member table's entry for the format's member `index`; null when the
// table holds none (a name that lists nothing).
container_member *member_of_index(container *box, uint32_t index)
{
    uint32_t at = position_of(box->members, box->count, index);
    return at < box->count ? &box->members[at] : 0;
}

// Notes damage about member `index`, naming it: "NAME : what".
void note_member(container *box, uint32_t index, const char *format, ...)
{
    char what[NOTE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    const container_member *member = member_of_index(box, index);
    if (member == 0) {
        note(box, "membre n° %lu : %s", (unsigned long)index + 1, what);
        return;
    }
    const char *name = box->names + member->name;
    note(box, "%.*s%s : %s", name_for_note(name, member->name_length, 160), name,
         member->name_length > 160 ? "…" : "", what);
}

int add_exception(zip_state *state, uint32_t index, uint32_t how)
{
    if (container_grow((void **)&state->exceptions, &state->exception_capacity,
                       state->exception_count, sizeof *state->exceptions) != 0)
        return -1;
    state->exceptions[state->exception_count++] = exception{index, how};
    return 0;
}

int by_index(const void *a, const void *b)
{
    uint32_t x = ((const exception *)a)->index, y = ((const exception *)b)->index;
    return x < y ? -1 : x > y;
}

uint32_t exception_of(const zip_state *state, uint32_t index)
{
    uint32_t at = position_of(state->exceptions, state->exception_count, index);
    return at < state->exception_count ? state->exceptions[at].how : 0;
}

// A stored path that names nothing: empty, or only "." and separators.
int names_nothing(const uint8_t *name, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (name[i] != '/' && name[i] != '\\' && name[i] != '.')
            return 0;
    // "..", "/": names of their own (they climb out).
    for (size_t i = 0; i + 1 < length; ++i)
        if (name[i] == '.' && name[i + 1] == '.')
            return 0;
    return length == 0 || (name[0] != '/' && name[0] != '\\');
}

// Adds a member by its stored name (UTF-8 by its flag or Info-ZIP's extra,
// else code page 437). A file member whose name names nothing is told, not
// listed. 0, or -1 when no memory is left.
int add_named(container *box, const uint8_t *name, uint16_t name_length, const uint8_t *unicode,
              uint16_t unicode_length, uint16_t flags, uint64_t size, uint32_t index,
              uint64_t where)
{
    if (names_nothing(name, name_length) &&
        !(name_length > 0 && (name[name_length - 1] == '/' || name[name_length - 1] == '\\'))) {
        note(box, "membre sans nom à l'octet %llu : non examiné", (unsigned long long)where);
        return 0;
    }
    if (unicode != 0)
        return container_add_member(box, (const char *)unicode, unicode_length, 0, size, index);
    if ((flags & 0x0800) || memchr(name, 0, name_length) == 0) {
        if (flags & 0x0800)
            return container_add_member(box, (const char *)name, name_length, 0, size, index);
        return container_add_cp437_member(box, (const char *)name, name_length, 0, size, index);
    }
    // A NUL byte ends no name here: kept as it is, so that the walk tells
    // the name that holds it, where code page 437 would show a blank.
    char *converted = (char *)malloc(3 * (size_t)name_length);
    if (converted == 0)
        return -1;
    size_t out = 0;
    for (uint16_t i = 0; i < name_length; ++i)
        out += name[i] == 0 ? (converted[out] = 0, 1) : cp437_to_utf8(name[i], converted + out);
    int result = container_add_member(box, converted, out, 0, size, index);
    free(converted);
    return result;
}

// ---- Searching forward -----------------------------------------------------------

// 1 when the search may read `length` more bytes of the archive; past the
// budget of a decoded archive, 0 (told once).
int may_scan(container *box, zip_state *state, uint64_t length)
{
    state->scanned += length;
    if (!state->decoded || state->scanned <= DECODE_BUDGET)
        return 1;
    if (!state->budget_told)
        note(box, "recherche des en-têtes arrêtée après %llu Mio décompressés",
             (unsigned long long)(DECODE_BUDGET >> 20));
    state->budget_told = 1;
    return 0;
}

// The first place at or after `from` and before `limit` where a record's
// signature "PK" third fourth begins and `accept` says yes; NOWHERE.
typedef int (*accept_function)(container *box, zip_state *state, uint64_t at,
                               const uint8_t *signature_bytes, void *context);

uint64_t search(container *box, zip_state *state, uint64_t from, uint64_t limit,
                accept_function accept, void *context)
{
    byte_source *source = box->source;
    uint64_t at = from;
    while (at + 4 <= limit) {
        uint64_t left = limit - at;
        size_t piece = left < SCAN_PIECE ? (size_t)left : (size_t)SCAN_PIECE;
        if (!may_scan(box, state, piece) ||
            source_read_exactly(source, at, state->scan, piece) != 0)
            return NOWHERE;
        for (size_t i = 0; i + 4 <= piece; ++i) {
            const uint8_t *p = state->scan + i;
            if (p[0] == 'P' && p[1] == 'K' && accept(box, state, at + i, p, context))
                return at + i;
        }
        at += piece - 3;  // a signature across two pieces
        if (piece < 4)
            break;
    }
    return NOWHERE;
}

// A local header a writer could have written, or the directory's start.
int accept_header(container *box, zip_state *, uint64_t at, const uint8_t *p, void *)
{
    if (directory_signature(p))
        return 1;
    uint8_t head[LOCAL_SIZE];
    // Only the fixed part: its name is read once the walk takes it.
    return signature(p, 3, 4) && source_read_exactly(box->source, at, head, LOCAL_SIZE) == 0 &&
           sane_local_header(head, LOCAL_SIZE, source_size(box->source) - at);
}

// The data descriptor that ends a member whose data begin at `data`.
struct descriptor_search {
    uint64_t data;
    values v;       // found: its sizes and CRC
    uint64_t next;  // found: where the descriptor ends
};

int accept_descriptor(container *box, zip_state *, uint64_t at, const uint8_t *p, void *context)
{
    descriptor_search *want = (descriptor_search *)context;
    uint8_t bytes[DESCRIPTOR_LONGEST];
    if (signature(p, 7, 8)) {
        // With its signature: CRC, then sizes of 4 or of 8 bytes.
        if (source_read_exactly(box->source, at, bytes, 16) != 0)
            return 0;
        if (le32(bytes + 8) == at - want->data) {
            want->v.crc = le32(bytes + 4);
            want->v.compressed = le32(bytes + 8);
            want->v.size = le32(bytes + 12);
            want->next = at + 16;
            return 1;
        }
        if (source_read_exactly(box->source, at, bytes, 24) == 0 &&
            le64(bytes + 8) == at - want->data) {
            want->v.crc = le32(bytes + 4);
            want->v.compressed = le64(bytes + 8);
            want->v.size = le64(bytes + 16);
            want->next = at + 24;
            return 1;
        }
        return 0;
    }
    if (!signature(p, 3, 4) && !directory_signature(p))
        return 0;
    // Without a signature, just before the next header.
    for (int wide = 0; wide <= 1; ++wide) {
        uint64_t length = wide ? 20 : 12;
        if (at < want->data + length ||
            source_read_exactly(box->source, at - length, bytes, (size_t)length) != 0)
            continue;
        uint64_t compressed = wide ? le64(bytes + 4) : le32(bytes + 4);
        if (compressed == at - length - want->data) {
            want->v.crc = le32(bytes);
            want->v.compressed = compressed;
            want->v.size = wide ? le64(bytes + 12) : le32(bytes + 8);
            want->next = at;
            return 1;
        }
    }
    return 0;
}

// The length of the data descriptor at `at` that ends a member of
// `compressed` bytes; 0 when none is there.
uint64_t descriptor_at(byte_source *source, uint64_t at, uint64_t compressed, uint64_t limit)
{
    uint8_t bytes[DESCRIPTOR_LONGEST];
    size_t length = limit - at < sizeof bytes ? (size_t)(limit - at) : sizeof bytes;
    if (length < 12 || source_read_exactly(source, at, bytes, length) != 0)
        return 0;
    if (signature(bytes, 7, 8)) {
        if (length >= 16 && le32(bytes + 8) == compressed)
            return 16;
        if (length >= 24 && le64(bytes + 8) == compressed)
            return 24;
        return 0;
    }
    if (le32(bytes + 4) == compressed)
        return 12;
    if (length >= 20 && le64(bytes + 4) == compressed)
        return 20;
    return 0;
}

int signature_at(byte_source *source, uint64_t at, int (*kind)(const uint8_t *))
{
    uint8_t p[4];
    return source_read_exactly(source, at, p, 4) == 0 && kind(p);
}

// ---- Walking the local headers forward --------------------------------------------

// 1 when the bytes from `from` to `to` are all zeros (a writer's filling,
// which can hide nothing).
int zeros(container *box, zip_state *state, uint64_t from, uint64_t to)
{
    for (uint64_t at = from; at < to;) {
        size_t piece = to - at < SCAN_PIECE ? (size_t)(to - at) : (size_t)SCAN_PIECE;
        if (!may_scan(box, state, piece) ||
            source_read_exactly(box->source, at, state->scan, piece) != 0)
            return 0;
        for (size_t i = 0; i < piece; ++i)
            if (state->scan[i] != 0)
                return 0;
        at += piece;
    }
    return 1;
}

// Goes past bytes that begin no header, from `at`, the next header looked
// for from `from` on: told unless they are zeros. Where the walk goes on.
uint64_t past_unexplained(container *box, zip_state *state, uint64_t at, uint64_t from,
                          uint64_t limit)
{
    uint64_t again = search(box, state, from, limit, accept_header, 0);
    uint64_t stop = again == NOWHERE ? limit : again;
    if (!zeros(box, state, at, stop))
        note(box, "%llu octets inexpliqués à l'octet %llu", (unsigned long long)(stop - at),
             (unsigned long long)at);
    return stop;
}

int add_found(container *box, zip_state *state, const local_header &h, const values &v,
              int unreadable, int told)
{
    if (container_grow((void **)&state->found, &state->found_capacity, state->found_count,
                       sizeof *state->found) != 0)
        return -1;
    uint32_t index = state->entries + state->found_count;
    state->found[state->found_count++] = found_member{h.data, v, unreadable};
    uint32_t before = box->count;
    if (add_named(box, h.name, h.name_length, h.unicode, h.unicode_length, v.flags, v.size,
                  index, h.at) != 0)
        return -1;
    if (told && box->count > before) {
        // Another version of a member the directory lists (what an update
        // in place leaves behind) is read too: it may hold anything.
        // Looked for only while the note is kept (container.h).
        const container_member &added = box->members[box->count - 1];
        int copy = 0;
        for (uint32_t i = 0; i + 1 < box->count && !copy && box->damage_count < DAMAGE_KEPT; ++i)
            copy = box->members[i].name_length == added.name_length &&
                   memcmp(box->names + box->members[i].name, box->names + added.name,
                          added.name_length) == 0;
        note_member(box, index, "%s absent du répertoire central, lu par son en-tête local "
                                "(octet %llu)",
                    copy ? "autre version du membre" : "membre", (unsigned long long)h.at);
    }
    return 0;
}

// Lists the members whose local headers follow one another from `from` up
// to `limit`, each found again by its signature after bytes that are
// none; `gap` says that they lie between members the directory lists
// (each is then told). Returns where the walk stopped: `limit`, or a
// directory's start; NOWHERE with *problem when no memory is left.
uint64_t walk_local(container *box, zip_state *state, uint64_t from, uint64_t limit, int gap,
                    const char **problem)
{
    byte_source *source = box->source;
    uint64_t at = from;
    while (at < limit && limit - at >= 4) {
        local_header h;
        if (limit - at >= LOCAL_SIZE && read_local(source, at, state->local, &h) == 0 &&
            plausible_local(h, limit)) {
            values v = h.v;
            uint64_t next;
            int unreadable = 0;
            if (deferred(h)) {
                descriptor_search want = {h.data, v, 0};
                if (search(box, state, h.data, limit, accept_descriptor, &want) == NOWHERE) {
                    unreadable = 1;
                    next = h.data;
                } else {
                    v.crc = want.v.crc;
                    v.compressed = want.v.compressed;
                    v.size = want.v.size;
                    next = want.next;
                }
            } else if (v.compressed > limit - h.data) {
                next = limit;
                note(box, "données du membre à l'octet %llu coupées à l'octet %llu",
                     (unsigned long long)at, (unsigned long long)limit);
            } else {
                next = h.data + v.compressed;
                if (v.flags & 8)
                    next += descriptor_at(source, next, v.compressed, limit);
            }
            if (add_found(box, state, h, v, unreadable, gap) != 0) {
                *problem = "mémoire insuffisante";
                return NOWHERE;
            }
            if (unreadable)
                note(box, "fin des données du membre à l'octet %llu introuvable : non lu",
                     (unsigned long long)at);
            // Where the data end is unknown, the next header is looked for
            // from inside them; else from their end, never in what they hold
            // (an archive stored in this one has headers of its own).
            at = next;
            if (!unreadable && (at >= limit || limit - at < 4 ||
                                signature_at(source, at, any_signature)))
                continue;
            if (!unreadable) {
                at = past_unexplained(box, state, at, at, limit);
                continue;
            }
        } else if (limit - at >= 4 && signature_at(source, at, directory_signature)) {
            return at;
        }
        at = past_unexplained(box, state, at, at + 1, limit);
    }
    return at < limit ? at : limit;
}

// ---- The directory against the local headers ----------------------------------

// 1 when member data ending at `end` lead to `boundary` (the next member
// or the directory), or to a record's signature before it.
int lands(byte_source *source, uint64_t end, uint64_t boundary, uint16_t flags)
{
    if (end == boundary)
        return 1;
    if (end > boundary)
        return 0;
    if ((flags & 8) && boundary - end <= DESCRIPTOR_LONGEST)
        return 1;
    return boundary - end >= 4 && signature_at(source, end, any_signature);
}

// What differs between the entry's values and the local header's, in
// French, into `text`; empty when nothing.
void differences(const values &c, const values &l, int sizes, uint16_t flag_mask, char *text,
                 size_t size)
{
    text[0] = '\0';
    size_t used = 0;
    struct { int differ; const char *what; unsigned long long a, b; const char *form; } fields[] = {
        {c.method != l.method, "méthode", c.method, l.method, "%s%s %llu / %llu"},
        {sizes && c.compressed != l.compressed, "taille compressée", c.compressed, l.compressed,
         "%s%s %llu / %llu"},
        {sizes && c.size != l.size, "taille", c.size, l.size, "%s%s %llu / %llu"},
        {sizes && c.crc != l.crc, "CRC-32", c.crc, l.crc, "%s%s %08llx / %08llx"},
        {(c.flags & flag_mask) != (l.flags & flag_mask), "indicateurs", c.flags, l.flags,
         "%s%s %04llx / %04llx"},
    };
    for (const auto &field : fields) {
        if (!field.differ || used >= size)
            continue;
        int wrote = snprintf(text + used, size - used, field.form, used ? ", " : "", field.what,
                             field.a, field.b);
        if (wrote > 0)
            used += (size_t)wrote;
    }
}

// The values that member `index`, whose entry says `c` and whose local
// header at `at` is read into `h`, is read by; *how says where they come
// from (0: the entry), or why it is not read. `boundary` is where the
// next member or the directory begins.
values decide(container *box, zip_state *state, uint32_t index, const entry &e, uint64_t at,
              uint64_t boundary, local_header *h, uint32_t *how)
{
    const values &c = e.v;
    *how = 0;
    if (read_local(box->source, at, state->local, h) != 0) {
        *how = NOT_READ_NO_LOCAL;
        note_member(box, index, "en-tête local introuvable à l'octet %llu : non lu",
                    (unsigned long long)at);
        return c;
    }
    if (h->name_length != e.name_length || memcmp(h->name, e.name, e.name_length) != 0)
        note_member(box, index, "l'en-tête local le nomme autrement");
    int sizes = !deferred(*h);
    values l = sizes ? h->v : values{c.compressed, c.size, c.crc, h->v.method, h->v.flags};
    // Encryption, and the name's encoding where it changes the name.
    uint16_t flag_mask = 0x0001;
    for (uint16_t i = 0; i < e.name_length; ++i)
        if (e.name[i] >= 0x80)
            flag_mask = 0x0801;
    char text[160];
    differences(c, l, sizes, flag_mask, text, sizeof text);
    if (text[0] == '\0') {
        if (!internally_consistent(c)) {
            *how = NOT_READ_INCONSISTENT;
            note_member(box, index, "en-têtes incohérents (méthode %u, taille compressée "
                                    "%llu, taille %llu, CRC-32 %08lx) : non lu",
                        (unsigned)c.method, (unsigned long long)c.compressed,
                        (unsigned long long)c.size, (unsigned long)c.crc);
        }
        return c;
    }
    int local_ok = sizes && internally_consistent(l) &&
                   lands(box->source, h->data + l.compressed, boundary, l.flags);
    int central_ok = internally_consistent(c) &&
                     lands(box->source, h->data + c.compressed, boundary, c.flags);
    const char *outcome = "aucun des deux ne mène à l'en-tête suivant : non lu";
    if (local_ok) {
        *how = BY_LOCAL;
        outcome = "lu selon l'en-tête local";
    } else if (central_ok) {
        outcome = "lu selon le répertoire central";
    } else {
        *how = NOT_READ_DISAGREE;
    }
    note_member(box, index, "le répertoire central et l'en-tête local diffèrent (%s) : %s", text,
                outcome);
    return *how == BY_LOCAL ? l : c;
}

// The directory's entries in the order of their local headers, each with
// the next one's place: read forward while the entries are in that order,
// else through a table sorted once.
struct placed {
    uint64_t start;
    uint32_t index;
};

int by_start(const void *a, const void *b)
{
    const placed *x = (const placed *)a;
    const placed *y = (const placed *)b;
    if (x->start != y->start)
        return x->start < y->start ? -1 : 1;
    return x->index < y->index ? -1 : x->index > y->index;
}

struct in_order {
    container *box;
    zip_state *state;
    reader *in;        // forward over the directory; null with `sorted`
    placed *sorted;
    uint32_t position;
    entry current;
    entry next;
    int has_next;
};

int order_entry(in_order *o, uint32_t position, entry *e)
{
    if (o->sorted == 0)
        return next_entry(o->in, e);
    return entry_of(o->box, o->state, o->sorted[position].index, e);
}

uint32_t order_index(const in_order *o, uint32_t position)
{
    return o->sorted ? o->sorted[position].index : position;
}

// Walks the bytes from `from` to `to` that no listed member accounts for:
// a member the directory does not list may lie there. Before the first
// member (`leading`), only when a local header begins them: a program or
// other bytes may stand there.
void account_gap(container *box, zip_state *state, uint64_t from, uint64_t to, int leading,
                 const char **problem)
{
    if (to <= from || to - from < LOCAL_SIZE)
        return;
    local_header h;
    if (leading && (read_local(box->source, from, state->local, &h) != 0 ||
                    !plausible_local(h, to)))
        return;
    walk_local(box, state, from, to, 1, problem);
}

// Checks every entry against its local header, in the order the members
// lie, and accounts for the bytes between them. Null, or why the archive
// is refused.
const char *check_members(container *box, zip_state *state, int sequential)
{
    uint32_t count = state->entries;
    in_order o;
    memset(&o, 0, sizeof o);
    o.box = box;
    o.state = state;
    if (sequential) {
        o.in = start_reader(state, box->source, 0);
        if (o.in == 0)
            return "mémoire insuffisante";
    } else {
        o.sorted = (placed *)malloc((size_t)(count ? count : 1) * sizeof *o.sorted);
        reader *in = o.sorted ? start_reader(state, box->source, 0) : 0;
        uint32_t listed = 0;
        for (; in != 0 && listed < count; ++listed) {
            entry e;
            if (next_entry(in, &e) != 0)
                break;
            o.sorted[listed] = placed{e.offset + state->shift, listed};
        }
        free(in);
        if (in == 0 || listed != count) {
            free(o.sorted);
            return in == 0 ? "mémoire insuffisante" : "répertoire central illisible";
        }
        qsort(o.sorted, count, sizeof *o.sorted, by_start);
    }
    const char *problem = 0;
    uint64_t accounted = state->shift;  // the bytes before are accounted for
    uint64_t previous_end = 0;
    int placed_before = 0;
    o.has_next = count > 0 && order_entry(&o, 0, &o.next) == 0;
    if (count > 0 && !o.has_next)
        problem = "répertoire central illisible";
    uint8_t *name = (uint8_t *)malloc(0xFFFF);
    if (name == 0)
        problem = "mémoire insuffisante";
    for (uint32_t i = 0; problem == 0 && i < count; ++i) {
        // The current entry's name lies in the reader's buffer: copied
        // before the next entry is read over it.
        o.current = o.next;
        memcpy(name, o.current.name, o.current.name_length);
        o.current.name = name;
        o.has_next = i + 1 < count && order_entry(&o, i + 1, &o.next) == 0;
        if (i + 1 < count && !o.has_next) {
            problem = "répertoire central illisible";
            break;
        }
        uint32_t index = order_index(&o, i);
        uint64_t at = o.current.offset + state->shift;
        uint64_t boundary = o.has_next ? o.next.offset + state->shift : state->directory;
        if (boundary > state->directory || boundary < at)
            boundary = state->directory;
        if (at > accounted && at <= state->directory)
            account_gap(box, state, accounted, at, !placed_before, &problem);
        if (at > accounted)
            accounted = at;
        local_header h;
        uint32_t how;
        values v = decide(box, state, index, o.current, at, boundary, &h, &how);
        if (how == NOT_READ_NO_LOCAL) {
            if (add_exception(state, index, how) != 0)
                problem = "mémoire insuffisante";
            continue;
        }
        if (placed_before && at < previous_end) {
            problem = "des membres se chevauchent : l'archive se contient elle-même";
            break;
        }
        if ((how == 0 || how == BY_LOCAL) &&
            (h.data > state->directory || v.compressed > state->directory - h.data)) {
            how = NOT_READ_BEYOND;
            note_member(box, index, "ses données débordent sur le répertoire central : non lu");
        }
        if (how != 0 && add_exception(state, index, how) != 0) {
            problem = "mémoire insuffisante";
            break;
        }
        if (how == BY_LOCAL) {
            container_member *member = member_of_index(box, index);
            if (member != 0)
                member->size = v.size;
        }
        if (how != 0 && how != BY_LOCAL) {
            // Up to the next member, the bytes are this one's, told already.
            if (boundary > accounted)
                accounted = boundary;
            continue;
        }
        uint64_t end = h.data + v.compressed;
        previous_end = end;
        placed_before = 1;
        if (end < boundary && (v.flags & 8))
            end += descriptor_at(box->source, end, v.compressed, boundary);
        if (end > accounted)
            accounted = end;
    }
    if (problem == 0 && state->directory > accounted)
        account_gap(box, state, accounted, state->directory, !placed_before, &problem);
    free(name);
    free(o.in);
    free(o.sorted);
    return problem;
}

// Lists the directory's entries into the member table, up to where the
// directory truly ends (`stop`). Null, or why the archive is refused.
const char *read_directory(container *box, const end_record &end, uint64_t stop,
                           zip_state *state, int *sequential)
{
    if (stop - state->directory > 0xFFFFFFFFu)
        return "répertoire central trop grand";
    state->directory_size = stop - state->directory;
    uint32_t room = 64;
    state->where = (uint32_t *)malloc((size_t)room * sizeof(uint32_t));
    reader *in = start_reader(state, box->source, 0);
    if (state->where == 0 || in == 0) {
        free(in);
        return "mémoire insuffisante";
    }
    const char *problem = 0;
    *sequential = 1;
    uint64_t last = 0;
    uint32_t count = 0;
    for (;; ++count) {
        uint32_t at = (uint32_t)reader_at(in, state->directory);
        if (at >= state->directory_size)
            break;
        if (have(in, 4) != 0 || !signature(in->buffer + in->position, 1, 2)) {
            note(box, "répertoire central endommagé à l'octet %llu",
                 (unsigned long long)(state->directory + at));
            break;
        }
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
        entry e;
        if (next_entry(in, &e) != 0) {
            note(box, "répertoire central endommagé à l'octet %llu",
                 (unsigned long long)(state->directory + at));
            break;
        }
        if (e.disk != 0) {
            problem = "archive ZIP en plusieurs segments (non lue)";
            break;
        }
        uint64_t place = e.offset + state->shift;
        if (place < last)
            *sequential = 0;
        last = place;
        state->where[count] = at;
        if (add_named(box, e.name, e.name_length, e.unicode, e.unicode_length, e.v.flags,
                      e.v.size, count, place) != 0) {
            problem = "mémoire insuffisante";
            break;
        }
    }
    free(in);
    state->entries = count;
    // Writers without ZIP64 kept the count in 16 bits: more entries than
    // it says, by a multiple of 65,536, are theirs.
    if (problem == 0 && count != end.entries &&
        !(!end.zip64 && count > end.entries && (count - end.entries) % 65536 == 0))
        note(box, "répertoire central : %llu entrées annoncées, %lu trouvées",
             (unsigned long long)end.entries, (unsigned long)count);
    return problem;
}

// ---- Recognition and opening ----------------------------------------------------

int zip_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    uint64_t at;
    head_kind kind = kind_of(head, length, size, &at);
    if (kind == HEAD_END || kind == HEAD_PREFIX)
        return size >= END_SIZE;  // also when not known
    if (kind == HEAD_PROGRAM)
        return size >= 64 + END_SIZE;
    return kind != HEAD_NONE;
}

// The end of a file that may hold a ZIP after other bytes: looked at only
// where that costs a read (not a whole decoding, past the budget).
int end_recognised(byte_source *source, head_kind kind)
{
    uint64_t size = source_size(source);
    if (source_decoded(source) && (kind == HEAD_PREFIX || size > DECODE_BUDGET))
        return kind != HEAD_PREFIX;  // told when opened
    end_record end;
    uint64_t decoy;
    size_t tail = kind == HEAD_PROGRAM || kind == HEAD_PREFIX ? SHORT_TAIL : TAIL;
    if (find_end(source, tail, &end, &decoy) != 0)
        return 0;
    if (kind != HEAD_PREFIX)
        return 1;
    // Zeros before an end record are a CD image's system area when a
    // volume descriptor follows them: the image is no ZIP.
    uint8_t descriptor[6];
    if (source_read_exactly(source, 16 * 2048, descriptor, 6) == 0 &&
        memcmp(descriptor + 1, "CD001", 5) == 0)
        return 0;
    return directory_where_said(source, end);
}

int zip_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    uint64_t at;
    head_kind kind = kind_of(head, length, source_size(source), &at);
    switch (kind) {
    case HEAD_LOCAL:
        return 1;
    case HEAD_SPANNED:
        // The first segment of a split archive, or a whole one that kept
        // the marker: still a ZIP, which the walk tells it cannot read.
        return length < 4 + LOCAL_SIZE ||
               sane_local_header(head + 4, length - 4, source_size(source) - 4);
    case HEAD_PROGRAM: {
        if (end_recognised(source, kind))
            return 1;
        // A self-extractor cut short: its archive begins where the program ends.
        uint8_t local[LOCAL_SIZE];
        uint64_t image = program_image_end(head);
        return source_read_exactly(source, image, local, LOCAL_SIZE) == 0 &&
               sane_local_header(local, LOCAL_SIZE, source_size(source) - image);
    }
    case HEAD_DAMAGED:
    case HEAD_PREFIX:
    case HEAD_END:
        return end_recognised(source, kind);
    case HEAD_NONE:
        break;
    }
    return 0;
}

void zip_close_state(container *box)
{
    zip_state *state = (zip_state *)box->state;
    if (state == 0)
        return;
    free(state->where);
    free(state->in);
    free(state->exceptions);
    free(state->found);
    free(state->removed);
    free(state->local);
    free(state->scan);
    free(state);
    box->state = 0;
}

// Where the first local header lies when no directory says: at the start,
// after a spanning marker or text, or where a program ends.
uint64_t first_local(byte_source *source, const uint8_t *head, size_t length)
{
    uint64_t at;
    head_kind kind = kind_of(head, length, source_size(source), &at);
    if (kind == HEAD_LOCAL || kind == HEAD_SPANNED || kind == HEAD_DAMAGED)
        return at;
    if (kind == HEAD_PROGRAM) {
        uint8_t local[4];
        uint64_t image = program_image_end(head);
        if (source_read_exactly(source, image, local, 4) == 0 && signature(local, 3, 4))
            return image;
    }
    return NOWHERE;
}

// Lists the members by their local headers alone, from `from` to `limit`.
int walk_whole(container *box, zip_state *state, uint64_t from, uint64_t limit,
               const char **reason)
{
    const char *problem = 0;
    state->directory = limit;
    if (from != NOWHERE && from < limit)
        walk_local(box, state, from, limit, 0, &problem);
    if (problem) {
        *reason = problem;
        return -1;
    }
    return 0;
}

const char *const first_segment =
    "premier segment d'une archive ZIP en plusieurs segments : seuls les membres qu'il "
    "contient entiers sont lus";

int zip_open_box(container *box, const char **reason)
{
    byte_source *source = box->source;
    uint64_t size = source_size(source);
    zip_state *state = (zip_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->decoded = source_decoded(source);
    state->local = (uint8_t *)malloc(LOCAL_LONGEST);
    state->scan = (uint8_t *)malloc(SCAN_PIECE);
    uint8_t head[64];
    long got = source_read_at(source, 0, head, sizeof head);
    if (state->local == 0 || state->scan == 0 || got <= 0) {
        *reason = got <= 0 ? "archive illisible" : "mémoire insuffisante";
        return -1;
    }
    uint64_t at;
    head_kind kind = kind_of(head, (size_t)got, size, &at);
    int result = 0;
    end_record end;
    uint64_t decoy = NOWHERE;
    if (state->decoded && size > DECODE_BUDGET) {
        // Its end would cost decoding all of it: walked forward instead, to
        // its directory.
        if (kind == HEAD_LOCAL || kind == HEAD_DAMAGED || kind == HEAD_SPANNED) {
            if (signature(head, 7, 8))
                container_note_damage(box, first_segment);
            const char *problem = 0;
            state->directory = size;
            if (walk_local(box, state, at, size, 0, &problem) == size && problem == 0 &&
                !signature(head, 7, 8))
                note(box, "fin de l'archive introuvable (archive tronquée ?) : membres lus "
                          "par leurs en-têtes locaux");
            if (problem) {
                *reason = problem;
                result = -1;
            }
        } else {
            static char text[128];
            snprintf(text, sizeof text,
                     "fin de l'archive non cherchée : plus de %llu Mio à décompresser",
                     (unsigned long long)(DECODE_BUDGET >> 20));
            *reason = text;
            result = -1;
        }
    } else if (find_end(source, TAIL, &end, &decoy) != 0) {
        if (kind == HEAD_SPANNED && signature(head, 7, 8)) {
            // The first segment of a split archive: the members that lie in
            // it whole are read, the one it cuts is told.
            container_note_damage(box, first_segment);
            result = walk_whole(box, state, 4, size, reason);
        } else {
            uint64_t from = first_local(source, head, (size_t)got);
            if (from == NOWHERE) {
                *reason = "fin de l'archive introuvable (archive tronquée ?)";
                result = -1;
            } else {
                note(box, "fin de l'archive introuvable (archive tronquée ?) : membres lus "
                          "par leurs en-têtes locaux");
                result = walk_whole(box, state, from, size, reason);
            }
        }
    } else if (end.split) {
        *reason = "archive ZIP en plusieurs segments (non lue)";
        result = -1;
    } else {
        if (decoy != NOWHERE)
            note(box, "fausse fin d'archive dans le commentaire (octet %llu) : ignorée",
                 (unsigned long long)decoy);
        uint64_t directory;
        if (directory_where_said(source, end)) {
            // An empty directory has no offsets to place the archive by:
            // whatever lies before it is accounted for from the file's start.
            directory = end.at - end.directory_size;
            state->shift = end.entries == 0 ? 0 : directory - end.directory_offset;
        } else if (end.directory_offset < end.at &&
                   signature_at(source, end.directory_offset, central_signature)) {
            // The offset is right and the size is not.
            directory = end.directory_offset;
            note(box, "répertoire central : %llu octets annoncés, %llu trouvés",
                 (unsigned long long)end.directory_size,
                 (unsigned long long)(end.at - directory));
        } else {
            directory = NOWHERE;
        }
        if (directory == NOWHERE) {
            note(box, "répertoire central introuvable : membres lus par leurs en-têtes locaux");
            uint64_t from = first_local(source, head, (size_t)got);
            if (from == NOWHERE)
                from = search(box, state, 0, end.at, accept_header, 0);
            result = walk_whole(box, state, from, end.at, reason);
        } else {
            state->directory = directory;
            int sequential;
            const char *problem = read_directory(box, end, end.at, state, &sequential);
            if (problem == 0)
                problem = check_members(box, state, sequential);
            if (problem) {
                *reason = problem;
                result = -1;
            }
        }
    }
    if (result == 0 && state->exception_count > 1)
        qsort(state->exceptions, state->exception_count, sizeof *state->exceptions, by_index);
    free(state->local);
    free(state->scan);
    state->local = state->scan = 0;
    return result;
}

// ---- Members ----------------------------------------------------------------

const char *const damaged_member = "membre illisible (archive endommagée)";

const char *unread_reason(uint32_t how)
{
    switch (how) {
    case NOT_READ_NO_LOCAL: return "membre illisible (en-tête local introuvable)";
    case NOT_READ_DISAGREE:
        return "membre illisible (répertoire central et en-tête local en désaccord)";
    case NOT_READ_INCONSISTENT: return "membre illisible (en-têtes incohérents)";
    case NOT_READ_BEYOND: return "membre illisible (données au-delà de l'archive)";
    default: return damaged_member;
    }
}

// The member's compressed bytes `v` from `data` on, decoded.
byte_source *member_stream(container *box, uint64_t data, const values &v, const char **reason)
{
    // Traditional (bit 0) or strong (bit 6) encryption, or WinZip's AES.
    if ((v.flags & 0x0041) != 0 || v.method == 99) {
        *reason = "membre chiffré";
        return 0;
    }
    byte_source *raw = slice_source(box->source, data, v.compressed, 0);
    if (raw == 0) {
        *reason = data > source_size(box->source) ? damaged_member : "mémoire insuffisante";
        return 0;
    }
    return zip_member_stream(v.method, v.flags, raw, v.size, v.crc, reason);
}

byte_source *zip_open_member(container *box, const container_member *member, const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    if (member->index >= state->entries) {
        uint32_t k = member->index - state->entries;
        if (k >= state->found_count || state->found[k].unreadable) {
            *reason = "membre illisible (fin de ses données introuvable)";
            return 0;
        }
        return member_stream(box, state->found[k].data, state->found[k].v, reason);
    }
    uint32_t how = exception_of(state, member->index);
    if (how != 0 && how != BY_LOCAL) {
        *reason = unread_reason(how);
        return 0;
    }
    entry e;
    if (entry_of(box, state, member->index, &e) != 0) {
        *reason = damaged_member;
        return 0;
    }
    uint8_t local[LOCAL_SIZE];
    uint64_t at = e.offset + state->shift;
    if (source_read_exactly(box->source, at, local, LOCAL_SIZE) != 0 || !signature(local, 3, 4)) {
        *reason = damaged_member;
        return 0;
    }
    values v = e.v;
    if (how == BY_LOCAL) {
        uint8_t *buffer = (uint8_t *)malloc(LOCAL_LONGEST);
        local_header h;
        int read = buffer != 0 && read_local(box->source, at, buffer, &h) == 0;
        free(buffer);
        if (!read) {
            *reason = buffer ? damaged_member : "mémoire insuffisante";
            return 0;
        }
        v = h.v;
    }
    uint64_t data = at + LOCAL_SIZE + le16(local + 26) + le16(local + 28);
    if (data > state->directory || v.compressed > state->directory - data) {
        *reason = damaged_member;
        return 0;
    }
    return member_stream(box, data, v, reason);
}

// The member's entry is written again without it; every removal before
// it in the same run moved the later entries down by one.
int zip_remove(container *box, const container_member *member, container_host_file *file,
               const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    file->replacement = -1;
    if (box->damage != 0 || member->index >= state->entries) {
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
