// vmdk.cpp: VMware's Virtual Machine Disk (VMDK) as a disk layout: a
// sparse disk in one file, a stream-optimised one, a descriptor with flat
// or sparse extents beside it (split in 2 GB pieces or not), read through
// libvmdk; a removal's writes mapped by hand through the extents and the
// grain tables.
//
// The layout (VMware's "Virtual Disk Format 1.1"), numbers little-endian:
//
// Descriptor: text lines; "CID=" and "parentCID=" (hexadecimal; ffffffff:
// no parent), "parentFileNameHint=" (the parent's file), and the extents
// in the disk's order, each "ACCESS SECTORS TYPE "FILE" [OFFSET]" (RW,
// RDONLY or NOACCESS; FLAT, SPARSE, ZERO, VMFS, VMFSSPARSE...; OFFSET the
// sectors a flat extent's data begins at in its file).
//
// Sparse extent header (512 bytes, "KDMV" at 0):
//    8  4  flags (bit 16: compressed grains)
//   12  8  capacity in sectors        20  8  grain size in sectors
//   28  8  embedded descriptor's sector   36  8  its length in sectors
//   44  4  entries of a grain table (512)
//   56  8  grain directory's sector (all ones: a stream-optimised disk,
//          whose tables lie in its footer)
//   64  8  sectors of metadata before the first grain
// Grain directory entry n: the sector of grain table n (0: none). Grain
// table entry: the sector of its grain (0: not allocated, read from the
// parent or as zeros; 1: a grain of zeros).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libvmdk.h>

#include "../container.h"
#include "../disk.h"
#include "../libyal/bfio.h"
#include "../virtual_disk.h"

BFIO_LIBRARY(vmdk);

extern "C" {
int vmdk_libbfio_pool_initialize(libbfio_pool_t **pool, int handles, int maximum_open,
                                 libbfio_error_t **error);
int vmdk_libbfio_pool_set_handle(libbfio_pool_t *pool, int entry, libbfio_handle_t *handle,
                                 int access_flags, libbfio_error_t **error);
int vmdk_libbfio_pool_free(libbfio_pool_t **pool, libbfio_error_t **error);
int libvmdk_handle_open_file_io_handle(libvmdk_handle_t *handle,
                                       libbfio_handle_t *file_io_handle, int access_flags,
                                       libvmdk_error_t **error);
int libvmdk_handle_open_extent_data_files_file_io_pool(libvmdk_handle_t *handle,
                                                       libbfio_pool_t *file_io_pool,
                                                       libvmdk_error_t **error);
}

namespace {

enum {
    SECTOR = 512,
    DESCRIPTOR_LIMIT = 64 * 1024,  // a descriptor's text, at most
    EXTENT_LIMIT = 256,            // 512 GB in 2 GB extents
    COMPRESSED = 1 << 16,
};

const char signature[] = "# Disk DescriptorFile";
const uint64_t GD_AT_END = UINT64_MAX;

int vmdk_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length >= 4 && (memcmp(head, "KDMV", 4) == 0 || memcmp(head, "COWD", 4) == 0))
        return 1;
    return length >= sizeof signature - 1 && memcmp(head, signature, sizeof signature - 1) == 0 &&
           (size == SIZE_NOT_KNOWN || size <= DESCRIPTOR_LIMIT);
}

// ---- The descriptor ----------------------------------------------------

enum extent_kind { FLAT, SPARSE, ZERO, COWD, OTHER };

struct extent {
    extent_kind kind;
    int writable;          // RW
    uint64_t start;        // its first guest byte
    uint64_t length;       // its guest bytes
    uint64_t data;         // a flat extent: where its bytes begin in its file
    char name[NEIGHBOUR_NAME];
    size_t name_length;
    byte_source *file;     // owned, except the disk's own file
    // A sparse extent's header.
    uint64_t grain;        // bytes
    uint64_t directory;    // the grain directory's offset
    uint64_t metadata;     // bytes of metadata before the first grain
    uint32_t table_entries;
    int compressed;        // compressed grains, or a stream-optimised disk
};

struct descriptor {
    extent *extents;
    int capacity;  // extents there is room for
    int count;
    int has_parent;
    char parent[NEIGHBOUR_NAME];
    size_t parent_length;
};

