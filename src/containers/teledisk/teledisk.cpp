// teledisk.cpp: Teledisk (.TD0) floppy images as a disk layout.
//
// A 12-byte header ("TD", or "td" when everything after it is compressed
// with LZSS-Huffman, see lzss_huffman.h), checked by its CRC; then, in the
// stream that follows, an optional comment, and for each track a 4-byte
// header (its sector count, physical cylinder and head) and its sectors:
// a 6-byte header (the ID's cylinder, head and number, the size code,
// flags, the low byte of the data's CRC) and, unless the flags say there is
// none, a data block stored raw, as a repeated 2-byte pattern, or run-length
// coded. A sector count of 255 ends the image. Every CRC is the 16-bit one
// of polynomial A097 from 0.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../disk.h"
#include "../sector_disk.h"
#include "lzss_huffman.h"

namespace {

enum {
    HEADER = 12,
    COMMENT_HEADER = 10,
    TRACK_HEADER = 4,
    SECTOR_HEADER = 6,
    END_OF_TRACKS = 0xFF,
    HAS_COMMENT = 0x80,
    CRC_ERROR = 0x02,
    LEFT_OUT = 0x10,       // not imaged: unallocated by DOS's table
    NO_DATA = 0x20,        // an ID field without data
    LARGEST_SECTOR = 8192,
    TRACK_LIMIT = 4 * 256, // more tracks than a floppy has heads and cylinders, twice
    // More than the stream of any floppy: a 2.88 MB disk's sectors raw,
    // with their headers, several times over.
    STREAM_LIMIT = 16 * 1024 * 1024,
};

// The CRC's table for one byte, and for a byte followed by 1 to 7 more:
// eight bytes are taken at a time.
uint16_t crc_tables[8][256];

uint16_t crc16(const uint8_t *data, size_t length, uint16_t crc = 0)
{
    if (crc_tables[0][1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            for (int bit = 0; bit < 8; ++bit)
                c = c & 0x8000 ? (c << 1) ^ 0xA097 : c << 1;
            crc_tables[0][i] = (uint16_t)c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) {
                uint16_t c = crc_tables[k - 1][i];
                crc_tables[k][i] = (uint16_t)(c << 8 ^ crc_tables[0][c >> 8]);
            }
    }
    const uint16_t(*t)[256] = crc_tables;
    for (; length >= 8; data += 8, length -= 8)
        crc = (uint16_t)(t[7][(crc >> 8 ^ data[0]) & 0xFF] ^ t[6][(crc ^ data[1]) & 0xFF] ^
                         t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^ t[2][data[5]] ^
                         t[1][data[6]] ^ t[0][data[7]]);
    for (; length > 0; ++data, --length)
        crc = (uint16_t)(crc << 8 ^ t[0][(crc >> 8 ^ *data) & 0xFF]);
    return crc;
}

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

int td_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= HEADER &&
           ((head[0] == 'T' && head[1] == 'D') || (head[0] == 't' && head[1] == 'd'));
}

// The header's fields within what Teledisk writes: a version 1.0 to 2.15
// (a nibble each), a data rate of 250, 300 or 500 kbps (bit 7: single
// density), a single, double or even-only stepping (bit 7: a comment). Its
// CRC is checked when it is opened: a header that fails it is a damaged
// Teledisk image, told so, not a plain file.
int td_recognise(byte_source *, const uint8_t *head, size_t length)
{
    return length >= HEADER && head[4] >= 0x10 && head[4] <= 0x2F && (head[5] & 0x7F) <= 2 &&
           (head[7] & 0x7F) <= 2;
}

// The stream after the header: the file's bytes, or their decompression.
struct td_stream {
    image_reader file;
    lzss_huffman *decoder;  // null for "TD"
    image_reader decoded;
    uint64_t taken;         // bytes of the stream taken so far
    // The CRC of a sector of one value, by value, for sectors of
    // `fill_size` bytes: most of a floppy is free space of one value.
    uint16_t fill_crc[256];
    uint8_t fill_known[256];
    uint32_t fill_size;
    // The stored block's CRC matched where the decoded data's did not: an
    // image's sectors have their CRC one way, which is tried first.
    int block_crc_first;
};

