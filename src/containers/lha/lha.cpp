// lha.cpp: the LHA family (LHarc, LHA, LArc, PMarc) as a container: the
// headers read here, each member's bytes decoded by liblhasa's decoders
// (lha_decoder.h: -lh0-, -lh1-, -lh4- to -lh7-, -lhx-, -lzs-, -lz4-,
// -lz5-, -pm0- to -pm2-) and checked against the CRC-16 its header stores.
//
// A header, numbers little-endian, offsets from its first byte:
//   levels 0 and 1: 0 its size less 2 (H), 1 the sum of bytes 2 to H+1,
//     2 the method ("-lh5-"), 7 the compressed size (level 1: with the
//     extended headers that follow), 11 the original size, 15 a DOS time,
//     19 attributes, 20 the level, 21 the name's length N, 22 the name,
//     22+N the CRC-16 of the original bytes (absent from the oldest level-0
//     headers); level 0 may end with an extension whose first byte names
//     the system ('U'), level 1 ends with the system's byte and the size of
//     the first extended header.
//   level 2: 0 the whole header's size, 2 to 20 as above (15 a Unix time),
//     21 the CRC-16, 23 the system, 24 the first extended header's size.
//   level 3: 0 the word size (4), 21 the CRC-16, 23 the system, 24 the
//     whole header's size (4 bytes), 28 the first extended header's size
//     (4 bytes).
// An extended header is a type, its data and the next one's size (2 bytes,
// 4 on level 3; 0 for none). Types read: 0, the header's own CRC-16
// (levels 2 and 3: computed over the header with those two bytes zero);
// 1, the file name; 2, its directory (0xFF between names); 0x42, 64-bit
// sizes. Each header's data follow it; a zero byte (or the file's end)
// ends the archive.
//
// A damaged header is told and the next one found again by its method's
// signature, a header whose sum or CRC is right: what follows the damage
// is read, as LHA itself reads it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <lha_decoder.h>
}

#include "../container.h"
#include "../crc16.h"

namespace {

enum {
    SFX_SEARCH = 64 * 1024,      // how far into a program an archive is looked for
    HEADER_MAX = 64 * 1024,      // a longer header (with its extensions) is damage
    WINDOW = 2 * HEADER_MAX,     // the listing's view of the archive: any header fits
    WINDOW_REFILL = 4096,        // fewer bytes left in the view than this: read again
    PATH_BYTES = 4096,           // the longest member path kept
    INPUT_BLOCK = 8192,          // compressed bytes read at a time for a decoder
};
// Header bytes checked while looking for the next header, per listing:
// false signatures cost at most this much however many the file holds.
const uint64_t SEARCH_BUDGET = 64u << 20;

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }

// 1 when the five bytes at `p` have the shape of a method of the family:
// "-lh?-", "-lz?-", "-pm?-", whatever its fourth byte (an unknown method
// is still the family's).
int signature_at(const uint8_t *p)
{
    return p[0] == '-' && p[4] == '-' &&
           ((p[1] == 'l' && (p[2] == 'h' || p[2] == 'z')) || (p[1] == 'p' && p[2] == 'm'));
}

// ---- A view of the archive, for the listing --------------------------------

struct view {
    byte_source *source;
    uint64_t size;
    uint64_t at;      // where the bytes held start
    size_t length;    // how many are held
    int failed;       // a read of the source failed
    uint8_t *bytes;   // WINDOW of them
};

// The `length` bytes at `offset`, through the view; null when the archive
// ends before them (or a read failed: view->failed).
const uint8_t *view_at(view *v, uint64_t offset, size_t length)
{
    if (offset >= v->at && offset - v->at <= v->length && v->length - (offset - v->at) >= length)
        return v->bytes + (offset - v->at);
    if (length > WINDOW || offset > v->size || v->size - offset < length)
        return 0;
    long got = source_read_at(v->source, offset, v->bytes, WINDOW);
    if (got < 0) {
        v->failed = 1;
        v->length = 0;
        return 0;
    }
    v->at = offset;
    v->length = (size_t)got;
    return (size_t)got >= length ? v->bytes : 0;
}