// The value of `key=` on a line of the descriptor's `text`, quotes
// stripped, into `out`; its length, 0 when absent.
size_t value_of(const char *text, size_t length, const char *key, char *out, size_t room)
{
    size_t key_length = strlen(key);
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && text[end] != '\n')
            ++end;
        size_t from = at;
        while (from < end && (text[from] == ' ' || text[from] == '\t'))
            ++from;
        if (end - from > key_length && memcmp(text + from, key, key_length) == 0) {
            size_t value = from + key_length;
            while (value < end && (text[value] == ' ' || text[value] == '\t'))
                ++value;
            if (value < end && text[value] == '=') {
                ++value;
                while (value < end && (text[value] == ' ' || text[value] == '"'))
                    ++value;
                size_t stop = end;
                while (stop > value && (text[stop - 1] == '\r' || text[stop - 1] == ' ' ||
                                        text[stop - 1] == '"'))
                    --stop;
                if (stop - value > room)
                    return 0;
                memcpy(out, text + value, stop - value);
                return stop - value;
            }
        }
        at = end + 1;
    }
    return 0;
}

// The extents of the descriptor's `text` (an extent line begins with its
// access word), into out->extents; with none there, only counted. 0, or
// -1 with *reason.
int read_extents(const char *text, size_t length, descriptor *out, const char **reason)
{
    *reason = "descripteur VMDK illisible";
    uint64_t start = 0;
    out->count = 0;
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && text[end] != '\n')
            ++end;
        char line[NEIGHBOUR_NAME + 128];
        size_t size = end - at < sizeof line - 1 ? end - at : sizeof line - 1;
        memcpy(line, text + at, size);
        line[size] = '\0';
        at = end + 1;
        char access[16], type[16];
        unsigned long long sectors = 0;
        int used = 0;
        if (sscanf(line, " %15s %llu %15s %n", access, &sectors, type, &used) != 3 ||
            (strcmp(access, "RW") != 0 && strcmp(access, "RDONLY") != 0 &&
             strcmp(access, "NOACCESS") != 0))
            continue;
        if (out->count == EXTENT_LIMIT) {
            *reason = "format non lu : disque VMDK de plus de 256 extents";
            return -1;
        }
        if (out->extents != 0 && out->count == out->capacity)
            return -1;
        extent counted;
        extent *part = out->extents ? &out->extents[out->count] : &counted;
        memset(part, 0, sizeof *part);
        part->kind = strcmp(type, "FLAT") == 0 || strcmp(type, "VMFS") == 0 ? FLAT
                     : strcmp(type, "SPARSE") == 0                          ? SPARSE
                     : strcmp(type, "ZERO") == 0                            ? ZERO
                     : strcmp(type, "VMFSSPARSE") == 0                      ? COWD
                                                                            : OTHER;
        if (part->kind == OTHER) {
            *reason = "format non lu : extent VMDK d'un type non lu";
            return -1;
        }
        part->writable = strcmp(access, "RW") == 0;
        if (sectors > ((uint64_t)1 << 40) || start + sectors * SECTOR < start)
            return -1;
        part->start = start;
        part->length = sectors * SECTOR;
        start += part->length;
        if (part->kind != ZERO) {
            const char *name = line + used;
            if (*name != '"')
                return -1;
            const char *close = strchr(name + 1, '"');
            if (close == 0 || close == name + 1 || (size_t)(close - name - 1) >= NEIGHBOUR_NAME)
                return -1;
            part->name_length = (size_t)(close - name - 1);
            memcpy(part->name, name + 1, part->name_length);
            unsigned long long offset = 0;
            if (part->kind == FLAT && sscanf(close + 1, " %llu", &offset) == 1)
                part->data = offset * SECTOR;
        }
        ++out->count;
    }
    return out->count > 0 ? 0 : -1;
}

// The descriptor's text: the file itself, or the one a sparse extent
// embeds. Its length, 0 when there is none.
size_t descriptor_text(byte_source *file, char *text)
{
    uint8_t header[SECTOR];
    if (source_read_exactly(file, 0, header, 4) != 0)
        return 0;
    if (memcmp(header, signature, 4) == 0) {
        uint64_t size = source_size(file);
        if (size > DESCRIPTOR_LIMIT ||
            source_read_exactly(file, 0, (uint8_t *)text, (size_t)size) != 0 ||
            memcmp(text, signature, sizeof signature - 1) != 0)
            return 0;
        return (size_t)size;
    }
    if (memcmp(header, "KDMV", 4) != 0 || source_read_exactly(file, 0, header, SECTOR) != 0)
        return 0;
    uint64_t at = read_le64(header + 28);
    uint64_t sectors = read_le64(header + 36);
    if (at == 0 || sectors == 0 || sectors > DESCRIPTOR_LIMIT / SECTOR ||
        at > source_size(file) / SECTOR ||
        source_read_exactly(file, at * SECTOR, (uint8_t *)text, (size_t)sectors * SECTOR) != 0)
        return 0;
    size_t length = (size_t)sectors * SECTOR;
    size_t end = 0;
    while (end < length && text[end] != '\0')
        ++end;
    return end;
}

