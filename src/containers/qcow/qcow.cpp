// qcow.cpp: QEMU's copy-on-write disks, qcow (version 1) and qcow2
// (versions 2 and 3), as disk layouts, backing files included: their
// clusters found by hand through the two-level cluster tables, the
// compressed ones decompressed by libqcow; a removal's writes mapped the
// same way, and for qcow2 checked against the reference counts.
//
// Why libqcow reads only the compressed clusters: Debian's libqcow
// (20201213) takes all the rest of a read from the backing file once one
// cluster of it lies there, the overlay's own clusters after it included;
// it knows nothing of version 3's clusters that read as zeros, which it
// reads from the offset the entry makes with that bit; it copies a whole
// cluster out of the part of it that a truncated file holds; and it keeps
// its clusters where the offset within a cluster says, so that every
// uncompressed cluster takes the same one of its slots (a whole cluster
// read again for each sector) and compressed ones evict each other.
//
// The layout, all numbers big-endian (QEMU's docs/interop/qcow2.txt, and
// its qcow.c for version 1):
//
// qcow2 header:
//    0  4  "QFI\xfb"           4  4  version (2 or 3)
//    8  8  backing file name's offset   16  4  its length (UTF-8)
//   20  4  cluster bits (a cluster is 2^n bytes, 9 to 21)
//   24  8  the guest disk's size        32  4  encryption method (0: none)
//   36  4  L1 entries                   40  8  L1 table's offset
//   48  8  refcount table's offset      56  4  its length in clusters
//   version 3: 72  8  incompatible features (bit 0 dirty: the reference
//   counts may be stale; bit 1 corrupt; bits 2 and up change the layout),
//   96  4  refcount order (a count is 2^n bits; 16 bits in version 2),
//   100 4  the header's length. Extensions follow the header: a type and a
//   length (4 bytes each), the data padded to 8; 0xE2792ACA names the
//   backing file's format.
// The guest offset's high bits index the L1 table, whose entry (bits 9 to
// 55) is an L2 table's offset; the next bits index that table, of one
// cluster of 8-byte entries: bit 62 a compressed cluster, bits 9 to 55 an
// uncompressed one's offset (0: not allocated, read from the backing file
// or as zeros), bit 0 (version 3) a cluster that reads as zeros. A host
// cluster's reference count is read through the refcount table (8-byte
// offsets of refcount blocks, one cluster of counts each); a count above
// 1 is a cluster shared with a snapshot.
//
// qcow header: magic, version 1, the backing file's name (8 + 4 bytes at
// 8), at 24 the size, at 32 the cluster bits and at 33 the L2 bits (one
// byte each), at 36 the encryption method, at 40 the L1 table's offset. Its
// L2 entries: bit 63 a compressed cluster, else the cluster's offset.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libqcow.h>

#include "../disk.h"
#include "../libyal/bfio.h"
#include "../virtual_disk.h"

BFIO_LIBRARY(qcow);

extern "C" int libqcow_file_open_file_io_handle(libqcow_file_t *file,
                                                libbfio_handle_t *file_io_handle,
                                                int access_flags, libqcow_error_t **error);

namespace {

enum {
    HEADER_SIZE = 104,
    BACKING_FORMAT = 0xE2792ACA,
    // Incompatible features that change nothing of what is read here.
    FEATURE_DIRTY = 1,
    FEATURE_CORRUPT = 2,
    NAME_LIMIT = 1023,  // QEMU's own limit for a backing file's name
};

// QEMU's own bound on an L1 table: larger ones cost memory that no image
// of a disk needs.
const uint64_t L1_LIMIT = (uint64_t)32 << 20;
const uint64_t OFFSET_MASK = 0x00FFFFFFFFFFFE00ull;

// libqcow keeps up to 128 clusters and 64 L2 tables (a cluster each) in
// memory: 24 MiB with 64 KiB clusters, 400 MiB with 2 MiB ones. With
// clusters larger than CACHE_CLUSTER its reader is opened again (its
// caches dropped) once CACHE_BUDGET bytes of clusters have been read.
const uint64_t CACHE_CLUSTER = 64 * 1024;
const uint64_t CACHE_BUDGET = 8 << 20;

// The compressed clusters decompressed last, kept whole: at most
// KEPT_BYTES of them, KEPT_SLOTS at most.
enum { KEPT_SLOTS = 16 };
const uint64_t KEPT_BYTES = 1 << 20;

struct kept_cluster {
    uint64_t index;   // the guest cluster's number
    uint32_t length;  // bytes held; 0: none
    uint32_t used;
    uint8_t *bytes;
};

struct qcow_info {
    uint32_t version;
    uint32_t cluster_bits;
    uint32_t l2_bits;
    uint64_t size;
    uint64_t l1_offset;
    uint64_t l1_entries;
    uint64_t refcount_offset;
    uint64_t refcount_length;
    uint32_t refcount_bits;
    uint64_t features;
    uint64_t backing_offset;
    uint32_t backing_length;
    char backing_format[32];  // from the header's extension; "" when none
};

int magic(const uint8_t *head, size_t length)
{
    return length >= 8 && memcmp(head, "QFI\xfb", 4) == 0;
}

int qcow1_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return magic(head, length) && read_be32(head + 4) == 1;
}

