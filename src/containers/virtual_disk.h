// virtual_disk.h: a virtual machine's hard disk (VHD, VHDX, VMDK, qcow,
// VDI) as a byte source of its guest disk's bytes: read through the
// format's reader, written in place through the format's block map; and
// what the formats share: their numbers, a bounded cache of a table's
// blocks, the name of a disk beside the one opened.
//
// A write never allocates, never moves a block and never touches the
// format's own tables: each piece of a write is mapped to bytes that the
// file already holds for exactly those guest bytes, or the whole write is
// refused before anything is written.
#ifndef BRASQUEL_VIRTUAL_DISK_H
#define BRASQUEL_VIRTUAL_DISK_H

#include <stddef.h>
#include <stdint.h>

#include "source.h"

// What one format does; `state` is the format's own.
struct virtual_disk_type {
    // Copies `length` guest bytes from `offset` (within the disk) into
    // `buffer`: the count, -1 when they cannot be read.
    long (*read)(void *state, uint64_t offset, uint8_t *buffer, size_t length);
    // Where the guest byte at `offset` lies in place: 0 with the file that
    // holds it (*target, one of the state's sources), its offset there
    // (*at), and how many guest bytes from there on lie after it in the
    // same file (*run, at least 1); -1 with *reason (a sector of a parent
    // disk, a compressed cluster, a block not allocated, a shared cluster,
    // damage). Null for a format whose files are never written.
    int (*map)(void *state, uint64_t offset, byte_source **target, uint64_t *at,
               uint64_t *run, const char **reason);
    // Bytes were written: whatever the reader keeps of the file is to be
    // read again before the next read.
    void (*written)(void *state);
    // Makes the writes durable: 0, or -1.
    int (*sync)(void *state);
    void (*close)(void *state);
};

// The guest disk, `size` bytes, as a source that owns `state` (closed
// through the type, on failure too). `file` is the file the disk lies in
// (the state's, not owned here): a write is refused once it has shrunk.
// Null with *reason when no memory is left.
byte_source *virtual_disk_source(const virtual_disk_type *type, void *state, byte_source *file,
                                 uint64_t size, const char **reason);

// ---- Numbers ---------------------------------------------------------------

uint16_t read_le16(const uint8_t *p);
uint32_t read_le32(const uint8_t *p);
uint64_t read_le64(const uint8_t *p);
uint32_t read_be32(const uint8_t *p);
uint64_t read_be64(const uint8_t *p);

// 1 when [from, to) meets [start, start + length): a block placed on one of
// the file's own tables.
int ranges_overlap(uint64_t from, uint64_t to, uint64_t start, uint64_t length);

// ---- A table's blocks ------------------------------------------------------

enum { TABLE_BLOCK = 4096, TABLE_SLOTS = 16 };

// A few blocks of a file's table (a block map, a grain table), the block
// used longest ago given up first: a map read entry by entry costs one read
// a block, and memory is the same whatever the table's size.
struct table_cache {
    byte_source *file;  // not owned
    uint32_t clock;
    uint64_t offset[TABLE_SLOTS];
    uint32_t used[TABLE_SLOTS];
    uint32_t length[TABLE_SLOTS];  // 0: empty
    uint8_t bytes[TABLE_SLOTS][TABLE_BLOCK];
};

void table_cache_init(table_cache *cache, byte_source *file);

// Copies the `length` bytes at `offset` of the file into `out`, through
// the blocks that hold them: 0, or -1 when they are not all in the file or
// cannot be read.
int table_read(table_cache *cache, uint64_t offset, uint8_t *out, size_t length);

// ---- Names of neighbours ---------------------------------------------------

// Disks a child may stack on: a chain longer than this is refused (and so
// is a chain that comes back to a disk already in it, whatever its length).
enum { PARENT_DEPTH = 8, NEIGHBOUR_NAME = 1024 };

// The disks of a chain being opened, by the names their neighbours were
// opened with: the disk opened first ("") is at depth 0, each parent one
// further.
struct disk_chain {
    int depth;
    char names[PARENT_DEPTH][NEIGHBOUR_NAME];
    size_t lengths[PARENT_DEPTH];
};

// A chain of the disk opened first alone; null when no memory is left.
disk_chain *chain_new(void);
void chain_free(disk_chain *chain);

// The name of the disk at the chain's end ("" for the first).
const char *chain_name(const disk_chain *chain, size_t *length);

// Opens beside the disk at the chain's end its parent `stored`, as the
// disk records it ("\" or "/" between names, relative to the disk; only
// its last name, looked for beside the disk, with `base_only`), and puts
// the parent at the chain's end: its file, read-only; null with *reason
// when it is not named, the chain is too long or comes back on itself, or
// the file cannot be had.
byte_source *chain_open_parent(disk_chain *chain, const char *stored, size_t length,
                               int base_only, const char **reason);

// Opens the parent `stored` (as chain_open_parent finds it) through
// `open`, the format's open of one disk of a chain (which takes the file,
// closing it on failure): the parent's state, the chain as it was; null
// with *reason ("image parente NAME : why" once the file was found).
void *chain_open_disk(disk_chain *chain, const char *stored, size_t length,
                      void *(*open)(byte_source *file, disk_chain *chain, const char **reason),
                      const char **reason);

// Takes the parent at the chain's end off it, and returns "image parente
// NAME : `why`" as the reason its child cannot be read (kept until the
// next reason made here).
const char *chain_refuse(disk_chain *chain, const char *why);

// `units` UTF-16 units (little- or big-endian) as UTF-8 into `out` (`room`
// bytes), stopping at a zero unit: the bytes written, 0 when it does not
// fit or is not UTF-16. Nothing is NUL-terminated.
size_t utf16_to_utf8(const uint8_t *in, size_t units, int big_endian, char *out, size_t room);

// The neighbour that `name` (as a disk records it: "\" or "/" between
// names, "." names dropped) names, relative to the directory of `from` (a
// neighbour's name, or "" for the disk opened first), into `out`; with
// `base_only` only its last name is kept, looked for beside `from`. Its
// length, 0 when there is no name or it does not fit.
size_t neighbour_name(const char *from, size_t from_length, const char *name, size_t length,
                      int base_only, char *out, size_t room);

#endif
