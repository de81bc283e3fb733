// floppy_floor.cpp: the least a scan of floppy preservation images must do:
// for each image (IMD, Teledisk normal or advanced, CopyQM), find and decode
// only the sectors that the walk needs (the boot sector, the FAT, the
// directories, and each file's first 32 bytes and the block they point at),
// decoding a sequential format (Teledisk's advanced compression, CopyQM's
// runs) only as far as the last of them; count the files and the test
// modules. It trusts the images (1.44 MB floppies: 18 sectors a track, two
// heads); brasquel is measured against it.
// Usage: floppy_floor IMAGE...   (prints "IMAGE: FILES MODULES" for each)
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../src/containers/teledisk/lzss_huffman.h"

namespace {

enum { SECTOR = 512, SLOTS = 80 * 2 * 36, LOOKAHEAD = 64 };

// Where each 512-byte sector of the disk is: its bytes, a fill value, or
// (Teledisk) a coded block decoded when asked.
struct slot {
    const uint8_t *data;  // null: not found yet
    uint8_t encoding;     // 0 raw, 1 pattern, 2 runs, 3 filled
    uint16_t length;
    uint8_t fill;
};

uint8_t *file;
size_t file_size;
slot slots[SLOTS];
uint32_t spt = 18, heads = 2;
uint8_t scratch[SECTOR];

// The sequential formats, read on as far as asked.
enum kind { IMD, TD0, TD0_ADVANCED, CQM } format;
size_t parsed;           // how far the track records have been read
uint8_t *stream;         // Teledisk advanced: the stream decoded so far
size_t stream_length, stream_capacity;
lzss_huffman decoder;
size_t given;            // of the file, to the decoder
uint8_t *cqm_raw;        // CopyQM: the disk decoded so far
size_t cqm_length;
int16_t cqm_run;
uint8_t cqm_value;
int cqm_repeat;
uint32_t cqm_left;

uint32_t le16(const uint8_t *p) { return p[0] | p[1] << 8u; }

long from_file(void *, uint8_t *buffer, size_t length)
{
    size_t n = file_size - given < length ? file_size - given : length;
    memcpy(buffer, file + given, n);
    given += n;
    return (long)n;
}

// Teledisk advanced: decodes the stream up to `end` bytes.
const uint8_t *stream_to(size_t end)
{
    while (stream_length < end) {
        if (stream_length + 65536 > stream_capacity) {
            stream_capacity = stream_capacity ? stream_capacity * 2 : 1 << 20;
            stream = (uint8_t *)realloc(stream, stream_capacity);
        }
        long got = lzss_huffman_read(&decoder, stream + stream_length, 65536);
        if (got <= 0)
            return 0;
        stream_length += (size_t)got;
    }
    return stream;
}

// The bytes of the track records, `length` of them from `at`.
const uint8_t *records(size_t at, size_t length)
{
    if (format == TD0_ADVANCED) {
        const uint8_t *s = stream_to(at + length);
        return s ? s + at : 0;
    }
    return at + length <= file_size ? file + at : 0;
}

void place(uint32_t cylinder, uint32_t head, uint32_t id, const slot &s)
{
    uint32_t index = (cylinder * heads + head) * spt + id - 1;
    if (index < SLOTS && id >= 1 && id <= spt && slots[index].data == 0)
        slots[index] = s;
}

// Reads one more track record; 0 at the end.
int next_track()
{
    if (format == IMD) {
        const uint8_t *h = records(parsed, 5);
        if (h == 0)
            return 0;
        uint32_t count = h[3], size = 128u << h[4];
        const uint8_t *ids = file + parsed + 5;
        size_t at = parsed + 5 + count * ((h[2] & 0x80 ? 2 : 1) + (h[2] & 0x40 ? 1 : 0));
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t type = file[at++];
            if (type % 2 == 1) {
                place(h[1], h[2] & 1, ids[i], slot{file + at, 0, (uint16_t)size, 0});
                at += size;
            } else if (type != 0) {
                place(h[1], h[2] & 1, ids[i], slot{file + at, 3, 0, file[at]});
                at += 1;
            }
        }
        parsed = at;
        return 1;
    }
    const uint8_t *h = records(parsed, 4);
    if (h == 0 || h[0] == 0xFF)
        return 0;
    uint32_t count = h[0], cylinder = h[1], head = h[2] & 1;
    size_t at = parsed + 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *s = records(at, 6);
        uint8_t id = s[2], flags = s[4];
        at += 6;
        if (flags & 0x30)
            continue;
        const uint8_t *d = records(at, 3);
        uint32_t length = le16(d);
        uint8_t encoding = d[2];
        if (records(at + 3, length - 1) == 0)
            return 0;
        // The stream may move as it grows: the block is kept by its offset.
        place(cylinder, head, id,
              slot{(const uint8_t *)(uintptr_t)(at + 3), encoding, (uint16_t)(length - 1), 0});
        at += 2 + length;
    }
    parsed = at;
    return 1;
}

