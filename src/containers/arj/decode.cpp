// decode.cpp: an ARJ member's bytes, decoded as the caller asks for them.
//
// Methods 1 to 3 share one format: LZ77 over a window of 26 KiB, coded in
// blocks, each with its own Huffman codes. Bits are read from the top of
// each byte. A block:
//   16 bits  the number of codes in the block (0 meaning 65536)
//   the code lengths of the 19-symbol length code (5-bit count; then for
//     each a 3-bit length, 7 continued by one more for each following 1
//     bit up to a 0; after the third, 2 bits of zero lengths to insert).
//     A count of 0 is followed by 5 bits: the one symbol, coded in 0 bits.
//   the lengths of the 510-symbol main code (9-bit count), each coded with
//     the length code: 0 one zero length, 1 then 4 bits: 3 to 18 zeros,
//     2 then 9 bits: 20 to 531 zeros, N > 2 a length of N - 2. A count of 0
//     is followed by 9 bits: the one symbol.
//   the lengths of the 17-symbol position code, as the first code's but
//     with no zero-length insertion.
//   then the codes: main symbols below 256 are bytes; a symbol S above
//     gives a copy of S - 253 bytes from a position code P: distance 1 for
//     P = 0, else 2^(P-1) + 1 plus P - 1 more bits.
// The Huffman codes are canonical: shorter codes first, and within one
// length the symbols in increasing order.
//
// Method 4 has no Huffman codes: a length is a run of up to 7 one bits
// ended by a 0 (none after the seventh), N ones giving 2^N - 1 plus N more
// bits; 0 is a literal, its 8 bits following, and L > 0 a copy of L + 2
// bytes whose distance less 1 is coded the same way with 9 to 13 bits: N
// ones giving 2^(9+N) - 2^9 plus 9 + N bits.
#include "containers/arj/arj.h"

#include <string.h>

#include "containers/arj/crc32.h"
#include "containers/lz_window.h"

namespace {

enum { CODES = 510, SMALL_CODES = 19, POSITION_CODES = 17, MAX_LENGTH = 16 };
enum { WINDOW_MASK = 32767, OVERRUN_LIMIT = 4 };

void fail(ArjStream *stream)
{
    if (stream->status == ARJ_OK)
        stream->status = ARJ_ERROR_DATA;
}

// Tops the bit reader up to at least 56 bits: eight bytes at once where the
// reader's buffer has them (the bits past the 56th to 63rd are those of the
// next byte, taken again whole next time), zero bytes past the end of the
// input, counted.
void fill(ArjStream *stream)
{
    SourceReader *input = &stream->input;
    while (stream->held <= 56) {
        if (input->filled - input->used >= 8) {
            uint64_t word = 0;
            for (int i = 0; i < 8; ++i)
                word = word << 8 | input->buffer[input->used + (size_t)i];
            stream->hold |= word >> stream->held;
            input->used += (size_t)(63 - stream->held) >> 3;
            stream->held |= 56;
            return;
        }
        if (input->used < input->filled) {
            stream->hold |= (uint64_t)input->buffer[input->used++] << (56 - stream->held);
            stream->held += 8;
        } else if (!source_reader_refill(input)) {
            uint32_t zeros = (uint32_t)(64 - stream->held) / 8;
            stream->padding += zeros;
            stream->held += (int)zeros * 8;
        }
    }
}

// Takes COUNT bits (at most 32) the bit reader has ready. Past the end of
// the input, a few zero bytes may be used, since the last code may end
// inside the final byte's padding; one more is damage.
inline void drop(ArjStream *stream, int count)
{
    stream->hold <<= count;
    stream->held -= count;
    // The zero bytes of which a bit is used: those fed, less those whose
    // bits are all still held.
    if (stream->padding != 0 &&
        (int32_t)stream->padding - (stream->held >> 3) > (int32_t)stream->overrun_allowed)
        fail(stream);
}

// COUNT bits (at most 16), the first one highest.
inline uint32_t bits(ArjStream *stream, int count)
{
    if (count == 0)
        return 0;
    if (stream->held < count)
        fill(stream);
    uint32_t value = (uint32_t)(stream->hold >> (64 - count));
    drop(stream, count);
    return value;
}

// Counts the lengths and orders the symbols of a canonical code, and puts
// its codes of up to TABLE_BITS bits in TABLE; refuses a code with more
// codes of some length than the lengths before leave room for.
int build(const uint8_t *lengths, int symbols, uint16_t *count, uint16_t *sorted,
          uint16_t *table, int table_bits)
{
    for (int i = 0; i <= MAX_LENGTH; ++i)
        count[i] = 0;
    for (int i = 0; i < symbols; ++i)
        ++count[lengths[i]];
    int32_t room = 1;
    for (int length = 1; length <= MAX_LENGTH; ++length) {
        room = room * 2 - count[length];
        if (room < 0)
            return 0;
    }
    uint16_t offset[MAX_LENGTH + 2];
    offset[1] = 0;
    for (int length = 1; length <= MAX_LENGTH; ++length)
        offset[length + 1] = (uint16_t)(offset[length] + count[length]);
    for (int i = 0; i < symbols; ++i)
        if (lengths[i] != 0)
            sorted[offset[lengths[i]]++] = (uint16_t)i;
    // The codes of each length follow one another, shorter codes first.
    memset(table, 0, sizeof(uint16_t) << table_bits);
    uint32_t code = 0, index = 0;
    for (int length = 1; length <= table_bits; ++length, code <<= 1)
        for (uint32_t k = 0; k < count[length]; ++k, ++code, ++index) {
            uint32_t first = code << (table_bits - length), last = first + (1u << (table_bits - length));
            uint16_t entry = (uint16_t)(length << 10 | sorted[index]);
            for (uint32_t at = first; at < last; ++at)
                table[at] = entry;
        }
    return 1;
}

// A code longer than the table's: the lengths in turn, on the next 16 bits.
int decode_long(ArjStream *stream, const uint16_t *count, const uint16_t *sorted)
{
    uint32_t ahead = (uint32_t)(stream->hold >> (64 - MAX_LENGTH));
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= MAX_LENGTH; ++length) {
        code |= (int)(ahead >> (MAX_LENGTH - length) & 1);
        if (code - first < count[length]) {
            drop(stream, length);
            return sorted[index + code - first];
        }
        index += count[length];
        first = (first + count[length]) << 1;
        code <<= 1;
    }
    drop(stream, MAX_LENGTH);
    fail(stream);
    return 0;
}