// The CRC of a sector's decoded bytes; *filled 1 when they are all one value.
uint16_t data_crc(td_stream *stream, const uint8_t *sector, uint32_t size, int *filled)
{
    *filled = memcmp(sector, sector + 1, size - 1) == 0;
    if (!*filled)
        return crc16(sector, size);
    if (size != stream->fill_size) {
        memset(stream->fill_known, 0, sizeof stream->fill_known);
        stream->fill_size = size;
    }
    uint8_t value = sector[0];
    if (!stream->fill_known[value]) {
        stream->fill_crc[value] = crc16(sector, size);
        stream->fill_known[value] = 1;
    }
    return stream->fill_crc[value];
}

long file_bytes(void *context, uint8_t *buffer, size_t length)
{
    return image_reader_read((image_reader *)context, buffer, length);
}

long decoded_bytes(void *context, uint8_t *buffer, size_t length)
{
    return lzss_huffman_read((lzss_huffman *)context, buffer, length);
}

// The reader of the stream after the header.
image_reader *stream_of(td_stream *stream)
{
    return stream->decoder ? &stream->decoded : &stream->file;
}

// 0 when `length` bytes were taken, -1 when the stream ends first (or
// runs past what any floppy's holds: a hostile stream decompresses without
// end).
int take(td_stream *stream, uint8_t *out, size_t length)
{
    stream->taken += length;
    if (stream->taken > STREAM_LIMIT)
        return -1;
    return image_reader_take(stream_of(stream), out, length);
}

// Why the stream stopped short.
const char *stop_reason(td_stream *stream)
{
    if (stream->taken > STREAM_LIMIT)
        return "image endommagée : plus de données qu'une disquette n'en tient";
    return stream_of(stream)->failed ? "image illisible" : "image tronquée";
}

// `piece` bytes written `count` times from `out` on: the first copy, then
// what is written doubled, so that a sector of one pattern costs a few
// copies rather than one a repetition.
void repeat(uint8_t *out, const uint8_t *pattern, uint32_t piece, uint32_t count)
{
    uint32_t total = piece * count;
    if (total == 0)
        return;
    memcpy(out, pattern, piece);
    for (uint32_t filled = piece; filled < total;) {
        uint32_t more = filled < total - filled ? filled : total - filled;
        memcpy(out + filled, out, more);
        filled += more;
    }
}

// Decodes a data block of `length` bytes into the `size` bytes of a
// sector: 0, or -1 when it does not make exactly one sector.
int decode_block(const uint8_t *block, uint32_t length, uint8_t encoding, uint8_t *sector,
                 uint32_t size)
{
    uint32_t done = 0, at = 0;
    if (encoding == 0) {
        if (length < size)
            return -1;
        memcpy(sector, block, size);
        return 0;
    }
    while (done < size) {
        if (encoding == 1) {  // a count, then the 2-byte pattern repeated that many times
            if (length - at < 4)
                return -1;
            uint32_t count = le16(block + at);
            if (count > (size - done) / 2)
                return -1;
            repeat(sector + done, block + at + 2, 2, count);
            done += 2 * count;
            at += 4;
        } else if (encoding == 2) {
            if (length - at < 2)
                return -1;
            uint32_t kind = block[at], count = block[at + 1];
            at += 2;
            if (kind == 0) {  // `count` bytes as they are
                if (length - at < count || count > size - done)
                    return -1;
                memcpy(sector + done, block + at, count);
                done += count;
                at += count;
            } else {  // 2 * kind bytes, repeated `count` times
                uint32_t piece = 2 * kind;
                if (length - at < piece || (uint64_t)piece * count > size - done)
                    return -1;
                repeat(sector + done, block + at, piece, count);
                done += piece * count;
                at += piece;
            }
        } else {
            return -1;
        }
    }
    return 0;
}

