// crc_slices.h: the reflected CRCs of the archive formats (ZIP's and ARJ's
// CRC-32, ARC's, ZOO's and LHA's CRC-16) computed eight bytes at a time.
#ifndef BRASQUEL_CONTAINERS_CRC_SLICES_H
#define BRASQUEL_CONTAINERS_CRC_SLICES_H

#include <stddef.h>
#include <stdint.h>

// The tables of a CRC of `polynomial` (reflected), made by the compiler:
// entry[0] is the classic byte-at-a-time table; entry[k][n] is the CRC of
// byte n followed by k zero bytes, so that eight bytes are taken at once,
// each through its own table.
template <typename Word, uint32_t polynomial> struct crc_slices {
    Word entry[8][256];
    constexpr crc_slices() : entry()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? polynomial ^ (c >> 1) : c >> 1;
            entry[0][n] = (Word)c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k)
                entry[k][n] = (Word)(entry[0][entry[k - 1][n] & 0xFF] ^ (entry[k - 1][n] >> 8));
    }
};

// Continues the register `crc` over `length` bytes (no inversion: the
// caller's CRC does its own).
template <typename Word, uint32_t polynomial>
inline Word crc_slices_continue(const crc_slices<Word, polynomial> &tables, Word crc,
                                const uint8_t *bytes, size_t length)
{
    const Word(*table)[256] = tables.entry;
    for (; length >= 8; length -= 8, bytes += 8) {
        // The register's bytes meet the first ones of the eight.
        uint32_t low = crc ^ ((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8);
        uint32_t high = (uint32_t)bytes[2] | (uint32_t)bytes[3] << 8;
        if (sizeof(Word) == 4)
            low ^= high << 16;
        Word next = (Word)(table[7][low & 0xFF] ^ table[6][low >> 8 & 0xFF] ^
                           table[3][bytes[4]] ^ table[2][bytes[5]] ^ table[1][bytes[6]] ^
                           table[0][bytes[7]]);
        if (sizeof(Word) == 4)
            next ^= table[5][low >> 16 & 0xFF] ^ table[4][low >> 24];
        else
            next ^= table[5][high & 0xFF] ^ table[4][high >> 8];
        crc = next;
    }
    for (; length > 0; --length)
        crc = (Word)(table[0][(crc ^ *bytes++) & 0xFF] ^ (crc >> 8));
    return crc;
}

#endif
