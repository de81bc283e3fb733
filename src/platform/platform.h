// platform.h: every service the scanner takes from the system below it.
//
// The scanner's core is written once and linked against one implementation
// of these operations: src/platform/posix/ for a POSIX host, src/platform/dos/
// for real-mode MS-DOS, src/platform/windows/ for a Windows console. The
// POSIX and Windows programs serve them level by level (src/containers/walk/):
// the host's directories, and the containers met in the walk, FAT disk
// images among them, read as DOS reads a drive wherever the walk meets them.
// Each platform directory holds a platform_types.h (found through the
// include path) with its storage sizes, its file handle and its search
// record.
//
// No operation reports an error upwards beyond what its contract says: the
// callers tell the operator themselves, on the console, and carry on.
#ifndef BRASQUEL_PLATFORM_H
#define BRASQUEL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform_types.h"

// C linkage: plain symbol names, which the DOS start-up can call and a test
// build can wrap at link time.
extern "C" {

// ---- Memory -------------------------------------------------------------

// Returns a block of at least `size` bytes, or null when none can be had.
// The caller releases it with mem_free before it returns.
void *mem_alloc(size_t size);

// Releases a block from mem_alloc; a null pointer is ignored.
void mem_free(void *block);

// ---- Paths --------------------------------------------------------------
//
// The rules of the file system that holds `directory`, a path that the walk
// holds (the operator's word, or one built from it by joining names). A
// platform that serves more than one kind of file system in one run (the
// host's own, a disk image or an archive met in it) answers for the level
// that `directory` names; a platform with one kind answers the same for
// every path. PATH_BUFFER_SIZE and FULL_PATH_SIZE of platform_types.h are
// the storage behind them and bound them.

// Bytes, zero included, that a path or search pattern built on `directory`
// may take: the level's own path buffer and the paths of its subdirectories.
size_t path_buffer_limit(const char *directory);

// Bytes, zero included, that the probe's path of a file of `directory` may take.
size_t full_path_limit(const char *directory);

// The one character that joins `directory` to a name.
char path_separator(const char *directory);

// ---- Console ------------------------------------------------------------

// Columns that the console takes to show `text` as con_printf writes a %s
// argument: the verdict column is counted with it.
size_t text_columns(const char *text);

// printf-style output to standard output. Only %s, %d with an optional
// width, and %*s (a negative width is a left-justified field) are used.
// The format's own letters are the system's text, written in the console's
// code page; the %s arguments (file names, the operator's words) go out
// byte for byte. Unbuffered when standard output is a terminal or device,
// 512-byte blocks otherwise. A standard output that can no longer be
// written ends the run with a message on the error stream and status 2.
// On a terminal a platform may show escaped the bytes of a %s argument that
// the terminal would obey rather than show (control characters, non-text).
void con_printf(const char *format, ...);

// ---- Directory search (the DTA) ----------------------------------------

// The search record that find_first and find_next fill: the current DTA.
// Only one search is in progress at a time; its state lives in the record.
search_record *get_dta(void);

// Makes `record` the current DTA: a record of the caller's, or an address
// that get_dta returned. Levels of a walk nest: a new record begins a level
// below the current one, and making the previous record current again ends
// that level (a platform may hold the level's directory open until then).
void set_dta(search_record *record);

// Attribute bits of a search record and of get_attributes.
enum {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

// Results of find_first and find_next.
enum {
    FIND_OK = 0,
    FIND_NONE = 1,    // nothing (more) to deliver
    FIND_FAILED = 2,  // the path is bad or the directory cannot be read
};

// Starts a search for `pattern` (a directory path, the separator, "*.*")
// into the current DTA. `mask` 0x16 asks for ordinary, hidden and system
// files and subdirectories. FIND_OK with the first entry in the record's
// `attribute` and `name`; otherwise the search is over.
int find_first(const char *pattern, uint8_t mask);

// Delivers the next entry of the search held in the current DTA.
// FIND_OK with the entry in the record; otherwise the search is over.
int find_next(void);

// ---- Files --------------------------------------------------------------
//
// The removal's operations (the attributes, OPEN_WRITE, the delete) are
// meant for the file that the probe opened last: a platform may refuse
// them, as failures, when `path` no longer designates that very file.

enum {
    OPEN_READ = 0,   // read-only, binary; never blocks, never a terminal
    OPEN_WRITE = 1,  // write-only, binary; never creates, never truncates
};

// Opens `path`. Returns a handle positioned at the first byte, or -1.
fhandle file_open(const char *path, int mode);

// Reads up to `count` bytes into `buffer`. Returns the count read: fewer
// than `count` only where the file ends, 0 at its end or after a seek
// outside it (before its start, or at or past its end). -1 only when the
// read itself failed (the device, the medium or the file system could not
// deliver bytes that the file holds): never for the end of the file. A
// handle to something that is not a regular file delivers nothing (0).
// A platform with an error stream tells a failed read there, with its
// cause, when the handle is closed: after the caller's verdict.
int file_read(fhandle handle, uint8_t *buffer, int count);

// Moves to `position` from the start of the file. A position before the
// start makes the next read deliver nothing. No result.
void file_seek(fhandle handle, int32_t position);

// Writes `count` bytes of `buffer`. No result: callers do not examine it.
void file_write(fhandle handle, const uint8_t *buffer, int count);

// Closes the handle. What was written has reached the disk first.
void file_close(fhandle handle);

// Reads the attribute bits of `path` into *attributes. 0, or -1 on failure.
int get_attributes(const char *path, uint8_t *attributes);

// Sets the attribute bits of `path`; only ATTR_READ_ONLY can change.
// 0, or -1 on failure.
int set_attributes(const char *path, uint8_t attributes);

// Deletes the file `path`. 0 when it is gone, non-zero on failure.
int file_delete(const char *path);

// Asked before the removal's question for the file `path` that the probe
// examined last: 1 when the platform can carry out the removal of that
// file (the steps above may still fail); 0 when it knows it cannot (a
// member of an archive that cannot be written again, for one), with the
// reason told on the error stream where there is one. Nothing is changed.
int removal_possible(const char *path);

// ---- Keyboard and speaker ----------------------------------------------

// Waits for one key from standard input, without Enter, and returns its
// code. Ctrl-C is an ordinary key. A key that arrives as several codes
// (a function or cursor key) is one answer, returned as 0. End of input or
// an error also returns 0 at once. The key is echoed on the screen, never
// through standard output.
uint8_t read_key_echo(void);

// Sounds `hertz` for `milliseconds`, then silence, before it returns.
void play_tone(uint16_t hertz, uint16_t milliseconds);

}  // extern "C"

#endif
