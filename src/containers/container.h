// container.h: one interface for every kind of archive and disc image that
// the walk goes into, each format a table of the functions below over a
// byte source (source.h).
//
// A container is recognised by its content alone, never by its name, and
// strictly: first a look at the bytes the probe read anyway (the header),
// then, only when those make it plausible, a check of the format's own
// structure. Opened, it lists its members once into a table of UTF-8 paths
// ("/" between names); the walk asks it for one level at a time and opens
// a member as a byte source of its own. A member whose stored name climbs
// out ("../", an absolute path, a drive letter) keeps that name as stored,
// as one file at the container's top, and is never used as a host path.
#ifndef BRASQUEL_CONTAINER_H
#define BRASQUEL_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include "source.h"

struct container;
struct disk_layout;

// One member as the container lists it.
struct container_member {
    uint32_t name;         // its path: an offset in the container's name store
    uint32_t name_length;  // bytes, no zero
    uint64_t size;         // its bytes once decompressed, as the archive says
    uint32_t index;        // the format's own number for it
    uint8_t directory;     // a directory member (it may hold nothing)
    uint8_t climbs;        // its stored name leaves the archive: shown whole
};

// One entry of a level: a file member, or a subdirectory (stored as a
// member or implied by members' paths), in the order first stored.
struct container_child {
    const char *name;  // into the name store, `length` bytes, no zero
    uint32_t length;
    int64_t member;    // the file member's position in the table; -1 for a subdirectory
};

// A container that is a file of the host, as a removal of one of its
// members writes it again: what the walk has checked before the call.
// Descriptors on POSIX, Win32 handles on Windows, both carried as intptr_t
// (-1, INVALID_HANDLE_VALUE's value, for none).
struct container_host_file {
    intptr_t directory;   // open on the directory that holds it
    const char *name;     // its entry there
    intptr_t descriptor;  // open on it: the file the walk read (or wrote last)
    const uint16_t *directory_path;  // Windows: the directory's "\\?\" path, ending
                                     // in "\", that names its entries; null on POSIX
    intptr_t replacement; // set by a removal that replaced the file: a read-only
                          // descriptor of the new one, the caller's to close; else -1
};

struct container_format {
    const char *name;  // for messages: "ZIP", "LHA", "ISO 9660"...
    // 1 when the first `length` bytes of a source of `size` bytes (or
    // SIZE_NOT_KNOWN) may begin this format; decided on those bytes alone,
    // nothing read. Asked only when the bytes that container.cpp's
    // head_keys lists for the format allow it: a new signature is added
    // there too.
    int (*plausible)(const uint8_t *head, size_t length, uint64_t size);
    // 1 when `source` truly is this format: its structure checked, reading
    // no more than the check needs. 0 for anything else.
    int (*recognise)(byte_source *source, const uint8_t *head, size_t length);
    // Lists the members into `box` (container_add_member) and keeps in
    // box->state what reading them needs. 0; -1 with *reason when the
    // container cannot be walked at all (refused or unreadable). A listing
    // that stops part-way keeps what it read and sets box->damage.
    int (*open)(container *box, const char **reason);
    // A file member's decompressed bytes as a source, or null with *reason
    // (an unsupported method, encryption, damage).
    byte_source *(*open_member)(container *box, const container_member *member,
                                const char **reason);
    // Removes a member of a container that is the host file `file`, where
    // the format allows it, writing the file again without it: 0; 1 with
    // *reason when the member is gone but its old bytes could not be
    // zeroed; -1 with *reason when nothing was changed. The listing (and the
    // source, which still reads the old bytes) stays as it was: the walk
    // goes on with it. Null for a format that cannot.
    int (*remove_member)(container *box, const container_member *member,
                         container_host_file *file, const char **reason);
    void (*close)(container *box);
};

struct container_walker;

struct container {
    const container_format *format;
    byte_source *source;  // owned
    void *state;          // the format's own
    container_member *members;
    uint32_t count;
    uint32_t capacity;
    char *names;          // the name store
    size_t names_length;
    size_t names_capacity;
    const char *damage;   // the first damage met (why the listing is not whole); null when whole
    const disk_layout *layout;  // the file's layout around the disk read (a VHD...); null
    char *damages;        // every damage noted, each text followed by its zero
    size_t damages_length;
    uint32_t damage_count;  // noted in all, kept or not
    // While the format's open runs: the name of the file the container is
    // (UTF-8, as the walk lists it), for a format whose one member is named
    // after it (SZDD's SETUP.EX_); null when not known.
    const char *file_name;
    size_t file_name_length;
    const container_walker *walker;  // set by open for a container walked a level
                                     // at a time (its table stays empty); else null
};

