// vhd.cpp: Microsoft's Virtual Hard Disk (VHD, Virtual PC, DOSBox-X,
// 86Box) as a disk layout: fixed, dynamic and differencing disks, read and
// written in place through the block allocation table and the sector
// bitmaps.
//
// By hand rather than through libvhdi: Debian's libvhdi (20210425) takes a
// sector whose bitmap bit is clear for allocated when a higher bit of the
// same byte is set, and so reads a differencing disk's child where its
// parent holds the sector. libvhdi reads VHDX (vhdx/) and is the tests'
// reference for the sound cases here.
//
// The layout, all numbers big-endian, as Microsoft publishes it for
// Virtual PC's disks:
//
// Footer (512 bytes): the file's last sector; a dynamic or differencing
// disk also keeps a copy of it in its first.
//    0  8  "conectix"
//   12  4  format version, 0x00010000
//   16  8  offset of the dynamic disk header; all ones on a fixed disk
//   48  8  the guest disk's size in bytes
//   60  4  disk type: 2 fixed, 3 dynamic, 4 differencing
//   64  4  checksum: the ones' complement of the sum of every other byte
//   68 16  the disk's unique identifier
// A fixed disk is the guest's bytes, then the footer.
//
// Dynamic disk header (1024 bytes):
//    0  8  "cxsparse"
//   16  8  offset of the block allocation table (BAT)
//   28  4  entries of the BAT
//   32  4  block size (2 MiB by default)
//   36  4  checksum, as the footer's
//   40 16  a differencing disk's parent's unique identifier
//   64 512 the parent's name, UTF-16 big-endian
//  576 8 x 24  parent locators: platform code (W2ru a relative Windows
//          path, W2ku an absolute one, both UTF-16 little-endian; Wi2r
//          and Wi2k the same in older, 8-bit form; MacX a file URL), then
//          at 8 the length of its data and at 16 the data's offset.
// BAT entry n: the sector (of the file) where block n begins, all ones for
// a block not allocated. A block is a sector bitmap (a bit per sector,
// the first sector in the highest bit of the first byte, rounded up to
// whole sectors), then the block's sectors. A sector whose bit is clear
// reads as zeros on a dynamic disk and from the parent on a differencing
// one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../container.h"
#include "../disk.h"
#include "../virtual_disk.h"

namespace {

enum {
    SECTOR = 512,
    FOOTER_SIZE = 512,
    HEADER_SIZE = 1024,
    TYPE_FIXED = 2,
    TYPE_DYNAMIC = 3,
    TYPE_DIFFERENCING = 4,
    LOCATORS = 8,
    // The largest block read, VHDX's largest, far beyond Virtual PC's 2 MiB:
    // a block's bitmap is then 64 KiB, read a few bytes at a time.
    BLOCK_LIMIT = 256 << 20,
};

const uint32_t UNUSED = 0xFFFFFFFFu;

// The ones' complement of the bytes' sum, the checksum field (4 bytes at
// `field`) counted as zero.
uint32_t checksum_of(const uint8_t *bytes, size_t length, size_t field)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i < field || i >= field + 4)
            sum += bytes[i];
    return ~sum;
}

struct footer {
    uint64_t header_offset;
    uint64_t size;
    uint32_t type;
    uint8_t identifier[16];
};

// 1 when `bytes` is a sound footer of a disk type this reads.
int read_footer(const uint8_t *bytes, footer *out)
{
    if (memcmp(bytes, "conectix", 8) != 0 || read_be32(bytes + 12) >> 16 != 1 ||
        read_be32(bytes + 64) != checksum_of(bytes, FOOTER_SIZE, 64))
        return 0;
    out->header_offset = read_be64(bytes + 16);
    out->size = read_be64(bytes + 48);
    out->type = read_be32(bytes + 60);
    memcpy(out->identifier, bytes + 68, 16);
    return out->type == TYPE_FIXED || out->type == TYPE_DYNAMIC ||
           out->type == TYPE_DIFFERENCING;
}

