// source.cpp: the byte source's calls, slices, and members decoded forward
// behind a window of the bytes decoded last.
#include "source.h"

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

void source_close(byte_source *source)
{
    if (source == 0)
        return;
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
    if (got < 0) {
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
