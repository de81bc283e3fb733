// rar.cpp: RAR's block headers walked by a reader of our own (see rar.h),
// from the format descriptions RARLAB publishes: technote.txt for RAR 1.5
// to 4 ("Rar!" 1A 07 00, blocks with a 16-bit CRC), and the RAR 5.0 archive
// format ("Rar!" 1A 07 01 00, variable-length integers, CRC-32).
#include "rar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "../../platform/image/cp437.h"

namespace {

enum {
    RAR4_SIGNATURE = 7,
    RAR5_SIGNATURE = 8,
    RAR5_HEADER_LIMIT = 2 * 1024 * 1024,  // RAR 5's headers are 2 MiB at most
    // RAR 4 block types.
    MAIN_HEAD = 0x73,
    FILE_HEAD = 0x74,
    NEWSUB_HEAD = 0x7A,
    END_HEAD = 0x7B,
    // RAR 4 flags.
    LONG_BLOCK = 0x8000,
    MAIN_ENCRYPTED_HEADERS = 0x0080,
    FILE_SPLIT_BEFORE = 0x0001,
    FILE_SPLIT_AFTER = 0x0002,
    FILE_ENCRYPTED = 0x0004,
    FILE_SOLID = 0x0010,
    FILE_LARGE = 0x0100,
    FILE_UNICODE = 0x0200,
    // RAR 4 host systems whose names are in a DOS code page.
    HOST_MSDOS = 0,
    HOST_OS2 = 1,
    HOST_WIN32 = 2,
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t crc_of(const uint8_t *bytes, size_t length)
{
    return (uint32_t)crc32(0, bytes, (uInt)length);
}

struct walker {
    container *box;
    rar_walk *walk;
    byte_source *source;
    uint64_t size;
    uint32_t capacity;
};

void note(walker *w, const char *format, uint64_t at, const char *name = 0, size_t length = 0)
{
    container_note_damage_formatted(w->box, format, at, name, length);
}

// A file whose header is at `header`, its `packed` bytes at `data`,
// `size` bytes once unpacked; the rest to be said.
rar_file file_at(uint64_t header, uint64_t data, uint64_t packed, uint64_t size)
{
    rar_file file;
    memset(&file, 0, sizeof file);
    file.header = header;
    file.data = data;
    file.packed = packed;
    file.size = size;
    return file;
}

// Adds `file` and the member named `name` (`length` bytes, UTF-8 or code
// page 437 with `cp437`); a file whose packed bytes go past the end is
// told. 0, or -1 to end the walk.
int add_file(walker *w, const rar_file &file, const char *name, size_t length, int cp437)
{
    uint64_t size = file.directory ? 0 : file.size;
    if (container_grow((void **)&w->walk->files, &w->capacity, w->walk->count,
                       sizeof *w->walk->files) != 0 ||
        (w->walk->files[w->walk->count++] = file,
         (cp437 ? container_add_cp437_member : container_add_member)(
             w->box, name, length, file.directory, size, w->walk->count - 1)) != 0) {
        container_note_damage(w->box, "mémoire insuffisante pour lister l'archive");
        return -1;
    }
    if (file.truncated) {
        const container_member &member = w->box->members[w->box->count - 1];
        note(w, "archive tronquée : %s (en-tête à l'octet %llu) s'étend au-delà de sa fin",
             file.header, w->box->names + member.name, member.name_length);
        return -1;
    }
    return 0;
}

// RAR 4's Unicode name: the bytes after the byte form's zero give the
// UTF-16 form against that byte form. A high byte, then for each group of
// four characters a byte of 2-bit kinds: 0 a low byte (high byte zero), 1 a
// low byte with the high byte, 2 both bytes, 3 a run taken from the byte
// form (a length, and with its top bit a byte added to each and the high
// byte). Converted to UTF-8 into `out` (4 bytes a character at most): its
// length, or 0 when the form does not hold together.
size_t unicode_name(const uint8_t *name, size_t byte_length, const uint8_t *form,
                    size_t form_length, char *out)
{
    uint16_t units[1024];
    size_t count = 0;
    size_t at = 0;
    if (form_length == 0)
        return 0;
    uint8_t high = form[at++];
    uint8_t kinds = 0;
    int kinds_left = 0;
    while (at < form_length && count < sizeof units / sizeof *units) {
        if (kinds_left == 0) {
            kinds = form[at++];
            kinds_left = 4;
            if (at >= form_length)
                break;
        }
        int kind = kinds >> 6;
        kinds = (uint8_t)(kinds << 2);
        --kinds_left;
        switch (kind) {
        case 0:
            units[count++] = form[at++];
            break;
        case 1:
            units[count++] = (uint16_t)(form[at++] | high << 8);
            break;
        case 2:
            if (at + 1 >= form_length)
                return 0;
            units[count++] = (uint16_t)(form[at] | form[at + 1] << 8);
            at += 2;
            break;
        default: {
            uint8_t run = form[at++];
            uint8_t added = 0, run_high = 0;
            if (run & 0x80) {
                if (at >= form_length)
                    return 0;
                added = form[at++];
                run_high = high;
            }
            for (int n = (run & 0x7F) + 2; n > 0 && count < sizeof units / sizeof *units; --n) {
                if (count >= byte_length)
                    return 0;
                units[count] = (uint16_t)((uint8_t)(name[count] + added) | run_high << 8);
                ++count;
            }
            break;
        }
        }
    }
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = units[i];
        if (c == 0)
            break;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        used += utf8_put(c, out + used);
    }
    return used;
}

// Adds `file`, named by `name` (`length` bytes of the header) as RAR 4
// stores it for `host` with `flags`. 0, or -1 to end the walk.
int add_rar4_file(walker *w, const rar_file &file, const uint8_t *name, size_t length,
                  uint16_t flags, uint8_t host)
{
    const uint8_t *zero = (const uint8_t *)memchr(name, 0, length);
    if ((flags & FILE_UNICODE) && zero != 0) {
        char converted[4 * 1024];
        size_t byte_length = (size_t)(zero - name);
        size_t used = unicode_name(name, byte_length, zero + 1, length - byte_length - 1, converted);
        if (used > 0)
            return add_file(w, file, converted, used, 0);
        length = byte_length;  // the byte form, when the Unicode one does not hold
    } else if (zero != 0) {
        length = (size_t)(zero - name);
    }
    int dos = !(flags & FILE_UNICODE) && (host == HOST_MSDOS || host == HOST_OS2 || host == HOST_WIN32);
    return add_file(w, file, (const char *)name, length, dos);
}

// RAR 1.5 to 4: the blocks after the signature.
void walk_rar4(walker *w)
{
    uint64_t at = RAR4_SIGNATURE;
    int solid_archive = 0;
    uint8_t *header = (uint8_t *)malloc(65536);
    if (header == 0) {
        container_note_damage(w->box, "mémoire insuffisante pour lister l'archive");
        return;
    }
    while (at < w->size) {
        if (w->size - at < 7) {
            note(w, "en-tête tronqué à l'octet %llu", at);
            break;
        }
        if (source_read_exactly(w->source, at, header, 7) != 0) {
            note(w, "erreur de lecture à l'octet %llu", at);
            break;
        }
        uint8_t type = header[2];
        uint16_t flags = le16(header + 3);
        uint16_t length = le16(header + 5);
        if (length < 7) {
            note(w, "en-tête invalide à l'octet %llu", at);
            break;
        }
        if (length > w->size - at) {
            note(w, "en-tête tronqué à l'octet %llu", at);
            break;
        }
        if (source_read_exactly(w->source, at + 7, header + 7, length - 7u) != 0) {
            note(w, "erreur de lecture à l'octet %llu", at);
            break;
        }
        if ((crc_of(header + 2, length - 2u) & 0xFFFF) != le16(header)) {
            note(w, "en-tête endommagé (CRC) à l'octet %llu", at);
            break;
        }
        uint64_t data_size = 0;
        if (type == FILE_HEAD || type == NEWSUB_HEAD || (flags & LONG_BLOCK)) {
            if (length < 11) {
                note(w, "en-tête invalide à l'octet %llu", at);
                break;
            }
            data_size = le32(header + 7);
        }
        if (type == MAIN_HEAD) {
            solid_archive = (flags & 0x0008) != 0;
            if (flags & MAIN_ENCRYPTED_HEADERS) {
                w->walk->headers_encrypted = 1;
                break;
            }
        } else if (type == END_HEAD) {
            break;
        } else if (type == FILE_HEAD) {
            size_t fixed = 32 + ((flags & FILE_LARGE) ? 8 : 0);
            if (length < fixed) {
                note(w, "en-tête invalide à l'octet %llu", at);
                break;
            }
            if (flags & FILE_LARGE)
                data_size |= (uint64_t)le32(header + 32) << 32;
            uint64_t size = le32(header + 11);
            if (flags & FILE_LARGE)
                size |= (uint64_t)le32(header + 36) << 32;
            size_t name_length = le16(header + 26);
            if (name_length > length - fixed) {
                note(w, "en-tête invalide à l'octet %llu", at);
                break;
            }
            const uint8_t *name = header + fixed;
            rar_file file = file_at(at, at + length, data_size, size);
            file.version = header[24];
            file.stored = header[25] == 0x30;
            file.crc = le32(header + 16);
            file.has_crc = 1;
            file.block_end = file.data + data_size;
            file.directory = (flags & 0x00E0) == 0x00E0 || (le32(header + 28) & 0x10) != 0;
            file.dictionary = file.directory ? 0 : 64u << ((flags >> 5) & 7);
            file.encrypted = (flags & FILE_ENCRYPTED) != 0;
            file.solid = (flags & FILE_SOLID) != 0 || (solid_archive && w->walk->count > 0);
            file.split = (flags & (FILE_SPLIT_BEFORE | FILE_SPLIT_AFTER)) != 0;
            file.truncated = data_size > w->size - file.data;
            // A PPMd block first: its flags byte's 0x20 gives the memory.
            if (!file.stored && !file.encrypted && !file.directory && file.version >= 29 &&
                !file.truncated && data_size >= 2) {
                uint8_t first[2];
                if (source_read_exactly(w->source, file.data, first, 2) == 0 && (first[0] & 0x80) &&
                    (first[0] & 0x20))
                    file.ppmd_memory = first[1] + 1u;
            }
            if (add_rar4_file(w, file, name, name_length, flags, header[15]) != 0)
                break;
        }
        if (data_size > w->size - at - length) {
            if (type != FILE_HEAD)
                note(w, "archive tronquée : le bloc de l'octet %llu s'étend au-delà de sa fin", at);
            break;
        }
        at += length + data_size;
    }
    free(header);
}

// A RAR 5 variable-length integer at `*at` of `bytes` (`length` of them).
// 0, or -1 when it runs past them or beyond 64 bits.
int vint(const uint8_t *bytes, size_t length, size_t *at, uint64_t *value)
{
    *value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (*at >= length)
            return -1;
        uint8_t byte = bytes[(*at)++];
        if (shift == 63 && (byte & 0x7E))
            return -1;
        *value |= (uint64_t)(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return 0;
    }
    return -1;
}

// RAR 5: the blocks after the signature.
void walk_rar5(walker *w)
{
    uint64_t at = RAR5_SIGNATURE;
    uint8_t *header = 0;
    while (at < w->size) {
        uint8_t start[4 + 3];
        size_t available = w->size - at < sizeof start ? (size_t)(w->size - at) : sizeof start;
        if (available < 5 || source_read_exactly(w->source, at, start, available) != 0) {
            note(w, "en-tête tronqué à l'octet %llu", at);
            break;
        }
        size_t field = 4;
        uint64_t length;
        if (vint(start, available, &field, &length) != 0 || length == 0 ||
            length > RAR5_HEADER_LIMIT) {
            note(w, "en-tête invalide à l'octet %llu", at);
            break;
        }
        uint64_t whole = field + length;
        if (whole > w->size - at) {
            note(w, "en-tête tronqué à l'octet %llu", at);
            break;
        }
        uint8_t *grown = (uint8_t *)realloc(header, (size_t)whole);
        if (grown == 0) {
            container_note_damage(w->box, "mémoire insuffisante pour lister l'archive");
            break;
        }
        header = grown;
        if (source_read_exactly(w->source, at, header, (size_t)whole) != 0) {
            note(w, "erreur de lecture à l'octet %llu", at);
            break;
        }
        if (crc_of(header + 4, (size_t)whole - 4) != le32(header)) {
            note(w, "en-tête endommagé (CRC) à l'octet %llu", at);
            break;
        }
        size_t p = field;
        uint64_t type, flags, extra = 0, data_size = 0;
        if (vint(header, (size_t)whole, &p, &type) != 0 || vint(header, (size_t)whole, &p, &flags) != 0 ||
            ((flags & 0x01) && vint(header, (size_t)whole, &p, &extra) != 0) ||
            ((flags & 0x02) && vint(header, (size_t)whole, &p, &data_size) != 0) || extra > whole - p) {
            note(w, "en-tête invalide à l'octet %llu", at);
            break;
        }
        size_t extra_at = (size_t)(whole - extra);
        if (type == 4) {
            w->walk->headers_encrypted = 1;
            break;
        } else if (type == 5) {
            break;
        } else if (type == 2) {
            uint64_t file_flags, size, attributes, compression, host, name_length;
            size_t end = extra_at;
            size_t crc_at = 0;
            if (vint(header, end, &p, &file_flags) != 0 || vint(header, end, &p, &size) != 0 ||
                vint(header, end, &p, &attributes) != 0 ||
                ((file_flags & 0x02) && (p += 4) > end) ||
                ((file_flags & 0x04) && (crc_at = p, p += 4) > end) ||
                vint(header, end, &p, &compression) != 0 || vint(header, end, &p, &host) != 0 ||
                vint(header, end, &p, &name_length) != 0 || name_length > end - p) {
                note(w, "en-tête invalide à l'octet %llu", at);
                break;
            }
            rar_file file = file_at(at, at + whole, data_size, size);
            file.block_end = file.data + data_size;
            if (file_flags & 0x04) {
                file.crc = le32(header + crc_at);
                file.has_crc = 1;
            }
            uint8_t version = compression & 0x3F;
            file.version = version == 0 ? 50 : version == 1 ? 70 : 0xFF;
            file.stored = ((compression >> 7) & 7) == 0;
            file.solid = (compression & 0x40) != 0;
            file.directory = (file_flags & 0x01) != 0;
            uint32_t power = (uint32_t)(compression >> 10) & (version == 0 ? 15 : 31);
            file.dictionary = power > 22 ? UINT32_MAX : 128u << power;
            file.split = (flags & 0x18) != 0;
            // The extra area's records: an encryption record (type 1).
            for (size_t q = extra_at; q < whole;) {
                uint64_t record, record_type;
                size_t record_at = q;
                if (vint(header, (size_t)whole, &q, &record) != 0 || record > whole - q)
                    break;
                size_t record_end = q + (size_t)record;
                if (vint(header, record_end, &q, &record_type) == 0 && record_type == 1)
                    file.encrypted = 1;
                q = record_end > record_at ? record_end : whole;
            }
            file.truncated = data_size > w->size - file.data;
            if (add_file(w, file, (const char *)header + p, (size_t)name_length, 0) != 0)
                break;
        }
        if (data_size > w->size - at - whole) {
            if (type != 2)
                note(w, "archive tronquée : le bloc de l'octet %llu s'étend au-delà de sa fin", at);
            break;
        }
        at += whole + data_size;
    }
    free(header);
}

int rar5_signature(const uint8_t *head) { return memcmp(head, "Rar!\x1a\x07\x01\x00", 8) == 0; }

}  // namespace

int rar_walk_headers(container *box, rar_walk *walk, const char **reason)
{
    memset(walk, 0, sizeof *walk);
    walker w;
    memset(&w, 0, sizeof w);
    w.box = box;
    w.walk = walk;
    w.source = box->source;
    w.size = source_size(box->source);
    uint8_t head[RAR5_SIGNATURE];
    if (source_read_exactly(box->source, 0, head, sizeof head) != 0) {
        *reason = "archive illisible";
        return -1;
    }
    walk->rar5 = rar5_signature(head);
    if (walk->rar5)
        walk_rar5(&w);
    else
        walk_rar4(&w);
    if (walk->headers_encrypted && walk->count == 0) {
        *reason = "archive aux en-têtes chiffrés";
        return -1;
    }
    return 0;
}

void rar_walk_free(rar_walk *walk)
{
    free(walk->files);
    walk->files = 0;
    walk->count = 0;
}
