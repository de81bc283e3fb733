// format_test.cpp: the console formatter's fields, and the text/value split.
#include <gtest/gtest.h>

#include <string>

#include "platform/format.h"

namespace {

struct captured {
    std::string all;
    std::string literal;  // only what the format itself wrote
};

void sink(void *context, const char *bytes, size_t length, int literal)
{
    captured *out = static_cast<captured *>(context);
    out->all.append(bytes, length);
    if (literal)
        out->literal.append(bytes, length);
}

captured format(const char *text, ...)
{
    captured out;
    va_list arguments;
    va_start(arguments, text);
    format_text(sink, &out, text, arguments);
    va_end(arguments);
    return out;
}

TEST(Format, NumbersRightAlignedNeverCut)
{
    EXPECT_EQ(format("[%4d]", 0).all, "[   0]");
    EXPECT_EQ(format("[%4d]", 7).all, "[   7]");
    EXPECT_EQ(format("[%4d]", -7).all, "[  -7]");
    EXPECT_EQ(format("[%4d]", 12345).all, "[12345]");
    EXPECT_EQ(format("[%d]", -2147483647 - 1).all, "[-2147483648]");
    EXPECT_EQ(format("[%-4d]", 7).all, "[7   ]");
}

TEST(Format, StarWidthTakesNegativeAsLeftJustified)
{
    struct { int width; const char *expected; } cases[] = {
        {14, "[              ]"}, {3, "[   ]"}, {0, "[]"}, {-1, "[ ]"}, {-5, "[     ]"},
    };
    for (auto &c : cases)
        EXPECT_EQ(format("[%*s]", c.width, "").all, c.expected) << c.width;
    EXPECT_EQ(format("[%*s]", 5, "ab").all, "[   ab]");
    EXPECT_EQ(format("[%*s]", -5, "ab").all, "[ab   ]");
    EXPECT_EQ(format("[%*s]", 1, "abc").all, "[abc]");
}

TEST(Format, ValuesAreNotTheSystemsText)
{
    captured out = format("Répertoire : %s et %d%%", "é\n", 3);
    EXPECT_EQ(out.all, "Répertoire : é\n et 3%");
    EXPECT_EQ(out.literal, "Répertoire :  et %");
}

TEST(Format, UnknownConversionsShownAsWritten)
{
    EXPECT_EQ(format("a %x b").all, "a %x b");
    EXPECT_EQ(format("end %").all, "end %");
}

}  // namespace