// The bytes from `offset` on that the view holds or reads (*available of
// them, fewer than asked only at the end); null when none.
const uint8_t *view_from(view *v, uint64_t offset, size_t *available)
{
    if (offset >= v->size)
        return 0;
    uint64_t end = v->at + v->length;
    int held = offset >= v->at && offset < end;
    if (!held || (end - offset < WINDOW_REFILL && end < v->size)) {
        long got = source_read_at(v->source, offset, v->bytes, WINDOW);
        if (got <= 0) {
            v->failed = got < 0;
            v->length = 0;
            return 0;
        }
        v->at = offset;
        v->length = (size_t)got;
        end = offset + (uint64_t)got;
    }
    *available = (size_t)(end - offset);
    return v->bytes + (offset - v->at);
}

// ---- One header ------------------------------------------------------------

struct lha_header {
    uint64_t data;        // where its compressed bytes begin
    uint64_t compressed;  // their count, as the header says
    uint64_t original;    // the member's bytes once decoded
    uint16_t crc;
    uint8_t has_crc;
    uint8_t directory;
    uint8_t os;
    uint8_t path_too_long;
    char method[6];
    char path[PATH_BYTES];  // directory and name as stored, 0xFF made "/"
    size_t path_length;
};

enum { HEADER_OK, HEADER_BAD, HEADER_CUT, HEADER_UNREAD };

// Appends `length` stored bytes to the header's path: a zero ends a name
// (Amiga's LhA keeps a comment after it), 0xFF is a separator.
void append_path(lha_header *h, const uint8_t *bytes, size_t length, int name)
{
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == 0 && name)
            break;
        if (h->path_length == PATH_BYTES) {
            h->path_too_long = 1;
            return;
        }
        h->path[h->path_length++] = bytes[i] == 0xFF ? '/' : (char)bytes[i];
    }
}

