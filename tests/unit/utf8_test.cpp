// utf8_test.cpp: what a UTF-8 terminal is sent for a name, and the columns it takes.
#include <gtest/gtest.h>

#include <string>
#include <string.h>

#include "posix.h"

namespace {

std::string sent;

void put(const char *bytes, size_t length) { sent.append(bytes, length); }

std::string shown(const char *text)
{
    sent.clear();
    put_shown(put, text, strlen(text));
    return sent;
}

struct width_case {
    const char *text;
    const char *on_terminal;  // what the terminal is sent
    size_t columns;           // in a file or a pipe: the bytes as they are
    size_t terminal_columns;
};

const width_case cases[] = {
    {"", "", 0, 0},
    {"PROG.COM", "PROG.COM", 8, 8},
    {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", 7, 7},       // été.txt
    {"\xe6\xbc\xa2\xe5\xad\x97", "\xe6\xbc\xa2\xe5\xad\x97", 4, 4},  // 漢字
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 2, 2},                 // an emoji: wide
    {"\xef\xbc\xa1", "\xef\xbc\xa1", 2, 2},                         // fullwidth A
    {"\xe1\x84\x80\xe1\x85\x9f\xe1\x85\xa0", "\xe1\x84\x80\xe1\x85\x9f\xe1\x85\xa0",
     5, 5},  // U+1100 and U+115F wide, U+1160 narrow: the table's edges
    {"\xc2\xa0", "\xc2\xa0", 1, 1},                                 // U+00A0: no control
    {"a\x1b[2Kb", "a\\x1b[2Kb", 6, 9},
    {"\r\n\b\t", "\\x0d\\x0a\\x08\\x09", 4, 16},
    {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", 3, 12},
    {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", 2, 16},           // C1 controls
    {"\xff\xfe", "\\xff\\xfe", 2, 8},                              // never UTF-8
    {"\x80", "\\x80", 1, 4},                                       // a lone continuation
    {"a\xc3", "a\\xc3", 2, 5},                                     // cut at the end
    {"\xe6\xbc.", "\\xe6\\xbc.", 3, 9},                            // cut before a character
    {"\xc0\xaf", "\\xc0\\xaf", 2, 8},                              // overlong "/"
    {"\xe0\x80\x9b", "\\xe0\\x80\\x9b", 3, 12},                    // overlong ESC
    {"\xed\xa0\x80", "\\xed\\xa0\\x80", 3, 12},                    // a surrogate
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", 4, 16},           // past U+10FFFF
    {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1, 1},                // U+10FFFF itself
    // The backslash that starts every escape is escaped itself.
    {"a\\b", "a\\\\b", 3, 4},
    {"A\\x1b[2JB.COM", "A\\\\x1b[2JB.COM", 13, 14},         // spelt, not held
    {"\\\x1b", "\\\\\\x1b", 2, 6},
    // Format characters that reorder or hide text: no column, \u{hhhh}.
    {"abc\xe2\x80\xaegpj.exe", "abc\\u{202e}gpj.exe", 10, 18},  // U+202E
    {"\xe2\x80\x8b\xe2\x80\x8f", "\\u{200b}\\u{200f}", 0, 16},  // U+200B, U+200F
    {"\xe2\x80\xaa", "\\u{202a}", 0, 8},
    {"\xe2\x81\xa0\xe2\x81\xa9", "\\u{2060}\\u{2069}", 0, 16},  // U+2060, U+2069
    {"\xef\xbb\xbf", "\\u{feff}", 0, 8},                       // U+FEFF
    {"\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}", 0, 16},  // line, paragraph
    {"\xd8\x9c", "\\u{061c}", 0, 8},                            // Arabic letter mark
    {"\xf3\xa0\x81\x81", "\\u{e0041}", 0, 9},                   // a tag: five digits
    {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xb0", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xb0",
     3, 3},  // U+2027, U+202F, U+2070: around the ranges, shown
    // Combining marks take no column after a character shown as it is.
    {"e\xcc\x81te\xcc\x81", "e\xcc\x81te\xcc\x81", 3, 3},           // U+0301
    {"a\xcd\xaf", "a\xcd\xaf", 1, 1},                             // U+036F
    {"a\xe2\x83\x9d", "a\xe2\x83\x9d", 1, 1},                       // U+20DD, enclosing
    {"\xe0\xa4\x95\xe0\xa5\x8d", "\xe0\xa4\x95\xe0\xa5\x8d", 1, 1},  // virama
    {"\xe3\x81\x8b\xe3\x82\x99", "\xe3\x81\x8b\xe3\x82\x99", 2, 2},  // kana, U+3099
    {"a\xef\xb8\x8f", "a\xef\xb8\x8f", 1, 1},                       // a variation selector
    {"a\xcd\xb0", "a\xcd\xb0", 2, 2},                             // U+0370: a letter
    // ... and are shown as \u{hhhh} with nothing to be drawn over.
    {"\xcc\x81x", "\\u{0301}x", 1, 9},
    {"\x1b\xcc\x81", "\\x1b\\u{0301}", 1, 12},
    {"\\\xcc\x81", "\\\\\\u{0301}", 1, 10},
    {"\xe2\x80\x8b\xcc\x81", "\\u{200b}\\u{0301}", 0, 16},
    {"\xff\xcc\x81", "\\xff\\u{0301}", 1, 12},
};

TEST(TerminalText, EscapedFormAndColumns)
{
    for (const width_case &c : cases) {
        EXPECT_EQ(shown(c.text), c.on_terminal) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 0), c.columns) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 1), c.terminal_columns) << c.on_terminal;
    }
}

// The Windows console's rules: "\\" is the separator, never in a name, and
// shows as itself; a lone surrogate (a name's unpaired UTF-16 unit, in its
// three-byte form) shows as its code; everything else as on Linux.
TEST(TerminalText, TheWindowsRulesDifferOnlyInTheBackslashAndLoneSurrogates)
{
    const width_case windows_cases[] = {
        {"C:\\JEUX\\PROG.COM", "C:\\JEUX\\PROG.COM", 16, 16},
        {"a\x1b[2Kb", "a\\x1b[2Kb", 6, 9},
        {"abc\xe2\x80\xaegpj.exe", "abc\\u{202e}gpj.exe", 10, 18},
        {"\xed\xa0\x80x", "\\u{d800}x", 2, 9},         // a high surrogate alone
        {"\xed\xbf\xbf", "\\u{dfff}", 1, 8},             // a low one
        {"\xed\xa0", "\\xed\\xa0", 2, 8},               // cut: two bytes, no unit
        {"\\\xcc\x81", "\\\xcc\x81", 1, 1},           // a mark over "\\"
    };
    set_shown_rules(&windows_shown_rules);
    for (const width_case &c : windows_cases) {
        EXPECT_EQ(shown(c.text), c.on_terminal) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 0), c.columns) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 1), c.terminal_columns) << c.on_terminal;
    }
    set_shown_rules(nullptr);
    EXPECT_EQ(shown("\xed\xa0\x80\\"), "\\xed\\xa0\\x80\\\\");  // POSIX again
}

TEST(TerminalText, NeverReadsPastTheGivenLength)
{
    // A sequence whose lead says four bytes, with only two given: each byte
    // given is escaped, and nothing past them is looked at.
    const char text[] = "\xf0\x9f\x98\x80";
    sent.clear();
    put_shown(put, text, 2);
    EXPECT_EQ(sent, "\\xf0\\x9f");
}

}  // namespace
