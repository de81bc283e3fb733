// squeeze.cpp: CP/M's single compressed files, as a container of one
// member: squeezed files (?Q?, Greenlaw's SQ, decoded by ARC's squeeze
// decoder: ARC's method 4 came from it), and crunched (?Z?) and
// LZH-crunched (?Y?) files, recognised and told as not read.
//
// A squeezed file: 76 FF, the 16-bit sum of the original bytes, the
// original name ended by a zero, then the tree and the bits of ARC's method
// 4 (its runs of 0x90 included) up to the end code. A crunched file begins
// 76 FE, an LZH-crunched one 76 FD, each followed by the name.
#include <stdlib.h>
#include <string.h>

#include "../arc/arc.h"
#include "../container.h"

namespace {

enum { NAME_MAX = 64 };

long bytes_read(void *context, uint64_t offset, uint8_t *buffer, size_t length)
{
    return source_read_at((byte_source *)context, offset, buffer, length);
}

// Where the name ends (its zero), when it is printable and short: else 0.
size_t name_end(const uint8_t *head, size_t length)
{
    for (size_t i = 4; i < length && i < 4 + NAME_MAX; ++i) {
        if (head[i] == 0)
            return i > 4 ? i : 0;
        if (head[i] < 0x20 || head[i] == 0x7F)
            return 0;
    }
    return 0;
}

int squeezed_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 8 && head[0] == 0x76 && head[1] == 0xFF && name_end(head, length) != 0;
}

struct squeezed {
    ByteSource bytes;
    ArcMember member;  // method 4 from the tree on; its size as decoded
};

// The stream over the tree and bits, ending at the end code.
int start(ArcStream *stream, const squeezed *file)
{
    if (arc_stream_open(stream, &file->bytes, &file->member) != ARC_OK)
        return -1;
    arc_stream_open_ended(stream);
    return 0;
}

int read_header(byte_source *source, squeezed *file, uint16_t *sum, const char **name,
                size_t *name_length, uint8_t *head, size_t head_size)
{
    long got = source_read_at(source, 0, head, head_size);
    size_t end = got > 0 ? name_end(head, (size_t)got) : 0;
    if (end == 0 || head[0] != 0x76 || head[1] != 0xFF)
        return -1;
    *sum = (uint16_t)(head[2] | head[3] << 8);
    *name = (const char *)head + 4;
    *name_length = end - 4;
    file->bytes = ByteSource{source, bytes_read, source_size(source)};
    memset(&file->member, 0, sizeof file->member);
    file->member.method = 4;
    file->member.data_offset = end + 1;
    uint64_t rest = source_size(source) - (end + 1);
    file->member.compressed_size = rest > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)rest;
    file->member.original_size = 0xFFFFFFFFu;
    file->member.status = ARC_OK;
    return 0;
}

int squeezed_recognise(byte_source *source, const uint8_t *, size_t)
{
    squeezed file;
    uint16_t sum;
    const char *name;
    size_t length;
    uint8_t head[4 + NAME_MAX + 1];
    if (read_header(source, &file, &sum, &name, &length, head, sizeof head) != 0)
        return 0;
    // The tree must be one: ARC's decoder reads it at the start.
    ArcStream *stream = (ArcStream *)malloc(sizeof *stream);
    int found = stream != 0 && start(stream, &file) == 0;
    free(stream);
    return found;
}

int squeezed_open(container *box, const char **reason)
{
    squeezed *file = (squeezed *)calloc(1, sizeof *file);
    ArcStream *stream = (ArcStream *)malloc(sizeof *stream);
    uint16_t sum;
    const char *name;
    size_t length;
    uint8_t head[4 + NAME_MAX + 1];
    box->state = file;
    if (file == 0 || stream == 0) {
        free(stream);
        *reason = "mémoire insuffisante";
        return -1;
    }
    if (read_header(box->source, file, &sum, &name, &length, head, sizeof head) != 0 ||
        start(stream, file) != 0) {
        free(stream);
        *reason = "en-tête illisible";
        return -1;
    }
    // The header tells no size: the file is decoded once, counted and
    // summed, here.
    uint64_t size = 0;
    uint16_t total = 0;
    uint8_t block[4096];
    long got;
    while ((got = arc_stream_read(stream, block, sizeof block)) > 0) {
        for (long i = 0; i < got; ++i)
            total = (uint16_t)(total + block[i]);
        size += (uint64_t)got;
    }
    free(stream);
    const char *damage = got < 0 ? "données compressées endommagées"
                         : total != sum ? "somme de contrôle fausse" : 0;
    if (damage != 0 && container_note_damage(box, damage) != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    file->member.original_size = (uint32_t)(size > 0xFFFFFFFEu ? 0xFFFFFFFEu : size);
    if (container_add_cp437_member(box, name, length, 0, size, 0) != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    return 0;
}

struct reading {
    const squeezed *file;
    ArcStream stream;
};

long reading_read(void *opaque, uint8_t *buffer, size_t length)
{
    return arc_stream_read(&((reading *)opaque)->stream, buffer, length);
}

int reading_restart(void *opaque)
{
    reading *read = (reading *)opaque;
    return start(&read->stream, read->file);
}

void reading_close(void *opaque) { free(opaque); }

const member_stream_type reading_type = {reading_read, reading_restart, reading_close};

byte_source *squeezed_open_member(container *box, const container_member *member,
                                  const char **reason)
{
    reading *read = (reading *)malloc(sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->file = (const squeezed *)box->state;
    if (start(&read->stream, read->file) != 0) {
        free(read);
        *reason = "données compressées endommagées";
        return 0;
    }
    byte_source *source = stream_source(&reading_type, read, member->size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void squeezed_close(container *box)
{
    free(box->state);
    box->state = 0;
}

// ---- Crunched files: told, not read -------------------------------------------

int crunched_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 8 && head[0] == 0x76 && (head[1] == 0xFE || head[1] == 0xFD) &&
           name_end(head, length) != 0;
}

int crunched_recognise(byte_source *, const uint8_t *, size_t) { return 1; }

int crunched_open(container *, const char **reason)
{
    *reason = "format non lu : fichier comprimé par CRUNCH (CP/M)";
    return -1;
}

byte_source *crunched_open_member(container *, const container_member *, const char **reason)
{
    *reason = "format non lu";
    return 0;
}

void crunched_close(container *) {}

}  // namespace

const container_format squeezed_format = {
    "SQ", squeezed_plausible, squeezed_recognise, squeezed_open, squeezed_open_member, 0,
    squeezed_close,
};
const container_format crunched_format = {
    "CRUNCH", crunched_plausible, crunched_recognise, crunched_open, crunched_open_member, 0,
    crunched_close,
};
