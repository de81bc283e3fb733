// vhdx.cpp: Microsoft's VHDX (Hyper-V's virtual hard disk) as a disk
// layout: read through libvhdi; a removal's writes mapped by hand through
// the block allocation table.
//
// The layout, all numbers little-endian, as Microsoft publishes it for
// Hyper-V's disks; GUIDs are stored as Windows keeps them, their first
// three fields little-endian:
//
//      0  "vhdxfile", then the creator's name
//    64K, 128K  two headers (4 KiB): "head", a CRC-32C of the header with
//          its own field zeroed at 4, the sequence number at 8 (the sound
//          header with the larger one is current), the log's GUID at 48
//          (non-zero: a log remains to be replayed before the file's
//          tables can be trusted), the version (1) at 66
//   192K, 256K  two region tables (64 KiB): "regi", a CRC-32C at 4, the
//          entry count at 8, entries of 32 bytes from 16: the region's
//          GUID, its offset (8 bytes) and its length (4)
// The metadata region begins with "metadata", its entry count at 10 and
// entries of 32 bytes from 32: the item's GUID, its offset from the
// region's start (4 bytes) and its length (4). The items read here: the
// file parameters (block size, then flags: bit 1 a differencing disk),
// the guest disk's size (8 bytes), the logical sector size (4).
// The BAT region: one 8-byte entry per payload block, and after every
// `chunk ratio` of them (2^23 logical sectors' worth of blocks) the entry
// of that chunk's sector bitmap. An entry's low 3 bits are its state (6:
// the block is in the file; 0, 1, 2, 3: not allocated, reading as zeros;
// 7 only in a differencing disk), its bits 20 to 63 the block's offset in
// MiB.
#include <stdlib.h>
#include <string.h>

#include <libvhdi.h>

#include "../disk.h"
#include "../libyal/bfio.h"
#include "../virtual_disk.h"

BFIO_LIBRARY(vhdi);

extern "C" int libvhdi_file_open_file_io_handle(libvhdi_file_t *file,
                                                libbfio_handle_t *file_io_handle,
                                                int access_flags, libvhdi_error_t **error);

