// text.h: the few zero-terminated text operations the core needs.
#ifndef BRASQUEL_TEXT_H
#define BRASQUEL_TEXT_H

#include <stddef.h>

size_t text_length(const char *text);

// Writes `directory`, the path separator and `name` into `destination`,
// which holds `size` bytes. Returns 0, with nothing written, when the
// result and its zero would not fit.
int join_path(char *destination, size_t size, const char *directory,
              const char *name);

// Copies `text` into `destination` of `size` bytes; 0, with nothing
// written, when it would not fit.
int copy_text(char *destination, size_t size, const char *text);

#endif
