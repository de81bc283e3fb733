// scan.h: the words after the options: every path walked in turn, in one report.
//
// Every word after the options is a path, except the option word /DEL (in
// any letter case) after the first, which asks for removal on every path.
// The paths are walked in the order typed, each as it would be alone (a
// directory, one file, a disk image, a path through containers), under one
// banner and one summary. Two words whose second is neither /DEL nor the
// name of anything are the MS-DOS program's line: a path and an option word
// not recognised ("Option X non reconnue", removal off); the run then says
// it is not complete (status 2 unless a module is found), since that word
// may have been meant as a path.
#ifndef BRASQUEL_SCAN_H
#define BRASQUEL_SCAN_H

#include <stddef.h>

#include "help.h"

// Walks the paths of words[first] to words[count - 1] (words[0] is the
// program's name) and returns the run's status. No path gives the usage
// text of MS-DOS; an empty path is refused before anything is read.
int scan_words(int count, char **words, int first, const host_help *help);

// ---- Each host's own --------------------------------------------------------

// What the walk starts from for the operator's word `word`, when no
// container and no disk image claims it: the word itself; for a regular
// file, its directory as typed before its name (into `directory`, `size`
// bytes), having asked the search for that one entry (search_only).
const char *host_top(const char *word, char *directory, size_t size);

// The path that host_top answered for is walked: what it set for it is
// undone.
void host_top_done(void);

// Why the host refuses `word` as a path before anything is read (Windows:
// a wildcard); null when it does not.
const char *host_word_refused(const char *word);

// From now on the search of the top directory delivers the one entry
// `name` of it and nothing else (null: every entry again).
void search_only(const char *name);

// One whole line, `text` and a line feed, on the error stream.
void tell_line(const char *text);

#endif
