// image.h: a FAT disk image as the drive that the host program walks.
//
// The operator names an image, optionally a partition and a directory in it:
//   IMAGE              the image's file system from its root (a hard disk's
//                      first FAT partition)
//   IMAGE:N            partition N (1 to 4, from 5 the logical drives of
//                      its extended partition) of a hard-disk image
//   IMAGE\DIR\SUB      from that directory (also IMAGE:N\DIR); '/' as good
//                      as '\', and IMAGE\ alone the root
// A word that names an existing host path as a whole is that path: a host
// file or directory whose own name holds ':' or '\' is never split.
#ifndef BRASQUEL_IMAGE_H
#define BRASQUEL_IMAGE_H

#include <stddef.h>

// Mounts the image when the command line's first word names a FAT image;
// opens it for writing only when the second word asks for removal. 1 when
// mounted (image_operations then serve the whole run), 0 to walk the
// host's own file system.
int image_start(int argument_count, char **arguments);

// Makes the host file `name` of the directory that the host search
// `record` lists the drive that the walk names `path` (its directory's
// path, the separator, `name`), for an image met in the host walk:
// partition `partition` (0 its first FAT one), written in place only when
// `option` asks for removal and the file's mode allows it. 1 when mounted;
// then image_operations serve the levels at and below `path` until
// image_finish.
struct search_record;
int image_enter(const search_record *record, const char *name, const char *path,
                int partition, const char *option);

// The current entry of the drive's search, `path`, as a byte source read
// along its chain (valid while the drive stays mounted); null when `path`
// is not that entry.
struct byte_source;
byte_source *image_entry_source(const char *path);

// When the first word runs through the drive to a file (a container in
// it: "IMAGE\DIR\JEUX.ZIP\SOUS"): that file as a byte source (valid while
// the drive stays mounted), *typed the length of the word up to its name.
// Null otherwise.
byte_source *image_through_source(size_t *typed);

// For a container met in the drive: the values of the report that begin
// with `prefix` (that container's path in the drive) are the drive's names
// up to its end and the container's own (UTF-8) after it; any other value
// is the container's. Null: every value is the drive's.
void image_console_inner(const char *prefix);

// The operations of platform.h on the drive mounted last.
struct platform_operations;
extern const platform_operations image_operations;

// Releases what image_start or image_enter took.
void image_finish(void);

#endif
