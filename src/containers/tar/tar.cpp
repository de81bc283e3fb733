// tar.cpp: tar archives, plain or compressed (gzip, bzip2, xz, lzip, zstd,
// compress), read by a reader of our own.
//
// A tar is a run of 512-byte header blocks, each followed by its member's
// bytes padded to whole blocks: the POSIX ustar and pax forms, GNU's (long
// names, base-256 sizes, sparse files), star's and the older v7 form, all
// known by the header's checksum. The reader lists the headers in one pass
// and keeps where each member's bytes lie, so that a member of a plain tar
// is read in place, in any order. A damaged header is told, and the listing
// goes on at the next block that is a valid header; a cut is told where it
// takes away what the listing needs.
//
// A compressed tar is decompressed once, forward, through a spool: the
// first bytes of every member (all that the probe reads) and the whole of
// every member that may be a container are kept as they pass, so that the
// walk's order, which is not the order stored, never decodes the stream
// again.
#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "../container.h"

namespace {

enum {
    BLOCK = 512,
    PIECE = 65536,
    LONG_NAME_LIMIT = 64 * 1024,    // GNU long names and links
    EXTENDED_LIMIT = 1024 * 1024,   // a pax header's records
    HEAD = 32,                      // what the probe reads first of a member
};

// ---- Compressions ------------------------------------------------------------

int starts(const uint8_t *head, size_t length, const char *magic, size_t magic_length)
{
    return length >= magic_length && memcmp(head, magic, magic_length) == 0;
}

// Which compression a file begins with; NONE for none read here. Not the
// headerless lzma one, whose first bytes ask for any amount of memory.
enum compression { NONE, GZIP, BZIP2, XZ, LZIP, ZSTD, COMPRESS };

compression compression_of(const uint8_t *head, size_t length)
{
    // Asked of every head that may begin a tar: most begin none of these.
    if (length == 0 || !(head[0] == 0x1F || head[0] == 'B' || head[0] == 0xFD ||
                         head[0] == 'L' || head[0] == 0x28))
        return NONE;
    if (starts(head, length, "\x1f\x8b\x08", 3))
        return GZIP;
    if (starts(head, length, "BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9')
        return BZIP2;
    if (starts(head, length, "\xfd" "7zXZ\0", 6))
        return XZ;
    if (starts(head, length, "LZIP", 4))
        return LZIP;
    if (starts(head, length, "\x28\xb5\x2f\xfd", 4))
        return ZSTD;
    if (starts(head, length, "\x1f\x9d", 2))
        return COMPRESS;
    return NONE;
}

int compressed(const uint8_t *head, size_t length) { return compression_of(head, length) != NONE; }

// The memory xz and lzip data may ask for (their dictionary): xz -9's is
// 64 MiB; more is refused rather than allocated.
const uint64_t XZ_MEMORY_LIMIT = 256u << 20;

// The compressed file decompressed forward: gzip (its members one after
// the other), bzip2 (its streams) and xz or lzip by their libraries, which
// deliver every byte decoded before damage; zstd and compress by
// libarchive's filters ("raw" format: the data as one entry).
struct decompression {
    byte_source *compressed;  // not owned
    compression kind;
    uint64_t position;        // of the next compressed byte to read
    uint8_t input[PIECE];
    size_t input_length;
    size_t input_used;
    int input_ended;
    int started;              // a decoder of `kind` is set up
    int ended;                // the data end here, soundly
    int failed;               // damaged: every later read fails
    z_stream gzip;
    bz_stream bzip2;
    lzma_stream xz;
    struct archive *archive;
};

la_ssize_t compressed_piece(struct archive *, void *opaque, const void **buffer)
{
    decompression *d = (decompression *)opaque;
    long got = source_read_at(d->compressed, d->position, d->input, PIECE);
    if (got < 0)
        return -1;
    d->position += (uint64_t)got;
    *buffer = d->input;
    return got;
}

void decoder_end(decompression *d)
{
    if (!d->started)
        return;
    switch (d->kind) {
    case GZIP: inflateEnd(&d->gzip); break;
    case BZIP2: BZ2_bzDecompressEnd(&d->bzip2); break;
    case XZ: case LZIP: lzma_end(&d->xz); break;
    default:
        if (d->archive != 0)
            archive_read_free(d->archive);
        d->archive = 0;
        break;
    }
    d->started = 0;
}

// 1 when this libarchive decodes zstd itself: built without libzstd, it
// would run a "zstd" program found on the path, which is never done here.
int zstd_built_in(void)
{
    static int known = -1;
    if (known < 0) {
        struct archive *a = archive_read_new();
        known = a != 0 && archive_read_support_filter_zstd(a) == ARCHIVE_OK;
        if (a != 0)
            archive_read_free(a);
    }
    return known;
}

// A decoder of `kind` from where the input stands: 0, or -1.
int decoder_begin(decompression *d)
{
    decoder_end(d);
    switch (d->kind) {
    case GZIP:
        memset(&d->gzip, 0, sizeof d->gzip);
        if (inflateInit2(&d->gzip, 16 + MAX_WBITS) != Z_OK)
            return -1;
        break;
    case BZIP2:
        memset(&d->bzip2, 0, sizeof d->bzip2);
        if (BZ2_bzDecompressInit(&d->bzip2, 0, 0) != BZ_OK)
            return -1;
        break;
    case XZ:
    case LZIP: {
        lzma_stream fresh = LZMA_STREAM_INIT;
        d->xz = fresh;
        lzma_ret made = d->kind == XZ
                            ? lzma_stream_decoder(&d->xz, XZ_MEMORY_LIMIT, LZMA_CONCATENATED)
                            : lzma_lzip_decoder(&d->xz, XZ_MEMORY_LIMIT, LZMA_CONCATENATED);
        if (made != LZMA_OK)
            return -1;
        break;
    }
    default: {
        if (d->kind == ZSTD && !zstd_built_in())
            return -1;
        d->archive = archive_read_new();
        if (d->archive == 0)
            return -1;
        if (d->kind == ZSTD)
            archive_read_support_filter_zstd(d->archive);
        else
            archive_read_support_filter_compress(d->archive);
        archive_read_support_format_raw(d->archive);
        archive_read_set_read_callback(d->archive, compressed_piece);
        archive_read_set_callback_data(d->archive, d);
        struct archive_entry *entry;
        d->started = 1;
        if (archive_read_open1(d->archive) != ARCHIVE_OK || archive_filter_count(d->archive) < 2 ||
            archive_read_next_header(d->archive, &entry) != ARCHIVE_OK)
            return -1;
        return 0;
    }
    }
    d->started = 1;
    return 0;
}

// Opens the decompression from the start: 0, or -1.
int decompression_start(decompression *d)
{
    decoder_end(d);
    d->position = 0;
    d->input_length = d->input_used = 0;
    d->input_ended = d->ended = d->failed = 0;
    return decoder_begin(d);
}

// More compressed bytes when those read are used up: 0, or -1 on a read error.
int refill(decompression *d)
{
    if (d->input_used < d->input_length || d->input_ended)
        return 0;
    long got = source_read_at(d->compressed, d->position, d->input, PIECE);
    if (got < 0)
        return -1;
    d->position += (uint64_t)got;
    d->input_length = (size_t)got;
    d->input_used = 0;
    d->input_ended = got == 0;
    return 0;
}

// After the end of one gzip member or bzip2 stream: 1 when another one
// follows (the decoder set up for it), 0 when the file ends there or goes
// on with bytes that begin none (gzip and bzip2 themselves ignore them,
// tape's padding zeros for one); -1 on a read error.
int next_member(decompression *d)
{
    // The next bytes, at least a magic's worth where there are.
    size_t left = d->input_length - d->input_used;
    if (left < 4 && !d->input_ended) {
        memmove(d->input, d->input + d->input_used, left);
        d->input_length = left;
        d->input_used = 0;
        while (d->input_length < 4) {
            long got = source_read_at(d->compressed, d->position, d->input + d->input_length,
                                      PIECE - d->input_length);
            if (got < 0)
                return -1;
            if (got == 0) {
                d->input_ended = 1;
                break;
            }
            d->position += (uint64_t)got;
            d->input_length += (size_t)got;
        }
        left = d->input_length;
    }
    if (compression_of(d->input + d->input_used, left) != d->kind)
        return 0;
    return decoder_begin(d) == 0 ? 1 : -1;
}

long decompressed_read(void *opaque, uint8_t *buffer, size_t length)
{
    decompression *d = (decompression *)opaque;
    if (d->failed)
        return -1;
    if (d->ended || length == 0)
        return 0;
    if (d->kind == ZSTD || d->kind == COMPRESS) {
        la_ssize_t got = d->archive ? archive_read_data(d->archive, buffer, length) : -1;
        if (got < 0)
            d->failed = 1;
        return got < 0 ? -1 : (long)got;
    }
    size_t done = 0;
    while (done == 0) {
        if (refill(d) != 0) {
            d->failed = 1;
            return -1;
        }
        const uint8_t *in = d->input + d->input_used;
        size_t available = d->input_length - d->input_used;
        size_t used = 0, produced = 0;
        int stream_end = 0, damaged = 0;
        if (d->kind == GZIP) {
            d->gzip.next_in = (Bytef *)in;
            d->gzip.avail_in = (uInt)available;
            d->gzip.next_out = buffer;
            d->gzip.avail_out = (uInt)(length > 1u << 30 ? 1u << 30 : length);
            uInt out_before = d->gzip.avail_out;
            int result = inflate(&d->gzip, Z_NO_FLUSH);
            used = available - d->gzip.avail_in;
            produced = out_before - d->gzip.avail_out;
            stream_end = result == Z_STREAM_END;
            damaged = result != Z_OK && result != Z_STREAM_END &&
                      !(result == Z_BUF_ERROR && !d->input_ended);
        } else if (d->kind == BZIP2) {
            d->bzip2.next_in = (char *)in;
            d->bzip2.avail_in = (unsigned)available;
            d->bzip2.next_out = (char *)buffer;
            d->bzip2.avail_out = (unsigned)(length > 1u << 30 ? 1u << 30 : length);
            unsigned out_before = d->bzip2.avail_out;
            int result = BZ2_bzDecompress(&d->bzip2);
            used = available - d->bzip2.avail_in;
            produced = out_before - d->bzip2.avail_out;
            stream_end = result == BZ_STREAM_END;
            damaged = result != BZ_OK && result != BZ_STREAM_END;
        } else {
            d->xz.next_in = in;
            d->xz.avail_in = available;
            d->xz.next_out = buffer;
            d->xz.avail_out = length;
            lzma_ret result = lzma_code(&d->xz, d->input_ended ? LZMA_FINISH : LZMA_RUN);
            used = available - d->xz.avail_in;
            produced = length - d->xz.avail_out;
            stream_end = result == LZMA_STREAM_END;
            damaged = result != LZMA_OK && result != LZMA_STREAM_END;
        }
        d->input_used += used;
        done += produced;
        if (damaged) {
            d->failed = 1;
            return done > 0 ? (long)done : -1;
        }
        if (stream_end) {
            if (d->kind == XZ || d->kind == LZIP) {
                d->ended = 1;
                break;
            }
            int more = next_member(d);
            if (more < 0) {
                d->failed = 1;
                return done > 0 ? (long)done : -1;
            }
            if (more == 0) {
                d->ended = 1;
                break;
            }
            continue;
        }
        if (produced == 0 && used == 0 && d->input_ended) {
            d->failed = 1;  // the input ends inside the data
            return -1;
        }
    }
    return (long)done;
}

int decompressed_restart(void *opaque) { return decompression_start((decompression *)opaque); }

void decompressed_close(void *opaque)
{
    decompression *d = (decompression *)opaque;
    decoder_end(d);
    free(d);
}

const member_stream_type decompressed_type = {decompressed_read, decompressed_restart,
                                              decompressed_close};

// The decompressed bytes of `compressed` (which stays the caller's) as a
// source of unknown size, read forward; null when they cannot be had.
byte_source *decompressed_source(byte_source *compressed)
{
    uint8_t head[8];
    long got = source_read_at(compressed, 0, head, sizeof head);
    decompression *d = (decompression *)calloc(1, sizeof *d);
    if (d == 0)
        return 0;
    d->compressed = compressed;
    d->kind = got > 0 ? compression_of(head, (size_t)got) : NONE;
    if (d->kind == NONE || decompression_start(d) != 0) {
        decompressed_close(d);
        return 0;
    }
    return stream_source(&decompressed_type, d, SIZE_NOT_KNOWN);
}

// ---- Header blocks -------------------------------------------------------------

// Reads up to one block at `offset`: the count (short only at the end), -1.
long read_block(byte_source *source, uint64_t offset, uint8_t *block)
{
    size_t done = 0;
    while (done < BLOCK) {
        long got = source_read_at(source, offset + done, block + done, BLOCK - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (long)done;
}

int all_zero(const uint8_t *block)
{
    for (int i = 0; i < BLOCK; ++i)
        if (block[i] != 0)
            return 0;
    return 1;
}

// A number field: octal digits after any blanks, ended by blanks or
// zeros; or base-256 (GNU, star), big-endian after a first byte of 0x80
// (positive) or 0xFF (negative). 1 with *value, 0 for a field that is
// neither, -1 for a negative one.
int number_field(const uint8_t *field, size_t length, uint64_t *value)
{
    *value = 0;
    if (field[0] == 0x80 || field[0] == 0xFF) {
        if (field[0] == 0xFF)
            return -1;
        for (size_t i = 1; i < length; ++i) {
            if (*value >> 56)
                return 0;  // beyond 64 bits
            *value = *value << 8 | field[i];
        }
        return 1;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (*value >> 61)
            return 0;
        *value = *value * 8 + (uint64_t)(field[i] - '0');
    }
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != 0)
            return 0;
    return 1;
}

// 1 when `block` is a tar header: its checksum (the block's bytes summed
// with the checksum field as blanks, unsigned as POSIX says or signed as
// some old tars summed them; written as octal digits after any blanks, as
// GNU, Ant, plexus, Archive::Tar and Dart write it), a type that is a
// letter, a digit or zero, number fields that read as numbers, and a name.
// Whatever its magic: ustar, GNU, star, or none (v7).
int header_valid(const uint8_t *block)
{
    uint64_t stored;
    for (int i = 148; i < 156; ++i)
        if (block[i] != ' ' && block[i] != 0 && (block[i] < '0' || block[i] > '7'))
            return 0;
    int digits = 0;
    for (int i = 148; i < 156; ++i)
        digits += block[i] >= '0' && block[i] <= '7';
    if (digits == 0 || number_field(block + 148, 8, &stored) != 1)
        return 0;
    uint32_t unsigned_sum = 8 * ' ';
    int32_t signed_sum = 8 * ' ';
    for (int i = 0; i < BLOCK; ++i) {
        if (i >= 148 && i < 156)
            continue;
        unsigned_sum += block[i];
        signed_sum += (int8_t)block[i];
    }
    if (stored != unsigned_sum && (int64_t)stored != (int64_t)signed_sum)
        return 0;
    uint8_t type = block[156];
    if (type != 0 && !(type >= '0' && type <= '9') && !(type >= 'A' && type <= 'Z') &&
        !(type >= 'a' && type <= 'z'))
        return 0;
    static const struct {
        int at, length;
    } numbers[] = {{100, 8}, {108, 8}, {116, 8}, {136, 12}};
    for (const auto &number : numbers) {
        uint64_t value;
        if (number_field(block + number.at, (size_t)number.length, &value) == 0)
            return 0;
    }
    uint64_t size;
    if (number_field(block + 124, 12, &size) == 0 && block[124] != 0x80 && block[124] != 0xFF)
        return 0;
    return block[0] != 0 || type == 'g' || type == 'x';
}

// ---- The listing ---------------------------------------------------------------

enum entry_kind : uint8_t { ENTRY_FILE, ENTRY_SPARSE, ENTRY_CONTINUED, ENTRY_NO_TARGET };

struct tar_entry {
    uint64_t data;  // where its bytes begin in the tar
    uint64_t size;  // its bytes there
    int64_t link;   // a hard link: the entry whose bytes it has; else -1
    uint8_t kind;
};

struct tar_state {
    byte_source *tar;       // the tar: the container's source, or a spool over its decompression
    int compressed;
    int references;         // the container and its open members
    tar_entry *entries;
    uint32_t count;
    uint32_t capacity;
};

void release_state(tar_state *state)
{
    if (--state->references > 0)
        return;
    if (state->compressed)
        source_close(state->tar);
    free(state->entries);
    free(state);
}

// What the headers before a member say of it: GNU's long names, pax records.
struct pending {
    char *name;             // a GNU long name, or a pax path
    size_t name_length;
    char *link;             // a GNU long link name, or a pax linkpath
    size_t link_length;
    int has_size;           // a pax size
    uint64_t size;
    int sparse;             // pax's GNU.sparse records
};

void clear_pending(pending *p)
{
    free(p->name);
    free(p->link);
    memset(p, 0, sizeof *p);
}

// Takes `length` bytes as a text of its own (a zero after them); null when
// no memory is left.
char *copy_text(const char *bytes, size_t length)
{
    char *text = (char *)malloc(length + 1);
    if (text != 0) {
        memcpy(text, bytes, length);
        text[length] = '\0';
    }
    return text;
}

// A field of `length` bytes up to its first zero.
size_t field_length(const uint8_t *field, size_t length)
{
    const void *zero = memchr(field, 0, length);
    return zero ? (size_t)((const uint8_t *)zero - field) : length;
}

const char TRUNCATED[] = "archive tronquée : %s (en-tête à l'octet %llu) s'étend au-delà de sa fin";

struct lister {
    container *box;
    tar_state *state;
    byte_source *tar;
    uint64_t known_size;  // the tar's bytes, or SIZE_NOT_KNOWN while decompressing
    pending before;
};

void note(lister *l, const char *format, uint64_t at, const char *name = 0, size_t length = 0)
{
    container_note_damage_formatted(l->box, format, at, name, length);
}

// A read of the tar failed at `at`: told as what it is.
void note_unreadable(lister *l, uint64_t at)
{
    if (decode_budget_spent())
        return;  // the walk tells the budget
    note(l, l->state->compressed
                ? "données compressées endommagées ou tronquées : illisibles après l'octet %llu "
                  "de l'archive décompressée"
                : "erreur de lecture à l'octet %llu",
         at);
}

// Reads the `size` bytes at `at` (a long name, pax records) into a new text.
char *read_text(lister *l, uint64_t at, uint64_t size)
{
    char *text = (char *)malloc((size_t)size + 1);
    if (text == 0)
        return 0;
    if (size > 0 && source_read_exactly(l->tar, at, (uint8_t *)text, (size_t)size) != 0) {
        free(text);
        return 0;
    }
    text[size] = '\0';
    return text;
}

// Reads a pax header's records ("LENGTH KEY=VALUE\n") into what comes
// before the next member. 0, or -1 when they cannot be read.
int read_pax(lister *l, const char *records, size_t length)
{
    size_t at = 0;
    while (at < length) {
        size_t record = 0, digits = at;
        while (digits < length && records[digits] >= '0' && records[digits] <= '9' &&
               record < length)
            record = record * 10 + (size_t)(records[digits++] - '0');
        if (digits == at || digits >= length || records[digits] != ' ' || record == 0 ||
            record > length - at || records[at + record - 1] != '\n')
            return -1;
        const char *key = records + digits + 1;
        const char *end = records + at + record - 1;
        const char *equal = (const char *)memchr(key, '=', (size_t)(end - key));
        if (equal == 0)
            return -1;
        size_t key_length = (size_t)(equal - key);
        const char *value = equal + 1;
        size_t value_length = (size_t)(end - value);
        if (key_length == 4 && memcmp(key, "path", 4) == 0) {
            free(l->before.name);
            l->before.name = copy_text(value, value_length);
            l->before.name_length = l->before.name ? value_length : 0;
        } else if (key_length == 8 && memcmp(key, "linkpath", 8) == 0) {
            free(l->before.link);
            l->before.link = copy_text(value, value_length);
            l->before.link_length = l->before.link ? value_length : 0;
        } else if (key_length == 4 && memcmp(key, "size", 4) == 0) {
            uint64_t size = 0;
            for (size_t i = 0; i < value_length; ++i) {
                if (value[i] < '0' || value[i] > '9' || size > UINT64_MAX / 10 - 9)
                    return -1;
                size = size * 10 + (uint64_t)(value[i] - '0');
            }
            l->before.has_size = value_length > 0;
            l->before.size = size;
        } else if (key_length > 11 && memcmp(key, "GNU.sparse.", 11) == 0) {
            l->before.sparse = 1;
        }
        at += record;
    }
    return 0;
}

// The first valid header at or after `from` (whole blocks from the start);
// SIZE_NOT_KNOWN when none is left.
uint64_t next_header(lister *l, uint64_t from)
{
    uint8_t *blocks = (uint8_t *)malloc(PIECE);
    if (blocks == 0)
        return SIZE_NOT_KNOWN;
    uint64_t found = SIZE_NOT_KNOWN;
    for (uint64_t at = from; found == SIZE_NOT_KNOWN;) {
        long got = source_read_at(l->tar, at, blocks, PIECE);
        if (got < BLOCK)
            break;
        for (long i = 0; i + BLOCK <= got; i += BLOCK)
            if (header_valid(blocks + i)) {
                found = at + (uint64_t)i;
                break;
            }
        at += (uint64_t)got / BLOCK * BLOCK;
    }
    free(blocks);
    return found;
}

int add_entry(tar_state *state, const tar_entry &entry)
{
    if (container_grow((void **)&state->entries, &state->capacity, state->count,
                       sizeof *state->entries) != 0)
        return -1;
    state->entries[state->count++] = entry;
    return 0;
}

// The entry of the member listed last whose path is `path`; -1 for none.
int64_t entry_named(const container *box, const char *path, size_t length)
{
    // Compared as the member table keeps paths: a leading "./" and
    // doubled separators dropped.
    while (length >= 2 && path[0] == '.' && path[1] == '/') {
        path += 2;
        length -= 2;
    }
    for (uint32_t i = box->count; i-- > 0;) {
        const container_member &member = box->members[i];
        if (!member.directory && member.name_length == length &&
            memcmp(box->names + member.name, path, length) == 0)
            return member.index;
    }
    return -1;
}

// Lists the member whose header, at `at`, is `block`. The offset of the
// next header, or SIZE_NOT_KNOWN to end the listing (told when damaged).
uint64_t list_member(lister *l, const uint8_t *block, uint64_t at)
{
    uint8_t type = block[156];
    uint64_t size;
    int read = number_field(block + 124, 12, &size);
    if (l->before.has_size)
        size = l->before.size, read = 1;
    if (read <= 0) {
        note(l, read < 0 ? "taille négative dans l'en-tête de l'octet %llu"
                         : "taille illisible dans l'en-tête de l'octet %llu",
             at);
        return SIZE_NOT_KNOWN - 1;  // damaged: the next valid header is looked for
    }
    uint64_t data = at + BLOCK;
    // Old GNU sparse files: more blocks of the sparse map before the data.
    if (type == 'S' && block[482] != 0) {
        uint8_t map[BLOCK];
        do {
            long got = read_block(l->tar, data, map);
            if (got != BLOCK) {
                if (got < 0)
                    note_unreadable(l, data);
                else
                    note(l, "en-tête tronqué à l'octet %llu", data);
                return SIZE_NOT_KNOWN;
            }
            data += BLOCK;
        } while (map[504] != 0);
    }
    if (size > SIZE_NOT_KNOWN - 2 * BLOCK - data) {
        note(l, "taille démesurée dans l'en-tête de l'octet %llu", at);
        return SIZE_NOT_KNOWN - 1;
    }
    uint64_t next = data + (size + BLOCK - 1) / BLOCK * BLOCK;

    // Headers of what follows.
    if (type == 'L' || type == 'K' || type == 'x') {
        uint64_t limit = type == 'x' ? EXTENDED_LIMIT : LONG_NAME_LIMIT;
        if (size > limit) {
            note(l, "en-tête étendu démesuré à l'octet %llu", at);
            return SIZE_NOT_KNOWN - 1;
        }
        char *text = read_text(l, data, size);
        if (text == 0) {
            if (!decode_budget_spent())
                note(l, "en-tête étendu illisible à l'octet %llu", at);
            return SIZE_NOT_KNOWN;
        }
        if (type == 'x') {
            int parsed = read_pax(l, text, (size_t)size);
            free(text);
            if (parsed != 0) {
                note(l, "en-tête étendu (pax) illisible à l'octet %llu", at);
                return SIZE_NOT_KNOWN - 1;
            }
            return next;
        }
        char **target = type == 'L' ? &l->before.name : &l->before.link;
        size_t *target_length = type == 'L' ? &l->before.name_length : &l->before.link_length;
        free(*target);
        *target = text;
        *target_length = strlen(text);
        return next;
    }
    if (type == 'g' || type == 'V')
        return next;  // global records, a volume's label: nothing to list

    // The member's path.
    char built[256 + 1 + 100 + 1];
    const char *path;
    size_t path_length;
    if (l->before.name != 0) {
        path = l->before.name;
        path_length = l->before.name_length;
    } else {
        size_t name_length = field_length(block, 100);
        size_t prefix_length = 0;
        // POSIX's prefix, 155 bytes; 131 in star's form, which ends in
        // "tar" with or without the ustar magic; GNU keeps times there.
        if (memcmp(block + 508, "tar\0", 4) == 0)
            prefix_length = field_length(block + 345, 131);
        else if (memcmp(block + 257, "ustar\0", 6) == 0)
            prefix_length = field_length(block + 345, 155);
        memcpy(built, block + 345, prefix_length);
        size_t used = prefix_length;
        if (prefix_length > 0)
            built[used++] = '/';
        memcpy(built + used, block, name_length);
        used += name_length;
        path = built;
        path_length = used;
    }
    int directory = type == '5' || type == 'D' ||
                    ((type == '0' || type == 0 || type == '7') && path_length > 0 &&
                     path[path_length - 1] == '/');
    tar_entry entry = {data, size, -1, ENTRY_FILE};
    uint64_t listed_size = size;
    if (type == 'S' || l->before.sparse) {
        entry.kind = ENTRY_SPARSE;
        uint64_t real;
        if (type == 'S' && number_field(block + 483, 12, &real) == 1)
            listed_size = real;
    } else if (type == 'M') {
        entry.kind = ENTRY_CONTINUED;
    } else if (type == '1') {
        const char *target = l->before.link;
        size_t target_length = l->before.link_length;
        if (target == 0) {
            target = (const char *)block + 157;
            target_length = field_length(block + 157, 100);
        }
        entry.link = entry_named(l->box, target, target_length);
        if (entry.link >= 0 && l->state->entries[entry.link].link >= 0)
            entry.link = l->state->entries[entry.link].link;  // a link to a link
        if (entry.link >= 0 && l->state->entries[entry.link].kind != ENTRY_FILE)
            entry.kind = l->state->entries[entry.link].kind;
        else if (entry.link < 0)
            entry.kind = ENTRY_NO_TARGET;
        else
            listed_size = l->state->entries[entry.link].size;
        entry.size = 0;
    } else if (type == '2' || type == '3' || type == '4' || type == '6') {
        entry.size = listed_size = 0;  // links, devices: no bytes to probe
    }
    if (directory)
        listed_size = 0;
    if (add_entry(l->state, entry) != 0 ||
        container_add_member(l->box, path, path_length, directory, listed_size,
                             l->state->count - 1) != 0) {
        container_note_damage(l->box, "mémoire insuffisante pour lister l'archive");
        return SIZE_NOT_KNOWN;
    }
    if (l->known_size != SIZE_NOT_KNOWN && data + entry.size > l->known_size) {
        // Cut short, or a size that lies: then a valid header follows.
        if (next_header(l, data) != SIZE_NOT_KNOWN) {
            note(l, "taille démesurée dans l'en-tête de l'octet %llu", at);
            return SIZE_NOT_KNOWN - 1;
        }
        note(l, TRUNCATED, at, path, path_length);
        return SIZE_NOT_KNOWN;
    }
    if (l->state->compressed && !directory && entry.kind == ENTRY_FILE && entry.size > 0) {
        // What the walk will read of it, kept as it passes: its first
        // bytes, and the whole of it when it may be a container.
        source_keep(l->tar, data, entry.size < STREAM_WINDOW ? entry.size : (uint64_t)STREAM_WINDOW);
        uint8_t head[HEAD];
        size_t wanted = entry.size < HEAD ? (size_t)entry.size : (size_t)HEAD;
        long got = source_read_at(l->tar, data, head, wanted);
        if (got > 0 && container_plausible(head, (size_t)got, entry.size))
            source_keep(l->tar, data, entry.size);
    }
    return next;
}

// After a header read short or not at all at `at`: told, unless the tar
// simply ends there. The member listed last, whose header is at
// `previous_at`, has its bytes up to `previous_end`.
void note_end(lister *l, uint64_t at, long got, uint64_t previous_at, uint64_t previous_end,
              const char *previous, size_t previous_length)
{
    if (got < 0) {
        note_unreadable(l, at);
        return;
    }
    if (got > 0) {
        note(l, "en-tête tronqué à l'octet %llu", at);
        return;
    }
    // Nothing at all at `at`: did the member before end before its size,
    // or the tar inside its last block (a tar is whole blocks)?
    uint8_t last;
    if (previous_end > 0 && source_read_at(l->tar, previous_end - 1, &last, 1) == 0)
        note(l, TRUNCATED, previous_at, previous, previous_length);
    else if (at >= BLOCK && source_read_at(l->tar, at - 1, &last, 1) == 0)
        note(l, "archive tronquée : le bloc de l'octet %llu est incomplet", at - BLOCK);
}

// Reads the decompressed tar from `at` to its end: 0, or -1 when it fails.
int drain(lister *l, uint64_t at)
{
    uint8_t piece[4096];
    for (;;) {
        long got = source_read_at(l->tar, at, piece, sizeof piece);
        if (got <= 0)
            return got == 0 ? 0 : -1;
        at += (uint64_t)got;
    }
}

void list(lister *l)
{
    uint8_t block[BLOCK];
    uint64_t at = 0;
    uint64_t previous_at = 0;   // the header of the member listed last
    uint64_t previous_end = 0;  // where its bytes end
    uint32_t previous_member = UINT32_MAX;
    while (at != SIZE_NOT_KNOWN) {
        long got = read_block(l->tar, at, block);
        if (got != BLOCK) {
            const container_member *last =
                previous_member < l->box->count ? &l->box->members[previous_member] : 0;
            note_end(l, at, got, previous_at, previous_end,
                     last ? l->box->names + last->name : "", last ? last->name_length : 0);
            break;
        }
        if (all_zero(block)) {
            // The end of the archive; a compressed one is read to its end,
            // where its check (gzip's CRC, xz's) is.
            if (l->state->compressed && drain(l, at + BLOCK) != 0)
                note_unreadable(l, at + BLOCK);
            break;
        }
        uint64_t next = SIZE_NOT_KNOWN - 1;
        if (header_valid(block)) {
            uint32_t count = l->box->count;
            next = list_member(l, block, at);
            if (l->box->count > count) {
                previous_member = l->box->count - 1;
                previous_at = at;
                const tar_entry &entry = l->state->entries[l->state->count - 1];
                previous_end = entry.data + entry.size;
                clear_pending(&l->before);
            }
        } else {
            note(l, "en-tête invalide à l'octet %llu", at);
        }
        if (next == SIZE_NOT_KNOWN - 1) {
            // Damaged: on at the next block that is a valid header.
            clear_pending(&l->before);
            uint64_t found = next_header(l, at + BLOCK);
            if (found != SIZE_NOT_KNOWN) {
                char text[96];
                snprintf(text, sizeof text, "reprise à l'en-tête de l'octet %llu (%llu octets sautés)",
                         (unsigned long long)found, (unsigned long long)(found - at - BLOCK));
                container_note_damage(l->box, text);
            } else if (!decode_budget_spent()) {
                container_note_damage(l->box, "plus aucun en-tête lisible après");
            }
            next = found;
            previous_end = 0;
            previous_member = UINT32_MAX;
        }
        at = next;
    }
    clear_pending(&l->before);
}

// ---- The format ----------------------------------------------------------------

// A first header whose checksum does not hold but whose magic says ustar
// (POSIX's "ustar" and a zero, GNU's "ustar" and blanks): a tar whose first
// header is damaged, read from the next valid one.
int ustar(const uint8_t *block)
{
    return memcmp(block + 257, "ustar", 5) == 0 && (block[262] == 0 || block[262] == ' ');
}

// A tar header begins with a name: bytes other than zero (a TAB or an
// escape among them, but no other control character, which ordinary text
// holds at once), then zeros to the end of what the probe read, or the
// name goes on beyond it.
int tar_name(const uint8_t *head, size_t length)
{
    size_t i = 0;
    while (i < length && head[i] != 0 &&
           (head[i] >= 0x20 || head[i] == '\t' || head[i] == 0x1B) && head[i] != 0x7F)
        ++i;
    if (i == 0 || (i < length && head[i] != 0))
        return 0;
    for (; i < length; ++i)
        if (head[i] != 0)
            return 0;
    return 1;
}

int tar_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (compressed(head, length))
        return 1;
    return size >= BLOCK && tar_name(head, length);
}

int tar_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    uint8_t block[BLOCK];
    if (!compressed(head, length))
        return read_block(source, 0, block) == BLOCK && (header_valid(block) || ustar(block));
    // Compressed: a tar when what it decompresses to begins with a header;
    // in a compression this program does not decode, perhaps one: told.
    if (compression_of(head, length) == ZSTD && !zstd_built_in())
        return 1;
    byte_source *tar = decompressed_source(source);
    int found = tar != 0 && read_block(tar, 0, block) == BLOCK && header_valid(block);
    source_close(tar);
    return found;
}

int tar_open(container *box, const char **reason)
{
    tar_state *state = (tar_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    state->references = 1;
    box->state = state;
    uint8_t head[8];
    long got = source_read_at(box->source, 0, head, sizeof head);
    state->compressed = got > 0 && compressed(head, (size_t)got);
    if (state->compressed) {
        if (compression_of(head, (size_t)got) == ZSTD && !zstd_built_in()) {
            *reason = "format non lu (compression zstd)";
            return -1;
        }
        byte_source *decompressed = decompressed_source(box->source);
        state->tar = decompressed ? spool_source(decompressed, 0) : 0;
        if (state->tar == 0) {
            *reason = "données compressées illisibles";
            return -1;
        }
    } else {
        state->tar = box->source;
    }
    lister l;
    memset(&l, 0, sizeof l);
    l.box = box;
    l.state = state;
    l.tar = state->tar;
    l.known_size = state->compressed ? SIZE_NOT_KNOWN : source_size(box->source);
    list(&l);
    return 0;
}

// A member's bytes: a read that comes back short before the size the
// header gives is damage (the tar ends inside them), never a shorter file.
struct member_bytes {
    tar_state *state;
    uint64_t data;
};

long member_read(void *opaque, uint64_t offset, uint8_t *buffer, size_t length)
{
    member_bytes *member = (member_bytes *)opaque;
    if (source_read_exactly(member->state->tar, member->data + offset, buffer, length) != 0)
        return -1;
    return (long)length;
}

void member_close(void *opaque)
{
    member_bytes *member = (member_bytes *)opaque;
    release_state(member->state);
    free(member);
}

const byte_source_type member_type = {member_read, member_close, 0, 0, 0, 0};

byte_source *tar_open_member(container *box, const container_member *member,
                             const char **reason)
{
    tar_state *state = (tar_state *)box->state;
    if (member->index >= state->count) {
        *reason = "membre introuvable";
        return 0;
    }
    const tar_entry *entry = &state->entries[member->index];
    if (entry->kind == ENTRY_FILE && entry->link >= 0)
        entry = &state->entries[entry->link];
    switch (entry->kind) {
    case ENTRY_SPARSE:
        *reason = "format non lu (fichier creux de tar)";
        return 0;
    case ENTRY_CONTINUED:
        *reason = "suite d'un fichier commencé dans un autre volume : non lue";
        return 0;
    case ENTRY_NO_TARGET:
        *reason = "lien vers un membre absent de l'archive";
        return 0;
    default:
        break;
    }
    member_bytes *bytes = (member_bytes *)malloc(sizeof *bytes);
    if (bytes == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    bytes->state = state;
    bytes->data = entry->data;
    ++state->references;
    byte_source *source = source_new(&member_type, bytes, entry->size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void tar_close(container *box)
{
    if (box->state != 0)
        release_state((tar_state *)box->state);
    box->state = 0;
}

}  // namespace

const container_format tar_format = {
    "tar", tar_plausible, tar_recognise, tar_open, tar_open_member, 0, tar_close,
};
