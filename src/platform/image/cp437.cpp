// cp437.cpp: code page 437, the code page of names on a DOS disk, to and from UTF-8.
#include "cp437.h"

namespace {

// The characters of bytes 0x00 to 0x1F and 0x80 to 0xFF. The control bytes
// show as the glyphs a PC's screen gives them, so that a name on a hostile
// disk can put no control character on the host's terminal.
const uint16_t low_half[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
const uint16_t high_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

const uint16_t house = 0x2302;  // byte 0x7F

uint16_t character_of(uint8_t byte)
{
    if (byte < 0x20)
        return low_half[byte];
    if (byte == 0x7F)
        return house;
    if (byte < 0x80)
        return byte;
    return high_half[byte - 0x80];
}

}  // namespace

size_t utf8_put(uint32_t code, char *out)
{
    if (code < 0x80) {
        out[0] = (char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (char)(0xC0 | code >> 6);
        out[1] = (char)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (char)(0xE0 | code >> 12);
        out[1] = (char)(0x80 | (code >> 6 & 0x3F));
        out[2] = (char)(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | code >> 18);
    out[1] = (char)(0x80 | (code >> 12 & 0x3F));
    out[2] = (char)(0x80 | (code >> 6 & 0x3F));
    out[3] = (char)(0x80 | (code & 0x3F));
    return 4;
}

size_t cp437_to_utf8(uint8_t byte, char *out) { return utf8_put(character_of(byte), out); }

int utf8_to_cp437(const char *text, size_t length, char *out, size_t size)
{
    size_t written = 0;
    for (size_t i = 0; i < length;) {
        uint8_t lead = (uint8_t)text[i];
        uint32_t c;
        size_t extra;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1Fu;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0Fu;
            extra = 2;
        } else {
            return -1;  // beyond the characters code page 437 has
        }
        if (extra > length - i - 1)
            return -1;
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t next = (uint8_t)text[i + k];
            if ((next & 0xC0) != 0x80)
                return -1;
            c = c << 6 | (next & 0x3Fu);
        }
        i += extra + 1;
        int byte = -1;
        if (c >= 0x20 && c < 0x7F)
            byte = (int)c;
        for (int b = 0x01; b < 0x100 && byte < 0; ++b)
            if (b != 0x20 && (b < 0x20 || b >= 0x7F) && character_of((uint8_t)b) == c)
                byte = b;
        if (byte < 0 || written + 1 >= size)
            return -1;
        out[written++] = (char)byte;
    }
    out[written] = '\0';
    return (int)written;
}

uint8_t cp437_upper(uint8_t byte)
{
    if (byte >= 'a' && byte <= 'z')
        return (uint8_t)(byte - 'a' + 'A');
    // The accented small letters whose capitals the code page has.
    static const uint8_t small[] = {0x81, 0x82, 0x84, 0x86, 0x87, 0x91, 0x94, 0xA4};
    static const uint8_t capital[] = {0x9A, 0x90, 0x8E, 0x8F, 0x80, 0x92, 0x99, 0xA5};
    for (size_t i = 0; i < sizeof small; ++i)
        if (byte == small[i])
            return capital[i];
    return byte;
}
