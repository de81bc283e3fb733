// critical.cpp (MS-DOS): the program's own critical-error handler (INT 24h).
//
// DOS calls INT 24h from inside a service when a device fails: a
// write-protected diskette, an empty drive, a bad sector. The shell's
// handler would ask "Abort, Retry, Ignore, Fail?" on the keyboard, which a
// redirected run cannot answer, and Abort would end the program with its
// report unwritten. This one asks nothing: it records the error and lets
// the service fail, and the platform operation in progress tells it on the
// error stream once the service has returned (only functions 01h-0Ch, 30h
// and 59h may be called from inside the handler). No retry: a drive that
// is not ready gives its failure at once, as any other failed step does.
#include "dos.h"

extern "C" {

// Written by the handler, read and cleared by critical_error_met.
volatile uint8_t critical_pending;
volatile uint8_t critical_flags;   // ah: bit 7 set for a device other than a disk
volatile uint8_t critical_drive;   // al: 0 for A:
volatile uint16_t critical_code;   // di: the driver's error code in the low byte

// The answer when DOS allows Fail (ah bit 3): Fail (3) from DOS 3.1 on;
// Ignore (0) before, where there is no Fail and that bit means nothing.
uint8_t critical_fail_answer;

void critical_error_entry(void);

}  // extern "C"

// Entered with DOS's stack and DOS's ds; keeps every register but al.
// Only the first error of a service is kept: an ignored one may be
// followed by others that it caused.
asm(".pushsection .text.critical_error_entry, \"ax\"\n"
    ".code16\n"
    ".globl critical_error_entry\n"
    "critical_error_entry:\n"
    "    push %ds\n"
    "    push %cs\n"
    "    pop %ds\n"
    "    cmpb $0, critical_pending\n"
    "    jne 1f\n"
    "    movb $1, critical_pending\n"
    "    movb %ah, critical_flags\n"
    "    movb %al, critical_drive\n"
    "    movw %di, critical_code\n"
    "1:  movb $0, %al\n"
    "    testb $0x08, %ah\n"
    "    jz 2f\n"
    "    movb critical_fail_answer, %al\n"
    "2:  pop %ds\n"
    "    iret\n"
    ".code16gcc\n"
    ".popsection\n");

namespace {

// The driver's error codes, 00h to 0Fh, as the operator reads them.
const char *const causes[] = {
    "disquette protégée en écriture",     // 00h
    "unité inconnue",                     // 01h
    "lecteur non prêt",                   // 02h
    "commande inconnue",                  // 03h
    "erreur de données",                  // 04h: bad CRC
    "requête incorrecte",                 // 05h
    "erreur de positionnement",           // 06h
    "support inconnu",                    // 07h
    "secteur introuvable",                // 08h
    "plus de papier",                     // 09h
    "erreur d'écriture",                  // 0Ah
    "erreur de lecture",                  // 0Bh
    "défaillance générale",               // 0Ch
    "violation de partage",               // 0Dh
    "violation de verrouillage",          // 0Eh
    "changement de disquette incorrect",  // 0Fh
};

uint8_t telling;

}  // namespace

void critical_start(void)
{
    // Fail exists from DOS 3.1 on (function 30h: major in AL, minor in AH).
    registers r = {};
    r.eax = 0x3000;
    interrupt(DOS, r);
    uint16_t version = (uint16_t)(((r.eax & 0xFF) << 8) | ((r.eax >> 8) & 0xFF));
    critical_fail_answer = version >= 0x030A ? 3 : 0;
    set_vector(0x24, critical_error_entry);
}

int critical_error_met(void)
{
    if (!critical_pending || telling)
        return critical_pending != 0;
    uint8_t flags = critical_flags;
    char drive[3] = {(char)('A' + critical_drive), ':', '\0'};
    uint8_t code = (uint8_t)critical_code;
    critical_pending = 0;

    telling = 1;
    error_printf("\nBRASQUEL : ");
    // The cause is the format itself: literal text, so that it is written
    // in code page 437.
    error_printf(code < sizeof causes / sizeof causes[0] ? causes[code]
                                                         : "erreur critique");
    if (flags & 0x80)
        error_printf(" (périphérique)\n");
    else
        error_printf(" (lecteur %s)\n", drive);
    critical_pending = 0;  // the error stream's own failure is not told
    telling = 0;
    return 1;
}