// The sparse extent header of `part`'s file, checked. 0, or -1 with *reason.
int read_sparse_header(extent *part, const char **reason)
{
    uint8_t header[SECTOR];
    *reason = "en-tête d'extent VMDK illisible ou endommagé";
    if (source_read_exactly(part->file, 0, header, SECTOR) != 0 || memcmp(header, "KDMV", 4) != 0)
        return -1;
    uint32_t version = read_le32(header + 4);
    uint32_t flags = read_le32(header + 8);
    uint64_t grain = read_le64(header + 20);
    part->table_entries = read_le32(header + 44);
    part->directory = read_le64(header + 56);
    part->metadata = read_le64(header + 64);
    part->compressed = (flags & COMPRESSED) != 0 || part->directory == GD_AT_END;
    // A grain of 4 KiB to 1 MiB: what VMware writes and the tables allow.
    if (version < 1 || version > 3 || grain < 8 || grain > 2048 || (grain & (grain - 1)) != 0 ||
        part->table_entries != 512)
        return -1;
    part->grain = grain * SECTOR;
    if (!part->compressed) {
        uint64_t size = source_size(part->file);
        if (part->directory > size / SECTOR || part->metadata > size / SECTOR)
            return -1;
        part->directory *= SECTOR;
        part->metadata *= SECTOR;
    }
    return 0;
}

// A sparse extent's or an ESX file's magic, or a descriptor's first line,
// makes a VMDK: what does not hold after is damage, told when it is opened
// (a sparse extent without a descriptor is a piece of a split disk).
int vmdk_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[sizeof signature - 1];
    size_t length = source_size(source) < sizeof head ? (size_t)source_size(source) : sizeof head;
    return source_read_exactly(source, 0, head, length) == 0 &&
           vmdk_plausible(head, length, source_size(source));
}

// ---- One disk of a chain ------------------------------------------------

struct vmdk_disk {
    byte_source *file;  // owned: the descriptor or the sparse file
    libbfio_handle_t *handle;
    libbfio_pool_t *pool;   // the extents' handles
    libvmdk_handle_t *library;
    vmdk_disk *parent;      // owned
    descriptor layout;
    uint64_t size;
    int stale;              // written since libvmdk last opened the disk
};

void close_library(vmdk_disk *disk)
{
    if (disk->library != 0) {
        libvmdk_handle_close(disk->library, 0);
        libvmdk_handle_free(&disk->library, 0);
    }
}

void close_disk(vmdk_disk *disk)
{
    if (disk == 0)
        return;
    close_library(disk);
    if (disk->pool != 0)
        vmdk_libbfio_pool_free(&disk->pool, 0);
    bfio_handle_free(&vmdk_bfio, disk->handle);
    close_disk(disk->parent);
    for (int i = 0; disk->layout.extents != 0 && i < disk->layout.count; ++i)
        if (disk->layout.extents[i].file != disk->file)
            source_close(disk->layout.extents[i].file);
    free(disk->layout.extents);
    source_close(disk->file);
    free(disk);
}

// (Re)opens libvmdk's reader of the disk over its extents, its parent set,
// so that nothing it kept is older than the last write. 0, or -1.
int open_library(vmdk_disk *disk)
{
    close_library(disk);
    if (libvmdk_handle_initialize(&disk->library, 0) != 1) {
        disk->library = 0;
        return -1;
    }
    if (libvmdk_handle_open_file_io_handle(disk->library, disk->handle, LIBVMDK_OPEN_READ, 0) !=
            1 ||
        libvmdk_handle_open_extent_data_files_file_io_pool(disk->library, disk->pool, 0) != 1 ||
        (disk->parent != 0 &&
         libvmdk_handle_set_parent_handle(disk->library, disk->parent->library, 0) != 1))
        return -1;
    disk->stale = 0;
    return 0;
}

void *open_disk(byte_source *file, disk_chain *chain, const char **reason);

