// reduce.cpp: Reduce (ZIP methods 2 to 5, compression factors 1 to 4), two
// stages undone one after the other.
//
// The probabilistic stage: the data begin with 256 follower sets, from that
// of byte 255 down to that of byte 0, each a 6-bit count (at most 32) and
// that many 8-bit bytes. Then each byte of the first stage's output follows
// from the previous one (0 at the start): when the previous byte's set is
// empty, 8 bits are the byte; otherwise a 1 bit is followed by the byte in 8
// bits, and a 0 bit by its index in the set, in as many bits as the set's
// last index needs (at least 1).
//
// The repetition stage reads those bytes: any but 144 (DLE) is itself; 144
// then 0 is 144; 144 then V (not 0) is a match: its length, less 3, is the
// low 8 - factor bits of V, and when they are all ones (the largest value)
// one more byte adds to it; its distance, less 1, is the high factor bits
// of V times 256 plus the next byte. A match copies from that far back,
// counting zeros before the member's first byte.
#include "bits.h"

namespace {

enum { DLE = 144 };

}  // namespace

int reduce_tables(zip_legacy_decoder *decoder)
{
    zip_legacy_input *input = &decoder->input;
    zip_reduce_state *state = &decoder->state.reduce;
    for (int byte = 255; byte >= 0; --byte) {
        uint32_t count;
        int result = input_bits(input, 6, &count);
        if (result != 0)
            return result;
        if (count > 32)
            return ZIP_LEGACY_DAMAGED;
        state->follower_count[byte] = (uint8_t)count;
        uint8_t bits = 1;
        while ((1u << bits) < count)
            ++bits;
        state->follower_bits[byte] = bits;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t follower;
            if ((result = input_bits(input, 8, &follower)) != 0)
                return result;
            state->followers[byte][i] = (uint8_t)follower;
        }
    }
    return 0;
}

namespace {

// The next byte of the first stage.
int stage_byte(zip_legacy_input *input, zip_reduce_state *state, uint8_t *byte)
{
    uint32_t value, count = state->follower_count[state->last];
    int result;
    if (count == 0)
        result = input_bits(input, 8, &value);
    else if ((result = input_bits(input, 1, &value)) == 0) {
        if (value == 1)
            result = input_bits(input, 8, &value);
        else if ((result = input_bits(input, state->follower_bits[state->last], &value)) == 0) {
            if (value >= count)
                return ZIP_LEGACY_DAMAGED;
            value = state->followers[state->last][value];
        }
    }
    if (result != 0)
        return result;
    *byte = state->last = (uint8_t)value;
    return 0;
}

}  // namespace

void reduce_start(zip_reduce_state *state, int factor)
{
    state->factor = (uint8_t)factor;
    state->last = 0;
    state->escape_state = 0;
    window_reset(&state->window);
}

long reduce_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length)
{
    zip_reduce_state *state = &decoder->state.reduce;
    zip_legacy_input *input = &decoder->input;
    const uint8_t length_mask = (uint8_t)(0xFF >> state->factor);
    size_t done = 0;
    while (done < length) {
        if (state->window.copy_remaining > 0) {
            done = window_copy(&state->window, buffer, done, length);
            continue;
        }
        uint8_t byte;
        int result = stage_byte(input, state, &byte);
        if (result != 0)
            return result;
        int plain = -1;
        switch (state->escape_state) {
        case 0:
            if (byte == DLE)
                state->escape_state = 1;
            else
                plain = byte;
            break;
        case 1:
            if (byte == 0) {
                plain = DLE;
                state->escape_state = 0;
            } else {
                state->escape_value = byte;
                state->length = byte & length_mask;
                state->escape_state = state->length == length_mask ? 2 : 3;
            }
            break;
        case 2:
            state->length = (uint16_t)(state->length + byte);
            state->escape_state = 3;
            break;
        default:
            state->window.copy_distance =
                (uint16_t)((state->escape_value >> (8 - state->factor)) * 256 + byte + 1);
            state->window.copy_remaining = (uint16_t)(state->length + 3);
            state->escape_state = 0;
            break;
        }
        if (plain >= 0)
            buffer[done++] = (uint8_t)plain;
    }
    window_keep(&state->window, buffer, done);
    return (long)done;
}
