// posix.h: what the POSIX platform's files share among themselves.
#ifndef BRASQUEL_POSIX_H
#define BRASQUEL_POSIX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../format.h"
#include "../host/shown.h"
#include "platform_types.h"

// Decides how standard output is buffered; called once before anything is
// printed.
void console_start(void);

// Hands everything buffered to standard output. On a write failure the run
// ends with status 2 and a message on standard error.
void console_flush(void);

// At the run's end (an interruption): what is buffered written out, and a
// failed write no longer ends the run. `safely`: from a signal handler,
// which leaves a buffer that the walk was changing.
void console_flush_at_end(int safely);

// "brasquel: WHAT : REASON" on the error stream, as the run's last line.
void tell_last_message(const char *what, const char *reason);

// The controlling terminal for echo and tones, opened on first use;
// -1 when the process has none.
int controlling_terminal(void);

// Puts the terminal back as it was if a key read had changed it; safe to
// call from a signal handler and when nothing was changed.
void restore_terminal(void);

struct search_record;

// The search record whose current entry `path` names, when the search is in
// progress and `path` ends in the separator and that entry's name; null
// otherwise.
const search_record *current_entry(const char *path);

// Hands a piece of formatted output to standard output's buffer: the sink
// of con_printf, for a console that rewrites values before they go out.
void console_collect(void *context, const char *bytes, size_t length, int literal);

// Formats through `sink` (which ends in console_collect) and flushes where
// standard output is unbuffered.
void console_format(format_sink sink, const char *format, va_list arguments);

// The operations of platform.h on the host's own file system, which
// the layered walk calls for the levels that are host directories.
size_t posix_path_buffer_limit(const char *directory);
size_t posix_full_path_limit(const char *directory);
char posix_path_separator(const char *directory);
size_t posix_text_columns(const char *text);
void posix_con_vprintf(const char *format, va_list arguments);
search_record *posix_get_dta(void);
void posix_set_dta(search_record *record);
int posix_find_first(const char *pattern, uint8_t mask);
int posix_find_next(void);
fhandle posix_file_open(const char *path, int mode);
int posix_file_read(fhandle handle, uint8_t *buffer, int count);
void posix_file_seek(fhandle handle, int32_t position);
void posix_file_write(fhandle handle, const uint8_t *buffer, int count);
void posix_file_close(fhandle handle);
int posix_get_attributes(const char *path, uint8_t *attributes);
int posix_set_attributes(const char *path, uint8_t attributes);
int posix_file_delete(const char *path);
int posix_removal_possible(const char *path);

// Opens again, by its path (its first `length` bytes, a final separator
// dropped), a directory the walk reached, never through a link at its end
// when `no_link` is set: its descriptor, or -1 when that path no longer
// leads to the directory `device`, `inode`. What every removal starts from,
// so that nothing is written through a directory swapped for a link
// meanwhile.
int reopen_directory(const char *path, size_t length, uint64_t device, uint64_t inode,
                     int no_link);

// 1 when the search level `level` lies below the top path, whose directory
// is the only one reached through links (the operator's word as typed).
int below_top(const search_record *level);

// Tells a fault that the report has no words for on standard error:
// "brasquel: WHAT PATH : REASON", the reason in French for the common
// causes. When standard output is the same terminal and the report's line
// is open, the message starts a line of its own, and leaves its line open
// for the report's next message to close, as the report's own lines do.
void tell_problem(const char *what, const char *path, int error);

// The reason tell_problem gives for `error`.
const char *error_reason(int error);

// The same with a reason of the caller's own: "brasquel: WHAT PATH : REASON",
// PATH (none when null) as the report shows it.
void tell_message(const char *what, const char *path, const char *reason);

// From now on the value `walked` (that very pointer, the top path the walk
// was given) is shown as `shown` in the report: the root "/", walked as "".
void console_show_as(const char *walked, const char *shown);

// The width of a %s argument on standard output: see text_columns.
size_t console_columns(const char *text);

// Text on a UTF-8 terminal: host/shown.h.

#endif
