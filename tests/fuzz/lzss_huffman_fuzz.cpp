// lzss_huffman_fuzz.cpp: Teledisk's LZSS-Huffman decoder on arbitrary bytes,
// decoded to the input's end (or a bound) in pieces of several sizes.
#include <stdint.h>
#include <string.h>

#include "containers/teledisk/lzss_huffman.h"

namespace {

struct input {
    const uint8_t *data;
    size_t size, at;
};

long give(void *context, uint8_t *buffer, size_t length)
{
    input *in = (input *)context;
    size_t n = in->size - in->at < length ? in->size - in->at : length;
    memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return (long)n;
}

enum { DECODE_LIMIT = 1 << 20 };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static lzss_huffman state;
    input in = {data, size, 0};
    lzss_huffman_start(&state, give, &in);
    static uint8_t out[4096];
    size_t total = 0, step = 1;
    long got;
    while (total < DECODE_LIMIT && (got = lzss_huffman_read(&state, out, step)) > 0) {
        total += (size_t)got;
        step = step == 1 ? sizeof out : 1;
    }
    return 0;
}
