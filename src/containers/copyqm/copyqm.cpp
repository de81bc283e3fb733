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
// The step is linear all the same, so eight bytes are taken at a time
// through tables of a byte followed by 1 to 7 more.
uint32_t crc_tables[8][256];

uint32_t crc_update(uint32_t crc, const uint8_t *data, size_t length)
{
    if (crc_tables[0][1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i & 0x3F;
            for (int bit = 0; bit < 8; ++bit)
                c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            crc_tables[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = crc_tables[k - 1][i];
                crc_tables[k][i] = crc_tables[0][c & 0xFF] ^ (c >> 8);
            }
    }
    const uint32_t(*t)[256] = crc_tables;
    for (; length >= 8; data += 8, length -= 8) {
        uint32_t low = crc ^ (uint32_t)(data[0] | data[1] << 8 | data[2] << 16 |
                                        (uint32_t)data[3] << 24);
        crc = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^
              t[4][low >> 24] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; length > 0; ++data, --length)
        crc = crc_tables[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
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

// The image's reader: the runs, and where they are on the disk.
struct cq_reader {
    runs r;
    byte_source *source;
    uint32_t size, sectors, heads, used, cylinders, first;
    uint32_t cylinder, head;  // the next track
    uint32_t crc, stored_crc;
    int ended;                // the runs stopped short
    uint8_t data[LARGEST_SECTOR];
    // A sector of one value (most of a floppy) is taken into the CRC at
    // once: the CRC of `size` bytes of v from state x is A(x) ^ C(v), A the
    // step over `size` zero bytes (linear: one table a byte of x), C(v) the
    // CRC of the sector from zero, made once a value.
    uint32_t skip[4][256];
    int skip_made;
    uint32_t fill_crc[256];
    uint8_t fill_known[256];
};

// The step over one sector of zero bytes, as tables a byte of the state.
void make_skip(cq_reader *cq)
{
    uint32_t column[32];
    for (int bit = 0; bit < 32; ++bit)
        column[bit] = crc_update(1u << bit, cq->data, cq->size);
    for (int byte = 0; byte < 4; ++byte) {
        cq->skip[byte][0] = 0;
        for (uint32_t i = 1; i < 256; ++i) {
            uint32_t low = i & (0u - i);  // the lowest bit set
            int bit = 0;
            while ((1u << bit) != low)
                ++bit;
            cq->skip[byte][i] = cq->skip[byte][i ^ low] ^ column[8 * byte + bit];
        }
    }
    cq->skip_made = 1;
}

// The CRC taken on over the sector in cq->data, every byte `value`.
uint32_t filled_crc(cq_reader *cq, uint32_t crc, uint8_t value)
{
    if (!cq->fill_known[value]) {
        cq->fill_crc[value] = crc_update(0, cq->data, cq->size);
        cq->fill_known[value] = 1;
    }
    if (!cq->skip_made) {
        // Made over a zero sector, then the sector's bytes put back.
        memset(cq->data, 0, cq->size);
        make_skip(cq);
        memset(cq->data, value, cq->size);
    }
    return cq->skip[0][crc & 0xFF] ^ cq->skip[1][crc >> 8 & 0xFF] ^
           cq->skip[2][crc >> 16 & 0xFF] ^ cq->skip[3][crc >> 24] ^ cq->fill_crc[value];
}

// The next track: decoded from the runs, or, past the cylinders used, left
// out. The used tracks' CRC is checked after the last of them.
int next_track(void *state, sector_disk *disk)
{
    cq_reader *cq = (cq_reader *)state;
    if (cq->cylinder == cq->cylinders)
        return 0;
    uint32_t cylinder = cq->cylinder, head = cq->head;
    if (++cq->head == cq->heads) {
        cq->head = 0;
        ++cq->cylinder;
    }
    for (uint32_t s = 0; s < cq->sectors; ++s) {
        sector_kind kind = SECTOR_LEFT_OUT;
        if (cylinder < cq->used) {
            if (cq->ended)
                return 1;  // absent from here on: told as such
            if (decode(&cq->r, cq->data, cq->size) != 0) {
                char text[112];
                snprintf(text, sizeof text, "image %s au cylindre %u, tête %u, secteur %u",
                         cq->r.file.failed ? "illisible" : "tronquée", (unsigned)cylinder,
                         (unsigned)head, (unsigned)(cq->first + s));
                sector_disk_note(disk, text);
                cq->ended = 1;
                return 1;
            }
            if (memcmp(cq->data, cq->data + 1, cq->size - 1) == 0) {
                cq->crc = filled_crc(cq, cq->crc, cq->data[0]);
                kind = SECTOR_FILLED;
            } else {
                cq->crc = crc_update(cq->crc, cq->data, cq->size);
                kind = SECTOR_DATA;
            }
        }
        if (sector_disk_add(disk, cylinder, head, cq->first + s, cq->size, kind, cq->data,
                            kind == SECTOR_FILLED ? cq->data[0] : 0) != 0)
            return 0;  // refused: the disk says why
    }
    // A CRC of zero is taken for none recorded.
    if (cylinder + 1 == cq->used && head + 1 == cq->heads && cq->stored_crc != 0 &&
        cq->crc != cq->stored_crc)
        sector_disk_note(disk, "somme de contrôle des pistes incorrecte : des données de "
                               "l'image sont altérées");
    return 1;
}

void close_reader(void *state)
{
    source_close(((cq_reader *)state)->source);
    free(state);
}

const track_reader copyqm_reader = {next_track, close_reader};

byte_source *cq_open(byte_source *source, const char **reason)
{
    uint8_t h[HEADER];
    if (source_read_exactly(source, 0, h, sizeof h) != 0 || !geometry_valid(h)) {
        *reason = "en-tête CopyQM illisible ou endommagé";
        source_close(source);
        return 0;
    }
    cq_reader *cq = (cq_reader *)calloc(1, sizeof *cq);
    if (cq == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    cq->source = source;
    cq->size = le16(h + 3);
    cq->sectors = le16(h + 0x10);
    cq->heads = le16(h + 0x12);
    cq->used = h[0x5A];
    cq->cylinders = h[0x5B] > cq->used ? h[0x5B] : cq->used;
    cq->first = h[0x71] + 1u;
    cq->stored_crc = le32(h + 0x5C);
    image_reader_start(&cq->r.file, source, HEADER + le16(h + 0x6F));
    sector_disk *disk = sector_disk_new(&copyqm_reader, cq);
    if (disk == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    sector_disk_set_geometry(disk, cq->cylinders, cq->heads, cq->sectors, cq->first, cq->size);
    uint8_t sum = 0;
    for (size_t i = 0; i < HEADER; ++i)
        sum = (uint8_t)(sum + h[i]);
    if (sum != 0)
        sector_disk_note(disk, "en-tête de l'image endommagé (sa somme ne fait pas zéro)");
    return sector_disk_open(disk, reason);
}

}  // namespace

const disk_layout copyqm_layout = {
    "CopyQM", cq_plausible, cq_recognise, cq_open,
    SECTOR_DISK_REFUSAL("CopyQM"), sector_disk_damage,
};