inline int decode(ArjStream *stream, const uint16_t *table, int table_bits,
                  const uint16_t *count, const uint16_t *sorted, int single)
{
    if (single >= 0)
        return single;
    if (stream->held < MAX_LENGTH)
        fill(stream);
    uint32_t entry = table[stream->hold >> (64 - table_bits)];
    if (entry == 0)
        return decode_long(stream, count, sorted);
    drop(stream, (int)(entry >> 10));
    return (int)(entry & 0x3FF);
}

inline int decode_small(ArjStream *stream)
{
    return decode(stream, stream->small_table, ARJ_SMALL_TABLE_BITS, stream->small_count,
                  stream->small_symbols, stream->small_single);
}

// The length code's or the position code's lengths (see above).
void read_small(ArjStream *stream, int symbols, int count_bits, int insert_after)
{
    uint8_t *lengths = stream->small_lengths;
    int count = (int)bits(stream, count_bits);
    if (count == 0) {
        stream->small_single = (int)bits(stream, count_bits);
        if (stream->small_single >= symbols)
            fail(stream);
        return;
    }
    if (count > symbols) {
        fail(stream);
        return;
    }
    int i = 0;
    while (i < count) {
        int length = (int)bits(stream, 3);
        if (length == 7)
            while (bits(stream, 1) != 0)
                if (++length > MAX_LENGTH) {
                    fail(stream);
                    return;
                }
        lengths[i++] = (uint8_t)length;
        if (i == insert_after) {
            int zeros = (int)bits(stream, 2);
            if (i + zeros > symbols) {
                fail(stream);
                return;
            }
            while (zeros-- > 0)
                lengths[i++] = 0;
        }
    }
    while (i < symbols)
        lengths[i++] = 0;
    stream->small_single = -1;
    if (!build(lengths, symbols, stream->small_count, stream->small_symbols, stream->small_table,
               ARJ_SMALL_TABLE_BITS))
        fail(stream);
}

void read_main(ArjStream *stream)
{
    uint8_t *lengths = stream->code_lengths;
    int count = (int)bits(stream, 9);
    if (count == 0) {
        stream->code_single = (int)bits(stream, 9);
        if (stream->code_single >= CODES)
            fail(stream);
        return;
    }
    if (count > CODES) {
        fail(stream);
        return;
    }
    int i = 0;
    while (i < count && stream->status == ARJ_OK) {
        int symbol = decode_small(stream);
        if (symbol > 2) {
            lengths[i++] = (uint8_t)(symbol - 2);
            continue;
        }
        int zeros = symbol == 0 ? 1 : symbol == 1 ? (int)bits(stream, 4) + 3
                                                  : (int)bits(stream, 9) + 20;
        if (i + zeros > CODES) {
            fail(stream);
            return;
        }
        while (zeros-- > 0)
            lengths[i++] = 0;
    }
    while (i < CODES)
        lengths[i++] = 0;
    stream->code_single = -1;
    if (!build(lengths, CODES, stream->code_count, stream->code_symbols, stream->code_table,
               ARJ_CODE_TABLE_BITS))
        fail(stream);
}

void read_block(ArjStream *stream)
{
    stream->block_left = bits(stream, 16);
    if (stream->block_left == 0)
        stream->block_left = 65536;
    read_small(stream, SMALL_CODES, 5, 3);
    if (stream->status == ARJ_OK)
        read_main(stream);
    if (stream->status == ARJ_OK)
        read_small(stream, POSITION_CODES, 5, -1);
}

// A copy of LENGTH bytes at DISTANCE, PRODUCED bytes into the member,
// refused when it reaches before the member's first byte.
void start_copy(ArjStream *stream, uint32_t length, uint32_t distance, uint32_t produced)
{
    if (distance > produced || distance > WINDOW_MASK + 1) {
        fail(stream);
        return;
    }
    stream->copy_length = length;
    stream->copy_distance = distance;
}