// Damage texts a container keeps; those noted beyond are counted.
enum { DAMAGE_KEPT = 16 };

// For the formats' open and open_member: notes damage met, `what` and where
// in French ("en-tête illisible à l'octet 1234"). The walk tells each on the
// error stream and the run is not complete; the container is not written
// again. box->damage is then the first text noted. 0, or -1 when no memory
// is left (the damage is counted all the same).
int container_note_damage(container *box, const char *what);

// The same for damage met at byte `where` of the container's source, `why`
// added when not null: "en-tête endommagé à l'octet 12 (CRC incorrect)",
// then where the listing went on past it: ", lecture reprise à l'octet
// 300" for `resumed`, ", aucun autre en-tête lisible" for
// DAMAGE_NOT_RESUMED, nothing for DAMAGE_AT_END (the damage ends it).
enum : uint64_t { DAMAGE_NOT_RESUMED = UINT64_MAX, DAMAGE_AT_END = UINT64_MAX - 1 };
int container_note_damage_at(container *box, const char *what, uint64_t where, const char *why,
                             uint64_t resumed);

// The same from `format`: with a member's name (`length` bytes), "%s" for
// the name as container_shown_name shows it, then "%llu" for `at`; without
// (`name` null), "%llu" for `at` alone.
int container_note_damage_formatted(container *box, const char *format, uint64_t at,
                                    const char *name, size_t length);

// 1 for "/" and "\\", which both separate the names of a stored path.
int container_is_separator(char c);

// The next name of `path` (`length` bytes) from *at on, empty and "."
// names passed over: its length, its first byte at path + *name; 0 once no
// name is left. *at moves past it.
size_t container_next_name(const char *path, size_t length, size_t *at, size_t *name);

// Makes room in a table of `entry`-byte entries for one more after `used`,
// doubling it: 0, or -1 when no memory is left (the table as it was).
int container_grow(void **table, uint32_t *capacity, uint32_t used, size_t entry);

// A member's name as a damage text may show it: printable ASCII, any other
// byte as "?", at most `size` - 1 bytes with the zero (a name cut short ends
// in "..."). The error stream shows damage texts as they are.
void container_shown_name(char *out, size_t size, const char *name, size_t length);

// Containers inside containers that the walk goes into at most; one more is
// told and left unwalked.
enum { CONTAINER_DEPTH_BUDGET = 16 };

// A size not asked for yet: the formats answer as if it suited them.
#define SIZE_NOT_KNOWN UINT64_MAX

// 1 when the first `length` bytes (the probe's header read) of a file of
// `size` bytes (or SIZE_NOT_KNOWN) may begin a container, decided on those
// bytes alone: 0 for an ordinary file, which is all an ordinary tree ever
// costs.
int container_plausible(const uint8_t *head, size_t length, uint64_t size);

// The same, asking every format and layout in turn: what the table by
// first byte that container_plausible consults must always agree with.
int container_plausible_each(const uint8_t *head, size_t length, uint64_t size);

// 1 when `head` begins a DOS program (MZ) whose header says its image ends
// before the file does: only then can an archive follow it (a
// self-extractor). A program with nothing after its image costs no read.
int program_with_overlay(const uint8_t *head, size_t length, uint64_t size);

// Where a DOS program's image ends, by its header (`head`, at least 6 bytes
// of MZ): where a self-extractor's archive would begin.
uint64_t program_image_end(const uint8_t *head);

// The format `source` is, checked strictly; null for none. `head` holds its
// first `length` bytes, already read. A disk layout (disk.h) is looked for
// first: the format is then the one found on the disk it holds, or
// disk_unread_format when it holds none that is read.
const container_format *container_recognise(byte_source *source, const uint8_t *head,
                                            size_t length);

// 1 when the last container_recognise could not decide within what a
// recognition may decode (decode_budget_recognition_begin): the file is
// then not known to be plain, and the walk says so.
int container_recognition_stopped(void);

// Opens `source` (owned from now on, closed on failure too) as `format`,
// through the disk layout around it when there is one (box->layout).
// Null with *reason when it cannot be walked.
container *container_open(byte_source *source, const container_format *format,
                          const char **reason);

// The same, for the file named `name` (`length` bytes of UTF-8, the last
// name of its path as the walk lists it; null when not known).
container *container_open_named(byte_source *source, const container_format *format,
                                const char *name, size_t length, const char **reason);

void container_close(container *box);

// The entries directly inside the inner directory `inner` ("" for the top,
// else names joined by "/"), into a table of the caller's (released with
// container_release_level). 0, or -1 when no memory is left.
int container_level(container *box, const char *inner, size_t inner_length,
                    container_child **children, uint32_t *count);
void container_release_level(container_child *children);

