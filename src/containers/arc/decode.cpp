// decode.cpp: an ARC member's bytes, decoded as the caller asks for them.
//
// The layers, innermost first:
//  - squeezing (method 4): a 16-bit count of nodes (at most 256), then each
//    node's two 16-bit children: N >= 0 the node N, N < 0 the leaf -(N+1),
//    leaf 256 ending the data; then the path bits, the low bit of each byte
//    first, from node 0.
//  - LZW (methods 8 and 9), as compress(1) writes it: codes of 9 bits
//    growing to 12 (8, announced by a first byte of 12) or 13 (9), the low
//    bit first; 256 clears the table back to 9 bits, new strings from 257.
//    Codes come in groups of as many bytes as a code has bits: when the
//    width changes or the table is cleared, the rest of the group is unused.
//  - the LZW of ARC 4 (methods 5 to 7): 12-bit codes, two in three bytes,
//    high bits first. A code is the place of its string in a table of
//    4096: a string's place is a hash of its prefix's code and its last
//    byte, mid-square for 5 and 6 ((P + B) | 0x800 squared, bits 6 to 17),
//    (P + B) * 15073 for 7, sums taken on 16 bits; a taken place sends it
//    to the end of that place's chain, then to the first free place from
//    101 further on, linked from the chain's end. The table starts with the
//    256 bytes (prefix 0xFFFF) and takes one string per code until full.
//  - runs (methods 3, 4, 6, 7 and 8): a byte, 0x90, N repeats the byte to N in
//    all; 0x90 0x00 stands for 0x90.
#include "containers/arc/arc.h"

#include <string.h>

#include "containers/crc16.h"
#include "containers/lz_window.h"