// Reads the header at `offset`: HEADER_OK with *h filled, else why not
// (*fault for HEADER_BAD). *examined: the bytes looked at.
int parse_header(view *v, uint64_t offset, lha_header *h, const char **fault, size_t *examined)
{
    *examined = 22;
    const uint8_t *b = view_at(v, offset, 22);
    if (b == 0)
        return v->failed ? HEADER_UNREAD : HEADER_CUT;
    if (!signature_at(b + 2)) {
        *fault = "signature absente";
        return HEADER_BAD;
    }
    uint8_t level = b[20];
    if (level > 3) {
        *fault = "niveau d'en-tête inconnu";
        return HEADER_BAD;
    }
    memcpy(h->method, b + 2, 5);
    h->method[5] = '\0';
    h->compressed = get32(b + 7);
    h->original = get32(b + 11);
    h->path_length = 0;
    h->path_too_long = 0;
    h->has_crc = 1;

    size_t total;             // the header's bytes, extensions included
    size_t extensions = 0;    // where its extended headers begin (0: none)
    size_t first_extension = 0;
    size_t width = 2;         // bytes of an extended header's size
    size_t name_at = 0, name_length = 0;
    if (level <= 1) {
        total = (size_t)b[0] + 2;
        name_length = b[21];
        name_at = 22;
        if (total < (level == 0 ? 22 : 27) + name_length) {
            *fault = "longueur d'en-tête incohérente";
            return HEADER_BAD;
        }
        *examined = total;
        b = view_at(v, offset, total);
        if (b == 0)
            return v->failed ? HEADER_UNREAD : HEADER_CUT;
        uint8_t sum = 0;
        for (size_t i = 2; i < total; ++i)
            sum = (uint8_t)(sum + b[i]);
        if (sum != b[1]) {
            *fault = "somme de contrôle incorrecte";
            return HEADER_BAD;
        }
        h->has_crc = total >= 24 + name_length;
        h->crc = h->has_crc ? get16(b + 22 + name_length) : 0;
        h->os = total > 24 + name_length ? b[24 + name_length] : 0;
        if (level == 1) {
            first_extension = get16(b + total - 2);
            extensions = total;
        }
    } else if (level == 2) {
        total = get16(b);
        if (total < 26) {
            *fault = "longueur d'en-tête incohérente";
            return HEADER_BAD;
        }
        first_extension = get16(b + 24);
        extensions = 26;
    } else {
        if (get16(b) != 4) {
            *fault = "longueur d'en-tête incohérente";
            return HEADER_BAD;
        }
        b = view_at(v, offset, 32);
        if (b == 0)
            return v->failed ? HEADER_UNREAD : HEADER_CUT;
        uint32_t whole = get32(b + 24);
        if (whole < 32 || whole > HEADER_MAX) {
            *fault = "longueur d'en-tête incohérente";
            return HEADER_BAD;
        }
        total = whole;
        first_extension = get32(b + 28);
        extensions = 32;
        width = 4;
    }
    if (level >= 2) {
        *examined = total;
        b = view_at(v, offset, total);
        if (b == 0)
            return v->failed ? HEADER_UNREAD : HEADER_CUT;
        h->crc = get16(b + 21);
        h->os = b[23];
    }

    // The extended headers: inside the header on levels 2 and 3, after its
    // base on level 1 (counted in the compressed size there).
    size_t at = extensions, size = first_extension;
    size_t crc_at = 0, directory_at = 0, directory_length = 0;
    int own_crc = 0, have_name = 0;
    size_t end = level == 1 ? (size_t)HEADER_MAX : total;
    while (extensions != 0 && size != 0) {
        if (size < 1 + width || size > end - at) {
            *fault = "en-têtes étendus incohérents";
            return HEADER_BAD;
        }
        *examined = at + size;
        b = view_at(v, offset, at + size);
        if (b == 0)
            return v->failed ? HEADER_UNREAD : HEADER_CUT;
        const uint8_t *e = b + at;
        size_t data_length = size - 1 - width;
        switch (e[0]) {
        case 0x00:
            if (level >= 2 && data_length >= 2) {
                crc_at = at + 1;
                own_crc = 1;
            }
            break;
        case 0x01:
            name_at = at + 1;
            name_length = data_length;
            have_name = 1;
            break;
        case 0x02:
            directory_at = at + 1;
            directory_length = data_length;
            break;
        case 0x42:
            if (level >= 2 && data_length >= 16) {
                h->compressed = get64(e + 1);
                h->original = get64(e + 9);
            }
            break;
        }
        at += size;
        size = width == 2 ? get16(b + at - 2) : get32(b + at - 4);
    }
    if (level == 1) {
        size_t added = at - extensions;
        if (added > h->compressed) {
            *fault = "en-têtes étendus incohérents";
            return HEADER_BAD;
        }
        h->compressed -= added;
        total = at;
        b = view_at(v, offset, total);
        if (b == 0)
            return v->failed ? HEADER_UNREAD : HEADER_CUT;
    } else if (level >= 2 && total - at > 1) {
        // The chain ends where the header does; LHA pads one byte at most.
        *fault = "en-têtes étendus incohérents";
        return HEADER_BAD;
    }
    if (own_crc) {
        static const uint8_t zeros[2] = {0, 0};
        uint16_t crc = crc16_continue(0, b, crc_at);
        crc = crc16_continue(crc, zeros, 2);
        crc = crc16_continue(crc, b + crc_at + 2, total - crc_at - 2);
        if (crc != get16(b + crc_at)) {
            *fault = "CRC de l'en-tête incorrect";
            return HEADER_BAD;
        }
    }
    h->data = offset + total;
    h->directory = memcmp(h->method, "-lhd-", 5) == 0;
    if (directory_length > 0) {
        append_path(h, b + directory_at, directory_length, 0);
        if (h->path_length > 0 && h->path[h->path_length - 1] != '/')
            append_path(h, (const uint8_t *)"/", 1, 0);
    }
    if (level <= 1 || have_name) {
        size_t before = h->path_length;
        append_path(h, b + name_at, name_length, 1);
        // A Unix symbolic link is a directory entry "name|target".
        if (h->directory && h->os == 'U')
            for (size_t i = before; i < h->path_length; ++i)
                if (h->path[i] == '|') {
                    h->path_length = i;
                    break;
                }
    }
    return HEADER_OK;
}

// ---- The listing -------------------------------------------------------------

struct listing {
    view v;
    uint64_t budget;  // header bytes that searches may still check
    int exhausted;    // a search ran out of its budget
    lha_header header;
};

// A listing of `source` through the view `window` (WINDOW bytes).
void listing_start_in(listing *l, byte_source *source, uint8_t *window)
{
    l->v.source = source;
    l->v.size = source_size(source);
    l->v.at = 0;
    l->v.length = 0;
    l->v.failed = 0;
    l->v.bytes = window;
    l->budget = SEARCH_BUDGET;
    l->exhausted = 0;
}

int listing_start(listing *l, byte_source *source)
{
    uint8_t *window = (uint8_t *)malloc(WINDOW);
    listing_start_in(l, source, window);
    return window ? 0 : -1;
}

void listing_end(listing *l) { free(l->v.bytes); }

const uint64_t NONE = DAMAGE_NOT_RESUMED;

