// fat12_tables.h: the FAT12 table entries of the unit tests' own small
// volumes, written as DOS packs them (two entries in three bytes).
#ifndef BRASQUEL_FAT12_TABLES_H
#define BRASQUEL_FAT12_TABLES_H

#include <stdint.h>

// Sets the entry of `cluster` in the table that begins at `table`.
inline void set_fat12_entry(uint8_t *table, uint32_t cluster, uint16_t value)
{
    uint8_t *at = table + cluster + cluster / 2;
    uint16_t word = (uint16_t)(at[0] | at[1] << 8);
    word = cluster & 1 ? (uint16_t)((word & 0x000F) | value << 4)
                       : (uint16_t)((word & 0xF000) | value);
    at[0] = (uint8_t)word;
    at[1] = (uint8_t)(word >> 8);
}

#endif
