// mspack_io.cpp: libmspack's callbacks over byte sources, its memory
// counted against a budget, and members served by its extractions.
#include "mspack_io.h"

#include <stdlib.h>
#include <string.h>

namespace {

// An input opened by libmspack: the source and where it reads.
struct input_file {
    int sink;  // 0: an input (the same first field as extraction_sink)
    byte_source *source;
    uint64_t position;
};

// Where an extraction writes: the bytes of the member from `from` on are
// kept, up to the window's capacity.
struct extraction_sink {
    int sink;  // 1
    uint64_t from;
    uint8_t *window;
    size_t capacity;
    size_t kept;
    uint64_t written;  // bytes of the member written so far
    int may_stop;
    int stopped;       // cut short here, once its bytes were kept
};

mspack_file *io_open(mspack_system *, const char *name, int mode)
{
    if (name == 0)
        return 0;
    if (mode == MSPACK_SYS_OPEN_WRITE)
        return (mspack_file *)name;  // an extraction_sink, the caller's
    if (mode != MSPACK_SYS_OPEN_READ)
        return 0;
    input_file *file = (input_file *)malloc(sizeof *file);
    if (file == 0)
        return 0;
    file->sink = 0;
    file->source = ((const mspack_input *)name)->source;
    file->position = 0;
    return (mspack_file *)file;
}

void io_close(mspack_file *file)
{
    if (file != 0 && ((input_file *)file)->sink == 0)
        free(file);
}

int io_read(mspack_file *file, void *buffer, int bytes)
{
    input_file *in = (input_file *)file;
    if (in->sink != 0 || bytes < 0)
        return -1;
    size_t done = 0;
    while (done < (size_t)bytes) {
        long got = source_read_at(in->source, in->position, (uint8_t *)buffer + done,
                                  (size_t)bytes - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        in->position += (uint64_t)got;
        done += (size_t)got;
    }
    return (int)done;
}

int io_write(mspack_file *file, void *buffer, int bytes)
{
    extraction_sink *out = (extraction_sink *)file;
    if (out->sink != 1 || bytes < 0)
        return -1;
    uint64_t start = out->written, end = start + (uint64_t)bytes;
    uint64_t window_end = out->from + out->capacity;
    uint64_t first = start > out->from ? start : out->from;
    uint64_t last = end < window_end ? end : window_end;
    if (first < last) {
        memcpy(out->window + (first - out->from), (uint8_t *)buffer + (first - start),
               (size_t)(last - first));
        out->kept = (size_t)(last - out->from);
    }
    out->written = end;
    if (out->may_stop && end >= window_end) {
        out->stopped = 1;
        return -1;
    }
    return bytes;
}

int io_seek(mspack_file *file, off_t offset, int mode)
{
    input_file *in = (input_file *)file;
    if (in->sink != 0)
        return -1;
    int64_t base = mode == MSPACK_SYS_SEEK_START ? 0
                   : mode == MSPACK_SYS_SEEK_CUR ? (int64_t)in->position
                                                 : (int64_t)source_size(in->source);
    int64_t at = base + (int64_t)offset;
    if (at < 0 || (uint64_t)at > source_size(in->source))
        return -1;
    in->position = (uint64_t)at;
    return 0;
}

off_t io_tell(mspack_file *file)
{
    input_file *in = (input_file *)file;
    return in->sink != 0 ? (off_t)((extraction_sink *)file)->written : (off_t)in->position;
}

// libmspack's warnings (a bad checksum it went past, a salvaged block):
// what they tell reaches the walk as the call's error, not on a terminal.
void io_message(mspack_file *, const char *, ...) {}

// What libmspack holds now, all its decoders together. The budget is the
// program's, not a decoder's: libmspack hands its callbacks a copy of the
// system it was given, so that a call cannot tell whose decoder asks.
size_t memory_used;

// Each block carries its size ahead of it, so that a release gives back
// what it took from the budget.
struct block_head {
    size_t bytes;
    size_t padding;  // the block after it aligned as malloc aligns
};

void *io_alloc(mspack_system *, size_t bytes)
{
    if (bytes > MSPACK_MEMORY_BUDGET || memory_used + bytes > MSPACK_MEMORY_BUDGET)
        return 0;
    block_head *head = (block_head *)malloc(sizeof(block_head) + bytes);
    if (head == 0)
        return 0;
    head->bytes = bytes;
    memory_used += bytes;
    return head + 1;
}

void io_free(void *block)
{
    if (block == 0)
        return;
    block_head *head = (block_head *)block - 1;
    memory_used -= head->bytes;
    free(head);
}

void io_copy(void *from, void *to, size_t bytes) { memmove(to, from, bytes); }

}  // namespace

void mspack_io_init(mspack_io *io)
{
    io->system = mspack_system{io_open, io_close, io_read, io_write, io_seek, io_tell,
                               io_message, io_alloc, io_free, io_copy, 0};
}

const char *mspack_error_text(int error)
{
    switch (error) {
    case MSPACK_ERR_READ: return "lecture impossible";
    case MSPACK_ERR_NOMEMORY: return "mémoire insuffisante (ou au-delà du budget de décompression)";
    case MSPACK_ERR_SIGNATURE: return "signature inconnue";
    case MSPACK_ERR_CHECKSUM: return "somme de contrôle fausse";
    case MSPACK_ERR_DATAFORMAT:
    case MSPACK_ERR_DECRUNCH:
    default: return "données endommagées ou illisibles";
    }
}

// ---- Members served by extractions ------------------------------------------

namespace {

struct member {
    mspack_extract_function extract;
    void *state;
    void (*release)(void *state);
    int may_stop;
    uint64_t window_at;    // the member's offset of window[0]
    size_t window_length;  // bytes kept; 0 before the first extraction
    uint64_t end;          // the member's length, once an extraction has run to its end
    uint64_t size;         // what the container says it holds
    uint8_t window[MSPACK_MEMBER_WINDOW];
};

// Extracts again, keeping the window from `from`: 0, or -1 on damage.
int refill(member *m, uint64_t from)
{
    extraction_sink sink = {1, from, m->window, sizeof m->window, 0, 0, m->may_stop, 0};
    m->window_length = 0;
    int error = m->extract(m->state, (const char *)&sink);
    if (error != MSPACK_ERR_OK && !sink.stopped)
        return -1;
    m->window_at = from;
    m->window_length = sink.kept;
    if (!sink.stopped)
        m->end = sink.written;
    return 0;
}

long member_read(void *opaque, uint64_t offset, uint8_t *buffer, size_t length)
{
    member *m = (member *)opaque;
    int inside = m->window_length > 0 && offset >= m->window_at &&
                 offset < m->window_at + m->window_length;
    // A member that ends before its stated size was cut: never short bytes
    // taken for its end.
    if (offset >= m->end)
        return m->end < m->size ? -1 : 0;
    if (!inside && refill(m, offset) != 0)
        return -1;
    if (offset >= m->end)
        return m->end < m->size ? -1 : 0;
    if (offset < m->window_at || offset >= m->window_at + m->window_length)
        return 0;
    size_t within = (size_t)(offset - m->window_at);
    size_t piece = m->window_length - within;
    if (piece > length)
        piece = length;
    memcpy(buffer, m->window + within, piece);
    return (long)piece;
}

}  // namespace

int mspack_measure(mspack_extract_function extract, void *state, uint64_t *size)
{
    uint8_t none[1];
    extraction_sink count = {1, 0, none, 0, 0, 0, 0, 0};
    int error = extract(state, (const char *)&count);
    *size = count.written;
    return error;
}

namespace {

void member_close(void *opaque)
{
    member *m = (member *)opaque;
    if (m->release)
        m->release(m->state);
    free(m);
}

const byte_source_type member_type = {member_read, member_close, 0, 0, 0, 0};

}  // namespace

byte_source *mspack_member_source(mspack_extract_function extract, void *state,
                                  void (*release)(void *state), int may_stop, uint64_t size,
                                  const char **reason)
{
    member *m = (member *)malloc(sizeof *m);
    if (m == 0) {
        if (release)
            release(state);
        *reason = "mémoire insuffisante";
        return 0;
    }
    m->extract = extract;
    m->state = state;
    m->release = release;
    m->may_stop = may_stop;
    m->window_at = 0;
    m->window_length = 0;
    m->end = UINT64_MAX;
    m->size = size;
    byte_source *source = source_new(&member_type, m, size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}
