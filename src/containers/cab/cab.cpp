// cab.cpp: Microsoft cabinets (CAB) through libmspack: folders stored, in
// MSZIP, Quantum and LZX. The one CAB reader of the program.
//
// A cabinet: "MSCF", a header (the cabinet's size, the first file entry's
// offset, version 1.3, the counts of folders and files, the flags of a set
// of cabinets), the folders (where each one's data blocks begin, their
// count, the method and its window: bits 8 to 12 of the method's word),
// then the file entries (length, offset in the folder's decoded bytes,
// folder, date, attributes, name ended by a zero; in UTF-8 when the
// attributes say so, else in the DOS code page).
//
// A folder decodes forward: libmspack keeps a folder's decoding from one
// file to the next in stored order, so the members are read in that order
// at the cost of one pass; a file read again, or an earlier one, starts
// its folder again.
#include <stdlib.h>
#include <string.h>

#include "../container.h"
#include "../mspack_io.h"

namespace {

enum { CAB_HEADER = 36, WINDOW_BITS_BUDGET = 21 };

struct cabinet {
    mspack_io io;
    mspack_input input;
    mscab_decompressor *decoder;
    mscabd_cabinet *cab;
    mscabd_file **files;  // by member index
};

void release(cabinet *state)
{
    if (state->decoder) {
        if (state->cab)
            state->decoder->close(state->decoder, state->cab);
        mspack_destroy_cab_decompressor(state->decoder);
    }
    free(state->files);
    free(state);
}

int cab_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return length >= 8 && memcmp(head, "MSCF\0\0\0\0", 8) == 0 &&
           (size == SIZE_NOT_KNOWN || size >= CAB_HEADER);
}

// The header's own fields: version 1 and a cabinet no shorter than its
// header. What follows is libmspack's to judge; a cabinet damaged there is
// still one, told as damaged.
int cab_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t header[CAB_HEADER];
    if (source_read_exactly(source, 0, header, sizeof header) != 0)
        return 0;
    uint32_t cabinet_size = (uint32_t)header[8] | (uint32_t)header[9] << 8 |
                            (uint32_t)header[10] << 16 | (uint32_t)header[11] << 24;
    uint32_t first_file = (uint32_t)header[16] | (uint32_t)header[17] << 8 |
                          (uint32_t)header[18] << 16 | (uint32_t)header[19] << 24;
    return header[25] == 1 && cabinet_size >= CAB_HEADER && first_file >= CAB_HEADER &&
           first_file < cabinet_size;
}

int cab_open(container *box, const char **reason)
{
    cabinet *state = (cabinet *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    mspack_io_init(&state->io);
    state->input.source = box->source;
    state->decoder = mspack_create_cab_decompressor(&state->io.system);
    if (state->decoder == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    const char *name = (const char *)&state->input;
    state->cab = state->decoder->open(state->decoder, name);
    if (state->cab == 0) {
        int error = state->decoder->last_error(state->decoder);
        // Damaged: what libmspack's salvage mode still finds is listed.
        state->decoder->set_param(state->decoder, MSCABD_PARAM_SALVAGE, 1);
        state->cab = state->decoder->open(state->decoder, name);
        if (state->cab == 0) {
            *reason = mspack_error_text(error);
            return -1;
        }
        if (container_note_damage(box, "en-têtes endommagés") != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    if ((state->cab->flags & (MSCAB_HDR_PREVCAB | MSCAB_HDR_NEXTCAB)) != 0 &&
        container_note_damage(box, "cabinet d'un ensemble de plusieurs : les fichiers à "
                                   "cheval sur un autre cabinet ne sont pas lus") != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    uint32_t count = 0, capacity = 0;
    for (mscabd_file *file = state->cab->files; file != 0; file = file->next, ++count) {
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            mscabd_file **grown =
                (mscabd_file **)realloc(state->files, capacity * sizeof *grown);
            if (grown == 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
            state->files = grown;
        }
        state->files[count] = file;
        size_t length = strlen(file->filename);
        int added = file->attribs & MSCAB_ATTRIB_UTF_NAME
                        ? container_add_member(box, file->filename, length, 0, file->length, count)
                        : container_add_cp437_member(box, file->filename, length, 0,
                                                     file->length, count);
        if (added != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    return 0;
}

struct reading {
    cabinet *state;
    mscabd_file *file;
};

int extract(void *opaque, const char *sink)
{
    reading *read = (reading *)opaque;
    return read->state->decoder->extract(read->state->decoder, read->file, sink);
}

byte_source *cab_open_member(container *box, const container_member *member,
                             const char **reason)
{
    cabinet *state = (cabinet *)box->state;
    mscabd_file *file = state->files[member->index];
    int method = file->folder ? MSCABD_COMP_METHOD(file->folder->comp_type) : -1;
    int window = file->folder ? MSCABD_COMP_LEVEL(file->folder->comp_type) : 0;
    if ((method == MSCAB_COMP_QUANTUM || method == MSCAB_COMP_LZX) && window > WINDOW_BITS_BUDGET) {
        *reason = "fenêtre de décompression déclarée au-delà de 2 Mio";
        return 0;
    }
    reading *read = (reading *)malloc(sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->state = state;
    read->file = file;
    // Never cut short: the folder's decoding goes on to the next member.
    return mspack_member_source(extract, read, free, 0, file->length, reason);
}

void cab_close(container *box)
{
    if (box->state)
        release((cabinet *)box->state);
    box->state = 0;
}

}  // namespace

const container_format cab_format = {
    "CAB", cab_plausible, cab_recognise, cab_open, cab_open_member, 0, cab_close,
};