int qcow2_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return magic(head, length) && (read_be32(head + 4) == 2 || read_be32(head + 4) == 3);
}

// The header of a file of the version the layout reads, checked against
// the file. 0, or -1 with *reason.
int read_info(byte_source *file, int second, qcow_info *info, const char **reason)
{
    uint8_t header[HEADER_SIZE];
    uint64_t file_size = source_size(file);
    memset(info, 0, sizeof *info);
    *reason = "en-tête qcow illisible ou endommagé";
    if (source_read_exactly(file, 0, header, 72) != 0 || !magic(header, 72))
        return -1;
    info->version = read_be32(header + 4);
    info->backing_offset = read_be64(header + 8);
    info->backing_length = read_be32(header + 16);
    uint32_t encryption;
    if (!second) {
        if (info->version != 1)
            return -1;
        info->size = read_be64(header + 24);
        info->cluster_bits = header[32];
        info->l2_bits = header[33];
        encryption = read_be32(header + 36);
        info->l1_offset = read_be64(header + 40);
        if (info->cluster_bits < 9 || info->cluster_bits > 16 || info->l2_bits < 6 ||
            info->l2_bits > 13)
            return -1;
    } else {
        if (info->version != 2 && info->version != 3)
            return -1;
        info->cluster_bits = read_be32(header + 20);
        info->size = read_be64(header + 24);
        encryption = read_be32(header + 32);
        info->l1_entries = read_be32(header + 36);
        info->l1_offset = read_be64(header + 40);
        info->refcount_offset = read_be64(header + 48);
        info->refcount_length = read_be32(header + 56);
        info->refcount_bits = 16;
        uint32_t header_length = 72;
        if (info->version == 3) {
            if (source_read_exactly(file, 0, header, HEADER_SIZE) != 0)
                return -1;
            info->features = read_be64(header + 72);
            uint32_t order = read_be32(header + 96);
            header_length = read_be32(header + 100);
            if (order > 6 || header_length < HEADER_SIZE || header_length > 4096)
                return -1;
            info->refcount_bits = 1u << order;
        }
        if (info->cluster_bits < 9 || info->cluster_bits > 21)
            return -1;
        info->l2_bits = info->cluster_bits - 3;
        // The extensions, up to the end mark or the first cluster's end.
        uint64_t at = header_length;
        uint64_t limit = (uint64_t)1 << info->cluster_bits;
        while (at + 8 <= limit) {
            uint8_t extension[8];
            if (source_read_exactly(file, at, extension, 8) != 0)
                return -1;
            uint32_t type = read_be32(extension);
            uint32_t length = read_be32(extension + 4);
            if (type == 0)
                break;
            if (length > limit - at - 8)
                return -1;
            if (type == BACKING_FORMAT) {
                if (length >= sizeof info->backing_format)
                    return -1;
                if (source_read_exactly(file, at + 8, (uint8_t *)info->backing_format, length) !=
                    0)
                    return -1;
                info->backing_format[length] = '\0';
            }
            at += 8 + ((uint64_t)length + 7) / 8 * 8;
        }
    }
    // The tables lie after the header, a qcow2 one on a cluster's start.
    uint64_t cluster = (uint64_t)1 << info->cluster_bits;
    if (second ? info->l1_offset < cluster || info->l1_offset % cluster != 0 ||
                     info->refcount_offset < cluster || info->refcount_offset % cluster != 0
               : info->l1_offset < 48)
        return -1;
    uint64_t reach = (uint64_t)1 << (info->cluster_bits + info->l2_bits);
    uint64_t needed = info->size / reach + (info->size % reach != 0);
    if (!second)
        info->l1_entries = needed;
    if (info->size > ((uint64_t)1 << 56) || info->l1_entries < needed ||
        info->l1_entries > L1_LIMIT / 8 || info->l1_offset > file_size ||
        (file_size - info->l1_offset) / 8 < info->l1_entries ||
        (second && (info->refcount_offset > file_size ||
                    (file_size - info->refcount_offset) >> info->cluster_bits <
                        info->refcount_length)))
        return -1;
    if (info->backing_length > NAME_LIMIT ||
        (info->backing_length != 0 && (info->backing_offset > file_size ||
                                       file_size - info->backing_offset < info->backing_length)))
        return -1;
    if (encryption != 0) {
        *reason = "format non lu : image qcow chiffrée";
        return -1;
    }
    if (info->features & ~(uint64_t)(FEATURE_DIRTY | FEATURE_CORRUPT)) {
        *reason = "format non lu : fonctions qcow2 que ce lecteur ne lit pas "
                  "(fichier de données externe, compression zstd ou L2 étendus)";
        return -1;
    }
    return 0;
}

