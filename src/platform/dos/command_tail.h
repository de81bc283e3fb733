// command_tail.h: the command tail of the program segment prefix, split into words.
#ifndef BRASQUEL_COMMAND_TAIL_H
#define BRASQUEL_COMMAND_TAIL_H

#include <stddef.h>

// Splits the `length` bytes of `tail` (a carriage return or a zero ends it):
// blanks and tabs separate words; a stretch between double quotes is one
// word, blanks included; a double quote always ends the word in progress;
// backslash and double quote stand for a double quote; no word is empty.
// The words go, zero-terminated, into `text` (`text_size` bytes), and
// their addresses into `words`, at most `max_words`, followed by a null
// entry (so `words` holds max_words + 1). Returns the number of words;
// what would not fit is dropped.
int split_command_tail(const char *tail, size_t length, char *text,
                       size_t text_size, const char **words, int max_words);

#endif
