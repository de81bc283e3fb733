// dos.h: what the MS-DOS platform's files share: the register block, the
// one interrupt wrapper, and the start-up's hand-over to the console and heap.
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

// Raises interrupt `vector` (DOS or VIDEO_BIOS) with `r`, which receives
// the registers as the service left them. Returns the carry flag: 1 when a
// DOS service failed, with its error code in the low word of eax.
int interrupt(uint8_t vector, registers &r);

// An offset in the program's one segment, as DOS takes it in a register.
inline uint32_t offset_of(const void *pointer)
{
    return (uint32_t)(uintptr_t)pointer;
}

// Console: decides how standard output is buffered, and flushes it.
void console_start(void);
void console_flush(void);

// Heap: the bytes between `start` and `end` become the heap.
void heap_start(uint8_t *start, uint8_t *end);

#endif
