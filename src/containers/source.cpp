// source.cpp: the byte source's calls, slices, members decoded forward
// behind a window of the bytes decoded last, spools that keep what is read
// again, and the budget of what decoders deliver.
#include "source.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

byte_source *source_new(const byte_source_type *type, void *state, uint64_t size)
{
    byte_source *source = (byte_source *)malloc(sizeof *source);
    if (source == 0) {
        type->close(state);
        return 0;
    }
    source->type = type;
    source->state = state;
    source->size = size;
    source->decoded = 0;
    return source;
}

long source_read_at(byte_source *source, uint64_t offset, uint8_t *buffer, size_t length)
{
    if (source == 0)
        return -1;
    if (offset >= source->size || length == 0)
        return 0;
    if (length > source->size - offset)
        length = (size_t)(source->size - offset);
    return source->type->read_at(source->state, offset, buffer, length);
}

uint64_t source_size(const byte_source *source) { return source ? source->size : 0; }

int source_decoded(const byte_source *source) { return source != 0 && source->decoded; }

namespace {

byte_source *close_watched;
void (*close_watcher)(void);

}  // namespace

void source_watch_close(byte_source *watched, void (*closing)(void))
{
    close_watched = watched;
    close_watcher = closing;
}

void source_close(byte_source *source)
{
    if (source == 0)
        return;
    if (source == close_watched) {
        close_watched = 0;
        close_watcher();
    }
    source->type->close(source->state);
    free(source);
}

int source_read_exactly(byte_source *source, uint64_t offset, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        long got = source_read_at(source, offset + done, buffer + done, length - done);
        if (got <= 0)
            return -1;
        done += (size_t)got;
    }
    return 0;
}

int source_write_exactly(byte_source *source, uint64_t offset, const uint8_t *buffer,
                         size_t length)
{
    if (!source_writable(source) || offset > source->size || length > source->size - offset)
        return -1;
    size_t done = 0;
    while (done < length) {
        long put = source->type->write_at(source->state, offset + done, buffer + done,
                                          length - done);
        if (put <= 0)
            return -1;
        done += (size_t)put;
    }
    return 0;
}

int source_writable(const byte_source *source)
{
    return source != 0 && source->type->write_at != 0;
}

int source_check_write(byte_source *source, uint64_t offset, uint64_t length,
                       const char **reason)
{
    if (!source_writable(source)) {
        *reason = "image en lecture seule";
        return -1;
    }
    if (offset > source->size || length > source->size - offset) {
        *reason = "écriture au-delà de la fin de l'image";
        return -1;
    }
    if (source->type->check_write == 0)
        return 0;
    return source->type->check_write(source->state, offset, length, reason);
}

int source_sync(byte_source *source)
{
    if (source == 0 || source->type->sync == 0)
        return -1;
    return source->type->sync(source->state);
}

uint64_t source_current_size(byte_source *source)
{
    if (source == 0)
        return 0;
    if (source->type->current_size != 0) {
        uint64_t now = source->type->current_size(source->state);
        if (now < source->size)
            source->size = now;
    }
    return source->size;
}

// ---- Slices ----------------------------------------------------------------

namespace {

struct slice {
    byte_source *parent;
    uint64_t offset;
    int owned;
};

long slice_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    slice *part = (slice *)state;
    return source_read_at(part->parent, part->offset + offset, buffer, length);
}

void slice_close(void *state)
{
    slice *part = (slice *)state;
    if (part->owned)
        source_close(part->parent);
    free(part);
}

// A slice is written through its parent, when that can be: a partition
// of a disk image on the host.
long slice_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    slice *part = (slice *)state;
    return source_write_exactly(part->parent, part->offset + offset, buffer, length) == 0
               ? (long)length
               : -1;
}

int slice_sync(void *state) { return source_sync(((slice *)state)->parent); }

int slice_check_write(void *state, uint64_t offset, uint64_t length, const char **reason)
{
    slice *part = (slice *)state;
    return source_check_write(part->parent, part->offset + offset, length, reason);
}

