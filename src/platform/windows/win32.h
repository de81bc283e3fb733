// win32.h: what the Windows platform's files share among themselves.
#ifndef BRASQUEL_WIN32_H
#define BRASQUEL_WIN32_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>
#include <windows.h>

#include "../format.h"
#include "platform_types.h"

struct search_record;

// The operations of platform.h on Windows' own file system, which
// host/operations.cpp calls unless another platform is chosen.
size_t windows_path_buffer_limit(const char *directory);
size_t windows_full_path_limit(const char *directory);
char windows_path_separator(const char *directory);
size_t windows_text_columns(const char *text);
void windows_con_vprintf(const char *format, va_list arguments);
search_record *windows_get_dta(void);
void windows_set_dta(search_record *record);
int windows_find_first(const char *pattern, uint8_t mask);
int windows_find_next(void);
fhandle windows_file_open(const char *path, int mode);
int windows_file_read(fhandle handle, uint8_t *buffer, int count);
void windows_file_seek(fhandle handle, int32_t position);
void windows_file_write(fhandle handle, const uint8_t *buffer, int count);
void windows_file_close(fhandle handle);
int windows_get_attributes(const char *path, uint8_t *attributes);
int windows_set_attributes(const char *path, uint8_t attributes);
int windows_file_delete(const char *path);
int windows_removal_possible(const char *path);

// The Win32 handle behind `handle`, for reading it as a byte source; null
// when it is no file on a disk open for reading.
HANDLE windows_read_handle(fhandle handle);

// Where a ReadFile or WriteFile on a handle opened without
// FILE_FLAG_OVERLAPPED takes place: it still waits for the transfer.
inline OVERLAPPED windows_at(uint64_t position)
{
    OVERLAPPED at = {};
    at.Offset = (DWORD)position;
    at.OffsetHigh = (DWORD)(position >> 32);
    return at;
}

// A file's index on its volume: with the volume's serial number, its identity.
inline uint64_t file_index_of(const BY_HANDLE_FILE_INFORMATION &information)
{
    return (uint64_t)information.nFileIndexHigh << 32 | information.nFileIndexLow;
}

// ---- Text (wide.cpp) ------------------------------------------------------
//
// The core's texts are UTF-8; Win32's are UTF-16. An unpaired surrogate in a
// name is carried as its three-byte form (WTF-8), so that every name that
// Windows delivers converts back to the very same units.

enum { WIDE_PATH_UNITS = 32768 };  // "\\?\" paths, the terminating zero included

// One code point from `text` (at most `length` bytes), into *code_point;
// returns the bytes taken (at least 1). A byte that starts no valid
// sequence is taken alone as U+FFFD.
size_t decode_utf8(const char *text, size_t length, unsigned *code_point);

// `text` as UTF-16 into `wide` (room for `capacity` units, zero included).
// Returns the units written without the zero, or (size_t)-1 when they do
// not fit.
size_t utf8_to_wide(const char *text, wchar_t *wide, size_t capacity);

// `length` units of `wide` as UTF-8 into `text` (`capacity` bytes, zero
// included). Returns the bytes written without the zero, or (size_t)-1.
size_t wide_to_utf8(const wchar_t *wide, size_t length, char *text, size_t capacity);

// The "\\?\" form of the directory `text` (the operator's word, which Win32
// resolves as it always does: relative to the current directory, a drive's
// own current directory for "c:chemin"), ending in "\", into `wide`.
// Returns its length, or (size_t)-1 when it cannot be had.
size_t long_directory_path(const char *text, wchar_t *wide, size_t capacity);

// The "\\?\" form of the file `text` names (as long_directory_path reads
// it, without the separator at its end), in a buffer of its own that the
// next call overwrites; null when it cannot be had.
wchar_t *long_file_path(const char *text);

// 1 when `text`, as the operator typed it, names a file rather than a
// directory or a device (through a link).
int names_regular_file(const char *text);

// ---- Console (console.cpp) ------------------------------------------------

// Decides how standard output is written; called once before anything is
// printed.
void console_start(void);

// Hands everything buffered to standard output. On a write failure the run
// ends with status 2 and a message on standard error.
void console_flush(void);

// At the run's end (an interruption): what is buffered written out, and a
// failed write no longer ends the run. `safely`: from a control handler
// while the walk may be changing the buffer, which it then leaves.
void console_flush_at_end(int safely);

// The first word typed, when it is the root of a drive or a share and ends
// in its separator ("C:\", "\", "\\serveur\partage\"): the separator the
// walk joins to it is not shown after it. Called before the walk.
void console_root_word(const char *word);

// The width of a %s argument on standard output: see text_columns.
size_t console_columns(const char *text);

// "brasquel: WHAT : REASON" on the error stream, as the run's last line.
void tell_last_message(const char *what, const char *reason);

// Writes `length` units of `text` on the screen through CONOUT$, never through
// standard output; nothing when the process has no console.
void screen_echo(const wchar_t *text, size_t length);

// Tells a fault that the report has no words for on standard error:
// "brasquel: WHAT PATH : REASON", the reason in French for the common Win32
// errors, "erreur de Windows [N]" for the others.
void tell_problem(const char *what, const char *path, unsigned long error);

// The same with a reason of the caller's own; `path` may be null.
void tell_message(const char *what, const char *path, const char *reason);

// The reason tell_problem gives for `error`, in a buffer that the next
// call may overwrite.
const char *error_reason(unsigned long error);

// One whole line, `text` and a line feed, on standard error.
void tell_line(const char *text);

// ---- The removal's steps (steps.cpp) ------------------------------------------

// The file open as `file` (`path` as the walk names it) marked for deletion
// when its last handle closes; FALSE, with Win32's error, when refused.
extern "C" BOOL windows_step_dispose(HANDLE file, const char *path);

// What was written to `file` flushed to the disk; FALSE when it fails.
extern "C" BOOL windows_step_flush(HANDLE file, const char *path);

// ---- Interruptions (control.cpp, keyboard.cpp) ----------------------------

// The console control handler: what Windows calls for Ctrl-C, Ctrl-Break,
// the console's close and the session's end (a test build calls it too).
extern "C" BOOL WINAPI windows_console_event(DWORD event);

// The event a request sets, reset: what a question waits on with the console.
HANDLE interruption_wake(void);

// Around the ReadFile of an answer from a pipe: a request in between ends
// the run from the handler. The second never returns when one did.
void answering_on_pipe_begins(void);
void answering_on_pipe_ends(void);

// The console's input mode as it was before a key was read raw.
void restore_console_input(void);

// ---- Search (search.cpp) ----------------------------------------------------

// The search record whose current entry `path` names, when the search is in
// progress and `path` ends in the separator and that entry's name; null
// otherwise.
const search_record *current_entry(const char *path);

// From now on the search of the top directory delivers the one entry
// `name` of it and nothing else, so that the walk probes that file alone
// and enters no subdirectory. Called before the walk; `name` lasts the run.
void search_only(const char *name);

#endif
