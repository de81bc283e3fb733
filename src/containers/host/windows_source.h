// windows_source.h: a file of the Windows host as a byte source.
//
// The Windows program's counterpart of posix_source.h: each host program
// links the one over its own file operations.
#ifndef BRASQUEL_WINDOWS_SOURCE_H
#define BRASQUEL_WINDOWS_SOURCE_H

#include <wchar.h>

#include "../source.h"

// A source over `handle`, a Win32 handle open for reading on a file of a
// disk, its size taken now. With `owned` set the handle is closed with the
// source; without, it stays the caller's (the probe's, looked at in
// passing). Null when the handle is no such file or no memory is left (an
// owned handle is then closed).
byte_source *windows_source(void *handle, int owned);

// The same over `handle`, open for reading and writing on a file of a
// disk: a disk image that a removal writes in place. The source owns the
// handle. Null, the handle closed, when it is no such file or no memory is
// left.
byte_source *windows_source_writable(void *handle);

// Opens the file at `path` (a "\\?\" path, or one Win32 reads as it always
// does) for reading, shared with every other program, never through a
// reparse point at its end when `no_link` is set, and makes it a source.
// Null when it cannot be had.
byte_source *windows_source_open(const wchar_t *path, int no_link);

// The Win32 handle a source of windows_source reads; null for any other source.
void *windows_source_handle(const byte_source *source);

#endif