// Method 4's lengths and distances: ones counted up to STOP bits from START
// (a run of up to STOP - START ones, ended by a zero unless it is that long).
uint32_t fast_number(ArjStream *stream, int start, int stop)
{
    int most = stop - start;
    if (stream->held < most)
        fill(stream);
    uint32_t inverted = ~(uint32_t)(stream->hold >> (64 - most)) & ((1u << most) - 1);
    int ones = inverted == 0 ? most : most - 32 + __builtin_clz(inverted);
    drop(stream, ones < most ? ones + 1 : ones);
    int width = start + ones;
    uint32_t value = ((1u << ones) - 1) << start;
    return value + bits(stream, width);
}

// Decodes the next literal or copy, PRODUCED bytes into the member;
// answers the literal, or -1 after a copy was set up or an error.
inline int next_symbol(ArjStream *stream, uint32_t produced)
{
    if (stream->method == 4) {
        uint32_t length = fast_number(stream, 0, 7);
        if (length == 0)
            return (int)bits(stream, 8);
        uint32_t distance = fast_number(stream, 9, 13) + 1;
        start_copy(stream, length + 2, distance, produced);
        return -1;
    }
    if (stream->block_left == 0) {
        read_block(stream);
        if (stream->status != ARJ_OK)
            return -1;
    }
    --stream->block_left;
    int symbol = decode(stream, stream->code_table, ARJ_CODE_TABLE_BITS, stream->code_count,
                        stream->code_symbols, stream->code_single);
    if (symbol < 256)
        return symbol;
    int position = decode_small(stream);
    uint32_t distance = position == 0 ? 1
                                      : (1u << (position - 1)) + bits(stream, position - 1) + 1;
    start_copy(stream, (uint32_t)symbol - 253, distance, produced);
    return -1;
}

}  // namespace

int arj_stream_open(ArjStream *stream, const ByteSource *source, const ArjMember *member)
{
    stream->status = member->status;
    if (member->status != ARJ_OK)
        return member->status;
    // An empty member is never read: its CRC is checked here.
    if (member->original_size == 0 && member->crc32 != 0) {
        stream->status = ARJ_ERROR_CRC;
        return stream->status;
    }
    source_reader_start(&stream->input, source, member->data_offset,
                        member->data_offset + member->compressed_size);
    stream->method = member->method;
    stream->left = member->original_size;
    stream->expected_crc = member->crc32;
    stream->crc = 0;
    stream->crc_checked = 0;
    stream->produced = 0;
    stream->hold = 0;
    stream->held = 0;
    stream->padding = 0;
    // The bits read ahead past a member's last byte are zeros; past a cut
    // they would be the decoder's own invention.
    stream->overrun_allowed = member->cut ? 0 : OVERRUN_LIMIT;
    stream->copy_length = stream->copy_distance = 0;
    stream->block_left = 0;
    stream->code_single = stream->small_single = -1;
    return ARJ_OK;
}

long arj_stream_read(ArjStream *stream, uint8_t *buffer, size_t length)
{
    if (stream->status != ARJ_OK)
        return -1;
    if (length > stream->left)
        length = stream->left;
    size_t done = 0;
    if (stream->method == 0) {
        // The stored bytes, straight from the reader's buffer.
        if (source_reader_take(&stream->input, buffer, length) != length) {
            fail(stream);
            return -1;
        }
        done = length;
    }
    while (done < length) {
        if (stream->copy_length > 0) {
            size_t count = stream->copy_length;
            if (count > length - done)
                count = length - done;
            lz_copy(buffer, done, count, stream->copy_distance, stream->window, WINDOW_MASK,
                    stream->produced & WINDOW_MASK, length);
            done += count;
            stream->copy_length -= (uint32_t)count;
            continue;
        }
        int byte = next_symbol(stream, stream->produced + (uint32_t)done);
        if (stream->status != ARJ_OK)
            return -1;
        if (byte >= 0)
            buffer[done++] = (uint8_t)byte;
    }
    if (stream->method != 0) {
        uint32_t end = stream->produced & WINDOW_MASK;
        lz_keep(stream->window, WINDOW_MASK, &end, buffer, done);
    }
    stream->produced += (uint32_t)done;
    stream->left -= (uint32_t)done;
    stream->crc = arj_crc32(stream->crc, buffer, done);
    if (stream->left == 0 && !stream->crc_checked) {
        stream->crc_checked = 1;
        if (stream->crc != stream->expected_crc) {
            stream->status = ARJ_ERROR_CRC;
            return -1;
        }
    }
    return (long)done;
}

int arj_stream_skip(ArjStream *stream, uint64_t count)
{
    uint8_t scratch[1024];
    while (count > 0) {
        size_t want = count < sizeof scratch ? (size_t)count : sizeof scratch;
        long got = arj_stream_read(stream, scratch, want);
        if (got < 0)
            return stream->status;
        if (got == 0)
            break;
        count -= (uint64_t)got;
    }
    return ARJ_OK;
}
