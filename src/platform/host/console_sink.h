// console_sink.h: the pieces of the host's own console through which
// con_printf's output goes, for a console that rewrites values on their way
// out.
//
// Each host's console.cpp provides these, over its own standard output and
// error stream.
#ifndef BRASQUEL_CONSOLE_SINK_H
#define BRASQUEL_CONSOLE_SINK_H

#include <stdarg.h>
#include <stddef.h>

#include "../format.h"

// Hands a piece of formatted output to standard output's buffer: the sink
// of con_printf, `literal` set for the format's own text.
void console_collect(void *context, const char *bytes, size_t length, int literal);

// Formats through `sink` (which ends in console_collect) and flushes where
// standard output is unbuffered.
void console_format(format_sink sink, const char *format, va_list arguments);

// "brasquel: WHAT PATH : REASON" on the error stream; `path` may be null.
void tell_message(const char *what, const char *path, const char *reason);

#endif
