// console.cpp (Windows): standard output as UTF-16 on a console, else bytes of its code page.
//
// On a console the text goes out with WriteConsoleW, so that accents show
// whatever the console's code page; redirected, it goes out in the
// console's output code page, or the OEM code page when the process has no
// console. Either way each line feed is written as CR LF. Unbuffered on a
// console, 512-byte blocks otherwise.
//
// On a console names, paths and the operator's words are shown escaped as
// the Linux program shows them on a terminal (host/shown.h: control,
// format and bidirectional characters), but for "\", the separator, which
// no Windows name can hold: it shows as itself. Redirected, their bytes go
// out converted as they are. Typed as the root of a drive or a share
// ("C:\", "\"), the first word already ends in the separator that the walk
// puts after it: a path shown never doubles it ("C:\JEUX", not "C:\\JEUX").
#include <stdarg.h>
#include <windows.h>

#include "../format.h"
#include "../host/after_line.h"
#include "../host/console_sink.h"
#include "../host/progress.h"
#include "../host/report.h"
#include "../host/shown.h"
#include "../platform.h"
#include "win32.h"

namespace {

enum { BLOCK = 512, WIDE_CHUNK = 256 };

struct stream {
    HANDLE handle;
    int console;     // WriteConsoleW, else WriteFile of converted bytes
    UINT code_page;
    int fatal;       // a failed write ends the run (standard output)
    wchar_t wide[WIDE_CHUNK];
    size_t wide_length;
    char bytes[BLOCK];
    size_t bytes_length;
};

stream output;
stream errors;
int ending;  // the run's end (an interruption): a failed write stops nothing more
volatile LONG storing;  // the walk is changing the output: a handler leaves it

// The first word when it is the root of a drive or share, ending in its
// separator; null otherwise.
const char *root_word;
size_t root_length;

void fail_output(void);

// Writes `length` bytes, or on a console `length` UTF-16 units; a stream
// is one or the other for the whole run.
void write_out(stream *s, const void *data, size_t length)
{
    const char *at = (const char *)data;
    size_t unit = s->console ? sizeof(wchar_t) : 1;
    while (length > 0) {
        DWORD written = 0;
        BOOL ok = s->console ? WriteConsoleW(s->handle, at, (DWORD)length, &written, 0)
                             : WriteFile(s->handle, at, (DWORD)length, &written, 0);
        if (!ok || written == 0) {
            if (s->fatal && !ending)
                fail_output();
            return;
        }
        at += written * unit;
        length -= written;
    }
}

// The converted units go out: on a console at once, otherwise into the
// block, which is written whenever it is full.
void emit_wide(stream *s)
{
    size_t length = s->wide_length;
    s->wide_length = 0;
    if (length == 0)
        return;
    if (s->console) {
        write_out(s, s->wide, length);
        return;
    }
    char converted[WIDE_CHUNK * 4];
    int got;
    if (s->code_page == CP_UTF8)
        got = WideCharToMultiByte(CP_UTF8, 0, s->wide, (int)length, converted,
                                  sizeof converted, 0, 0);
    else  // a letter the code page lacks is a "?", never a look-alike
        got = WideCharToMultiByte(s->code_page, WC_NO_BEST_FIT_CHARS, s->wide,
                                  (int)length, converted, sizeof converted, "?", 0);
    for (int i = 0; i < got;) {
        size_t room = BLOCK - s->bytes_length;
        size_t piece = (size_t)(got - i) < room ? (size_t)(got - i) : room;
        memcpy(s->bytes + s->bytes_length, converted + i, piece);
        s->bytes_length += piece;
        i += (int)piece;
        if (s->bytes_length == BLOCK) {
            s->bytes_length = 0;
            write_out(s, s->bytes, BLOCK);
        }
    }
}

void flush(stream *s)
{
    emit_wide(s);
    if (s->bytes_length > 0) {
        size_t length = s->bytes_length;
        s->bytes_length = 0;
        write_out(s, s->bytes, length);
    }
}

// UTF-8 in, UTF-16 with CR LF line ends out; a surrogate pair is never
// split between two conversions.
void put_text(stream *s, const char *text, size_t length)
{
    for (size_t i = 0; i < length;) {
        unsigned code_point;
        i += decode_utf8(text + i, length - i, &code_point);
        if (s->wide_length + 2 > WIDE_CHUNK)
            emit_wide(s);
        if (code_point == '\n') {
            s->wide[s->wide_length++] = L'\r';
            s->wide[s->wide_length++] = L'\n';
        } else if (code_point >= 0x10000) {
            code_point -= 0x10000;
            s->wide[s->wide_length++] = (wchar_t)(0xD800 | code_point >> 10);
            s->wide[s->wide_length++] = (wchar_t)(0xDC00 | (code_point & 0x3FF));
        } else {
            s->wide[s->wide_length++] = (wchar_t)code_point;
        }
    }
}

// The report's last line on a console has no line feed yet.
int output_line_open;

// Standard output and the error stream both write on the process's console.
int shares_screen(void)
{
    return output.console && errors.console;
}

void open_stream(stream *s, DWORD which, int fatal)
{
    s->handle = GetStdHandle(which);
    DWORD mode;
    s->console = s->handle != 0 && s->handle != INVALID_HANDLE_VALUE &&
                 GetConsoleMode(s->handle, &mode);
    s->code_page = GetConsoleOutputCP();
    if (s->code_page == 0)  // no console at all
        s->code_page = GetOEMCP();
    s->fatal = fatal;
}

void put_error_text(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    put_text(&errors, text, length);
}

void fail_output(void)
{
    // Nothing more can be shown: stop before anything else is done.
    output.fatal = 0;
    put_error_text("brasquel: sortie standard : écriture impossible\n");
    flush(&errors);
    ExitProcess(2);
}

void put_output(const char *text, size_t length) { put_text(&output, text, length); }

void put_errors(const char *text, size_t length) { put_text(&errors, text, length); }

// A value as `s` shows it: the separator the walk put after a root word
// left out, then escaped on a console.
void put_value(stream *s, void (*put)(const char *, size_t), const char *bytes, size_t length)
{
    if (root_word != 0 && length > root_length && memcmp(bytes, root_word, root_length) == 0 &&
        bytes[root_length] == host_separator) {
        put(bytes, root_length);
        bytes += root_length + 1;
        length -= root_length + 1;
    }
    if (s->console)
        put_shown(put, bytes, length);
    else
        put(bytes, length);
}

void collect(void *, const char *bytes, size_t length, int literal)
{
    if (report_capturing()) {
        report_take(bytes, length, literal);
        if (!report_passing())
            return;
    }
    if (length > 0)
        output_line_open = bytes[length - 1] != '\n';
    storing = 1;
    if (literal)
        put_text(&output, bytes, length);
    else
        put_value(&output, put_output, bytes, length);
    storing = 0;
}

}  // namespace