// CopyQM: decodes the runs up to `end` bytes of the disk.
void cqm_to(size_t end)
{
    while (cqm_length < end && parsed < file_size) {
        if (cqm_left == 0) {
            cqm_run = (int16_t)le16(file + parsed);
            parsed += 2;
            cqm_repeat = cqm_run < 0;
            cqm_left = cqm_repeat ? -cqm_run : cqm_run;
            if (cqm_repeat)
                cqm_value = file[parsed++];
            continue;
        }
        size_t piece = end - cqm_length < cqm_left ? end - cqm_length : cqm_left;
        if (cqm_repeat)
            memset(cqm_raw + cqm_length, cqm_value, piece);
        else
            memcpy(cqm_raw + cqm_length, file + parsed, piece), parsed += piece;
        cqm_length += piece;
        cqm_left -= (uint32_t)piece;
    }
}

// The disk's sector `index`, decoded.
const uint8_t *sector(uint32_t index)
{
    if (format == CQM) {
        cqm_to((size_t)(index + 1) * SECTOR);
        return cqm_raw + (size_t)index * SECTOR;
    }
    while (slots[index].data == 0 && next_track())
        ;
    const slot &s = slots[index];
    const uint8_t *data = s.data;
    if (format != IMD)
        data = (format == TD0_ADVANCED ? stream : file) + (uintptr_t)s.data;
    if (s.encoding == 0)
        return data;
    if (s.encoding == 3) {
        memset(scratch, s.fill, SECTOR);
        return scratch;
    }
    size_t done = 0, at = 0;
    while (done < SECTOR) {
        if (s.encoding == 1) {
            for (uint32_t n = le16(data + at); n > 0; --n, done += 2)
                memcpy(scratch + done, data + at + 2, 2);
            at += 4;
        } else if (data[at] == 0) {
            memcpy(scratch + done, data + at + 2, data[at + 1]);
            done += data[at + 1];
            at += 2 + data[at + 1];
        } else {
            uint32_t piece = 2u * data[at];
            for (uint32_t n = data[at + 1]; n > 0; --n, done += piece)
                memcpy(scratch + done, data + at + 2, piece);
            at += 2 + piece;
        }
    }
    return scratch;
}

// ---- The FAT walk and the probe --------------------------------------------

uint8_t fat_table[9 * SECTOR];
uint32_t per_cluster, data_sector;
long files, modules;

uint32_t next_cluster(uint32_t c)
{
    uint32_t word = fat_table[c + c / 2] | fat_table[c + c / 2 + 1] << 8;
    return c & 1 ? word >> 4 : word & 0xFFF;
}

// `length` bytes of the file whose chain starts at `first`, from `offset`.
void read_file(uint32_t first, uint32_t offset, uint8_t *out, uint32_t length)
{
    uint32_t cluster_bytes = per_cluster * SECTOR, c = first;
    for (uint32_t skip = offset / cluster_bytes; skip > 0 && c >= 2 && c < 0xFF8; --skip)
        c = next_cluster(c);
    uint32_t at = offset % cluster_bytes;
    while (length > 0 && c >= 2 && c < 0xFF8) {
        const uint8_t *s = sector(data_sector + (c - 2) * per_cluster + at / SECTOR);
        uint32_t piece = SECTOR - at % SECTOR < length ? SECTOR - at % SECTOR : length;
        memcpy(out, s + at % SECTOR, piece);
        out += piece;
        length -= piece;
        at += piece;
        if (at == cluster_bytes)
            c = next_cluster(c), at = 0;
    }
}

