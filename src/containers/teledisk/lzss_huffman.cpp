// lzss_huffman.cpp: Teledisk's LZSS-Huffman stream decoded forward.
//
// The Huffman tree adapts after every symbol exactly as the encoder's did:
// nodes are kept in order of weight, a leaf's weight grows by one and the
// nodes on its way to the root move up past any lighter ones; when the
// root reaches MAX_WEIGHT the leaves' weights are halved and the tree built
// again. Any difference from the encoder's steps would change every code
// after it, so the order of those steps is the format's.
#include "lzss_huffman.h"

#include <string.h>

namespace {

enum : uint32_t {
    ROOT = LZSS_NODES - 1,
    MAX_WEIGHT = 0x8000,
    MASK = LZSS_WINDOW - 1,
    FIRST_LENGTH = 256,  // the symbol of the shortest match
};

// Refills the bit buffer from the input, a byte at a time while it has
// room; 0 once nothing more can come.
int refill(lzss_huffman *s)
{
    while (s->bit_count <= 56) {
        if (s->in_used == s->in_filled) {
            if (s->in_ended)
                break;
            long got = s->input(s->context, s->in, sizeof s->in);
            if (got <= 0) {
                s->in_ended = 1;
                s->failed = got < 0;
                break;
            }
            s->in_used = 0;
            s->in_filled = (size_t)got;
        }
        s->bits |= (uint64_t)s->in[s->in_used++] << (56 - s->bit_count);
        s->bit_count += 8;
    }
    return s->bit_count > 0;
}

// The next `count` bits (at most 8), first one highest; -1 at the input's end.
inline int take_bits(lzss_huffman *s, int count)
{
    if (s->bit_count < count && (!refill(s) || s->bit_count < count))
        return -1;
    int value = (int)(s->bits >> (64 - count));
    s->bits <<= count;
    s->bit_count -= count;
    return value;
}

void start_tree(lzss_huffman *s)
{
    for (uint32_t i = 0; i < LZSS_SYMBOLS; ++i) {
        s->weight[i] = 1;
        s->child[i] = (uint16_t)(i + LZSS_NODES);
        s->parent[i + LZSS_NODES] = (uint16_t)i;
    }
    for (uint32_t i = 0, j = LZSS_SYMBOLS; j <= ROOT; i += 2, ++j) {
        s->weight[j] = (uint16_t)(s->weight[i] + s->weight[i + 1]);
        s->child[j] = (uint16_t)i;
        s->parent[i] = s->parent[i + 1] = (uint16_t)j;
    }
    s->weight[LZSS_NODES] = 0xFFFF;  // stops the climb of update
    s->parent[ROOT] = 0;
}

// The leaves' weights halved and the inner nodes made again, in order.
void rebuild(lzss_huffman *s)
{
    uint32_t leaves = 0;
    for (uint32_t i = 0; i < LZSS_NODES; ++i) {
        if (s->child[i] >= LZSS_NODES) {
            s->weight[leaves] = (uint16_t)((s->weight[i] + 1) / 2);
            s->child[leaves] = s->child[i];
            ++leaves;
        }
    }
    for (uint32_t i = 0, j = LZSS_SYMBOLS; j < LZSS_NODES; i += 2, ++j) {
        uint16_t sum = (uint16_t)(s->weight[i] + s->weight[i + 1]);
        s->weight[j] = sum;
        uint32_t k = j;
        while (k > 0 && sum < s->weight[k - 1])
            --k;
        memmove(&s->weight[k + 1], &s->weight[k], (j - k) * sizeof s->weight[0]);
        s->weight[k] = sum;
        memmove(&s->child[k + 1], &s->child[k], (j - k) * sizeof s->child[0]);
        s->child[k] = (uint16_t)i;
    }
    for (uint32_t i = 0; i < LZSS_NODES; ++i) {
        uint32_t k = s->child[i];
        s->parent[k] = (uint16_t)i;
        if (k < LZSS_NODES)
            s->parent[k + 1] = (uint16_t)i;
    }
}

void update(lzss_huffman *s, uint32_t symbol)
{
    if (s->weight[ROOT] == MAX_WEIGHT)
        rebuild(s);
    uint32_t node = s->parent[symbol + LZSS_NODES];
    do {
        uint16_t grown = ++s->weight[node];
        uint32_t past = node + 1;
        if (grown > s->weight[past]) {
            while (grown > s->weight[++past])
                ;
            --past;  // the last node lighter than this one: they trade places
            s->weight[node] = s->weight[past];
            s->weight[past] = grown;
            uint32_t mine = s->child[node];
            s->parent[mine] = (uint16_t)past;
            if (mine < LZSS_NODES)
                s->parent[mine + 1] = (uint16_t)past;
            uint32_t theirs = s->child[past];
            s->child[past] = (uint16_t)mine;
            s->parent[theirs] = (uint16_t)node;
            if (theirs < LZSS_NODES)
                s->parent[theirs + 1] = (uint16_t)node;
            s->child[node] = (uint16_t)theirs;
            node = past;
        }
        node = s->parent[node];
    } while (node != 0);
}

// A literal or a match length; -1 at the input's end. The bits are taken
// from a local copy of the buffer, refilled only when it runs dry.
int decode_symbol(lzss_huffman *s)
{
    uint32_t node = s->child[ROOT];
    uint64_t bits = s->bits;
    int count = s->bit_count;
    while (node < LZSS_NODES) {
        if (count == 0) {
            s->bits = bits;
            s->bit_count = count;
            if (!refill(s))
                return -1;
            bits = s->bits;
            count = s->bit_count;
        }
        node = s->child[node + (uint32_t)(bits >> 63)];
        bits <<= 1;
        --count;
    }
    s->bits = bits;
    s->bit_count = count;
    uint32_t symbol = node - LZSS_NODES;
    update(s, symbol);
    return (int)symbol;
}

// A match's distance back, less one: the upper six bits by their prefix
// code (3 bits for 0, 4 for 1 to 3, 5 for 4 to 11, 6 for 12 to 23, 7 for 24
// to 47, 8 for 48 to 63, assigned in that order), then the lower six.
int decode_distance(lzss_huffman *s)
{
    int first = take_bits(s, 8);
    if (first < 0)
        return -1;
    uint32_t byte = (uint32_t)first, upper;
    int length;
    if (byte < 0x20) {
        upper = 0, length = 3;
    } else if (byte < 0x50) {
        upper = 1 + (byte - 0x20) / 16, length = 4;
    } else if (byte < 0x90) {
        upper = 4 + (byte - 0x50) / 8, length = 5;
    } else if (byte < 0xC0) {
        upper = 12 + (byte - 0x90) / 4, length = 6;
    } else if (byte < 0xF0) {
        upper = 24 + (byte - 0xC0) / 2, length = 7;
    } else {
        upper = 48 + (byte - 0xF0), length = 8;
    }
    // Eight bits read: the code and the first of the lower bits; the rest follow.
    uint32_t lower = byte;
    for (int more = length - 2; more > 0; --more) {
        int bit = take_bits(s, 1);
        if (bit < 0)
            return -1;
        lower = lower << 1 | (uint32_t)bit;
    }
    return (int)(upper << 6 | (lower & 0x3F));
}

}  // namespace

