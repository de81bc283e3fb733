// later_methods.h: two ZIP methods that no packaged library reads, decoded
// here forward from the first byte: Deflate64 (method 9, Deflate with a
// 64 KiB window, lengths up to 65,538 and distances up to 65,536) and the
// PKWARE Data Compression Library's implode (method 10, also the data of
// InstallShield 3's archives).
//
// DCL implode: a byte for the literals (0 plain bytes, 1 coded), a byte
// for the dictionary (4, 5, 6: 1, 2 or 4 KiB, the low bits of a distance),
// then bits taken lowest first, each Huffman code's bits stored inverted,
// from fixed code tables. A 0 bit: a literal; a 1 bit: a length (a code,
// then its extra bits; 519 ends the data), then a distance (a code for its
// high 6 bits, then 2 low bits for a length of 2, else the dictionary's).
// Each decoder's state lies in its structure (about 70 KiB, on the heap).
#ifndef BRASQUEL_ZIP_LATER_METHODS_H
#define BRASQUEL_ZIP_LATER_METHODS_H

#include <stddef.h>
#include <stdint.h>

#include "canonical.h"

enum { LATER_WINDOW = 65536 };

struct later_decoder {
    int method;           // 9 or 10
    int status;           // 0, or the error that stopped it
    int started;          // the header (DCL) was read
    int last_block;       // Deflate64: the block under way is the last one
    int block;            // Deflate64: -1 between blocks, else its type (0 stored, 1 coded)
    int ended;            // the data's end was met
    uint32_t stored_left; // bytes of a stored block still to copy
    uint32_t copy_length, copy_distance;
    uint32_t position;    // where the next byte goes in the window
    uint64_t produced;    // bytes delivered since the start
    int coded_literals, dictionary_bits;  // DCL's header
    zip_legacy_input input;
    canonical_code literal, distance;     // Deflate64's block codes
    uint8_t window[LATER_WINDOW];
};

// Ready to decode `method` (9 or 10) whose `compressed` bytes come from
// `source`.
void later_open(later_decoder *decoder, int method, uint64_t compressed,
                zip_legacy_source source, void *context);

// Up to `length` decoded bytes into `buffer`: the count (0 once the data
// have ended), or a ZIP_LEGACY_ error, which sticks.
long later_read(later_decoder *decoder, uint8_t *buffer, size_t length);

#endif