// A hard disk's or a volume's first bytes, as partitioning and formatting
// tools leave them: zeros, or a jump or the usual first instructions.
int disk_head(const uint8_t *head, size_t length)
{
    if (length < 2)
        return 0;
    if (head[0] == 0xEB || head[0] == 0xE9 || head[0] == 0xFA ||
        ((head[0] == 0x33 || head[0] == 0x31) && head[1] == 0xC0))
        return 1;
    for (size_t i = 0; i < length; ++i)
        if (head[i] != 0)
            return 0;
    return 1;
}

int vhd_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (length >= 8 && memcmp(head, "conectix", 8) == 0)
        return 1;
    // A fixed disk begins with its guest's first sector; only its footer
    // tells it from a plain image.
    return (size == SIZE_NOT_KNOWN || (size % SECTOR == 0 && size >= 2 * SECTOR)) &&
           disk_head(head, length);
}

// The footer that describes the file: its first sector's for a dynamic
// or differencing disk, its last one's for a fixed disk.
int file_footer(byte_source *file, footer *out)
{
    uint8_t bytes[FOOTER_SIZE];
    uint64_t size = source_size(file);
    if (size < FOOTER_SIZE)
        return 0;
    if (source_read_exactly(file, 0, bytes, 8) == 0 && memcmp(bytes, "conectix", 8) == 0)
        return source_read_exactly(file, 0, bytes, FOOTER_SIZE) == 0 &&
               read_footer(bytes, out) && out->type != TYPE_FIXED;
    return size % SECTOR == 0 &&
           source_read_exactly(file, size - FOOTER_SIZE, bytes, FOOTER_SIZE) == 0 &&
           read_footer(bytes, out) && out->type == TYPE_FIXED &&
           out->size <= size - FOOTER_SIZE;
}

// A dynamic or differencing disk is known by the footer's copy that
// begins it (its damage told when it is opened); a fixed disk only by a
// sound footer at its end.
int vhd_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t head[8];
    footer found;
    if (source_read_exactly(source, 0, head, sizeof head) == 0 && memcmp(head, "conectix", 8) == 0)
        return 1;
    // Inside a member decoded on demand the footer costs decoding the whole
    // disk, and every read the walk makes after it decoding it again from
    // its start: past a quarter of what a recognition may decode, the disk
    // is taken for the raw disk it also is, its partitions read the same.
    if (source_decoded(source) &&
        source_size(source) > decode_budget_limit() / RECOGNITION_SHARE / 4)
        return 0;
    return file_footer(source, &found);
}

// ---- One disk of a chain ------------------------------------------------

struct vhd_disk {
    byte_source *file;  // owned
    table_cache *tables;  // the BAT's and the bitmaps' blocks
    vhd_disk *parent;   // owned; null but for a differencing disk
    footer about;
    uint64_t header_offset;
    uint64_t table;     // the BAT's offset
    uint32_t entries;
    uint32_t block_size;
    uint32_t bitmap_size;  // bytes before each block's sectors
    uint8_t parent_identifier[16];
};

void close_disk(vhd_disk *disk)
{
    if (disk == 0)
        return;
    free(disk->tables);
    close_disk(disk->parent);
    source_close(disk->file);
    free(disk);
}

// The dynamic disk header's fields, checked against the file. 0, or -1
// with *reason.
int read_dynamic_header(vhd_disk *disk, uint8_t *header, const char **reason)
{
    uint64_t size = source_size(disk->file);
    uint64_t at = disk->about.header_offset;
    if (at > size || size - at < HEADER_SIZE + FOOTER_SIZE ||
        source_read_exactly(disk->file, at, header, HEADER_SIZE) != 0 ||
        memcmp(header, "cxsparse", 8) != 0 ||
        read_be32(header + 36) != checksum_of(header, HEADER_SIZE, 36)) {
        *reason = "en-tête VHD dynamique illisible ou endommagé";
        return -1;
    }
    disk->header_offset = at;
    disk->table = read_be64(header + 16);
    disk->entries = read_be32(header + 28);
    disk->block_size = read_be32(header + 32);
    memcpy(disk->parent_identifier, header + 40, 16);
    uint32_t block = disk->block_size;
    if (block < SECTOR || block > BLOCK_LIMIT || (block & (block - 1)) != 0) {
        *reason = "taille de bloc VHD invalide";
        return -1;
    }
    disk->bitmap_size = (block / SECTOR / 8 + SECTOR - 1) / SECTOR * SECTOR;
    uint64_t needed = (disk->about.size + block - 1) / block;
    if (disk->entries < needed || disk->table > size ||
        (size - disk->table) / 4 < disk->entries) {
        *reason = "table des blocs VHD hors de l'image";
        return -1;
    }
    return 0;
}

