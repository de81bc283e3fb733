// canonical.cpp: canonical Huffman codes from their lengths, read a bit at
// a time.
#include "canonical.h"

#include "bits.h"

int canonical_build(canonical_code *code, const uint8_t *lengths, int symbols)
{
    uint16_t offsets[CANONICAL_MAX_BITS + 2];
    for (int length = 0; length <= CANONICAL_MAX_BITS; ++length)
        code->count[length] = 0;
    for (int i = 0; i < symbols; ++i)
        ++code->count[lengths[i]];
    int left = 1;
    for (int length = 1; length <= CANONICAL_MAX_BITS; ++length) {
        left = left * 2 - code->count[length];
        if (left < 0)
            return -1;
    }
    offsets[1] = 0;
    for (int length = 1; length < CANONICAL_MAX_BITS; ++length)
        offsets[length + 1] = (uint16_t)(offsets[length] + code->count[length]);
    for (int i = 0; i < symbols; ++i)
        if (lengths[i] != 0)
            code->symbol[offsets[lengths[i]]++] = (uint16_t)i;
    return 0;
}

int canonical_decode(const canonical_code *code, zip_legacy_input *input, int inverted)
{
    int value = 0, first = 0, index = 0;
    for (int length = 1; length <= CANONICAL_MAX_BITS; ++length) {
        uint32_t bit;
        int result = input_bits(input, 1, &bit);
        if (result != 0)
            return result;
        value |= (int)(bit ^ (uint32_t)(inverted != 0));
        int count = code->count[length];
        if (value - first < count)
            return code->symbol[index + value - first];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return ZIP_LEGACY_DAMAGED;
}

void canonical_input(zip_legacy_input *input, zip_legacy_source source, void *context,
                     uint64_t size)
{
    input_start(input, source, context, 0, size);
}