// A file with qcow's magic and a version it has is a qcow image from then
// on: a header that does not hold is damage, told when it is opened.
int qcow1_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[8];
    return source_read_exactly(source, 0, head, sizeof head) == 0 &&
           qcow1_plausible(head, sizeof head, 0);
}

int qcow2_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[8];
    return source_read_exactly(source, 0, head, sizeof head) == 0 &&
           qcow2_plausible(head, sizeof head, 0);
}

// ---- One disk of a chain ------------------------------------------------

struct qcow_disk {
    byte_source *file;  // owned
    libbfio_handle_t *handle;
    libqcow_file_t *library;
    qcow_disk *parent;  // owned; the backing file
    table_cache *tables;  // blocks of the L1 and L2 tables
    qcow_info info;
    int stale;          // libqcow to be opened (again): not yet, or its caches full
    uint64_t read;      // bytes of clusters libqcow read since it opened the file
    kept_cluster kept[KEPT_SLOTS];
    uint32_t slots;     // of `kept`, used
    uint32_t clock;
};

void close_disk(qcow_disk *disk)
{
    if (disk == 0)
        return;
    if (disk->library != 0) {
        libqcow_file_close(disk->library, 0);
        libqcow_file_free(&disk->library, 0);
    }
    bfio_handle_free(&qcow_bfio, disk->handle);
    free(disk->tables);
    for (uint32_t i = 0; i < disk->slots; ++i)
        free(disk->kept[i].bytes);
    close_disk(disk->parent);
    source_close(disk->file);
    free(disk);
}

// (Re)opens libqcow's reader of the disk, its backing file set (libqcow
// reads nothing of an image with a backing file without it), so that its
// caches are dropped. 0, or -1.
int open_library(qcow_disk *disk)
{
    if (disk->parent != 0 && disk->parent->library == 0 && open_library(disk->parent) != 0)
        return -1;
    if (disk->library != 0) {
        libqcow_file_close(disk->library, 0);
        libqcow_file_free(&disk->library, 0);
    }
    if (libqcow_file_initialize(&disk->library, 0) != 1) {
        disk->library = 0;
        return -1;
    }
    if (libqcow_file_open_file_io_handle(disk->library, disk->handle, LIBQCOW_OPEN_READ, 0) != 1 ||
        (disk->parent != 0 &&
         libqcow_file_set_parent_file(disk->library, disk->parent->library, 0) != 1))
        return -1;
    disk->stale = 0;
    disk->read = 0;
    return 0;
}

void *open_disk(byte_source *file, disk_chain *chain, const char **reason);

// Opens the backing file of `disk`, named in its header, beside it. 0, or
// -1 with *reason.
int open_backing(qcow_disk *disk, disk_chain *chain, const char **reason)
{
    const qcow_info &info = disk->info;
    char stored[NAME_LIMIT];
    if (source_read_exactly(disk->file, info.backing_offset, (uint8_t *)stored,
                            info.backing_length) != 0) {
        *reason = "nom de l'image parente illisible";
        return -1;
    }
    // libqcow stacks a qcow image on a qcow image alone.
    if (info.backing_format[0] != '\0' && strcmp(info.backing_format, "qcow2") != 0 &&
        strcmp(info.backing_format, "qcow") != 0) {
        static char told[200];
        snprintf(told, sizeof told, "format non lu : image parente %.*s au format %s",
                 (int)(info.backing_length < 100 ? info.backing_length : 100), stored,
                 info.backing_format);
        *reason = told;
        return -1;
    }
    disk->parent = (qcow_disk *)chain_open_disk(chain, stored, info.backing_length, open_disk,
                                                reason);
    return disk->parent != 0 ? 0 : -1;
}