// Opens the extents' files: the disk's own for a sparse disk, the
// neighbours named for a descriptor. 0, or -1 with *reason.
int open_extents(vmdk_disk *disk, int embedded, const disk_chain *chain, const char **reason)
{
    static char told[200];
    descriptor &layout = disk->layout;
    if (vmdk_libbfio_pool_initialize(&disk->pool, layout.count, 0, 0) != 1) {
        disk->pool = 0;
        *reason = "mémoire insuffisante";
        return -1;
    }
    for (int i = 0; i < layout.count; ++i) {
        extent *part = &layout.extents[i];
        if (part->kind == ZERO)
            continue;
        if (embedded && i == 0) {
            part->file = disk->file;
        } else {
            char wanted[NEIGHBOUR_NAME];
            size_t name_length;
            const char *name = chain_name(chain, &name_length);
            size_t length = neighbour_name(name, name_length, part->name, part->name_length, 0,
                                           wanted, sizeof wanted);
            // The disk's own extents may take a removal's writes, where the
            // walk opened the descriptor for them; a parent's never do.
            const char *missing;
            part->file = length == 0         ? 0
                         : chain->depth == 0 ? disk_open_neighbour_writable(wanted, length,
                                                                            &missing)
                                             : disk_open_neighbour(wanted, length, &missing);
            if (part->file == 0) {
                snprintf(told, sizeof told, "extent VMDK introuvable : %.*s",
                         (int)(part->name_length < 100 ? part->name_length : 100), part->name);
                *reason = told;
                return -1;
            }
        }
        if (part->kind == SPARSE && read_sparse_header(part, reason) != 0)
            return -1;
        libbfio_handle_t *handle = bfio_handle(&vmdk_bfio, part->file);
        if (handle == 0 ||
            vmdk_libbfio_pool_set_handle(disk->pool, i, handle, LIBVMDK_OPEN_READ, 0) != 1) {
            bfio_handle_free(&vmdk_bfio, handle);
            *reason = "mémoire insuffisante";
            return -1;
        }
    }
    return 0;
}

// One disk of a chain, in `file` (owned, closed on failure too), its
// extents and parent opened beside it.
void *open_disk(byte_source *file, disk_chain *chain, const char **reason)
{
    vmdk_disk *disk = (vmdk_disk *)calloc(1, sizeof *disk);
    char *text = (char *)malloc(DESCRIPTOR_LIMIT);
    if (disk == 0 || text == 0) {
        free(disk);
        free(text);
        source_close(file);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->file = file;
    uint8_t head[4];
    int embedded = source_read_exactly(file, 0, head, 4) == 0 && memcmp(head, "KDMV", 4) == 0;
    int cowd = memcmp(head, "COWD", 4) == 0;
    size_t length = cowd ? 0 : descriptor_text(file, text);
    // The extents counted first, then read into a table of their number.
    int listed = length > 0 && read_extents(text, length, &disk->layout, reason) == 0;
    disk->layout.capacity = listed ? disk->layout.count : 1;
    disk->layout.count = 0;
    disk->layout.extents =
        (extent *)calloc((size_t)disk->layout.capacity, sizeof *disk->layout.extents);
    int failed = 0;
    if (disk->layout.extents == 0) {
        *reason = "mémoire insuffisante";
        failed = 1;
    } else if (cowd) {
        // An ESX sparse file: one extent, itself, read-only here.
        disk->layout.count = 1;
        disk->layout.extents[0].kind = COWD;
        disk->layout.extents[0].length = UINT64_MAX;
    } else if (length == 0) {
        *reason = embedded ? "format non lu : extent d'un disque VMDK en plusieurs fichiers, "
                             "à lire par son fichier descripteur"
                           : "descripteur VMDK illisible";
        failed = 1;
    } else if (!listed || read_extents(text, length, &disk->layout, reason) != 0) {
        failed = 1;
    } else {
        char value[16];
        size_t size = value_of(text, length, "parentCID", value, sizeof value - 1);
        value[size] = '\0';
        disk->layout.has_parent = size > 0 && strcmp(value, "ffffffff") != 0;
        disk->layout.parent_length = value_of(text, length, "parentFileNameHint",
                                              disk->layout.parent, NEIGHBOUR_NAME);
    }
    free(text);
    if (!failed && (open_extents(disk, embedded || cowd, chain, reason) != 0 ||
                    (disk->layout.has_parent &&
                     (disk->parent = (vmdk_disk *)chain_open_disk(
                          chain, disk->layout.parent, disk->layout.parent_length, open_disk,
                          reason)) == 0)))
        failed = 1;
    if (!failed) {
        disk->handle = bfio_handle(&vmdk_bfio, file);
        if (disk->handle == 0 || open_library(disk) != 0 ||
            libvmdk_handle_get_media_size(disk->library, &disk->size, 0) != 1) {
            *reason = disk->handle == 0 ? "mémoire insuffisante"
                      : disk->parent != 0 ? "image parente différente de celle que l'image "
                                            "enregistre, ou image VMDK illisible"
                                          : "image VMDK illisible";
            failed = 1;
        }
    }
    if (failed) {
        close_disk(disk);
        return 0;
    }
    return disk;
}

// ---- The guest disk ----------------------------------------------------

long vmdk_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    vmdk_disk *disk = (vmdk_disk *)state;
    if (disk->stale && open_library(disk) != 0)
        return -1;
    ssize_t got = libvmdk_handle_read_buffer_at_offset(disk->library, buffer, length,
                                                       (off64_t)offset, 0);
    return got < 0 ? -1 : (long)got;
}

