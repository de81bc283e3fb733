// legacy.h: decoders for the ZIP methods of PKZIP 1.x that no library reads
// any more: Shrink (method 1), Reduce (methods 2 to 5, compression factors
// 1 to 4) and Implode (method 6).
//
// A decoder reads a member's raw compressed bytes, from a buffer or through
// a callback, and delivers its uncompressed bytes in order, as many as asked
// at a time, so that a caller can take the first bytes of a member and skip
// to a later block without decoding the rest. Its whole state, buffers
// included, lies in the zip_legacy_decoder structure (about 75 KiB): it takes
// no memory of its own and keeps no pointer outside the structure but the
// caller's buffer or callback context. Damaged data gives an error result;
// the decoder never reads more than the compressed size from its source nor
// delivers more than the uncompressed size.
#ifndef BRASQUEL_ZIP_LEGACY_H
#define BRASQUEL_ZIP_LEGACY_H

#include <stddef.h>
#include <stdint.h>

// Results (zip_legacy_read and zip_legacy_skip return a count or one of
// these; an error sticks: every later call returns it again).
enum {
    ZIP_LEGACY_DAMAGED = -1,      // the compressed data break the method's rules
    ZIP_LEGACY_TRUNCATED = -2,    // the compressed data end before the member does
    ZIP_LEGACY_READ_FAILED = -3,  // the source callback reported a failure
    ZIP_LEGACY_UNSUPPORTED = -4,  // not one of methods 1 to 6
};

// The general purpose flag bits that Implode reads.
enum {
    ZIP_FLAG_IMPLODE_8K = 0x0002,       // an 8 KiB window (else 4 KiB)
    ZIP_FLAG_IMPLODE_LITERALS = 0x0004, // three trees, literals coded (else two)
};

// Fills `buffer` with up to `length` bytes of compressed data that follow
// what it gave before; returns how many (0 when there are no more), or -1
// when the data cannot be read. The decoder never asks, in all, for more
// than the compressed size given to zip_legacy_open.
typedef long (*zip_legacy_source)(void *context, uint8_t *buffer, size_t length);

// ---- The decoder's state (its fields are the decoders' own) --------------

enum {
    ZIP_LEGACY_INPUT_SIZE = 4096,
    ZIP_SHRINK_CODES = 8192,   // 13-bit codes
    ZIP_WINDOW = 8192,         // Implode's larger window (Reduce reaches 4096 back)
    ZIP_SF_TABLE_BITS = 9,     // a Shannon-Fano code up to this long: one look-up
                               // (7 for the trees of 64 values)
};

struct zip_legacy_input {
    zip_legacy_source source;   // 0 when reading the caller's data
    void *context;
    uint64_t remaining;         // compressed bytes not yet taken from the source
    const uint8_t *next, *end;  // bytes taken (in `buffer`, or the caller's data)
                                // whose bits are not yet in `bits`
    uint64_t bits;              // taken bytes' bits not yet used, lowest first;
                                // above bit_count, zeros or the bits of *next
    uint32_t bit_count;
    uint8_t buffer[ZIP_LEGACY_INPUT_SIZE];
};

struct zip_shrink_state {
    uint16_t prefix[ZIP_SHRINK_CODES];   // a code's string without its last byte
    uint8_t suffix[ZIP_SHRINK_CODES];    // its last byte
    uint8_t length[ZIP_SHRINK_CODES];    // its length when defined, 255 for 255 or more
    uint8_t first[ZIP_SHRINK_CODES];     // its first byte when defined
    // From the first clearing on (`cleared`): each code's flags (in use, on
    // the list of leaves), one bit per free code, the list of leaves.
    uint8_t cleared;
    uint8_t flags[ZIP_SHRINK_CODES];
    uint16_t extensions[ZIP_SHRINK_CODES];  // strings in use that extend it
    uint16_t next_leaf[ZIP_SHRINK_CODES];   // the list of codes that may be leaves
    uint16_t leaves;                     // its first, or 0xFFFF
    uint64_t free_map[ZIP_SHRINK_CODES / 64];  // one bit per free code
    uint8_t stack[ZIP_SHRINK_CODES];     // a string being delivered, at its end:
    uint32_t stack_at;                   // its bytes not yet given begin here
    uint16_t next_free;                  // the lowest free code (8192: none)
    uint16_t previous;                   // the last code read; 0xFFFF before the first
    uint8_t code_size;
};

