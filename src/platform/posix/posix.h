// posix.h: what the POSIX platform's files share among themselves.
#ifndef BRASQUEL_POSIX_H
#define BRASQUEL_POSIX_H

// Decides how standard output is buffered; called once before anything is
// printed.
void console_start(void);

// Hands everything buffered to standard output. On a write failure the run
// ends with status 2 and a message on standard error.
void console_flush(void);

// The controlling terminal for echo and tones, opened on first use;
// -1 when the process has none.
int controlling_terminal(void);

// Puts the terminal back as it was if a key read had changed it; safe to
// call from a signal handler and when nothing was changed.
void restore_terminal(void);

struct search_record;

// The search record whose current entry `path` names, when the search is in
// progress and `path` ends in the separator and that entry's name; null
// otherwise.
const search_record *current_entry(const char *path);

// Tells a fault that the report has no words for on standard error:
// "brasquel: WHAT PATH: REASON".
void tell_problem(const char *what, const char *path, int error);

#endif
