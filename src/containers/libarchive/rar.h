// rar.h: the headers of a RAR archive, walked by a reader of our own, before
// libarchive is given any member's data.
//
// libarchive decodes RAR 2.9 to 4 and RAR 5 data; its listing alone would
// hide what matters before decoding: which members hold RAR 1.5 or 2.0
// data (decoded as if they were 2.9), how much memory a member's first
// block asks for, which members are solid (their data decoded only after
// the members before them), and where the archive is damaged or cut. The
// walk reads each block header, checks its CRC and every length against the
// file, and lists the files with their names decoded (RAR 4's Unicode form,
// RAR 5's UTF-8, a DOS name's code page 437).
#ifndef BRASQUEL_RAR_H
#define BRASQUEL_RAR_H

#include <stddef.h>
#include <stdint.h>

#include "../container.h"

struct rar_file {
    uint64_t header;      // where its header block begins
    uint64_t data;        // where its packed bytes begin
    uint64_t packed;      // their count
    uint64_t size;        // unpacked, as the header says
    uint32_t dictionary;  // the window it is decoded in, KiB
    uint32_t ppmd_memory; // MiB its first PPMd block asks for; 0 for none
    uint32_t crc;         // CRC-32 of its unpacked bytes, where has_crc
    uint64_t block_end;   // where the block after its data begins
    uint8_t has_crc;
    uint8_t version;      // RAR 4: the version needed (15, 20, 26, 29, 36); RAR 5: 50 or 70
    uint8_t stored;       // no compression
    uint8_t solid;        // decoded after the members before it
    uint8_t directory;
    uint8_t encrypted;
    uint8_t split;        // continued from or in another volume
    uint8_t truncated;    // its packed bytes go past the end of the file
};

struct rar_walk {
    rar_file *files;
    uint32_t count;
    int rar5;
    int headers_encrypted;  // nothing can be listed
};

// Walks the archive that `box->source` is, listing every file into `box`
// (container_add_member, index: the position in walk->files) and noting
// each damage. 0; -1 with *reason when nothing can be listed.
int rar_walk_headers(container *box, rar_walk *walk, const char **reason);

void rar_walk_free(rar_walk *walk);

#endif
