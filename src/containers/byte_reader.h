// byte_reader.h: the bytes the ARJ and ARC readers read (a host file, or a member of
// another container), and a buffered sequential reader over a range of them.
#ifndef BRASQUEL_CONTAINERS_BYTE_READER_H
#define BRASQUEL_CONTAINERS_BYTE_READER_H

#include <stddef.h>
#include <stdint.h>

// read_at copies up to LENGTH bytes from OFFSET into BUFFER and answers the
// count (less than LENGTH only at the end of the source) or -1 on a read
// error. SIZE is the source's length in bytes.
struct ByteSource {
    void *context;
    long (*read_at)(void *context, uint64_t offset, uint8_t *buffer, size_t length);
    uint64_t size;
};

// Reads exactly LENGTH bytes at OFFSET: 1 when done, 0 when the source is
// shorter or cannot be read.
int source_read_exact(const ByteSource *source, uint64_t offset, uint8_t *buffer,
                      size_t length);

enum { SOURCE_READER_BUFFER = 4096 };

// The bytes [start, end) of a source, one at a time. A read past END, or a
// failed read of the source, answers -1 and sets FAILED so that a decoder
// that runs out of input ends with an error rather than inventing bytes.
struct SourceReader {
    const ByteSource *source;
    uint64_t position;    // next byte of the source to fetch into the buffer
    uint64_t end;
    size_t used, filled;  // the buffer's consumed and valid bytes
    int failed;
    uint8_t buffer[SOURCE_READER_BUFFER];
};

// END is clipped to the source's size.
void source_reader_start(SourceReader *reader, const ByteSource *source, uint64_t start,
                         uint64_t end);

int source_reader_refill(SourceReader *reader);

inline int source_reader_byte(SourceReader *reader)
{
    if (reader->used == reader->filled && !source_reader_refill(reader))
        return -1;
    return reader->buffer[reader->used++];
}

// Copies the next LENGTH bytes into BUFFER, in bulk: the count, short only
// where the range ends or the source fails (FAILED set then).
size_t source_reader_take(SourceReader *reader, uint8_t *buffer, size_t length);

// For a decoder that reads the bits of each byte lowest first: tops up
// *HOLD (its next bits, the first one lowest, *COUNT of them) to more than
// 56 bits, or as many as the range has left.
inline void source_reader_bits(SourceReader *reader, uint64_t *hold, uint32_t *count)
{
    while (*count <= 56) {
        if (reader->used == reader->filled && !source_reader_refill(reader))
            return;
        *hold |= (uint64_t)reader->buffer[reader->used++] << *count;
        *count += 8;
    }
}

#endif
