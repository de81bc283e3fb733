// rewrite.h: removes one member from a ZIP archive by writing the archive
// again beside it, every other member's bytes copied as they are.
//
// Nothing is decompressed or compressed again: the stub before the first
// member (a self-extractor's program), every other member's local header,
// data and data descriptor, the central directory's other entries, the
// ZIP64 records and the archive comment are copied byte for byte, with only
// the offsets that follow the removed member moved down. The new archive is
// written to a new file in the same directory, flushed, read back and
// checked, given the original's attributes (mode, owner, times), and put at
// the original's name; the directory is flushed where the host has that.
// Only then are the removed member's bytes in the old file overwritten with
// zeros, before it is released. Until the replacement the original is
// untouched, and on any failure the new file is removed.
//
// The rewrite itself (rewrite.cpp) is the same on every host; the few file
// operations it needs are a table that each host program links its own of
// (host/posix_rewrite.cpp over descriptors, host/windows_rewrite.cpp over Win32
// handles).
#ifndef BRASQUEL_ZIP_REWRITE_H
#define BRASQUEL_ZIP_REWRITE_H

#include <stddef.h>
#include <stdint.h>

#include "../container.h"

// Removes the member that is the central directory's entry number `index`
// (0 the first) from `file`, an archive of a host directory that the caller
// has checked to be the file it examined; its name must be `member_name`
// (`member_length` bytes, as stored). Returns 0 when the archive was
// replaced and the member's old bytes zeroed; -1 when nothing was changed,
// with *reason saying why in French. A failure of the zeroing itself (or
// of the old file's deletion, where the host set it aside), after the
// replacement, returns 1 with the reason: the archive no longer holds the
// member. When the archive was replaced, file->replacement is a
// read-only descriptor (handle) of the new archive, the very file written
// and checked, for the caller to close (else -1): what a later removal from
// it starts from. Each host program has its own, over the table below.
int zip_remove_member(container_host_file *file, uint32_t index, const char *member_name,
                      uint32_t member_length, const char **reason);

// Why an archive with `links` links, `write_protected` or not, is not
// written again, whatever the rewrite would find: a second link (the
// zeroing of the old file would reach the others), or a write protection
// (no write bit on POSIX, root included; the read-only attribute on
// Windows). Null when it may be. Each host asks it before the question,
// and again as the replacement begins.
inline const char *zip_rewrite_refusal(uint64_t links, int write_protected)
{
    if (links > 1)
        return "archive à plusieurs liens : elle n'est pas modifiée";
    if (write_protected)
        return "archive protégée en écriture : elle n'est pas modifiée";
    return 0;
}

// ---- What a host gives the rewrite -------------------------------------------

// An open file of the host: a descriptor, or a Win32 handle; -1 for none
// (INVALID_HANDLE_VALUE's value).
typedef intptr_t rewrite_file;

// The host's operations; `place` is the host's own record of where the
// archive lies, the new file's name, and the original's identity and
// attributes. Each operation that can fail returns null, or why not in French.
struct zip_rewrite_host {
    // `length` bytes at `offset`, read or written whole: 0, or -1.
    int (*read_at)(rewrite_file file, uint64_t offset, void *buffer, size_t length);
    int (*write_at)(rewrite_file file, uint64_t offset, const void *buffer, size_t length);
    // The size of a regular file: 0, or -1 for anything else.
    int (*size_of)(rewrite_file file, uint64_t *size);
    // Everything written to `file` on the disk: 0, or -1.
    int (*flush)(rewrite_file file);
    void (*close)(rewrite_file file);
    // The archive's identity and attributes, taken before it is read.
    const char *(*note_original)(void *place, rewrite_file archive);
    // A new file beside the archive, under a name no file has, open for
    // writing (-1 and *reason when it cannot be made).
    rewrite_file (*create_new)(void *place, const char **reason);
    // The new file opened again, read-only; -1 when it cannot be.
    rewrite_file (*reopen_new)(void *place, rewrite_file written);
    // The original's attributes given to the new file `written`, flushed.
    const char *(*keep_attributes)(void *place, rewrite_file written);
    // The old file opened for its zeroing while its name still leads to it,
    // once it is found to be the archive as noted: into *old.
    const char *(*open_old)(void *place, rewrite_file archive, rewrite_file *old);
    // The new file `written` put at the archive's name, where `old` was,
    // and that made lasting (the directory flushed, or the rename written
    // through). On failure the old file keeps its name.
    const char *(*replace)(void *place, rewrite_file written, rewrite_file old);
    // After a failure: the new file `written` closed and removed.
    void (*remove_new)(void *place, rewrite_file written);
    // The old file, its member zeroed and flushed, released (and, where the
    // host kept a name of it aside, deleted).
    const char *(*release_old)(void *place, rewrite_file old);
};

// The rewrite over `host`: `archive` open on the archive, the rest as
// zip_remove_member; *replacement as file->replacement there.
int zip_rewrite(const zip_rewrite_host *host, void *place, rewrite_file archive, uint32_t index,
                const char *member_name, uint32_t member_length, rewrite_file *replacement,
                const char **reason);

#endif