// The first offset from `from` to `limit` (excluded) where a header begins
// that parse_header takes whole, l->header then filled; NONE for none.
uint64_t find_header(listing *l, uint64_t from, uint64_t limit)
{
    for (uint64_t at = from; at < limit;) {
        size_t available;
        const uint8_t *b = view_from(&l->v, at, &available);
        if (b == 0 || available < 7)
            return NONE;
        size_t span = available - 6;
        if (span > limit - at)
            span = (size_t)(limit - at);
        const uint8_t *dash = (const uint8_t *)memchr(b + 2, '-', span);
        while (dash != 0 && !signature_at(dash)) {
            size_t left = span - (size_t)(dash + 1 - (b + 2));
            dash = left > 0 ? (const uint8_t *)memchr(dash + 1, '-', left) : 0;
        }
        if (dash == 0) {
            at += span;
            continue;
        }
        uint64_t candidate = at + (uint64_t)(dash - (b + 2));
        const char *fault;
        size_t examined;
        int result = parse_header(&l->v, candidate, &l->header, &fault, &examined);
        if (result == HEADER_OK)
            return candidate;
        if (l->v.failed)
            return NONE;
        if (examined >= l->budget) {
            l->exhausted = 1;
            return NONE;
        }
        l->budget -= examined;
        at = candidate + 1;
    }
    return NONE;
}

// Where the archive in `source` begins: 0 for an archive (its first header
// whole, or damaged with a header further on, or cut short), the first
// header found in a program's first SFX_SEARCH bytes for a self-extractor;
// NONE for no archive.
uint64_t archive_start(listing *l, const uint8_t *head, size_t length)
{
    if (length >= 7 && signature_at(head + 2)) {
        const char *fault;
        size_t examined;
        int first = parse_header(&l->v, 0, &l->header, &fault, &examined);
        if (first == HEADER_OK || first == HEADER_CUT)
            return 0;
        if (first == HEADER_BAD && find_header(l, 1, l->v.size) != NONE)
            return 0;
        return NONE;
    }
    if (!program_with_overlay(head, length, l->v.size))
        return NONE;
    return find_header(l, 0, l->v.size < SFX_SEARCH ? l->v.size : (uint64_t)SFX_SEARCH);
}

int lha_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length >= 7 && signature_at(head + 2))
        return size >= 7;
    return program_with_overlay(head, length, size) && size > 64;
}

int lha_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    // Every program with data after its image is searched: its window is
    // kept from one recognition to the next rather than mapped and
    // unmapped again each time (it is larger than what malloc keeps).
    static uint8_t *window;
    if (window == 0 && (window = (uint8_t *)malloc(WINDOW)) == 0)
        return 0;
    listing *l = (listing *)malloc(sizeof *l);
    if (l == 0)
        return 0;
    listing_start_in(l, source, window);
    int found = archive_start(l, head, length) != NONE;
    free(l);
    return found;
}

// What reading a member needs of its header.
struct lha_entry {
    uint64_t data;
    uint64_t compressed;  // clipped to the archive's end
    uint64_t original;
    uint16_t crc;
    uint8_t has_crc;
    uint8_t cut;          // its data run past the archive's end
    char method[6];
};

struct lha_state {
    lha_entry *entries;
    uint32_t count, capacity;
};

int unicode_names(uint8_t os) { return os == 'U' || os == 'J'; }

// Adds the member l->header read at `offset`: 0, or -1 when no memory is left.
int add_member(container *box, lha_state *state, const lha_header &h, uint64_t offset,
               uint64_t size)
{
    if (h.path_too_long) {
        char text[160];
        snprintf(text, sizeof text,
                 "nom du membre à l'octet %llu trop long (plus de %d octets) : membre non lu",
                 (unsigned long long)offset, (int)PATH_BYTES);
        container_note_damage(box, text);
        return 0;
    }
    if (container_grow((void **)&state->entries, &state->capacity, state->count,
                       sizeof *state->entries) != 0)
        return -1;
    lha_entry &e = state->entries[state->count];
    e.data = h.data;
    e.cut = h.data > size || size - h.data < h.compressed;
    e.compressed = e.cut ? (h.data < size ? size - h.data : 0) : h.compressed;
    e.original = h.original;
    e.crc = h.crc;
    e.has_crc = h.has_crc;
    memcpy(e.method, h.method, sizeof e.method);
    int added = unicode_names(h.os)
                    ? container_add_member(box, h.path, h.path_length, h.directory, h.original,
                                           state->count)
                    : container_add_cp437_member(box, h.path, h.path_length, h.directory,
                                                 h.original, state->count);
    if (added != 0)
        return -1;
    if (!h.directory)
        ++state->count;
    return 0;
}

