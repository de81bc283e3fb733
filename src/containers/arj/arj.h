// arj.h: ARJ archives: recognition, the members one after the other, and
// each member's bytes as a stream decoded a piece at a time.
//
// An archive is a main header, a local header before each member's data,
// and a header of size 0 at the end; a self-extractor has a program stub
// before the main header. Every header, all numbers little-endian:
//    0  2  0x60 0xEA
//    2  2  size of the basic header (0: end of the archive), at most 2600
//    4  *  the basic header: its fixed part of FIRST_SIZE bytes, then the
//          name and the comment, each ending with a zero byte
//    *  4  CRC-32 of the basic header
//    *  2  size of an extended header (0: none more), then that many bytes
//          and their CRC-32, repeated
// The basic header's fixed part:
//    0  1  FIRST_SIZE (at least 30)
//    1  1  archiver version      2  1  version needed
//    3  1  host system           4  1  flags (0x01 garbled, 0x04 continued
//          on the next volume, 0x08 continued from the previous volume,
//          0x10 names with '/' for the DOS '\')
//    5  1  method (0 stored, 1 to 3 LZ77 with Huffman codes, 4 the fastest)
//    6  1  type (0 binary, 1 text, 2 the main header, 3 a directory,
//          4 a volume label)
//    8  4  DOS date and time    12  4  compressed size
//   16  4  original size        20  4  CRC-32 of the original bytes
// A member's compressed bytes follow its extended headers.
#ifndef BRASQUEL_ARJ_H
#define BRASQUEL_ARJ_H

#include <stddef.h>
#include <stdint.h>

#include "containers/byte_reader.h"

enum ArjStatus {
    ARJ_OK = 0,
    ARJ_ERROR_READ,        // the source could not be read
    ARJ_ERROR_HEADER,      // a header is damaged (its id, size, fields or CRC)
    ARJ_ERROR_TRUNCATED,   // a member or header runs past the end of the source
    ARJ_ERROR_VOLUMES,     // a member continued on the next volume
    ARJ_ERROR_VOLUME_START, // a member continued from the previous volume
    ARJ_ERROR_GARBLED,     // an encrypted member
    ARJ_ERROR_METHOD,      // a method other than 0 to 4
    ARJ_ERROR_DATA,        // damaged compressed data
    ARJ_ERROR_CRC,         // the decoded bytes do not match the stored CRC
    ARJ_ERROR_NOT_FILE     // a directory or volume label has no bytes to read
};

// A short French reason for the error stream.
const char *arj_status_text(int status);

enum {
    ARJ_HEADER_MAX = 2600,
    // Bytes that arj_recognise needs to see (fewer only when the file is shorter).
    ARJ_RECOGNISE_BYTES = 4 + ARJ_HEADER_MAX + 4,
    // How far into a self-extractor the main header is searched for.
    ARJ_STUB_SEARCH = 512 * 1024
};

// 1 when HEAD (LENGTH bytes of a file of SIZE bytes) starts with an ARJ main
// header whose CRC is right and which fits in the file; 0 otherwise.
int arj_recognise(const uint8_t *head, size_t length, uint64_t size);

struct ArjMember {
    char name[ARJ_HEADER_MAX + 1];  // as stored (code page 437), zero-ended
    size_t name_length;
    int directory;                  // type 3
    uint8_t type, method, flags, host;
    uint32_t dos_time, compressed_size, original_size, crc32;
    uint64_t header_offset, data_offset;
    int status;                     // ARJ_OK when arj_stream_open can read it
    int cut;                        // its data run past the source's end: a
                                    // stream fails at the first byte missing
};

struct ArjArchive {
    const ByteSource *source;
    uint64_t main_offset;  // 0, or past a self-extractor's stub
    uint64_t next;         // the next local header
    int finished;
    uint64_t damage_at;    // where arj_next met damage last
    int partial;           // that damage: the member filled, its data cut by the end
    const char *fault;     // what was wrong with a damaged header, or null
    int main_damaged;      // arj_open_damaged's archive: the main header is yet to be told
    int main_status;       // and how it is damaged
    const char *main_fault;
    uint64_t budget;       // header bytes that arj_resume may still check
    int exhausted;         // arj_resume ran out of it
    uint8_t header[ARJ_HEADER_MAX + 4];
};

