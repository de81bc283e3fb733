// start.cpp (MS-DOS): the .COM program's entry: stack, .bss, command line, exit.
#include "../../run/run.h"
#include "../platform.h"
#include "command_tail.h"
#include "dos.h"

// From the linker script.
extern "C" uint8_t __bss_start[], __bss_end[];
extern "C" const uint8_t __psp[256];

enum {
    STACK_RESERVE = 0x1000,  // the walk's recursion is 33 levels at most
    MAX_WORDS = 64,          // a 127-byte tail holds no more
};

// DOS enters at offset 0x100 with every segment register on the PSP and
// sp at the top of the segment. The code is 32-bit code with 16-bit
// defaults, so esp must be sp alone.
asm(".pushsection .start, \"ax\"\n"
    ".globl _start\n"
    "_start:\n"
    "    cld\n"
    "    movzwl %sp, %esp\n"
    "    movw $__bss_start, %di\n"
    "    movw $__bss_end, %cx\n"
    "    subw %di, %cx\n"
    "    xorb %al, %al\n"
    "    rep stosb\n"
    "    calll dos_start\n"
    "    hlt\n"
    ".popsection\n");

static char word_text[256];
static const char *words[MAX_WORDS + 2];

static void exit_with(uint8_t status)
{
    registers r = {};
    r.eax = 0x4C00 | status;
    interrupt(DOS, r);
}

extern "C" void dos_start(void)
{
    uint32_t stack;
    asm volatile("movl %%esp, %0" : "=r"(stack));
    if (stack < offset_of(__bss_end) + STACK_RESERVE + 0x400) {
        static const char message[] = "BRASQUEL : mémoire insuffisante\r\n$";
        registers r = {};
        r.eax = 0x0900;
        r.edx = offset_of(message);
        interrupt(DOS, r);
        exit_with(2);
    }
    heap_start(__bss_end, (uint8_t *)(uintptr_t)(stack - STACK_RESERVE));
    console_start();

    // The tail is read before any search can write the default DTA over it.
    const uint8_t *tail = __psp + 0x80;
    int count = split_command_tail((const char *)tail + 1, tail[0] & 0x7F,
                                   word_text, sizeof word_text, words + 1,
                                   MAX_WORDS);
    words[0] = "BRASQUEL";
    int16_t argument_count = (int16_t)(count + 1 > 3 ? 3 : count + 1);
    int status = run_scan(argument_count, words);
    console_flush();
    exit_with((uint8_t)status);
}
