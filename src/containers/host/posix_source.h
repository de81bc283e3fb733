// posix_source.h: a file of the host as a byte source.
//
// Kept apart from source.h so that each host program provides its own: the
// POSIX one reads a descriptor here; a Windows one would read a handle.
#ifndef BRASQUEL_HOST_SOURCE_H
#define BRASQUEL_HOST_SOURCE_H

#include "../source.h"

// A source over the open regular file `descriptor`, its size taken now.
// With `owned` set the descriptor is closed with the source; without, it
// stays the caller's (a probe's descriptor looked at in passing). Null when
// the descriptor is no regular file or no memory is left (an owned
// descriptor is then closed).
byte_source *host_source(int descriptor, int owned);

// The same for a descriptor the caller knows to be open for reading only
// (the probe's), which is then not asked for its mode: never owned.
byte_source *host_read_only_source(int descriptor);

// Opens `name` in the directory `directory` (AT_FDCWD for the current one),
// never through a symbolic link at its end when `no_link` is set, and makes
// it a source. Null, with errno, when it cannot be had.
byte_source *host_source_open(int directory, const char *name, int no_link);

// Up to `length` bytes of `descriptor` from `offset`, as a host source
// reads them (a point where a request to stop is honoured): the count,
// short only at the end, or -1.
long host_descriptor_read(int descriptor, uint64_t offset, uint8_t *buffer, size_t length);

// Every one of `length` bytes of `descriptor` written at `offset` (with
// `writing`) or read there, a read or write cut short by a signal tried
// again: 0, or -1. `poll`, when not null, is called before each try.
int host_descriptor_all(int descriptor, uint64_t offset, uint8_t *bytes, size_t length,
                        int writing, void (*poll)(void));

// The descriptor a source of host_source reads; -1 for any other source.
int host_source_descriptor(const byte_source *source);

// The same, opened for reading and writing when `writing` is set (a disk
// image that a removal writes in place).
byte_source *host_source_open_mode(int directory, const char *name, int no_link, int writing);

#endif