// Finds the main header at the start of SOURCE or, for a self-extractor,
// within the first ARJ_STUB_SEARCH bytes of a DOS (MZ) or ELF program.
// ARJ_OK, or ARJ_ERROR_HEADER when no archive is there. A volume of a
// multi-volume set is opened too: its members that continue on another
// volume have the status ARJ_ERROR_VOLUMES or ARJ_ERROR_VOLUME_START.
int arj_open(ArjArchive *archive, const ByteSource *source);

// For SOURCE beginning with a header's id whose main header arj_open
// refused: 1 when it is an ARJ archive all the same, a valid header lying
// further on or the main header cut short by the end; ARCHIVE is then read
// from its start by arj_next, which meets the damage first. 0 otherwise.
int arj_open_damaged(ArjArchive *archive, const ByteSource *source);

// The next member: 1 and MEMBER filled, 0 at the end of the archive, -1 with
// *STATUS set when the archive is damaged at archive->damage_at (no member
// follows then, unless arj_resume finds one). With archive->partial set,
// MEMBER holds a member whose header is whole and whose data the end of the
// source cuts (ARJ_ERROR_TRUNCATED): its stream fails where the data stop.
int arj_next(ArjArchive *archive, ArjMember *member, int *status);

// After damage: looks from FROM on for the next header whose CRC is right
// (found by its id, as arj itself does) and makes it arj_next's next. Its
// offset, or UINT64_MAX when there is none (archive->exhausted when the
// search gave up on too many false ids).
uint64_t arj_resume(ArjArchive *archive, uint64_t from);

enum { ARJ_CODE_TABLE_BITS = 12, ARJ_SMALL_TABLE_BITS = 8 };

// One member's decoded bytes. About 50 KiB, all inside the struct.
struct ArjStream {
    SourceReader input;
    uint8_t method;
    int status;              // ARJ_OK, or the error that ended the stream
    uint32_t left;           // original bytes not yet produced
    uint32_t crc, expected_crc;
    int crc_checked;
    uint32_t produced;
    // The bit reader of methods 1 to 4: the next bits at the top of HOLD,
    // HELD of them; past the end of the input, zero bytes (PADDING of them
    // fed so far), of which OVERRUN_ALLOWED may be used.
    uint64_t hold;
    int held;
    uint32_t padding, overrun_allowed;
    // LZ77: the window and the copy under way.
    uint32_t copy_length, copy_distance;
    // Methods 1 to 3: the codes of the current block.
    uint32_t block_left;
    uint8_t code_lengths[510];
    uint8_t small_lengths[19];
    uint16_t code_count[17], code_symbols[510];
    uint16_t small_count[17], small_symbols[19];
    int code_single, small_single;  // the one symbol of a zero-bit code, or -1
    // By the next bits: the symbol of the code they begin with and its
    // length (length << 10 | symbol); 0 for a code longer than the table's.
    uint16_t code_table[1 << ARJ_CODE_TABLE_BITS];
    uint16_t small_table[1 << ARJ_SMALL_TABLE_BITS];
    uint8_t window[32768];
};

// Starts MEMBER's stream over SOURCE: ARJ_OK or the member's status.
int arj_stream_open(ArjStream *stream, const ByteSource *source, const ArjMember *member);

// Up to LENGTH decoded bytes into BUFFER: the count, 0 at the member's end
// (once its CRC has been checked), -1 on an error (stream->status tells it).
long arj_stream_read(ArjStream *stream, uint8_t *buffer, size_t length);

// Decodes and drops COUNT bytes (or up to the end): ARJ_OK or the error.
int arj_stream_skip(ArjStream *stream, uint64_t count);

#endif