// One disk of a chain, in `file` (owned, closed on failure too), its
// backing files opened beside it.
void *open_disk(byte_source *file, disk_chain *chain, const char **reason)
{
    qcow_disk *disk = (qcow_disk *)calloc(1, sizeof *disk);
    if (disk == 0) {
        source_close(file);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->file = file;
    uint8_t head[8];
    if (source_read_exactly(file, 0, head, sizeof head) != 0 || !magic(head, sizeof head)) {
        *reason = "format non lu : une image parente qui n'est pas qcow";
        close_disk(disk);
        return 0;
    }
    int second = read_be32(head + 4) != 1;
    if (read_info(file, second, &disk->info, reason) != 0 ||
        (disk->info.backing_length != 0 && open_backing(disk, chain, reason) != 0)) {
        close_disk(disk);
        return 0;
    }
    uint64_t cluster = (uint64_t)1 << disk->info.cluster_bits;
    disk->slots = (uint32_t)(cluster >= KEPT_BYTES ? 1 : KEPT_BYTES / cluster);
    if (disk->slots > KEPT_SLOTS)
        disk->slots = KEPT_SLOTS;
    disk->tables = (table_cache *)malloc(sizeof *disk->tables);
    if (disk->tables != 0)
        table_cache_init(disk->tables, file);
    // libqcow is opened when a compressed cluster is first read.
    disk->handle = disk->tables ? bfio_handle(&qcow_bfio, file) : 0;
    if (disk->handle == 0) {
        *reason = "mémoire insuffisante";
        close_disk(disk);
        return 0;
    }
    disk->stale = 1;
    return disk;
}

// ---- The guest disk ----------------------------------------------------

// The 8-byte table entry at `at` of the file, through the table blocks;
// 0, or -1.
int entry_at(qcow_disk *disk, uint64_t at, uint64_t *value)
{
    uint8_t bytes[8];
    if (table_read(disk->tables, at, bytes, 8) != 0)
        return -1;
    *value = read_be64(bytes);
    return 0;
}

// The L2 entry of the guest byte at `offset` (0 when no L2 table holds
// it) and the offset of that table (*table, 0 for none). 0, or -1 when a
// table cannot be read or its L1 entry is not one the format allows (bits
// it keeps zero set, a table off a cluster's start or past the file's
// end): libqcow would read a table elsewhere.
int cluster_entry(qcow_disk *disk, uint64_t offset, uint64_t *table, uint64_t *entry)
{
    const qcow_info &info = disk->info;
    int second = info.version != 1;
    uint64_t l1_index = offset >> (info.cluster_bits + info.l2_bits);
    uint64_t l2_index = (offset >> info.cluster_bits) & (((uint64_t)1 << info.l2_bits) - 1);
    uint64_t l1_entry;
    *entry = 0;
    if (l1_index >= info.l1_entries || entry_at(disk, info.l1_offset + 8 * l1_index, &l1_entry) != 0)
        return -1;
    uint64_t cluster = (uint64_t)1 << info.cluster_bits;
    uint64_t l2_bytes = (uint64_t)8 << info.l2_bits;
    *table = l1_entry & (second ? OFFSET_MASK : ~((uint64_t)1 << 63));
    if (l1_entry == 0)
        return 0;
    if ((second ? l1_entry & ~OFFSET_MASK & ~(1ull << 63) : l1_entry >> 63) != 0 ||
        *table == 0 || (second && *table % cluster != 0) || *table > source_size(disk->file) ||
        source_size(disk->file) - *table < l2_bytes)
        return -1;
    return entry_at(disk, *table + 8 * l2_index, entry);
}

// 1 when the L2 entry is a compressed cluster.
int compressed_entry(const qcow_info &info, uint64_t entry)
{
    return info.version != 1 ? (entry >> 62 & 1) != 0 : (entry >> 63) != 0;
}

// The host offset of an uncompressed cluster's entry (0: none).
uint64_t host_of(const qcow_info &info, uint64_t entry)
{
    return entry & (info.version != 1 ? OFFSET_MASK : ~((uint64_t)1 << 63));
}

// The compressed guest cluster `index` (`length` bytes, the disk's end
// aside), decompressed by libqcow or kept from the last time. Null when it
// cannot be read.
const uint8_t *compressed_cluster(qcow_disk *disk, uint64_t index, uint32_t length)
{
    kept_cluster *slot = &disk->kept[0];
    for (uint32_t i = 0; i < disk->slots; ++i) {
        if (disk->kept[i].length == length && disk->kept[i].index == index) {
            disk->kept[i].used = ++disk->clock;
            return disk->kept[i].bytes;
        }
        if (disk->kept[i].used < slot->used)
            slot = &disk->kept[i];
    }
    uint64_t cluster = (uint64_t)1 << disk->info.cluster_bits;
    if (slot->bytes == 0 && (slot->bytes = (uint8_t *)malloc((size_t)cluster)) == 0)
        return 0;
    slot->length = 0;
    if ((disk->stale && open_library(disk) != 0) ||
        libqcow_file_read_buffer_at_offset(disk->library, slot->bytes, length,
                                           (off64_t)(index * cluster), 0) != (ssize_t)length)
        return 0;
    disk->read += cluster;
    if (cluster > CACHE_CLUSTER && disk->read >= CACHE_BUDGET)
        disk->stale = 1;
    slot->index = index;
    slot->length = length;
    slot->used = ++disk->clock;
    return slot->bytes;
}

// One cluster at a time, each looked up in the tables, its entry checked
// (bits the format keeps zero, a cluster the file does not hold whole,
// and in version 1 a compressed cluster of no bytes are damage); what lies
// past the backing file's end reads as zeros, as QEMU reads it.
long qcow_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    qcow_disk *disk = (qcow_disk *)state;
    const qcow_info &info = disk->info;
    uint64_t cluster = (uint64_t)1 << info.cluster_bits;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t within = at % cluster;
        size_t piece = (size_t)(cluster - within);
        if (piece > length - done)
            piece = length - done;
        uint64_t table, entry;
        if (cluster_entry(disk, at, &table, &entry) != 0)
            return done > 0 ? (long)done : -1;
        uint8_t *to = buffer + done;
        int failed = 0;
        if (compressed_entry(info, entry)) {
            uint64_t whole = info.size - (at - within) < cluster ? info.size - (at - within) : cluster;
            const uint8_t *bytes =
                info.version == 1 && ((entry & ~(1ull << 63)) >> (63 - info.cluster_bits)) == 0
                    ? 0
                    : compressed_cluster(disk, at / cluster, (uint32_t)whole);
            failed = bytes == 0;
            if (!failed)
                memcpy(to, bytes + within, piece);
        } else if (entry == 0 || (info.version == 3 && (entry & 1) != 0)) {
            // A cluster of zeros reads as zeros over a backing file too.
            uint64_t parent = disk->parent && entry == 0 ? disk->parent->info.size : 0;
            size_t from_parent = at >= parent ? 0 : parent - at < piece ? (size_t)(parent - at) : piece;
            memset(to + from_parent, 0, piece - from_parent);
            failed = from_parent > 0 &&
                     qcow_read(disk->parent, at, to, from_parent) != (long)from_parent;
        } else {
            uint64_t host = host_of(info, entry);
            uint64_t reserved = info.version == 1 ? host % cluster
                                                  : entry & ~OFFSET_MASK & ~(3ull << 62);
            failed = reserved != 0 || host > source_size(disk->file) ||
                     source_size(disk->file) - host < cluster ||
                     source_read_exactly(disk->file, host + within, to, piece) != 0;
        }
        if (failed)
            return done > 0 ? (long)done : -1;
        done += piece;
    }
    return (long)done;
}

