// console_text.cpp: UTF-8 to code page 437, and line feeds to CR LF.
#include "console_text.h"

namespace {

// Every letter the French texts may hold, with its code page 437 byte.
struct letter {
    uint16_t code_point;
    uint8_t cp437;
};

const letter letters[] = {
    {0x00C7, 0x80}, {0x00FC, 0x81}, {0x00E9, 0x82}, {0x00E2, 0x83},
    {0x00E4, 0x84}, {0x00E0, 0x85}, {0x00E7, 0x87}, {0x00EA, 0x88},
    {0x00EB, 0x89}, {0x00E8, 0x8A}, {0x00EF, 0x8B}, {0x00EE, 0x8C},
    {0x00C4, 0x8E}, {0x00C9, 0x90}, {0x00F4, 0x93}, {0x00F6, 0x94},
    {0x00FB, 0x96}, {0x00F9, 0x97}, {0x00FF, 0x98}, {0x00D6, 0x99},
    {0x00DC, 0x9A}, {0x00AB, 0xAE}, {0x00BB, 0xAF}, {0x00A0, 0xFF},
};

}  // namespace

uint8_t cp437_from_utf8(const uint8_t *bytes, size_t length, size_t *used)
{
    *used = 1;
    uint8_t lead = bytes[0];
    if (lead < 0x80)
        return lead;
    // Two-byte sequences are all the texts hold; anything longer is not
    // in the table either, and is passed over whole.
    size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (size == 1 || size > length)
        return '?';
    for (size_t i = 1; i < size; ++i)
        if ((bytes[i] & 0xC0) != 0x80)
            return '?';
    *used = size;
    if (size != 2)
        return '?';
    uint16_t code_point = (uint16_t)(((lead & 0x1F) << 6) | (bytes[1] & 0x3F));
    for (const letter &l : letters)
        if (l.code_point == code_point)
            return l.cp437;
    return '?';
}

size_t console_text(const char *bytes, size_t length, int literal, uint8_t *out)
{
    const uint8_t *in = (const uint8_t *)bytes;
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
        uint8_t c = in[i];
        size_t used = 1;
        if (literal && c >= 0x80)
            c = cp437_from_utf8(in + i, length - i, &used);
        if (c == '\n')
            out[n++] = '\r';
        out[n++] = c;
        i += used;
    }
    return n;
}
