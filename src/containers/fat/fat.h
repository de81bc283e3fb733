// fat.h: a FAT12, FAT16 or FAT32 file system inside a disk image: where its
// parts lie, its allocation table, its cluster chains and its directory
// entries. The layout itself is described once, in fat.cpp, where it is
// decoded.
#ifndef BRASQUEL_FAT_H
#define BRASQUEL_FAT_H

#include <stddef.h>
#include <stdint.h>

#include "../source.h"

enum {
    ENTRY_SIZE = 32,                        // one directory entry
    DIRECTORY_LIMIT = 65536 * ENTRY_SIZE,   // DOS never lists more entries
    ENTRY_ATTRIBUTE = 11,                   // offset of the attribute byte
    ENTRY_DELETED = 0xE5,                   // first name byte of a free entry
    FAT_READ_ONLY = 0x01,
    ATTR_VOLUME = 0x08,
    FAT_DIRECTORY = 0x10,
    ATTR_LONG_NAME = 0x0F,                  // read-only, hidden, system, volume
    LOGICAL_LIMIT = 64,                     // logical drives followed in an extended partition
};

// The bytes a removal in place will write, every one checked before the
// first is written: while a volume holds a plan, a write outside it is
// refused, so that nothing the check did not see is ever changed.
struct fat_range {
    uint64_t offset;
    uint64_t length;
};

struct fat_write_plan {
    fat_range *ranges;
    uint32_t count;
    uint32_t capacity;
};

// Adds the range to the plan (joined to the last one when it follows it). 0,
// or -1 when no memory is left.
int fat_plan_add(fat_write_plan *plan, uint64_t offset, uint64_t length);

// 1 when the plan holds every byte of the range.
int fat_plan_covers(const fat_write_plan *plan, uint64_t offset, uint64_t length);

struct fat_volume {
    byte_source *source;    // the image: a host file (written in place only when
                            // removals may write), a member of an archive...
    uint64_t image_size;    // bytes of the image, cut to the volume's partition
    uint32_t sector_size;
    uint32_t cluster_size;
    uint32_t fat_count;
    uint64_t fat_size;      // bytes of one copy of the table
    uint64_t fat_offset;    // first copy, from the start of the image file
    uint64_t root_offset;   // FAT12/16: the fixed root directory
    uint32_t root_entries;  // FAT12/16; 0 on FAT32
    uint32_t root_cluster;  // FAT32: the root directory's first cluster
    uint64_t data_offset;   // where cluster 2 begins
    uint32_t last_cluster;  // highest cluster number of the data area
    uint8_t bits;           // 12, 16 or 32
    uint64_t info_offset;   // FAT32 free-cluster count sector; 0 when none
    struct fat_table *table;  // the pieces of the first copy read last
    const fat_write_plan *plan;  // while a removal writes: the only bytes it may
};

// ---- Blocks of the image kept in memory -----------------------------------

enum { CACHE_BLOCK = 4096, CACHE_SLOTS = 64 };

// A few blocks of the image file, the one used longest ago given up first.
// A block is named by its offset and length in the image file.
struct block_cache {
    uint32_t slots;  // at most CACHE_SLOTS
    uint32_t clock;
    uint32_t last;   // the slot used last: sequential reads find it first
    uint64_t offset[CACHE_SLOTS];
    uint32_t length[CACHE_SLOTS];  // 0: empty
    uint32_t used[CACHE_SLOTS];
    uint8_t *bytes;  // slots * CACHE_BLOCK
};

// Takes the memory for `slots` blocks. 0, or -1 when it cannot be had.
int cache_open(block_cache *cache, uint32_t slots);

void cache_close(block_cache *cache);

// The `length` bytes (at most CACHE_BLOCK) at `offset` of the image file,
// from memory or read now; valid until the next call. Null when they
// cannot be read.
uint8_t *cache_block(block_cache *cache, const fat_volume *volume, uint64_t offset,
                     uint32_t length);

