// console.cpp (POSIX): standard output, unbuffered on a terminal, else 512-byte blocks.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "../format.h"
#include "../platform.h"
#include "posix.h"

enum { BLOCK = 512 };

static char output[BLOCK];
static size_t output_length;
static int output_unbuffered;

static void write_all(const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Nothing more can be shown: stop before anything else is done.
            static const char prefix[] = "brasquel: sortie standard : ";
            const char *reason = written < 0 ? strerror(errno) : "écriture impossible";
            restore_terminal();
            (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
            (void)!write(STDERR_FILENO, reason, strlen(reason));
            (void)!write(STDERR_FILENO, "\n", 1);
            _exit(2);
        }
        bytes += written;
        length -= (size_t)written;
    }
}

void tell_problem(const char *what, const char *path, int error)
{
    const char *reason = strerror(error);
    const char *pieces[] = {"brasquel: ", what, path ? " " : "", path ? path : "",
                            ": ", reason, "\n"};
    for (const char *piece : pieces)
        (void)!write(STDERR_FILENO, piece, strlen(piece));
}

void console_start(void)
{
    output_unbuffered = isatty(STDOUT_FILENO);
}

void console_flush(void)
{
    if (output_length > 0) {
        size_t length = output_length;
        output_length = 0;
        write_all(output, length);
    }
}

// UTF-8 is the console's code page here: every byte goes out unchanged.
void console_collect(void *, const char *bytes, size_t length, int)
{
    while (length > 0) {
        size_t room = BLOCK - output_length;
        size_t piece = length < room ? length : room;
        memcpy(output + output_length, bytes, piece);
        output_length += piece;
        bytes += piece;
        length -= piece;
        if (output_length == BLOCK)
            console_flush();
    }
}

void console_format(format_sink sink, const char *format, va_list arguments)
{
    format_text(sink, 0, format, arguments);
    if (output_unbuffered)
        console_flush();
}

void posix_con_vprintf(const char *format, va_list arguments)
{
    console_format(console_collect, format, arguments);
}