// The reference count of the host cluster at `offset`; 0 when none is
// kept for it (never a sound answer for a cluster in use), -1 unreadable.
int64_t reference_count(qcow_disk *disk, uint64_t offset)
{
    const qcow_info &info = disk->info;
    uint64_t cluster = offset >> info.cluster_bits;
    uint64_t per_block = ((uint64_t)8 << info.cluster_bits) / info.refcount_bits;
    uint64_t index = cluster / per_block;
    if (index >= (info.refcount_length << info.cluster_bits) / 8)
        return 0;
    uint64_t block;
    if (entry_at(disk, info.refcount_offset + 8 * index, &block) != 0)
        return -1;
    block &= OFFSET_MASK;
    if (block == 0)
        return 0;
    uint64_t bit = (cluster % per_block) * info.refcount_bits;
    uint8_t bytes[8];
    uint32_t width = info.refcount_bits < 8 ? 1 : info.refcount_bits / 8;
    if (table_read(disk->tables, block + bit / 8, bytes, width) != 0)
        return -1;
    if (info.refcount_bits < 8)  // the first count in a byte's lowest bits
        return (bytes[0] >> (bit % 8)) & ((1u << info.refcount_bits) - 1);
    uint64_t count = 0;
    for (uint32_t i = 0; i < width; ++i)
        count = count << 8 | bytes[i];
    return count > INT64_MAX ? INT64_MAX : (int64_t)count;
}

