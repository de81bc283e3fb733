// fat.cpp: recognises a FAT file system in a disk image (any byte source) and decodes its layout.
//
// The on-disk layout, all numbers little-endian:
//
// Partition table (a hard disk's first sector, 512 bytes): four entries of
// 16 bytes at offset 446, then 0x55 0xAA at 510. An entry: byte 0 the boot
// flag (0x00 or 0x80), byte 4 the partition type (0 for an unused entry),
// bytes 8-11 the first sector and 12-15 the number of sectors, counted in
// 512-byte sectors from the start of the disk. Types 0x05, 0x0F and 0x85
// are an extended partition: its first sector is an extended boot record,
// laid out as a partition table whose first entry is a logical drive (its
// first sector counted from that record) and whose second, when of an
// extended type, points to the next record (counted from the extended
// partition's start). DOS numbers the primary partitions 1 to 4 and the
// logical drives from 5, in the chain's order.
//
// Boot sector (a volume's first sector): 0x55 0xAA at 510, and the BIOS
// parameter block:
//   11  2  bytes per sector (512 to 4096, a power of two)
//   13  1  sectors per cluster (a power of two)
//   14  2  reserved sectors before the first FAT (the boot sector is one)
//   16  1  number of FAT copies
//   17  2  entries of the fixed root directory (FAT12/16; 0 on FAT32)
//   19  2  total sectors, or 0 when the count is at 32
//   21  1  media descriptor (0xF0, or 0xF8 to 0xFF)
//   22  2  sectors per FAT (FAT12/16); 0 on FAT32
//   32  4  total sectors when the field at 19 is 0
//   36  4  FAT32: sectors per FAT
//   44  4  FAT32: first cluster of the root directory
//   48  2  FAT32: sector of the free-cluster count (FSInfo)
// The volume then holds the reserved sectors, the FAT copies one after the
// other, on FAT12/16 the fixed root directory, and the data area, whose
// first cluster is number 2. FAT32 is the form whose FAT size at 22 is 0;
// otherwise fewer than 4085 clusters make FAT12 and more make FAT16.
//
// FAT entries: one per cluster, 12, 16 or 28 bits (FAT32 keeps the top four
// bits of its 32 for itself). FAT12 packs two entries in three bytes:
// entry n lies at byte n + n/2, in the low 12 bits of that 16-bit word when
// n is even, in its high 12 bits when odd. Value 0 is a free cluster, 1 is
// reserved, 2..last a chain's next cluster, 0xFF7 (0xFFF7, 0x0FFFFFF7) a
// bad cluster, and 0xFF8 (0xFFF8, 0x0FFFFFF8) or more ends the chain.
//
// FSInfo sector (FAT32): 0x41615252 at 0, 0x61417272 at 484, the count of
// free clusters at 488 (0xFFFFFFFF when unknown).
//
// Directory entries: 32 bytes each.
//    0  8  name, padded with blanks; first byte 0x00: no entry from here on,
//          0xE5: a deleted entry, 0x05: a name whose first byte is 0xE5
//    8  3  extension, padded with blanks
//   11  1  attributes (0x01 read-only, 0x02 hidden, 0x04 system, 0x08 volume
//          label, 0x10 directory, 0x20 archive); 0x0F is a long-name piece
//   20  2  FAT32: high 16 bits of the first cluster
//   26  2  first cluster (0: no cluster; in ".." also the root)
//   28  4  size in bytes (0 for a directory)
// A long name is stored in pieces just before its short entry, each with
// attribute 0x0F and, at byte 13, a checksum of the 11 bytes of the short
// name.
#include "fat.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum { MBR_SIZE = 512, TABLE_OFFSET = 446, SIGNATURE_OFFSET = 510 };

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

