// cp437.h: code page 437, the code page of names on a DOS disk, to and from
// UTF-8: how the walk shows the names of a FAT volume and of the archives
// that DOS's archivers wrote, and how it finds a name typed in UTF-8 there.
#ifndef BRASQUEL_CP437_H
#define BRASQUEL_CP437_H

#include <stddef.h>
#include <stdint.h>

// One byte of code page 437 as UTF-8 (1 to 3 bytes) into `out`; the length.
// The control bytes show as the glyphs a PC's screen gives them, so that a
// name on a hostile disk can put no control character on the host's
// terminal.
size_t cp437_to_utf8(uint8_t byte, char *out);

// One code point (below 0x110000) as UTF-8 (1 to 4 bytes) into `out`; the
// length. What every name read from a container is converted with.
size_t utf8_put(uint32_t code, char *out);

// Converts `length` bytes of UTF-8 into zero-terminated code page 437 in
// `out` (`size` bytes). The bytes written, or -1 when a character has no
// place in the code page or `out` is too small.
int utf8_to_cp437(const char *text, size_t length, char *out, size_t size);

// The capital that DOS compares names with.
uint8_t cp437_upper(uint8_t byte);

#endif
