// shrink.cpp: Shrink (ZIP method 1), a dynamic Lempel-Ziv-Welch code.
//
// The data are codes of 9 bits at first, growing to 13, packed lowest bit
// first with no padding. Codes 0 to 255 are the bytes themselves; 256 is a
// control code whose next code says what to do: 1, use codes one bit wider
// from here on (only the compressor decides when); 2, a partial clearing:
// every string that no other string extends (a leaf of the tree) is
// forgotten, and its code is free again. Codes from 257 up name strings:
// each code read after the first defines a new string, the previous code's
// string followed by the first byte of this code's, at the lowest free code.
// That code may be the one being read (the previous string followed by its
// own first byte). Once all 8192 codes are taken, no new string is defined
// until a clearing frees some.
//
// Until the first clearing, codes are taken in order and none is freed:
// the flags of the codes in use, the map of the free ones and the list of
// leaves are made only then, from the codes defined so far, so that a
// member that never clears (most do not) costs none of them.
#include "bits.h"

#include <string.h>

namespace {

enum { CONTROL = 256, FIRST_STRING = 257, NONE = 0xFFFF, FIRST_SIZE = 9, LAST_SIZE = 13 };
enum { IN_USE = 1, LISTED = 2 };
enum { LONG = 255 };  // a length noted no further: the string is walked

// The lowest free code from `from` on, through the map of free codes, so
// that no step costs a walk over the whole table.
void find_free(zip_shrink_state *state, uint32_t from)
{
    for (uint32_t word = from / 64; word < ZIP_SHRINK_CODES / 64; ++word) {
        uint64_t bits = state->free_map[word];
        if (word == from / 64)
            bits &= ~(uint64_t)0 << (from % 64);
        if (bits != 0) {
            state->next_free = (uint16_t)(word * 64 + (uint32_t)__builtin_ctzll(bits));
            return;
        }
    }
    state->next_free = ZIP_SHRINK_CODES;
}

void list_leaf(zip_shrink_state *state, uint16_t code)
{
    if (state->flags[code] & LISTED)
        return;
    state->flags[code] |= LISTED;
    state->next_leaf[code] = state->leaves;
    state->leaves = code;
}

// Puts the string of `code` at the stack's end, in order, walking its chain
// from the last byte back: 0, or ZIP_LEGACY_DAMAGED for a chain that never
// reaches a byte (a loop, or a string longer than the table can hold).
int expand(zip_shrink_state *state, uint16_t code)
{
    uint8_t *end = state->stack + ZIP_SHRINK_CODES, *at = end;
    const uint8_t *last = state->stack + 1;  // room for the byte that ends the chain
    while (code > CONTROL) {
        if (at == last)
            return ZIP_LEGACY_DAMAGED;
        *--at = state->suffix[code];
        code = state->prefix[code];
    }
    if (code == CONTROL)
        return ZIP_LEGACY_DAMAGED;
    *--at = (uint8_t)code;
    state->stack_at = (uint32_t)(at - state->stack);
    return 0;
}

// The first byte of the string of `code`, walking its chain as expand does.
int first_byte(const zip_shrink_state *state, uint16_t code, uint8_t *byte)
{
    for (uint32_t steps = 0; code >= CONTROL; ++steps) {
        if (code == CONTROL || steps == ZIP_SHRINK_CODES)
            return ZIP_LEGACY_DAMAGED;
        code = state->prefix[code];
    }
    *byte = (uint8_t)code;
    return 0;
}

// 1 when `code` names a byte or a string in use.
inline int in_use(const zip_shrink_state *state, uint32_t code)
{
    if (code < CONTROL)
        return 1;
    if (!state->cleared)
        return code >= FIRST_STRING && code < state->next_free;
    return state->flags[code] & IN_USE;
}

inline void define(zip_shrink_state *state, uint16_t prefix, uint8_t byte)
{
    uint16_t code = state->next_free;
    if (code >= ZIP_SHRINK_CODES)
        return;
    state->prefix[code] = prefix;
    state->suffix[code] = byte;
    state->length[code] = (uint8_t)(state->length[prefix] + (state->length[prefix] < LONG));
    state->first[code] = state->first[prefix];
    if (!state->cleared) {
        state->next_free = (uint16_t)(code + 1);
        return;
    }
    state->flags[code] |= IN_USE;
    state->free_map[code / 64] &= ~((uint64_t)1 << (code % 64));
    // Counted even when the prefix is free (damaged data, or a compressor
    // that freed it just before): it is in the tree once defined again.
    if (prefix >= FIRST_STRING)
        ++state->extensions[prefix];
    if (state->extensions[code] == 0)
        list_leaf(state, code);
    find_free(state, code + 1u);
}

// At the first clearing: the flags, the extensions, the map of free codes
// and the list of leaves as the codes defined in order so far make them.
void keep_tables(zip_shrink_state *state)
{
    uint32_t used = state->next_free;
    memset(state->extensions, 0, sizeof state->extensions);
    for (uint32_t code = FIRST_STRING; code < used; ++code)
        if (state->prefix[code] >= FIRST_STRING)
            ++state->extensions[state->prefix[code]];
    memset(state->flags, IN_USE, CONTROL);
    state->flags[CONTROL] = 0;
    memset(state->flags + FIRST_STRING, IN_USE, used - FIRST_STRING);
    memset(state->flags + used, 0, ZIP_SHRINK_CODES - used);
    for (uint32_t word = 0; word < ZIP_SHRINK_CODES / 64; ++word) {
        uint32_t first = word * 64;
        state->free_map[word] = used <= first ? ~(uint64_t)0
                                : used >= first + 64 ? 0
                                                     : ~(uint64_t)0 << (used - first);
    }
    state->leaves = NONE;
    for (uint32_t code = FIRST_STRING; code < used; ++code)
        if (state->extensions[code] == 0)
            list_leaf(state, (uint16_t)code);
    state->cleared = 1;
}

// Frees the leaves: the strings in use that no string in use extends. The
// list holds every leaf (and maybe codes that are leaves no more): it is
// first cut down to the leaves, then they are freed, and the strings they
// extended that become leaves make the next list. Each code enters the list
// once for each time it is defined or loses its last extension, so that
// clearing costs no more, in all, than the codes read.
void clear_leaves(zip_shrink_state *state)
{
    if (!state->cleared)
        keep_tables(state);
    uint16_t leaves = NONE;
    for (uint16_t code = state->leaves; code != NONE;) {
        uint16_t next = state->next_leaf[code];
        state->flags[code] &= (uint8_t)~LISTED;
        if ((state->flags[code] & IN_USE) && state->extensions[code] == 0) {
            state->next_leaf[code] = leaves;
            leaves = code;
        }
        code = next;
    }
    state->leaves = NONE;
    for (uint16_t code = leaves; code != NONE; code = state->next_leaf[code]) {
        state->flags[code] &= (uint8_t)~IN_USE;
        state->free_map[code / 64] |= (uint64_t)1 << (code % 64);
        if (code < state->next_free)
            state->next_free = code;
        uint16_t prefix = state->prefix[code];
        if (prefix >= FIRST_STRING && --state->extensions[prefix] == 0)
            list_leaf(state, prefix);
    }
}

// Reads one code and leaves its string on the stack (or nothing after a
// control sequence): 0, or an error.
int next_code(zip_legacy_input *input, zip_shrink_state *state)
{
    uint32_t code;
    int result = input_bits(input, state->code_size, &code);
    if (result != 0)
        return result;
    if (code == CONTROL) {
        uint32_t what;
        if ((result = input_bits(input, state->code_size, &what)) != 0)
            return result;
        if (what == 1 && state->code_size < LAST_SIZE)
            ++state->code_size;
        else if (what == 2)
            clear_leaves(state);
        else
            return ZIP_LEGACY_DAMAGED;
        return 0;
    }
    if (state->previous == NONE) {
        if (code > 0xFF)
            return ZIP_LEGACY_DAMAGED;
        state->stack[ZIP_SHRINK_CODES - 1] = (uint8_t)code;
        state->stack_at = ZIP_SHRINK_CODES - 1;
    } else if (in_use(state, code)) {
        if ((result = expand(state, (uint16_t)code)) != 0)
            return result;
        define(state, state->previous, state->stack[state->stack_at]);
    } else if (code == state->next_free) {
        uint8_t first;
        if ((result = first_byte(state, state->previous, &first)) != 0)
            return result;
        define(state, state->previous, first);
        if ((result = expand(state, (uint16_t)code)) != 0)
            return result;
    } else {
        return ZIP_LEGACY_DAMAGED;
    }
    state->previous = (uint16_t)code;
    return 0;
}

// Writes the string of `code`, in use and `length` bytes long by the
// lengths noted, at `out`, walking its chain: 1, or 0 when the chain is not
// that long (a string whose prefix was freed and defined again since: the
// walk of next_code then tells it as it is).
inline int write_string(const zip_shrink_state *state, uint32_t code, uint8_t *out,
                        uint32_t length)
{
    uint8_t *at = out + length;
    for (uint32_t left = length; left > 1; --left) {
        if (code <= CONTROL)
            return 0;
        *--at = state->suffix[code];
        code = state->prefix[code];
    }
    if (code >= CONTROL)
        return 0;
    *--at = (uint8_t)code;
    return 1;
}

// The common step, code after code, from the first clearing on: the code
// of a string in use, written straight into the buffer when it fits, the
// bits kept at hand. Stops at any other (next_code reads it), at the end
// of the bits taken, or when the buffer is full: the new `done`.
size_t codes_in_use(zip_shrink_state *state, zip_legacy_input *input, uint8_t *buffer,
                    size_t done, size_t length)
{
    const uint32_t size = state->code_size;
    uint64_t bits = input->bits;
    uint32_t count = input->bit_count;
    while (done < length) {
        // Topped up at every code while the bytes taken have eight more,
        // which costs less than telling when it is needed.
        if (input->end - input->next >= 8)
            input_word(&input->next, &bits, &count);
        else if (count < size)
            break;
        uint32_t code = (uint32_t)bits & ((1u << size) - 1), bytes;
        if (code == CONTROL || !(state->flags[code] & IN_USE) ||
            (bytes = state->length[code]) > length - done || bytes == LONG ||
            !write_string(state, code, buffer + done, bytes))
            break;
        bits >>= size;
        count -= size;
        define(state, state->previous, buffer[done]);
        state->previous = (uint16_t)code;
        done += bytes;
    }
    input->bits = bits;
    input->bit_count = count;
    return done;
}

// The same before the first clearing, when every code below next_free is
// in use and was defined after its prefix: each chain goes down to a byte
// in as many steps as its length says, and a code is defined by counting
// (the extensions are counted at the first clearing).
size_t codes_in_order(zip_shrink_state *state, zip_legacy_input *input, uint8_t *buffer,
                      size_t done, size_t length)
{
    const uint32_t size = state->code_size, mask = (1u << size) - 1;
    uint64_t bits = input->bits;
    uint32_t count = input->bit_count, next_free = state->next_free, previous = state->previous;
    while (done < length) {
        // Topped up at every code while the bytes taken have eight more,
        // which costs less than telling when it is needed.
        if (input->end - input->next >= 8)
            input_word(&input->next, &bits, &count);
        else if (count < size)
            break;
        uint32_t code = (uint32_t)bits & mask, bytes;
        if (code == CONTROL || code >= next_free || (bytes = state->length[code]) == LONG ||
            bytes > length - done)
            break;
        bits >>= size;
        count -= size;
        // The first and last bytes as noted (the same for a byte), the
        // chain walked for those between.
        uint8_t *out = buffer + done, first = state->first[code];
        out[0] = first;
        out[bytes - 1] = state->suffix[code];
        if (bytes > 2) {
            uint32_t walk = state->prefix[code];
            out[bytes - 2] = state->suffix[walk];
            for (uint32_t at = bytes - 3; at > 0; --at) {
                walk = state->prefix[walk];
                out[at] = state->suffix[walk];
            }
        }
        if (next_free < ZIP_SHRINK_CODES) {
            state->prefix[next_free] = (uint16_t)previous;
            state->suffix[next_free] = first;
            state->length[next_free] =
                (uint8_t)(state->length[previous] + (state->length[previous] < LONG));
            state->first[next_free] = state->first[previous];
            ++next_free;
        }
        previous = code;
        done += bytes;
    }
    input->bits = bits;
    input->bit_count = count;
    state->next_free = (uint16_t)next_free;
    state->previous = (uint16_t)previous;
    return done;
}

}  // namespace

void shrink_start(zip_shrink_state *state)
{
    for (uint32_t code = 0; code < CONTROL; ++code) {
        state->length[code] = 1;
        state->first[code] = state->suffix[code] = (uint8_t)code;
    }
    state->cleared = 0;
    state->next_free = FIRST_STRING;
    state->stack_at = ZIP_SHRINK_CODES;
    state->previous = NONE;
    state->code_size = FIRST_SIZE;
}

long shrink_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length)
{
    zip_shrink_state *state = &decoder->state.shrink;
    zip_legacy_input *input = &decoder->input;
    size_t done = 0;
    while (done < length) {
        if (state->stack_at == ZIP_SHRINK_CODES && state->previous != NONE) {
            done = state->cleared ? codes_in_use(state, input, buffer, done, length)
                                  : codes_in_order(state, input, buffer, done, length);
            if (done == length)
                break;
        }
        if (state->stack_at == ZIP_SHRINK_CODES) {
            int result = next_code(input, state);
            if (result != 0)
                return result;
            continue;
        }
        // The string in one piece, or as much of it as the buffer takes.
        done += lzw_give(state->stack, ZIP_SHRINK_CODES, &state->stack_at, buffer + done,
                         length - done);
    }
    return (long)done;
}
