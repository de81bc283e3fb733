// start.cpp (MS-DOS): the .COM program's entry: processor, stack, .bss,
// handlers, command line, exit; and its end on Ctrl-Break.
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
// sp at the top of the segment.
//
// The program is 32-bit code, so the processor is checked first, by code
// that an 8086 runs as written (.arch i8086 up to the verdict): bits 12-15
// of FLAGS stay set on the 8086, 8088 and 80186 and stay clear on a 286 in
// real mode; only a 386 or later lets them change. An older processor gets
// the refusal on the error stream and status 2.
asm(".pushsection .start, \"ax\"\n"
    ".code16\n"
    ".arch i8086\n"
    ".globl _start\n"
    "_start:\n"
    "    pushf\n"
    "    pop %ax\n"
    "    mov %ax, %cx\n"
    "    and $0x0FFF, %ax\n"
    "    push %ax\n"
    "    popf\n"
    "    pushf\n"
    "    pop %ax\n"
    "    and $0xF000, %ax\n"
    "    cmp $0xF000, %ax\n"
    "    je 1f\n"
    "    mov %cx, %ax\n"
    "    or $0xF000, %ax\n"
    "    push %ax\n"
    "    popf\n"
    "    pushf\n"
    "    pop %ax\n"
    "    push %cx\n"
    "    popf\n"
    "    test $0xF000, %ax\n"
    "    jnz cpu_386\n"
    "1:  mov $0x4000, %ax\n"
    "    mov $2, %bx\n"
    "    mov $cpu_refusal_end - cpu_refusal, %cx\n"
    "    mov $cpu_refusal, %dx\n"
    "    int $0x21\n"
    "    mov $0x4C02, %ax\n"
    "    int $0x21\n"
    ".globl cpu_refusal\n"
    "cpu_refusal:\n"
    "    .ascii \"BRASQUEL : il faut un processeur 386 ou plus r\\202cent\\r\\n\"\n"
    "cpu_refusal_end:\n"
    ".arch i386\n"
    // From here on a 386: esp must be sp alone for the 16-bit defaults.
    ".globl cpu_386\n"
    "cpu_386:\n"
    "    cld\n"
    "    movzwl %sp, %esp\n"
    "    movw $__bss_start, %di\n"
    "    movw $__bss_end, %cx\n"
    "    subw %di, %cx\n"
    "    xorb %al, %al\n"
    "    rep stosb\n"
    "    calll dos_start\n"
    "    hlt\n"
    // Ctrl-Break (INT 23h), noticed by DOS inside one of the program's
    // services, on the program's stack: the report so far is flushed and
    // the program ends, whatever the BREAK setting that let DOS see it.
    "break_entry:\n"
    "    push %cs\n"
    "    pop %ds\n"
    "    push %cs\n"
    "    pop %es\n"
    "    cld\n"
    "    movzwl %sp, %esp\n"
    "    calll dos_break\n"
    "    hlt\n"
    ".code16gcc\n"
    ".popsection\n");

extern "C" void break_entry(void);

static char word_text[256];
static const char *words[MAX_WORDS + 2];

void dos_exit(uint8_t status)
{
    registers r = {};
    r.eax = 0x4C00 | status;
    interrupt(DOS, r);
}

void set_vector(uint8_t vector, void (*handler)(void))
{
    registers r = {};
    r.eax = 0x2500 | vector;  // DOS puts the shell's vector back at the end
    r.edx = offset_of((const void *)handler);
    interrupt(DOS, r);
}

extern "C" void dos_break(void)
{
    console_flush();
    error_printf("\nBRASQUEL : recherche interrompue\n");
    dos_exit(files_contaminated > 0 ? STATUS_DETECTED : STATUS_INCOMPLETE);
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
        dos_exit(2);
    }
    heap_start(__bss_end, (uint8_t *)(uintptr_t)(stack - STACK_RESERVE));

    critical_start();
    set_vector(0x23, break_entry);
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
    dos_exit((uint8_t)status);
}
