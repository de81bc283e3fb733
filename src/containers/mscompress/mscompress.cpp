// mscompress.cpp: single files compressed by Microsoft's COMPRESS, read
// through libmspack: SZDD (MS-DOS 5 and 6, Windows 3.x install disks:
// SETUP.EX_, the name's last letter kept in the header; also QBasic's
// variant) and KWAJ (stored, XOR, SZDD's LZSS, LZ with Huffman codes,
// MSZIP). Each is a container of one member.
//
// SZDD: "SZDD" 88 F0 27 33, the method 'A', the replaced letter, the
// length (32 bits, little-endian), then LZSS data. KWAJ: "KWAJ" 88 F0 27
// D1, the method and the data's offset (16 bits each), the flags of the
// optional headers (length, name, extension, text) that follow.
#include <stdlib.h>
#include <string.h>

#include "../container.h"
#include "../mspack_io.h"
#include "../../platform/image/cp437.h"

namespace {

enum { SZDD_HEADER = 14, QBASIC_HEADER = 12, KWAJ_HEADER = 14 };

const uint8_t szdd_magic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
const uint8_t qbasic_magic[8] = {'S', 'Z', ' ', 0x88, 0xF0, 0x27, 0x33, 0xD1};
const uint8_t kwaj_magic[8] = {'K', 'W', 'A', 'J', 0x88, 0xF0, 0x27, 0xD1};

int starts(const uint8_t *head, size_t length, const uint8_t *magic)
{
    return length >= 8 && memcmp(head, magic, 8) == 0;
}

struct compressed_file {
    mspack_io io;
    mspack_input input;
    int kwaj;
    msszdd_decompressor *szdd;
    msszddd_header *szdd_header;
    mskwaj_decompressor *kwaj_decoder;
    mskwajd_header *kwaj_header;
};

void release(compressed_file *file)
{
    if (file->szdd) {
        if (file->szdd_header)
            file->szdd->close(file->szdd, file->szdd_header);
        mspack_destroy_szdd_decompressor(file->szdd);
    }
    if (file->kwaj_decoder) {
        if (file->kwaj_header)
            file->kwaj_decoder->close(file->kwaj_decoder, file->kwaj_header);
        mspack_destroy_kwaj_decompressor(file->kwaj_decoder);
    }
    free(file);
}

// The file's header read by libmspack: 0, or libmspack's error.
int start(compressed_file *file, byte_source *source, int kwaj)
{
    mspack_io_init(&file->io);
    file->input.source = source;
    file->kwaj = kwaj;
    const char *name = (const char *)&file->input;
    if (kwaj) {
        file->kwaj_decoder = mspack_create_kwaj_decompressor(&file->io.system);
        if (file->kwaj_decoder == 0)
            return MSPACK_ERR_NOMEMORY;
        file->kwaj_header = file->kwaj_decoder->open(file->kwaj_decoder, name);
        return file->kwaj_header ? MSPACK_ERR_OK : file->kwaj_decoder->last_error(file->kwaj_decoder);
    }
    file->szdd = mspack_create_szdd_decompressor(&file->io.system);
    if (file->szdd == 0)
        return MSPACK_ERR_NOMEMORY;
    file->szdd_header = file->szdd->open(file->szdd, name);
    return file->szdd_header ? MSPACK_ERR_OK : file->szdd->last_error(file->szdd);
}

int extract(void *state, const char *sink)
{
    compressed_file *file = (compressed_file *)state;
    if (file->kwaj)
        return file->kwaj_decoder->extract(file->kwaj_decoder, file->kwaj_header, sink);
    return file->szdd->extract(file->szdd, file->szdd_header, sink);
}

int szdd_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return (starts(head, length, szdd_magic) && size >= SZDD_HEADER) ||
           (starts(head, length, qbasic_magic) && size >= QBASIC_HEADER);
}

int kwaj_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return starts(head, length, kwaj_magic) && size >= KWAJ_HEADER;
}

int recognise_as(byte_source *source, int kwaj)
{
    compressed_file *file = (compressed_file *)calloc(1, sizeof *file);
    int found = file != 0 && start(file, source, kwaj) == MSPACK_ERR_OK;
    if (file)
        release(file);
    return found;
}

int szdd_recognise(byte_source *source, const uint8_t *, size_t)
{
    return recognise_as(source, 0);
}

int kwaj_recognise(byte_source *source, const uint8_t *, size_t)
{
    return recognise_as(source, 1);
}

// The last name of the file's path, as the walk lists it; null when unknown.
const char *file_name_of(const container *box, size_t *length)
{
    const char *name = box->file_name;
    size_t at = box->file_name_length;
    if (name == 0 || at == 0)
        return 0;
    while (at > 0 && name[at - 1] != '/' && name[at - 1] != '\\')
        --at;
    *length = box->file_name_length - at;
    return *length > 0 ? name + at : 0;
}

// The member's name: the file's own, its final '_' given back the letter
// that SZDD keeps (in code page 437), or the name KWAJ stores.
int add_the_member(container *box, compressed_file *file, uint64_t size)
{
    if (file->kwaj && file->kwaj_header->filename != 0 && file->kwaj_header->filename[0] != 0) {
        const char *stored = file->kwaj_header->filename;
        return container_add_cp437_member(box, stored, strlen(stored), 0, size, 0);
    }
    size_t length = 0;
    const char *name = file_name_of(box, &length);
    if (name == 0) {
        name = "?";
        length = 1;
    }
    char restored[1024 + 4];
    if (length > 1024)
        return container_add_member(box, name, length, 0, size, 0);
    memcpy(restored, name, length);
    char missing = file->kwaj ? 0 : file->szdd_header->missing_char;
    if (missing != 0 && restored[length - 1] == '_')
        length = length - 1 + cp437_to_utf8((uint8_t)missing, restored + length - 1);
    return container_add_member(box, restored, length, 0, size, 0);
}

int open_as(container *box, int kwaj, const char **reason)
{
    compressed_file *file = (compressed_file *)calloc(1, sizeof *file);
    if (file == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = file;
    int error = start(file, box->source, kwaj);
    if (error != MSPACK_ERR_OK) {
        *reason = mspack_error_text(error);
        return -1;
    }
    uint64_t size;
    if (kwaj && !(file->kwaj_header->headers & MSKWAJ_HDR_HASLENGTH)) {
        error = mspack_measure(extract, file, &size);
        if (error != MSPACK_ERR_OK &&
            container_note_damage(box, "données compressées endommagées") != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
    } else {
        size = (uint64_t)(kwaj ? file->kwaj_header->length : file->szdd_header->length);
    }
    if (add_the_member(box, file, size) != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    return 0;
}

int szdd_open(container *box, const char **reason) { return open_as(box, 0, reason); }
int kwaj_open(container *box, const char **reason) { return open_as(box, 1, reason); }

byte_source *open_member(container *box, const container_member *member, const char **reason)
{
    // The one member is read by the container's own decompressor: its
    // extractions start from the file's first byte each time.
    return mspack_member_source(extract, box->state, 0, 1, member->size, reason);
}

void close_file(container *box)
{
    if (box->state)
        release((compressed_file *)box->state);
    box->state = 0;
}

}  // namespace

const container_format szdd_format = {
    "SZDD", szdd_plausible, szdd_recognise, szdd_open, open_member, 0, close_file,
};
const container_format kwaj_format = {
    "KWAJ", kwaj_plausible, kwaj_recognise, kwaj_open, open_member, 0, close_file,
};
