// byte_reader.cpp: exact reads and the buffered range reader over a byte source.
#include "containers/byte_reader.h"

#include <string.h>

int source_read_exact(const ByteSource *source, uint64_t offset, uint8_t *buffer,
                      size_t length)
{
    if (offset > source->size || length > source->size - offset)
        return 0;
    size_t done = 0;
    while (done < length) {
        long got = source->read_at(source->context, offset + done, buffer + done,
                                   length - done);
        if (got <= 0 || (size_t)got > length - done)
            return 0;
        done += (size_t)got;
    }
    return 1;
}

void source_reader_start(SourceReader *reader, const ByteSource *source, uint64_t start,
                         uint64_t end)
{
    reader->source = source;
    reader->end = end < source->size ? end : source->size;
    reader->position = start < reader->end ? start : reader->end;
    reader->used = reader->filled = 0;
    reader->failed = 0;
}

int source_reader_refill(SourceReader *reader)
{
    if (reader->failed || reader->position >= reader->end) {
        reader->failed = 1;
        return 0;
    }
    uint64_t left = reader->end - reader->position;
    size_t want = left < SOURCE_READER_BUFFER ? (size_t)left : (size_t)SOURCE_READER_BUFFER;
    if (!source_read_exact(reader->source, reader->position, reader->buffer, want)) {
        reader->failed = 1;
        return 0;
    }
    reader->position += want;
    reader->used = 0;
    reader->filled = want;
    return 1;
}

size_t source_reader_take(SourceReader *reader, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        if (reader->used == reader->filled && !source_reader_refill(reader))
            break;
        size_t piece = reader->filled - reader->used;
        if (piece > length - done)
            piece = length - done;
        memcpy(buffer + done, reader->buffer + reader->used, piece);
        reader->used += piece;
        done += piece;
    }
    return done;
}
