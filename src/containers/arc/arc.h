// arc.h: ARC archives (and PAK's ARC-compatible ones): recognition, the
// members one after the other, and each member's bytes as a stream decoded
// a piece at a time.
//
// An archive is a sequence of members, each a header and its data, ended
// by the two bytes 0x1A 0x00. A header, numbers little-endian:
//    0  1  0x1A
//    1  1  method (0: the end of the archive)
//    2 13  name, zero-ended (DOS 8.3, code page 437)
//   15  4  compressed size (the data that follows the header)
//   19  2  DOS date           21  2  DOS time
//   23  2  CRC-16 of the original bytes (polynomial 0xA001, reflected, from 0)
//   25  4  original size; absent for method 1, whose header is 25 bytes
// Methods: 1 and 2 stored; 3 packed (runs: a byte, 0x90, a count N repeats
// it to N in all; 0x90 0x00 is the byte 0x90); 4 squeezed (packed, then
// Huffman-coded); 5 to 7 crunched with the 12-bit LZW of ARC 4 whose codes
// are places in a hashed table (5 not packed, 6 packed, 7 packed with
// another hash); 8 crunched (packed, then LZW of 9 to 12 bits with
// clearing); 9 squashed (LZW of 9 to 13 bits, not packed); 10 and 11 PAK's
// crushed and distilled, recognised but not decoded.
#ifndef BRASQUEL_ARC_H
#define BRASQUEL_ARC_H

#include <stddef.h>
#include <stdint.h>

#include "containers/byte_reader.h"

enum ArcStatus {
    ARC_OK = 0,
    ARC_ERROR_READ,       // the source could not be read
    ARC_ERROR_HEADER,     // a header is damaged (no 0x1A, an unknown method, a bad name)
    ARC_ERROR_TRUNCATED,  // a member runs past the end of the source
    ARC_ERROR_METHOD,     // a method that is not decoded (10, 11)
    ARC_ERROR_DATA,       // damaged compressed data
    ARC_ERROR_CRC         // the decoded bytes do not match the stored CRC
};

// A short French reason for the error stream.
const char *arc_status_text(int status);

enum {
    ARC_HEADER_SIZE = 29,      // 25 for method 1
    ARC_RECOGNISE_BYTES = 29,  // what arc_recognise needs (fewer for a shorter file)
    ARC_NAME_FIELD = 13
};

// 1 when HEAD (LENGTH bytes of a file of SIZE bytes) starts with an ARC
// header: 0x1A, a method 1 to 11, a name of 1 to 12 printable bytes ended
// by a zero, a compressed size that fits in the file (equal to the original
// size when stored), and the next header's 0x1A where HEAD reaches it.
int arc_recognise(const uint8_t *head, size_t length, uint64_t size);

struct ArcMember {
    char name[ARC_NAME_FIELD];  // as stored (code page 437), zero-ended
    size_t name_length;
    uint8_t method;
    uint16_t dos_date, dos_time, crc16;
    uint32_t compressed_size, original_size;
    uint64_t header_offset, data_offset;
    int status;                 // ARC_OK when arc_stream_open can read it
};

// 1 when HEAD (LENGTH bytes) begins the way an ARC header does, 0x1A, a
// method that is not the end's, and a name as arc_recognise wants it,
// whatever else its header holds: an archive whose first header may be
// damaged.
int arc_looks_like(const uint8_t *head, size_t length);

struct ArcArchive {
    const ByteSource *source;
    uint64_t next;  // the next header
    int finished;
    uint64_t damage_at;  // where arc_next met damage last
    int partial;         // that damage: the member filled, its data cut by the end
    const char *fault;   // what was wrong with a damaged header, or null
    uint64_t budget;     // what arc_resume may still spend on false marks
    int exhausted;       // arc_resume ran out of it
};

// ARC_OK when SOURCE starts with an ARC header (as arc_recognise), else
// ARC_ERROR_HEADER or ARC_ERROR_READ.
int arc_open(ArcArchive *archive, const ByteSource *source);

