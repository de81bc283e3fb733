// console.h (image): the report of an image scan, and the code page of its names.
#ifndef BRASQUEL_IMAGE_CONSOLE_H
#define BRASQUEL_IMAGE_CONSOLE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// The operator's two words, which go out as typed: the top path (and the
// beginning of every path below it) and the option word. Everything else
// that the report inserts comes from the disk, in code page 437.
void image_console_start(const char *top, size_t top_length, const char *option);

// con_printf of an image scan.
void image_con_vprintf(const char *format, va_list arguments);

// Tells on the error stream "brasquel: WHAT PATH: REASON", PATH being the
// first `length` bytes of `path`.
void image_tell(const char *what, const char *path, size_t length, const char *reason);

// One byte of code page 437 as UTF-8 (1 to 3 bytes) into `out`; the length.
size_t cp437_to_utf8(uint8_t byte, char *out);

// Converts `length` bytes of UTF-8 into zero-terminated code page 437 in
// `out` (`size` bytes). The bytes written, or -1 when a character has no
// place in the code page or `out` is too small.
int utf8_to_cp437(const char *text, size_t length, char *out, size_t size);

// The capital that DOS compares names with.
uint8_t cp437_upper(uint8_t byte);

#endif