uint64_t slice_current_size(void *state)
{
    slice *part = (slice *)state;
    uint64_t parent = source_current_size(part->parent);
    return parent > part->offset ? parent - part->offset : 0;
}

const byte_source_type slice_type = {slice_read,  slice_close,        slice_write,
                                     slice_sync, slice_current_size, slice_check_write};
const byte_source_type read_only_slice_type = {slice_read, slice_close, 0, 0, 0, 0};

}  // namespace

void slice_own_parent(byte_source *source) { ((slice *)source->state)->owned = 1; }

byte_source *slice_source(byte_source *parent, uint64_t offset, uint64_t length, int owned)
{
    uint64_t size = source_size(parent);
    slice *part = (slice *)malloc(sizeof *part);
    if (part == 0 || offset > size) {
        free(part);
        if (owned)
            source_close(parent);
        return 0;
    }
    part->parent = parent;
    part->offset = offset;
    part->owned = owned;
    if (length > size - offset)
        length = size - offset;
    int decoded = source_decoded(parent);
    byte_source *source = source_new(source_writable(parent) ? &slice_type
                                                             : &read_only_slice_type,
                                     part, length);
    if (source != 0)
        source->decoded = (uint8_t)decoded;
    return source;
}

// ---- Pieces of a source one after the other ----------------------------------

namespace {

struct pieces {
    byte_source *parent;
    uint32_t count;
    source_piece piece[1];  // `count` of them
};

long pieces_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    pieces *run = (pieces *)state;
    size_t done = 0;
    uint64_t start = 0;  // where the piece `i` begins in the run
    for (uint32_t i = 0; i < run->count && done < length; start += run->piece[i++].length) {
        const source_piece &piece = run->piece[i];
        uint64_t at = offset + done;
        if (at >= start + piece.length)
            continue;
        size_t want = length - done;
        if (want > start + piece.length - at)
            want = (size_t)(start + piece.length - at);
        long got = source_read_at(run->parent, piece.offset + (at - start), buffer + done, want);
        if (got <= 0)  // unreadable, or the parent ends before its pieces (a cut image)
            return done > 0 ? (long)done : -1;
        done += (size_t)got;
        if ((size_t)got < want)
            break;  // the rest next time
    }
    return (long)done;
}

void pieces_close(void *state) { free(state); }

const byte_source_type pieces_type = {pieces_read, pieces_close, 0, 0, 0, 0};

}  // namespace

byte_source *pieces_source(byte_source *parent, const source_piece *table, uint32_t count)
{
    pieces *run = (pieces *)malloc(offsetof(pieces, piece) + (count ? count : 1) * sizeof *table);
    if (run == 0)
        return 0;
    run->parent = parent;
    run->count = count;
    uint64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        run->piece[i] = table[i];
        size += table[i].length;
    }
    int decoded = source_decoded(parent);
    byte_source *source = source_new(&pieces_type, run, size);
    if (source != 0)
        source->decoded = (uint8_t)decoded;
    return source;
}

// ---- Members decoded forward ---------------------------------------------

