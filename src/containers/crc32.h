// crc32.h: the CRC-32 that ZIP and ARJ both store (polynomial 0xEDB88320,
// reflected, started and ended with all ones), for the hand-written
// readers; zlib computes the same where it is linked.
#ifndef BRASQUEL_CONTAINERS_CRC32_H
#define BRASQUEL_CONTAINERS_CRC32_H

#include "crc_slices.h"

inline constexpr crc_slices<uint32_t, 0xEDB88320u> crc32_entries;

// Continues `crc` (0 to start) over `length` bytes.
inline uint32_t crc32_continue(uint32_t crc, const uint8_t *bytes, size_t length)
{
    return ~crc_slices_continue(crc32_entries, ~crc, bytes, length);
}

#endif
