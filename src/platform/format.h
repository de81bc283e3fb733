// format.h: the console's small printf, shared by every platform.
#ifndef BRASQUEL_FORMAT_H
#define BRASQUEL_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

// Receives the formatted output piece by piece. `literal` is 1 for the
// format's own text, which a platform may translate to its code page, and 0
// for inserted values, which must go out byte for byte.
typedef void (*format_sink)(void *context, const char *bytes, size_t length,
                            int literal);

// Formats %s, %d, %% with an optional '-', a width or '*' (a negative
// '*' width is a left-justified field). Anything else is copied as it is.
void format_text(format_sink sink, void *context, const char *format,
                 va_list arguments);

#endif
