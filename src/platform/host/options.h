// options.h: the values the host programs' option words carry.
#ifndef BRASQUEL_OPTIONS_H
#define BRASQUEL_OPTIONS_H

#include <stdint.h>

// The option word that sets how many bytes decoders may deliver for each
// file of the tree (source.h's decode budget), up to its "=".
#define DECODE_LIMIT_WORD "--limite-decompression="

// Reads `text`, a count of bytes: digits, then at most one of K, M, G or T
// (in either case: KiB, MiB, GiB, TiB). 0 with *bytes; -1 for anything else,
// a count of zero, or one beyond 64 bits.
int read_byte_count(const char *text, uint64_t *bytes);

// Why the option word's value was refused, for "brasquel: WORD : REASON".
extern const char byte_count_refusal[];

#endif
