// zip.cpp: ZIP archives through libzip: PKZIP's from the DOS years, ZIP64,
// behind a program stub (self-extractors), split and spanned ones told.
//
// The central directory is also read here, before libzip, for what libzip
// does not say: where each member's bytes lie (members that overlap make an
// archive that holds itself, refused), the volumes of a split archive, the
// bytes a stub put before an archive whose offsets ignore it, and the
// general-purpose flags that the legacy methods need.
#include <stdlib.h>
#include <string.h>
#include <zip.h>

#include "../container.h"
#include "methods.h"
#include "rewrite.h"

namespace {

enum {
    LOCAL_SIZE = 30,
    CENTRAL_SIZE = 46,
    END_SIZE = 22,
    LOCATOR_SIZE = 20,
    END64_SIZE = 56,
    TAIL = END_SIZE + 0xFFFF,  // the end record and the longest comment
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

int signature(const uint8_t *p, uint8_t third, uint8_t fourth)
{
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// A local header that a ZIP writer could have written: a known method, a
// version its writer could need, a name that fits.
int sane_local_header(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < LOCAL_SIZE || !signature(head, 3, 4))
        return 0;
    uint16_t version = le16(head + 4);
    uint16_t method = le16(head + 8);
    uint16_t name_length = le16(head + 26);
    return (version & 0xFF) <= 63 && (method <= 20 || (method >= 93 && method <= 99)) &&
           name_length > 0 && LOCAL_SIZE + (uint64_t)name_length <= size;
}

struct end_record {
    uint64_t at;         // where the end record lies
    uint64_t entries;
    uint64_t directory_size;
    uint64_t directory_offset;  // as stored
    int split;           // the archive is spread over several volumes
    int zip64;
};

// Finds the end of central directory record in the last bytes of `source`:
// `tail` bytes are looked at. 0, or -1.
int find_end(byte_source *source, size_t tail, end_record *end)
{
    uint64_t size = source_size(source);
    if (size < END_SIZE)
        return -1;
    size_t length = size < tail ? (size_t)size : tail;
    uint8_t *bytes = (uint8_t *)malloc(length);
    if (bytes == 0 || source_read_exactly(source, size - length, bytes, length) != 0) {
        free(bytes);
        return -1;
    }
    int found = -1;
    for (size_t i = length - END_SIZE + 1; i-- > 0;) {
        const uint8_t *p = bytes + i;
        // The comment must reach exactly to the end of the file.
        if (!signature(p, 5, 6) || i + END_SIZE + le16(p + 20) != length)
            continue;
        end->at = size - length + i;
        end->split = le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != le16(p + 10);
        end->entries = le16(p + 10);
        end->directory_size = le32(p + 12);
        end->directory_offset = le32(p + 16);
        end->zip64 = 0;
        found = 0;
        if (i >= LOCATOR_SIZE && signature(p - LOCATOR_SIZE, 6, 7)) {
            const uint8_t *locator = p - LOCATOR_SIZE;
            uint8_t record[END64_SIZE];
            uint64_t at = le64(locator + 8);
            if (le32(locator + 16) > 1 || le32(locator + 4) != 0)
                end->split = 1;
            // The record lies just before the locator; a stub before the
            // archive moves it from where its offset says.
            uint64_t expected = end->at - LOCATOR_SIZE - END64_SIZE;
            if (end->at >= LOCATOR_SIZE + END64_SIZE &&
                source_read_exactly(source, expected, record, END64_SIZE) == 0 &&
                signature(record, 6, 6)) {
                (void)at;
                end->zip64 = 1;
                end->split |= le32(record + 16) != 0 || le32(record + 20) != 0;
                end->entries = le64(record + 32);
                end->directory_size = le64(record + 40);
                end->directory_offset = le64(record + 48);
                end->at = expected;  // the central directory ends here
            }
        }
        break;
    }
    free(bytes);
    return found;
}

// ---- The central directory, read in pieces ---------------------------------

struct reader {
    byte_source *source;
    uint64_t next;      // where the next piece is read
    uint64_t end;       // where the directory ends
    uint8_t buffer[65536];
    size_t length;
    size_t position;
};

// `length` bytes of the directory, kept in the buffer until the next call;
// null when the directory ends before.
const uint8_t *take(reader *in, size_t length)
{
    if (in->length - in->position < length) {
        size_t left = in->length - in->position;
        memmove(in->buffer, in->buffer + in->position, left);
        in->length = left;
        in->position = 0;
        uint64_t want = in->end - in->next;
        size_t room = sizeof in->buffer - left;
        size_t piece = want < room ? (size_t)want : room;
        if (piece > 0 && source_read_exactly(in->source, in->next, in->buffer + left, piece) != 0)
            return 0;
        in->next += piece;
        in->length += piece;
        if (in->length < length)
            return 0;
    }
    const uint8_t *at = in->buffer + in->position;
    in->position += length;
    return at;
}

struct placed {
    uint64_t start;
    uint64_t end;
};

int by_start(const void *a, const void *b)
{
    const placed *x = (const placed *)a;
    const placed *y = (const placed *)b;
    return x->start < y->start ? -1 : x->start > y->start;
}

struct zip_state {
    zip_t *archive;
    byte_source *view;     // the source libzip reads: the archive without a stub's bytes
    uint64_t position;     // libzip's position in it
    zip_error_t error;
    uint16_t *flags;       // each entry's general-purpose flags
    uint64_t entries;
    uint32_t *removed;     // entries removed from the host file since it was
    uint32_t removed_count;  // listed, in the order removed
};

// Reads the central directory: each entry's flags into state->flags, its
// data's place checked against every other's. Null, or why not.
const char *read_directory(byte_source *source, const end_record &end, uint64_t shift,
                           zip_state *state)
{
    if (end.entries > 0x7FFFFFFF / sizeof(placed))
        return "répertoire central trop grand";
    reader *in = (reader *)malloc(sizeof *in);
    placed *places = (placed *)malloc((size_t)(end.entries ? end.entries : 1) * sizeof *places);
    state->flags = (uint16_t *)malloc((size_t)(end.entries ? end.entries : 1) * sizeof(uint16_t));
    const char *problem = 0;
    if (in == 0 || places == 0 || state->flags == 0)
        problem = "mémoire insuffisante";
    uint64_t count = 0;
    if (problem == 0) {
        in->source = source;
        in->next = end.directory_offset + shift;
        in->end = in->next + end.directory_size;
        in->length = in->position = 0;
    }
    for (; problem == 0 && count < end.entries; ++count) {
        const uint8_t *p = take(in, CENTRAL_SIZE);
        if (p == 0 || !signature(p, 1, 2)) {
            problem = "répertoire central endommagé";
            break;
        }
        uint16_t name_length = le16(p + 28);
        uint16_t extra_length = le16(p + 30);
        uint16_t comment_length = le16(p + 32);
        uint64_t compressed = le32(p + 20);
        uint64_t offset = le32(p + 42);
        uint32_t disk = le16(p + 34);
        int wide_size = le32(p + 24) == 0xFFFFFFFFu;
        int wide_compressed = compressed == 0xFFFFFFFFu;
        int wide_offset = offset == 0xFFFFFFFFu;
        int wide_disk = disk == 0xFFFF;
        state->flags[count] = le16(p + 8);
        if (take(in, name_length) == 0) {
            problem = "répertoire central endommagé";
            break;
        }
        const uint8_t *extra = take(in, extra_length);
        if (extra == 0) {
            problem = "répertoire central endommagé";
            break;
        }
        for (size_t at = 0; at + 4 <= extra_length;) {
            uint16_t id = le16(extra + at);
            uint16_t length = le16(extra + at + 2);
            const uint8_t *field = extra + at + 4;
            size_t used = 0;
            if (id == 0x0001 && at + 4 + length <= extra_length) {
                if (wide_size && used + 8 <= length)
                    used += 8;
                if (wide_compressed && used + 8 <= length)
                    compressed = le64(field + used), used += 8;
                if (wide_offset && used + 8 <= length)
                    offset = le64(field + used), used += 8;
                if (wide_disk && used + 4 <= length)
                    disk = le32(field + used);
            }
            at += 4 + (size_t)length;
        }
        if (take(in, comment_length) == 0 && comment_length > 0) {
            problem = "répertoire central endommagé";
            break;
        }
        if (disk != 0) {
            problem = "archive en plusieurs volumes (non prise en charge)";
            break;
        }
        places[count].start = offset + shift;
        places[count].end = offset + shift + LOCAL_SIZE + name_length + compressed;
    }
    if (problem == 0) {
        qsort(places, (size_t)count, sizeof *places, by_start);
        for (uint64_t i = 0; i + 1 < count && problem == 0; ++i)
            if (places[i + 1].start < places[i].end)
                problem = "des membres se chevauchent : l'archive se contient elle-même";
        if (count > 0 && places[count - 1].end > end.directory_offset + shift)
            problem = problem ? problem : "des membres débordent sur le répertoire central";
    }
    state->entries = count;
    free(in);
    free(places);
    return problem;
}

// ---- libzip over a byte source ---------------------------------------------

zip_int64_t from_source(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    zip_state *state = (zip_state *)userdata;
    switch (command) {
    case ZIP_SOURCE_OPEN:
        state->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        if (length > 1 << 20)
            length = 1 << 20;
        long got = source_read_at(state->view, state->position, (uint8_t *)data, (size_t)length);
        if (got < 0) {
            zip_error_set(&state->error, ZIP_ER_READ, 5);  // EIO
            return -1;
        }
        state->position += (uint64_t)got;
        return got;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t *status = (zip_stat_t *)data;
        if (length < sizeof *status)
            return -1;
        zip_stat_init(status);
        status->size = source_size(state->view);
        status->valid |= ZIP_STAT_SIZE;
        return sizeof *status;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(state->position, source_size(state->view),
                                                        data, length, &state->error);
        if (at < 0)
            return -1;
        state->position = (uint64_t)at;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return (zip_int64_t)state->position;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

int zip_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length >= 4 && (signature(head, 3, 4) || signature(head, 7, 8) || signature(head, '0', '0')))
        return 1;
    if (length >= 4 && signature(head, 5, 6))
        return size >= END_SIZE;  // also when not known
    return program_with_overlay(head, length, size) && size >= 64 + END_SIZE;
}

int zip_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    end_record end;
    // A program that may carry an archive: its comment, if any, is short.
    size_t tail = head[0] == 'M' ? 4096 : TAIL;
    if (find_end(source, tail, &end) == 0)
        return end.directory_size <= end.at && end.entries <= end.directory_size;
    // A first volume of a spanned set, or an archive whose end was cut off:
    // still a ZIP, which the walk tells it cannot read.
    if (length >= 4 && (signature(head, 7, 8) || signature(head, '0', '0')))
        return sane_local_header(head + 4, length - 4, source_size(source)) || length < 4 + LOCAL_SIZE;
    return sane_local_header(head, length, source_size(source));
}

void zip_close_state(container *box)
{
    zip_state *state = (zip_state *)box->state;
    if (state == 0)
        return;
    if (state->archive)
        zip_discard(state->archive);
    source_close(state->view);
    zip_error_fini(&state->error);
    free(state->flags);
    free(state->removed);
    free(state);
    box->state = 0;
}

int zip_open_box(container *box, const char **reason)
{
    end_record end;
    if (find_end(box->source, TAIL, &end) != 0) {
        uint8_t head[4];
        int spanned = source_read_exactly(box->source, 0, head, 4) == 0 &&
                      (signature(head, 7, 8) || signature(head, '0', '0'));
        *reason = spanned ? "volume d'une archive en plusieurs volumes (non prise en charge)"
                          : "fin de l'archive introuvable (archive tronquée ?)";
        return -1;
    }
    if (end.split) {
        *reason = "archive en plusieurs volumes (non prise en charge)";
        return -1;
    }
    if (end.directory_size > end.at) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    // Bytes before the archive that its offsets do not count (a stub added
    // without adjusting them): the archive begins after them.
    uint64_t directory_at = end.at - end.directory_size;
    uint64_t shift = directory_at > end.directory_offset ? directory_at - end.directory_offset : 0;
    if (directory_at < end.directory_offset) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    zip_state *state = (zip_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    zip_error_init(&state->error);
    const char *problem = read_directory(box->source, end, shift, state);
    if (problem) {
        *reason = problem;
        return -1;
    }
    state->view = slice_source(box->source, shift, source_size(box->source) - shift, 0);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *from = state->view ? zip_source_function_create(from_source, state, &error) : 0;
    if (from != 0) {
        state->archive = zip_open_from_source(from, ZIP_RDONLY, &error);
        if (state->archive == 0)
            zip_source_free(from);
    }
    if (state->archive == 0) {
        *reason = zip_error_code_zip(&error) == ZIP_ER_MEMORY ? "mémoire insuffisante"
                                                              : "archive ZIP illisible";
        zip_error_fini(&error);
        return -1;
    }
    zip_error_fini(&error);
    zip_int64_t count = zip_get_num_entries(state->archive, 0);
    if (count < 0 || (uint64_t)count != state->entries) {
        *reason = "répertoire central endommagé";
        return -1;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t status;
        const char *name = zip_get_name(state->archive, (zip_uint64_t)i, ZIP_FL_ENC_STRICT);
        if (name == 0 || zip_stat_index(state->archive, (zip_uint64_t)i, 0, &status) != 0) {
            box->damage = "répertoire central endommagé";
            break;
        }
        if (container_add_member(box, name, strlen(name), 0, status.size, (uint32_t)i) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    return 0;
}

// ---- Members ----------------------------------------------------------------

struct zip_member {
    zip_t *archive;
    zip_uint64_t index;
    zip_flags_t flags;
    zip_file_t *file;
};

long member_read(void *opaque, uint8_t *buffer, size_t length)
{
    zip_member *member = (zip_member *)opaque;
    if (member->file == 0)
        return -1;
    zip_int64_t got = zip_fread(member->file, buffer, length);
    return got < 0 ? -1 : (long)got;
}

int member_restart(void *opaque)
{
    zip_member *member = (zip_member *)opaque;
    if (member->file)
        zip_fclose(member->file);
    member->file = zip_fopen_index(member->archive, member->index, member->flags);
    return member->file ? 0 : -1;
}

void member_close(void *opaque)
{
    zip_member *member = (zip_member *)opaque;
    if (member->file)
        zip_fclose(member->file);
    free(member);
}

const member_stream_type member_type = {member_read, member_restart, member_close};

byte_source *open_stream(zip_state *state, zip_uint64_t index, zip_flags_t flags, uint64_t size,
                         const char **reason)
{
    zip_member *member = (zip_member *)malloc(sizeof *member);
    if (member == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    *member = zip_member{state->archive, index, flags, 0};
    if (member_restart(member) != 0) {
        zip_error_t *error = zip_get_error(state->archive);
        *reason = zip_error_code_zip(error) == ZIP_ER_MEMORY ? "mémoire insuffisante"
                                                             : "membre illisible (archive endommagée)";
        member_close(member);
        return 0;
    }
    byte_source *source = stream_source(&member_type, member, size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

byte_source *zip_open_member(container *box, const container_member *entry, const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    zip_stat_t status;
    if (zip_stat_index(state->archive, entry->index, 0, &status) != 0) {
        *reason = "membre illisible (archive endommagée)";
        return 0;
    }
    if ((status.valid & ZIP_STAT_ENCRYPTION_METHOD) && status.encryption_method != ZIP_EM_NONE) {
        *reason = "membre chiffré";
        return 0;
    }
    uint16_t method = status.comp_method;
    if (method == ZIP_CM_STORE || zip_compression_method_supported(method, 0))
        return open_stream(state, entry->index, 0, status.size, reason);
    if (method >= 1 && method <= 6) {
        // The raw compressed bytes, for a decoder of our own.
        byte_source *raw = open_stream(state, entry->index, ZIP_FL_COMPRESSED,
                                       status.comp_size, reason);
        if (raw == 0)
            return 0;
        byte_source *decoded =
            zip_legacy_stream(method, state->flags[entry->index], raw, status.size);
        if (decoded == 0)
            *reason = "mémoire insuffisante";
        return decoded;
    }
    static char unsupported[64];
    static const char text[] = "méthode de compression non prise en charge (n° ";
    size_t length = sizeof text - 1;
    memcpy(unsupported, text, length);
    char digits[8];
    int count = 0;
    do
        digits[count++] = (char)('0' + method % 10);
    while ((method /= 10) != 0 && count < 7);
    while (count > 0)
        unsupported[length++] = digits[--count];
    unsupported[length++] = ')';
    unsupported[length] = '\0';
    *reason = unsupported;
    return 0;
}

// The member's entry is written again without it; every removal before
// it in the same run moved the later entries down by one.
int zip_remove(container *box, const container_member *entry, container_host_file *file,
               const char **reason)
{
    zip_state *state = (zip_state *)box->state;
    file->replacement = -1;
    if (box->damage != 0) {
        *reason = "archive endommagée";
        return -1;
    }
    uint32_t index = entry->index;
    for (uint32_t i = 0; i < state->removed_count; ++i) {
        if (state->removed[i] == entry->index) {
            *reason = "membre déjà retiré de l'archive";
            return -1;
        }
        if (state->removed[i] < entry->index)
            --index;
    }
    const char *name = zip_get_name(state->archive, entry->index, ZIP_FL_ENC_RAW);
    uint32_t *removed =
        (uint32_t *)realloc(state->removed, (state->removed_count + 1) * sizeof *removed);
    if (name == 0 || removed == 0) {
        *reason = name == 0 ? "répertoire central endommagé" : "mémoire insuffisante";
        return -1;
    }
    state->removed = removed;
    int result = zip_remove_member(file, index, name, (uint32_t)strlen(name), reason);
    if (result >= 0)
        state->removed[state->removed_count++] = entry->index;
    return result;
}

}  // namespace

const container_format zip_format = {
    "ZIP", zip_plausible, zip_recognise, zip_open_box, zip_open_member, zip_remove,
    zip_close_state,
};
