// lbr.cpp: CP/M's LBR libraries (Gary Novosielski's LU), still met in early
// DOS file areas: members stored whole, often themselves squeezed or
// crunched files (walked into in turn).
//
// A library is 128-byte sectors. Its directory comes first, 32-byte
// entries, numbers little-endian: the status (0 in use, 0xFE deleted,
// 0xFF never used), the name (8 bytes) and its extension (3), blank-padded,
// bit 7 of each letter an attribute; at 12 the first sector and at 14 the
// count of sectors (16 bits each); at 16 a CRC-16; at 26 (LU 3 on) the
// bytes of the last sector left unused. The first entry is the directory
// itself: in use, a blank name, sector 0, its own length.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../container.h"

namespace {

enum { SECTOR = 128, ENTRY = 32 };

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

int directory_entry(const uint8_t *head, size_t length)
{
    if (length < ENTRY || head[0] != 0 || le16(head + 12) != 0 || le16(head + 14) == 0)
        return 0;
    for (int i = 1; i < 12; ++i)
        if (head[i] != ' ')
            return 0;
    return 1;
}

int lbr_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return directory_entry(head, length) &&
           (size == SIZE_NOT_KNOWN || (uint64_t)le16(head + 14) * SECTOR <= size);
}

int lbr_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[ENTRY];
    return source_read_exactly(source, 0, head, sizeof head) == 0 &&
           lbr_plausible(head, sizeof head, source_size(source));
}

struct lbr_member {
    uint64_t offset, size;
};

struct lbr_state {
    lbr_member *members;
};

int note_at(container *box, const char *what, uint64_t at)
{
    char text[96];
    snprintf(text, sizeof text, "%s à l'octet %llu", what, (unsigned long long)at);
    return container_note_damage(box, text);
}

int lbr_open(container *box, const char **reason)
{
    lbr_state *state = (lbr_state *)calloc(1, sizeof *state);
    uint8_t head[ENTRY];
    if (state == 0 || source_read_exactly(box->source, 0, head, sizeof head) != 0) {
        free(state);
        *reason = state ? "répertoire illisible" : "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    uint32_t entries = le16(head + 14) * (SECTOR / ENTRY);
    uint64_t size = source_size(box->source);
    state->members = (lbr_member *)calloc(entries, sizeof *state->members);
    if (state->members == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    uint32_t count = 0;
    for (uint32_t i = 1; i < entries; ++i) {
        uint64_t at = (uint64_t)i * ENTRY;
        uint8_t entry[ENTRY];
        if (source_read_exactly(box->source, at, entry, sizeof entry) != 0) {
            if (note_at(box, "répertoire coupé", at) != 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
            break;
        }
        if (entry[0] == 0xFE || entry[0] == 0xFF)
            continue;
        if (entry[0] != 0) {
            if (note_at(box, "entrée illisible", at) != 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
            continue;
        }
        char name[13];
        size_t length = 0;
        for (int k = 1; k <= 11; ++k) {
            char c = (char)(entry[k] & 0x7F);
            if (k == 9)
                name[length++] = '.';
            name[length++] = c;
        }
        // Blanks dropped at the ends of the name and of the extension.
        size_t dot = 8;
        while (dot > 0 && name[dot - 1] == ' ')
            --dot;
        size_t extension = 0;
        while (extension < 3 && name[9 + extension] != ' ')
            ++extension;
        memmove(name + dot + 1, name + 9, extension);
        name[dot] = '.';
        length = extension ? dot + 1 + extension : dot;
        uint64_t first = (uint64_t)le16(entry + 12) * SECTOR;
        uint64_t bytes = (uint64_t)le16(entry + 14) * SECTOR;
        if (entry[26] < SECTOR && bytes >= entry[26])
            bytes -= entry[26];
        if (first + bytes > size && note_at(box, "membre coupé", at) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        state->members[count] = lbr_member{first, bytes};
        if (container_add_cp437_member(box, name, length, 0, bytes, count) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        ++count;
    }
    return 0;
}

byte_source *lbr_open_member(container *box, const container_member *member, const char **reason)
{
    const lbr_member &m = ((lbr_state *)box->state)->members[member->index];
    if (m.offset + m.size > source_size(box->source)) {
        *reason = "membre coupé (archive endommagée)";
        return 0;
    }
    byte_source *slice = slice_source(box->source, m.offset, m.size, 0);
    if (slice == 0)
        *reason = "mémoire insuffisante";
    return slice;
}

void lbr_close(container *box)
{
    lbr_state *state = (lbr_state *)box->state;
    if (state != 0)
        free(state->members);
    free(state);
    box->state = 0;
}

}  // namespace

const container_format lbr_format = {
    "LBR", lbr_plausible, lbr_recognise, lbr_open, lbr_open_member, 0, lbr_close,
};
