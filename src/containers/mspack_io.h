// mspack_io.h: libmspack's file and memory callbacks over our byte sources,
// for the formats read through it (SZDD, KWAJ, CAB), and a member source
// over its extractions, which write a member whole from its first byte.
//
// libmspack names its files by strings it never reads itself: the names
// given it here are the addresses of an mspack_input (a byte source to
// read) or of an extraction sink (bytes to keep), handed back to our open.
#ifndef BRASQUEL_MSPACK_IO_H
#define BRASQUEL_MSPACK_IO_H

#include <stddef.h>
#include <stdint.h>

#include <mspack.h>

#include "source.h"

// The memory libmspack may hold at once, all its decompressors together
// (each a window of 2 MiB at most for LZX and Quantum, and its buffers;
// one for each container open, 16 deep at most): a request past it fails,
// which libmspack reports as no memory.
enum { MSPACK_MEMORY_BUDGET = 48 << 20 };

struct mspack_io {
    mspack_system system;
};

// Ready callbacks; nothing to release.
void mspack_io_init(mspack_io *io);

// What libmspack opens for reading: pass its address as the file name.
struct mspack_input {
    byte_source *source;
};

// ---- A member read through extractions ------------------------------------

// One extraction of the member, writing it from its first byte through
// `io` into the file named `sink` (to pass to libmspack's extract as the
// output name): libmspack's status. `state` is the format's.
typedef int (*mspack_extract_function)(void *state, const char *sink);

// How many bytes of the member one extraction keeps, from where the reads
// have come to: the probe's reads all lie in the first, and a container
// read forward inside the member costs one extraction a window.
enum { MSPACK_MEMBER_WINDOW = 512 * 1024 };

// A byte source of `size` bytes whose reads are served by extractions
// through `extract`: each keeps MSPACK_MEMBER_WINDOW bytes from the offset
// asked for. `may_stop` tells that an extraction may be cut short once its
// bytes are kept (libmspack then reports a write error that is ignored); a
// CAB's may not, as it keeps its folder's decoding going from one member to
// the next in stored order. `release` (may be null) is called with `state`
// when the source closes. Null with *reason when no memory is left.
byte_source *mspack_member_source(mspack_extract_function extract, void *state,
                                  void (*release)(void *state), int may_stop, uint64_t size,
                                  const char **reason);

// The length of the member that one extraction writes whole (for a file
// whose header tells none): libmspack's status, *size the bytes written.
int mspack_measure(mspack_extract_function extract, void *state, uint64_t *size);

// A French reason for libmspack's error code.
const char *mspack_error_text(int error);

#endif
