// options_test.cpp: the option reader of both host programs over a table of its own,
// an option that takes a value among them, as one line of the table adds one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "platform/host/options.h"

namespace {

int flag;
long budget = -1;

int take_budget(const char *value)
{
    char *end;
    long got = strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || got < 0)
        return -1;
    budget = got;
    return 0;
}

const option_word table[] = {
    {"--drapeau", &flag, 7, 0, 0, 0},
    {"--budget=", 0, 0, 0, take_budget, 0},
};

const host_help no_help = {"", "", "", "", "", "", "", "", 0, "Aide", "/"};

// Reads `words` (the program's name first); the status, *first the first path.
int read(std::initializer_list<const char *> words, int *first)
{
    static char storage[8][32];
    static char *argv[8];
    int count = 0;
    for (const char *word : words) {
        strcpy(storage[count], word);
        argv[count] = storage[count];
        ++count;
    }
    flag = 0;
    budget = -1;
    *first = -1;
    return read_options(table, sizeof table / sizeof table[0], count, argv, first, &no_help);
}

TEST(Options, ATableLineForAFlagAndOneForAValue)
{
    int first;
    EXPECT_EQ(read({"brasquel", "--budget=4096", "--drapeau", "jeux", "--drapeau"}, &first), -1);
    EXPECT_EQ(first, 3);  // the first path; what follows it is not read
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(budget, 4096);

    // "--" ends the options: the next word is a path whatever it looks like.
    EXPECT_EQ(read({"brasquel", "--", "--drapeau"}, &first), -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(first, 2);

    // A value the option refuses, a word that only begins like it, and an
    // unknown option: status 2, nothing walked.
    for (const char *word : {"--budget=", "--budget=x", "--budget", "--drapeaux", "--xyz"}) {
        EXPECT_EQ(read({"brasquel", word, "jeux"}, &first), 2) << word;
        EXPECT_EQ(first, -1) << word;
    }
    // A word of one dash is a path.
    EXPECT_EQ(read({"brasquel", "-drapeau"}, &first), -1);
    EXPECT_EQ(first, 1);
}

}  // namespace