namespace {

struct stream {
    const member_stream_type *type;
    void *state;
    uint64_t decoded;  // bytes the decoder has delivered since its start
    uint64_t kept;     // of which the last `kept` are in the window
    int failed;        // the decoder reported damage: every later read fails
    int ended;         // the decoder has no more bytes
    uint8_t window[STREAM_WINDOW];
};

// The fewest bytes asked of the decoder at a time: the probe wants 32 bytes
// of a member, then 32 more up to 32 KiB on; asking for the whole window
// would decode much that is never read.
enum { DECODE_STEP = 4096 };

// Decodes the next piece into the window, about `wanted` bytes; the count,
// 0 at the end, -1.
long decode_more(stream *member, uint64_t wanted)
{
    if (member->failed)
        return -1;
    if (member->ended)
        return 0;
    size_t at = (size_t)(member->decoded % STREAM_WINDOW);
    size_t ask = STREAM_WINDOW - at;
    uint64_t step = wanted > DECODE_STEP ? wanted : (uint64_t)DECODE_STEP;
    if (step < ask)
        ask = (size_t)step;
    long got = member->type->read(member->state, member->window + at, ask);
    if (got < 0 || (got > 0 && decode_budget_charge((uint64_t)got) != 0)) {
        member->failed = 1;
        return -1;
    }
    if (got == 0) {
        member->ended = 1;
        return 0;
    }
    member->decoded += (uint64_t)got;
    member->kept += (uint64_t)got;
    if (member->kept > STREAM_WINDOW)
        member->kept = STREAM_WINDOW;
    return got;
}

long stream_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    stream *member = (stream *)state;
    if (offset < member->decoded - member->kept) {
        // Before the window: from the member's first byte again.
        if (member->type->restart(member->state) != 0)
            return -1;
        member->decoded = member->kept = 0;
        member->failed = member->ended = 0;
    }
    while (offset >= member->decoded) {
        long got = decode_more(member, offset + length - member->decoded);
        if (got <= 0)
            return got;
    }
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        if (at >= member->decoded) {
            long got = decode_more(member, length - done);
            if (got < 0)
                return done > 0 ? (long)done : -1;
            if (got == 0)
                break;
            if (at < member->decoded - member->kept)
                break;  // a read wider than the window: the rest next time
            continue;
        }
        size_t from = (size_t)(at % STREAM_WINDOW);
        size_t piece = (size_t)(member->decoded - at);
        if (piece > STREAM_WINDOW - from)
            piece = STREAM_WINDOW - from;
        if (piece > length - done)
            piece = length - done;
        memcpy(buffer + done, member->window + from, piece);
        done += piece;
    }
    return (long)done;
}

void stream_close(void *state)
{
    stream *member = (stream *)state;
    member->type->close(member->state);
    free(member);
}

const byte_source_type stream_type = {stream_read, stream_close, 0, 0, 0, 0};

}  // namespace

byte_source *stream_source(const member_stream_type *type, void *state, uint64_t size)
{
    stream *member = (stream *)malloc(sizeof *member);
    if (member == 0) {
        type->close(state);
        return 0;
    }
    member->type = type;
    member->state = state;
    member->decoded = member->kept = 0;
    member->failed = member->ended = 0;
    byte_source *source = source_new(&stream_type, member, size);
    if (source != 0)
        source->decoded = 1;
    return source;
}

// ---- Stores ------------------------------------------------------------------

struct byte_store {
    uint8_t *memory;       // the bytes while they are few; null once in the file
    size_t memory_capacity;
    scratch_file *file;    // the bytes once every store's memory is taken
    uint64_t length;       // bytes stored
    int full;              // the store could not grow: nothing more is kept
};

namespace {

size_t store_memory_used;  // by every store together

// Makes room for `length` more bytes: in memory while every store's memory
// stays under SPOOL_MEMORY, else in a temporary file, which takes what the
// memory held. 0, or -1 (the store is then full).
int store_room(byte_store *store, size_t length)
{
    if (store->full)
        return -1;
    if (store->file != 0)
        return 0;
    uint64_t needed = store->length + length;
    if (needed <= store->memory_capacity)
        return 0;
    size_t capacity = store->memory_capacity ? store->memory_capacity : 64 * 1024;
    while (capacity < needed)
        capacity *= 2;
    if (store_memory_used - store->memory_capacity + capacity <= SPOOL_MEMORY) {
        uint8_t *grown = (uint8_t *)realloc(store->memory, capacity);
        if (grown != 0) {
            store_memory_used += capacity - store->memory_capacity;
            store->memory = grown;
            store->memory_capacity = capacity;
            return 0;
        }
    }
    store->file = scratch_open();
    if (store->file == 0 ||
        (store->length > 0 && scratch_write(store->file, 0, store->memory, (size_t)store->length) != 0)) {
        scratch_close(store->file);
        store->file = 0;
        store->full = 1;
        return -1;
    }
    free(store->memory);
    store_memory_used -= store->memory_capacity;
    store->memory = 0;
    store->memory_capacity = 0;
    return 0;
}

}  // namespace

