// arj_arc.cpp: ARJ and ARC archives, read by their hand-written readers
// (arj/, arc/), as containers: the readers' byte source over ours, their
// members listed, each member a stream decoded forward.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arc/arc.h"
#include "arj/arj.h"
#include "container.h"

namespace {

long bytes_read(void *context, uint64_t offset, uint8_t *buffer, size_t length)
{
    return source_read_at((byte_source *)context, offset, buffer, length);
}

ByteSource bytes_of(byte_source *source)
{
    return ByteSource{source, bytes_read, source_size(source)};
}

// What a reader met where its listing stopped, told here the same way for
// ARJ and ARC.
struct damage_met {
    const char *format;  // "ARJ", "ARC"
    uint64_t where;      // the header's offset
    int unread;          // the source could not be read there
    int partial;         // a member whose data the source's end cuts
    int header_cut;      // a header that the source's end cuts
    const char *fault;   // what was wrong with a damaged header
    uint64_t resumed;    // where the next sound header was found; UINT64_MAX for none
    int exhausted;       // the search gave up on too many false headers
};

// Notes `met`: 1 when the listing goes on at met.resumed, 0 when it ends,
// -1 when no memory is left.
int tell_past_damage(container *box, const damage_met &met)
{
    char what[96];
    int found = met.resumed != UINT64_MAX;
    uint64_t resumed = found ? met.resumed : DAMAGE_NOT_RESUMED;
    const char *why = 0;
    if (!found && met.exhausted) {
        snprintf(what, sizeof what, "recherche d'en-têtes %s arrêtée : trop de faux en-têtes",
                 met.format);
        return container_note_damage(box, what) == 0 ? 0 : -1;
    }
    if (met.unread) {
        snprintf(what, sizeof what, "lecture impossible");
        resumed = DAMAGE_AT_END;
        found = 0;
    } else if (met.partial && !found) {
        snprintf(what, sizeof what, "archive %s tronquée dans les données du membre", met.format);
        resumed = DAMAGE_AT_END;
    } else if (met.partial) {
        snprintf(what, sizeof what, "taille compressée au-delà de la fin de l'archive pour le membre");
    } else if (met.header_cut && !found) {
        snprintf(what, sizeof what, "archive %s tronquée dans l'en-tête", met.format);
        resumed = DAMAGE_AT_END;
    } else {
        snprintf(what, sizeof what, "en-tête %s endommagé", met.format);
        why = met.fault ? met.fault : met.header_cut ? "longueur au-delà de la fin de l'archive" : 0;
    }
    if (container_note_damage_at(box, what, met.where, why, resumed) != 0)
        return -1;
    return found;
}

// ---- ARJ --------------------------------------------------------------------

int arj_is_header(const uint8_t *p) { return p[0] == 0x60 && p[1] == 0xEA; }

int arj_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return (length >= 2 && arj_is_header(head)) || program_with_overlay(head, length, size);
}

int arj_recognise_source(byte_source *source, const uint8_t *head, size_t length)
{
    // A program is one only when an ARJ header lies just after its image,
    // so that an ordinary program costs one small read.
    if (!arj_is_header(head)) {
        uint8_t mark[2];
        if (!program_with_overlay(head, length, source_size(source)))
            return 0;
        uint64_t at = program_image_end(head);
        if (source_read_exactly(source, at, mark, sizeof mark) != 0 || !arj_is_header(mark))
            return 0;
    }
    ByteSource bytes = bytes_of(source);
    ArjArchive *archive = (ArjArchive *)malloc(sizeof *archive);
    int found = archive != 0 && (arj_open(archive, &bytes) == ARJ_OK ||
                                 (arj_is_header(head) && arj_open_damaged(archive, &bytes)));
    free(archive);
    return found;
}

// What a member's stream needs of its header, without its long name.
struct arj_entry {
    uint8_t type, method, flags, host;
    int directory;
    uint32_t dos_time, compressed_size, original_size, crc32;
    uint64_t header_offset, data_offset;
    int status;
    int cut;
};

struct arj_state {
    ByteSource bytes;
    arj_entry *entries;
    ArjArchive archive;
    ArjMember member;  // the one being listed or opened
};

