// methods.cpp: every method a ZIP member may be read in, as a forward
// stream behind the member source's window: the libraries' decoders
// stepped over the compressed bytes, the hand-written ones of legacy.h
// pulling them, both checked against the member's CRC-32 at its end.
#include "methods.h"

#include <bzlib.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "later_methods.h"
#include "legacy.h"

namespace {

enum { INPUT_SIZE = 16 * 1024 };

// What every member stream counts: the bytes given so far and their CRC.
struct checked {
    uint64_t size;      // what the member holds
    uint64_t given;
    uint32_t expected;  // the central directory's CRC-32
    uint32_t crc;
};

void check_restart(checked *check)
{
    check->given = 0;
    check->crc = (uint32_t)crc32(0L, Z_NULL, 0);
}

// Accounts for `got` bytes just delivered: `got`, or -1 when they end the
// member and the CRC-32 disagrees.
long account(checked *check, const uint8_t *bytes, long got)
{
    if (got <= 0)
        return got;
    check->crc = (uint32_t)crc32(check->crc, bytes, (uInt)got);
    check->given += (uint64_t)got;
    if (check->given == check->size && check->crc != check->expected)
        return -1;
    return got;
}

// ---- The libraries' decoders ----------------------------------------------

int deflate_start(void **state, byte_source *, uint64_t *)
{
    z_stream *stream = (z_stream *)calloc(1, sizeof *stream);
    if (stream == 0 || inflateInit2(stream, -MAX_WBITS) != Z_OK) {
        free(stream);
        return -1;
    }
    *state = stream;
    return 0;
}

int deflate_step(void *state, const uint8_t **input, size_t *input_left, uint8_t **output,
                 size_t *output_left, int)
{
    z_stream *stream = (z_stream *)state;
    uInt in = *input_left > 0x40000000 ? 0x40000000 : (uInt)*input_left;
    uInt out = *output_left > 0x40000000 ? 0x40000000 : (uInt)*output_left;
    stream->next_in = (Bytef *)*input;
    stream->avail_in = in;
    stream->next_out = *output;
    stream->avail_out = out;
    int result = inflate(stream, Z_NO_FLUSH);
    *input += in - stream->avail_in;
    *input_left -= in - stream->avail_in;
    *output += out - stream->avail_out;
    *output_left -= out - stream->avail_out;
    if (result == Z_STREAM_END)
        return 1;
    return result == Z_OK || result == Z_BUF_ERROR ? 0 : -1;
}

void deflate_end(void *state)
{
    inflateEnd((z_stream *)state);
    free(state);
}

int bzip2_start(void **state, byte_source *, uint64_t *)
{
    bz_stream *stream = (bz_stream *)calloc(1, sizeof *stream);
    // The small decoder: 2.5 bytes a block byte instead of 4.
    if (stream == 0 || BZ2_bzDecompressInit(stream, 0, 1) != BZ_OK) {
        free(stream);
        return -1;
    }
    *state = stream;
    return 0;
}

int bzip2_step(void *state, const uint8_t **input, size_t *input_left, uint8_t **output,
               size_t *output_left, int)
{
    bz_stream *stream = (bz_stream *)state;
    unsigned in = *input_left > 0x40000000 ? 0x40000000 : (unsigned)*input_left;
    unsigned out = *output_left > 0x40000000 ? 0x40000000 : (unsigned)*output_left;
    stream->next_in = (char *)*input;
    stream->avail_in = in;
    stream->next_out = (char *)*output;
    stream->avail_out = out;
    int result = BZ2_bzDecompress(stream);
    *input += in - stream->avail_in;
    *input_left -= in - stream->avail_in;
    *output += out - stream->avail_out;
    *output_left -= out - stream->avail_out;
    if (result == BZ_STREAM_END)
        return 1;
    return result == BZ_OK ? 0 : -1;
}

void bzip2_end(void *state)
{
    BZ2_bzDecompressEnd((bz_stream *)state);
    free(state);
}

int lzma_step_common(void *state, const uint8_t **input, size_t *input_left, uint8_t **output,
                     size_t *output_left, int last)
{
    lzma_stream *stream = (lzma_stream *)state;
    stream->next_in = *input;
    stream->avail_in = *input_left;
    stream->next_out = *output;
    stream->avail_out = *output_left;
    lzma_ret result = lzma_code(stream, last ? LZMA_FINISH : LZMA_RUN);
    *input += *input_left - stream->avail_in;
    *input_left = stream->avail_in;
    *output += *output_left - stream->avail_out;
    *output_left = stream->avail_out;
    if (result == LZMA_STREAM_END)
        return 1;
    return result == LZMA_OK || result == LZMA_BUF_ERROR ? 0 : -1;
}

void lzma_stream_end(void *state)
{
    lzma_end((lzma_stream *)state);
    free(state);
}

// xz (method 95): a whole .xz stream. Its dictionary is only reserved;
// the pages a probe's few bytes never reach are never touched.
int xz_start(void **state, byte_source *, uint64_t *)
{
    lzma_stream *stream = (lzma_stream *)malloc(sizeof *stream);
    if (stream == 0)
        return -1;
    *stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(stream, UINT64_MAX, 0) != LZMA_OK) {
        free(stream);
        return -1;
    }
    *state = stream;
    return 0;
}