uint32_t le32(const uint8_t *p)
{
    return le16(p) | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put16(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

void put32(uint8_t *p, uint32_t value)
{
    put16(p, value);
    put16(p + 2, value >> 16);
}

int power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

int has_signature(const uint8_t *sector)
{
    return sector[SIGNATURE_OFFSET] == 0x55 && sector[SIGNATURE_OFFSET + 1] == 0xAA;
}

// Bytes of the table that entries 0..last take.
uint64_t table_bytes(uint8_t bits, uint32_t last)
{
    if (bits == 12)
        return (uint64_t)last + last / 2 + 2;
    return ((uint64_t)last + 1) * (bits / 8);
}

// Decodes the boot sector of a volume that starts at `start` and may take
// `room` bytes (a partition's entry gives them). 1 when it is a FAT boot
// sector whose parts up to the data area lie in the file. A volume that
// claims more sectors than its room is cut to it, so that nothing beyond,
// another partition's sectors, is ever read as its or written.
int decode_boot_sector(fat_volume *v, const uint8_t *boot, uint64_t start, uint64_t room)
{
    if (!has_signature(boot))
        return 0;
    uint32_t sector = le16(boot + 11);
    uint32_t per_cluster = boot[13];
    uint32_t reserved = le16(boot + 14);
    uint32_t fats = boot[16];
    uint32_t root_entries = le16(boot + 17);
    uint32_t total = le16(boot + 19) ? le16(boot + 19) : le32(boot + 32);
    uint8_t media = boot[21];
    uint32_t fat_sectors = le16(boot + 22);
    int fat32 = fat_sectors == 0;
    if (fat32)
        fat_sectors = le32(boot + 36);
    if (sector < 512 || sector > 4096 || !power_of_two(sector) ||
        !power_of_two(per_cluster) || reserved < 1 || fats < 1 || fats > 4 ||
        (media != 0xF0 && media < 0xF8) || total == 0 || fat_sectors == 0 ||
        (fat32 && root_entries != 0) || (!fat32 && root_entries == 0))
        return 0;

    if ((uint64_t)total * sector > room)
        total = (uint32_t)(room / sector);
    if (total == 0)
        return 0;
    uint64_t root_sectors = ((uint64_t)root_entries * ENTRY_SIZE + sector - 1) / sector;
    uint64_t data_sector = reserved + (uint64_t)fats * fat_sectors + root_sectors;
    if (data_sector >= total)
        return 0;
    uint64_t clusters = (total - data_sector) / per_cluster;
    if (clusters == 0 || clusters > 0x0FFFFFF5)
        return 0;

    v->sector_size = sector;
    v->cluster_size = sector * per_cluster;
    v->fat_count = fats;
    v->fat_size = (uint64_t)fat_sectors * sector;
    v->fat_offset = start + (uint64_t)reserved * sector;
    v->root_offset = v->fat_offset + fats * v->fat_size;
    v->root_entries = root_entries;
    v->data_offset = start + data_sector * sector;
    v->last_cluster = (uint32_t)clusters + 1;
    v->bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
    v->root_cluster = 0;
    v->info_offset = 0;
    if (fat32) {
        v->root_cluster = le32(boot + 44);
        if (!fat_is_cluster(v, v->root_cluster))
            return 0;
        uint32_t info = le16(boot + 48);
        if (info != 0 && info < reserved)
            v->info_offset = start + (uint64_t)info * sector;
    }
    // A table too small for its clusters, or a first copy of it that the
    // file does not hold. A file cut further on (in a later copy, in the
    // root directory) is still the volume it says: what it lacks is told
    // where the walk meets it.
    if (table_bytes(v->bits, v->last_cluster) > v->fat_size ||
        v->fat_offset + v->fat_size > v->image_size)
        return 0;
    if (room < v->image_size - start)
        v->image_size = start + room;  // every transfer stays inside the volume
    return 1;
}

int is_fat_partition_type(uint8_t type)
{
    static const uint8_t types[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};
    for (uint8_t known : types)
        if (type == known)
            return 1;
    return 0;
}

int is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The partition table of the sector at `sector`: 0, or -1 when it is none.
int read_table(const fat_volume *v, uint64_t offset, uint8_t *sector)
{
    if (image_read(v, offset, sector, MBR_SIZE) != 0 || !has_signature(sector))
        return -1;
    const uint8_t *table = sector + TABLE_OFFSET;
    for (int i = 0; i < 4; ++i)
        if ((table[16 * i] & 0x7F) != 0)
            return -1;  // a boot flag that no partition table holds
    return 0;
}

// Partition `number` of the table `mbr` (1 to 4 primary, from 5 the logical
// drives of the first extended partition): 1 with its type and bounds, 0
// when the image has no such partition. The chain of extended boot records
// is followed at most LOGICAL_LIMIT steps, inside the extended partition.
int partition_bounds(const fat_volume *v, const uint8_t *mbr, int number, uint8_t *type,
                     uint64_t *start, uint64_t *room)
{
    const uint8_t *table = mbr + TABLE_OFFSET;
    if (number >= 1 && number <= 4) {
        const uint8_t *entry = table + 16 * (number - 1);
        *type = entry[4];
        *start = (uint64_t)le32(entry + 8) * MBR_SIZE;
        *room = (uint64_t)le32(entry + 12) * MBR_SIZE;
        return *type != 0 && *start != 0 && *room != 0;
    }
    if (number < 5 || number >= 5 + LOGICAL_LIMIT)
        return 0;
    const uint8_t *extended = 0;
    for (int i = 0; i < 4 && extended == 0; ++i)
        if (is_extended_type(table[16 * i + 4]))
            extended = table + 16 * i;
    if (extended == 0)
        return 0;
    uint64_t base = (uint64_t)le32(extended + 8) * MBR_SIZE;
    uint64_t size = (uint64_t)le32(extended + 12) * MBR_SIZE;
    uint64_t record = base;
    uint8_t sector[MBR_SIZE];
    for (int drive = 5; base != 0 && size != 0; ++drive) {
        if (drive >= 5 + LOGICAL_LIMIT || read_table(v, record, sector) != 0)
            return 0;
        const uint8_t *entry = sector + TABLE_OFFSET;
        if (drive == number) {
            *type = entry[4];
            *start = record + (uint64_t)le32(entry + 8) * MBR_SIZE;
            *room = (uint64_t)le32(entry + 12) * MBR_SIZE;
            // A logical drive lies inside its extended partition.
            if (*start >= base + size)
                return 0;
            if (*room > base + size - *start)
                *room = base + size - *start;
            return *type != 0 && *room != 0;
        }
        const uint8_t *next = entry + 16;
        uint64_t step = (uint64_t)le32(next + 8) * MBR_SIZE;
        if (!is_extended_type(next[4]) || step == 0 || step >= size)
            return 0;
        record = base + step;
    }
    return 0;
}

// Finds the volume: the start of the image, or a partition of its table.
int locate_volume(fat_volume *v, int partition)
{
    uint8_t sector[MBR_SIZE];
    if (image_read(v, 0, sector, sizeof sector) != 0)
        return MOUNT_NOT_FAT;
    if (decode_boot_sector(v, sector, 0, UINT64_MAX))
        return partition == 0 ? MOUNT_OK : MOUNT_NO_TABLE;
    if (read_table(v, 0, sector) != 0)
        return MOUNT_NOT_FAT;
    int found_any = 0;
    for (int number = 1; number < 5 + LOGICAL_LIMIT; ++number) {
        if (partition != 0 && partition != number)
            continue;
        uint8_t type;
        uint64_t start;
        uint64_t room;
        if (!partition_bounds(v, sector, number, &type, &start, &room))
            continue;
        if (partition == 0 && !is_fat_partition_type(type))
            continue;
        uint8_t boot[MBR_SIZE];
        if (image_read(v, start, boot, sizeof boot) != 0)
            continue;
        found_any = 1;
        if (decode_boot_sector(v, boot, start, room))
            return MOUNT_OK;
    }
    return partition != 0 || found_any ? MOUNT_NO_PARTITION : MOUNT_NOT_FAT;
}

// Reads or writes `length` bytes at `offset`, all of them or none counted:
// never beyond the volume's end, so that an image is not grown by a removal.
int transfer(const fat_volume *v, uint64_t offset, uint8_t *bytes, size_t length,
             int writing)
{
    if (offset > v->image_size || length > v->image_size - offset)
        return -1;
    if (writing && v->plan != 0 && !fat_plan_covers(v->plan, offset, length))
        return -1;
    return writing ? source_write_exactly(v->source, offset, bytes, length)
                   : source_read_exactly(v->source, offset, bytes, length);
}

}  // namespace

int fat_plan_add(fat_write_plan *plan, uint64_t offset, uint64_t length)
{
    if (length == 0)
        return 0;
    fat_range *last = plan->count ? &plan->ranges[plan->count - 1] : 0;
    if (last != 0 && offset >= last->offset && offset <= last->offset + last->length) {
        if (offset + length > last->offset + last->length)
            last->length = offset + length - last->offset;
        return 0;
    }
    if (plan->count == plan->capacity) {
        uint32_t capacity = plan->capacity ? plan->capacity * 2 : 64;
        fat_range *grown = (fat_range *)realloc(plan->ranges, capacity * sizeof *grown);
        if (grown == 0)
            return -1;
        plan->ranges = grown;
        plan->capacity = capacity;
    }
    plan->ranges[plan->count++] = fat_range{offset, length};
    return 0;
}

int fat_plan_covers(const fat_write_plan *plan, uint64_t offset, uint64_t length)
{
    for (uint32_t i = 0; i < plan->count; ++i) {
        const fat_range &range = plan->ranges[i];
        if (offset >= range.offset && length <= range.length &&
            offset - range.offset <= range.length - length)
            return 1;
    }
    return 0;
}

int image_read(const fat_volume *v, uint64_t offset, void *buffer, size_t length)
{
    return transfer(v, offset, (uint8_t *)buffer, length, 0);
}

int image_write(const fat_volume *v, uint64_t offset, const void *buffer, size_t length)
{
    return transfer(v, offset, (uint8_t *)const_cast<void *>(buffer), length, 1);
}

int cache_open(block_cache *cache, uint32_t slots)
{
    memset(cache, 0, sizeof *cache);
    cache->slots = slots < (uint32_t)CACHE_SLOTS ? slots : (uint32_t)CACHE_SLOTS;
    cache->bytes = (uint8_t *)malloc((size_t)cache->slots * CACHE_BLOCK);
    return cache->bytes ? 0 : -1;
}

void cache_close(block_cache *cache)
{
    free(cache->bytes);
    cache->bytes = 0;
    cache->slots = 0;
}

uint8_t *cache_block(block_cache *cache, const fat_volume *v, uint64_t offset, uint32_t length)
{
    if (cache->slots == 0 || length == 0 || length > CACHE_BLOCK)
        return 0;
    uint32_t slot = cache->last;
    if (cache->length[slot] != length || cache->offset[slot] != offset) {
        uint32_t oldest = 0;
        for (slot = 0; slot < cache->slots; ++slot) {
            if (cache->length[slot] == length && cache->offset[slot] == offset)
                break;
            if (cache->used[slot] < cache->used[oldest])
                oldest = slot;
        }
        if (slot == cache->slots) {
            slot = oldest;
            cache->length[slot] = 0;
            if (image_read(v, offset, cache->bytes + (size_t)slot * CACHE_BLOCK, length) != 0)
                return 0;
            cache->offset[slot] = offset;
            cache->length[slot] = length;
        }
    }
    if (++cache->clock == 0) {  // the clock wrapped: every block starts afresh
        for (uint32_t i = 0; i < cache->slots; ++i)
            cache->used[i] = 0;
        cache->clock = 1;
    }
    cache->used[slot] = cache->clock;
    cache->last = slot;
    return cache->bytes + (size_t)slot * CACHE_BLOCK;
}

void cache_update(block_cache *cache, uint64_t offset, const uint8_t *bytes, size_t length)
{
    for (uint32_t slot = 0; slot < cache->slots; ++slot) {
        uint64_t start = cache->offset[slot], end = start + cache->length[slot];
        for (size_t i = 0; i < length; ++i)
            if (offset + i >= start && offset + i < end)
                cache->bytes[(size_t)slot * CACHE_BLOCK + (offset + i - start)] = bytes[i];
    }
}

namespace {

// `length` bytes (at most 4) of the first copy of the table from byte `at`
// into `out`. 0, or -1 when they cannot be read.
int table_bytes_at(const fat_volume *v, uint64_t at, uint8_t *out, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        uint64_t byte = at + i;
        uint64_t base = byte - byte % CACHE_BLOCK;
        uint64_t left = v->fat_size - base;
        const uint8_t *block = cache_block(&v->table->blocks, v, v->fat_offset + base,
                                           (uint32_t)(left < CACHE_BLOCK ? left : (uint64_t)CACHE_BLOCK));
        if (block == 0) {
            ++v->table->failures;
            return -1;
        }
        out[i] = block[byte - base];
    }
    return 0;
}

}  // namespace

