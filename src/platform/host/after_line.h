// after_line.h: a message of the error stream that waits for the report's line.
//
// What the platform learns in the middle of a file's line (why a file could
// not be opened, why a file that was zeroed could not be deleted) is told
// after the verdict or the warning that the core prints next, as a failed
// read is told when its handle is closed: the line first, then the reason
// under it. Each host's con_printf calls tell_waiting_message when it has
// written a message.
#ifndef BRASQUEL_AFTER_LINE_H
#define BRASQUEL_AFTER_LINE_H

// Keeps "brasquel: WHAT PATH : REASON" (`what` a text of the program, that
// lasts) for after the next message of the report; one waits at a time.
void tell_after_line(const char *what, const char *path, const char *reason);

// Tells the message that waits, if any.
void tell_waiting_message(void);

// How much of a file the removal's zeros reached before its deletion.
enum wipe_extent { WIPED_NOTHING, WIPED_PART, WIPED_ALL };

// Why the removal of `path` stopped at its deletion, `cause` the
// system's reason, for after the warning: what the zeros did to the file
// (its first 2,048 bytes are gone when all were written and flushed).
void tell_undeleted(const char *path, int wiped, const char *cause);

#endif
