// format.cpp: %s, %d and widths, with the system's text told apart from values.
#include "format.h"

static const char blanks[] = "                ";

static void pad(format_sink sink, void *context, long count)
{
    while (count > 0) {
        long piece = count < 16 ? count : 16;
        sink(context, blanks, (size_t)piece, 0);
        count -= piece;
    }
}

static size_t length_of(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

// One field: right-aligned in `width` unless left-justified.
static void field(format_sink sink, void *context, const char *bytes,
                  size_t length, long width, int left)
{
    long fill = width - (long)length;
    if (!left)
        pad(sink, context, fill);
    sink(context, bytes, length, 0);
    if (left)
        pad(sink, context, fill);
}

void format_text(format_sink sink, void *context, const char *format,
                 va_list arguments)
{
    const char *run = format;  // start of the literal text not yet passed on
    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            ++p;
            continue;
        }
        if (p > run)
            sink(context, run, (size_t)(p - run), 1);
        const char *conversion_start = p++;

        int left = 0;
        long width = 0;
        if (*p == '-') {
            left = 1;
            ++p;
        }
        if (*p == '*') {
            width = va_arg(arguments, int);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9' && width < 10000)
                width = width * 10 + (*p++ - '0');
        }

        if (*p == 's') {
            const char *text = va_arg(arguments, const char *);
            if (text == 0)
                text = "(null)";
            field(sink, context, text, length_of(text), width, left);
        } else if (*p == 'd') {
            int value = va_arg(arguments, int);
            char digits[12];
            size_t n = sizeof digits;
            // The magnitude as unsigned, so that the most negative value works.
            unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
            do {
                digits[--n] = (char)('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0)
                digits[--n] = '-';
            field(sink, context, digits + n, sizeof digits - n, width, left);
        } else if (*p == '%') {
            sink(context, "%", 1, 1);
        } else {
            // Not a conversion of ours: shown as written.
            if (*p == '\0') {
                sink(context, conversion_start, (size_t)(p - conversion_start), 1);
                return;
            }
            sink(context, conversion_start, (size_t)(p + 1 - conversion_start), 1);
        }
        run = ++p;
    }
    if (p > run)
        sink(context, run, (size_t)(p - run), 1);
}
