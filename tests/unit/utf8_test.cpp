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
};

TEST(TerminalText, EscapedFormAndColumns)
{
    for (const width_case &c : cases) {
        EXPECT_EQ(shown(c.text), c.on_terminal) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 0), c.columns) << c.on_terminal;
        EXPECT_EQ(shown_columns(c.text, 1), c.terminal_columns) << c.on_terminal;
    }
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