vhd_disk *open_disk(byte_source *file, disk_chain *chain, const uint8_t (*identifiers)[16],
                    const char **reason);

// ---- The parent of a differencing disk ------------------------------------

// A name the header gives the parent: a locator's, or the parent's own.
struct candidate {
    char text[NEIGHBOUR_NAME];
    size_t length;
    int base_only;  // an absolute path: its last name, beside the child
};

// The names the header gives the parent, most trusted first: each relative
// locator, then each absolute one and the parent's name.
int parent_candidates(vhd_disk *disk, const uint8_t *header, candidate *list)
{
    int count = 0;
    static const struct {
        const char code[5];
        int wide;      // UTF-16 little-endian, else 8-bit
        int relative;  // the locator is relative to the child
    } kinds[] = {{"W2ru", 1, 1}, {"Wi2r", 0, 1}, {"W2ku", 1, 0}, {"Wi2k", 0, 0}, {"MacX", 0, 0}};
    for (const auto &kind : kinds) {
        for (int i = 0; i < LOCATORS; ++i) {
            const uint8_t *entry = header + 576 + 24 * i;
            if (memcmp(entry, kind.code, 4) != 0)
                continue;
            uint32_t length = read_be32(entry + 8);
            uint64_t at = read_be64(entry + 16);
            uint8_t data[2 * NEIGHBOUR_NAME];
            if (length == 0 || length > sizeof data || at > source_size(disk->file) ||
                source_read_exactly(disk->file, at, data, length) != 0)
                continue;
            candidate *next = &list[count];
            if (kind.wide) {
                next->length = utf16_to_utf8(data, length / 2, 0, next->text, NEIGHBOUR_NAME);
            } else {
                next->length = 0;
                while (next->length < length && next->length < NEIGHBOUR_NAME &&
                       data[next->length] != 0)
                    ++next->length;
                memcpy(next->text, data, next->length);
            }
            next->base_only = !kind.relative;
            count += next->length > 0;
        }
    }
    candidate *name = &list[count];
    name->length = utf16_to_utf8(header + 64, 256, 1, name->text, NEIGHBOUR_NAME);
    name->base_only = 1;
    return count + (name->length > 0);
}