// 1 when the bytes from `from` to the end are padding only (zeros, or the
// Ctrl-Z that XMODEM pads with), which ends an archive as well.
int padding_only(listing *l, uint64_t from)
{
    for (uint64_t at = from; at < l->v.size;) {
        size_t available;
        const uint8_t *b = view_from(&l->v, at, &available);
        if (b == 0)
            return 0;
        for (size_t i = 0; i < available; ++i)
            if (b[i] != 0 && b[i] != 0x1A)
                return 0;
        at += available;
    }
    return 1;
}

// Lists the headers from `start` on, telling each damage and going on past
// it: 0, or -1 when no memory is left.
int list_members(container *box, lha_state *state, listing *l, uint64_t start)
{
    uint64_t size = l->v.size;
    uint64_t at = start;
    lha_header &h = l->header;
    int noted = 0;  // -1 once a note found no memory
    while (at < size && noted == 0) {
        const uint8_t *first = view_at(&l->v, at, 1);
        if (first != 0 && first[0] == 0) {
            // The end, unless more headers follow it.
            uint64_t next = find_header(l, at + 1, size);
            if (next == NONE)
                break;
            noted = container_note_damage_at(box, "fin d'archive suivie d'autres en-têtes", at,
                                             0, next);
            at = next;
            continue;
        }
        const char *fault = 0;
        size_t examined;
        int result = first ? parse_header(&l->v, at, &h, &fault, &examined) : HEADER_UNREAD;
        if (result == HEADER_UNREAD || l->v.failed) {
            noted = container_note_damage_at(box, "lecture impossible", at, 0, DAMAGE_AT_END);
            break;
        }
        if (result == HEADER_OK) {
            uint64_t offset = at;
            if (add_member(box, state, h, offset, size) != 0)
                return -1;
            if (h.data <= size && size - h.data >= h.compressed) {
                at = h.data + h.compressed;
                continue;
            }
            // Its data run past the end: a cut archive, or a size that
            // lies, with headers after it.
            uint64_t next = find_header(l, h.data, size);
            if (next == NONE && !l->exhausted)
                noted = container_note_damage_at(box,
                                                 "archive LHA tronquée dans les données du membre",
                                                 offset, 0, DAMAGE_AT_END);
            else
                noted = container_note_damage_at(
                    box, "taille compressée au-delà de la fin de l'archive pour le membre", offset,
                    0, next);
            at = next;
            continue;
        }
        uint64_t next = find_header(l, at + 1, size);
        if (next == NONE && !l->exhausted && result == HEADER_CUT)
            noted = container_note_damage_at(box, "archive LHA tronquée dans l'en-tête", at, 0,
                                             DAMAGE_AT_END);
        else if (!(next == NONE && !l->exhausted && padding_only(l, at)))
            noted = container_note_damage_at(
                box, "en-tête LHA endommagé", at,
                result == HEADER_CUT ? "longueur au-delà de la fin de l'archive" : fault, next);
        at = next;
    }
    if (l->exhausted && noted == 0)
        noted = container_note_damage(
            box, "recherche d'en-têtes LHA arrêtée : trop de faux en-têtes");
    return noted;
}

