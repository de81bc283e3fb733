// leftover.h: the names a ZIP's rewrite gives its files beside the archive,
// and what a later run says of one that a crash or a power cut left there.
//
// The new archive is written nameless where the host can (O_TMPFILE), else
// under a hidden name of its own, marked to go with its last handle on
// Windows; the old archive is set aside under another name on Windows while
// the new one takes its place. Only a kill or a power cut can leave such a
// file: the walk then names it, tells what it is and how to restore the
// archive, and never reads it (never "ok", never a question).
#ifndef BRASQUEL_LEFTOVER_H
#define BRASQUEL_LEFTOVER_H

#include <stddef.h>

// ".NAME" COPY_MARK "PROCESS-NUMBER": the new archive before it replaces NAME.
#define LEFTOVER_COPY_MARK ".brasquel-copie-"
// ".NAME" ASIDE_MARK "PROCESS-NUMBER": the old archive while NAME is replaced.
#define LEFTOVER_ASIDE_MARK ".brasquel-ancienne-"

// How much of an archive's name goes into those names: they must stay
// within a name's limit (255 bytes on POSIX, 255 units on Windows).
enum { LEFTOVER_NAME_KEPT = 200 };

enum leftover_kind { NOT_LEFTOVER, LEFTOVER_COPY, LEFTOVER_ASIDE };

// The kind of file `name` is, and the archive's name it was made for into
// `archive` (`size` bytes, cut to them).
int leftover_of(const char *name, char *archive, size_t size);

// Why such a file is not read, into `buffer` (`size` bytes): what it is,
// and what to do with it, `archive_exists` saying whether the archive
// `archive` is at its name beside it.
const char *leftover_reason(int kind, const char *archive, int archive_exists, char *buffer,
                            size_t size);

#endif
