// dos_text_test.cpp: the DOS start-up's word splitting and the DOS console's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/command_tail.h"
#include "platform/dos/console_text.h"
#include "platform/format.h"

namespace {

std::vector<std::string> split(const std::string &tail, size_t text_size = 256,
                               int max_words = 64)
{
    std::vector<char> text(text_size, '#');
    std::vector<const char *> words(max_words + 1, nullptr);
    int count = split_command_tail(tail.data(), tail.size(), text.data(), text_size,
                                   words.data(), max_words);
    EXPECT_EQ(words[count], nullptr) << "the null entry after the last word";
    return std::vector<std::string>(words.begin(), words.begin() + count);
}

using words = std::vector<std::string>;

TEST(CommandTail, SplitsAsTheStartUpMust)
{
    struct { std::string tail; words expected; } cases[] = {
        {"", {}},
        {" \t  \t", {}},
        {" a: /DEL", {"a:", "/DEL"}},
        {"a\tb  c", {"a", "b", "c"}},
        {"\"c:\\mon rep\" /del", {"c:\\mon rep", "/del"}},
        {"ab\"cd ef\"gh", {"ab", "cd ef", "gh"}},   // a quote always ends a word
        {"\"\"", {}},                                 // no empty word
        {"a \"\" b", {"a", "b"}},
        {"a\"\"b", {"a", "b"}},
        {"a\\\"b", {"a\"b"}},                       // backslash and quote: a quote
        {"\"a\\\" b\"", {"a\" b"}},
        {"c:\\jeux\\ x", {"c:\\jeux\\", "x"}},      // any other backslash: itself
        {"fin\\", {"fin\\"}},
        {"\"sans fin  ", {"sans fin  "}},
        {"a\rb c", {"a"}},                          // the carriage return ends the tail
        {std::string("\"s\0 t", 5), {"s"}},  // and so does a zero
    };
    for (auto &c : cases)
        EXPECT_EQ(split(c.tail), c.expected) << '[' << c.tail << ']';
}

TEST(CommandTail, NothingWrittenPastItsBuffers)
{
    EXPECT_EQ(split("a b c", 256, 2), (words{"a", "b"}));
    EXPECT_EQ(split("abcdef gh", 5), (words{"abcd"}));  // 4 letters and the zero
    EXPECT_EQ(split("ab cd", 4), (words{"ab"}));
}

struct dos_console {
    std::string bytes;
};

void to_dos(void *context, const char *text, size_t length, int literal)
{
    std::vector<uint8_t> out(2 * length + 1);
    size_t n = console_text(text, length, literal, out.data());
    static_cast<dos_console *>(context)->bytes.append(out.begin(), out.begin() + n);
}

std::string dos_format(const char *format, ...)
{
    dos_console console;
    va_list arguments;
    va_start(arguments, format);
    format_text(to_dos, &console, format, arguments);
    va_end(arguments);
    return console.bytes;
}

TEST(DosConsole, CodePage437ForTheTextNamesByteForByteCrLf)
{
    EXPECT_EQ(dos_format("\n\nRépertoire : %s", "A:\\JEUX"),
              "\r\n\r\nR\x82pertoire : A:\\JEUX");
    EXPECT_EQ(dos_format("contrôlés à désactivée"),
              "contr\x93l\x82s \x85 d\x82sactiv\x82" "e");
    EXPECT_EQ(dos_format("è ç ê É ù"), "\x8a \x87 \x88 \x90 \x97");
    // A value keeps its bytes, even ones that look like UTF-8.
    EXPECT_EQ(dos_format("%s", "\xc3\xa9\x82"), "\xc3\xa9\x82");
    EXPECT_EQ(dos_format("x%4dy%*sz\n", 7, -3, ""), "x   7y   z\r\n");
    // What the code page lacks, and broken sequences.
    EXPECT_EQ(dos_format("1 €"), "1 ?");
    EXPECT_EQ(dos_format("\xc3"), "?");
    EXPECT_EQ(dos_format("\xa9z"), "?z");
}

}  // namespace