// Adds the member arj_next filled to the box's table: 0, or -1 when no
// memory is left.
int arj_add(container *box, arj_state *state, uint32_t index, uint32_t *capacity)
{
    if (index == *capacity) {
        *capacity = *capacity ? *capacity * 2 : 64;
        arj_entry *grown = (arj_entry *)realloc(state->entries, *capacity * sizeof *grown);
        if (grown == 0)
            return -1;
        state->entries = grown;
    }
    const ArjMember &m = state->member;
    state->entries[index] = arj_entry{m.type, m.method, m.flags, m.host, m.directory,
                                      m.dos_time, m.compressed_size, m.original_size,
                                      m.crc32, m.header_offset, m.data_offset, m.status, m.cut};
    return container_add_cp437_member(box, m.name, m.name_length, m.directory, m.original_size,
                                      index);
}

int arj_open_box(container *box, const char **reason)
{
    arj_state *state = (arj_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->bytes = bytes_of(box->source);
    int result = arj_open(&state->archive, &state->bytes);
    if (result != ARJ_OK) {
        uint8_t id[2];
        // A damaged main header: the members are found by their own headers.
        if (source_read_exactly(box->source, 0, id, 2) != 0 || !arj_is_header(id) ||
            !arj_open_damaged(&state->archive, &state->bytes)) {
            *reason = arj_status_text(result);
            return -1;
        }
    }
    uint32_t capacity = 0;
    uint32_t index = 0;
    for (;;) {
        int status = ARJ_OK;
        int next = arj_next(&state->archive, &state->member, &status);
        if (next == 0)
            break;
        if (next > 0 || state->archive.partial) {
            if (arj_add(box, state, index++, &capacity) != 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
        }
        if (next > 0)
            continue;
        ArjArchive &a = state->archive;
        // Past a cut member, from its data on: its size may be what lies.
        uint64_t from = a.partial ? state->member.data_offset : a.damage_at + 1;
        uint64_t resumed = status == ARJ_ERROR_READ ? UINT64_MAX : arj_resume(&a, from);
        int goes_on = tell_past_damage(
            box, damage_met{"ARJ", a.damage_at, status == ARJ_ERROR_READ, a.partial,
                            status == ARJ_ERROR_TRUNCATED, a.fault, resumed, a.exhausted});
        if (goes_on < 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        if (goes_on == 0)
            break;
    }
    return 0;
}

struct arj_reading {
    const ByteSource *bytes;
    ArjMember member;
    ArjStream stream;
};

long arj_member_read(void *opaque, uint8_t *buffer, size_t length)
{
    arj_reading *read = (arj_reading *)opaque;
    return arj_stream_read(&read->stream, buffer, length);
}

int arj_member_restart(void *opaque)
{
    arj_reading *read = (arj_reading *)opaque;
    return arj_stream_open(&read->stream, read->bytes, &read->member) == ARJ_OK ? 0 : -1;
}

void arj_member_close(void *opaque) { free(opaque); }

const member_stream_type arj_member_type = {arj_member_read, arj_member_restart,
                                            arj_member_close};

byte_source *arj_open_member(container *box, const container_member *entry, const char **reason)
{
    arj_state *state = (arj_state *)box->state;
    const arj_entry &e = state->entries[entry->index];
    arj_reading *read = (arj_reading *)calloc(1, sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->bytes = &state->bytes;
    ArjMember &m = read->member;
    m.type = e.type;
    m.method = e.method;
    m.flags = e.flags;
    m.host = e.host;
    m.directory = e.directory;
    m.dos_time = e.dos_time;
    m.compressed_size = e.compressed_size;
    m.original_size = e.original_size;
    m.crc32 = e.crc32;
    m.header_offset = e.header_offset;
    m.data_offset = e.data_offset;
    m.status = e.status;
    m.cut = e.cut;
    int result = arj_stream_open(&read->stream, read->bytes, &m);
    if (result != ARJ_OK) {
        *reason = arj_status_text(result);
        free(read);
        return 0;
    }
    byte_source *source = stream_source(&arj_member_type, read, e.original_size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void arj_close_box(container *box)
{
    arj_state *state = (arj_state *)box->state;
    if (state != 0)
        free(state->entries);
    free(state);
    box->state = 0;
}

// ---- ARC --------------------------------------------------------------------

int arc_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    return length >= 2 && head[0] == 0x1A &&
           (arc_recognise(head, length, size) || arc_looks_like(head, length));
}

int arc_recognise_source(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[ARC_RECOGNISE_BYTES];
    long got = source_read_at(source, 0, head, sizeof head);
    ByteSource bytes = bytes_of(source);
    ArcArchive archive;
    if (got <= 0)
        return 0;
    if (arc_recognise(head, (size_t)got, source_size(source)) && arc_open(&archive, &bytes) == ARC_OK)
        return 1;
    return arc_looks_like(head, (size_t)got) && arc_open_damaged(&archive, &bytes);
}

struct arc_state {
    ByteSource bytes;
    ArcMember *members;
};

int arc_open_box(container *box, const char **reason)
{
    arc_state *state = (arc_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->bytes = bytes_of(box->source);
    ArcArchive archive;
    int result = arc_open(&archive, &state->bytes);
    // A damaged first header: the members are found by their own marks.
    if (result != ARC_OK && !arc_open_damaged(&archive, &state->bytes)) {
        *reason = arc_status_text(result);
        return -1;
    }
    uint32_t capacity = 0;
    for (uint32_t index = 0;;) {
        if (index == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            ArcMember *grown = (ArcMember *)realloc(state->members, capacity * sizeof *grown);
            if (grown == 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
            state->members = grown;
        }
        ArcMember &member = state->members[index];
        int status = ARC_OK;
        int next = arc_next(&archive, &member, &status);
        if (next == 0)
            break;
        if (next > 0 || archive.partial) {
            if (container_add_cp437_member(box, member.name, member.name_length, 0,
                                           member.original_size, index) != 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
            ++index;
        }
        if (next > 0)
            continue;
        uint64_t from = archive.partial ? member.data_offset : archive.damage_at + 1;
        uint64_t resumed = status == ARC_ERROR_READ ? UINT64_MAX : arc_resume(&archive, from);
        int goes_on = tell_past_damage(
            box, damage_met{"ARC", archive.damage_at, status == ARC_ERROR_READ, archive.partial,
                            status == ARC_ERROR_TRUNCATED, archive.fault, resumed,
                            archive.exhausted});
        if (goes_on < 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        if (goes_on == 0)
            break;
    }
    return 0;
}

struct arc_reading {
    const ByteSource *bytes;
    const ArcMember *member;
    ArcStream stream;
};

long arc_member_read(void *opaque, uint8_t *buffer, size_t length)
{
    arc_reading *read = (arc_reading *)opaque;
    return arc_stream_read(&read->stream, buffer, length);
}

int arc_member_restart(void *opaque)
{
    arc_reading *read = (arc_reading *)opaque;
    return arc_stream_open(&read->stream, read->bytes, read->member) == ARC_OK ? 0 : -1;
}

void arc_member_close(void *opaque) { free(opaque); }

const member_stream_type arc_member_type = {arc_member_read, arc_member_restart,
                                            arc_member_close};

byte_source *arc_open_member(container *box, const container_member *entry, const char **reason)
{
    arc_state *state = (arc_state *)box->state;
    arc_reading *read = (arc_reading *)calloc(1, sizeof *read);
    if (read == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    read->bytes = &state->bytes;
    read->member = &state->members[entry->index];
    int result = arc_stream_open(&read->stream, read->bytes, read->member);
    if (result != ARC_OK) {
        *reason = arc_status_text(result);
        free(read);
        return 0;
    }
    byte_source *source = stream_source(&arc_member_type, read, read->member->original_size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void arc_close_box(container *box)
{
    arc_state *state = (arc_state *)box->state;
    if (state != 0)
        free(state->members);
    free(state);
    box->state = 0;
}

}  // namespace

const container_format arj_format = {
    "ARJ", arj_plausible, arj_recognise_source, arj_open_box, arj_open_member, 0, arj_close_box,
};
const container_format arc_format = {
    "ARC", arc_plausible, arc_recognise_source, arc_open_box, arc_open_member, 0, arc_close_box,
};
