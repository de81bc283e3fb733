// implode.cpp: Implode (ZIP method 6), a sliding window whose output is
// coded with Shannon-Fano trees.
//
// The general purpose flags choose the window (bit 1: 8 KiB, else 4 KiB)
// and the trees (bit 2: three, a literal tree first, and matches of at
// least 3 bytes; else two, and matches of at least 2). The trees come first,
// byte-aligned: the literal tree of 256 values if any, the length tree of
// 64, the distance tree of 64. Each is a byte, the count of bytes that
// follow less 1, and those bytes: the high four bits are how many
// consecutive values (less 1) have the code length of the low four bits
// (less 1).
//
// The codes: the values sorted by length, shortest first, keeping their
// order within one length, are given 16-bit codes from the last one up:
// the last gets 0 and each one before gets the previous code plus 2 to the
// power of 16 less the previous length. A value's code is the top `length`
// bits of that number, met in the data highest bit first.
//
// Then, until the member's size is reached: a 1 bit and a literal (a code
// of the literal tree, or 8 bits without one); or a 0 bit and a match: the
// distance's low 6 bits (7 with the 8 KiB window) as they are, its high 6
// bits as a code of the distance tree, then a code of the length tree that
// with the minimum makes the length, 63 meaning that 8 bits more add to it.
// The match copies from distance + 1 back, counting zeros before the
// member's first byte.
#include "bits.h"

#include <string.h>

namespace {

// Each number of ZIP_SF_TABLE_BITS bits with its bits in the other order.
struct reversal {
    uint16_t bits[1 << ZIP_SF_TABLE_BITS];
    constexpr reversal() : bits()
    {
        for (uint32_t n = 0; n < (1u << ZIP_SF_TABLE_BITS); ++n)
            for (uint32_t bit = 0; bit < ZIP_SF_TABLE_BITS; ++bit)
                bits[n] = (uint16_t)(bits[n] | (n >> bit & 1) << (ZIP_SF_TABLE_BITS - 1 - bit));
    }
};
constexpr reversal reversed;

int read_tree(zip_legacy_input *input, zip_sf_tree *tree, uint16_t size)
{
    uint32_t bytes;
    int result = input_bits(input, 8, &bytes);
    if (result != 0)
        return result;
    uint32_t filled = 0;
    for (uint32_t i = 0; i <= bytes; ++i) {
        uint32_t byte;
        if ((result = input_bits(input, 8, &byte)) != 0)
            return result;
        uint32_t run = (byte >> 4) + 1, length = (byte & 0x0F) + 1;
        if (filled + run > size)
            return ZIP_LEGACY_DAMAGED;
        for (uint32_t k = 0; k < run; ++k)
            tree->length[filled++] = (uint8_t)length;
    }
    if (filled != size)
        return ZIP_LEGACY_DAMAGED;
    tree->size = size;

    memset(tree->count, 0, sizeof tree->count);
    for (uint32_t value = 0; value < size; ++value)
        ++tree->count[tree->length[value]];
    uint32_t position = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        tree->first[length] = (uint16_t)position;
        position += tree->count[length];
    }
    uint16_t next[17];
    memcpy(next, tree->first, sizeof next);
    for (uint32_t value = 0; value < size; ++value)
        tree->sorted[next[tree->length[value]]++] = (uint16_t)value;

    // The codes from the longest up; a sum past 16 bits is no tree.
    uint32_t code = 0, step = 0;
    for (uint32_t length = 16; length >= 1; --length) {
        if (tree->count[length] == 0)
            continue;
        code += step;
        step = 1u << (16 - length);
        uint32_t last = code + (tree->count[length] - 1) * step;
        if (last > 0xFFFF)
            return ZIP_LEGACY_DAMAGED;
        tree->low[length] = (uint16_t)(code >> (16 - length));
        code = last;
    }

    // The table of the short codes, the longer filled first: where a
    // damaged tree makes a code begin another, the shorter one wins, as a
    // decoder reading a bit at a time finds it first.
    const uint32_t table_bits = size == 256 ? ZIP_SF_TABLE_BITS : 7;
    tree->table_bits = table_bits;
    memset(tree->table, 0, sizeof(uint16_t) << table_bits);
    for (uint32_t length = table_bits; length >= 1; --length) {
        uint32_t count = tree->count[length];
        for (uint32_t k = 0; k < count; ++k) {
            // The code low + k is met highest bit first: the table's index,
            // lowest bit first, is its reverse.
            uint32_t value = tree->sorted[tree->first[length] + count - 1 - k];
            uint32_t index = reversed.bits[tree->low[length] + k] >> (ZIP_SF_TABLE_BITS - length);
            for (; index < (1u << table_bits); index += 1u << length)
                tree->table[index] = (uint16_t)(length << 8 | value);
        }
    }
    return 0;
}

// A code read longer than the table's: the lengths past it tried in turn
// on the next 16 bits, as a decoder reading a bit at a time does.
int decode_long(const zip_sf_tree *tree, uint32_t ahead, uint32_t *value, uint32_t *length)
{
    uint32_t code = 0;
    for (uint32_t bits = 1; bits <= 16; ++bits) {
        code = code << 1 | (ahead >> (bits - 1) & 1);
        uint32_t count = tree->count[bits];
        if (bits > tree->table_bits && count != 0 && code >= tree->low[bits] &&
            code - tree->low[bits] < count) {
            *value = tree->sorted[tree->first[bits] + count - 1 - (code - tree->low[bits])];
            *length = bits;
            return 1;
        }
    }
    return 0;
}

