// canonical.h: canonical Huffman codes, decoded a bit at a time, for the
// methods written here after PKZIP 1's (Deflate64, PKWARE DCL implode).
#ifndef BRASQUEL_ZIP_CANONICAL_H
#define BRASQUEL_ZIP_CANONICAL_H

#include <stdint.h>

#include "legacy.h"

enum { CANONICAL_MAX_BITS = 15, CANONICAL_MAX_SYMBOLS = 320 };

// Codes given by their lengths alone, shorter codes first, symbols of one
// length in their order (as Deflate and DCL define them).
struct canonical_code {
    uint16_t count[CANONICAL_MAX_BITS + 1];  // codes of each length
    uint16_t symbol[CANONICAL_MAX_SYMBOLS];  // by length, then by value
};

// Builds `code` from the lengths of `symbols` symbols (0: unused): 0, or -1
// when the lengths describe more codes than fit (an incomplete set is
// allowed, as Deflate allows one code alone).
int canonical_build(canonical_code *code, const uint8_t *lengths, int symbols);

// The next symbol read from `input`, each code's bits taken first bit
// first; `inverted` when the stream stores every bit inverted (DCL). The
// symbol, or a ZIP_LEGACY_ error (DAMAGED for a code not in the set).
int canonical_decode(const canonical_code *code, zip_legacy_input *input, int inverted);

// A decoder's compressed bytes from `source`, `size` of them.
void canonical_input(zip_legacy_input *input, zip_legacy_source source, void *context,
                     uint64_t size);

#endif
