// installshield.cpp: InstallShield 3's archives (DATA.Z, _SETUP.LIB on the
// install disks of Windows 3.x and DOS programs): their directory read
// here, each member's PKWARE DCL implode data through the ZIP reader's
// decoder (zip/methods.h).
//
// The layout, numbers little-endian, as those who took the format apart
// describe it: the signature 13 5D 65 8C at 0; at 12 the count of files
// (16 bits); at 41 the offset of the directories' table (32 bits), at 49
// their count (16 bits), at 51 the offset of the files' table. A directory:
// its count of files and its entry's size (16 bits each), the length of its
// name (16 bits) and the name ("\" between names, empty for the top). A
// file: at 1 its directory's number (16 bits), at 3 its size, at 7 its
// compressed size, at 11 where its data lie (32 bits each), at 23 its
// entry's size (16 bits), at 29 its name's length (a byte), at 30 the name
// (in Windows' code page 1252).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../container.h"
#include "../zip/methods.h"

namespace {

enum { HEADER = 55, FILE_ENTRY = 30, DIRECTORY_ENTRY = 6, DIRECTORIES_MAX = 4096 };

const uint8_t signature[4] = {0x13, 0x5D, 0x65, 0x8C};

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

int is3_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return length >= 4 && memcmp(head, signature, 4) == 0 &&
           (size == SIZE_NOT_KNOWN || size >= HEADER);
}

// The header's tables lie inside the file.
int is3_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t header[HEADER];
    if (source_read_exactly(source, 0, header, sizeof header) != 0 ||
        memcmp(header, signature, 4) != 0)
        return 0;
    uint64_t size = source_size(source);
    return le32(header + 41) >= HEADER && le32(header + 41) < size &&
           le32(header + 51) >= HEADER && le32(header + 51) < size;
}

// Windows' code page 1252 as UTF-8: its letters past 0x7F.
const uint16_t windows_high[32] = {
    0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};

size_t to_utf8(const uint8_t *in, size_t length, char *out)
{
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = in[i] >= 0x80 && in[i] < 0xA0 ? windows_high[in[i] - 0x80] : in[i];
        if (c < 0x80) {
            out[used++] = (char)c;
        } else if (c < 0x800) {
            out[used++] = (char)(0xC0 | c >> 6);
            out[used++] = (char)(0x80 | (c & 0x3F));
        } else {
            out[used++] = (char)(0xE0 | c >> 12);
            out[used++] = (char)(0x80 | (c >> 6 & 0x3F));
            out[used++] = (char)(0x80 | (c & 0x3F));
        }
    }
    return used;
}

struct is3_file {
    uint32_t compressed_size;
    uint32_t data_offset;
};

struct is3_state {
    is3_file *files;
    uint32_t count;
};

int note_at(container *box, const char *what, uint64_t at)
{
    char text[96];
    snprintf(text, sizeof text, "%s à l'octet %llu", what, (unsigned long long)at);
    return container_note_damage(box, text);
}

struct directory_name {
    uint32_t at, length;  // in the names kept
};

int is3_open(container *box, const char **reason)
{
    is3_state *state = (is3_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    uint8_t header[HEADER];
    if (source_read_exactly(box->source, 0, header, sizeof header) != 0) {
        *reason = "en-tête illisible";
        return -1;
    }
    uint32_t file_count = le16(header + 12), directory_count = le16(header + 49);
    if (directory_count > DIRECTORIES_MAX) {
        *reason = "table des répertoires illisible";
        return -1;
    }
    // The directories' names, converted, one after the other.
    directory_name *directories =
        (directory_name *)calloc(directory_count + 1, sizeof *directories);
    char *names = (char *)malloc((size_t)directory_count * 3 * 256 + 1);
    state->files = (is3_file *)calloc(file_count + 1, sizeof *state->files);
    int result = -1;
    *reason = "mémoire insuffisante";
    if (directories == 0 || names == 0 || state->files == 0)
        goto done;
    {
        uint64_t at = le32(header + 41);
        uint32_t kept = 0;
        uint32_t known = 0;
        for (; known < directory_count; ++known) {
            uint8_t entry[DIRECTORY_ENTRY + 255];
            if (source_read_exactly(box->source, at, entry, DIRECTORY_ENTRY) != 0)
                break;
            uint32_t entry_size = le16(entry + 2), name_length = le16(entry + 4);
            if (entry_size < DIRECTORY_ENTRY || name_length > 255 ||
                name_length > entry_size - DIRECTORY_ENTRY ||
                source_read_exactly(box->source, at + DIRECTORY_ENTRY, entry + DIRECTORY_ENTRY,
                                    name_length) != 0)
                break;
            directories[known].at = kept;
            directories[known].length =
                (uint32_t)to_utf8(entry + DIRECTORY_ENTRY, name_length, names + kept);
            kept += directories[known].length;
            at += entry_size;
        }
        if (known < directory_count && note_at(box, "répertoire illisible", at) != 0)
            goto done;
        at = le32(header + 51);
        for (uint32_t i = 0; i < file_count; ++i) {
            uint8_t entry[FILE_ENTRY + 255];
            if (source_read_exactly(box->source, at, entry, FILE_ENTRY) != 0) {
                if (note_at(box, "entrée coupée", at) != 0)
                    goto done;
                break;
            }
            uint32_t entry_size = le16(entry + 23), name_length = entry[29];
            uint32_t directory = le16(entry + 1);
            if (entry_size < FILE_ENTRY + name_length ||
                source_read_exactly(box->source, at + FILE_ENTRY, entry + FILE_ENTRY,
                                    name_length) != 0 ||
                name_length == 0) {
                if (note_at(box, "entrée illisible", at) != 0)
                    goto done;
                break;
            }
            char path[3 * 256 + 1 + 3 * 255];
            size_t length = 0;
            if (directory < known && directories[directory].length > 0) {
                memcpy(path, names + directories[directory].at, directories[directory].length);
                length = directories[directory].length;
                path[length++] = '/';
            } else if (directory >= known && note_at(box, "répertoire inconnu", at) != 0) {
                goto done;
            }
            length += to_utf8(entry + FILE_ENTRY, name_length, path + length);
            is3_file &file = state->files[state->count];
            file.compressed_size = le32(entry + 7);
            file.data_offset = le32(entry + 11);
            if (container_add_member(box, path, length, 0, le32(entry + 3), state->count) != 0)
                goto done;
            ++state->count;
            at += entry_size;
        }
        result = 0;
    }
done:
    free(directories);
    free(names);
    return result;
}

byte_source *is3_open_member(container *box, const container_member *member, const char **reason)
{
    is3_state *state = (is3_state *)box->state;
    const is3_file &file = state->files[member->index];
    if ((uint64_t)file.data_offset + file.compressed_size > source_size(box->source)) {
        *reason = "membre coupé (archive endommagée)";
        return 0;
    }
    byte_source *raw = slice_source(box->source, file.data_offset, file.compressed_size, 0);
    if (raw == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    return dcl_member_stream(raw, member->size, reason);
}

void is3_close(container *box)
{
    is3_state *state = (is3_state *)box->state;
    if (state != 0)
        free(state->files);
    free(state);
    box->state = 0;
}

}  // namespace

const container_format installshield_format = {
    "InstallShield", is3_plausible, is3_recognise, is3_open, is3_open_member, 0, is3_close,
};