void probe(const uint8_t *entry)
{
    uint32_t first = le16(entry + 26), size = le16(entry + 28) | le16(entry + 30) << 16;
    ++files;
    if (size < 32)
        return;
    uint8_t head[32];
    read_file(first, 0, head, 32);
    uint32_t address = le16(head + 2);
    if (address < 0x100 || address > 0x80FF || address - 256 + 12 > size)
        return;
    uint8_t block[4];
    read_file(first, address - 256, block, 4);
    if (block[0] == 0x63 && block[1] == 0x19 && block[2] == 0x14 && block[3] == 0xD3)
        ++modules;
}

void walk(uint32_t first_sector, uint32_t sectors, uint32_t cluster)
{
    for (uint32_t n = 0;; ++n) {
        uint32_t index;
        if (cluster == 0) {
            if (n == sectors)
                return;
            index = first_sector + n;
        } else {
            if (n == per_cluster) {
                cluster = next_cluster(cluster);
                n = 0;
                if (cluster < 2 || cluster >= 0xFF8)
                    return;
            }
            index = data_sector + (cluster - 2) * per_cluster + n;
        }
        uint8_t directory[SECTOR];
        memcpy(directory, sector(index), SECTOR);
        for (uint32_t at = 0; at < SECTOR; at += 32) {
            const uint8_t *e = directory + at;
            if (e[0] == 0)
                return;
            if (e[0] == 0xE5 || (e[11] & 0x08) || e[0] == '.')
                continue;
            if (e[11] & 0x10)
                walk(0, 0, le16(e + 26));
            else
                probe(e);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        int descriptor = open(argv[i], O_RDONLY);
        struct stat st;
        if (descriptor < 0 || fstat(descriptor, &st) != 0)
            return 2;
        file_size = (size_t)st.st_size;
        file = (uint8_t *)malloc(file_size);
        if (read(descriptor, file, file_size) != (ssize_t)file_size)
            return 2;
        close(descriptor);
        memset(slots, 0, sizeof slots);
        stream_length = 0;
        if (memcmp(file, "IMD ", 4) == 0) {
            format = IMD;
            parsed = (size_t)((uint8_t *)memchr(file, 0x1A, file_size) - file) + 1;
        } else if (memcmp(file, "TD", 2) == 0 || memcmp(file, "td", 2) == 0) {
            format = file[0] == 't' ? TD0_ADVANCED : TD0;
            given = 12;
            if (format == TD0_ADVANCED)
                lzss_huffman_start(&decoder, from_file, 0);
            parsed = format == TD0_ADVANCED ? 0 : 12;
            const uint8_t *comment = file[7] & 0x80 ? records(parsed, 10) : 0;
            if (comment)
                parsed += 10 + le16(comment + 2);
        } else {
            format = CQM;
            spt = le16(file + 0x10);
            heads = le16(file + 0x12);
            parsed = 133 + le16(file + 0x6F);
            cqm_raw = (uint8_t *)malloc((size_t)file[0x5B] * heads * spt * SECTOR);
            cqm_length = cqm_left = 0;
        }
        const uint8_t *boot = sector(0);
        spt = le16(boot + 24);
        heads = le16(boot + 26);
        per_cluster = boot[13];
        uint32_t reserved = le16(boot + 14), fats = boot[16], roots = le16(boot + 17);
        uint32_t fat_sectors = le16(boot + 22);
        for (uint32_t s = 0; s < fat_sectors && s < 9; ++s)
            memcpy(fat_table + s * SECTOR, sector(reserved + s), SECTOR);
        uint32_t root_sector = reserved + fats * fat_sectors, root_sectors = roots * 32 / SECTOR;
        data_sector = root_sector + root_sectors;
        files = modules = 0;
        walk(root_sector, root_sectors, 0);
        printf("%s: %ld %ld\n", argv[i], files, modules);
        free(file);
        if (format == CQM)
            free(cqm_raw);
    }
    free(stream);
    return 0;
}
