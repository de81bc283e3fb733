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

#include "containers/arj/crc32.h"

namespace {

enum { CODES = 510, SMALL_CODES = 19, POSITION_CODES = 17, MAX_LENGTH = 16 };
enum { WINDOW_MASK = 32767, OVERRUN_LIMIT = 4 };

void fail(ArjStream *stream)
{
    if (stream->status == ARJ_OK)
        stream->status = ARJ_ERROR_DATA;
}

// COUNT bits (at most 16); past the end of the input, a few zero bytes are
// allowed since the last code may end inside the final byte's padding.
uint32_t bits(ArjStream *stream, int count)
{
    while (stream->held < count) {
        int byte = source_reader_byte(&stream->input);
        if (byte < 0) {
            if (++stream->overrun > OVERRUN_LIMIT)
                fail(stream);
            byte = 0;
        }
        stream->hold = (stream->hold << 8 | (uint32_t)byte) & 0xFFFFFF;
        stream->held += 8;
    }
    stream->held -= count;
    return (stream->hold >> stream->held) & ((1u << count) - 1);
}

// Counts the lengths and orders the symbols of a canonical code; refuses a
// code with more codes of some length than the lengths before leave room for.
int build(const uint8_t *lengths, int symbols, uint16_t *count, uint16_t *sorted)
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
    return 1;
}

int decode(ArjStream *stream, const uint16_t *count, const uint16_t *sorted, int single)
{
    if (single >= 0)
        return single;
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= MAX_LENGTH; ++length) {
        code |= (int)bits(stream, 1);
        if (code - first < count[length])
            return sorted[index + code - first];
        index += count[length];
        first = (first + count[length]) << 1;
        code <<= 1;
    }
    fail(stream);
    return 0;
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
    if (!build(lengths, symbols, stream->small_count, stream->small_symbols))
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
        int symbol = decode(stream, stream->small_count, stream->small_symbols,
                            stream->small_single);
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
    if (!build(lengths, CODES, stream->code_count, stream->code_symbols))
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

// A copy of LENGTH bytes at DISTANCE, refused when it reaches before the
// member's first byte.
void start_copy(ArjStream *stream, uint32_t length, uint32_t distance)
{
    if (distance > stream->produced || distance > WINDOW_MASK + 1) {
        fail(stream);
        return;
    }
    stream->copy_length = length;
    stream->copy_distance = distance;
}

// Method 4's lengths and distances: ones counted up to STOP bits from START.
uint32_t fast_number(ArjStream *stream, int start, int stop)
{
    uint32_t value = 0, power = 1u << start;
    int width = start;
    while (width < stop && bits(stream, 1) != 0) {
        value += power;
        power <<= 1;
        ++width;
    }
    if (width != 0)
        value += bits(stream, width);
    return value;
}

// Decodes the next literal or copy; answers the literal, or -1 after a copy
// was set up or an error.
int next_symbol(ArjStream *stream)
{
    if (stream->method == 0) {
        int byte = source_reader_byte(&stream->input);
        if (byte < 0)
            fail(stream);
        return byte;
    }
    if (stream->method == 4) {
        uint32_t length = fast_number(stream, 0, 7);
        if (length == 0)
            return (int)bits(stream, 8);
        uint32_t distance = fast_number(stream, 9, 13) + 1;
        start_copy(stream, length + 2, distance);
        return -1;
    }
    if (stream->block_left == 0) {
        read_block(stream);
        if (stream->status != ARJ_OK)
            return -1;
    }
    --stream->block_left;
    int symbol = decode(stream, stream->code_count, stream->code_symbols, stream->code_single);
    if (symbol < 256)
        return symbol;
    int position = decode(stream, stream->small_count, stream->small_symbols,
                          stream->small_single);
    uint32_t distance = position == 0 ? 1
                                      : (1u << (position - 1)) + bits(stream, position - 1) + 1;
    start_copy(stream, (uint32_t)symbol - 253, distance);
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
    // The bits read ahead past a member's last byte are zeros; past a cut
    // they would be the decoder's own invention.
    stream->overrun = member->cut ? OVERRUN_LIMIT : 0;
    stream->copy_length = stream->copy_distance = 0;
    stream->block_left = 0;
    stream->code_single = stream->small_single = -1;
    return ARJ_OK;
}

long arj_stream_read(ArjStream *stream, uint8_t *buffer, size_t length)
{
    if (stream->status != ARJ_OK)
        return -1;
    size_t done = 0;
    while (done < length && stream->left > 0) {
        if (stream->copy_length > 0) {
            uint32_t from = stream->produced - stream->copy_distance;
            while (stream->copy_length > 0 && done < length && stream->left > 0) {
                uint8_t byte = stream->window[from++ & WINDOW_MASK];
                stream->window[stream->produced++ & WINDOW_MASK] = byte;
                buffer[done++] = byte;
                --stream->copy_length;
                --stream->left;
            }
            continue;
        }
        int byte = next_symbol(stream);
        if (stream->status != ARJ_OK)
            return -1;
        if (byte < 0)
            continue;
        stream->window[stream->produced++ & WINDOW_MASK] = (uint8_t)byte;
        buffer[done++] = (uint8_t)byte;
        --stream->left;
    }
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