// For SOURCE that arc_open refused but whose start arc_looks_like: 1 when
// it is an ARC archive all the same, a sound header lying further on, or
// its first header or member cut short by the end; ARCHIVE is then read
// from its start by arc_next, which meets the damage first. 0 otherwise.
int arc_open_damaged(ArcArchive *archive, const ByteSource *source);

// The next member: 1 and MEMBER filled, 0 at the end of the archive (its
// end marker, or the end of the source just after a member), -1 with
// *STATUS set when the archive is damaged at archive->damage_at (no member
// follows then, unless arc_resume finds one). With archive->partial set,
// MEMBER holds a member whose header is whole and whose data the end of
// the source cuts (ARC_ERROR_TRUNCATED): its stream fails where they stop.
int arc_next(ArcArchive *archive, ArcMember *member, int *status);

// After damage: looks from FROM on for the next header found by its mark
// whose fields hold, whose data end where another mark or the source's end
// is, and makes it arc_next's next. Its offset, or UINT64_MAX when there is
// none (archive->exhausted when the search gave up on too many false marks).
uint64_t arc_resume(ArcArchive *archive, uint64_t from);

enum { ARC_LZW_CODES = 8192, ARC_STACK = ARC_LZW_CODES + 1 };

// One member's decoded bytes. About 40 KiB, all inside the struct.
struct ArcStream {
    SourceReader input;
    uint8_t method;
    int status;         // ARC_OK, or the error that ended the stream
    uint32_t left;      // original bytes not yet produced
    uint16_t crc, expected_crc;
    int crc_checked;
    // Runs (methods 3, 4, 8): the last byte and the copies still owed.
    int last;
    uint32_t repeat;
    // Squeezing: the tree's nodes, children >= 0 nodes, < 0 leaves -(v+1).
    int node_count;
    int16_t nodes[256][2];
    // By the next 8 bits, the first one lowest: 0x8000 | depth << 9 | value
    // for the leaf the walk from the root reaches in `depth` of them, else
    // the node it reaches after all 8.
    uint16_t squeeze_table[256];
    uint64_t bit_hold;  // the next bits of the input, the first one lowest
    uint32_t bit_count;
    // LZW (methods 8, 9): the group of codes being read, as in compress(1).
    int code_bits, max_bits, clear_pending, started;
    uint32_t max_code, free_code, old_code, final_byte;
    uint8_t group[16];
    uint32_t group_used, group_bits;
    uint16_t prefix[ARC_LZW_CODES];
    uint8_t suffix[ARC_LZW_CODES];
    // The string being delivered: stack[stack_at] to the stack's end.
    uint8_t stack[ARC_STACK];
    uint32_t stack_at;
    // The hashed table of methods 5 to 7: each place's link to the next of
    // its chain, whether it is taken, and how many are.
    uint16_t link[4096];
    uint8_t taken[4096];
    uint32_t entries;
    int pending_code;  // the second code of a 3-byte pair, or -1
    int open_ended;    // the data's end code ends it: no size known, no CRC
};

// Starts MEMBER's stream over SOURCE: ARC_OK or the member's status.
int arc_stream_open(ArcStream *stream, const ByteSource *source, const ArcMember *member);

// Makes a stream just opened end where its data's end code lies (a
// squeezed file of CP/M, whose header tells neither size nor CRC-16):
// reads stop there, nothing is checked.
void arc_stream_open_ended(ArcStream *stream);

// Up to LENGTH decoded bytes into BUFFER: the count, 0 at the member's end
// (once its CRC has been checked), -1 on an error (stream->status tells it).
long arc_stream_read(ArcStream *stream, uint8_t *buffer, size_t length);

// Decodes and drops COUNT bytes (or up to the end): ARC_OK or the error.
int arc_stream_skip(ArcStream *stream, uint64_t count);

#endif