int qcow_map(void *state, uint64_t offset, byte_source **target, uint64_t *at, uint64_t *run,
             const char **reason)
{
    qcow_disk *disk = (qcow_disk *)state;
    const qcow_info &info = disk->info;
    int second = info.version != 1;
    *target = disk->file;
    if (offset >= info.size) {
        *reason = "écriture au-delà de la fin du disque";
        return -1;
    }
    if (info.features & (FEATURE_DIRTY | FEATURE_CORRUPT)) {
        *reason = "image qcow2 marquée sale ou endommagée : ses compteurs ne sont pas sûrs";
        return -1;
    }
    uint64_t cluster_size = (uint64_t)1 << info.cluster_bits;
    uint64_t table, l2_entry;
    if (cluster_entry(disk, offset, &table, &l2_entry) != 0) {
        *reason = "table des clusters qcow illisible";
        return -1;
    }
    uint64_t l2_bytes = (uint64_t)8 << info.l2_bits;
    int compressed = compressed_entry(info, l2_entry);
    uint64_t host = host_of(info, l2_entry);
    if (compressed) {
        *reason = "cluster compressé";
        return -1;
    }
    if (host == 0 || (second && info.version == 3 && (l2_entry & 1) != 0)) {
        *reason = disk->parent != 0 && host == 0 ? "secteur dans l'image parente"
                                                 : "cluster non alloué";
        return -1;
    }
    // The cluster lies whole in the file, on none of its tables.
    uint64_t end = host + cluster_size;
    if (host % cluster_size != 0 || end > source_size(disk->file) ||
        ranges_overlap(host, end, 0, cluster_size) ||
        ranges_overlap(host, end, info.l1_offset, 8 * info.l1_entries) ||
        ranges_overlap(host, end, table, l2_bytes) ||
        (second && ranges_overlap(host, end, info.refcount_offset,
                                  info.refcount_length << info.cluster_bits))) {
        *reason = "cluster qcow placé hors des données de l'image";
        return -1;
    }
    if (second) {
        int64_t data = reference_count(disk, host);
        int64_t l2 = reference_count(disk, table);
        if (data < 0 || l2 < 0) {
            *reason = "compteurs de références qcow2 illisibles";
            return -1;
        }
        if (data != 1 || l2 != 1) {
            *reason = data > 1 || l2 > 1 ? "cluster partagé" : "compteurs de références qcow2 incohérents";
            return -1;
        }
    }
    uint64_t within = offset & (cluster_size - 1);
    *at = host + within;
    *run = cluster_size - within;
    return 0;
}

void qcow_close(void *state) { close_disk((qcow_disk *)state); }

// Nothing to read again after a write: the clusters written are read
// straight from the file, and no compressed one is ever written.
const virtual_disk_type qcow_disk_type = {qcow_read, qcow_map, 0, 0, qcow_close};

byte_source *qcow_open(byte_source *source, const char **reason)
{
    disk_chain *chain = chain_new();
    qcow_disk *disk = 0;
    if (chain == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
    } else {
        disk = (qcow_disk *)open_disk(source, chain, reason);
    }
    chain_free(chain);
    if (disk == 0)
        return 0;
    return virtual_disk_source(&qcow_disk_type, disk, disk->file, disk->info.size, reason);
}

}  // namespace

const disk_layout qcow_layout = {"qcow", qcow1_plausible, qcow1_recognise, qcow_open, 0, 0};
const disk_layout qcow2_layout = {"qcow2", qcow2_plausible, qcow2_recognise, qcow_open, 0, 0};
