// utf8.cpp (POSIX): how a UTF-8 terminal shows a text, piece by piece.
//
// A name may hold any byte but "/" and zero. On a terminal, a control
// character (C0, DEL, or C1 once decoded) or a byte that is not part of
// valid UTF-8 would be obeyed or mangled rather than shown, so such bytes
// are shown as \xHH instead; everything else is a character that takes one
// column, or two for the wide East Asian ones.
#include "posix.h"

namespace {

struct code_range {
    uint32_t first, last;
};

// East Asian Wide and Fullwidth characters (Unicode 14), with the blocks
// of CJK ideographs that are wide even where unassigned.
const code_range wide_characters[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC},
    {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
    {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE},
    {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B},
    {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755},
    {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x303E},
    {0x3041, 0x3096}, {0x3099, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E},
    {0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0x3247}, {0x3250, 0x4DBF},
    {0x4E00, 0xA48C}, {0xA490, 0xA4C6}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE52}, {0xFE54, 0xFE66},
    {0xFE68, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DD, 0x1F6DF}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C},
    {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5},
    {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD}
};

int is_wide(uint32_t code)
{
    size_t low = 0;
    size_t high = sizeof wide_characters / sizeof wide_characters[0];
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (code < wide_characters[middle].first)
            high = middle;
        else if (code > wide_characters[middle].last)
            low = middle + 1;
        else
            return 1;
    }
    return 0;
}

// The length of the valid UTF-8 sequence that starts `text`, with its code
// point in *code; 0 when there is none. Overlong forms, surrogates and code
// points past U+10FFFF are not valid: each terminal would show them its own
// way, and an overlong form could hide a control character.
size_t utf8_sequence(const unsigned char *text, size_t length, uint32_t *code)
{
    unsigned char lead = text[0];
    size_t count;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (length < count || text[1] < low || text[1] > high)
        return 0;
    uint32_t value = lead & (0x7F >> count);
    for (size_t i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3F);
    }
    *code = value;
    return count;
}

}  // namespace

text_piece next_piece(const char *text, size_t length)
{
    const unsigned char *bytes = (const unsigned char *)text;
    text_piece piece = {1, 0, 1};
    if (bytes[0] < 0x20 || bytes[0] == 0x7F) {
        piece.escaped = 1;
    } else if (bytes[0] >= 0x80) {
        uint32_t code = 0;
        size_t sequence = utf8_sequence(bytes, length, &code);
        if (sequence == 0) {
            piece.escaped = 1;
        } else {
            piece.length = sequence;
            piece.escaped = code <= 0x9F;  // the C1 controls
            piece.columns = is_wide(code) ? 2 : 1;
        }
    }
    return piece;
}

size_t shown_columns(const char *text, int escaping)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    size_t columns = 0;
    while (length > 0) {
        text_piece piece = next_piece(text, length);
        columns += escaping && piece.escaped ? ESCAPED_BYTE * piece.length
                                             : (size_t)piece.columns;
        text += piece.length;
        length -= piece.length;
    }
    return columns;
}

void put_shown(void (*put)(const char *, size_t), const char *text,
               size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const char *plain = text;  // start of the characters not yet put
    while (length > 0) {
        text_piece piece = next_piece(text, length);
        if (piece.escaped) {
            put(plain, (size_t)(text - plain));
            for (size_t i = 0; i < piece.length; ++i) {
                unsigned char byte = (unsigned char)text[i];
                const char escaped[ESCAPED_BYTE] = {'\\', 'x', digits[byte >> 4],
                                                    digits[byte & 0x0F]};
                put(escaped, sizeof escaped);
            }
            plain = text + piece.length;
        }
        text += piece.length;
        length -= piece.length;
    }
    put(plain, (size_t)(text - plain));
}