// Bytes just written at `offset` of the image, copied into the blocks that hold them.
void cache_update(block_cache *cache, uint64_t offset, const uint8_t *bytes, size_t length);

// The first copy of the allocation table, read in blocks as it is needed.
struct fat_table {
    block_cache blocks;
    uint32_t failures;   // reads of the table that failed
    uint32_t next_free;  // where the search for a free cluster goes on
};

// Results of fat_mount.
enum {
    MOUNT_OK = 0,
    MOUNT_NOT_FAT,        // neither a FAT boot sector nor a partition table with one
    MOUNT_NO_PARTITION,   // the partition asked for holds no FAT file system
    MOUNT_UNREADABLE,     // the image could not be read
    MOUNT_NO_MEMORY,      // no memory for the table's blocks
    MOUNT_NO_TABLE,       // a partition asked of an image that has no table
};

// Recognises the file system on `source` (still the caller's): a boot
// sector at the start of the image, or the partition `partition` (1 to 4,
// from 5 a logical drive) of its partition table, or with 0 its first FAT
// partition. Reads the table's first block; the rest is read as it is
// needed, a few blocks at a time in memory. A partition's volume ends
// where its entry in the table ends: image_size is then cut to that end.
int fat_mount(fat_volume *volume, byte_source *source, int partition);

// 1 when `source` holds a FAT volume that fat_mount would find with
// partition 0, decided on its boot sectors alone (no table loaded).
int fat_present(byte_source *source);

// The numbers of the FAT partitions of a hard-disk image, in order, at most
// `room` of them, into `numbers`: their count, 0 for an image without a
// partition table.
int fat_partition_numbers(byte_source *source, int *numbers, int room);

// Takes the memory that the table of a volume whose layout is known reads
// through. MOUNT_OK or MOUNT_NO_MEMORY.
int fat_open_table(fat_volume *volume);

// The layout alone of the volume that fat_mount would find (its table not
// opened: volume->table is left null, for the caller to set). MOUNT_OK or
// the reason, as fat_mount.
int fat_locate(fat_volume *volume, byte_source *source, int partition);

// The blocks for a table of `fat_size` bytes: as many as it takes, at most
// CACHE_SLOTS, so that a floppy's table costs a few KiB. Several volumes of
// one image may read through the same table: its blocks are named by their
// place in the image. 0, or -1 when no memory is left.
int fat_table_open(fat_table *table, uint64_t fat_size);
void fat_table_close(fat_table *table);

// 1 when the first bytes of the volume's table can be read.
int fat_table_readable(const fat_volume *volume);

void fat_unmount(fat_volume *volume);

// Reads or writes `length` bytes at `offset` from the start of the image
// file. Never reaches beyond the file's end. 0, or -1 when not all moved.
int image_read(const fat_volume *volume, uint64_t offset, void *buffer, size_t length);
int image_write(const fat_volume *volume, uint64_t offset, const void *buffer,
                size_t length);

// A file's `size` bytes along its chain from `first`, as a read-only byte
// source over the volume (which must outlive it). A chain that ends early,
// loops back or leaves the image reads as an error there: every byte the
// size holds, or an error, never a short count. Null when no memory is left.
byte_source *fat_chain_source(const fat_volume *volume, uint32_t first, uint32_t size);

// For a container of fat_format (container.h): 1 when its top lists a hard
// disk's partitions, each a directory named by DOS's number, rather than a
// volume's root directory.
struct container;
int fat_container_partitioned(const container *box);

// For a container of fat_format: the level key of the root of partition
// `number` (DOS's number: 1 to 4, from 5 the logical drives; -1 for a
// number that is none) as the operator names it ("IMAGE:N"), found by the
// partition table alone whatever the partition's type. 0; -1 with *reason
// when there is no such FAT volume.
int fat_container_partition(container *box, int number, uint64_t *key, const char **reason);

