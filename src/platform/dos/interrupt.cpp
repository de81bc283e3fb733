// interrupt.cpp (MS-DOS): the one way out to DOS and the BIOS.
#include "dos.h"

int interrupt(uint8_t vector, registers &r)
{
    uint8_t carry;
    if (vector == VIDEO_BIOS)
        asm volatile("int $0x10\n\tsetc %0"
                     : "=m"(carry), "+a"(r.eax), "+b"(r.ebx), "+c"(r.ecx),
                       "+d"(r.edx), "+S"(r.esi), "+D"(r.edi)
                     :
                     : "cc", "memory");
    else
        asm volatile("int $0x21\n\tsetc %0"
                     : "=m"(carry), "+a"(r.eax), "+b"(r.ebx), "+c"(r.ecx),
                       "+d"(r.edx), "+S"(r.esi), "+D"(r.edi)
                     :
                     : "cc", "memory");
    if (vector == DOS && critical_error_met())
        return carry | INT_CRITICAL;
    return carry;
}