void console_root_word(const char *word)
{
    root_word = word;
    root_length = word ? strlen(word) : 0;
}

size_t console_columns(const char *text)
{
    // A root word's doubled separator is never shown: not counted either.
    size_t columns = shown_columns(text, output.console);
    if (root_word != 0 && strncmp(text, root_word, root_length) == 0 &&
        text[root_length] == host_separator)
        --columns;
    return columns;
}

void console_start(void)
{
    set_shown_rules(&windows_shown_rules);
    open_stream(&output, STD_OUTPUT_HANDLE, 1);
    open_stream(&errors, STD_ERROR_HANDLE, 0);
}

void console_flush(void)
{
    storing = 1;
    flush(&output);
    storing = 0;
}

void console_flush_at_end(int safely)
{
    ending = 1;
    if (!safely || !storing)
        flush(&output);
}

void console_collect(void *context, const char *bytes, size_t length, int literal)
{
    collect(context, bytes, length, literal);
}

void console_format(format_sink sink, const char *format, va_list arguments)
{
    if (report_active())
        report_format(sink, format, arguments);
    else
        format_text(sink, 0, format, arguments);
    if (output.console)
        console_flush();
    tell_waiting_message();
}

void windows_con_vprintf(const char *format, va_list arguments)
{
    console_format(collect, format, arguments);
}

// The reason for a failure, in French for the causes a user meets; the
// rare others by Win32's number.
static const char *reason_of(unsigned long error, char *buffer, size_t size)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "n'existe pas";
    case ERROR_INVALID_DRIVE: return "lecteur inexistant";
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED: return "permission refusée";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "utilisé par un autre programme";
    case ERROR_NOT_READY: return "lecteur non prêt";
    case ERROR_WRITE_PROTECT: return "protégé en écriture";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return "nom incorrect";
    case ERROR_FILENAME_EXCED_RANGE: return "chemin trop long";
    case ERROR_BAD_NETPATH: return "chemin réseau introuvable";
    case ERROR_BAD_NET_NAME: return "partage réseau introuvable";
    case ERROR_DIRECTORY: return "n'est pas un répertoire";
    case ERROR_CANT_RESOLVE_FILENAME: return "trop de niveaux de liens symboliques";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "mémoire insuffisante";
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE: return "erreur d'entrée/sortie";
    default: break;
    }
    static const char prefix[] = "erreur de Windows [";
    char digits[16];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + error % 10);
        error /= 10;
    } while (error != 0 && n < sizeof digits);
    size_t at = sizeof prefix - 1;
    memcpy(buffer, prefix, at);
    while (n > 0 && at + 2 < size)
        buffer[at++] = digits[--n];
    buffer[at++] = ']';
    buffer[at] = '\0';
    return buffer;
}