int vmdk_map(void *state, uint64_t offset, byte_source **target, uint64_t *at, uint64_t *run,
             const char **reason)
{
    vmdk_disk *disk = (vmdk_disk *)state;
    const extent *part = 0;
    for (int i = 0; i < disk->layout.count && part == 0; ++i)
        if (offset >= disk->layout.extents[i].start &&
            offset - disk->layout.extents[i].start < disk->layout.extents[i].length)
            part = &disk->layout.extents[i];
    if (part == 0 || offset >= disk->size) {
        *reason = "écriture au-delà de la fin du disque";
        return -1;
    }
    uint64_t within = offset - part->start;
    *target = part->file;
    if (!part->writable) {
        *reason = "extent VMDK en lecture seule";
        return -1;
    }
    if (part->file != 0 && !source_writable(part->file)) {
        *reason = "extent VMDK protégé en écriture";
        return -1;
    }
    if (part->kind == FLAT) {
        *at = part->data + within;
        *run = part->length - within;
        if (part->data > source_size(part->file) ||
            source_size(part->file) - part->data < part->length) {
            *reason = "extent VMDK plus court que le disque";
            return -1;
        }
        return 0;
    }
    if (part->kind != SPARSE) {
        *reason = part->kind == ZERO ? "bloc non alloué" : "format COWD : non écrit";
        return -1;
    }
    if (part->compressed) {
        *reason = "cluster compressé";
        return -1;
    }
    uint64_t grain = within / part->grain;
    uint8_t entry[4];
    *reason = "table des grains VMDK illisible";
    if (source_read_exactly(part->file, part->directory + 4 * (grain / part->table_entries), entry,
                            4) != 0)
        return -1;
    uint64_t table = (uint64_t)read_le32(entry) * SECTOR;
    uint64_t sector = 0;
    if (table != 0) {
        if (source_read_exactly(part->file, table + 4 * (grain % part->table_entries), entry, 4) !=
            0)
            return -1;
        sector = read_le32(entry);
    }
    if (sector <= 1) {
        *reason = sector == 0 && disk->parent != 0 ? "secteur dans l'image parente"
                                                   : "bloc non alloué";
        return -1;
    }
    // The grain lies whole in the file, after its metadata.
    uint64_t start = sector * SECTOR;
    if (start < part->metadata || start < SECTOR ||
        start + part->grain > source_size(part->file)) {
        *reason = "grain VMDK placé hors des données de l'image";
        return -1;
    }
    uint64_t inside = within % part->grain;
    *at = start + inside;
    *run = part->grain - inside;
    return 0;
}

void vmdk_written(void *state) { ((vmdk_disk *)state)->stale = 1; }

int vmdk_sync(void *state)
{
    vmdk_disk *disk = (vmdk_disk *)state;
    int result = 0;
    for (int i = 0; i < disk->layout.count; ++i)
        if (disk->layout.extents[i].file != 0 && source_writable(disk->layout.extents[i].file) &&
            source_sync(disk->layout.extents[i].file) != 0)
            result = -1;
    return result;
}

void vmdk_close(void *state) { close_disk((vmdk_disk *)state); }

const virtual_disk_type vmdk_disk_type = {vmdk_read, vmdk_map, vmdk_written, vmdk_sync,
                                          vmdk_close};

byte_source *vmdk_open(byte_source *source, const char **reason)
{
    disk_chain *chain = chain_new();
    vmdk_disk *disk = 0;
    if (chain == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
    } else {
        disk = (vmdk_disk *)open_disk(source, chain, reason);
    }
    chain_free(chain);
    if (disk == 0)
        return 0;
    return virtual_disk_source(&vmdk_disk_type, disk, disk->file, disk->size, reason);
}

}  // namespace

const disk_layout vmdk_layout = {"VMDK", vmdk_plausible, vmdk_recognise, vmdk_open, 0, 0};
