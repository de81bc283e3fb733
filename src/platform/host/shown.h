// shown.h: how a name is shown on a terminal or a console that would obey
// some of its characters rather than show them (shown.cpp).
//
// Both host programs show names, paths and the operator's words through
// these, so that none can move the cursor, erase a line, reorder what
// follows or forge a verdict on either screen; in a file or a pipe the
// bytes go out as they are.
#ifndef BRASQUEL_SHOWN_H
#define BRASQUEL_SHOWN_H

#include <stddef.h>
#include <stdint.h>

enum { ESCAPED_BYTE = 4 };  // a byte shown as \xHH

// How a terminal is sent a piece of a text.
enum piece_form {
    SHOWN_AS_IS,
    SHOWN_AS_BYTES,      // a control character or not UTF-8: \xHH a byte
    SHOWN_AS_BACKSLASH,  // \\, so that no name spells an escape
    SHOWN_AS_CODE,       // a format character, a combining mark with
                         // nothing to combine with, or (on Windows) a lone
                         // surrogate: \u{hhhh}
};

// What differs between the hosts' names: a POSIX name may hold "\", so a
// backslash is escaped there; a Windows name cannot, "\" is its separator
// and shows as itself, and a name may hold a lone surrogate (in its
// three-byte form), shown as \u{dhhh}.
struct shown_rules {
    uint8_t backslash_escaped;
    uint8_t surrogates_as_code;
};

// The Windows program's rules; the POSIX ones are the default.
extern const shown_rules windows_shown_rules;

// From now on the pieces follow `rules` (null: the POSIX ones again).
void set_shown_rules(const shown_rules *rules);

// The next piece of `text` (`length` bytes, at least 1): one character, or
// one byte that is not part of valid UTF-8. `after_character` says that a
// character shown as it is comes right before it.
struct text_piece {
    size_t length;  // bytes
    int form;       // a piece_form
    int columns;    // as it is: 1, 2 for a wide East Asian character, 0 for
                    // a combining mark or a format character
    uint32_t code;  // the code point of a character
};
text_piece next_piece(const char *text, size_t length, int after_character);

// Columns that `text` takes on the screen: as a terminal is sent it when
// `escaping` is set, else as its bytes are (an invalid byte one column).
size_t shown_columns(const char *text, int escaping);

// Hands `length` bytes of `text` to `put` as a terminal must show them:
// each piece in its form, and what is shown as it is unchanged.
void put_shown(void (*put)(const char *, size_t), const char *text, size_t length);

// The same for a path whose names inside a container begin at byte
// `separators_from`: from there on a backslash is the separator that joins
// them, shown as it is, so that the path can be typed back from the screen.
void put_shown_path(void (*put)(const char *, size_t), const char *text, size_t length,
                    size_t separators_from);

#endif
