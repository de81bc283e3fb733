// zoo.cpp: ZOO archives (Rahul Dhesi's zoo 1.x and 2.x): the chain of
// directory entries, and each member decoded forward: stored (method 0),
// LZW (1, decoded here) or lh5 (2, through liblhasa's decoder).
//
// The archive, numbers little-endian: a text ("ZOO 2.10 Archive.") to 20,
// the tag FD C4 A7 DC (32 bits) at 20, the first entry's offset at 24 and
// its negation at 28. An entry:
//    0  4  the tag              4  1  type (2: a variable part follows)
//    5  1  method               6  4  the next entry's offset (0: the end)
//   10  4  the data's offset   14  4  DOS date and time
//   18  2  CRC-16 of the original bytes (ARC's: 0xA001 reflected, from 0)
//   20  4  original size       24  4  compressed size
//   28  2  version needed      30  1  deleted (1)
//   31  1  structure           32  6  comment's offset and length
//   38 13  the 8.3 name, ended by a zero
// and for type 2: at 51 the variable part's length (16 bits), the time
// zone and the entry's CRC (3 bytes), then the long name's and the
// directory's lengths (a byte each, their final zero counted) and those
// names, the directory's names separated by "/" as zoo stored them.
//
// LZW: codes of 9 bits growing to 13, the low bit first and packed with no
// gap; 256 clears the table (back to 9 bits, the next code a byte), 257
// ends the data, new strings from 258; the width grows once the next free
// code reaches 2^width.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <lha_decoder.h>
}

#include "../byte_reader.h"
#include "../container.h"
#include "../crc16.h"
#include "../lz_window.h"

namespace {

enum : uint32_t { TAG = 0xFDC4A7DCu };
enum {
    ARCHIVE_HEADER = 34, ENTRY_FIXED = 51, ENTRY_VARIABLE = 56,
    CLEAR = 256, END_CODE = 257, FIRST_FREE = 258, MAX_BITS = 13, CODES = 1 << MAX_BITS
};

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

long bytes_read(void *context, uint64_t offset, uint8_t *buffer, size_t length)
{
    return source_read_at((byte_source *)context, offset, buffer, length);
}

int zoo_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return length >= 24 && memcmp(head, "ZOO ", 4) == 0 && le32(head + 20) == TAG &&
           (size == SIZE_NOT_KNOWN || size >= ARCHIVE_HEADER);
}

// The first entry's offset, when the archive's header is sound: 0 else.
uint32_t first_entry(byte_source *source)
{
    uint8_t header[ARCHIVE_HEADER];
    if (source_read_exactly(source, 0, header, sizeof header) != 0 || le32(header + 20) != TAG)
        return 0;
    uint32_t start = le32(header + 24);
    if (start + le32(header + 28) != 0 || start < 32 || start >= source_size(source))
        return 0;
    return start;
}

int zoo_recognise(byte_source *source, const uint8_t *, size_t)
{
    return first_entry(source) != 0;
}

struct zoo_entry {
    uint8_t method;
    uint16_t crc;
    uint32_t original_size, compressed_size;
    uint64_t data_offset;
};

struct zoo_state {
    ByteSource bytes;
    zoo_entry *entries;
    uint32_t count, capacity;
};

int note_at(container *box, const char *what, uint64_t at)
{
    char text[96];
    snprintf(text, sizeof text, "%s à l'octet %llu", what, (unsigned long long)at);
    return container_note_damage(box, text);
}

// Where the next tag lies after `from`, up to the end; 0 for none.
uint64_t tag_after(byte_source *source, uint64_t from)
{
    uint8_t block[4096 + 3];
    uint64_t size = source_size(source);
    for (uint64_t at = from; at + 4 <= size; at += 4096) {
        long got = source_read_at(source, at, block, sizeof block);
        if (got < 4)
            return 0;
        for (long i = 0; i + 4 <= got; ++i)
            if (le32(block + i) == TAG)
                return at + (uint64_t)i;
    }
    return 0;
}