// The next value coded with `tree`: 0, or an error. Near the end of the
// data, fewer than 16 bits may be left: a code that fits in them is read,
// one that does not is the reason they are short.
inline int decode(zip_legacy_input *input, const zip_sf_tree *tree, uint32_t *value)
{
    int short_of = input_need(input, 16);
    uint32_t entry = tree->table[input_peek(input, tree->table_bits)], length = entry >> 8;
    if (entry != 0) {
        *value = entry & 0xFF;
    } else if (!decode_long(tree, input_peek(input, 16), value, &length)) {
        return short_of != 0 ? short_of : ZIP_LEGACY_DAMAGED;
    }
    if (length > input->bit_count)
        return short_of;
    input_drop(input, length);
    return 0;
}

// The longest item: a flag, the distance's low bits and code, the length's
// code and its extra byte.
enum { ITEM_BITS = 1 + 7 + 16 + 16 + 8 };

// The next value coded with `tree` when 16 bits at least are ready in
// `bits`, taken off there and counted in `taken`: 0, or ZIP_LEGACY_DAMAGED.
inline int decode_ready(const zip_sf_tree *tree, uint64_t *bits, uint32_t *taken,
                        uint32_t *value)
{
    uint32_t entry = tree->table[*bits & ((1u << tree->table_bits) - 1)], length = entry >> 8;
    if (entry != 0)
        *value = entry & 0xFF;
    else if (!decode_long(tree, (uint32_t)*bits & 0xFFFF, value, &length))
        return ZIP_LEGACY_DAMAGED;
    *bits >>= length;
    *taken += length;
    return 0;
}

// Reads one literal or match; a literal lands in `literal`, a match in the
// state's copy. Near the data's end, each field is told short where it is.
int next_item(zip_legacy_input *input, zip_implode_state *state, int *literal)
{
    uint32_t flag, value;
    int result = input_bits(input, 1, &flag);
    if (result != 0)
        return result;
    if (flag == 1) {
        result = state->literal_tree ? decode(input, &state->literal, &value)
                                     : input_bits(input, 8, &value);
        *literal = (int)value;
        return result;
    }
    uint32_t low_bits = state->large_window ? 7 : 6, low, high, length;
    if ((result = input_bits(input, low_bits, &low)) != 0 ||
        (result = decode(input, &state->distance, &high)) != 0 ||
        (result = decode(input, &state->length, &length)) != 0)
        return result;
    if (length == 63) {
        uint32_t more;
        if ((result = input_bits(input, 8, &more)) != 0)
            return result;
        length += more;
    }
    state->window.copy_distance = (uint16_t)((high << low_bits | low) + 1);
    state->window.copy_remaining = (uint16_t)(length + state->minimum_match);
    return 0;
}

}  // namespace

void implode_start(zip_implode_state *state, uint16_t flags)
{
    state->large_window = (flags & ZIP_FLAG_IMPLODE_8K) != 0;
    state->literal_tree = (flags & ZIP_FLAG_IMPLODE_LITERALS) != 0;
    state->minimum_match = state->literal_tree ? 3 : 2;
    window_reset(&state->window);
}

int implode_tables(zip_legacy_decoder *decoder)
{
    zip_legacy_input *input = &decoder->input;
    zip_implode_state *state = &decoder->state.implode;
    int result = 0;
    if (state->literal_tree)
        result = read_tree(input, &state->literal, 256);
    if (result == 0)
        result = read_tree(input, &state->length, 64);
    if (result == 0)
        result = read_tree(input, &state->distance, 64);
    return result;
}

long implode_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length)
{
    zip_implode_state *state = &decoder->state.implode;
    zip_legacy_input *input = &decoder->input;
    size_t done = 0;
    while (done < length) {
        if (state->window.copy_remaining > 0) {
            done = window_copy(&state->window, buffer, done, length);
            continue;
        }
        if (input_need(input, ITEM_BITS) != 0) {
            int literal = -1;
            int result = next_item(input, state, &literal);
            if (result != 0)
                return result;
            if (literal >= 0)
                buffer[done++] = (uint8_t)literal;
            continue;
        }
        // Any item fits in the bits ready: items one after the other with
        // no check of the end, the bits kept at hand and topped up eight
        // bytes at a time while the bytes taken have them.
        const uint32_t low_bits = state->large_window ? 7 : 6;
        uint64_t bits = input->bits;
        uint32_t count = input->bit_count;
        int result = 0;
        while (done < length && result == 0) {
            if (input->end - input->next >= 8)
                input_word(&input->next, &bits, &count);
            else if (count < ITEM_BITS)
                break;
            uint32_t value = 0, taken = 1;
            if (bits & 1) {
                bits >>= 1;
                if (state->literal_tree) {
                    result = decode_ready(&state->literal, &bits, &taken, &value);
                } else {
                    value = (uint32_t)bits & 0xFF;
                    bits >>= 8;
                    taken += 8;
                }
                count -= taken;
                buffer[done++] = (uint8_t)value;
                continue;
            }
            uint32_t low = (uint32_t)(bits >> 1) & ((1u << low_bits) - 1), high = 0, more = 0;
            bits >>= 1 + low_bits;
            taken += low_bits;
            if ((result = decode_ready(&state->distance, &bits, &taken, &high)) == 0 &&
                (result = decode_ready(&state->length, &bits, &taken, &more)) == 0 &&
                more == 63) {
                more += (uint32_t)bits & 0xFF;
                bits >>= 8;
                taken += 8;
            }
            count -= taken;
            state->window.copy_distance = (uint16_t)((high << low_bits | low) + 1);
            state->window.copy_remaining = (uint16_t)(more + state->minimum_match);
            done = window_copy(&state->window, buffer, done, length);
        }
        input->bits = bits;
        input->bit_count = count;
        if (result != 0)
            return result;
    }
    window_keep(&state->window, buffer, done);
    return (long)done;
}
