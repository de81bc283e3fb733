// legacy.cpp: the legacy decoders' common part: opening a member, the bits
// of its compressed data, delivering and skipping, and the CRC-32.
#include "bits.h"

#include "../crc32.h"

#include <string.h>

namespace {

int open_common(zip_legacy_decoder *decoder, uint16_t method, uint16_t flags,
                uint64_t uncompressed_size)
{
    // Only the fields a method reads are set: the state's arrays are large
    // and the methods fill what they use before reading it.
    decoder->method = method;
    decoder->status = 0;
    decoder->started = 0;
    decoder->produced = 0;
    decoder->total = uncompressed_size;
    if (method == 1)
        shrink_start(&decoder->state.shrink);
    else if (method >= 2 && method <= 5)
        reduce_start(&decoder->state.reduce, method - 1);
    else if (method == 6)
        implode_start(&decoder->state.implode, flags);
    else {
        decoder->status = ZIP_LEGACY_UNSUPPORTED;
        return ZIP_LEGACY_UNSUPPORTED;
    }
    return 0;
}

}  // namespace

void input_start(zip_legacy_input *input, zip_legacy_source source, void *context,
                 const uint8_t *data, uint64_t size)
{
    input->source = source;
    input->context = context;
    input->bits = input->bit_count = 0;
    if (source == 0) {
        input->next = data;
        input->end = size != 0 ? data + size : data;
        input->remaining = 0;
    } else {
        input->next = input->end = input->buffer;
        input->remaining = size;
    }
}

int input_fill(zip_legacy_input *input, uint32_t count)
{
    for (;;) {
        if (input_take_word(input))
            return 0;
        while (input->bit_count <= 56 && input->next < input->end) {
            input->bits |= (uint64_t)*input->next++ << input->bit_count;
            input->bit_count += 8;
        }
        if (input->bit_count >= count)
            return 0;
        // The bytes taken are used up: more from the source, never past
        // the member's compressed size.
        if (input->remaining == 0)
            return ZIP_LEGACY_TRUNCATED;
        size_t want = sizeof input->buffer;
        if (input->remaining < want)
            want = (size_t)input->remaining;
        long got = input->source(input->context, input->buffer, want);
        if (got < 0 || (size_t)got > want)
            return ZIP_LEGACY_READ_FAILED;
        if (got == 0)
            return ZIP_LEGACY_TRUNCATED;
        input->next = input->buffer;
        input->end = input->buffer + got;
        input->remaining -= (uint64_t)got;
    }
}

void window_reset(zip_window *window)
{
    memset(window->bytes, 0, sizeof window->bytes);
    window->position = 0;
    window->copy_remaining = 0;
}

int zip_legacy_supported(uint16_t method)
{
    return method >= 1 && method <= 6;
}

int zip_legacy_open(zip_legacy_decoder *decoder, uint16_t method, uint16_t flags,
                    uint64_t compressed_size, uint64_t uncompressed_size,
                    zip_legacy_source source, void *context)
{
    input_start(&decoder->input, source, context, 0, compressed_size);
    return open_common(decoder, method, flags, uncompressed_size);
}

int zip_legacy_open_buffer(zip_legacy_decoder *decoder, uint16_t method, uint16_t flags,
                           const uint8_t *data, size_t size, uint64_t uncompressed_size)
{
    input_start(&decoder->input, 0, 0, data, size);
    return open_common(decoder, method, flags, uncompressed_size);
}

long zip_legacy_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length)
{
    if (decoder->status != 0)
        return decoder->status;
    uint64_t left = decoder->total - decoder->produced;
    if (length > left)
        length = (size_t)left;
    // A count must fit the result.
    if (length > 0x40000000)
        length = 0x40000000;
    if (length == 0)
        return 0;
    long result = 0;
    if (!decoder->started) {
        if (decoder->method == 6)
            result = implode_tables(decoder);
        else if (decoder->method != 1)
            result = reduce_tables(decoder);
        decoder->started = 1;
    }
    if (result == 0 && decoder->method == 1)
        result = shrink_read(decoder, buffer, length);
    else if (result == 0 && decoder->method == 6)
        result = implode_read(decoder, buffer, length);
    else if (result == 0)
        result = reduce_read(decoder, buffer, length);
    if (result < 0) {
        decoder->status = (int)result;
        return result;
    }
    decoder->produced += (uint64_t)result;
    return result;
}

int zip_legacy_skip(zip_legacy_decoder *decoder, uint64_t count)
{
    uint8_t scratch[1024];
    while (count > 0) {
        size_t step = count < sizeof scratch ? (size_t)count : sizeof scratch;
        long got = zip_legacy_read(decoder, scratch, step);
        if (got < 0)
            return (int)got;
        if (got == 0)
            return ZIP_LEGACY_TRUNCATED;
        count -= (uint64_t)got;
    }
    return 0;
}

const char *zip_legacy_error_text(int result)
{
    switch (result) {
    case 0: return "données lisibles";
    case ZIP_LEGACY_DAMAGED: return "données compressées endommagées";
    case ZIP_LEGACY_TRUNCATED: return "données compressées tronquées";
    case ZIP_LEGACY_READ_FAILED: return "données compressées illisibles";
    case ZIP_LEGACY_UNSUPPORTED: return "méthode de compression non prise en charge";
    default: return "erreur inconnue";
    }
}

uint32_t zip_crc32(uint32_t crc, const void *data, size_t length)
{
    return crc32_continue(crc, (const uint8_t *)data, length);
}