// Adds the entry whose fixed part is `fixed` (read at `at`): 0, or -1 when
// no memory is left.
int add_entry(container *box, zoo_state *state, const uint8_t *fixed, uint64_t at)
{
    char path[2 * 256 + 2];
    size_t length = 0;
    const char *name = (const char *)fixed + 38;
    size_t name_length = strnlen(name, 13);
    uint8_t variable[2 + 256 + 256];
    if (fixed[4] == 2) {
        uint8_t lengths[5];
        uint64_t part = at + ENTRY_FIXED;
        uint32_t part_length = 0;
        if (source_read_exactly(box->source, part, lengths, sizeof lengths) == 0)
            part_length = le16(lengths);
        if (part_length >= 2 && part_length <= sizeof variable &&
            source_read_exactly(box->source, at + ENTRY_VARIABLE, variable, part_length) == 0) {
            uint32_t long_length = variable[0], directory_length = variable[1];
            if (2 + long_length + directory_length <= part_length) {
                const char *long_name = (const char *)variable + 2;
                const char *directory = long_name + long_length;
                size_t stored = strnlen(directory, directory_length);
                if (stored > 0) {
                    memcpy(path, directory, stored);
                    length = stored;
                    path[length++] = '/';
                }
                if (long_length > 0 && strnlen(long_name, long_length) > 0) {
                    name = long_name;
                    name_length = strnlen(long_name, long_length);
                }
            } else if (note_at(box, "noms d'une entrée illisibles", at) != 0) {
                return -1;
            }
        }
    }
    memcpy(path + length, name, name_length);
    length += name_length;
    if (state->count == state->capacity) {
        uint32_t capacity = state->capacity ? state->capacity * 2 : 64;
        zoo_entry *grown = (zoo_entry *)realloc(state->entries, capacity * sizeof *grown);
        if (grown == 0)
            return -1;
        state->entries = grown;
        state->capacity = capacity;
    }
    zoo_entry &entry = state->entries[state->count];
    entry.method = fixed[5];
    entry.crc = (uint16_t)le16(fixed + 18);
    entry.original_size = le32(fixed + 20);
    entry.compressed_size = le32(fixed + 24);
    entry.data_offset = le32(fixed + 10);
    if (container_add_cp437_member(box, path, length, 0, entry.original_size, state->count) != 0)
        return -1;
    ++state->count;
    return 0;
}

