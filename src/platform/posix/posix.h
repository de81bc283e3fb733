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

// The type readdir gave for the entry that `path` ends in, when that entry
// is the current one of the search in progress; DT_UNKNOWN otherwise.
int current_entry_type(const char *path);

#endif