// LZMA (method 14): a version (2 bytes), the properties' length (2 bytes,
// 5) and the properties, then raw LZMA1 data.
int lzma_start(void **state, byte_source *raw, uint64_t *taken)
{
    uint8_t header[9];
    if (source_read_exactly(raw, 0, header, sizeof header) != 0 ||
        (header[2] | header[3] << 8) != 5)
        return -1;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, 0}, {LZMA_VLI_UNKNOWN, 0}};
    if (lzma_properties_decode(&filters[0], 0, header + 4, 5) != LZMA_OK)
        return -1;
    lzma_stream *stream = (lzma_stream *)malloc(sizeof *stream);
    int ready = stream != 0;
    if (ready) {
        *stream = LZMA_STREAM_INIT;
        ready = lzma_raw_decoder(stream, filters) == LZMA_OK;
    }
    free(filters[0].options);
    if (!ready) {
        free(stream);
        return -1;
    }
    *taken += sizeof header;
    *state = stream;
    return 0;
}

const zip_codec deflate_codec = {deflate_start, deflate_step, deflate_end};
const zip_codec bzip2_codec = {bzip2_start, bzip2_step, bzip2_end};
const zip_codec lzma_codec = {lzma_start, lzma_step_common, lzma_stream_end};
const zip_codec xz_codec = {xz_start, lzma_step_common, lzma_stream_end};

const zip_codec *codec_of(uint16_t method)
{
    switch (method) {
    case 8: return &deflate_codec;
    case 12: return &bzip2_codec;
    case 14: return &lzma_codec;
    case 93: return zip_zstd_codec();
    case 95: return &xz_codec;
    default: return 0;
    }
}

struct codec_stream {
    const zip_codec *codec;
    void *state;        // the codec's; null before start
    byte_source *raw;
    uint64_t taken;     // compressed bytes read into `input`
    size_t input_at;
    size_t input_length;
    int ended;          // the compressed stream said it ends
    int ready;          // started: the codec's state is there
    checked check;
    uint8_t input[INPUT_SIZE];
};

int codec_restart(void *opaque)
{
    codec_stream *stream = (codec_stream *)opaque;
    if (stream->state)
        stream->codec->end(stream->state);
    stream->state = 0;
    stream->taken = 0;
    stream->input_at = stream->input_length = 0;
    stream->ended = 0;
    stream->ready = 0;
    check_restart(&stream->check);
    void *state = 0;
    if (stream->codec->start(&state, stream->raw, &stream->taken) != 0)
        return -1;
    stream->state = state;
    stream->ready = 1;
    return 0;
}

long codec_read(void *opaque, uint8_t *buffer, size_t length)
{
    codec_stream *stream = (codec_stream *)opaque;
    if (!stream->ready)
        return -1;
    uint64_t left = stream->check.size - stream->check.given;
    if (length > left)
        length = (size_t)left;
    uint8_t *out = buffer;
    size_t out_left = length;
    uint64_t raw_size = source_size(stream->raw);
    while (out_left > 0 && !stream->ended) {
        if (stream->input_at == stream->input_length && stream->taken < raw_size) {
            uint64_t remaining = raw_size - stream->taken;
            size_t ask = remaining < INPUT_SIZE ? (size_t)remaining : (size_t)INPUT_SIZE;
            long got = source_read_at(stream->raw, stream->taken, stream->input, ask);
            if (got <= 0)
                return -1;  // the archive is shorter than its directory says
            stream->taken += (uint64_t)got;
            stream->input_at = 0;
            stream->input_length = (size_t)got;
        }
        const uint8_t *in = stream->input + stream->input_at;
        size_t in_left = stream->input_length - stream->input_at;
        int last = stream->taken >= raw_size;
        size_t in_before = in_left;
        size_t out_before = out_left;
        int result = stream->codec->step(stream->state, &in, &in_left, &out, &out_left, last);
        if (result < 0)
            return -1;
        stream->input_at = stream->input_length - in_left;
        if (result == 1)
            stream->ended = 1;
        else if (in_left == in_before && out_left == out_before && (in_before > 0 || last))
            return -1;  // stuck, or the compressed bytes end before the member does
    }
    long got = (long)(length - out_left);
    if (got == 0 && length > 0)
        return -1;  // the stream ended early
    return account(&stream->check, buffer, got);
}