const char *error_reason(unsigned long error)
{
    static char number[40];
    return reason_of(error, number, sizeof number);
}

void tell_problem(const char *what, const char *path, unsigned long error)
{
    char number[40];
    tell_message(what, path, reason_of(error, number, sizeof number));
}

// A message of the error stream on a screen it shares with the report
// starts on a line of its own, under the directory's header, and leaves the
// line feed to whatever comes next.
static void begin_error_line(void)
{
    if (shares_screen() && output_line_open)
        put_error_text("\n");
}

static void end_error_line(void)
{
    if (shares_screen())
        output_line_open = 1;
    else
        put_error_text("\n");
    flush(&errors);
}

// An empty `what` puts the path right after the program's name.
void tell_message(const char *what, const char *path, const char *reason)
{
    report_told(what, path, reason);
    progress_pause();
    begin_error_line();
    put_error_text("brasquel: ");
    put_error_text(what);
    if (path != 0) {
        if (what[0] != '\0')
            put_error_text(" ");
        put_value(&errors, put_errors, path, strlen(path));
    }
    put_error_text(" : ");
    put_error_text(reason);
    end_error_line();
}

void tell_last_message(const char *what, const char *reason)
{
    tell_message(what, 0, reason);
    if (shares_screen()) {
        put_error_text("\n");
        flush(&errors);
    }
    output_line_open = 0;
}

void tell_line(const char *text)
{
    begin_error_line();
    put_error_text(text);
    put_error_text("\n");  // the last words of a run: nothing else ends the line
    output_line_open = 0;
    flush(&errors);
}

void screen_echo(const wchar_t *text, size_t length)
{
    static HANDLE screen = 0;  // 0: not opened yet
    if (screen == 0)
        screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING, 0, 0);
    DWORD written;
    if (screen != INVALID_HANDLE_VALUE)
        WriteConsoleW(screen, text, (DWORD)length, &written, 0);
}

// ---- JSON Lines, the detections-only report and the progress line --------
//
// JSON goes out as UTF-8 whatever the code page, so that every name is
// exact: on a console as the report's text is, redirected as its bytes.

namespace {

int error_line_open;  // a line of tell_text still waits for its end

void put_bytes(stream *s, const char *bytes, size_t length)
{
    emit_wide(s);
    for (size_t i = 0; i < length;) {
        size_t room = BLOCK - s->bytes_length;
        size_t piece = length - i < room ? length - i : room;
        memcpy(s->bytes + s->bytes_length, bytes + i, piece);
        s->bytes_length += piece;
        i += piece;
        if (s->bytes_length == BLOCK) {
            s->bytes_length = 0;
            write_out(s, s->bytes, BLOCK);
        }
    }
}

}  // namespace

void console_put(const char *bytes, size_t length)
{
    if (length > 0)
        output_line_open = bytes[length - 1] != '\n';
    if (output.console)
        put_text(&output, bytes, length);
    else
        put_bytes(&output, bytes, length);
}

void console_line_done(void)
{
    if (output.console)
        console_flush();
}

void console_text(const char *bytes, size_t length) { collect(0, bytes, length, 1); }

void console_value(const char *bytes, size_t length) { collect(0, bytes, length, 0); }

void tell_text(const char *bytes, size_t length, int value)
{
    progress_pause();
    if (value)
        put_value(&errors, put_errors, bytes, length);
    else
        put_text(&errors, bytes, length);
    flush(&errors);
    if (length > 0)
        error_line_open = 1;
}

void tell_line_end(void)
{
    if (error_line_open)
        put_error_text("\n");
    error_line_open = 0;
    flush(&errors);
}

int host_errors_on_terminal(void) { return errors.console; }

int host_output_on_terminal(void) { return output.console; }

int host_error_line_open(void) { return error_line_open; }

int host_error_columns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO information;
    if (!GetConsoleScreenBufferInfo(errors.handle, &information))
        return 80;
    return information.srWindow.Right - information.srWindow.Left + 1;
}

void host_error_write(const char *bytes, size_t length)
{
    put_text(&errors, bytes, length);
    flush(&errors);
}

extern "C" uint64_t host_milliseconds(void) { return GetTickCount64(); }