byte_store *store_new(void) { return (byte_store *)calloc(1, sizeof(byte_store)); }

int store_append(byte_store *store, const uint8_t *bytes, size_t length, uint64_t *where)
{
    *where = store->length;
    if (length == 0)
        return 0;
    if (store_room(store, length) != 0)
        return -1;
    if (store->file != 0) {
        if (scratch_write(store->file, store->length, bytes, length) != 0) {
            store->full = 1;
            return -1;
        }
    } else {
        memcpy(store->memory + store->length, bytes, length);
    }
    store->length += length;
    return 0;
}

int store_read(const byte_store *store, uint64_t where, uint8_t *buffer, size_t length)
{
    if (where > store->length || length > store->length - where)
        return -1;
    if (store->file != 0)
        return scratch_read(store->file, where, buffer, length);
    memcpy(buffer, store->memory + where, length);
    return 0;
}

void store_free(byte_store *store)
{
    if (store == 0)
        return;
    free(store->memory);
    store_memory_used -= store->memory_capacity;
    scratch_close(store->file);
    free(store);
}

// ---- Spools ------------------------------------------------------------------

namespace {

// Bytes kept: `length` bytes of the source from `start` on, at `where` in
// the spool's store.
struct kept_range {
    uint64_t start;
    uint64_t length;
    uint64_t where;
};

// Bytes asked to be kept when they pass.
struct wanted_range {
    uint64_t start;
    uint64_t end;
};

struct spool {
    byte_source *forward;
    int keep_all;
    uint64_t passed;  // how far the forward source has been read
    byte_store *store;
    kept_range *kept;  // sorted by start, disjoint
    size_t kept_count;
    size_t kept_capacity;
    wanted_range *wanted;  // sorted by start, disjoint
    size_t wanted_count;
    size_t wanted_capacity;
};

// The first of `count` ranges, sorted by their `field`, whose `field` is
// past `offset`; `count` when none.
template <typename Range>
size_t first_past(const Range *ranges, size_t count, uint64_t Range::*field, uint64_t offset)
{
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (ranges[middle].*field <= offset)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The last kept range that starts at or before `offset`; `count` when none.
size_t kept_before(const spool *keep, uint64_t offset)
{
    size_t after = first_past(keep->kept, keep->kept_count, &kept_range::start, offset);
    return after == 0 ? keep->kept_count : after - 1;
}

int grow(void **table, size_t *capacity, size_t used, size_t entry)
{
    if (used < *capacity)
        return 0;
    size_t more = *capacity ? *capacity * 2 : 16;
    void *grown = realloc(*table, more * entry);
    if (grown == 0)
        return -1;
    *table = grown;
    *capacity = more;
    return 0;
}

// The first wanted range that ends after `offset`; `count` when none.
size_t wanted_after(const spool *keep, uint64_t offset)
{
    return first_past(keep->wanted, keep->wanted_count, &wanted_range::end, offset);
}

// Keeps `length` bytes of the source from `offset` on, none of them kept yet.
void keep_bytes(spool *keep, uint64_t offset, const uint8_t *bytes, size_t length)
{
    uint64_t where;
    if (length == 0 ||
        grow((void **)&keep->kept, &keep->kept_capacity, keep->kept_count, sizeof *keep->kept) != 0 ||
        store_append(keep->store, bytes, length, &where) != 0)
        return;
    size_t at = kept_before(keep, offset);
    at = at == keep->kept_count ? 0 : at + 1;  // where the new range goes
    kept_range *before = at > 0 ? &keep->kept[at - 1] : 0;
    if (before != 0 && before->start + before->length == offset &&
        before->where + before->length == where) {
        before->length += length;
        return;
    }
    memmove(keep->kept + at + 1, keep->kept + at, (keep->kept_count - at) * sizeof *keep->kept);
    keep->kept[at] = kept_range{offset, length, where};
    ++keep->kept_count;
}

// Keeps what of `length` bytes from `offset` on, just read from the
// forward source, was asked for.
void keep_passing(spool *keep, uint64_t offset, const uint8_t *bytes, size_t length)
{
    if (keep->keep_all) {
        keep_bytes(keep, offset, bytes, length);
        return;
    }
    uint64_t end = offset + length;
    for (size_t i = wanted_after(keep, offset); i < keep->wanted_count && keep->wanted[i].start < end; ++i) {
        uint64_t from = keep->wanted[i].start > offset ? keep->wanted[i].start : offset;
        uint64_t to = keep->wanted[i].end < end ? keep->wanted[i].end : end;
        keep_bytes(keep, from, bytes + (from - offset), (size_t)(to - from));
    }
}

// Before a read at `to`, further on than the forward source has been read:
// what is to be kept before it is read first, so that it passes. 0, or -1
// when the forward source fails.
int catch_up(spool *keep, uint64_t to)
{
    uint8_t piece[4096];
    while (keep->passed < to) {
        uint64_t from = keep->passed, until = to;
        if (!keep->keep_all) {
            size_t low = wanted_after(keep, from);
            if (low == keep->wanted_count || keep->wanted[low].start >= to)
                return 0;  // nothing to keep before `to`
            if (keep->wanted[low].start > from)
                from = keep->wanted[low].start;
            if (keep->wanted[low].end < until)
                until = keep->wanted[low].end;
        }
        size_t want = until - from < sizeof piece ? (size_t)(until - from) : sizeof piece;
        long got = source_read_at(keep->forward, from, piece, want);
        if (got < 0)
            return -1;
        if (got == 0) {
            keep->passed = to;  // the end: nothing there to keep
            return 0;
        }
        keep_passing(keep, from, piece, (size_t)got);
        keep->passed = from + (uint64_t)got;
    }
    return 0;
}

long spool_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    spool *keep = (spool *)state;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        size_t range = kept_before(keep, at);
        size_t piece = length - done;
        if (range < keep->kept_count && at < keep->kept[range].start + keep->kept[range].length) {
            const kept_range &kept = keep->kept[range];
            if (piece > kept.start + kept.length - at)
                piece = (size_t)(kept.start + kept.length - at);
            if (store_read(keep->store, kept.where + (at - kept.start), buffer + done, piece) != 0)
                return -1;
            done += piece;
            continue;
        }
        // Up to the next bytes kept, from the forward source.
        size_t next = range < keep->kept_count ? range + 1 : 0;
        if (next < keep->kept_count && piece > keep->kept[next].start - at)
            piece = (size_t)(keep->kept[next].start - at);
        if (at > keep->passed && catch_up(keep, at) != 0)
            return -1;
        long got = source_read_at(keep->forward, at, buffer + done, piece);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        keep_passing(keep, at, buffer + done, (size_t)got);
        done += (size_t)got;
        if (at + (uint64_t)got > keep->passed)
            keep->passed = at + (uint64_t)got;
    }
    return (long)done;
}

