// methods.h: a ZIP member's compressed bytes turned into its bytes, for
// every method read here: stored, Deflate (zlib), bzip2 (libbz2), LZMA and
// xz (liblzma), Zstandard where the build has it, the methods of PKZIP
// 1.x that no library reads any more (Shrink, Reduce, Implode: legacy.h),
// and Deflate64 and PKWARE DCL implode (later_methods.h).
//
// A stored member is read at any offset, straight from the archive; each
// decoder delivers its member forward from the first byte, behind the
// member source's window (source.h), so that the probe decodes only the
// bytes up to the block it asks for. A member read from its first byte to
// its last is checked against the CRC-32 of the header it is read by: a
// mismatch is a read error, never bytes called good; an empty member whose
// CRC-32 is not that of nothing is refused when opened.
#ifndef BRASQUEL_ZIP_METHODS_H
#define BRASQUEL_ZIP_METHODS_H

#include <stddef.h>
#include <stdint.h>

#include "../source.h"

// A decoder of `method` over `raw` (the compressed bytes, owned from now
// on, closed by the decoder or here on failure) that delivers `size` bytes
// whose CRC-32 is `crc`, as a byte source. `flags` are the entry's
// general-purpose flags (Implode's window and trees, LZMA's end marker).
// Null with *reason when the method is not one read here or no memory is
// left.
byte_source *zip_member_stream(uint16_t method, uint16_t flags, byte_source *raw, uint64_t size,
                               uint32_t crc, const char **reason);

// PKWARE DCL implode data (`raw`, owned from now on) that deliver `size`
// bytes, with no CRC to check them against: InstallShield 3's members. A
// stream that ends before `size` bytes is a read error. Null with *reason.
byte_source *dcl_member_stream(byte_source *raw, uint64_t size, const char **reason);

// ---- For the decoders that a build may lack -------------------------------

// One library's decoder, stepped over the member's compressed bytes.
struct zip_codec {
    // Ready to decode `raw` from its first byte: *state is the codec's own.
    // It may read a header of its own from `raw`, adding what it took to
    // *taken. 0, or -1 (no memory, a header it refuses).
    int (*start)(void **state, byte_source *raw, uint64_t *taken);
    // Decodes from *input into *output, moving both on. 0 while the data
    // go on, 1 at the end of the compressed stream, -1 on damaged data.
    // `last` says that *input holds the last compressed bytes.
    int (*step)(void *state, const uint8_t **input, size_t *input_left, uint8_t **output,
                size_t *output_left, int last);
    void (*end)(void *state);
};

// Zstandard (method 93), or null in a build without it.
const zip_codec *zip_zstd_codec();

#endif
