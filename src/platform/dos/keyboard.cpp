// keyboard.cpp (MS-DOS): one key from standard input, its echo through the
// BIOS, and the speaker's tones from channel 2 of the interval timer.
#include "../platform.h"
#include "dos.h"

namespace {

enum { STANDARD_INPUT = 0 };

inline uint8_t in_port(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void out_port(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

// 1 when standard input is a file with nothing left to read: function 07h
// would wait there for ever.
int input_exhausted(void)
{
    registers r = {};
    r.eax = 0x4400;
    r.ebx = STANDARD_INPUT;
    if (interrupt(DOS, r) || (r.edx & 0x80) != 0)
        return 0;  // a device: the keyboard waits, as it should
    r = {};
    r.eax = 0x4406;  // input status: 0 at the end of a file
    r.ebx = STANDARD_INPUT;
    return !interrupt(DOS, r) && (uint8_t)r.eax == 0;
}

uint8_t direct_input(void)
{
    registers r = {};
    r.eax = 0x0700;
    interrupt(DOS, r);
    return (uint8_t)r.eax;
}

// Through the BIOS teletype at the cursor: never part of standard output.
void screen_put(uint8_t c)
{
    registers r = {};
    r.eax = 0x0E00 | c;
    r.ebx = 0x0007;  // page 0, grey for graphics modes
    interrupt(VIDEO_BIOS, r);
}

}  // namespace

uint8_t read_key_echo(void)
{
    console_flush();  // a redirected report holds the prompt before the answer
    if (input_exhausted())
        return 0;
    uint8_t key = direct_input();
    if (key == 0) {
        direct_input();  // the extended key's own code: part of this answer
        return 0;
    }
    if (key < 0x20 || key == 0x7F) {  // a control key shows as ^C, ^[ ...
        screen_put('^');
        screen_put((uint8_t)(key ^ 0x40));
    } else if (key != 0xFF) {
        screen_put(key);
    }
    return key;
}

namespace {

// Channel 0 of the timer, latched and read: it counts down at 1,193,182 Hz,
// by two a clock in the square-wave mode the BIOS sets.
uint16_t timer_count(void)
{
    out_port(0x43, 0x00);
    uint8_t low = in_port(0x40);
    uint8_t high = in_port(0x40);
    return (uint16_t)(low | (high << 8));
}

// The BIOS tick count at 0040:006C, 18.2 a second.
uint32_t bios_ticks(void)
{
    uint32_t ticks;
    asm volatile("movw $0x40, %%ax\n\t"
                 "movw %%ax, %%fs\n\t"
                 "movl %%fs:0x6C, %0"
                 : "=r"(ticks)
                 :
                 : "ax", "memory");
    return ticks;
}

void wait_milliseconds(uint16_t milliseconds)
{
    const uint32_t clocks = (uint32_t)milliseconds * 1193;
    // The tick count bounds the wait should channel 0 run in another mode.
    const uint32_t tick_limit = milliseconds / 55 + 2;
    uint32_t elapsed = 0;
    uint32_t start_ticks = bios_ticks();
    uint16_t previous = timer_count();
    while (elapsed < clocks && bios_ticks() - start_ticks <= tick_limit) {
        uint16_t now = timer_count();
        elapsed += (uint16_t)(previous - now) / 2;
        previous = now;
    }
}

}  // namespace

void play_tone(uint16_t hertz, uint16_t milliseconds)
{
    if (hertz < 19)  // the divisor would not fit 16 bits
        return;
    uint16_t divisor = (uint16_t)(1193182UL / hertz);
    out_port(0x43, 0xB6);  // channel 2, low byte then high byte, mode 3
    out_port(0x42, (uint8_t)divisor);
    out_port(0x42, (uint8_t)(divisor >> 8));
    uint8_t gate = in_port(0x61);
    out_port(0x61, gate | 0x03);  // timer gate and speaker on
    wait_milliseconds(milliseconds);
    out_port(0x61, gate & (uint8_t)~0x03);
}
