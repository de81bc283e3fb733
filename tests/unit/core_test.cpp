// core_test.cpp: the option word, the marker rule and the path join.
#include <gtest/gtest.h>

#include <string.h>

#include "modules/modules.h"
#include "run/run.h"
#include "run/text.h"

namespace {

TEST(RemovalOption, OnlyDelInAnyCase)
{
    for (const char *word : {"/DEL", "/del", "/Del", "/dEL"})
        EXPECT_TRUE(is_removal_option(word)) << word;
    for (const char *word : {"/DELETE", "/DE", "DEL", "-DEL", "", "/DEL ", "\\DEL",
                             "/D\xc9L"})
        EXPECT_FALSE(is_removal_option(word)) << word;
}

TEST(MarkerRule, BlockOffsetIsTheAddressLessThePrefixSigned)
{
    struct { uint8_t low, high; int32_t offset; } cases[] = {
        {0x00, 0x00, -256}, {0xFF, 0x00, -1},     {0x00, 0x01, 0},
        {0x40, 0x01, 64},   {0xFF, 0x80, 32767},  {0x00, 0x81, -32768},
        {0xFF, 0xFF, -257},
    };
    for (auto &c : cases) {
        uint8_t header[32] = {};
        header[2] = c.low;
        header[3] = c.high;
        EXPECT_EQ(marker_block_offset(header), c.offset)
            << std::hex << int(c.high) << int(c.low);
    }
}

TEST(MarkerRule, AllFourBytesInOrder)
{
    const uint8_t marker[4] = {0x63, 0x19, 0x14, 0xD3};
    EXPECT_TRUE(has_marker(marker));
    for (int wrong = 0; wrong < 4; ++wrong) {
        uint8_t block[4];
        memcpy(block, marker, 4);
        block[wrong] ^= 0x01;
        EXPECT_FALSE(has_marker(block)) << "byte " << wrong;
    }
    const uint8_t reversed[4] = {0xD3, 0x14, 0x19, 0x63};
    EXPECT_FALSE(has_marker(reversed));
}

TEST(JoinPath, OneSeparatorNeverNormalisedNeverPastTheBuffer)
{
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(join_path(buffer, sizeof buffer, "ab/", "cd"));
    EXPECT_STREQ(buffer, "ab//cd");
    ASSERT_TRUE(join_path(buffer, sizeof buffer, "abc", "def"));  // 7 and the zero
    EXPECT_STREQ(buffer, "abc/def");

    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(join_path(buffer, sizeof buffer, "abc", "defg"));
    EXPECT_FALSE(join_path(buffer, sizeof buffer, "abcdefgh", ""));
    for (char c : buffer)
        EXPECT_EQ(c, 'x');  // a refused join writes nothing
}

}  // namespace
