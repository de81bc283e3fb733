// lzss_huffman.h: the LZSS-Huffman decoder of Teledisk's "advanced
// compression": LZSS over a 4 KiB window preset to spaces, matches of 3 to
// 60 bytes, literals and match lengths coded by one adaptive Huffman tree of
// 314 symbols, the upper six bits of a match's distance by a fixed prefix
// code and the lower six as they are. The stream has no end of its own: it
// ends with its input.
#ifndef BRASQUEL_LZSS_HUFFMAN_H
#define BRASQUEL_LZSS_HUFFMAN_H

#include <stddef.h>
#include <stdint.h>

enum {
    LZSS_WINDOW = 4096,
    LZSS_LONGEST = 60,
    LZSS_SHORTEST = 3,
    LZSS_SYMBOLS = 256 + LZSS_LONGEST - LZSS_SHORTEST + 1,  // literals, then lengths
    LZSS_NODES = 2 * LZSS_SYMBOLS - 1,
    LZSS_INPUT = 4096,
};

// Where the compressed bytes come from: up to `length` into `buffer`, the
// count, 0 at the end, -1 on a read error.
typedef long (*lzss_input)(void *context, uint8_t *buffer, size_t length);

struct lzss_huffman {
    lzss_input input;
    void *context;
    uint8_t in[LZSS_INPUT];
    size_t in_used, in_filled;
    int in_ended;       // the input gave its last byte
    int failed;         // the input could not be read
    uint64_t bits;      // pending bits, the next one highest
    int bit_count;
    // The tree: a node's weight, its first child (the second is next to it;
    // leaves are LZSS_NODES + symbol), and every node's and leaf's parent.
    uint16_t weight[LZSS_NODES + 1];
    uint16_t child[LZSS_NODES];
    uint16_t parent[LZSS_NODES + LZSS_SYMBOLS];
    uint8_t window[LZSS_WINDOW];
    uint32_t at;        // where the next byte goes in the window
    uint32_t copy_from; // a match being copied out: its next byte, and how many are left
    uint32_t copy_left;
};

void lzss_huffman_start(lzss_huffman *state, lzss_input input, void *context);

// The next decoded bytes, up to `length`: the count (fewer only at the
// input's end), 0 once the input is exhausted, -1 when it cannot be read.
long lzss_huffman_read(lzss_huffman *state, uint8_t *buffer, size_t length);

#endif