// The last bytes delivered before the current read, zeros before the
// first, and the match being copied.
struct zip_window {
    uint8_t bytes[ZIP_WINDOW];
    uint32_t position;          // where the next byte delivered goes
    uint16_t copy_distance, copy_remaining;
};

struct zip_reduce_state {
    uint8_t followers[256][32];
    uint8_t follower_count[256];
    uint8_t follower_bits[256];
    zip_window window;
    uint16_t length;
    uint8_t last;               // the last byte of the first stage
    uint8_t escape_state;       // 0 plain, 1 after the escape, 2 length, 3 distance
    uint8_t escape_value;
    uint8_t factor;
};

struct zip_sf_tree {
    uint8_t length[256];        // each value's code length, 1 to 16
    uint16_t sorted[256];       // values by length, in their order within one
    uint16_t first[17];         // per length: where its values begin in `sorted`
    uint16_t count[17];
    uint16_t low[17];           // per length: the smallest code of that length
    uint16_t size;
    // By the next table_bits bits of the data (the first one lowest): the
    // value of the shortest code they begin with, and its length (length <<
    // 8 | value); 0 when no code that short matches.
    uint16_t table[1 << ZIP_SF_TABLE_BITS];
    uint32_t table_bits;
};

struct zip_implode_state {
    zip_sf_tree literal, length, distance;
    zip_window window;
    uint8_t large_window, literal_tree, minimum_match;
};

struct zip_legacy_decoder {
    uint16_t method;
    int status;                 // 0, or the error that stopped it
    int started;                // the tables before the data have been read
    uint64_t produced, total;   // uncompressed bytes delivered, and in all
    zip_legacy_input input;
    union {
        zip_shrink_state shrink;
        zip_reduce_state reduce;
        zip_implode_state implode;
    } state;
};

// ---- Use -------------------------------------------------------------------

// 1 when `method` (the local header's compression method) is one of these.
int zip_legacy_supported(uint16_t method);

// Prepares `decoder` for a member of `method` with the general purpose
// `flags` of its header, whose compressed bytes come from `source`.
// 0, or ZIP_LEGACY_UNSUPPORTED.
int zip_legacy_open(zip_legacy_decoder *decoder, uint16_t method, uint16_t flags,
                    uint64_t compressed_size, uint64_t uncompressed_size,
                    zip_legacy_source source, void *context);

// The same with the compressed bytes in memory (kept by the caller while
// the decoder reads them).
int zip_legacy_open_buffer(zip_legacy_decoder *decoder, uint16_t method, uint16_t flags,
                           const uint8_t *data, size_t size, uint64_t uncompressed_size);

// Delivers the next uncompressed bytes, up to `length`: their count, fewer
// only at the member's end, 0 once the uncompressed size is reached; or an
// error.
long zip_legacy_read(zip_legacy_decoder *decoder, uint8_t *buffer, size_t length);

// Decodes and drops the next `count` bytes (so that the next read starts
// `count` bytes later): 0, or an error (ZIP_LEGACY_TRUNCATED when the
// member ends before).
int zip_legacy_skip(zip_legacy_decoder *decoder, uint64_t count);

// A short French phrase for a result, for the caller's message.
const char *zip_legacy_error_text(int result);

// The CRC-32 of ZIP (that of zlib): start with 0 and feed the bytes in order.
uint32_t zip_crc32(uint32_t crc, const void *data, size_t length);

#endif
