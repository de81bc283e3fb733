// later_methods.cpp: Deflate64 and PKWARE DCL implode, decoded forward into
// a 64 KiB window.
#include "later_methods.h"

#include "bits.h"

namespace {

// ---- PKWARE DCL implode's fixed codes ---------------------------------------

// The code lengths, run-length packed as the format's description gives
// them: each byte a run, its high four bits the run's length less one, its
// low four bits the code length.
const uint8_t dcl_literal_runs[] = {
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9, 7, 6, 7, 8, 7, 6,
    55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5, 7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7,
    9, 8, 25, 11, 8, 11, 9, 12, 8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24,
    10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
const uint8_t dcl_length_runs[] = {2, 35, 36, 53, 38, 23};
const uint8_t dcl_distance_runs[] = {2, 20, 53, 230, 247, 151, 248};
const uint16_t dcl_length_base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t dcl_length_extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
enum { DCL_END = 519 };

struct dcl_codes {
    canonical_code literal, length, distance;
};

void unpack(canonical_code *code, const uint8_t *runs, size_t count)
{
    uint8_t lengths[256];
    int symbols = 0;
    for (size_t i = 0; i < count; ++i)
        for (int n = 0; n <= runs[i] >> 4 && symbols < 256; ++n)
            lengths[symbols++] = (uint8_t)(runs[i] & 15);
    canonical_build(code, lengths, symbols);
}

const dcl_codes &dcl_tables()
{
    static dcl_codes codes;
    static int built;
    if (!built) {
        unpack(&codes.literal, dcl_literal_runs, sizeof dcl_literal_runs);
        unpack(&codes.length, dcl_length_runs, sizeof dcl_length_runs);
        unpack(&codes.distance, dcl_distance_runs, sizeof dcl_distance_runs);
        built = 1;
    }
    return codes;
}

// ---- Deflate64's tables -------------------------------------------------------

const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
const uint16_t distance_base[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t distance_extra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const uint8_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                       11, 4, 12, 3, 13, 2, 14, 1, 15};

int fail(later_decoder *decoder, int error)
{
    decoder->status = error;
    return error;
}

int bits(later_decoder *decoder, uint32_t count, uint32_t *value)
{
    return count == 0 ? (*value = 0, 0) : input_bits(&decoder->input, count, value);
}

void put(later_decoder *decoder, uint8_t byte)
{
    decoder->window[decoder->position] = byte;
    decoder->position = (decoder->position + 1) & (LATER_WINDOW - 1);
}

// The block codes that a dynamic block's header describes.
int dynamic_codes(later_decoder *decoder)
{
    uint32_t literals, distances, counts;
    int result;
    if ((result = bits(decoder, 5, &literals)) != 0 || (result = bits(decoder, 5, &distances)) != 0 ||
        (result = bits(decoder, 4, &counts)) != 0)
        return result;
    literals += 257;
    distances += 1;
    counts += 4;
    if (literals > 286 || distances > 32)
        return ZIP_LEGACY_DAMAGED;
    uint8_t lengths[286 + 32] = {0};
    uint8_t code_lengths[19] = {0};
    for (uint32_t i = 0; i < counts; ++i) {
        uint32_t value;
        if ((result = bits(decoder, 3, &value)) != 0)
            return result;
        code_lengths[code_length_order[i]] = (uint8_t)value;
    }
    canonical_code lengths_code;
    if (canonical_build(&lengths_code, code_lengths, 19) != 0)
        return ZIP_LEGACY_DAMAGED;
    uint32_t filled = 0;
    while (filled < literals + distances) {
        int symbol = canonical_decode(&lengths_code, &decoder->input, 0);
        if (symbol < 0)
            return symbol;
        if (symbol < 16) {
            lengths[filled++] = (uint8_t)symbol;
            continue;
        }
        uint32_t repeat, value = 0;
        if (symbol == 16) {
            if (filled == 0)
                return ZIP_LEGACY_DAMAGED;
            value = lengths[filled - 1];
            result = bits(decoder, 2, &repeat);
            repeat += 3;
        } else if (symbol == 17) {
            result = bits(decoder, 3, &repeat);
            repeat += 3;
        } else {
            result = bits(decoder, 7, &repeat);
            repeat += 11;
        }
        if (result != 0)
            return result;
        if (filled + repeat > literals + distances)
            return ZIP_LEGACY_DAMAGED;
        while (repeat-- > 0)
            lengths[filled++] = (uint8_t)value;
    }
    if (lengths[256] == 0 || canonical_build(&decoder->literal, lengths, (int)literals) != 0 ||
        canonical_build(&decoder->distance, lengths + literals, (int)distances) != 0)
        return ZIP_LEGACY_DAMAGED;
    return 0;
}

void fixed_codes(later_decoder *decoder)
{
    uint8_t lengths[288];
    for (int i = 0; i < 288; ++i)
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    canonical_build(&decoder->literal, lengths, 288);
    for (int i = 0; i < 32; ++i)
        lengths[i] = 5;
    canonical_build(&decoder->distance, lengths, 32);
}

// A block's header: 0, or an error.
int block_header(later_decoder *decoder)
{
    uint32_t last, type;
    int result;
    if ((result = bits(decoder, 1, &last)) != 0 || (result = bits(decoder, 2, &type)) != 0)
        return result;
    decoder->last_block = (int)last;
    if (type == 0) {
        zip_legacy_input *input = &decoder->input;
        input->bits >>= input->bit_count & 7;  // to the next byte
        input->bit_count &= ~7u;
        uint32_t length, complement;
        if ((result = bits(decoder, 16, &length)) != 0 ||
            (result = bits(decoder, 16, &complement)) != 0)
            return result;
        if ((length ^ 0xFFFF) != complement)
            return ZIP_LEGACY_DAMAGED;
        decoder->stored_left = length;
        decoder->block = 0;
        return 0;
    }
    if (type == 3)
        return ZIP_LEGACY_DAMAGED;
    if (type == 1)
        fixed_codes(decoder);
    else if ((result = dynamic_codes(decoder)) != 0)
        return result;
    decoder->block = 1;
    return 0;
}

// The next match or literal of a Deflate64 block: a byte (0 to 255) with
// nothing owed, 256 when a copy is now owed or the block ended, or an error.
int deflate64_step(later_decoder *decoder)
{
    int symbol = canonical_decode(&decoder->literal, &decoder->input, 0);
    if (symbol < 0)
        return symbol;
    if (symbol < 256)
        return symbol;
    if (symbol == 256) {
        decoder->block = -1;
        if (decoder->last_block)
            decoder->ended = 1;
        return 256;
    }
    symbol -= 257;
    if (symbol >= 29)
        return ZIP_LEGACY_DAMAGED;
    uint32_t extra;
    int result = bits(decoder, length_extra[symbol], &extra);
    if (result != 0)
        return result;
    uint32_t length = length_base[symbol] + extra;
    int code = canonical_decode(&decoder->distance, &decoder->input, 0);
    if (code < 0)
        return code;
    if (code >= 32)
        return ZIP_LEGACY_DAMAGED;
    if ((result = bits(decoder, distance_extra[code], &extra)) != 0)
        return result;
    uint32_t distance = distance_base[code] + extra;
    if (distance > decoder->produced)
        return ZIP_LEGACY_DAMAGED;
    decoder->copy_length = length;
    decoder->copy_distance = distance;
    return 256;
}

int dcl_step(later_decoder *decoder)
{
    const dcl_codes &codes = dcl_tables();
    int result;
    if (!decoder->started) {
        uint32_t literals, dictionary;
        if ((result = bits(decoder, 8, &literals)) != 0 ||
            (result = bits(decoder, 8, &dictionary)) != 0)
            return result;
        if (literals > 1 || dictionary < 4 || dictionary > 6)
            return ZIP_LEGACY_DAMAGED;
        decoder->coded_literals = (int)literals;
        decoder->dictionary_bits = (int)dictionary;
        decoder->started = 1;
    }
    uint32_t flag, value;
    if ((result = bits(decoder, 1, &flag)) != 0)
        return result;
    if (flag == 0) {
        if (decoder->coded_literals)
            return canonical_decode(&codes.literal, &decoder->input, 1);
        result = bits(decoder, 8, &value);
        return result != 0 ? result : (int)value;
    }
    int symbol = canonical_decode(&codes.length, &decoder->input, 1);
    if (symbol < 0)
        return symbol;
    if ((result = bits(decoder, dcl_length_extra[symbol], &value)) != 0)
        return result;
    uint32_t length = dcl_length_base[symbol] + value;
    if (length == DCL_END) {
        decoder->ended = 1;
        return 256;
    }
    int high = canonical_decode(&codes.distance, &decoder->input, 1);
    if (high < 0)
        return high;
    uint32_t low_bits = length == 2 ? 2 : (uint32_t)decoder->dictionary_bits;
    if ((result = bits(decoder, low_bits, &value)) != 0)
        return result;
    uint32_t distance = ((uint32_t)high << low_bits) + value + 1;
    if (distance > decoder->produced)
        return ZIP_LEGACY_DAMAGED;
    decoder->copy_length = length;
    decoder->copy_distance = distance;
    return 256;
}

}  // namespace

void later_open(later_decoder *decoder, int method, uint64_t compressed,
                zip_legacy_source source, void *context)
{
    decoder->method = method;
    decoder->status = 0;
    decoder->started = 0;
    decoder->last_block = 0;
    decoder->block = -1;
    decoder->ended = 0;
    decoder->stored_left = 0;
    decoder->copy_length = 0;
    decoder->position = 0;
    decoder->produced = 0;
    canonical_input(&decoder->input, source, context, compressed);
}

long later_read(later_decoder *decoder, uint8_t *buffer, size_t length)
{
    if (decoder->status != 0)
        return decoder->status;
    size_t done = 0;
    while (done < length) {
        if (decoder->copy_length > 0) {
            uint8_t byte = decoder->window[(decoder->position - decoder->copy_distance) &
                                           (LATER_WINDOW - 1)];
            put(decoder, byte);
            buffer[done++] = byte;
            --decoder->copy_length;
            ++decoder->produced;
            continue;
        }
        if (decoder->ended)
            break;
        int step;
        if (decoder->method == 10) {
            step = dcl_step(decoder);
        } else if (decoder->block < 0) {
            step = block_header(decoder);
            if (step == 0)
                continue;
        } else if (decoder->block == 0) {
            if (decoder->stored_left == 0) {
                decoder->block = -1;
                decoder->ended = decoder->last_block;
                continue;
            }
            uint32_t byte;
            step = bits(decoder, 8, &byte);
            if (step == 0) {
                step = (int)byte;
                --decoder->stored_left;
            }
        } else {
            step = deflate64_step(decoder);
        }
        if (step < 0)
            return fail(decoder, step);
        if (step < 256) {
            put(decoder, (uint8_t)step);
            buffer[done++] = (uint8_t)step;
            ++decoder->produced;
        }
    }
    return (long)done;
}
