// bits.h: what the legacy decoders share: the input's bits, taken lowest
// bit of each byte first, a word at a time, and each method's step.
#ifndef BRASQUEL_ZIP_BITS_H
#define BRASQUEL_ZIP_BITS_H

#include <string.h>

#include "../lz_window.h"
#include "legacy.h"

// The input ready to give the `size` compressed bytes of `source` (with
// `context`), or, when `source` is null, those at `data`.
void input_start(zip_legacy_input *input, zip_legacy_source source, void *context,
                 const uint8_t *data, uint64_t size);

// Makes `count` bits (at most 56) ready in input->bits: from the bytes
// taken, eight at a time where there are eight, and from the source only
// when they run out. 0, or the error that left fewer ready
// (ZIP_LEGACY_TRUNCATED, ZIP_LEGACY_READ_FAILED); those that are ready stay
// so, zeros above them.
int input_fill(zip_legacy_input *input, uint32_t count);

// Eight bytes at `*next` into `*bits`, which holds `*count` of them: the
// bits past the 56th to 63rd are those of the byte `*next` is left at,
// taken again whole next time (with 56 or more held, none is taken). The
// caller has checked the eight are there.
inline void input_word(const uint8_t **next, uint64_t *bits, uint32_t *count)
{
    uint64_t word;
    memcpy(&word, *next, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    *bits |= word << *count;
    *next += (63 - *count) >> 3;
    *count |= 56;
}

// Eight bytes more from those taken, when there are eight (1); 0 otherwise.
inline int input_take_word(zip_legacy_input *input)
{
    if (input->end - input->next < 8)
        return 0;
    input_word(&input->next, &input->bits, &input->bit_count);
    return 1;
}

// `count` bits ready: 0, or why fewer are.
inline int input_need(zip_legacy_input *input, uint32_t count)
{
    if (input->bit_count >= count || input_take_word(input))
        return 0;
    return input_fill(input, count);
}

// The next `count` bits (at most 32) without taking them.
inline uint32_t input_peek(const zip_legacy_input *input, uint32_t count)
{
    return (uint32_t)(input->bits & (((uint64_t)1 << count) - 1));
}

inline void input_drop(zip_legacy_input *input, uint32_t count)
{
    input->bits >>= count;
    input->bit_count -= count;
}

// Puts the next `count` bits (0 to 32) of the input in `value`, the first
// one lowest: 0, or ZIP_LEGACY_TRUNCATED or ZIP_LEGACY_READ_FAILED.
inline int input_bits(zip_legacy_input *input, uint32_t count, uint32_t *value)
{
    int result = input_need(input, count);
    if (result != 0)
        return result;
    *value = input_peek(input, count);
    input_drop(input, count);
    return 0;
}

// The window: emptied (all zeros, nothing owed).
void window_reset(zip_window *window);

// Puts what is owed of the match under way at buffer[done], up to
// buffer[length]: the new `done`.
inline size_t window_copy(zip_window *window, uint8_t *buffer, size_t done, size_t length)
{
    size_t count = window->copy_remaining;
    if (count > length - done)
        count = length - done;
    lz_copy(buffer, done, count, window->copy_distance, window->bytes, ZIP_WINDOW - 1,
            window->position, length);
    window->copy_remaining = (uint16_t)(window->copy_remaining - count);
    return done + count;
}

// After a read that delivered `done` bytes at `buffer`: the window holds them.
inline void window_keep(zip_window *window, const uint8_t *buffer, size_t done)
{
    lz_keep(window->bytes, ZIP_WINDOW - 1, &window->position, buffer, done);
}

// Each method fills `buffer` with up to `length` bytes, no more than the
// member has left; returns the count, or an error. Reduce and Implode first
// read the tables at the data's start, once: 0, or an error.
long shrink_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length);
void shrink_start(zip_shrink_state *state);
long reduce_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length);
void reduce_start(zip_reduce_state *state, int factor);
int reduce_tables(zip_legacy_decoder *decoder);
long implode_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length);
void implode_start(zip_implode_state *state, uint16_t flags);
int implode_tables(zip_legacy_decoder *decoder);

#endif