// 1 when the sector's CRC is the one over its headers and stored block.
int block_crc_matches(const uint8_t *h, const uint8_t *data_header, const uint8_t *block,
                      uint32_t length, uint8_t crc)
{
    return (crc16(block, length, crc16(data_header, 3, crc16(h, 5))) & 0xFF) == crc;
}

void note_track(sector_disk *disk, const char *what, uint32_t cylinder, uint32_t head)
{
    char text[192];
    snprintf(text, sizeof text,
             "%s (piste du cylindre %u, tête %u) : la suite de l'image n'est pas lue", what,
             (unsigned)cylinder, (unsigned)head);
    sector_disk_note(disk, text);
}

// One sector of the track (`cylinder`, `head`): 1 when read, -1 when the
// image stops being readable (noted) or is refused.
int read_sector(td_stream *stream, sector_disk *disk, uint32_t cylinder, uint32_t head,
                uint8_t *block, uint8_t *sector)
{
    uint8_t h[SECTOR_HEADER];
    if (take(stream, h, sizeof h) != 0) {
        note_track(disk, stop_reason(stream), cylinder, head);
        return -1;
    }
    uint32_t size = h[3] <= 6 ? 128u << h[3] : 0;
    uint8_t flags = h[4];
    sector_kind kind = SECTOR_UNREADABLE;
    int filled = 0;  // the data known to be all one value
    if (flags & (LEFT_OUT | NO_DATA)) {
        kind = flags & LEFT_OUT ? SECTOR_LEFT_OUT : SECTOR_UNREADABLE;
    } else {
        uint8_t data_header[3];
        if (take(stream, data_header, sizeof data_header) != 0) {
            note_track(disk, stop_reason(stream), cylinder, head);
            return -1;
        }
        uint32_t length = le16(data_header);  // the encoding's byte included
        if (length == 0 || take(stream, block, length - 1) != 0) {
            note_track(disk, length == 0 ? "bloc de données invalide" : stop_reason(stream),
                       cylinder, head);
            return -1;
        }
        if (size == 0)
            return 1;  // a size no floppy controller writes: an extra sector, skipped
        // The CRC is the decoded data's; some describe it over the headers
        // and the stored block: either is taken.
        uint8_t crc = h[5];
        int sound = decode_block(block, length - 1, data_header[2], sector, size) == 0;
        if (sound) {
            int first = stream->block_crc_first
                            ? block_crc_matches(h, data_header, block, length - 1, crc)
                            : (data_crc(stream, sector, size, &filled) & 0xFF) == crc;
            if (!first) {
                sound = stream->block_crc_first
                            ? (data_crc(stream, sector, size, &filled) & 0xFF) == crc
                            : block_crc_matches(h, data_header, block, length - 1, crc);
                if (sound)
                    stream->block_crc_first = !stream->block_crc_first;
            }
        }
        if (!sound)
            kind = SECTOR_CORRUPT;
        else
            kind = flags & CRC_ERROR ? SECTOR_DATA_ERROR : SECTOR_DATA;
    }
    if (size == 0)
        return 1;
    if (kind == SECTOR_DATA && filled)
        kind = SECTOR_FILLED;  // its value is sector[0]
    return sector_disk_add(disk, cylinder, head, h[2], size, kind, sector,
                           kind == SECTOR_FILLED ? sector[0] : 0) == 0
               ? 1
               : -1;
}

// The comment block, checked and passed over: 0, or -1 when the stream ends.
int skip_comment(td_stream *stream, sector_disk *disk, uint8_t *block)
{
    uint8_t h[COMMENT_HEADER];
    if (take(stream, h, sizeof h) != 0)
        return -1;
    uint32_t length = le16(h + 2);
    if (take(stream, block, length) != 0)
        return -1;
    if (crc16(block, length, crc16(h + 2, COMMENT_HEADER - 2)) != le16(h))
        sector_disk_note(disk, "commentaire de l'image endommagé");
    return 0;
}