namespace {

enum {
    MIB = 1 << 20,
    HEADER_SIZE = 4096,
    REGION_TABLE_SIZE = 64 * 1024,
    REGION_ENTRIES = 2047,
    METADATA_ENTRIES = 2047,
    STATE_PRESENT = 6,
};

const uint8_t bat_region[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
const uint8_t metadata_region[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                     0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
const uint8_t file_parameters[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                     0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
const uint8_t disk_size_item[16] = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                    0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
const uint8_t sector_size_item[16] = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                      0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};

// CRC-32C (Castagnoli), reflected, as VHDX checks its headers and tables:
// eight bytes at a time through tables of a byte followed by 0 to 7 more
// (the region table alone is 64 KiB, checked at every opening).
uint32_t crc32c_tables[8][256];

uint32_t crc32c_update(uint32_t crc, const uint8_t *bytes, size_t length)
{
    const uint32_t(*t)[256] = crc32c_tables;
    for (; length >= 8; bytes += 8, length -= 8) {
        uint32_t low = crc ^ ((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                              (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24);
        uint32_t high = (uint32_t)bytes[4] | (uint32_t)bytes[5] << 8 |
                        (uint32_t)bytes[6] << 16 | (uint32_t)bytes[7] << 24;
        crc = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][high >> 8 & 0xFF] ^
              t[1][high >> 16 & 0xFF] ^ t[0][high >> 24];
    }
    for (; length > 0; ++bytes, --length)
        crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The CRC of `length` bytes whose four at `zeroed` (the stored CRC) count as zeros.
uint32_t crc32c(const uint8_t *bytes, size_t length, size_t zeroed)
{
    if (crc32c_tables[0][1] == 0) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            crc32c_tables[0][n] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = crc32c_tables[k - 1][n];
                crc32c_tables[k][n] = crc32c_tables[0][c & 0xFF] ^ (c >> 8);
            }
    }
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    size_t before = zeroed < length ? zeroed : length;
    size_t field = length - before < 4 ? length - before : 4;
    uint32_t crc = crc32c_update(0xFFFFFFFFu, bytes, before);
    crc = crc32c_update(crc, zeros, field);
    crc = crc32c_update(crc, bytes + before + field, length - before - field);
    return ~crc;
}

int vhdx_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 8 && memcmp(head, "vhdxfile", 8) == 0;
}

struct region {
    uint64_t offset;
    uint64_t length;
};

struct vhdx_info {
    region bat;
    region metadata;
    region log;
    int log_pending;
    uint32_t block_size;
    uint32_t sector_size;
    uint64_t size;
    uint64_t chunk_ratio;
    int differencing;
};

// The current header's log, the region table's regions and the metadata
// items, checked. 0, or -1 with *reason.
int read_info(byte_source *file, vhdx_info *info, const char **reason)
{
    uint64_t file_size = source_size(file);
    uint8_t *bytes = (uint8_t *)malloc(REGION_TABLE_SIZE);
    if (bytes == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    *reason = "en-têtes VHDX illisibles ou endommagés";
    static const uint64_t headers[] = {64 * 1024, 128 * 1024};
    static const uint64_t tables[] = {192 * 1024, 256 * 1024};
    uint64_t best = 0;
    int found = 0;
    for (uint64_t at : headers) {
        if (source_read_exactly(file, at, bytes, HEADER_SIZE) != 0 ||
            memcmp(bytes, "head", 4) != 0 ||
            read_le32(bytes + 4) != crc32c(bytes, HEADER_SIZE, 4) || read_le16(bytes + 66) != 1)
            continue;
        uint64_t sequence = read_le64(bytes + 8);
        if (found && sequence <= best)
            continue;
        found = 1;
        best = sequence;
        info->log_pending = 0;
        for (int i = 48; i < 64; ++i)
            info->log_pending |= bytes[i] != 0;
        info->log.length = read_le32(bytes + 68);
        info->log.offset = read_le64(bytes + 72);
    }
    int regions = 0;
    for (uint64_t at : tables) {
        if (!found || regions)
            break;
        if (source_read_exactly(file, at, bytes, REGION_TABLE_SIZE) != 0 ||
            memcmp(bytes, "regi", 4) != 0 ||
            read_le32(bytes + 4) != crc32c(bytes, REGION_TABLE_SIZE, 4) ||
            read_le32(bytes + 8) > REGION_ENTRIES)
            continue;
        info->bat.length = info->metadata.length = 0;
        for (uint32_t i = 0; i < read_le32(bytes + 8); ++i) {
            const uint8_t *entry = bytes + 16 + 32 * i;
            region *which = memcmp(entry, bat_region, 16) == 0        ? &info->bat
                            : memcmp(entry, metadata_region, 16) == 0 ? &info->metadata
                                                                      : 0;
            if (which == 0)
                continue;
            which->offset = read_le64(entry + 16);
            which->length = read_le32(entry + 24);
        }
        regions = info->bat.length > 0 && info->metadata.length > 0;
    }
    if (!regions || info->bat.offset > file_size || info->bat.length > file_size - info->bat.offset ||
        info->metadata.offset > file_size || info->metadata.length < 32 ||
        info->metadata.length > file_size - info->metadata.offset) {
        free(bytes);
        return -1;
    }
    // The metadata table (its first 64 KiB) and the items it places.
    *reason = "métadonnées VHDX illisibles ou endommagées";
    if (source_read_exactly(file, info->metadata.offset, bytes, 32) != 0 ||
        memcmp(bytes, "metadata", 8) != 0 || read_le16(bytes + 10) > METADATA_ENTRIES ||
        source_read_exactly(file, info->metadata.offset, bytes,
                            32 + 32 * (size_t)read_le16(bytes + 10)) != 0) {
        free(bytes);
        return -1;
    }
    int items = 0;
    for (uint32_t i = 0; i < read_le16(bytes + 10); ++i) {
        const uint8_t *entry = bytes + 32 + 32 * i;
        uint32_t offset = read_le32(entry + 16);
        uint32_t length = read_le32(entry + 20);
        uint8_t value[8];
        int which = memcmp(entry, file_parameters, 16) == 0    ? 1
                    : memcmp(entry, disk_size_item, 16) == 0   ? 2
                    : memcmp(entry, sector_size_item, 16) == 0 ? 4
                                                               : 0;
        size_t wanted = which == 2 || which == 1 ? 8 : 4;
        if (which == 0 || length < wanted || offset > info->metadata.length ||
            info->metadata.length - offset < wanted ||
            source_read_exactly(file, info->metadata.offset + offset, value, wanted) != 0)
            continue;
        items |= which;
        if (which == 1) {
            info->block_size = read_le32(value);
            info->differencing = (read_le32(value + 4) & 2) != 0;
        } else if (which == 2) {
            info->size = read_le64(value);
        } else {
            info->sector_size = read_le32(value);
        }
    }
    free(bytes);
    uint32_t block = info->block_size;
    if (items != 7 || block < MIB || block > 256 * MIB || (block & (block - 1)) != 0 ||
        (info->sector_size != 512 && info->sector_size != 4096) ||
        info->size > ((uint64_t)64 << 40) || info->size % info->sector_size != 0)
        return -1;
    info->chunk_ratio = ((uint64_t)1 << 23) * info->sector_size / block;
    uint64_t blocks = (info->size + block - 1) / block;
    uint64_t entries = blocks + (blocks == 0 ? 0 : (blocks - 1) / info->chunk_ratio);
    if (info->bat.length / 8 < entries) {
        *reason = "table des blocs VHDX trop courte";
        return -1;
    }
    return 0;
}

// The file type identifier makes a VHDX: headers or tables that do not
// hold are damage, told when it is opened.
int vhdx_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[8];
    return source_read_exactly(source, 0, head, 8) == 0 && memcmp(head, "vhdxfile", 8) == 0;
}

// ---- The guest disk ----------------------------------------------------

struct vhdx_disk {
    byte_source *file;  // owned
    libbfio_handle_t *handle;
    libvhdi_file_t *library;
    vhdx_info info;
    int stale;  // written since libvhdi last opened the file
};

void close_library(vhdx_disk *disk)
{
    if (disk->library != 0) {
        libvhdi_file_close(disk->library, 0);
        libvhdi_file_free(&disk->library, 0);
    }
}

// (Re)opens libvhdi's reader of the file, so that nothing it kept is
// older than the last write. 0, or -1.
int open_library(vhdx_disk *disk)
{
    close_library(disk);
    if (libvhdi_file_initialize(&disk->library, 0) != 1) {
        disk->library = 0;
        return -1;
    }
    if (libvhdi_file_open_file_io_handle(disk->library, disk->handle, LIBVHDI_OPEN_READ, 0) != 1)
        return -1;
    disk->stale = 0;
    return 0;
}

long vhdx_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    vhdx_disk *disk = (vhdx_disk *)state;
    if (disk->stale && open_library(disk) != 0)
        return -1;
    ssize_t got = libvhdi_file_read_buffer_at_offset(disk->library, buffer, length,
                                                     (off64_t)offset, 0);
    return got < 0 ? -1 : (long)got;
}

int vhdx_map(void *state, uint64_t offset, byte_source **target, uint64_t *at, uint64_t *run,
             const char **reason)
{
    vhdx_disk *disk = (vhdx_disk *)state;
    const vhdx_info &info = disk->info;
    *target = disk->file;
    if (info.log_pending) {
        *reason = "journal VHDX à rejouer : les tables de l'image ne sont pas à jour";
        return -1;
    }
    if (offset >= info.size) {
        *reason = "écriture au-delà de la fin du disque";
        return -1;
    }
    uint64_t block = offset / info.block_size;
    uint64_t within = offset % info.block_size;
    uint64_t index = block + block / info.chunk_ratio;
    uint8_t entry[8];
    if (source_read_exactly(disk->file, info.bat.offset + 8 * index, entry, 8) != 0) {
        *reason = "table des blocs VHDX illisible";
        return -1;
    }
    uint64_t value = read_le64(entry);
    if ((value & 7) != STATE_PRESENT) {
        *reason = (value & 7) <= 3 ? "bloc non alloué" : "état de bloc VHDX inattendu";
        return -1;
    }
    // The block lies whole in the file, after its first MiB (the headers),
    // on none of its regions.
    uint64_t start = value >> 20 << 20;
    uint64_t end = start + info.block_size;
    if (start < MIB || end > source_size(disk->file) ||
        ranges_overlap(start, end, info.bat.offset, info.bat.length) ||
        ranges_overlap(start, end, info.metadata.offset, info.metadata.length) ||
        ranges_overlap(start, end, info.log.offset, info.log.length)) {
        *reason = "bloc VHDX placé hors des données de l'image";
        return -1;
    }
    *at = start + within;
    *run = info.block_size - within;
    return 0;
}

void vhdx_written(void *state) { ((vhdx_disk *)state)->stale = 1; }

void vhdx_close(void *state)
{
    vhdx_disk *disk = (vhdx_disk *)state;
    close_library(disk);
    bfio_handle_free(&vhdi_bfio, disk->handle);
    source_close(disk->file);
    free(disk);
}

const virtual_disk_type vhdx_disk_type = {vhdx_read, vhdx_map, vhdx_written, 0, vhdx_close};

byte_source *vhdx_open(byte_source *source, const char **reason)
{
    vhdx_disk *disk = (vhdx_disk *)calloc(1, sizeof *disk);
    if (disk == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->file = source;
    if (read_info(source, &disk->info, reason) != 0) {
        vhdx_close(disk);
        return 0;
    }
    // A VHDX child names its parent by a GUID of the parent's own headers;
    // no tool at hand writes one, and none is read here.
    if (disk->info.differencing) {
        *reason = "format non lu : disque VHDX différentiel";
        vhdx_close(disk);
        return 0;
    }
    disk->handle = bfio_handle(&vhdi_bfio, source);
    if (disk->handle == 0 || open_library(disk) != 0) {
        *reason = disk->handle == 0 ? "mémoire insuffisante" : "image VHDX illisible";
        vhdx_close(disk);
        return 0;
    }
    uint64_t size = 0;
    if (libvhdi_file_get_media_size(disk->library, &size, 0) != 1 || size != disk->info.size) {
        *reason = "image VHDX illisible";
        vhdx_close(disk);
        return 0;
    }
    return virtual_disk_source(&vhdx_disk_type, disk, source, size, reason);
}

}  // namespace

const disk_layout vhdx_layout = {"VHDX", vhdx_plausible, vhdx_recognise, vhdx_open, 0, 0};
