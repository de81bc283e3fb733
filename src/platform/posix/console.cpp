// console.cpp (POSIX): standard output, unbuffered on a terminal, else 512-byte blocks.
//
// Names and the operator's words are shown escaped on a terminal (see
// host/shown.cpp); a file or a pipe gets their bytes exactly. With --json the
// report's messages go to host/report.cpp instead, which writes its own
// lines; with --detections-seules it keeps only some, and the progress line
// counts them.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../format.h"
#include "../host/after_line.h"
#include "../host/progress.h"
#include "../host/report.h"
#include "../platform.h"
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

// On a screen that both streams share, a message told while the report's
// line is open waits here until that line is done (its verdict, its
// outcome), so that a file's line is never cut by what is said of it.
static char waiting[4 * PATH_BUFFER_SIZE];
static size_t waiting_length;
static int deferring;

// The top path walked in place of the word the report shows for it (the
// root, walked as "" so that no name below it gets a second "/").
static const char *walked_top;
static const char *shown_top;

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

static void write_error(const char *bytes, size_t length)
{
    if (length > 0)
        (void)!write(STDERR_FILENO, bytes, length);
}

static void tell_waiting(void)
{
    size_t length = waiting_length;
    waiting_length = 0;
    write_error(waiting, length);
}

static void put_error(const char *bytes, size_t length)
{
    if (!deferring) {
        write_error(bytes, length);
        return;
    }
    if (waiting_length + length > sizeof waiting)
        tell_waiting();  // more than ever waits: said now rather than cut
    if (length > sizeof waiting) {
        write_error(bytes, length);
        return;
    }
    memcpy(waiting + waiting_length, bytes, length);
    waiting_length += length;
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
            tell_waiting();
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

// Where the names inside a container begin in `text`, a path as the report
// shows it: past its shortest beginning, up to a "\\" or a ":", that is a
// regular file of the host (the archive or the image the walk went into,
// as typed or as reached from the typed word); `length` when there is
// none. A backslash before it belongs to a host name.
static size_t container_part(const char *text, size_t length)
{
    if (memchr(text, '\\', length) == 0)
        return length;
    char host[PATH_BUFFER_SIZE];
    for (size_t end = 1; end < length && end < sizeof host; ++end) {
        if (text[end] != '\\' && text[end] != ':')
            continue;
        memcpy(host, text, end);
        host[end] = '\0';
        struct stat status;
        if (stat(host, &status) == 0 && S_ISREG(status.st_mode))
            return end;
    }
    return length;
}

static void put_value(void (*put)(const char *, size_t), const char *bytes, size_t length)
{
    put_shown_path(put, bytes, length, container_part(bytes, length));
}

void tell_text(const char *bytes, size_t length, int value)
{
    progress_pause();
    if (value && errors_escaped)
        put_value(put_error, bytes, length);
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
    report_told(what, path, reason);
    progress_pause();
    deferring = shared_terminal && line_open && !report_json();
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
    if (shared_terminal && !report_json())
        line_open = 1;  // the report's next message begins with its line feed
    else
        put_error("\n", 1);
    deferring = 0;
}

void tell_line(const char *text)
{
    tell_line_end();
    tell_text(text, strlen(text), 0);
    tell_line_end();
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
    tell_waiting();  // no line of the report will end now
    if (shared_terminal && !report_json())
        put_error("\n", 1);
    line_open = 0;
}

size_t console_columns(const char *text)
{
    return shown_columns(text, output_terminal);
}

static void store(const char *bytes, size_t length)
{
    if (waiting_length > 0 && length > 0 && bytes[0] == '\n') {
        console_flush();  // the line the messages waited for, then them
        tell_waiting();
    }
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

// A value of standard output may come in pieces (a disk's names converted
// after the typed word): the pieces so far of the one being written.
static char value_so_far[3 * PATH_BUFFER_SIZE];
static size_t value_so_far_length;

static void put_value_piece(const char *bytes, size_t length)
{
    size_t before = value_so_far_length;
    if (before + length > sizeof value_so_far) {
        put_value(store, bytes, length);  // beyond any path: alone
        return;
    }
    memcpy(value_so_far + before, bytes, length);
    value_so_far_length += length;
    size_t from = container_part(value_so_far, value_so_far_length);
    put_shown_path(store, bytes, length, from > before ? from - before : 0);
}

// UTF-8 is the console's code page here: the system's text goes out as it
// is, and so do values, unless a terminal would obey rather than show them.
void console_collect(void *, const char *bytes, size_t length, int literal)
{
    if (report_capturing()) {
        report_take(bytes, length, literal);
        if (!report_passing())
            return;
    }
    if (!literal && bytes == walked_top && walked_top != 0) {
        bytes = shown_top;
        length = strlen(shown_top);
    }
    if (literal)
        value_so_far_length = 0;
    if (output_terminal && !literal)
        put_value_piece(bytes, length);
    else
        store(bytes, length);
}

void console_put(const char *bytes, size_t length) { store(bytes, length); }

void console_text(const char *bytes, size_t length) { store(bytes, length); }

void console_value(const char *bytes, size_t length)
{
    if (output_terminal)
        put_value(store, bytes, length);
    else
        store(bytes, length);
}

void console_show_as(const char *walked, const char *shown)
{
    walked_top = walked;
    shown_top = shown;
}

void console_line_done(void)
{
    if (output_terminal)
        console_flush();
}

void console_format(format_sink sink, const char *format, va_list arguments)
{
    value_so_far_length = 0;
    if (report_active())
        report_format(sink, format, arguments);
    else
        format_text(sink, 0, format, arguments);
    if (output_terminal)
        console_flush();
    tell_waiting_message();
}

// ---- What the progress line and the tones need to know -----------------

int host_errors_on_terminal(void) { return errors_escaped; }

int host_output_on_terminal(void) { return output_terminal; }

int host_error_line_open(void) { return error_line_open; }

int host_error_columns(void)
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

void host_error_write(const char *bytes, size_t length) { write_error(bytes, length); }

uint64_t host_milliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

void posix_con_vprintf(const char *format, va_list arguments)
{
    console_format(console_collect, format, arguments);
}
