// options.h: the words before the path that both host programs take, from one table.
//
// Options come first, GNU style: each is a word of its own, "--" ends them,
// and any other word that begins with "--" is refused before anything is
// read. The first word that is not an option is the first path. The MS-DOS
// program has none of them.
#ifndef BRASQUEL_OPTIONS_H
#define BRASQUEL_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "help.h"

// When the detection tone and the destruction warning's tone sound.
enum tone_choice {
    TONES_ON_TERMINAL,  // only while the report itself is on a terminal
    TONES_ALWAYS,       // --son: also with the report redirected or in JSON
    TONES_NEVER,        // --sans-son
};

// What the options asked for; all 0 unless an option set it.
struct host_settings {
    int json;             // --json: JSON Lines in place of the report
    int containers_off;   // --sans-archives: no container walked into
    int detections_only;  // --detections-seules: only what is not clean
    int progress_off;     // --sans-progression: no status line
    int tones;            // a tone_choice
};

extern host_settings settings;

// One option word. A word that ends in "=" takes the rest of the typed
// word as its value ("--limite=8"), handed to `take`, which refuses it
// by returning -1 (told with `refusal`, "valeur incorrecte" when null).
// Otherwise the word sets *setting to `value`, or answers the run by
// itself (the help, the version): the program then ends with 0 and walks
// nothing.
struct option_word {
    const char *word;
    int *setting;
    int value;
    void (*answer)(const host_help *help);
    int (*take)(const char *value);
    const char *refusal;
};

// Reads the options from words[1] on, with `table` (`entries` of them);
// *first is then the index of the first word that is not one. The help is
// also given for `help->slash_word` ("/?") among the options. Returns -1
// to go on, else the status the program ends with (a refusal is told).
int read_options(const option_word *table, size_t entries, int count, char **words,
                 int *first, const host_help *help);

// The same with the programs' own table.
int read_host_options(int count, char **words, int *first, const host_help *help);

// Each host's own: "brasquel: WORD : REASON" (REASON alone when `word` is
// null) on the error stream, then the line that points to the help.
void tell_refusal(const char *word, const char *reason, const host_help *help);

// Reads `text`, a count of bytes (--limite-decompression's value): digits,
// then at most one of K, M, G or T (in either case: KiB, MiB, GiB, TiB). 0
// with *bytes; -1 for anything else, a count of zero, or one beyond 64 bits.
int read_byte_count(const char *text, uint64_t *bytes);

// 1 when a tone is to sound, the report being on a terminal or not.
int tone_wanted(int report_on_terminal);

#endif
