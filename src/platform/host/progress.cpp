// progress.cpp: the status line of a long scan, drawn over itself with a carriage return.
//
// The line never holds a byte that a terminal would obey: the directory's
// control characters, bytes that are not UTF-8 and characters that reorder
// text are shown as "?". It is cut to the terminal's width, each character
// beyond ASCII counted as two columns, so that it never wraps (a wrapped
// line could not be drawn over).
#include "progress.h"

#include <stdio.h>
#include <string.h>

#include "report.h"

namespace {

enum {
    FIRST_DRAW = 1000,  // ms of work before the line first appears
    REDRAW = 100,       // ms at least between two drawings
    LINE = 512,         // bytes of a line, the widest terminal's included
};

int shown_at_all;       // the line is wanted in this run
int drawn;              // it stands on the screen now
size_t drawn_columns;   // the columns it covers
uint64_t started, last_draw;
uint64_t files, detections, containers, bytes_read;
char directory[LINE];
size_t directory_length;

// 1 for what a terminal obeys or uses to reorder or hide text.
int hidden(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x061C || code == 0x180E ||
           (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF ||
           (code >= 0xFFF9 && code <= 0xFFFB) || (code >= 0xE0000 && code <= 0xE007F);
}

// `text` made safe into `out` (`size` bytes), at most `columns` wide; its
// last columns when it is wider, after "…". Returns the columns taken.
size_t safe_text(const char *text, size_t length, char *out, size_t size, size_t columns,
                 size_t *out_length)
{
    size_t start = 0, total = 0;
    for (size_t i = 0; i < length;) {
        uint32_t code;
        size_t n = utf8_sequence(text + i, length - i, &code, 0);
        total += n > 1 ? 2 : 1;
        i += n ? n : 1;
    }
    size_t used = 0;
    size_t taken = 0;
    if (total > columns && columns > 1) {
        memcpy(out, "\xe2\x80\xa6", 3);  // "…"
        used = 3;
        taken = 1;
        size_t skip = total - (columns - 1);
        size_t counted = 0;
        while (start < length && counted < skip) {
            uint32_t code;
            size_t n = utf8_sequence(text + start, length - start, &code, 0);
            counted += n > 1 ? 2 : 1;
            start += n ? n : 1;
        }
    } else if (total > columns) {
        start = length;
    }
    for (size_t i = start; i < length;) {
        uint32_t code;
        size_t n = utf8_sequence(text + i, length - i, &code, 0);
        size_t piece = n == 0 || hidden(code) ? 1 : n;
        if (used + piece + 1 > size)
            break;
        if (n == 0 || hidden(code))
            out[used] = '?';
        else
            memcpy(out + used, text + i, n);
        used += piece;
        taken += n > 1 ? 2 : 1;
        i += n ? n : 1;
    }
    *out_length = used;
    return taken;
}

// Bytes read, in the largest unit that keeps the figure short.
void bytes_text(uint64_t count, char *out, size_t size)
{
    static const char *const units[] = {"o", "Ko", "Mo", "Go", "To"};
    int unit = 0;
    uint64_t shown = count;
    while (shown >= 10000 && unit < 4) {
        shown /= 1024;
        ++unit;
    }
    snprintf(out, size, "%llu %s", (unsigned long long)shown, units[unit]);
}

void erase(void)
{
    if (!drawn)
        return;
    char line[LINE + 2];
    size_t length = drawn_columns < (size_t)LINE ? drawn_columns : (size_t)LINE;
    line[0] = '\r';
    memset(line + 1, ' ', length);
    line[length + 1] = '\r';
    host_error_write(line, length + 2);
    drawn = 0;
}

void draw(uint64_t now)
{
    int columns = host_error_columns();
    if (columns < 20)
        return;
    size_t room = (size_t)columns - 1 < LINE - 8 ? (size_t)columns - 1 : LINE - 8;
    uint64_t seconds = (now - started) / 1000;
    char read[32];
    bytes_text(bytes_read, read, sizeof read);
    char counts[LINE];
    int length = snprintf(counts, sizeof counts,
                          "%llu fichier(s), %llu conteneur(s), %s lus, %llu détection(s), "
                          "%llu:%02llu:%02llu, ",
                          (unsigned long long)files, (unsigned long long)containers, read,
                          (unsigned long long)detections,
                          (unsigned long long)(seconds / 3600),
                          (unsigned long long)(seconds / 60 % 60),
                          (unsigned long long)(seconds % 60));
    if (length < 0)
        return;
    char line[LINE * 2];
    size_t used = 1, counts_length = 0;
    line[0] = '\r';
    size_t taken = safe_text(counts, (size_t)length, line + used, sizeof line - used, room,
                             &counts_length);
    used += counts_length;
    if (taken < room) {
        size_t directory_used = 0;
        taken += safe_text(directory, directory_length, line + used, sizeof line - used - 1,
                           room - taken, &directory_used);
        used += directory_used;
    }
    // Blanks over what the last line covered beyond this one.
    for (size_t column = taken; column < drawn_columns && used < sizeof line; ++column)
        line[used++] = ' ';
    host_error_write(line, used);
    drawn = 1;
    drawn_columns = taken;
    last_draw = now;
}

void tick(void)
{
    if (!shown_at_all)
        return;
    uint64_t now = host_milliseconds();
    if (now - started < FIRST_DRAW || (drawn && now - last_draw < REDRAW) ||
        host_error_line_open())
        return;
    draw(now);
}

}  // namespace

void progress_start(int shown)
{
    shown_at_all = shown;
    started = last_draw = shown ? host_milliseconds() : 0;
    source_bytes_read = shown ? progress_bytes : 0;
}

int progress_shown(void) { return shown_at_all; }

void progress_file(void)
{
    ++files;
    tick();
}

void progress_detection(void)
{
    ++detections;
    tick();
}

void progress_container(void)
{
    ++containers;
    tick();
}

void progress_directory(const char *path, size_t length)
{
    if (!shown_at_all)
        return;
    if (length >= sizeof directory) {  // its end is what the line shows
        path += length - (sizeof directory - 1);
        length = sizeof directory - 1;
    }
    memcpy(directory, path, length);
    directory_length = length;
    tick();
}

void progress_bytes(uint64_t count)
{
    if (!shown_at_all)
        return;
    bytes_read += count;
    tick();
}

void progress_pause(void) { erase(); }

void progress_end(void)
{
    erase();
    shown_at_all = 0;
}