uint64_t fat_entry_place(const fat_volume *v, uint32_t cluster, size_t *length)
{
    *length = v->bits == 32 ? 4 : 2;
    if (v->bits == 12)
        return (uint64_t)cluster + cluster / 2;
    return (uint64_t)cluster * (v->bits / 8);
}

int fat_table_open(fat_table *table, uint64_t fat_size)
{
    table->failures = 0;
    table->next_free = 2;
    uint64_t blocks = (fat_size + CACHE_BLOCK - 1) / CACHE_BLOCK;
    return cache_open(&table->blocks, blocks == 0          ? 1
                                      : blocks < CACHE_SLOTS ? (uint32_t)blocks
                                                             : (uint32_t)CACHE_SLOTS);
}

void fat_table_close(fat_table *table) { cache_close(&table->blocks); }

int fat_open_table(fat_volume *v)
{
    v->table = (fat_table *)malloc(sizeof *v->table);
    if (v->table == 0)
        return MOUNT_NO_MEMORY;
    if (fat_table_open(v->table, v->fat_size) != 0) {
        fat_unmount(v);
        return MOUNT_NO_MEMORY;
    }
    return MOUNT_OK;
}

int fat_table_readable(const fat_volume *v)
{
    uint8_t first[4];
    return table_bytes_at(v, 0, first, sizeof first) == 0;
}

