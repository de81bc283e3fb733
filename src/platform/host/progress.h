// progress.h: one status line on the error stream while a long scan writes its report elsewhere.
//
// Shown only when the error stream is a terminal and standard output is
// not (a report redirected to a file or a pipe, or JSON), unless
// --sans-progression, or /DEL with the French report (the terminal then
// holds the echo of each answer): the files checked, the containers opened, the bytes
// read, the detections so far, the time since the start and the directory
// being walked. It first appears after a second of work, is drawn again at
// most ten times a second, and is erased at the end and before anything
// else is written on the error stream or the terminal.
#ifndef BRASQUEL_PROGRESS_H
#define BRASQUEL_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

// Shows the line from now on when `shown` is set; called once, before the walk.
void progress_start(int shown);

// 1 when the line is shown in this run.
int progress_shown(void);

// What the walk met: counted, and the line drawn again when it is time.
void progress_file(void);
void progress_detection(void);
void progress_container(void);
void progress_directory(const char *path, size_t length);
void progress_bytes(uint64_t count);

// What the host's byte sources (containers/host/) call for each read, so
// that the bytes of containers are counted too; null while no line is
// shown. Defined beside those sources, which other programs link alone.
extern void (*source_bytes_read)(uint64_t count);

// Takes the line off the screen before the error stream or the terminal
// gets anything else; the next count draws it again.
void progress_pause(void);

// Erases the line for good.
void progress_end(void);

// ---- Each host's own ---------------------------------------------------------

// Where the error stream and standard output go.
int host_errors_on_terminal(void);
int host_output_on_terminal(void);

// Milliseconds on a clock that only goes forward (C linkage, so that a
// test build can wrap it at link time).
extern "C" uint64_t host_milliseconds(void);

// The error stream's terminal: its width in columns (80 when unknown), and
// `length` bytes written on it as they are.
int host_error_columns(void);
void host_error_write(const char *bytes, size_t length);

// 1 while a line of the error stream is still open (a question waiting for
// its outcome): the status line is not drawn over it.
int host_error_line_open(void);

#endif
