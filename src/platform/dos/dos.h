// dos.h: what the MS-DOS platform's files share: the register block, the
// one interrupt wrapper, the version of DOS, critical errors, and the
// start-up's hand-over to the console and heap.
#ifndef BRASQUEL_DOS_H
#define BRASQUEL_DOS_H

#include <stddef.h>
#include <stdint.h>

// The general registers an interrupt service takes and gives back. The code
// is 32-bit code run with 16-bit defaults, so they are kept whole; DOS and
// the BIOS look at the low 16 bits only.
struct registers {
    uint32_t eax, ebx, ecx, edx, esi, edi;
};

enum { DOS = 0x21, VIDEO_BIOS = 0x10 };

// What interrupt() returns besides 0 (the service succeeded).
enum {
    INT_REFUSED = 1,   // the carry flag: DOS's error code is in ax
    INT_CRITICAL = 2,  // a device failed during the service (INT 24h)
};

// Raises interrupt `vector` (DOS or VIDEO_BIOS) with `r`, which receives
// the registers as the service left them. Returns 0 when the service
// succeeded, else INT_REFUSED, INT_CRITICAL or both. A critical error has
// been told on the error stream by then; before DOS 3.1 it was answered
// Ignore, so the service may claim a success (INT_CRITICAL alone) that did
// not happen: every caller takes any non-zero result as a failure.
int interrupt(uint8_t vector, registers &r);

// Makes `handler` the program's own for interrupt `vector`; DOS puts the
// shell's back when the program ends.
void set_vector(uint8_t vector, void (*handler)(void));

// Critical errors (INT 24h). The handler that critical_start installs asks
// the operator nothing and never aborts the program: it records the first
// error of the service in progress and answers Fail (DOS 3.1 and later) or
// Ignore (earlier). critical_error_met tells that error once on the error
// stream and returns 1, or returns 0 when none was recorded.
void critical_start(void);
int critical_error_met(void);

// printf-style text on the error stream (handle 2), unbuffered, in code
// page 437 with CR LF: what the report on standard output must not hold.
void error_printf(const char *format, ...);

// An offset in the program's one segment, as DOS takes it in a register.
inline uint32_t offset_of(const void *pointer)
{
    return (uint32_t)(uintptr_t)pointer;
}

// Console: decides how standard output is buffered, and flushes it. A
// standard output that takes fewer bytes than it is given (a full disk, a
// failing device) ends the program with a message and status 2.
void console_start(void);
void console_flush(void);

// Ends the program with `status` (INT 21h 4Ch); does not return.
void dos_exit(uint8_t status);

// Heap: the bytes between `start` and `end` become the heap.
void heap_start(uint8_t *start, uint8_t *end);

#endif