// Why the image `source` has no FAT volume at partition `number` (as
// above); null when it has one.
const char *fat_partition_refusal(byte_source *source, int number);

// ---- Allocation table ----------------------------------------------------

// The table's entry for `cluster` (2..last_cluster); 1 (reserved: the end
// of a damaged chain) outside them, and when the table cannot be read.
uint32_t fat_entry(const fat_volume *volume, uint32_t cluster);

// How many reads of the table have failed so far: a caller compares the
// count before and after to tell a damaged chain from an unreadable one.
uint32_t fat_failures(const fat_volume *volume);

// Sets the entry in every copy on the image and in memory. 0, or -1.
int fat_set_entry(fat_volume *volume, uint32_t cluster, uint32_t value);

// Where the entry of `cluster` lies in a copy of the table, and its bytes.
uint64_t fat_entry_place(const fat_volume *volume, uint32_t cluster, size_t *length);

// 1 when `value` names a cluster of the data area.
int fat_is_cluster(const fat_volume *volume, uint32_t value);

// 1 when `value` ends a chain properly.
int fat_is_end(const fat_volume *volume, uint32_t value);

uint32_t fat_end_mark(const fat_volume *volume);

// Where the cluster's bytes begin, and whether all of them lie in the file.
uint64_t cluster_offset(const fat_volume *volume, uint32_t cluster);
int cluster_in_image(const fat_volume *volume, uint32_t cluster);

// The root directory as the walk names a directory: FAT32's first cluster,
// 0 for FAT12/16's fixed root.
uint32_t fat_root(const fat_volume *volume);

// 1 when `directory` is FAT12/16's fixed root: entries in a region of their
// own, no chain.
int fat_fixed_root(const fat_volume *volume, uint32_t directory);

// How a chain ends, as fat_chain finds it.
enum {
    CHAIN_END,     // an end mark after the last cluster: sound
    CHAIN_BROKEN,  // a free, reserved or bad entry, or one outside the volume
    CHAIN_LOOP,    // a cluster met a second time
    CHAIN_LONG,    // more than `limit` clusters
};

// Follows the chain from `first` (which may itself be no cluster: an empty
// chain) and counts, into *count, its distinct clusters, at most `limit`.
// Time is proportional to the count, whatever the table holds.
int fat_chain(const fat_volume *volume, uint32_t first, uint32_t limit, uint32_t *count);

// A free cluster whose bytes lie in the image file, or 0 when none is left.
// The search goes on from where the last one stopped, round the volume.
uint32_t fat_free_cluster(const fat_volume *volume);

// Keeps FAT32's count of free clusters true after `change` more are free.
int fat_count_free(const fat_volume *volume, int32_t change);

// ---- Directory entries ---------------------------------------------------

// A place in a directory: an entry and the cluster that holds it, so that
// going on from there needs no walk of the chain from its start.
struct fat_place {
    uint32_t index;    // the entry
    uint32_t ordinal;  // which cluster of the chain holds it
    uint32_t cluster;  // that cluster (none for the fixed root)
};

struct fat_entry_info {
    uint8_t attribute;
    uint32_t first_cluster;
    uint32_t size;
};

// The entry's 8.3 name as DOS delivers it ("NAME.EXT", no full stop without
// an extension; 12 bytes and the zero at most), and its fields.
void decode_entry(const fat_volume *volume, const uint8_t *entry, char *name,
                  fat_entry_info *info);

// Sets the entry's first cluster field.
void encode_first_cluster(const fat_volume *volume, uint8_t *entry, uint32_t cluster);

void encode_size(uint8_t *entry, uint32_t size);

// The check byte that each long-name entry carries of its short name.
uint8_t short_name_checksum(const uint8_t *entry);

// 1 when the long-name entry `piece` belongs to the short entry `entry`.
int long_name_of(const uint8_t *piece, const uint8_t *entry);

#endif