int zoo_open(container *box, const char **reason)
{
    zoo_state *state = (zoo_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->bytes = ByteSource{box->source, bytes_read, source_size(box->source)};
    uint64_t at = first_entry(box->source);
    if (at == 0) {
        *reason = "en-tête de l'archive illisible";
        return -1;
    }
    uint64_t size = source_size(box->source);
    for (;;) {
        uint8_t fixed[ENTRY_FIXED];
        const char *damage = 0;
        uint64_t next = 0;
        if (source_read_exactly(box->source, at, fixed, sizeof fixed) != 0)
            damage = "entrée coupée";
        else if (le32(fixed) != TAG || (fixed[4] != 1 && fixed[4] != 2))
            damage = "entrée illisible";
        else if ((next = le32(fixed + 6)) == 0)
            return 0;  // the chain's last entry, which holds no file
        else if (next <= at || next > size)
            damage = "chaînage des entrées faux";
        if (damage == 0 && fixed[30] != 1 && add_entry(box, state, fixed, at) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        if (damage == 0) {
            at = next;
            continue;
        }
        // The next entry found again by its tag, as zoo's own repair does.
        if (note_at(box, damage, at) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        at = tag_after(box->source, at + 1);
        if (at == 0)
            return 0;
    }
}

// ---- A member decoded forward ------------------------------------------------

struct zoo_reading {
    const ByteSource *bytes;
    zoo_entry entry;
    SourceReader input;
    uint32_t left;  // original bytes not yet given
    uint16_t crc;
    int status;     // 0, or -1 once damaged
    LHADecoder *lh5;
    // LZW: the next bits of the input, the first one lowest.
    uint64_t bit_buffer;
    uint32_t bit_count;
    uint32_t bits, max_code, free_code, old_code, final_byte;
    int fresh;      // the next code is a byte: at the start, after a clear
    int ended;
    uint32_t stack_at;  // the string being given: stack[stack_at] to the end
    uint16_t prefix[CODES];
    uint8_t suffix[CODES];
    uint8_t stack[CODES];
};

size_t lh5_input(void *buffer, size_t length, void *opaque)
{
    return source_reader_take(&((zoo_reading *)opaque)->input, (uint8_t *)buffer, length);
}

void lzw_reset(zoo_reading *read)
{
    read->bits = 9;
    read->max_code = 1u << 9;
    read->free_code = FIRST_FREE;
    read->fresh = 1;
}

// The next code; -1 when the input ends first.
inline int lzw_code(zoo_reading *read)
{
    if (read->bit_count < read->bits) {
        source_reader_bits(&read->input, &read->bit_buffer, &read->bit_count);
        if (read->bit_count < read->bits)
            return -1;
    }
    uint32_t code = (uint32_t)read->bit_buffer & ((1u << read->bits) - 1);
    read->bit_buffer >>= read->bits;
    read->bit_count -= read->bits;
    return (int)code;
}

// Decodes the next code's string onto the stack's end: 0, -1 at the end
// code, -2 on damage.
int lzw_string(zoo_reading *read)
{
    int code;
    for (;;) {
        code = lzw_code(read);
        if (code < 0)
            return -2;
        if (code == END_CODE)
            return -1;
        if (code != CLEAR)
            break;
        lzw_reset(read);
    }
    uint8_t *end = read->stack + CODES, *at = end;
    if (read->fresh) {
        if (code > 255)
            return -2;
        read->fresh = 0;
        read->old_code = read->final_byte = (uint32_t)code;
        *--at = (uint8_t)code;
        read->stack_at = (uint32_t)(at - read->stack);
        return 0;
    }
    uint32_t incoming = (uint32_t)code, walk = (uint32_t)code;
    if (walk > read->free_code || (walk == read->free_code && read->free_code >= CODES))
        return -2;
    // The string is written from its end back.
    if (walk == read->free_code) {
        *--at = (uint8_t)read->final_byte;
        walk = read->old_code;
    }
    while (walk > 255) {
        if (end - at >= CODES - 1)
            return -2;
        *--at = read->suffix[walk];
        walk = read->prefix[walk];
    }
    read->final_byte = walk;
    *--at = (uint8_t)walk;
    if (read->free_code < CODES) {
        read->prefix[read->free_code] = (uint16_t)read->old_code;
        read->suffix[read->free_code] = (uint8_t)walk;
        ++read->free_code;
        if (read->free_code >= read->max_code && read->bits < MAX_BITS) {
            ++read->bits;
            read->max_code <<= 1;
        }
    }
    read->old_code = incoming;
    read->stack_at = (uint32_t)(at - read->stack);
    return 0;
}

int reading_restart(void *opaque)
{
    zoo_reading *read = (zoo_reading *)opaque;
    const zoo_entry &entry = read->entry;
    source_reader_start(&read->input, read->bytes, entry.data_offset,
                        entry.data_offset + entry.compressed_size);
    read->left = entry.original_size;
    read->crc = 0;
    read->status = 0;
    read->bit_buffer = 0;
    read->bit_count = 0;
    read->stack_at = CODES;
    read->ended = 0;
    lzw_reset(read);
    if (read->lh5)
        lha_decoder_free(read->lh5);
    read->lh5 = 0;
    if (entry.method == 2) {
        char name[] = "-lh5-";
        read->lh5 = lha_decoder_new(lha_decoder_for_name(name), lh5_input, read,
                                    entry.original_size);
        if (read->lh5 == 0)
            return -1;
    }
    return 0;
}

long reading_read(void *opaque, uint8_t *buffer, size_t length)
{
    zoo_reading *read = (zoo_reading *)opaque;
    if (read->status != 0)
        return -1;
    if (length > read->left)
        length = read->left;
    size_t done = 0;
    if (read->entry.method == 2) {
        while (done < length) {
            size_t got = lha_decoder_read(read->lh5, buffer + done, length - done);
            if (got == 0)
                break;
            done += got;
        }
    } else if (read->entry.method == 0) {
        done = source_reader_take(&read->input, buffer, length);
    } else {
        while (done < length) {
            if (read->stack_at == CODES && lzw_string(read) != 0)
                break;
            done += lzw_give(read->stack, CODES, &read->stack_at, buffer + done, length - done);
        }
    }
    read->crc = crc16_continue(read->crc, buffer, done);
    read->left -= (uint32_t)done;
    // Short of the size, or read to the end with another CRC: damaged.
    if ((done < length) || (read->left == 0 && read->crc != read->entry.crc)) {
        read->status = -1;
        return -1;
    }
    return (long)done;
}

void reading_close(void *opaque)
{
    zoo_reading *read = (zoo_reading *)opaque;
    if (read->lh5)
        lha_decoder_free(read->lh5);
    free(read);
}

const member_stream_type reading_type = {reading_read, reading_restart, reading_close};

byte_source *zoo_open_member(container *box, const container_member *member, const char **reason)
{
    zoo_state *state = (zoo_state *)box->state;
    const zoo_entry &entry = state->entries[member->index];
    if (entry.method > 2) {
        static char text[64];
        snprintf(text, sizeof text, "méthode de compression non prise en charge (n° %u)",
                 (unsigned)entry.method);
        *reason = text;
        return 0;
    }
    if (entry.data_offset + entry.compressed_size > state->bytes.size) {
        *reason = "membre coupé (archive endommagée)";
        return 0;
    }
    zoo_reading *read = (zoo_reading *)calloc(1, sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->bytes = &state->bytes;
    read->entry = entry;
    if (reading_restart(read) != 0) {
        reading_close(read);
        *reason = "mémoire insuffisante";
        return 0;
    }
    byte_source *source = stream_source(&reading_type, read, entry.original_size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void zoo_close(container *box)
{
    zoo_state *state = (zoo_state *)box->state;
    if (state != 0)
        free(state->entries);
    free(state);
    box->state = 0;
}

}  // namespace

const container_format zoo_format = {
    "ZOO", zoo_plausible, zoo_recognise, zoo_open, zoo_open_member, 0, zoo_close,
};
