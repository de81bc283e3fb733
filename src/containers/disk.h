// disk.h: disks kept in a layout of their own (virtual hard disks, CDs as
// raw sectors, floppy preservation images), each a table of the functions
// below that turns a file of that layout into the bytes of the disk it
// holds: a byte source that the FAT and ISO 9660 readers then read exactly
// as they read a plain image, so that a disk inside a layout inside an
// archive is sources stacked on sources.
//
// A layout is recognised by its content, as a container format is, and
// before them: container_recognise and container_open (container.h) look
// for one first, and the container is then the one found on the disk it
// holds. A layout whose disk holds nothing that is read is still told,
// never taken for a plain file.
#ifndef BRASQUEL_DISK_H
#define BRASQUEL_DISK_H

#include <stddef.h>
#include <stdint.h>

#include "source.h"

struct disk_layout {
    const char *name;  // for messages and the JSON record: "VHD", "VMDK", "IMD"...
    // 1 when the first `length` bytes of a source of `size` bytes may begin
    // this layout, decided on those bytes alone (as container_format's).
    int (*plausible)(const uint8_t *head, size_t length, uint64_t size);
    // 1 when `source` is this layout: its signature and first structure
    // checked, reading no more than that needs. A file that passes is told
    // as this layout from then on, whatever follows.
    int (*recognise)(byte_source *source, const uint8_t *head, size_t length);
    // The disk the file holds, as a source that owns `source` (closed on
    // failure too); null with *reason (damage, a parent that cannot be
    // found or does not match). Its write_at, where there is one, writes
    // through to `source` in place, and its check_write tells before the
    // first write whether a range can be written so.
    byte_source *(*open)(byte_source *source, const char **reason);
    // Null when a removal may write wherever check_write allows; else why
    // no removal ever writes in such a file, and how to clean it (an
    // archival copy whose encoding matters to those who keep it).
    const char *refusal;
    // Null, or the `index`th damage that opening met in `disk` (a source
    // that open returned): a sector the image does not hold, with where it
    // lies; null past the last. Each is noted on the container.
    const char *(*damage)(byte_source *disk, uint32_t index);
};

// The layouts, in the order they are tried; the table ends with a null.
extern const disk_layout *const disk_layouts[];

// Floppy preservation images: ImageDisk, Teledisk (normal and advanced
// compression), CopyQM. Read whole into memory (a 2.88 MB floppy at most);
// never written.
extern const disk_layout imd_layout;
extern const disk_layout teledisk_layout;
extern const disk_layout copyqm_layout;
// Virtual machines' hard disks: vhd/, vhdx/, vmdk/, qcow/ (qcow and qcow2), vdi/.
extern const disk_layout vhd_layout;
extern const disk_layout vhdx_layout;
extern const disk_layout vmdk_layout;
extern const disk_layout qcow_layout;
extern const disk_layout qcow2_layout;
extern const disk_layout vdi_layout;

// The layout that `source` is, checked strictly; null for none. `head`
// holds its first `length` bytes, already read.
const disk_layout *disk_recognise(byte_source *source, const uint8_t *head, size_t length);

// ---- Files beside the disk file ---------------------------------------------
//
// A differencing disk names its parent, a descriptor its extents: files
// beside the one being opened. The walk says where that file lies before it
// recognises or opens a container (and says "nowhere" after), so that a
// layout can open its neighbours through the host or the archive that
// holds it.

struct disk_neighbours {
    // The file `name` (`length` bytes of UTF-8, as the layout records it:
    // a path relative to the disk file's directory, or an absolute one) as
    // a read-only source; null with *reason when it cannot be had.
    byte_source *(*open)(void *state, const char *name, size_t length, const char **reason);
    void *state;
    // The same, opened for reading and writing too where a removal may write
    // the file being opened itself (a disk image of the host's tree opened
    // for writing under /DEL) and the neighbour is no more write-protected
    // than that image would be; read-only otherwise (source_writable tells
    // which). Null: always as `open`.
    byte_source *(*open_writable)(void *state, const char *name, size_t length,
                                  const char **reason);
};

// Where the file about to be recognised or opened lies; null: nowhere a
// neighbour can be looked for.
void disk_set_neighbours(const disk_neighbours *neighbours);

// The neighbour `name` of the file being opened, read-only; null with
// *reason ("fichier introuvable à côté de l'image" when no place is set).
byte_source *disk_open_neighbour(const char *name, size_t length, const char **reason);

// The same, for a file that holds part of the disk being opened itself (a
// VMDK descriptor's extent), never a parent: writable where the walk
// allows it (disk_neighbours' open_writable).
byte_source *disk_open_neighbour_writable(const char *name, size_t length, const char **reason);

// How many times a neighbour was asked for so far: a disk opened without
// asking for any depends on no neighbourhood.
uint32_t disk_neighbours_asked(void);

#endif