int fat_locate(fat_volume *v, byte_source *source, int partition)
{
    memset(v, 0, sizeof *v);
    v->source = source;
    v->image_size = source_size(source);
    return locate_volume(v, partition);
}

int fat_mount(fat_volume *v, byte_source *source, int partition)
{
    int result = fat_locate(v, source, partition);
    if (result != MOUNT_OK)
        return result;
    result = fat_open_table(v);
    if (result != MOUNT_OK)
        return result;
    if (!fat_table_readable(v)) {
        fat_unmount(v);
        return MOUNT_UNREADABLE;
    }
    return MOUNT_OK;
}

int fat_present(byte_source *source)
{
    fat_volume v;
    memset(&v, 0, sizeof v);
    v.source = source;
    v.image_size = source_size(source);
    return locate_volume(&v, 0) == MOUNT_OK;
}

int fat_partition_numbers(byte_source *source, int *numbers, int room)
{
    fat_volume v;
    memset(&v, 0, sizeof v);
    v.source = source;
    v.image_size = source_size(source);
    uint8_t sector[MBR_SIZE];
    if (read_table(&v, 0, sector) != 0)
        return 0;
    int found = 0;
    for (int number = 1; number < 5 + LOGICAL_LIMIT && found < room; ++number) {
        uint8_t type;
        uint64_t start;
        uint64_t space;
        if (partition_bounds(&v, sector, number, &type, &start, &space) &&
            is_fat_partition_type(type))
            numbers[found++] = number;
    }
    return found;
}