void codec_close(void *opaque)
{
    codec_stream *stream = (codec_stream *)opaque;
    if (stream->state)
        stream->codec->end(stream->state);
    source_close(stream->raw);
    free(stream);
}

const member_stream_type codec_type = {codec_read, codec_restart, codec_close};

// ---- Stored members ---------------------------------------------------------

// A stored member is its compressed bytes: read at any offset straight from
// the archive, so that an image or an archive inside it is as quick to walk
// as one in a host directory. Its CRC-32 is checked when the reads have
// gone through it from the first byte to the last. A read that reaches its
// last byte with a few KiB unread before it (the probe's header, then a
// marker block at the member's end) reads those too, so that a member read
// to its end is always checked. An archive cut short inside the member
// holds only its first `available` bytes: a read beyond them fails, never
// comes back short as if the member ended there.
struct stored {
    byte_source *raw;
    uint64_t available;
    uint64_t through;  // the bytes from the first on that the CRC covers
    int bad;           // read whole, it did not give its CRC-32
    checked check;
};

// Takes the bytes from member->through up to `offset` into the CRC: 0, or
// -1 when they cannot be read.
int cover_gap(stored *member, uint64_t offset)
{
    uint8_t piece[4096];
    member->check.given = member->through;
    while (member->check.given < offset) {
        uint64_t left = offset - member->check.given;
        size_t length = left < sizeof piece ? (size_t)left : sizeof piece;
        if (source_read_exactly(member->raw, member->check.given, piece, length) != 0)
            return -1;
        account(&member->check, piece, (long)length);
    }
    member->through = offset;
    return 0;
}

long stored_read(void *opaque, uint64_t offset, uint8_t *buffer, size_t length)
{
    stored *member = (stored *)opaque;
    if (member->bad || offset + length > member->available)
        return -1;
    long got = source_read_at(member->raw, offset, buffer, length);
    if (got > 0 && offset > member->through && offset + (uint64_t)got == member->check.size &&
        offset - member->through <= STREAM_WINDOW && cover_gap(member, offset) != 0)
        return -1;
    if (got > 0 && offset <= member->through && offset + (uint64_t)got > member->through) {
        size_t skip = (size_t)(member->through - offset);
        member->check.given = member->through;
        if (account(&member->check, buffer + skip, got - (long)skip) < 0) {
            member->bad = 1;
            return -1;
        }
        member->through = member->check.given;
    }
    return got;
}

void stored_close(void *opaque)
{
    stored *member = (stored *)opaque;
    source_close(member->raw);
    free(member);
}

const byte_source_type stored_type = {stored_read, stored_close, 0, 0, 0, 0};

// ---- The hand-written decoders --------------------------------------------

// The compressed bytes' source of a hand-written decoder, and how far they
// have been taken: the context of its input callback.
struct compressed_input {
    byte_source *raw;
    uint64_t taken;  // compressed bytes handed to the decoder
};

long take_compressed(void *context, uint8_t *buffer, size_t length)
{
    compressed_input *input = (compressed_input *)context;
    long got = source_read_at(input->raw, input->taken, buffer, length);
    if (got > 0)
        input->taken += (uint64_t)got;
    return got;
}

// The decoder (about 75 KiB) lives on the heap with its compressed input.
struct legacy_stream {
    zip_legacy_decoder decoder;
    compressed_input input;
    uint16_t method;
    uint16_t flags;
    checked check;
};

int legacy_restart(void *state)
{
    legacy_stream *stream = (legacy_stream *)state;
    stream->input.taken = 0;
    check_restart(&stream->check);
    return zip_legacy_open(&stream->decoder, stream->method, stream->flags,
                           source_size(stream->input.raw), stream->check.size, take_compressed,
                           &stream->input) == 0
               ? 0
               : -1;
}

long legacy_read(void *state, uint8_t *buffer, size_t length)
{
    legacy_stream *stream = (legacy_stream *)state;
    long got = zip_legacy_read(&stream->decoder, buffer, length);
    return got < 0 ? -1 : account(&stream->check, buffer, got);
}

void legacy_close(void *state)
{
    legacy_stream *stream = (legacy_stream *)state;
    source_close(stream->input.raw);
    free(stream);
}

const member_stream_type legacy_type = {legacy_read, legacy_restart, legacy_close};

// ---- Deflate64 and DCL implode ---------------------------------------------

struct later_stream {
    later_decoder decoder;
    compressed_input input;
    int method;
    int with_crc;    // 0: no CRC to check (an InstallShield member)
    checked check;
};