void spool_close(void *state)
{
    spool *keep = (spool *)state;
    source_close(keep->forward);
    store_free(keep->store);
    free(keep->kept);
    free(keep->wanted);
    free(keep);
}

const byte_source_type spool_type = {spool_read, spool_close, 0, 0, 0, 0};

void spool_keep(spool *keep, uint64_t offset, uint64_t length)
{
    if (keep->keep_all || length == 0)
        return;
    uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    if (keep->wanted_count > 0) {
        wanted_range &last = keep->wanted[keep->wanted_count - 1];
        if (offset >= last.start) {
            // In order, as a listing asks: joined to the last one or after it.
            if (offset <= last.end) {
                if (end > last.end)
                    last.end = end;
                return;
            }
        } else {
            // Out of order: merged where it belongs.
            size_t at = 0;
            while (at < keep->wanted_count && keep->wanted[at].end < offset)
                ++at;
            if (at < keep->wanted_count && keep->wanted[at].start <= end) {
                wanted_range &joined = keep->wanted[at];
                if (offset < joined.start)
                    joined.start = offset;
                if (end > joined.end)
                    joined.end = end;
                size_t absorbed = at + 1;
                while (absorbed < keep->wanted_count && keep->wanted[absorbed].start <= joined.end) {
                    if (keep->wanted[absorbed].end > joined.end)
                        joined.end = keep->wanted[absorbed].end;
                    ++absorbed;
                }
                memmove(keep->wanted + at + 1, keep->wanted + absorbed,
                        (keep->wanted_count - absorbed) * sizeof *keep->wanted);
                keep->wanted_count -= absorbed - at - 1;
                return;
            }
            if (grow((void **)&keep->wanted, &keep->wanted_capacity, keep->wanted_count,
                     sizeof *keep->wanted) != 0)
                return;
            memmove(keep->wanted + at + 1, keep->wanted + at,
                    (keep->wanted_count - at) * sizeof *keep->wanted);
            keep->wanted[at] = wanted_range{offset, end};
            ++keep->wanted_count;
            return;
        }
    }
    if (grow((void **)&keep->wanted, &keep->wanted_capacity, keep->wanted_count,
             sizeof *keep->wanted) != 0)
        return;
    keep->wanted[keep->wanted_count++] = wanted_range{offset, end};
}

}  // namespace