void fat_unmount(fat_volume *v)
{
    if (v->table != 0)
        cache_close(&v->table->blocks);
    free(v->table);
    v->table = 0;
}

int fat_is_cluster(const fat_volume *v, uint32_t value)
{
    return value >= 2 && value <= v->last_cluster;
}

uint32_t fat_end_mark(const fat_volume *v)
{
    return v->bits == 12 ? 0xFFF : v->bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

int fat_is_end(const fat_volume *v, uint32_t value)
{
    return value >= (fat_end_mark(v) & ~7u);
}

uint32_t fat_entry(const fat_volume *v, uint32_t cluster)
{
    if (!fat_is_cluster(v, cluster))
        return 1;  // reserved: ends any chain as damaged
    size_t length;
    uint64_t at = fat_entry_place(v, cluster, &length);
    uint8_t bytes[4];
    if (table_bytes_at(v, at, bytes, length) != 0)
        return 1;
    if (v->bits == 12) {
        uint32_t word = le16(bytes);
        return cluster & 1 ? word >> 4 : word & 0xFFF;
    }
    if (v->bits == 16)
        return le16(bytes);
    return le32(bytes) & 0x0FFFFFFF;
}

uint32_t fat_failures(const fat_volume *v) { return v->table->failures; }

int fat_set_entry(fat_volume *v, uint32_t cluster, uint32_t value)
{
    if (!fat_is_cluster(v, cluster))
        return -1;
    size_t length;
    uint64_t at = fat_entry_place(v, cluster, &length);
    uint8_t bytes[4];
    if (table_bytes_at(v, at, bytes, length) != 0)
        return -1;
    if (v->bits == 12) {
        uint32_t word = le16(bytes);
        word = cluster & 1 ? (word & 0x000F) | (value & 0xFFF) << 4
                           : (word & 0xF000) | (value & 0xFFF);
        put16(bytes, word);
    } else if (v->bits == 16) {
        put16(bytes, value);
    } else {
        put32(bytes, (le32(bytes) & 0xF0000000) | (value & 0x0FFFFFFF));
    }
    // Every copy first: the blocks in memory then say what the image says.
    for (uint32_t copy = 0; copy < v->fat_count; ++copy)
        if (image_write(v, v->fat_offset + copy * v->fat_size + at, bytes, length) != 0)
            return -1;
    cache_update(&v->table->blocks, v->fat_offset + at, bytes, length);
    return 0;
}

uint64_t cluster_offset(const fat_volume *v, uint32_t cluster)
{
    return v->data_offset + (uint64_t)(cluster - 2) * v->cluster_size;
}

int cluster_in_image(const fat_volume *v, uint32_t cluster)
{
    return fat_is_cluster(v, cluster) &&
           cluster_offset(v, cluster) + v->cluster_size <= v->image_size;
}

uint32_t fat_root(const fat_volume *v) { return v->bits == 32 ? v->root_cluster : 0; }

int fat_fixed_root(const fat_volume *v, uint32_t directory)
{
    return directory == 0 && v->bits != 32;
}

int fat_chain(const fat_volume *v, uint32_t first, uint32_t limit, uint32_t *count)
{
    *count = 0;
    if (!fat_is_cluster(v, first))
        return first == 0 ? CHAIN_END : CHAIN_BROKEN;
    // Brent's cycle detection: the tortoise waits at powers of two while the
    // hare runs, so a loop is found in time proportional to its clusters.
    uint32_t tortoise = first, hare = first, power = 1, length = 1;
    uint64_t met = 1;
    const uint64_t give_up = 4 * (uint64_t)limit + 4;
    for (;;) {
        uint32_t next = fat_entry(v, hare);
        if (!fat_is_cluster(v, next)) {
            *count = met > limit ? limit : (uint32_t)met;
            if (met > limit)
                return CHAIN_LONG;
            return fat_is_end(v, next) ? CHAIN_END : CHAIN_BROKEN;
        }
        hare = next;
        if (hare == tortoise) {
            // A loop of `length` clusters; the distinct ones are those
            // before it and the loop itself.
            uint32_t ahead = first, behind = first;
            for (uint32_t i = 0; i < length; ++i)
                ahead = fat_entry(v, ahead);
            uint64_t before = 0;
            while (ahead != behind) {
                ahead = fat_entry(v, ahead);
                behind = fat_entry(v, behind);
                ++before;
            }
            uint64_t distinct = before + length;
            *count = distinct > limit ? limit : (uint32_t)distinct;
            return CHAIN_LOOP;
        }
        if (length == power) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        ++length;
        if (++met > give_up) {
            *count = limit;
            return CHAIN_LONG;
        }
    }
}

uint32_t fat_free_cluster(const fat_volume *v)
{
    // From where the last search stopped to the end, then from the start:
    // each cluster looked at once, and removals in a row take no longer.
    uint32_t start = v->table->next_free;
    if (!fat_is_cluster(v, start))
        start = 2;
    uint32_t cluster = start;
    do {
        if (fat_entry(v, cluster) == 0 && cluster_in_image(v, cluster)) {
            v->table->next_free = cluster;
            return cluster;
        }
        cluster = cluster == v->last_cluster ? 2 : cluster + 1;
    } while (cluster != start);
    return 0;
}

int fat_count_free(const fat_volume *v, int32_t change)
{
    if (v->info_offset == 0)
        return 0;
    uint8_t info[512];
    if (image_read(v, v->info_offset, info, sizeof info) != 0)
        return 0;  // no count to keep
    if (le32(info) != 0x41615252 || le32(info + 484) != 0x61417272)
        return 0;
    uint32_t free_clusters = le32(info + 488);
    if (free_clusters == 0xFFFFFFFF)
        return 0;
    int64_t updated = (int64_t)free_clusters + change;
    if (updated < 0 || updated > v->last_cluster - 1)
        return 0;  // the count was wrong already: left as found
    uint8_t field[4];
    put32(field, (uint32_t)updated);
    return image_write(v, v->info_offset + 488, field, sizeof field);
}

void decode_entry(const fat_volume *v, const uint8_t *entry, char *name,
                  fat_entry_info *info)
{
    size_t base = 8;
    while (base > 0 && entry[base - 1] == ' ')
        --base;
    size_t extension = 3;
    while (extension > 0 && entry[8 + extension - 1] == ' ')
        --extension;
    memcpy(name, entry, base);
    if (base > 0 && (uint8_t)name[0] == 0x05)
        name[0] = (char)ENTRY_DELETED;
    size_t length = base;
    if (extension > 0) {
        name[length++] = '.';
        memcpy(name + length, entry + 8, extension);
        length += extension;
    }
    name[length] = '\0';

    info->attribute = entry[ENTRY_ATTRIBUTE];
    info->first_cluster = le16(entry + 26);
    if (v->bits == 32)
        info->first_cluster |= le16(entry + 20) << 16;
    info->size = le32(entry + 28);
}

void encode_first_cluster(const fat_volume *v, uint8_t *entry, uint32_t cluster)
{
    put16(entry + 26, cluster);
    if (v->bits == 32)
        put16(entry + 20, cluster >> 16);
}

void encode_size(uint8_t *entry, uint32_t size) { put32(entry + 28, size); }

uint8_t short_name_checksum(const uint8_t *entry)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

int long_name_of(const uint8_t *piece, const uint8_t *entry)
{
    return piece[ENTRY_ATTRIBUTE] == ATTR_LONG_NAME && piece[0] != ENTRY_DELETED &&
           piece[0] != 0 && piece[13] == short_name_checksum(entry);
}

// ---- A file along its chain ------------------------------------------------

namespace {

struct chain_reader {
    const fat_volume *volume;
    uint32_t first;
    uint32_t size;
    uint32_t needed;     // clusters its size takes
    // The leading clusters of the chain found distinct and in the data
    // area, and whether the rest is known (the chain ends, breaks or loops
    // there) or only not looked at yet.
    uint32_t verified;
    int settled;
    // The cluster read last, to go on from it without following the chain
    // from its start again.
    uint32_t known_index;
    uint32_t known_cluster;
};

// 1 when cluster `index` of the chain is one of its leading distinct
// clusters: a chain that loops back (onto its first cluster or any other)
// would deliver bytes read already, which the file does not hold. The
// chain is looked at as far as the reads go, twice as far each time, so
// that a probe's two reads cost a few entries of the table.
int reaches(chain_reader *file, uint32_t index)
{
    if (index < file->verified)
        return 1;
    if (file->settled || index >= file->needed)
        return 0;
    uint64_t wanted = 2 * ((uint64_t)index + 1);
    uint32_t limit = wanted > file->needed ? file->needed : (uint32_t)wanted;
    uint32_t count;
    int ending = fat_chain(file->volume, file->first, limit, &count);
    file->verified = count;
    file->settled = ending != CHAIN_LONG || limit == file->needed;
    return index < file->verified;
}

long chain_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    chain_reader *file = (chain_reader *)state;
    const fat_volume *volume = file->volume;
    if (offset >= file->size)
        return 0;
    if (length > file->size - offset)
        length = (size_t)(file->size - offset);
    uint32_t index = (uint32_t)(offset / volume->cluster_size);
    uint32_t last = (uint32_t)((offset + length - 1) / volume->cluster_size);
    // Bytes that the size holds but the chain does not reach (it ends,
    // breaks or loops before), or that the image cannot give, are a read
    // error: never a short count, which would pass for the file's end.
    if (!reaches(file, last))
        return -1;
    uint32_t cluster = file->first;
    uint32_t at = 0;
    if (file->known_cluster != 0 && file->known_index <= index) {
        cluster = file->known_cluster;
        at = file->known_index;
    }
    for (; at < index; ++at)
        cluster = fat_entry(volume, cluster);
    size_t done = 0;
    while (done < length) {
        // A cluster cut by the image's end still gives the bytes before the cut.
        if (!fat_is_cluster(volume, cluster))
            return -1;
        uint64_t within = (offset + done) % volume->cluster_size;
        size_t piece = (size_t)(volume->cluster_size - within);
        if (piece > length - done)
            piece = length - done;
        if (image_read(volume, cluster_offset(volume, cluster) + within, buffer + done, piece) !=
            0)
            return -1;
        done += piece;
        file->known_index = index;
        file->known_cluster = cluster;
        if (done < length) {
            cluster = fat_entry(volume, cluster);
            ++index;
        }
    }
    return (long)done;
}

void chain_close(void *state) { free(state); }

const byte_source_type chain_type = {chain_read, chain_close, 0, 0, 0, 0};

}  // namespace

byte_source *fat_chain_source(const fat_volume *volume, uint32_t first, uint32_t size)
{
    chain_reader *reader = (chain_reader *)calloc(1, sizeof *reader);
    if (reader == 0)
        return 0;
    uint32_t needed = (uint32_t)(((uint64_t)size + volume->cluster_size - 1) / volume->cluster_size);
    *reader = chain_reader{volume, first, size, needed, 0, 0, 0, 0};
    return source_new(&chain_type, reader, size);
}
