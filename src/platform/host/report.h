// report.h: the report's messages taken as events, for what the plain report cannot give.
//
// The scanner's core prints its report through con_printf. Each host's
// console hands its messages here when an option needs them as events: with
// --json each becomes one JSON object a line (every file met, every
// directory or container not walked or not complete, a summary); with
// --detections-seules only the lines of detected files and of what could
// not be read are printed, each with its whole path; and the progress line
// counts them. The messages of the error stream are taken too (tell_message
// hands them over) so that what they say of a file, a directory or a
// container reaches its record. The dialogue of /DEL stays on the terminal
// and the error stream, never in the JSON.
#ifndef BRASQUEL_REPORT_H
#define BRASQUEL_REPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../format.h"

// The version of the JSON Lines schema, in the first object of the output;
// it grows whenever a field changes meaning or goes.
enum { REPORT_SCHEMA_VERSION = 2 };

// From now on, as the options ask: called once, before the banner, with
// `removal` set when /DEL was typed.
void report_start(int removal);

// The summary object (JSON), the progress line erased; called once, after
// the report's summary.
void report_finish(int32_t checked, int32_t contaminated, int complete);

// The same for a run interrupted, outside a signal or console handler
// (`in_handler` 0): in JSON, the files counted are those told so far (the
// walk adds a directory's to its tally only once it is listed whole), the
// containers it was in are not complete, nor is the summary.
void report_interrupted(int in_handler);

// 1 once the messages are taken as events (JSON, detections only, progress).
int report_active(void);

// 1 in JSON mode: standard output holds JSON Lines alone.
int report_json(void);

// Names are UTF-16 on this host (Windows): an unpaired surrogate, which a
// name carries as its three-byte form, is written in JSON as that unit
// (\udXXX), not as three bytes that are no UTF-8. Set before report_start.
void report_names_are_utf16(void);

// The container `path` (a file met in the walk, or one the first word runs
// into) is about to be walked, `format` its kind ("ZIP", "LHA"...): it
// gets a record once the walk has left it, with what the error stream
// said of it (a damage, why it is not walked) and of what it holds.
void report_container(const char *path, const char *format);

// The length of the UTF-8 sequence at `text` (at most `length` bytes) and
// its code point into *code; 0 when that byte begins none. The three bytes
// of a surrogate are one only when `surrogates` is set (a name of UTF-16
// units).
size_t utf8_sequence(const char *text, size_t length, uint32_t *code, int surrogates);

// ---- Between a host's console and the events ---------------------------

// In place of formatting a message straight to standard output: one
// message of the core, formatted through `sink` (which ends in
// console_collect) and taken as an event.
void report_format(format_sink sink, const char *format, va_list arguments);

// 1 while report_format is formatting: console_collect hands it the pieces,
// and lets them go out as well when report_passing says so.
int report_capturing(void);
int report_passing(void);
void report_take(const char *bytes, size_t length, int literal);

// What tell_message is about to say on the error stream.
void report_told(const char *what, const char *path, const char *reason);

// ---- What each host's console provides ---------------------------------

// Hands everything buffered to standard output.
void console_flush(void);

// Bytes for standard output's buffer, as they are; then the end of a line,
// which goes out at once on a terminal.
void console_put(const char *bytes, size_t length);
void console_line_done(void);

// The report's own words for standard output, as the console writes the
// core's (in its code page, with its line ends), and a value (a name, a
// path) as it shows values (escaped on a terminal).
void console_text(const char *bytes, size_t length);
void console_value(const char *bytes, size_t length);

// Text on the error stream, a value escaped there as on a terminal; the
// line stays open until tell_line_end, or until the next message begins.
void tell_text(const char *bytes, size_t length, int value);
void tell_line_end(void);

#endif
