// console.cpp (MS-DOS): standard output through INT 21h, unbuffered on a
// device, in 512-byte blocks on a file; and the error stream, unbuffered.
#include <stdarg.h>

#include "../format.h"
#include "../platform.h"
#include "console_text.h"
#include "dos.h"

namespace {

enum { BLOCK = 512, STANDARD_OUTPUT = 1, ERROR_STREAM = 2, PIECE = 64 };

uint8_t output[BLOCK];
uint16_t output_length;
uint8_t output_unbuffered;

// 1 when every byte was taken.
int write_handle(uint16_t handle, const uint8_t *bytes, size_t count)
{
    registers r = {};
    r.eax = 0x4000;
    r.ebx = handle;
    r.ecx = (uint32_t)count;
    r.edx = offset_of(bytes);
    return interrupt(DOS, r) == 0 && (r.eax & 0xFFFF) == count;
}

void buffer_bytes(const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        output[output_length++] = bytes[i];
        if (output_length == BLOCK)
            console_flush();
    }
}

void error_bytes(const uint8_t *bytes, size_t count)
{
    write_handle(ERROR_STREAM, bytes, count);
}

// Hands the console form of the formatted text to `put`, piece by piece.
void convert(const char *bytes, size_t length, int literal,
             void (*put)(const uint8_t *, size_t))
{
    uint8_t converted[2 * PIECE];
    while (length > 0) {
        size_t piece = length < (size_t)PIECE ? length : (size_t)PIECE;
        // A UTF-8 letter is never cut: the piece ends before it instead.
        while (literal && piece > 1 && piece < length &&
               ((uint8_t)bytes[piece] & 0xC0) == 0x80)
            --piece;
        put(converted, console_text(bytes, piece, literal, converted));
        bytes += piece;
        length -= piece;
    }
}

void collect(void *, const char *bytes, size_t length, int literal)
{
    convert(bytes, length, literal, buffer_bytes);
}

void collect_error(void *, const char *bytes, size_t length, int literal)
{
    convert(bytes, length, literal, error_bytes);
}

}  // namespace

void console_start(void)
{
    registers r = {};
    r.eax = 0x4400;  // IOCTL: device information
    r.ebx = STANDARD_OUTPUT;
    output_unbuffered = !interrupt(DOS, r) && (r.edx & 0x80) != 0;
}

void console_flush(void)
{
    if (output_length == 0)
        return;
    // The length is cleared only once the block is out: a Ctrl-Break noticed
    // as the write begins ends the program through a flush of its own,
    // which must still find the block.
    if (!write_handle(STANDARD_OUTPUT, output, output_length)) {
        // A full disk: the report is cut, so no status may say it is whole.
        // Nothing more is done, no removal above all.
        error_printf("\nBRASQUEL : sortie standard : écriture impossible\n");
        dos_exit(2);
    }
    output_length = 0;
}

void con_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_text(collect, 0, format, arguments);
    va_end(arguments);
    if (output_unbuffered)
        console_flush();
}

void error_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_text(collect_error, 0, format, arguments);
    va_end(arguments);
}