// Finds, opens and checks the parent of `disk`: the first candidate found
// beside it whose footer carries the identifier the child records. 0, or
// -1 with *reason.
int open_parent(vhd_disk *disk, const uint8_t *header, disk_chain *chain,
                const uint8_t (*identifiers)[16], const char **reason)
{
    for (int i = 0; i <= chain->depth; ++i)
        if (memcmp(identifiers[i], disk->parent_identifier, 16) == 0) {
            *reason = "chaîne d'images parentes qui revient sur elle-même";
            return -1;
        }
    candidate *list = (candidate *)malloc((LOCATORS + 1) * sizeof *list);
    if (list == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    int count = parent_candidates(disk, header, list);
    // Told when no candidate is the parent: one found that is another disk
    // rather than one not found, the first of each.
    static char told[256];
    char missing[sizeof told] = "image parente introuvable : l'image ne la nomme pas";
    char other[sizeof told] = "";
    for (int i = 0; i < count && disk->parent == 0; ++i) {
        const char *why;
        byte_source *file =
            chain_open_parent(chain, list[i].text, list[i].length, list[i].base_only, &why);
        if (file == 0) {
            if (i == 0)
                snprintf(missing, sizeof missing, "%s", why);
            continue;
        }
        footer found;
        if (!file_footer(file, &found) ||
            memcmp(found.identifier, disk->parent_identifier, 16) != 0) {
            source_close(file);
            why = chain_refuse(chain, "image parente différente de celle que l'image enregistre");
            if (other[0] == '\0')
                snprintf(other, sizeof other, "%s", why);
            continue;
        }
        uint8_t (*longer)[16] = (uint8_t(*)[16])malloc((size_t)(chain->depth + 1) * 16);
        if (longer == 0) {
            source_close(file);
            *reason = chain_refuse(chain, "mémoire insuffisante");
            free(list);
            return -1;
        }
        memcpy(longer, identifiers, (size_t)chain->depth * 16);
        memcpy(longer[chain->depth], found.identifier, 16);
        disk->parent = open_disk(file, chain, longer, &why);
        free(longer);
        if (disk->parent == 0) {
            // The parent is the one recorded, and it cannot be read.
            *reason = chain_refuse(chain, why);
            free(list);
            return -1;
        }
        --chain->depth;
    }
    if (disk->parent == 0) {
        snprintf(told, sizeof told, "%s", other[0] != '\0' ? other : missing);
        *reason = told;
    }
    free(list);
    return disk->parent != 0 ? 0 : -1;
}

// The disk in `file` (owned, closed on failure too), at the end of
// `chain`, whose disks' identifiers are `identifiers` (one a disk).
vhd_disk *open_disk(byte_source *file, disk_chain *chain, const uint8_t (*identifiers)[16],
                    const char **reason)
{
    vhd_disk *disk = (vhd_disk *)calloc(1, sizeof *disk);
    if (disk == 0) {
        source_close(file);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->file = file;
    if (!file_footer(file, &disk->about)) {
        *reason = "pied de page VHD illisible ou endommagé";
        close_disk(disk);
        return 0;
    }
    uint8_t *header = 0;
    if (disk->about.type != TYPE_FIXED) {
        header = (uint8_t *)malloc(HEADER_SIZE);
        if (header == 0 || read_dynamic_header(disk, header, reason) != 0) {
            if (header == 0)
                *reason = "mémoire insuffisante";
            free(header);
            close_disk(disk);
            return 0;
        }
    }
    int failed = disk->about.type == TYPE_DIFFERENCING &&
                 open_parent(disk, header, chain, identifiers, reason) != 0;
    free(header);
    if (failed) {
        close_disk(disk);
        return 0;
    }
    if (disk->about.type != TYPE_FIXED) {
        disk->tables = (table_cache *)malloc(sizeof *disk->tables);
        if (disk->tables == 0) {
            *reason = "mémoire insuffisante";
            close_disk(disk);
            return 0;
        }
        table_cache_init(disk->tables, file);
    }
    return disk;
}

// ---- The guest disk ----------------------------------------------------

// Where a guest byte lies.
enum { IN_FILE, IN_PARENT, ZEROS, UNREADABLE };

// Where the guest byte at `offset` lies (in the file at *at, in the
// parent, or nowhere: zeros), and how many of the following bytes, up to
// `wanted`, lie the same way (*run). UNREADABLE with *reason for a table
// that cannot be read or a block the tables place on themselves.
int locate(vhd_disk *disk, uint64_t offset, uint64_t wanted, uint64_t *at, uint64_t *run,
           const char **reason)
{
    if (disk->about.type == TYPE_FIXED) {
        *at = offset;
        *run = disk->about.size - offset;
        return IN_FILE;
    }
    int unused = disk->about.type == TYPE_DIFFERENCING ? IN_PARENT : ZEROS;
    uint64_t block = offset / disk->block_size;
    uint64_t within = offset % disk->block_size;
    uint8_t entry[4];
    if (block >= disk->entries || table_read(disk->tables, disk->table + 4 * block, entry, 4) != 0) {
        *reason = "table des blocs VHD illisible";
        return UNREADABLE;
    }
    uint32_t sector = read_be32(entry);
    if (sector == UNUSED) {
        *run = disk->block_size - within;
        return unused;
    }
    // The block must lie whole in the file, on none of its tables.
    uint64_t start = (uint64_t)sector * SECTOR;
    uint64_t end = start + disk->bitmap_size + disk->block_size;
    uint64_t size = source_size(disk->file);
    uint64_t table_bytes = ((uint64_t)disk->entries * 4 + SECTOR - 1) / SECTOR * SECTOR;
    if (end > size - FOOTER_SIZE || ranges_overlap(start, end, 0, FOOTER_SIZE) ||
        ranges_overlap(start, end, disk->header_offset, HEADER_SIZE) ||
        ranges_overlap(start, end, disk->table, table_bytes)) {
        *reason = "bloc VHD placé hors des données de l'image";
        return UNREADABLE;
    }
    // The sectors from here on whose bits are the same as this one's.
    uint64_t first = within / SECTOR;
    uint64_t last_sector = disk->block_size / SECTOR;
    int present = -1;
    uint64_t index = first;
    uint8_t bits = 0;
    while (index < last_sector && (index - first) * SECTOR < wanted + SECTOR) {
        if (index == first || index % 8 == 0) {
            if (table_read(disk->tables, start + index / 8, &bits, 1) != 0) {
                *reason = "table des secteurs VHD illisible";
                return UNREADABLE;
            }
        }
        int bit = (bits & (0x80 >> (index % 8))) != 0;
        if (present < 0)
            present = bit;
        else if (bit != present)
            break;
        ++index;
    }
    *run = index * SECTOR - within;
    *at = start + disk->bitmap_size + within;
    return present ? IN_FILE : unused;
}

long vhd_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    vhd_disk *disk = (vhd_disk *)state;
    size_t done = 0;
    while (done < length) {
        uint64_t at = 0;
        uint64_t run = 0;
        const char *reason;
        int where = locate(disk, offset + done, length - done, &at, &run, &reason);
        size_t piece = run < length - done ? (size_t)run : length - done;
        if (where == UNREADABLE || piece == 0)
            return done > 0 ? (long)done : -1;
        int failed;
        if (where == ZEROS) {
            memset(buffer + done, 0, piece);
            failed = 0;
        } else if (where == IN_PARENT) {
            // A parent smaller than its child has nothing to give there.
            vhd_disk *parent = disk->parent;
            failed = offset + done + piece > parent->about.size ||
                     vhd_read(parent, offset + done, buffer + done, piece) != (long)piece;
        } else {
            failed = source_read_exactly(disk->file, at, buffer + done, piece) != 0;
        }
        if (failed)
            return done > 0 ? (long)done : -1;
        done += piece;
    }
    return (long)done;
}

int vhd_map(void *state, uint64_t offset, byte_source **target, uint64_t *at, uint64_t *run,
            const char **reason)
{
    vhd_disk *disk = (vhd_disk *)state;
    *target = disk->file;
    if (offset >= disk->about.size) {
        *reason = "écriture au-delà de la fin du disque";
        return -1;
    }
    int where = locate(disk, offset, SECTOR, at, run, reason);
    if (where == IN_FILE)
        return 0;
    if (where == IN_PARENT)
        *reason = "secteur dans l'image parente";
    else if (where == ZEROS)
        *reason = "bloc non alloué";
    return -1;
}

void vhd_close(void *state) { close_disk((vhd_disk *)state); }

const virtual_disk_type vhd_disk_type = {vhd_read, vhd_map, 0, 0, vhd_close};

byte_source *vhd_open(byte_source *source, const char **reason)
{
    uint8_t identifiers[1][16];
    footer found;
    disk_chain *chain = chain_new();
    vhd_disk *disk = 0;
    if (chain == 0 || !file_footer(source, &found)) {
        source_close(source);
        *reason = chain == 0 ? "mémoire insuffisante" : "pied de page VHD illisible ou endommagé";
    } else {
        memcpy(identifiers[0], found.identifier, 16);
        disk = open_disk(source, chain, identifiers, reason);
    }
    chain_free(chain);
    if (disk == 0)
        return 0;
    return virtual_disk_source(&vhd_disk_type, disk, disk->file, disk->about.size, reason);
}

}  // namespace

const disk_layout vhd_layout = {"VHD", vhd_plausible, vhd_recognise, vhd_open, 0, 0};
