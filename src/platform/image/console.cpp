// console.cpp (image): the host's console, with the disk's names turned into UTF-8.
//
// The report goes through the host console's own buffer; only the values
// that come from the disk are rewritten on the way.
#include "console.h"

#include <string.h>

#include "../host/console_sink.h"
#include "platform_types.h"

namespace {

const char *typed_top;
size_t typed_top_length;
const char *typed_option;
const char *inner_prefix;  // a container's path in the drive, or null
size_t inner_length;

// How many leading bytes of an inserted value the operator typed.
size_t typed_part(const char *bytes, size_t length)
{
    if (typed_option != 0 && bytes == typed_option)
        return length;
    if (typed_top != 0 && length >= typed_top_length &&
        memcmp(bytes, typed_top, typed_top_length) == 0 &&
        (length == typed_top_length || bytes[typed_top_length] == '\\'))
        return typed_top_length;
    return 0;
}

typedef void (*byte_writer)(void *context, const char *bytes, size_t length);

// Writes a value: its typed part as it is, the rest converted (in a
// container met in the drive, only the drive's part).
void put_value(byte_writer put, void *context, const char *bytes, size_t length)
{
    if (inner_prefix != 0) {
        size_t drive = length >= inner_length && memcmp(bytes, inner_prefix, inner_length) == 0
                           ? inner_length
                           : 0;
        size_t raw = typed_part(bytes, drive);
        put(context, bytes, raw);
        for (size_t i = raw; i < drive; ++i) {
            char converted[3];
            put(context, converted, cp437_to_utf8((uint8_t)bytes[i], converted));
        }
        put(context, bytes + drive, length - drive);
        return;
    }
    size_t raw = typed_part(bytes, length);
    if (raw > 0)
        put(context, bytes, raw);
    char converted[192];
    size_t used = 0;
    for (size_t i = raw; i < length; ++i) {
        used += cp437_to_utf8((uint8_t)bytes[i], converted + used);
        if (used > sizeof converted - 3) {
            put(context, converted, used);
            used = 0;
        }
    }
    if (used > 0)
        put(context, converted, used);
}

void to_output(void *context, const char *bytes, size_t length)
{
    console_collect(context, bytes, length, 0);
}

void sink(void *context, const char *bytes, size_t length, int literal)
{
    if (literal)
        console_collect(context, bytes, length, 1);
    else
        put_value(to_output, context, bytes, length);
}

// A path for a message: each byte of code page 437 takes at most three in UTF-8.
struct shown_path {
    char text[3 * PATH_BUFFER_SIZE + 1];
    size_t length;
};

void to_shown_path(void *context, const char *bytes, size_t length)
{
    shown_path *shown = (shown_path *)context;
    size_t room = sizeof shown->text - 1 - shown->length;
    if (length > room)
        length = room;
    memcpy(shown->text + shown->length, bytes, length);
    shown->length += length;
}

}  // namespace

void image_console_start(const char *top, size_t top_length, const char *option)
{
    typed_top = top;
    typed_top_length = top_length;
    typed_option = option;
}

void image_console_inner(const char *prefix)
{
    inner_prefix = prefix;
    inner_length = prefix ? strlen(prefix) : 0;
}

void image_con_vprintf(const char *format, va_list arguments)
{
    console_format(sink, format, arguments);
}

void image_tell(const char *what, const char *path, size_t length, const char *reason)
{
    // The path as the report shows it (its names in UTF-8), then the host's
    // own message, so that both read and sit on the screen alike.
    shown_path shown = {{0}, 0};
    put_value(to_shown_path, &shown, path, length);
    shown.text[shown.length] = '\0';
    tell_message(what, shown.text, reason);
}
