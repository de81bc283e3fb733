// command_tail.cpp: the start-up's splitting of the DOS command line into words.
#include "command_tail.h"

int split_command_tail(const char *tail, size_t length, char *text,
                       size_t text_size, const char **words, int max_words)
{
    int count = 0;
    size_t used = 0;
    int in_word = 0;
    int quoted = 0;

    // Zero-terminates the word in progress, if there is one.
    auto end_word = [&]() {
        if (!in_word)
            return;
        text[used++] = '\0';
        in_word = 0;
        ++count;
    };
    // Adds one character, starting a word if none is in progress; needs
    // room for it and for the zero that ends its word.
    auto add = [&](char c) {
        if (!in_word) {
            if (count == max_words || used + 2 > text_size)
                return;
            words[count] = text + used;
            in_word = 1;
        } else if (used + 2 > text_size) {
            return;
        }
        text[used++] = c;
    };

    // A carriage return ends the tail; so does a zero, which no word could hold.
    for (size_t i = 0; i < length && tail[i] != '\r' && tail[i] != '\0'; ++i) {
        char c = tail[i];
        if (c == '\\' && i + 1 < length && tail[i + 1] == '"') {
            add('"');
            ++i;
        } else if (c == '"') {
            end_word();
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            end_word();
        } else {
            add(c);
        }
    }
    end_word();
    words[count] = 0;
    return count;
}
