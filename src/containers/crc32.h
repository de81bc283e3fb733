// crc32.h: the CRC-32 that ZIP and ARJ both store (polynomial 0xEDB88320,
// reflected, started and ended with all ones), table-driven, for the
// hand-written readers; zlib computes the same where it is linked.
#ifndef BRASQUEL_CONTAINERS_CRC32_H
#define BRASQUEL_CONTAINERS_CRC32_H

#include <stddef.h>
#include <stdint.h>

// The tables, made by the compiler: entry[0] is the classic byte-at-a-time
// table; entry[k][n] is the CRC of byte n followed by k zero bytes, so that
// eight bytes are taken at once, each through its own table.
struct crc32_table {
    uint32_t entry[8][256];
    constexpr crc32_table() : entry()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k)
                entry[k][n] = entry[0][entry[k - 1][n] & 0xFF] ^ (entry[k - 1][n] >> 8);
    }
};
inline constexpr crc32_table crc32_entries;

// Continues `crc` (0 to start) over `length` bytes.
inline uint32_t crc32_continue(uint32_t crc, const uint8_t *bytes, size_t length)
{
    const uint32_t(*table)[256] = crc32_entries.entry;
    crc = ~crc;
    for (; length >= 8; length -= 8, bytes += 8) {
        uint32_t low = crc ^ ((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                              (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24);
        crc = table[7][low & 0xFF] ^ table[6][low >> 8 & 0xFF] ^ table[5][low >> 16 & 0xFF] ^
              table[4][low >> 24] ^ table[3][bytes[4]] ^ table[2][bytes[5]] ^
              table[1][bytes[6]] ^ table[0][bytes[7]];
    }
    for (; length > 0; --length)
        crc = table[0][(crc ^ *bytes++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

#endif