namespace {

enum { RUN_MARK = 0x90, END_LEAF = 256, CLEAR = 256, FIRST_FREE = 257 };
enum { END = -1, BROKEN = -2 };
enum { LEAF = 0x8000 };

int fail(ArcStream *stream)
{
    if (stream->status == ARC_OK)
        stream->status = ARC_ERROR_DATA;
    return BROKEN;
}

inline int raw_byte(ArcStream *stream)
{
    int byte = source_reader_byte(&stream->input);
    return byte < 0 ? END : byte;
}

// The walk from the root over the 8 bits of `bits`, lowest first.
uint16_t squeeze_entry(const ArcStream *stream, uint32_t bits)
{
    int node = 0;
    for (uint32_t depth = 1; depth <= 8; ++depth, bits >>= 1) {
        int child = stream->nodes[node][bits & 1];
        if (child < 0)
            return (uint16_t)(LEAF | depth << 9 | (uint32_t)-(child + 1));
        node = child;
    }
    return (uint16_t)node;
}

int read_tree(ArcStream *stream)
{
    int low = raw_byte(stream), high = raw_byte(stream);
    if (low < 0 || high < 0)
        return 0;
    stream->node_count = low | high << 8;
    if (stream->node_count > 256)
        return 0;
    for (int i = 0; i < stream->node_count; ++i)
        for (int side = 0; side < 2; ++side) {
            low = raw_byte(stream);
            high = raw_byte(stream);
            if (low < 0 || high < 0)
                return 0;
            int16_t child = (int16_t)(uint16_t)(low | high << 8);
            if (child >= stream->node_count || child < -(END_LEAF + 1))
                return 0;
            stream->nodes[i][side] = child;
        }
    if (stream->node_count > 0)
        for (uint32_t bits = 0; bits < 256; ++bits)
            stream->squeeze_table[bits] = squeeze_entry(stream, bits);
    stream->bit_hold = 0;
    stream->bit_count = 0;
    return 1;
}

// The next squeezed byte; END at the end leaf. Each step takes one bit, so
// a tree with a loop ends with the input: 8 steps by the table while 8 bits
// are there, one at a time after.
inline int squeezed_byte(ArcStream *stream)
{
    if (stream->node_count == 0)
        return END;
    int node = 0;
    for (;;) {
        if (stream->bit_count < 8)
            source_reader_bits(&stream->input, &stream->bit_hold, &stream->bit_count);
        if (node == 0 && stream->bit_count >= 8) {
            uint32_t entry = stream->squeeze_table[stream->bit_hold & 0xFF];
            uint32_t used = entry & LEAF ? entry >> 9 & 0x0F : 8;
            stream->bit_hold >>= used;
            stream->bit_count -= used;
            if (entry & LEAF) {
                int value = (int)(entry & 0x1FF);
                return value == END_LEAF ? END : value;
            }
            node = (int)entry;
            continue;
        }
        if (stream->bit_count == 0)
            return fail(stream);
        int child = stream->nodes[node][stream->bit_hold & 1];
        stream->bit_hold >>= 1;
        --stream->bit_count;
        if (child < 0) {
            int value = -(child + 1);
            return value == END_LEAF ? END : value;
        }
        node = child;
    }
}

// The next LZW code, or END when the input is used up.
inline int lzw_code(ArcStream *stream)
{
    if (stream->clear_pending || stream->group_used >= stream->group_bits ||
        stream->free_code > stream->max_code) {
        if (stream->free_code > stream->max_code) {
            ++stream->code_bits;
            stream->max_code = stream->code_bits == stream->max_bits
                                   ? 1u << stream->max_bits
                                   : (1u << stream->code_bits) - 1;
        }
        if (stream->clear_pending) {
            stream->code_bits = 9;
            stream->max_code = (1u << 9) - 1;
            stream->clear_pending = 0;
        }
        memset(stream->group, 0, sizeof stream->group);
        size_t got = source_reader_take(&stream->input, stream->group, (size_t)stream->code_bits);
        if (got == 0)
            return END;
        stream->group_used = 0;
        stream->group_bits = (uint32_t)(got * 8 - (size_t)(stream->code_bits - 1));
        if (got * 8 < (size_t)stream->code_bits)
            return END;
    }
    // A code lies within four bytes of the group, which has room for them.
    const uint8_t *at = stream->group + (stream->group_used >> 3);
    uint32_t word = (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 |
                    (uint32_t)at[3] << 24;
    uint32_t code = word >> (stream->group_used & 7) & ((1u << stream->code_bits) - 1);
    stream->group_used += (uint32_t)stream->code_bits;
    return (int)code;
}

// The bytes of the string left on the stack, one at a time.
inline int stacked_byte(ArcStream *stream) { return stream->stack[stream->stack_at++]; }

int lzw_byte(ArcStream *stream)
{
    if (stream->stack_at < ARC_STACK)
        return stacked_byte(stream);
    int code = lzw_code(stream);
    if (code == END)
        return END;
    if (!stream->started) {
        stream->started = 1;
        if (code >= 256)
            return fail(stream);
        stream->old_code = stream->final_byte = (uint32_t)code;
        return code;
    }
    if (code == CLEAR) {
        stream->free_code = FIRST_FREE - 1;
        stream->clear_pending = 1;
        code = lzw_code(stream);
        if (code == END)
            return END;
    }
    uint32_t incoming = (uint32_t)code, walk = (uint32_t)code;
    if (walk > stream->free_code)
        return fail(stream);
    // The string is written from its end back, at the stack's end.
    uint8_t *end = stream->stack + ARC_STACK, *at = end;
    if (walk == stream->free_code) {
        *--at = (uint8_t)stream->final_byte;
        walk = stream->old_code;
    }
    while (walk >= 256) {
        if (end - at >= ARC_LZW_CODES)
            return fail(stream);
        *--at = stream->suffix[walk];
        walk = stream->prefix[walk];
    }
    stream->final_byte = walk;
    *--at = (uint8_t)walk;
    if (stream->free_code < (1u << stream->max_bits)) {
        stream->prefix[stream->free_code] = (uint16_t)stream->old_code;
        stream->suffix[stream->free_code] = (uint8_t)walk;
        ++stream->free_code;
    }
    stream->old_code = incoming;
    stream->stack_at = (uint32_t)(at - stream->stack);
    return stacked_byte(stream);
}

enum { OLD_TABLE = 4096, NO_PREFIX = 0xFFFF };

uint32_t old_place(int method, uint32_t prefix, uint32_t byte)
{
    uint32_t sum = (prefix + byte) & 0xFFFF;
    if (method == 7)
        return sum * 15073u & 0xFFF;
    uint32_t middle = (sum | 0x800) & 0xFFFF;
    return middle * middle >> 6 & 0xFFF;
}

// Enters the string PREFIX + BYTE where the encoder put it.
int old_enter(ArcStream *stream, uint32_t prefix, uint32_t byte)
{
    if (stream->entries >= OLD_TABLE)
        return 1;
    uint32_t place = old_place(stream->method, prefix, byte);
    if (stream->taken[place]) {
        for (uint32_t steps = 0; stream->link[place] != 0; ++steps) {
            if (steps >= OLD_TABLE)
                return 0;
            place = stream->link[place];
        }
        uint32_t end = place;
        place = (end + 101) & 0xFFF;
        while (stream->taken[place])
            place = (place + 1) & 0xFFF;
        stream->link[end] = (uint16_t)place;
    }
    stream->taken[place] = 1;
    stream->link[place] = 0;
    stream->prefix[place] = (uint16_t)prefix;
    stream->suffix[place] = (uint8_t)byte;
    ++stream->entries;
    return 1;
}

int old_code(ArcStream *stream)
{
    if (stream->pending_code >= 0) {
        int code = stream->pending_code;
        stream->pending_code = -1;
        return code;
    }
    int first = raw_byte(stream), second = raw_byte(stream);
    if (first < 0 || second < 0)
        return END;
    int third = raw_byte(stream);
    stream->pending_code = third < 0 ? -1 : (second & 0x0F) << 8 | third;
    return first << 4 | second >> 4;
}

int old_byte(ArcStream *stream)
{
    if (stream->stack_at < ARC_STACK)
        return stacked_byte(stream);
    int code = old_code(stream);
    if (code == END)
        return END;
    uint32_t incoming = (uint32_t)code, walk = (uint32_t)code;
    uint8_t *end = stream->stack + ARC_STACK, *at = end;
    if (!stream->taken[walk]) {
        if (!stream->started)
            return fail(stream);
        *--at = (uint8_t)stream->final_byte;
        walk = stream->old_code;
    }
    while (stream->prefix[walk] != NO_PREFIX) {
        if (end - at >= OLD_TABLE || !stream->taken[walk])
            return fail(stream);
        *--at = stream->suffix[walk];
        walk = stream->prefix[walk];
    }
    stream->final_byte = stream->suffix[walk];
    *--at = (uint8_t)stream->final_byte;
    if (stream->started && !old_enter(stream, stream->old_code, stream->final_byte))
        return fail(stream);
    stream->started = 1;
    stream->old_code = incoming;
    stream->stack_at = (uint32_t)(at - stream->stack);
    return stacked_byte(stream);
}

enum Inner { RAW, SQUEEZED, OLD_LZW, LZW };

template <Inner kind> inline int inner_byte(ArcStream *stream)
{
    if (kind == SQUEEZED)
        return squeezed_byte(stream);
    if (kind == OLD_LZW)
        return old_byte(stream);
    if (kind == LZW)
        return lzw_byte(stream);
    return raw_byte(stream);
}

// Up to LENGTH bytes into BUFFER, `kind` of inner layer with the runs on
// top when `packed`: *DONE of them, and 0, or END or BROKEN where the
// layers stopped first.
template <Inner kind, bool packed>
int decode_into(ArcStream *stream, uint8_t *buffer, size_t length, size_t *done_out)
{
    size_t done = 0;
    int result = 0;
    while (done < length) {
        if (!packed) {
            // A string of the LZW's stack in one piece.
            if ((kind == LZW || kind == OLD_LZW) && stream->stack_at < ARC_STACK) {
                done += lzw_give(stream->stack, ARC_STACK, &stream->stack_at, buffer + done,
                                 length - done);
                continue;
            }
            int byte = inner_byte<kind>(stream);
            if (byte < 0) {
                result = byte;
                break;
            }
            buffer[done++] = (uint8_t)byte;
            continue;
        }
        // Runs: a byte, 0x90, N repeats the byte to N in all; 0x90 0x00 is 0x90.
        if (stream->repeat > 0) {
            size_t piece = stream->repeat;
            if (piece > length - done)
                piece = length - done;
            memset(buffer + done, stream->last, piece);
            stream->repeat -= (uint32_t)piece;
            done += piece;
            continue;
        }
        int byte = inner_byte<kind>(stream);
        if (byte != RUN_MARK) {
            if (byte < 0) {
                result = byte;
                break;
            }
            stream->last = byte;
            buffer[done++] = (uint8_t)byte;
            continue;
        }
        int count = inner_byte<kind>(stream);
        if (count < 0) {
            result = count == END ? fail(stream) : count;
            break;
        }
        if (count == 0) {
            stream->last = RUN_MARK;
            buffer[done++] = RUN_MARK;
            continue;
        }
        if (stream->last < 0) {
            result = fail(stream);
            break;
        }
        stream->repeat = (uint32_t)count - 1;
    }
    *done_out = done;
    return result;
}

int decode_method(ArcStream *stream, uint8_t *buffer, size_t length, size_t *done)
{
    switch (stream->method) {
    case 1:
    case 2:
        *done = source_reader_take(&stream->input, buffer, length);
        return *done == length ? 0 : END;
    case 3: return decode_into<RAW, true>(stream, buffer, length, done);
    case 4: return decode_into<SQUEEZED, true>(stream, buffer, length, done);
    case 5: return decode_into<OLD_LZW, false>(stream, buffer, length, done);
    case 6:
    case 7: return decode_into<OLD_LZW, true>(stream, buffer, length, done);
    case 8: return decode_into<LZW, true>(stream, buffer, length, done);
    case 9: return decode_into<LZW, false>(stream, buffer, length, done);
    }
    return decode_into<RAW, false>(stream, buffer, length, done);
}

}  // namespace

int arc_stream_open(ArcStream *stream, const ByteSource *source, const ArcMember *member)
{
    stream->status = member->status;
    if (member->status != ARC_OK)
        return member->status;
    // An empty member is never read: its CRC is checked here.
    if (member->original_size == 0 && member->crc16 != 0) {
        stream->status = ARC_ERROR_CRC;
        return stream->status;
    }
    source_reader_start(&stream->input, source, member->data_offset,
                        member->data_offset + member->compressed_size);
    stream->method = member->method;
    stream->left = member->original_size;
    stream->crc = 0;
    stream->expected_crc = member->crc16;
    stream->crc_checked = 0;
    stream->last = -1;
    stream->repeat = 0;
    stream->node_count = 0;
    stream->bit_hold = 0;
    stream->bit_count = 0;
    stream->stack_at = ARC_STACK;
    stream->started = 0;
    stream->open_ended = 0;
    if (stream->method == 4 && !read_tree(stream)) {
        stream->status = ARC_ERROR_DATA;
        return stream->status;
    }
    if (stream->method >= 5 && stream->method <= 7) {
        for (int i = 0; i < OLD_TABLE; ++i) {
            stream->taken[i] = 0;
            stream->link[i] = 0;
        }
        stream->entries = 0;
        stream->pending_code = -1;
        for (uint32_t byte = 0; byte < 256; ++byte)
            old_enter(stream, NO_PREFIX, byte);
    }
    if (stream->method == 8 || stream->method == 9) {
        stream->max_bits = 13;
        if (stream->method == 8) {
            stream->max_bits = raw_byte(stream);
            if (stream->max_bits != 12) {
                stream->status = ARC_ERROR_DATA;
                return stream->status;
            }
        }
        stream->code_bits = 9;
        stream->max_code = (1u << 9) - 1;
        stream->free_code = FIRST_FREE;
        stream->clear_pending = 0;
        stream->group_used = stream->group_bits = 0;
        for (int i = 0; i < 256; ++i) {
            stream->prefix[i] = 0;
            stream->suffix[i] = (uint8_t)i;
        }
    }
    return ARC_OK;
}

long arc_stream_read(ArcStream *stream, uint8_t *buffer, size_t length)
{
    if (stream->status != ARC_OK)
        return -1;
    if (length > stream->left)
        length = stream->left;
    size_t done = 0;
    int result = decode_method(stream, buffer, length, &done);
    stream->crc = crc16_continue(stream->crc, buffer, done);
    if (result == END && stream->open_ended) {
        stream->left = 0;
        return (long)done;
    }
    if (result < 0) {
        fail(stream);
        return -1;
    }
    stream->left -= (uint32_t)done;
    if (stream->left == 0 && !stream->crc_checked && !stream->open_ended) {
        stream->crc_checked = 1;
        if (stream->crc != stream->expected_crc) {
            stream->status = ARC_ERROR_CRC;
            return -1;
        }
    }
    return (long)done;
}

void arc_stream_open_ended(ArcStream *stream) { stream->open_ended = 1; }

int arc_stream_skip(ArcStream *stream, uint64_t count)
{
    uint8_t scratch[1024];
    while (count > 0) {
        size_t want = count < sizeof scratch ? (size_t)count : sizeof scratch;
        long got = arc_stream_read(stream, scratch, want);
        if (got < 0)
            return stream->status;
        if (got == 0)
            break;
        count -= (uint64_t)got;
    }
    return ARC_OK;
}
