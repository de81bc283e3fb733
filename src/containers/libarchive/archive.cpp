// archive.cpp: the formats read through libarchive: RAR, 7z, and tar with
// its compressions.
//
// libarchive delivers an archive's members in order, one at a time: the
// listing is one pass over the headers, and a member is read by a reader
// that skips the headers before it. The container keeps the reader of the
// member read last, so that the members of one level, read in stored order,
// are each reached by going on rather than starting again.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <string.h>

#include "../container.h"

namespace {

enum { PIECE = 65536, TAR_BLOCK = 512 };

struct reading {
    byte_source *source;
    uint64_t position;
    struct archive *archive;
    int64_t index;  // the header read last; -1 before the first
    uint8_t buffer[PIECE];
};

la_ssize_t read_piece(struct archive *, void *opaque, const void **buffer)
{
    reading *read = (reading *)opaque;
    long got = source_read_at(read->source, read->position, read->buffer, PIECE);
    if (got < 0)
        return -1;
    read->position += (uint64_t)got;
    *buffer = read->buffer;
    return got;
}

la_int64_t skip_bytes(struct archive *, void *opaque, la_int64_t request)
{
    reading *read = (reading *)opaque;
    uint64_t left = source_size(read->source) - read->position;
    uint64_t step = request < 0 ? 0 : (uint64_t)request < left ? (uint64_t)request : left;
    read->position += step;
    return (la_int64_t)step;
}

la_int64_t seek_to(struct archive *, void *opaque, la_int64_t offset, int whence)
{
    reading *read = (reading *)opaque;
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? (int64_t)read->position
                                        : (int64_t)source_size(read->source);
    int64_t at = base + offset;
    if (at < 0)
        return ARCHIVE_FATAL;
    read->position = (uint64_t)at;
    return at;
}

// Which of libarchive's readers a format takes.
typedef void (*support_function)(struct archive *);

void support_rar(struct archive *a)
{
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
}
void support_7z(struct archive *a) { archive_read_support_format_7zip(a); }
void support_tar(struct archive *a)
{
    archive_read_support_format_tar(a);
    // Built into libarchive: none of them runs another program. Not the
    // headerless lzma one, whose first bytes ask for any amount of memory.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_lzip(a);
}

void stop(reading *read)
{
    if (read == 0)
        return;
    if (read->archive)
        archive_read_free(read->archive);
    free(read);
}

reading *begin(byte_source *source, support_function support)
{
    reading *read = (reading *)malloc(sizeof *read);
    if (read == 0)
        return 0;
    read->source = source;
    read->position = 0;
    read->index = -1;
    read->archive = archive_read_new();
    if (read->archive == 0) {
        free(read);
        return 0;
    }
    support(read->archive);
    archive_read_set_read_callback(read->archive, read_piece);
    archive_read_set_skip_callback(read->archive, skip_bytes);
    archive_read_set_seek_callback(read->archive, seek_to);
    archive_read_set_callback_data(read->archive, read);
    if (archive_read_open1(read->archive) != ARCHIVE_OK) {
        stop(read);
        return 0;
    }
    return read;
}

// The next header: 1, 0 at the end, -1 when the archive is damaged there.
int next(reading *read, struct archive_entry **entry)
{
    int result = archive_read_next_header(read->archive, entry);
    if (result == ARCHIVE_EOF)
        return 0;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
        return -1;
    ++read->index;
    return 1;
}

int recognise_with(byte_source *source, support_function support)
{
    reading *read = begin(source, support);
    struct archive_entry *entry;
    int found = read != 0 && next(read, &entry) == 1;
    stop(read);
    return found;
}

struct archive_state {
    support_function support;
    reading *idle;  // the reader of the member read last, kept for the next one
};

int open_with(container *box, support_function support, const char **reason)
{
    archive_state *state = (archive_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    state->support = support;
    reading *read = begin(box->source, support);
    if (read == 0) {
        *reason = "archive illisible";
        return -1;
    }
    struct archive_entry *entry;
    int result;
    while ((result = next(read, &entry)) == 1) {
        const char *path = archive_entry_pathname_utf8(entry);
        if (path == 0)
            path = archive_entry_pathname(entry);  // as stored
        if (path == 0)
            path = "";
        int directory = archive_entry_filetype(entry) == AE_IFDIR;
        uint64_t size = archive_entry_size_is_set(entry) ? (uint64_t)archive_entry_size(entry) : 0;
        if (container_add_member(box, path, strlen(path), directory, size,
                                 (uint32_t)read->index) != 0) {
            stop(read);
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    if (result < 0)
        box->damage = "la suite est illisible";
    stop(read);
    return 0;
}

// ---- Members -----------------------------------------------------------------

struct archive_member {
    container *box;
    uint32_t index;
    reading *read;
};

// A reader standing on the member's header: the container's idle one when
// it stands before the member, else a new one.
int reach(archive_member *member)
{
    archive_state *state = (archive_state *)member->box->state;
    if (member->read == 0 && state->idle != 0 && state->idle->index < (int64_t)member->index) {
        member->read = state->idle;
        state->idle = 0;
    }
    if (member->read == 0 || member->read->index >= (int64_t)member->index) {
        stop(member->read);
        member->read = begin(member->box->source, state->support);
        if (member->read == 0)
            return -1;
    }
    struct archive_entry *entry = 0;
    while (member->read->index < (int64_t)member->index)
        if (next(member->read, &entry) != 1)
            return -1;
    return entry != 0 && archive_entry_is_data_encrypted(entry) ? -2 : 0;
}

long member_read(void *opaque, uint8_t *buffer, size_t length)
{
    archive_member *member = (archive_member *)opaque;
    la_ssize_t got = archive_read_data(member->read->archive, buffer, length);
    return got < 0 ? -1 : (long)got;
}

int member_restart(void *opaque)
{
    archive_member *member = (archive_member *)opaque;
    stop(member->read);
    member->read = 0;
    return reach(member) == 0 ? 0 : -1;
}

void member_close(void *opaque)
{
    archive_member *member = (archive_member *)opaque;
    archive_state *state = (archive_state *)member->box->state;
    if (member->read != 0 && state->idle == 0)
        state->idle = member->read;
    else
        stop(member->read);
    free(member);
}

const member_stream_type member_type = {member_read, member_restart, member_close};

byte_source *archive_open_member(container *box, const container_member *entry,
                                 const char **reason)
{
    archive_member *member = (archive_member *)calloc(1, sizeof *member);
    if (member == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    member->box = box;
    member->index = entry->index;
    int reached = reach(member);
    if (reached != 0) {
        *reason = reached == -2 ? "membre chiffré" : "membre illisible (archive endommagée)";
        stop(member->read);
        free(member);
        return 0;
    }
    byte_source *source = stream_source(&member_type, member, entry->size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void archive_close(container *box)
{
    archive_state *state = (archive_state *)box->state;
    if (state == 0)
        return;
    stop(state->idle);
    free(state);
    box->state = 0;
}

// ---- The formats -----------------------------------------------------------

int starts(const uint8_t *head, size_t length, const char *magic, size_t magic_length)
{
    return length >= magic_length && memcmp(head, magic, magic_length) == 0;
}

int rar_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return starts(head, length, "Rar!\x1a\x07\x00", 7) || starts(head, length, "Rar!\x1a\x07\x01\x00", 8);
}

int seven_zip_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return starts(head, length, "7z\xbc\xaf\x27\x1c", 6);
}

int compressed(const uint8_t *head, size_t length)
{
    return starts(head, length, "\x1f\x8b\x08", 3) ||
           (starts(head, length, "BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9') ||
           starts(head, length, "\xfd" "7zXZ\0", 6) || starts(head, length, "\x28\xb5\x2f\xfd", 4) ||
           starts(head, length, "\x1f\x9d", 2) || starts(head, length, "LZIP", 4);
}

// A tar header begins with a name: printable bytes, then zeros to the end
// of what the probe read.
int tar_name(const uint8_t *head, size_t length)
{
    size_t i = 0;
    while (i < length && head[i] >= 0x20 && head[i] != 0x7F)
        ++i;
    if (i == 0 || i == length)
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
    return size >= TAR_BLOCK && tar_name(head, length);
}

// The header's checksum: its bytes summed with the checksum field as blanks.
int tar_header(const uint8_t *block)
{
    if (memcmp(block + 257, "ustar", 5) != 0)
        return 0;
    unsigned sum = 0;
    for (int i = 0; i < TAR_BLOCK; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned stored = 0;
    int digits = 0;
    for (int i = 148; i < 156 && block[i] != 0 && block[i] != ' '; ++i) {
        if (block[i] < '0' || block[i] > '7')
            return 0;
        stored = stored * 8 + (unsigned)(block[i] - '0');
        ++digits;
    }
    return digits > 0 && stored == sum;
}

int tar_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    if (!compressed(head, length)) {
        uint8_t block[TAR_BLOCK];
        if (source_read_exactly(source, 0, block, sizeof block) != 0 || !tar_header(block))
            return 0;
    }
    return recognise_with(source, support_tar);
}

int libarchive_recognise(byte_source *source, support_function support)
{
    return recognise_with(source, support);
}

int rar_recognise(byte_source *source, const uint8_t *, size_t)
{
    return libarchive_recognise(source, support_rar);
}
int seven_zip_recognise(byte_source *source, const uint8_t *, size_t)
{
    return libarchive_recognise(source, support_7z);
}

int rar_open(container *box, const char **reason) { return open_with(box, support_rar, reason); }
int seven_zip_open(container *box, const char **reason) { return open_with(box, support_7z, reason); }
int tar_open(container *box, const char **reason) { return open_with(box, support_tar, reason); }

}  // namespace

const container_format rar_format = {
    "RAR", rar_plausible, rar_recognise, rar_open, archive_open_member, 0, archive_close,
};
const container_format seven_zip_format = {
    "7z", seven_zip_plausible, seven_zip_recognise, seven_zip_open, archive_open_member, 0,
    archive_close,
};
const container_format tar_format = {
    "tar", tar_plausible, tar_recognise, tar_open, archive_open_member, 0, archive_close,
};
