// archive.cpp: the formats whose data libarchive decodes: 7z and RAR (its
// headers walked first by rar.cpp).
//
// libarchive delivers an archive's members in order, one at a time, and
// decodes a solid block (and, for 7z, any folder) from its start to reach
// a member: read in the walk's order, which is not the order stored, the
// members would be decoded again and again. So the listing reads every
// member's data once, forward, and keeps in a store (memory, then a
// temporary file) its first bytes, all that the probe reads, and the whole
// of it when it may be a container; what the walk reads later comes from
// there. A member whose data fails on the way gets its reason, given when
// the walk opens it: an unsupported method by name, encryption, damage.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "../container.h"
#include "../host/host_names.h"
#include "rar.h"

namespace {

enum {
    PIECE = 65536,
    HEAD = 32,                      // what the probe reads first of a member
    SEVEN_ZIP_START = 32,           // 7z's start header
    PPMD_MEMORY_BUDGET = 128,       // MiB a RAR member's PPMd model may ask for
    RAR5_DICTIONARY_LIMIT = 64 * 1024,  // KiB: libarchive decodes no larger window
};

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
    uint64_t size = source_size(read->source);
    uint64_t left = size > read->position ? size - read->position : 0;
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
// Names stored as UTF-16 convert to UTF-8 meanwhile (host_names.h).
int next(reading *read, struct archive_entry **entry)
{
    void *names = host_names_begin();
    int result = archive_read_next_header(read->archive, entry);
    host_names_end(names);
    if (result == ARCHIVE_EOF)
        return 0;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
        return -1;
    ++read->index;
    return 1;
}

// The entry's path in UTF-8, as the table keeps it; "" when it has none.
const char *path_of(struct archive_entry *entry)
{
    void *names = host_names_begin();
    const char *path = archive_entry_pathname_utf8(entry);
    host_names_end(names);
    if (path == 0)
        path = archive_entry_pathname(entry);  // as stored
    return path ? path : "";
}

// ---- What the listing keeps ----------------------------------------------------

// One member's data as the listing read it.
struct kept_member {
    uint64_t where;        // its first byte in the store
    uint64_t kept;         // its bytes there, from its first on
    int64_t entry;         // libarchive's number for it; -1 when libarchive never reached it
    const char *failure;   // why it cannot be read; null when it can
    uint8_t whole;         // kept to its end (libarchive checked its CRC there)
    uint8_t partial;       // only its kept bytes exist here (the rest is in another volume)
    uint8_t in_place;      // stored: its bytes are the archive's own, from `where` on
};

struct archive_state {
    support_function support;
    byte_store *store;
    kept_member *members;  // by the container's member index
    uint32_t count;
    rar_walk rar;          // RAR: what the walk of its headers found
};

const char *const damaged_data = "données endommagées ou illisibles";
const char *const budget_reached = "limite de décompression atteinte";
const char *const unreached = "membre illisible (archive endommagée)";

// Why libarchive could not read a member's data, in the walk's words.
const char *failure_of(struct archive *a)
{
    const char *text = archive_error_string(a);
    if (archive_errno(a) == ENOMEM)
        return "mémoire insuffisante";
    if (text == 0)
        return damaged_data;
    if (strstr(text, "ncrypt") != 0 || strstr(text, "assphrase") != 0)
        return "membre chiffré";
    const char *codec = strstr(text, "codec ID: ");
    if (codec != 0) {
        unsigned long id = strtoul(codec + 10, 0, 16);
        switch (id) {
        case 0x040109: return "méthode de compression non prise en charge (Deflate64)";
        case 0x0A: return "méthode de compression non prise en charge (filtre ARM64)";
        case 0x0B: return "méthode de compression non prise en charge (filtre RISC-V)";
        case 0x0303011B: return "méthode de compression non prise en charge (filtre BCJ2)";
        case 0x03030205: return "méthode de compression non prise en charge (filtre PowerPC)";
        case 0x03030401: return "méthode de compression non prise en charge (filtre IA-64)";
        case 0x03030805: return "méthode de compression non prise en charge (filtre SPARC)";
        case 0x03: return "méthode de compression non prise en charge (filtre Delta)";
        default: return "méthode de compression non prise en charge";
        }
    }
    if (strstr(text, "codec") != 0 || strstr(text, "nsupported") != 0 ||
        strstr(text, "not supported") != 0)
        return "méthode de compression non prise en charge";
    return damaged_data;
}

// Reads the data of the member the reader stands on into `kept`: its
// first bytes, or the whole of it when its first bytes may begin a
// container. With `skip_rest` the rest is left to libarchive to skip (a
// member whose data can be stepped over unread); else it is read and
// dropped, counted as every decoded byte. 0, or -1 once the budget is spent.
int take_data(archive_state *state, reading *read, kept_member *kept, uint64_t size, int skip_rest)
{
    uint8_t *piece = (uint8_t *)malloc(PIECE);
    if (piece == 0) {
        kept->failure = "mémoire insuffisante";
        return 0;
    }
    int decided = 0, whole_wanted = 0, result = 0;
    kept->where = 0;
    for (;;) {
        la_ssize_t got = archive_read_data(read->archive, piece, PIECE);
        if (got < 0) {
            kept->failure = failure_of(read->archive);
            break;
        }
        if (got == 0) {
            kept->whole = 1;
            break;
        }
        if (decode_budget_charge((uint64_t)got) != 0) {
            kept->failure = budget_reached;
            result = -1;
            break;
        }
        if (!decided) {
            decided = 1;
            whole_wanted = container_plausible(piece, (size_t)got < HEAD ? (size_t)got : (size_t)HEAD, size);
        }
        size_t keep = (size_t)got;
        if (!whole_wanted && keep > STREAM_WINDOW - kept->kept)
            keep = (size_t)(STREAM_WINDOW - kept->kept);
        uint64_t where;
        if (keep > 0) {
            if (store_append(state->store, piece, keep, &where) != 0) {
                // Nothing more can be kept: read again from the archive.
                kept->kept = 0;
                break;
            }
            if (kept->kept == 0)
                kept->where = where;
            kept->kept += keep;
        }
        if (!whole_wanted && kept->kept >= STREAM_WINDOW && skip_rest)
            break;
    }
    free(piece);
    return result;
}

int add_kept(archive_state *state, uint32_t count)
{
    state->members = (kept_member *)calloc(count ? count : 1, sizeof *state->members);
    if (state->members == 0)
        return -1;
    state->count = count;
    for (uint32_t i = 0; i < count; ++i)
        state->members[i].entry = -1;
    return 0;
}

archive_state *new_state(container *box, support_function support, const char **reason)
{
    archive_state *state = (archive_state *)calloc(1, sizeof *state);
    if (state == 0 || (state->store = store_new()) == 0) {
        free(state);
        *reason = "mémoire insuffisante";
        return 0;
    }
    box->state = state;
    state->support = support;
    return state;
}

// 7z: a first pass lists the headers (no data decoded), a second reads
// the data in the order stored.
int open_with(container *box, support_function support, const char **reason)
{
    archive_state *state = new_state(box, support, reason);
    if (state == 0)
        return -1;
    reading *read = begin(box->source, support);
    if (read == 0) {
        *reason = "archive illisible";
        return -1;
    }
    struct archive_entry *entry;
    int result;
    while ((result = next(read, &entry)) == 1) {
        const char *path = path_of(entry);
        int directory = archive_entry_filetype(entry) == AE_IFDIR;
        uint64_t size = archive_entry_size_is_set(entry) ? (uint64_t)archive_entry_size(entry) : 0;
        if (container_add_member(box, path, strlen(path), directory, size,
                                 (uint32_t)read->index) != 0) {
            stop(read);
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    if (result < 0 && read->index < 0) {
        const char *text = archive_error_string(read->archive);
        *reason = text != 0 && strstr(text, "ncrypt") != 0 ? "archive aux en-têtes chiffrés"
                                                           : "en-tête de l'archive illisible";
        stop(read);
        return -1;
    }
    if (result < 0) {
        char text[160];
        snprintf(text, sizeof text, "liste interrompue : en-tête illisible après %lu membres",
                 (unsigned long)(read->index + 1));
        container_note_damage(box, text);
    }
    uint32_t entries = (uint32_t)(read->index + 1);
    stop(read);
    if (add_kept(state, entries) != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    // The data, in the order stored.
    read = begin(box->source, support);
    int spent = 0;
    while (read != 0 && !spent && read->index + 1 < (int64_t)entries && next(read, &entry) == 1) {
        kept_member *kept = &state->members[read->index];
        kept->entry = read->index;
        if (archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        if (archive_entry_is_data_encrypted(entry)) {
            kept->failure = "membre chiffré";
            continue;
        }
        uint64_t size = archive_entry_size_is_set(entry) ? (uint64_t)archive_entry_size(entry) : 0;
        spent = take_data(state, read, kept, size, 0) != 0;
        if (!spent && kept->failure != 0 && kept->failure != damaged_data) {
            // A method not read leaves libarchive's reader unsure: the
            // members after it are each read by a reader of their own
            // (7z skips what it has not begun to decode without decoding).
            int64_t reached = read->index;
            stop(read);
            read = begin(box->source, support);
            while (read != 0 && read->index < reached && next(read, &entry) == 1) {
            }
        }
    }
    stop(read);
    for (uint32_t i = 0; i < entries; ++i)
        if (state->members[i].entry < 0 && state->members[i].failure == 0)
            state->members[i].failure = spent ? budget_reached : unreached;
    return 0;
}

// ---- RAR -------------------------------------------------------------------------

// Why the member `file` is not handed to libarchive; null when it is.
const char *rar_refusal(const rar_file &file)
{
    static char text[96];
    if (file.directory)
        return 0;
    if (file.encrypted)
        return "membre chiffré";
    if (file.split && file.data == 0)
        return 0;
    if (!file.stored && file.version < 29)
        return "format non lu (données RAR 1.5/2.0)";
    if (!file.stored && file.version == 70)
        return "méthode de compression non prise en charge (RAR 7)";
    if (!file.stored && file.version == 0xFF)
        return "méthode de compression non prise en charge";
    if (file.ppmd_memory > PPMD_MEMORY_BUDGET) {
        snprintf(text, sizeof text, "mémoire demandée trop grande (PPMd : %u Mio)", file.ppmd_memory);
        return text;
    }
    if (!file.stored && file.dictionary > RAR5_DICTIONARY_LIMIT && file.version >= 50) {
        snprintf(text, sizeof text, "méthode de compression non prise en charge (dictionnaire de %u Mio)",
                 file.dictionary / 1024);
        return text;
    }
    return 0;
}

// The walk's file whose header libarchive read last: the first one whose
// header (in libarchive's view, `headers`) lies at or after where
// libarchive began to read that header; `count` when none.
uint32_t rar_file_at(const rar_walk *walk, const uint64_t *headers, uint64_t position,
                     uint32_t from)
{
    for (uint32_t i = from; i < walk->count; ++i)
        if (headers[i] >= position)
            return i;
    return walk->count;
}

// The archive as libarchive is given it: without the blocks of the members
// refused (libarchive stops at some of their headers, a RAR 5 window it
// does not decode), which are taken out whole; `headers` gets the files'
// header offsets in that view. Null when every block stays (the archive
// itself serves).
byte_source *splice_refused(const container *box, const archive_state *state, uint64_t *headers)
{
    const rar_walk &walk = state->rar;
    uint64_t removed = 0, kept_from = 0;
    source_piece *pieces = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < walk.count; ++i) {
        const rar_file &file = walk.files[i];
        headers[i] = file.header - removed;
        if (state->members[i].failure == 0 || file.solid || file.directory)
            continue;
        if (pieces == 0 &&
            (pieces = (source_piece *)calloc(walk.count + 1, sizeof *pieces)) == 0)
            return 0;
        pieces[count++] = source_piece{kept_from, file.header - kept_from};
        removed += file.block_end - file.header;
        kept_from = file.block_end;
    }
    if (pieces == 0)
        return 0;
    uint64_t size = source_size(box->source);
    pieces[count++] = source_piece{kept_from, size > kept_from ? size - kept_from : 0};
    byte_source *view = pieces_source(box->source, pieces, count);
    free(pieces);
    return view;
}

// A stored member is read where it lies; one short enough for the probe to
// read whole is checked against its CRC now.
void keep_in_place(const container *box, const rar_file &file, kept_member *kept)
{
    kept->in_place = 1;
    kept->where = file.data;
    uint64_t size = source_size(box->source);
    uint64_t there = file.data < size ? size - file.data : 0;
    if (there > file.packed)
        there = file.packed;
    kept->kept = there < file.size ? there : file.size;
    kept->whole = kept->kept == file.size;
    kept->partial = !kept->whole;
    if (!kept->whole || !file.has_crc || file.size > STREAM_WINDOW)
        return;
    uint8_t *bytes = (uint8_t *)malloc(file.size ? (size_t)file.size : 1);
    if (bytes == 0 || source_read_exactly(box->source, file.data, bytes, (size_t)file.size) != 0)
        kept->failure = damaged_data;
    else if (crc32(0, bytes, (uInt)file.size) != file.crc)
        kept->failure = "données endommagées (CRC)";
    free(bytes);
}

int rar_open(container *box, const char **reason)
{
    archive_state *state = new_state(box, support_rar, reason);
    if (state == 0 || rar_walk_headers(box, &state->rar, reason) != 0)
        return -1;
    const rar_walk &walk = state->rar;
    uint64_t *headers = (uint64_t *)calloc(walk.count ? walk.count : 1, sizeof *headers);
    if (headers == 0 || add_kept(state, walk.count) != 0) {
        free(headers);
        *reason = "mémoire insuffisante";
        return -1;
    }
    // Refused members, and in a solid archive every member after one.
    int refused_solid = 0;
    for (uint32_t i = 0; i < walk.count; ++i) {
        const rar_file &file = walk.files[i];
        kept_member &kept = state->members[i];
        kept.failure = rar_refusal(file);
        if (kept.failure == 0 && file.solid && refused_solid && !file.directory)
            kept.failure = "archive solide : dépend d'un membre précédent non lu";
        if (kept.failure != 0 && file.solid)
            refused_solid = 1;
        if (kept.failure == 0 && (file.split || file.truncated))
            kept.partial = 1;
        if (kept.failure == 0 && file.stored && !file.directory)
            keep_in_place(box, file, &kept);
    }
    // The data of the others, in the order stored, through libarchive.
    byte_source *view = splice_refused(box, state, headers);
    reading *read = begin(view ? view : box->source, support_rar);
    uint32_t position = 0;
    int spent = 0;
    struct archive_entry *entry;
    while (read != 0 && !spent && position < walk.count) {
        uint32_t ahead = position;
        while (ahead < walk.count && (walk.files[ahead].directory || state->members[ahead].in_place ||
                                      (state->members[ahead].failure != 0 && !walk.files[ahead].solid)))
            ++ahead;
        if (ahead == walk.count)
            break;  // nothing more for libarchive to decode
        // A refused solid member would be decoded to skip it: stop before.
        if (state->members[ahead].failure != 0)
            break;
        if (next(read, &entry) != 1)
            break;
        uint32_t at = rar_file_at(&walk, headers, (uint64_t)archive_read_header_position(read->archive),
                                  position);
        if (at == walk.count)
            break;
        position = at + 1;
        kept_member &kept = state->members[at];
        kept.entry = read->index;
        if (kept.failure != 0 || kept.in_place || walk.files[at].directory ||
            archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        const rar_file &file = walk.files[at];
        spent = take_data(state, read, &kept, file.size, !file.solid) != 0;
        if (kept.partial && kept.failure != 0 && kept.failure != budget_reached && kept.kept > 0)
            kept.failure = 0;  // its bytes in this volume are what there is
    }
    stop(read);
    free(headers);
    for (uint32_t i = 0; i < walk.count; ++i) {
        kept_member &kept = state->members[i];
        if (kept.entry < 0 && kept.failure == 0 && !kept.in_place && !walk.files[i].directory)
            kept.failure = spent ? budget_reached : unreached;
        // libarchive's numbers are those of its view: a member read further
        // than it was kept is not found again in the archive itself.
        if (view != 0)
            kept.entry = -1;
    }
    source_close(view);
    return 0;
}

// ---- Members -----------------------------------------------------------------

// A member's data: what the listing kept, and past it (a member too long
// to be kept whole, read further than the probe reads), libarchive again
// from the archive's start.
struct member_data {
    container *box;
    kept_member *kept;
    uint64_t size;
    byte_source *further;  // the member decoded anew, once asked for
};

struct further_read {
    container *box;
    int64_t entry;
    reading *read;
};

int further_reach(further_read *further)
{
    archive_state *state = (archive_state *)further->box->state;
    stop(further->read);
    further->read = begin(further->box->source, state->support);
    if (further->read == 0)
        return -1;
    struct archive_entry *entry;
    while (further->read->index < further->entry)
        if (next(further->read, &entry) != 1)
            return -1;
    return 0;
}

long further_data(void *opaque, uint8_t *buffer, size_t length)
{
    further_read *further = (further_read *)opaque;
    la_ssize_t got = further->read ? archive_read_data(further->read->archive, buffer, length) : -1;
    return got < 0 ? -1 : (long)got;
}

int further_restart(void *opaque) { return further_reach((further_read *)opaque); }

void further_close(void *opaque)
{
    further_read *further = (further_read *)opaque;
    stop(further->read);
    free(further);
}

const member_stream_type further_type = {further_data, further_restart, further_close};

long member_read(void *opaque, uint64_t offset, uint8_t *buffer, size_t length)
{
    member_data *member = (member_data *)opaque;
    archive_state *state = (archive_state *)member->box->state;
    const kept_member *kept = member->kept;
    size_t done = 0;
    if (offset < kept->kept) {
        done = length < kept->kept - offset ? length : (size_t)(kept->kept - offset);
        if (kept->in_place ? source_read_exactly(member->box->source, kept->where + offset, buffer,
                                                 done) != 0
                           : store_read(state->store, kept->where + offset, buffer, done) != 0)
            return -1;
    }
    if (done == length)
        return (long)done;
    if (kept->whole)
        return (long)done;  // its end
    if (kept->partial || kept->entry < 0)
        return -1;
    if (member->further == 0) {
        further_read *further = (further_read *)calloc(1, sizeof *further);
        if (further == 0)
            return -1;
        further->box = member->box;
        further->entry = kept->entry;
        if (further_reach(further) != 0) {
            further_close(further);
            return -1;
        }
        member->further = stream_source(&further_type, further, member->size);
        if (member->further == 0)
            return -1;
    }
    long got = source_read_at(member->further, offset + done, buffer + done, length - done);
    if (got < 0)
        return -1;
    return (long)(done + (size_t)got);
}

void member_close(void *opaque)
{
    member_data *member = (member_data *)opaque;
    source_close(member->further);
    free(member);
}

const byte_source_type member_type = {member_read, member_close, 0, 0, 0, 0};

byte_source *archive_open_member(container *box, const container_member *entry,
                                 const char **reason)
{
    archive_state *state = (archive_state *)box->state;
    if (entry->index >= state->count) {
        *reason = "membre introuvable";
        return 0;
    }
    kept_member *kept = &state->members[entry->index];
    if (kept->failure != 0) {
        *reason = kept->failure;
        return 0;
    }
    member_data *member = (member_data *)calloc(1, sizeof *member);
    if (member == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    member->box = box;
    member->kept = kept;
    member->size = kept->whole ? kept->kept : entry->size;
    byte_source *source = source_new(&member_type, member, member->size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void archive_close(container *box)
{
    archive_state *state = (archive_state *)box->state;
    if (state == 0)
        return;
    store_free(state->store);
    free(state->members);
    rar_walk_free(&state->rar);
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

// A RAR or a 7z from its signature on (seven or eight bytes that ordinary
// files do not begin with): whatever follows is read as far as it can be,
// and its damage told.
int signature_recognise(byte_source *, const uint8_t *, size_t) { return 1; }

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

// 7z's start header says where its header lies, at the end: an archive
// cut short has lost it, and nothing of it can be listed.
int seven_zip_open(container *box, const char **reason)
{
    static char text[128];
    uint8_t start[SEVEN_ZIP_START];
    if (source_read_exactly(box->source, 0, start, sizeof start) != 0) {
        *reason = "archive 7z tronquée : son en-tête de départ est incomplet";
        return -1;
    }
    if (crc32(0, start + 12, SEVEN_ZIP_START - 12) != le32(start + 8)) {
        *reason = "en-tête de départ de l'archive 7z endommagé (CRC)";
        return -1;
    }
    uint64_t offset = le64(start + 12), length = le64(start + 20);
    uint64_t size = source_size(box->source) - SEVEN_ZIP_START;
    if (offset > size || length > size - offset) {
        snprintf(text, sizeof text,
                 "archive 7z tronquée : son en-tête, à l'octet %llu, est au-delà de sa fin",
                 (unsigned long long)(SEVEN_ZIP_START + offset));
        return *reason = text, -1;
    }
    if (open_with(box, support_7z, reason) != 0) {
        if (strcmp(*reason, "en-tête de l'archive illisible") == 0) {
            snprintf(text, sizeof text,
                     "en-tête de l'archive 7z (octet %llu) illisible ou endommagé",
                     (unsigned long long)(SEVEN_ZIP_START + offset));
            *reason = text;
        }
        return -1;
    }
    return 0;
}

}  // namespace

const container_format rar_format = {
    "RAR", rar_plausible, signature_recognise, rar_open, archive_open_member, 0, archive_close,
};
const container_format seven_zip_format = {
    "7z", seven_zip_plausible, signature_recognise, seven_zip_open, archive_open_member, 0,
    archive_close,
};
