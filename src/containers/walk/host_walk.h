// host_walk.h: what the layered walk needs of the host platform under it.
//
// levels.cpp is the same on every host program; each host gives it the
// few things that differ, in a file of its own linked with it
// (host/posix_walk.cpp over descriptors, host/windows_walk.cpp over Win32 handles):
// its own operations table lives in operations.h, the rest is here.
#ifndef BRASQUEL_HOST_WALK_H
#define BRASQUEL_HOST_WALK_H

#include "../../platform/host/operations.h"
#include "../container.h"
#include "../source.h"

// 1 when the current entry of `record`, as the host search delivered it,
// is a regular file: the only kind the probe's header may show to be a
// container (never a device, a FIFO or a directory).
int host_entry_is_file(const search_record *record);

// 1 when that entry is a symbolic link (which the probe reads through): a
// container it leads to is walked read-only.
int host_entry_is_link(const search_record *record);

// Marks the entry that a container level has just put in `record`: a
// directory of the container when `directory` is set, else a file member.
void host_entry_member(search_record *record, int directory);

// The file `name` of the directory that `record`'s level lists, opened as a
// source, never through a link at its end; null when it cannot be had.
byte_source *host_entry_source(const search_record *record, const char *name);

// The file that the operator's word `path` names (through links, as typed),
// as a source; null when it cannot be had.
byte_source *host_path_source(const char *path);

// The regular file that the link `name` of the directory that `record`'s
// level lists leads to, read-only; null when it cannot be had.
byte_source *host_entry_target_source(const search_record *record, const char *name);

// 1 when `path`, as the operator typed it, is itself a symbolic link.
int host_path_is_link(const char *path);

// The file that the probe holds open as `handle`, as a source that leaves
// the handle open; null when it is no regular file.
byte_source *host_probe_source(fhandle handle);

// Up to `length` bytes from the start of the file that the probe holds open
// as `handle`, read apart from the probe's own reads (which go on as if
// nothing was read): the count, short only at the file's end; -1 when the
// host reads none so (host_probe_source is then asked instead).
long host_probe_head(fhandle handle, uint8_t *buffer, size_t length);

// 1 when `path`, as the operator typed it, names a regular file (through links).
int host_regular_file(const char *path);

// 1 when `path`, as the operator typed it, names anything at all.
int host_path_exists(const char *path);

// Each host's own: "brasquel: WHAT PATH : REASON" on the error stream.
void tell_message(const char *what, const char *path, const char *reason);

// ---- Where an archive of the host lies, for the removal of a member --------
//
// A member is removed by writing its archive again beside it; that is done
// only while the archive is still, at its name in the directory the walk
// reached, the file that was read. The host keeps what that check needs.

struct host_place;

// The directory of the host file `word` (the operator's word, as typed),
// its identity taken now, before the file is read; *name is the file's entry
// in it. Null when the host cannot tell (its members are then not removable).
host_place *host_place_of_word(const char *word, const char **name);

// The directory that `record`'s level lists, named `path` (`length` bytes)
// by the walk; null when the host cannot tell.
host_place *host_place_of_entry(const search_record *record, const char *path, size_t length);

// Binds `place` to its entry `name`, the archive read through `source`.
// 0; -1 when it cannot be (the place is then the caller's to free).
int host_place_settle(host_place *place, const byte_source *source, const char *name);

void host_place_free(host_place *place);

// Why the archive at `place` (as settled) is not written again, asked
// before the question; null when it may be. Refused: an archive with more
// than one link (the zeroing of the old file would reach the others), and
// one that is write-protected (no write bit on POSIX, root included; the
// read-only attribute on Windows).
const char *host_place_refusal(const host_place *place);

// Removes `member` from `box`, the archive at `place`, once it is found to
// be still the file read: as container_format's remove_member (0; 1 or -1
// with *reason).
int host_place_remove(host_place *place, container *box, const container_member *member,
                      const char **reason);

// ---- The disk images that a removal writes in place --------------------------
//
// A disk image (a FAT volume, perhaps in a layout of its own) is read, and a
// removal written into it in place, through one source: the file written
// is the file read. It is opened for reading and writing only when
// `removal` is set and the file is not write-protected: no write bit for
// anyone on POSIX, also for root; the read-only attribute on Windows (a
// protected diskette). Otherwise, or when it cannot be opened so, it is
// opened for reading alone; *may_write tells which.

// The regular file that the operator's word `path` names (through links).
// Null when it is no regular file or cannot be opened.
byte_source *host_image_of_path(const char *path, int removal, int *may_write);

// The regular file `name` of the directory that `record`'s level lists,
// never through a link at its end, as the walk never follows one.
byte_source *host_image_of_entry(const search_record *record, const char *name, int removal,
                                 int *may_write);

// ---- Files beside a disk image (disk.h's neighbours) -------------------------

// The file `name` (`length` bytes, as a disk layout records it: a path
// relative to the directory of the file being opened, "/" or "\" between
// its names, or an absolute one), beside the file that the directory of
// `record`'s level lists, or beside the operator's word `word`: a regular
// file, read-only; with `removal` set, for reading and writing as a disk
// image is above (not write-protected), and never through a link at its
// end (one reached through a link is read-only, as a container met through
// one is). source_writable tells which. Null when it cannot be had.
byte_source *host_neighbour_of_entry(const search_record *record, const char *name,
                                     size_t length, int removal);
byte_source *host_neighbour_of_word(const char *word, const char *name, size_t length,
                                    int removal);

#endif