// 1 when `inner` names a directory of the container (stored or implied).
int container_has_directory(container *box, const char *inner, size_t inner_length);

// The file member at `position` of the table as a byte source; null with
// *reason when it cannot be read.
byte_source *container_open_member(container *box, uint32_t position, const char **reason);

// For the formats' open: adds a member whose path is `path` (`length` bytes
// of UTF-8, "/" or "\" between names, a final "/" for a directory). 0, or -1
// when no memory is left.
int container_add_member(container *box, const char *path, size_t length, int directory,
                         uint64_t size, uint32_t index);

// The same for a path stored in code page 437.
int container_add_cp437_member(container *box, const char *path, size_t length, int directory,
                               uint64_t size, uint32_t index);

// ---- Containers walked a level at a time -------------------------------------
//
// A disk's file system may hold millions of files: its format lists nothing
// at open and gives instead one directory at a time, as the walk reaches
// it, so that memory follows the depth of the walk and never the size of
// the volume. A level is the format's own state for one directory, begun
// from an entry that a level above delivered (its key) and ended before
// that one ends.

// One entry of a level, as the level delivered it last.
struct container_entry {
    const char *name;  // UTF-8, `length` bytes, no zero; valid until the level's next entry
    uint32_t length;
    uint8_t directory;
    uint64_t size;     // a file's bytes
    uint64_t key;      // what the entry's own level (a directory) or bytes (a file) are
                       // found from: the format's own, never 0
};

// Results of a level's next entry.
enum { LEVEL_ENTRY = 1, LEVEL_END = 0, LEVEL_DAMAGED = -1 };

struct container_walker {
    // The level of the directory `key` that the level `parent` delivered, or
    // of the container's top for key 0 (parent null). With `look` set it is
    // only looked through (a typed path followed): nothing is noted as
    // walked. Null with *reason when it cannot be listed (it holds one of
    // the levels above it, or was walked already: the walk tells it).
    void *(*begin)(container *box, void *parent, uint64_t key, int look, const char **reason);
    // The level's next entry into *entry: LEVEL_ENTRY, LEVEL_END, or
    // LEVEL_DAMAGED with *reason when the directory ends before its end (told
    // by the walk; the level then has nothing more).
    int (*next)(container *box, void *level, container_entry *entry, const char **reason);
    void (*end)(container *box, void *level);
    // The file `key`, `size` bytes, that a level delivered, as a source. Null
    // with *reason; a null reason: what is wrong is told by the file's own
    // line (as a drive tells an unreadable file), and so are its read errors.
    byte_source *(*open)(container *box, uint64_t key, uint64_t size, const char **reason);

    // ---- Removal in place, through box->source (null where none is made) ----
    // For the file that `level` delivered last, the removal's steps, in
    // order; each 0, or -1 with nothing (more) written. The first checks
    // the whole removal before anything is written (every range it will
    // write through source_check_write, and whatever else the format asks)
    // and gives the file's attribute bits: -1 with *reason when it refuses
    // (a null reason: nothing to tell beyond the warning). `wipe` is the
    // bytes the removal will write from the file's start.
    int (*check)(container *box, void *level, uint32_t wipe, uint8_t *attributes,
                 const char **reason);
    int (*set_attributes)(container *box, void *level, uint8_t attributes);
    // Writes `length` bytes at `offset` of the file, in its own space (a
    // short file grows, as far as the disk has room): the count written.
    long (*write)(container *box, void *level, uint32_t offset, const uint8_t *bytes,
                  uint32_t length);
    // What was written recorded (the file's size) and made durable: 0, or -1.
    int (*finish)(container *box, void *level);
    // The file deleted, its space freed, everything durable: 0, or -1.
    int (*remove)(container *box, void *level);
};

// The formats, in the order they are tried.
extern const container_format zip_format;
extern const container_format lha_format;
extern const container_format iso9660_format;
extern const container_format cab_format;
extern const container_format rar_format;
extern const container_format seven_zip_format;
extern const container_format tar_format;
extern const container_format arj_format;
extern const container_format arc_format;
extern const container_format fat_format;
extern const container_format szdd_format;
extern const container_format kwaj_format;
extern const container_format zoo_format;
extern const container_format installshield_format;
extern const container_format lbr_format;
extern const container_format squeezed_format;
// CP/M's crunched files: recognised, never opened (the reason says so).
extern const container_format crunched_format;
// A format known to hold files that nothing here reads (unread/unread.cpp):
// recognised strictly, never opened, its reason "format non lu (NAME)".
extern const container_format unread_format;
// A disk layout whose disk holds nothing that is read: never opened (the
// reason says what the disk is and why), never a plain file.
extern const container_format disk_unread_format;

#endif
