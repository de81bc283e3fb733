// vdi.cpp: VirtualBox's Disk Image (VDI), dynamic and fixed, as a disk
// layout, read and written in place through its block map. No packaged
// library reads VDI: this follows the published description of its
// header (VirtualBox's VDICore.h, QEMU's block/vdi.c).
//
// The layout, numbers little-endian, version 1.1:
//   0x000 64  a line of text, "<<< ... Disk Image >>>\n"
//   0x040  4  0xBEDA107F          0x044  4  version, 0x00010001
//   0x048  4  the length of the header from here on (0x180 at least)
//   0x04C  4  image type: 1 dynamic, 2 fixed, 3 undo, 4 differencing
//   0x154  4  the block map's offset   0x158  4  the blocks' offset
//   0x168  4  sector size (512)        0x170  8  the guest disk's size
//   0x178  4  block size (1 MiB)       0x17C  4  bytes before each block's data
//   0x180  4  blocks in the image
// Block map entry n: the index of guest block n among the blocks stored
// from the blocks' offset on (each the extra bytes, then the block); all
// ones for a block not allocated, all ones but the lowest bit for a block
// of zeros: both read as zeros. An undo or differencing image names its
// parent by a UUID alone, which only VirtualBox's own registry resolves:
// such images are told as not read.
#include <stdlib.h>
#include <string.h>

#include "../disk.h"
#include "../virtual_disk.h"

namespace {

enum {
    HEADER_SIZE = 0x1C8,  // to the end of the last UUID
    HEADER_LENGTH = 0x180,
    SIGNATURE = 0xBEDA107Fu,
    VERSION = 0x00010001u,
    TYPE_DYNAMIC = 1,
    TYPE_FIXED = 2,
    SECTOR = 512,
};

const uint32_t BLOCK_FREE = 0xFFFFFFFFu;
const uint32_t BLOCK_ZERO = 0xFFFFFFFEu;

struct vdi_info {
    uint32_t type;
    uint64_t map;        // the block map's offset
    uint64_t data;       // the blocks' offset
    uint64_t size;
    uint32_t block_size;
    uint32_t extra;
    uint32_t blocks;
};

int vdi_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 4 && memcmp(head, "<<< ", 4) == 0;
}

// The header, checked against the file: 0; -1 with *reason.
int read_info(byte_source *file, vdi_info *info, const char **reason)
{
    uint8_t header[HEADER_SIZE];
    *reason = "en-tête VDI illisible ou endommagé";
    if (source_read_exactly(file, 0, header, HEADER_SIZE) != 0 ||
        memcmp(header, "<<< ", 4) != 0 || read_le32(header + 0x40) != SIGNATURE)
        return -1;
    if (read_le32(header + 0x44) != VERSION) {
        *reason = "format non lu : version de VDI non lue (seule la 1.1 l'est)";
        return -1;
    }
    info->type = read_le32(header + 0x4C);
    info->map = read_le32(header + 0x154);
    info->data = read_le32(header + 0x158);
    info->size = read_le64(header + 0x170);
    info->block_size = read_le32(header + 0x178);
    info->extra = read_le32(header + 0x17C);
    info->blocks = read_le32(header + 0x180);
    uint64_t file_size = source_size(file);
    uint32_t block = info->block_size;
    if (read_le32(header + 0x48) < HEADER_LENGTH || read_le32(header + 0x168) != SECTOR ||
        block < SECTOR || block > (64u << 20) || (block & (block - 1)) != 0 ||
        info->extra > block || info->size > (uint64_t)info->blocks * block ||
        info->map < HEADER_SIZE || info->data < info->map + 4 * (uint64_t)info->blocks ||
        info->data > file_size) {
        return -1;
    }
    if (info->type != TYPE_DYNAMIC && info->type != TYPE_FIXED) {
        *reason = info->type == 3 || info->type == 4
                      ? "format non lu : image VDI différentielle, dont seul VirtualBox "
                        "retrouve le parent"
                      : "en-tête VDI illisible ou endommagé";
        return -1;
    }
    return 0;
}

int vdi_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t header[0x48];
    // An image of a type not read is still a VDI: told when opened.
    return source_read_exactly(source, 0, header, sizeof header) == 0 &&
           memcmp(header, "<<< ", 4) == 0 && read_le32(header + 0x40) == SIGNATURE;
}

// ---- The guest disk ----------------------------------------------------

struct vdi_disk {
    byte_source *file;  // owned
    vdi_info info;
    table_cache map;
};

// Where guest byte `offset` lies: 1 with its place in the file (*at) and
// the bytes after it in the same block (*run); 0 for a block that reads
// as zeros (*run its bytes left); -1 with *reason.
int locate(vdi_disk *disk, uint64_t offset, uint64_t *at, uint64_t *run, const char **reason)
{
    const vdi_info &info = disk->info;
    uint64_t block = offset / info.block_size;
    uint64_t within = offset % info.block_size;
    uint8_t bytes[4];
    if (block >= info.blocks || table_read(&disk->map, info.map + 4 * block, bytes, 4) != 0) {
        *reason = "table des blocs VDI illisible";
        return -1;
    }
    uint32_t entry = read_le32(bytes);
    *run = info.block_size - within;
    if (entry == BLOCK_FREE || entry == BLOCK_ZERO)
        return 0;
    uint64_t stride = (uint64_t)info.block_size + info.extra;
    uint64_t start = info.data + entry * stride + info.extra;
    if (entry >= info.blocks || start + info.block_size > source_size(disk->file)) {
        *reason = "bloc VDI placé hors de l'image";
        return -1;
    }
    *at = start + within;
    return 1;
}

long vdi_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    vdi_disk *disk = (vdi_disk *)state;
    size_t done = 0;
    while (done < length) {
        uint64_t at = 0;
        uint64_t run = 0;
        const char *reason;
        int where = locate(disk, offset + done, &at, &run, &reason);
        size_t piece = run < length - done ? (size_t)run : length - done;
        if (where < 0)
            return done > 0 ? (long)done : -1;
        if (where == 0)
            memset(buffer + done, 0, piece);
        else if (source_read_exactly(disk->file, at, buffer + done, piece) != 0)
            return done > 0 ? (long)done : -1;
        done += piece;
    }
    return (long)done;
}

int vdi_map(void *state, uint64_t offset, byte_source **target, uint64_t *at, uint64_t *run,
            const char **reason)
{
    vdi_disk *disk = (vdi_disk *)state;
    *target = disk->file;
    if (offset >= disk->info.size) {
        *reason = "écriture au-delà de la fin du disque";
        return -1;
    }
    int where = locate(disk, offset, at, run, reason);
    if (where == 0)
        *reason = "bloc non alloué";
    return where == 1 ? 0 : -1;
}

void vdi_close(void *state)
{
    vdi_disk *disk = (vdi_disk *)state;
    source_close(disk->file);
    free(disk);
}

const virtual_disk_type vdi_disk_type = {vdi_read, vdi_map, 0, 0, vdi_close};

byte_source *vdi_open(byte_source *source, const char **reason)
{
    vdi_disk *disk = (vdi_disk *)malloc(sizeof *disk);
    if (disk == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->file = source;
    if (read_info(source, &disk->info, reason) != 0) {
        vdi_close(disk);
        return 0;
    }
    table_cache_init(&disk->map, source);
    return virtual_disk_source(&vdi_disk_type, disk, source, disk->info.size, reason);
}

}  // namespace

const disk_layout vdi_layout = {"VDI", vdi_plausible, vdi_recognise, vdi_open, 0, 0};
