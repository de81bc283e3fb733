// console.cpp (POSIX): standard output, unbuffered on a terminal, else 512-byte blocks.
//
// Names and the operator's words are shown escaped on a terminal (see
// utf8.cpp); a file or a pipe gets their bytes exactly. With --json the
// report's messages go to json.cpp instead, which writes its own lines.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../format.h"
#include "../host/after_line.h"
#include "../platform.h"
#include "json.h"
#include "posix.h"

enum { BLOCK = 512 };

static char output[BLOCK];
static size_t output_length;
static int output_terminal;  // unbuffered, and values shown escaped
static int errors_escaped;  // standard error is a terminal
static int shared_terminal; // ... and both are the same one
static int line_open;       // the screen's last line has no line feed yet
static int error_line_open; // the error stream's last line is still open
static volatile int storing; // the buffer is being changed: a handler leaves it
static int ending;           // the run's end: a failed write ends nothing more

// The reason for a failure, in French for the common causes.
const char *error_reason(int error)
{
    switch (error) {
    case ENOENT: return "n'existe pas";
    case EACCES:
    case EPERM: return "permission refusée";
    case ENOTDIR: return "n'est pas un répertoire";
    case ELOOP: return "trop de niveaux de liens symboliques";
    case EIO: return "erreur d'entrée/sortie";
    default: return strerror(error);
    }
}

static void put_error(const char *bytes, size_t length)
{
    if (length > 0)
        (void)!write(STDERR_FILENO, bytes, length);
}

static void write_all(const char *bytes, size_t length)
{
    if (length > 0)
        line_open = bytes[length - 1] != '\n';
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0 && ending)
            return;  // the end is under way: nothing more to stop
        if (written <= 0) {
            // Nothing more can be shown: stop before anything else is done.
            static const char prefix[] = "brasquel: sortie standard : ";
            const char *reason = written < 0 ? error_reason(errno) : "écriture impossible";
            restore_terminal();
            put_error(prefix, sizeof prefix - 1);
            put_error(reason, strlen(reason));
            put_error("\n", 1);
            _exit(2);
        }
        bytes += written;
        length -= (size_t)written;
    }
}

void tell_problem(const char *what, const char *path, int error)
{
    tell_message(what, path, error_reason(error));
}

void tell_text(const char *bytes, size_t length, int value)
{
    if (value && errors_escaped)
        put_shown(put_error, bytes, length);
    else
        put_error(bytes, length);
    if (length > 0)
        error_line_open = 1;
}

void tell_line_end(void)
{
    if (error_line_open)
        put_error("\n", 1);
    error_line_open = 0;
}

// An empty `what` puts the path right after the program's name.
void tell_message(const char *what, const char *path, const char *reason)
{
    if (shared_terminal && line_open)
        put_error("\n", 1);
    tell_line_end();
    put_error("brasquel: ", 10);
    put_error(what, strlen(what));
    if (path != 0) {
        if (what[0] != '\0')
            put_error(" ", 1);
        tell_text(path, strlen(path), 1);
    }
    put_error(" : ", 3);
    put_error(reason, strlen(reason));
    error_line_open = 0;
    if (shared_terminal && !json_active())
        line_open = 1;  // the report's next message begins with its line feed
    else
        put_error("\n", 1);
}

// Two terminal descriptors on the same device: their lines share the screen.
static int same_device(int one, int other)
{
    struct stat a, b;
    return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_rdev == b.st_rdev;
}

void console_start(void)
{
    output_terminal = isatty(STDOUT_FILENO);
    errors_escaped = isatty(STDERR_FILENO);
    shared_terminal = output_terminal && errors_escaped &&
                      same_device(STDOUT_FILENO, STDERR_FILENO);
}

void console_flush(void)
{
    if (output_length > 0) {
        storing = 1;
        size_t length = output_length;
        output_length = 0;
        write_all(output, length);
        storing = 0;
    }
}

void console_flush_at_end(int safely)
{
    ending = 1;
    if (!safely || !storing)
        console_flush();
}

// The run's last words: the line ends here whatever the screen shares.
void tell_last_message(const char *what, const char *reason)
{
    tell_message(what, 0, reason);
    if (shared_terminal && !json_active())
        put_error("\n", 1);
    line_open = 0;
}

size_t console_columns(const char *text)
{
    return shown_columns(text, output_terminal);
}

static void store(const char *bytes, size_t length)
{
    storing = 1;
    while (length > 0) {
        size_t room = BLOCK - output_length;
        size_t piece = length < room ? length : room;
        memcpy(output + output_length, bytes, piece);
        output_length += piece;
        bytes += piece;
        length -= piece;
        if (output_length == BLOCK)
            console_flush();
        storing = 1;
    }
    storing = 0;
}

// UTF-8 is the console's code page here: the system's text goes out as it
// is, and so do values, unless a terminal would obey rather than show them.
void console_collect(void *, const char *bytes, size_t length, int literal)
{
    if (json_capturing())
        json_take(bytes, length, literal);
    else if (output_terminal && !literal)
        put_shown(store, bytes, length);
    else
        store(bytes, length);
}

void console_put(const char *bytes, size_t length) { store(bytes, length); }

void console_line_done(void)
{
    if (output_terminal)
        console_flush();
}

void console_format(format_sink sink, const char *format, va_list arguments)
{
    if (json_active()) {
        json_format(sink, format, arguments);
        tell_waiting_message();
        return;
    }
    format_text(sink, 0, format, arguments);
    if (output_terminal)
        console_flush();
    tell_waiting_message();
}

void posix_con_vprintf(const char *format, va_list arguments)
{
    console_format(console_collect, format, arguments);
}
