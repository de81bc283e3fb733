// console.cpp (MS-DOS): standard output through INT 21h, unbuffered on a
// device, in 512-byte blocks on a file.
#include <stdarg.h>

#include "../format.h"
#include "../platform.h"
#include "console_text.h"
#include "dos.h"

namespace {

enum { BLOCK = 512, STANDARD_OUTPUT = 1, PIECE = 64 };

uint8_t output[BLOCK];
uint16_t output_length;
uint8_t output_unbuffered;

void collect(void *, const char *bytes, size_t length, int literal)
{
    uint8_t converted[2 * PIECE];
    while (length > 0) {
        size_t piece = length < (size_t)PIECE ? length : (size_t)PIECE;
        // A UTF-8 letter is never cut: the piece ends before it instead.
        while (literal && piece > 1 && piece < length &&
               ((uint8_t)bytes[piece] & 0xC0) == 0x80)
            --piece;
        size_t count = console_text(bytes, piece, literal, converted);
        for (size_t i = 0; i < count; ++i) {
            output[output_length++] = converted[i];
            if (output_length == BLOCK)
                console_flush();
        }
        bytes += piece;
        length -= piece;
    }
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
    registers r = {};
    r.eax = 0x4000;
    r.ebx = STANDARD_OUTPUT;
    r.ecx = output_length;
    r.edx = offset_of(output);
    interrupt(DOS, r);  // a full disk loses the report's tail; nothing else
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
