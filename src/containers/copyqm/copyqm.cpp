// copyqm.cpp: CopyQM (Sydex) floppy images as a disk layout.
//
// A 133-byte header whose bytes add up to zero: "CQ" 14, a DOS parameter
// block (sector size, sectors per track, heads...), the cylinders used and
// in all, a CRC of the used tracks' bytes, the comment's length and the
// first sector's ID less one; the comment; then the used cylinders' bytes,
// head after head, sector after sector, as runs: a signed 16-bit length,
// then that many bytes as they are, or (a negative length) one byte
// repeated that many times. Cylinders past the used ones are not in the
// image: CopyQM left them out as holding nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../disk.h"
#include "../sector_disk.h"

namespace {

enum { HEADER = 133, LARGEST_SECTOR = 8192 };

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

int cq_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 3 && head[0] == 'C' && head[1] == 'Q' && head[2] == 0x14;
}

// The header's geometry, as a floppy can have it.
int geometry_valid(const uint8_t *h)
{
    uint32_t size = le16(h + 3), sectors = le16(h + 0x10), heads = le16(h + 0x12);
    return size >= 128 && size <= LARGEST_SECTOR && (size & (size - 1)) == 0 && sectors >= 1 &&
           sectors <= 255 && heads >= 1 && heads <= 2;
}

// The signature and a floppy's geometry; the header's sum is checked when
// it is opened: one that fails is a damaged CopyQM image, told so, not a
// plain file.
int cq_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t h[HEADER];
    return source_read_exactly(source, 0, h, sizeof h) == 0 && geometry_valid(h);
}

// CopyQM's CRC: the reflected CRC-32 table, but indexed by six bits only.
uint32_t crc_table[256];

uint32_t crc_update(uint32_t crc, const uint8_t *data, size_t length)
{
    if (crc_table[1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            crc_table[i] = c;
        }
    }
    for (size_t i = 0; i < length; ++i)
        crc = crc_table[(crc ^ data[i]) & 0x3F] ^ (crc >> 8);
    return crc;
}

// The runs, decoded forward.
struct runs {
    image_reader file;
    uint32_t left;     // bytes of the current run still to give
    int repeated;      // the run repeats `value`
    uint8_t value;
};

// Fills `out` with the next `length` decoded bytes: 0, or -1 when the
// image ends first.
int decode(runs *r, uint8_t *out, size_t length)
{
    while (length > 0) {
        if (r->left == 0) {
            uint8_t word[2];
            if (image_reader_take(&r->file, word, 2) != 0)
                return -1;
            int16_t run = (int16_t)(word[0] | word[1] << 8);
            r->repeated = run < 0;
            r->left = run < 0 ? (uint32_t)(-(int32_t)run) : (uint32_t)run;
            if (r->repeated && image_reader_take(&r->file, &r->value, 1) != 0)
                return -1;
            continue;
        }
        size_t piece = r->left < length ? r->left : length;
        if (r->repeated)
            memset(out, r->value, piece);
        else if (image_reader_take(&r->file, out, piece) != 0)
            return -1;
        r->left -= (uint32_t)piece;
        out += piece;
        length -= piece;
    }
    return 0;
}

byte_source *cq_open(byte_source *source, const char **reason)
{
    uint8_t h[HEADER];
    if (source_read_exactly(source, 0, h, sizeof h) != 0 || !geometry_valid(h)) {
        *reason = "en-tête CopyQM illisible ou endommagé";
        source_close(source);
        return 0;
    }
    uint32_t size = le16(h + 3), sectors = le16(h + 0x10), heads = le16(h + 0x12);
    uint32_t used = h[0x5A], cylinders = h[0x5B] > used ? h[0x5B] : used;
    uint32_t first = h[0x71] + 1u;
    if ((uint64_t)cylinders * heads * sectors * size > SECTOR_DISK_LIMIT) {
        *reason = "image endommagée : elle décrit un disque de plus de 2,88 Mo";
        source_close(source);
        return 0;
    }
    sector_disk *disk = sector_disk_new("CopyQM");
    runs *r = (runs *)calloc(1, sizeof *r);
    if (disk == 0 || r == 0) {
        sector_disk_free(disk);
        free(r);
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    sector_disk_set_geometry(disk, cylinders, heads, sectors, first, size);
    uint8_t sum = 0;
    for (size_t i = 0; i < HEADER; ++i)
        sum = (uint8_t)(sum + h[i]);
    if (sum != 0)
        sector_disk_note(disk, "en-tête de l'image endommagé (sa somme ne fait pas zéro)");
    image_reader_start(&r->file, source, HEADER + le16(h + 0x6F));
    uint8_t data[LARGEST_SECTOR];
    uint32_t crc = 0;
    int ended = 0;
    for (uint32_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        for (uint32_t head = 0; head < heads; ++head) {
            for (uint32_t s = 0; s < sectors; ++s) {
                sector_kind kind = SECTOR_LEFT_OUT;
                if (cylinder < used && !ended) {
                    if (decode(r, data, size) != 0) {
                        char text[112];
                        snprintf(text, sizeof text,
                                 "image %s au cylindre %u, tête %u, secteur %u",
                                 r->file.failed ? "illisible" : "tronquée", (unsigned)cylinder,
                                 (unsigned)head, (unsigned)(first + s));
                        sector_disk_note(disk, text);
                        ended = 1;
                        continue;  // absent from here on: told as such
                    }
                    crc = crc_update(crc, data, size);
                    kind = SECTOR_DATA;
                } else if (cylinder < used) {
                    continue;
                }
                if (sector_disk_add(disk, cylinder, head, first + s, size, kind, data, 0) != 0)
                    break;  // refused: sector_disk_finish says why
            }
        }
    }
    // A CRC of zero is taken for none recorded.
    if (!ended && le32(h + 0x5C) != 0 && crc != le32(h + 0x5C))
        sector_disk_note(disk, "somme de contrôle des pistes incorrecte : des données de "
                               "l'image sont altérées");
    free(r);
    source_close(source);
    return sector_disk_finish(disk, reason);
}

}  // namespace

const disk_layout copyqm_layout = {
    "CopyQM", cq_plausible, cq_recognise, cq_open,
    SECTOR_DISK_REFUSAL("CopyQM"), sector_disk_damage,
};
