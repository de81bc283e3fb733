// crc16.h: the CRC-16 that ARC, ZOO and LHA store (polynomial 0xA001,
// reflected, from 0), for the hand-written readers.
#ifndef BRASQUEL_CONTAINERS_CRC16_H
#define BRASQUEL_CONTAINERS_CRC16_H

#include "crc_slices.h"

inline constexpr crc_slices<uint16_t, 0xA001u> crc16_entries;

// Continues `crc` (0 to start) over `length` bytes.
inline uint16_t crc16_continue(uint16_t crc, const uint8_t *bytes, size_t length)
{
    return crc_slices_continue(crc16_entries, crc, bytes, length);
}

#endif