void lzss_huffman_start(lzss_huffman *state, lzss_input input, void *context)
{
    memset(state, 0, sizeof *state);
    state->input = input;
    state->context = context;
    start_tree(state);
    memset(state->window, ' ', sizeof state->window);
    state->at = LZSS_WINDOW - LZSS_LONGEST;
}

long lzss_huffman_read(lzss_huffman *s, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        if (s->copy_left > 0) {
            uint8_t byte = s->window[s->copy_from];
            s->copy_from = (s->copy_from + 1) & MASK;
            s->window[s->at] = byte;
            s->at = (s->at + 1) & MASK;
            buffer[done++] = byte;
            --s->copy_left;
            continue;
        }
        int symbol = decode_symbol(s);
        if (symbol < 0)
            break;
        if (symbol < (int)FIRST_LENGTH) {
            s->window[s->at] = (uint8_t)symbol;
            s->at = (s->at + 1) & MASK;
            buffer[done++] = (uint8_t)symbol;
            continue;
        }
        int distance = decode_distance(s);
        if (distance < 0)
            break;
        s->copy_from = (s->at - (uint32_t)distance - 1) & MASK;
        s->copy_left = (uint32_t)symbol - FIRST_LENGTH + LZSS_SHORTEST;
    }
    if (done == 0 && s->failed)
        return -1;
    return (long)done;
}
