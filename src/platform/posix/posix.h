// posix.h: what the POSIX platform's files share among themselves.
#ifndef BRASQUEL_POSIX_H
#define BRASQUEL_POSIX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../format.h"
#include "platform_types.h"

// Decides how standard output is buffered; called once before anything is
// printed.
void console_start(void);

// Hands everything buffered to standard output. On a write failure the run
// ends with status 2 and a message on standard error.
void console_flush(void);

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

// The same with a reason of the caller's own: "brasquel: WHAT PATH : REASON",
// PATH (none when null) as the report shows it.
void tell_message(const char *what, const char *path, const char *reason);

// From now on the value `walked` (that very pointer, the top path the walk
// was given) is shown as `shown` in the report: the root "/", walked as "".
void console_show_as(const char *walked, const char *shown);

// The width of a %s argument on standard output: see text_columns.
size_t console_columns(const char *text);

// ---- Text on a UTF-8 terminal (utf8.cpp) --------------------------------

enum { ESCAPED_BYTE = 4 };  // a byte shown as \xHH

// How a terminal is sent a piece of a text.
enum piece_form {
    SHOWN_AS_IS,
    SHOWN_AS_BYTES,      // a control character or not UTF-8: \xHH a byte
    SHOWN_AS_BACKSLASH,  // \\, so that no name spells an escape
    SHOWN_AS_CODE,       // a format character, or a combining mark with
                         // nothing to combine with: \u{hhhh}
};

// The next piece of `text` (`length` bytes, at least 1): one character, or
// one byte that is not part of valid UTF-8. `after_character` says that a
// character shown as it is comes right before it.
struct text_piece {
    size_t length;  // bytes
    int form;       // a piece_form
    int columns;    // as it is: 1, 2 for a wide East Asian character, 0 for
                    // a combining mark or a format character
    uint32_t code;  // the code point of a character
};
text_piece next_piece(const char *text, size_t length, int after_character);

// Columns that `text` takes on the screen: as a terminal is sent it when
// `escaping` is set, else as its bytes are (an invalid byte one column).
size_t shown_columns(const char *text, int escaping);

// Hands `length` bytes of `text` to `put` as a terminal must show them:
// each piece in its form, and what is shown as it is unchanged.
void put_shown(void (*put)(const char *, size_t), const char *text, size_t length);

// The same for a path whose names inside a container begin at byte
// `separators_from`: from there on a backslash is the separator that joins
// them, shown as it is, so that the path can be typed back from the screen.
void put_shown_path(void (*put)(const char *, size_t), const char *text, size_t length,
                    size_t separators_from);

#endif
