// console_text.h: how text becomes bytes on the DOS console: code page 437
// for the system's own letters, CR LF for every line feed.
#ifndef BRASQUEL_CONSOLE_TEXT_H
#define BRASQUEL_CONSOLE_TEXT_H

#include <stddef.h>
#include <stdint.h>

// The code page 437 byte for the UTF-8 character at the start of `bytes`
// (`length` bytes available); *used receives its length. A character the
// code page lacks becomes '?'; a broken sequence is one '?' a byte.
uint8_t cp437_from_utf8(const uint8_t *bytes, size_t length, size_t *used);

// Writes the console form of `bytes` into `out`, which holds 2 * `length`
// bytes at least, and returns its length. `literal` text (the program's own)
// is translated to code page 437; values (names, the operator's words) go
// out byte for byte. Every line feed becomes CR LF.
size_t console_text(const char *bytes, size_t length, int literal, uint8_t *out);

#endif