int lha_open(container *box, const char **reason)
{
    uint8_t head[32];
    long got = source_read_at(box->source, 0, head, sizeof head);
    lha_state *state = (lha_state *)calloc(1, sizeof *state);
    listing *l = (listing *)calloc(1, sizeof *l);
    if (state == 0 || l == 0 || got < 0 || listing_start(l, box->source) != 0) {
        if (l != 0)
            listing_end(l);
        free(l);
        free(state);
        *reason = got < 0 ? "archive illisible" : "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    uint64_t start = archive_start(l, head, (size_t)got);
    int result = 0;
    if (start == NONE) {
        *reason = "archive LHA illisible";
        result = -1;
    } else if (list_members(box, state, l, start) != 0) {
        *reason = "mémoire insuffisante";
        result = -1;
    }
    listing_end(l);
    free(l);
    return result;
}

// ---- Members -----------------------------------------------------------------

struct lha_reading {
    byte_source *archive;
    lha_entry entry;
    LHADecoderType *type;
    LHADecoder *decoder;
    uint64_t next;       // the next compressed byte to hand the decoder
    uint64_t delivered;  // decoded bytes given
    int failed;          // the archive could not be read, or its data ran out
    size_t input_at, input_length;
    uint8_t input[INPUT_BLOCK];
};

// liblhasa's decoders pull the compressed bytes through this.
size_t feed(void *buffer, size_t length, void *opaque)
{
    lha_reading *read = (lha_reading *)opaque;
    uint8_t *out = (uint8_t *)buffer;
    size_t done = 0;
    while (done < length) {
        if (read->input_at == read->input_length) {
            uint64_t end = read->entry.data + read->entry.compressed;
            if (read->next >= end) {
                // Asked for more than a cut member holds: what the decoder
                // gives from here on is not the member's.
                if (read->entry.cut)
                    read->failed = 1;
                break;
            }
            size_t want = end - read->next < INPUT_BLOCK ? (size_t)(end - read->next)
                                                          : (size_t)INPUT_BLOCK;
            long got = source_read_at(read->archive, read->next, read->input, want);
            if (got <= 0) {
                read->failed = 1;
                break;
            }
            read->next += (uint64_t)got;
            read->input_at = 0;
            read->input_length = (size_t)got;
        }
        size_t piece = read->input_length - read->input_at;
        if (piece > length - done)
            piece = length - done;
        memcpy(out + done, read->input + read->input_at, piece);
        read->input_at += piece;
        done += piece;
    }
    return done;
}

int member_restart(void *opaque)
{
    lha_reading *read = (lha_reading *)opaque;
    if (read->decoder != 0)
        lha_decoder_free(read->decoder);
    read->next = read->entry.data;
    read->delivered = 0;
    read->failed = 0;
    read->input_at = read->input_length = 0;
    read->decoder = lha_decoder_new(read->type, feed, read, (size_t)read->entry.original);
    return read->decoder ? 0 : -1;
}

long member_read(void *opaque, uint8_t *buffer, size_t length)
{
    lha_reading *read = (lha_reading *)opaque;
    if (read->decoder == 0 || read->failed)
        return -1;
    uint64_t left = read->entry.original - read->delivered;
    size_t got = 0;
    if (left > 0) {
        got = lha_decoder_read(read->decoder, buffer, left < length ? (size_t)left : length);
        // liblhasa says nothing more than 0 for damage: fewer bytes than
        // the header promised is damage.
        if (got == 0 || read->failed)
            return -1;
        read->delivered += got;
    }
    // Read to its end, the member gives its CRC or no bytes at all.
    if (read->delivered == read->entry.original && read->entry.has_crc &&
        lha_decoder_get_crc(read->decoder) != read->entry.crc) {
        read->failed = 1;
        return -1;
    }
    return (long)got;
}

void member_close(void *opaque)
{
    lha_reading *read = (lha_reading *)opaque;
    if (read->decoder != 0)
        lha_decoder_free(read->decoder);
    free(read);
}

const member_stream_type member_type = {member_read, member_restart, member_close};

byte_source *lha_open_member(container *box, const container_member *member, const char **reason)
{
    lha_state *state = (lha_state *)box->state;
    const lha_entry &entry = state->entries[member->index];
    char method[6];
    memcpy(method, entry.method, sizeof method);
    LHADecoderType *type = lha_decoder_for_name(method);
    if (type == 0) {
        static char unsupported[64];
        char shown[6];
        for (int i = 0; i < 5; ++i)
            shown[i] = method[i] >= 0x20 && method[i] < 0x7F ? method[i] : '?';
        shown[5] = '\0';
        snprintf(unsupported, sizeof unsupported,
                 "méthode de compression non prise en charge (%s)", shown);
        *reason = unsupported;
        return 0;
    }
    // An empty member is never read: its CRC is checked here.
    if (entry.original == 0 && entry.has_crc && entry.crc != 0) {
        *reason = "CRC incorrect";
        return 0;
    }
    lha_reading *read = (lha_reading *)calloc(1, sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->archive = box->source;
    read->entry = entry;
    read->type = type;
    if (member_restart(read) != 0) {
        member_close(read);
        *reason = "mémoire insuffisante";
        return 0;
    }
    byte_source *source = stream_source(&member_type, read, entry.original);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void lha_close(container *box)
{
    lha_state *state = (lha_state *)box->state;
    if (state != 0)
        free(state->entries);
    free(state);
    box->state = 0;
}

}  // namespace

const container_format lha_format = {
    "LHA", lha_plausible, lha_recognise, lha_open, lha_open_member, 0, lha_close,
};