// The image's reader: the stream, and what one track's sectors need.
struct td_reader {
    td_stream stream;
    byte_source *source;
    uint32_t tracks;
    int ended;
    // Last, left as they come: each is written before it is read, and most
    // of the block's 64 KiB never is (zeroing them would touch every page).
    uint8_t block[65536];
    uint8_t sector[LARGEST_SECTOR];
};

int next_track(void *state, sector_disk *disk)
{
    td_reader *td = (td_reader *)state;
    td_stream *stream = &td->stream;
    uint8_t h[TRACK_HEADER];
    if (td->ended)
        return 0;
    if (take(stream, h, 1) != 0 ||
        (h[0] != END_OF_TRACKS && take(stream, h + 1, TRACK_HEADER - 1) != 0)) {
        char text[112];
        snprintf(text, sizeof text, "%s : la fin de ses pistes manque", stop_reason(stream));
        sector_disk_note(disk, text);
        return 0;
    }
    if (h[0] == END_OF_TRACKS)
        return 0;
    uint32_t cylinder = h[1], head = h[2] & 1;
    if ((crc16(h, 3) & 0xFF) != h[3]) {
        note_track(disk, "en-tête de piste endommagé", cylinder, head);
        return 0;
    }
    if (td->tracks++ == TRACK_LIMIT) {
        note_track(disk, "plus de pistes qu'une disquette", cylinder, head);
        return 0;
    }
    for (uint32_t i = 0; i < h[0]; ++i)
        if (read_sector(stream, disk, cylinder, head, td->block, td->sector) != 1)
            return 0;
    return 1;
}

void close_reader(void *state)
{
    td_reader *td = (td_reader *)state;
    free(td->stream.decoder);
    source_close(td->source);
    free(td);
}

const track_reader teledisk_reader = {next_track, close_reader};

byte_source *td_open(byte_source *source, const char **reason)
{
    uint8_t header[HEADER];
    if (source_read_exactly(source, 0, header, sizeof header) != 0) {
        *reason = "en-tête Teledisk illisible";
        source_close(source);
        return 0;
    }
    if (header[2] != 0) {
        // Only the first volume holds the image's start; the others cannot
        // be read alone.
        static char text[96];
        snprintf(text, sizeof text,
                 "format non lu (Teledisk : volume %u d'une image en plusieurs fichiers)",
                 (unsigned)header[2] + 1);
        *reason = text;
        source_close(source);
        return 0;
    }
    td_reader *td = (td_reader *)malloc(sizeof *td);
    if (td != 0)
        memset(td, 0, offsetof(td_reader, block));
    int advanced = header[0] == 't';
    if (td != 0 && advanced)
        td->stream.decoder = (lzss_huffman *)malloc(sizeof *td->stream.decoder);
    if (td == 0 || (advanced && td->stream.decoder == 0)) {
        free(td);
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    td->source = source;
    td_stream *stream = &td->stream;
    image_reader_start(&stream->file, source, HEADER);
    if (advanced) {
        lzss_huffman_start(stream->decoder, file_bytes, &stream->file);
        image_reader_start_fill(&stream->decoded, decoded_bytes, stream->decoder);
    }
    sector_disk *disk = sector_disk_new(&teledisk_reader, td);
    if (disk == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    if (crc16(header, 10) != le16(header + 10))
        sector_disk_note(disk, "en-tête de l'image endommagé (son CRC ne correspond pas)");
    if ((header[7] & HAS_COMMENT) && skip_comment(stream, disk, td->block) != 0) {
        char text[112];
        snprintf(text, sizeof text, "%s dans son commentaire", stop_reason(stream));
        sector_disk_note(disk, text);
        td->ended = 1;
    }
    return sector_disk_open(disk, reason);
}

}  // namespace

const disk_layout teledisk_layout = {
    "Teledisk", td_plausible, td_recognise, td_open,
    SECTOR_DISK_REFUSAL("Teledisk"), sector_disk_damage,
};