byte_source *spool_source(byte_source *forward, int keep_all)
{
    spool *keep = (spool *)calloc(1, sizeof *keep);
    if (keep == 0 || (keep->store = store_new()) == 0) {
        free(keep);
        source_close(forward);
        return 0;
    }
    keep->forward = forward;
    keep->keep_all = keep_all;
    int decoded = source_decoded(forward);
    byte_source *source = source_new(&spool_type, keep, source_size(forward));
    if (source != 0)
        source->decoded = (uint8_t)decoded;
    return source;
}

int source_keep(byte_source *source, uint64_t offset, uint64_t length)
{
    while (source != 0 && (source->type == &slice_type || source->type == &read_only_slice_type)) {
        const slice *part = (const slice *)source->state;
        offset += part->offset;
        source = part->parent;
    }
    if (source == 0 || source->type != &spool_type)
        return 0;
    spool_keep((spool *)source->state, offset, length);
    return 1;
}

// ---- The budget of decoded bytes ---------------------------------------------

namespace {

uint64_t budget_limit = DECODE_BUDGET_DEFAULT;
uint64_t budget_used;        // by the current file of the host tree
int budget_spent;
int budget_told;
int recognising;
uint64_t recognition_start;  // budget_used when the recognition began
int recognition_stopped;

}  // namespace

void decode_budget_set(uint64_t bytes) { budget_limit = bytes; }

uint64_t decode_budget_limit(void) { return budget_limit; }

void decode_budget_begin(void)
{
    budget_used = 0;
    budget_spent = budget_told = 0;
}

int decode_budget_charge(uint64_t bytes)
{
    budget_used += bytes;
    if (recognising && budget_used - recognition_start > budget_limit / RECOGNITION_SHARE) {
        recognition_stopped = 1;
        return -1;
    }
    if (budget_used > budget_limit) {
        budget_spent = 1;
        return -1;
    }
    return 0;
}

int decode_budget_spent(void) { return budget_spent; }

int decode_budget_news(void)
{
    if (!budget_spent || budget_told)
        return 0;
    budget_told = 1;
    return 1;
}

uint64_t decode_budget_used(void) { return budget_used; }

void decode_budget_recognition_begin(void)
{
    recognising = 1;
    recognition_start = budget_used;
    recognition_stopped = 0;
}

int decode_budget_recognition_end(void)
{
    recognising = 0;
    return recognition_stopped;
}
