// json.h (POSIX): the report as JSON Lines, for scripts (--json).
//
// The scanner's core prints its report through con_printf; with --json the
// console turns each of its messages into an event instead of text: one
// object a line for every file met (and for a directory the report says it
// did not explore), then one summary object. The dialogue of /DEL goes to
// the error stream and the terminal, never into the JSON.
#ifndef BRASQUEL_JSON_H
#define BRASQUEL_JSON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../format.h"

// From now on the report is JSON Lines; called before the walk.
void json_start(void);

// 1 once json_start has been called.
int json_active(void);

// Writes the last file's object and the summary object.
void json_finish(int32_t files_checked, int32_t files_contaminated, int complete);

// The same for a run interrupted: the files counted are those told so far
// (the walk adds a directory's to its tally only once it is listed whole),
// and the summary is not complete.
void json_finish_interrupted(int32_t files_contaminated);

// ---- Between the console (console.cpp) and the events -------------------

// In place of console_format: one message of the core, formatted through
// `sink` (which ends in console_collect) and taken as an event.
void json_format(format_sink sink, const char *format, va_list arguments);

// 1 while json_format is formatting: console_collect hands it the pieces.
int json_capturing(void);
void json_take(const char *bytes, size_t length, int literal);

// Bytes for standard output's buffer, as they are; then the end of a line,
// which goes out at once on a terminal.
void console_put(const char *bytes, size_t length);
void console_line_done(void);

// Text on the error stream, a value escaped there as on a terminal; the
// line stays open until tell_line_end, or until the next message begins.
void tell_text(const char *bytes, size_t length, int value);
void tell_line_end(void);

#endif