int later_restart(void *state)
{
    later_stream *stream = (later_stream *)state;
    stream->input.taken = 0;
    check_restart(&stream->check);
    later_open(&stream->decoder, stream->method, source_size(stream->input.raw), take_compressed,
               &stream->input);
    return 0;
}

long later_stream_read(void *state, uint8_t *buffer, size_t length)
{
    later_stream *stream = (later_stream *)state;
    uint64_t left = stream->check.size - stream->check.given;
    if (length > left)
        length = (size_t)left;
    long got = later_read(&stream->decoder, buffer, length);
    if (got < 0 || (got == 0 && length > 0))
        return -1;  // damaged, or the data end before the member does
    if (!stream->with_crc) {
        stream->check.given += (uint64_t)got;
        return got;
    }
    return account(&stream->check, buffer, got);
}

void later_close(void *state)
{
    later_stream *stream = (later_stream *)state;
    source_close(stream->input.raw);
    free(stream);
}

const member_stream_type later_type = {later_stream_read, later_restart, later_close};

byte_source *later_member(int method, byte_source *raw, uint64_t size, const checked &check,
                          int with_crc, const char **reason)
{
    later_stream *stream = (later_stream *)malloc(sizeof *stream);
    if (stream == 0) {
        source_close(raw);
        *reason = "mémoire insuffisante";
        return 0;
    }
    stream->input.raw = raw;
    stream->method = method;
    stream->with_crc = with_crc;
    stream->check = check;
    later_restart(stream);
    byte_source *source = stream_source(&later_type, stream, size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void set_unsupported(uint16_t method, const char **reason)
{
    static char text[64];
    snprintf(text, sizeof text, "méthode de compression non prise en charge (n° %u)",
             (unsigned)method);
    *reason = text;
}

}  // namespace

byte_source *zip_member_stream(uint16_t method, uint16_t flags, byte_source *raw, uint64_t size,
                               uint32_t crc, const char **reason)
{
    checked check = {size, 0, crc, 0};
    // Nothing is read of an empty member: its CRC-32 is checked here.
    if (size == 0 && crc != 0) {
        source_close(raw);
        *reason = "membre vide dont le CRC-32 n'est pas celui d'un membre vide (en-tête endommagé)";
        return 0;
    }
    if (method == 0) {
        stored *member = (stored *)malloc(sizeof *member);
        if (member == 0 || source_size(raw) > size) {
            free(member);
            source_close(raw);
            *reason = member ? "membre illisible (archive endommagée)" : "mémoire insuffisante";
            return 0;
        }
        int decoded = source_decoded(raw);
        member->raw = raw;
        member->available = source_size(raw);
        member->through = 0;
        member->bad = 0;
        member->check = check;
        check_restart(&member->check);
        byte_source *source = source_new(&stored_type, member, size);
        if (source == 0)
            *reason = "mémoire insuffisante";
        else
            source->decoded = (uint8_t)decoded;
        return source;
    }
    const zip_codec *codec = codec_of(method);
    if (codec != 0) {
        codec_stream *stream = (codec_stream *)malloc(sizeof *stream);
        if (stream == 0) {
            source_close(raw);
            *reason = "mémoire insuffisante";
            return 0;
        }
        stream->codec = codec;
        stream->state = 0;
        stream->ready = 0;
        stream->raw = raw;
        stream->check = check;
        if (codec_restart(stream) != 0) {
            codec_close(stream);
            *reason = "membre illisible (en-tête de la méthode refusé ou mémoire insuffisante)";
            return 0;
        }
        byte_source *source = stream_source(&codec_type, stream, size);
        if (source == 0)
            *reason = "mémoire insuffisante";
        return source;
    }
    if (method == 9 || method == 10)
        return later_member(method, raw, size, check, 1, reason);
    if (!zip_legacy_supported(method)) {
        source_close(raw);
        set_unsupported(method, reason);
        return 0;
    }
    legacy_stream *stream = (legacy_stream *)malloc(sizeof *stream);
    if (stream == 0) {
        source_close(raw);
        *reason = "mémoire insuffisante";
        return 0;
    }
    stream->input.raw = raw;
    stream->method = method;
    stream->flags = flags;
    stream->check = check;
    if (legacy_restart(stream) != 0) {
        legacy_close(stream);
        *reason = "membre illisible (archive endommagée)";
        return 0;
    }
    byte_source *source = stream_source(&legacy_type, stream, size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

byte_source *dcl_member_stream(byte_source *raw, uint64_t size, const char **reason)
{
    checked check = {size, 0, 0, 0};
    return later_member(10, raw, size, check, 0, reason);
}
