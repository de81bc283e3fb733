// terminal.cpp (POSIX): one key without Enter, its echo on the screen, and tones.
//
// The echo and the tones go to the controlling terminal, never to standard
// output, so that a report redirected to a file holds the prompts and the
// outcomes but not the answers.
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "../host/interruption.h"
#include "../host/options.h"
#include "../host/progress.h"
#include "../platform.h"
#include "posix.h"

enum { ESCAPE = 0x1B };

static int terminal_descriptor = -2;  // -2: not looked for yet

int controlling_terminal(void)
{
    if (terminal_descriptor == -2)
        terminal_descriptor = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return terminal_descriptor;
}

// ---- Raw mode, and its undoing whatever happens -------------------------

static struct termios saved_settings;
static volatile sig_atomic_t settings_changed;

void restore_terminal(void)
{
    if (settings_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
        settings_changed = 0;
    }
}

// SIGQUIT (Ctrl-\ outside raw mode) still ends the process as it always
// does, after the terminal is put back; SIGINT, SIGTERM and SIGHUP are
// noted (signals.cpp) and make a read return, which looks at them.
static struct sigaction previous_quit;

static void end_on_signal(int number)
{
    restore_terminal();
    signal(number, SIG_DFL);
    raise(number);
}

static int enter_raw_mode(void)
{
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return -1;
    struct sigaction action = {};
    action.sa_handler = end_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGQUIT, &action, &previous_quit);

    struct termios raw = saved_settings;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(tcflag_t)(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    settings_changed = 1;
    // TCSAFLUSH drops what was typed before the prompt stood on the screen:
    // a key pressed ahead never answers a question not yet asked.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        settings_changed = 0;
        return -1;
    }
    return 0;
}

static void leave_raw_mode(void)
{
    restore_terminal();
    sigaction(SIGQUIT, &previous_quit, 0);
}

enum { CTRL_C = 0x03 };

// 1 while the key is read from the terminal in raw mode, where Ctrl-C is a
// key: SIGINT, sent by other means, is then taken as that key.
static int answering_on_terminal;

// One byte from standard input; -1 at the end of input or on an error. A
// request to stop ends the run here (the terminal put back first), but for
// a SIGINT at the terminal's question, which is the key Ctrl-C.
static int read_byte(void)
{
    unsigned char byte;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR) {
            if (answering_on_terminal && interruption_take_ctrl_c())
                return CTRL_C;
            if (interruption_waiting() != CAUSE_NONE)
                interruption_end();
            continue;
        }
        return -1;
    }
}

// From here on a read waits a tenth of a second at most: a byte that follows
// within it belongs to the same key. leave_raw_mode puts the saved settings
// back, so nothing needs undoing here.
static void read_within_a_tenth(void)
{
    struct termios timed;
    if (tcgetattr(STDIN_FILENO, &timed) != 0)
        return;
    timed.c_cc[VMIN] = 0;
    timed.c_cc[VTIME] = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &timed);
}

enum { KEY_BYTES = 16 };

// Reads the rest of a key whose first byte is key[0]: an escape sequence
// (ESC [ ... final, ESC O x, ESC x) or a UTF-8 character, so that none of
// it answers a later prompt. Returns the key's length; bytes beyond the
// buffer are read and dropped.
static size_t read_rest_of_key(unsigned char *key)
{
    size_t length = 1;
    int remaining = 0;  // bytes still owed by a UTF-8 character
    if (key[0] >= 0xC0)
        remaining = key[0] >= 0xF0 ? 3 : key[0] >= 0xE0 ? 2 : 1;
    if (key[0] != ESCAPE && remaining == 0)
        return length;
    read_within_a_tenth();
    for (;;) {
        if (key[0] != ESCAPE && remaining == 0)
            return length;
        int byte = read_byte();
        if (byte < 0)
            return length;
        if (length < KEY_BYTES)
            key[length] = (unsigned char)byte;
        ++length;
        if (key[0] != ESCAPE) {
            --remaining;
            continue;
        }
        if (length == 2 && byte != '[' && byte != 'O')
            return length;  // ESC and one more: Alt and a key
        if (length == 3 && key[1] == 'O')
            return length;
        if (length >= 3 && key[1] == '[' && byte >= 0x40 && byte <= 0x7E)
            return length;  // the final byte of a control sequence
    }
}

static void put_on_terminal(const char *bytes, size_t length)
{
    if (length > 0)
        (void)!write(controlling_terminal(), bytes, length);
}

// A key of one byte shows as itself, a control key as ^C, ^[ ..., a UTF-8
// character as a name's character is shown (a format character that would
// reorder the line escaped); an escape sequence shows nothing.
static void echo_key(const unsigned char *key, size_t length)
{
    int terminal = controlling_terminal();
    if (terminal < 0)
        return;
    unsigned char shown[2] = {key[0], 0};
    size_t shown_length = 1;
    if (length == 1 && (key[0] < 0x20 || key[0] == 0x7F)) {
        shown[0] = '^';
        shown[1] = (unsigned char)(key[0] ^ 0x40);
        shown_length = 2;
    } else if (length == 1 && key[0] >= 0x80) {
        return;
    } else if (length > 1) {
        if (key[0] == ESCAPE || length > KEY_BYTES)
            return;
        put_shown(put_on_terminal, (const char *)key, length);
        return;
    }
    (void)!write(terminal, shown, shown_length);
}

uint8_t read_key_echo(void)
{
    console_flush();  // the prompt stands before the wait
    interruption_poll();  // asked to stop before the question: no question
    progress_pause();

    unsigned char key[KEY_BYTES];
    size_t length = 0;
    if (!isatty(STDIN_FILENO) || enter_raw_mode() != 0) {
        int byte = read_byte();  // on a pipe, one byte is one answer
        if (byte >= 0) {
            key[0] = (unsigned char)byte;
            length = 1;
        }
    } else {
        answering_on_terminal = 1;
        int byte = read_byte();
        if (byte >= 0) {
            key[0] = (unsigned char)byte;
            length = read_rest_of_key(key);
        }
        answering_on_terminal = 0;
        leave_raw_mode();
    }
    // Answered: the removal's steps are not cut from here on.
    interruption_hold();
    if (length == 0)
        return 0;  // end of input: an answer that destroys nothing
    echo_key(key, length);
    return length == 1 ? key[0] : 0;
}

// ---- Tones ---------------------------------------------------------------

static void wait_milliseconds(uint16_t milliseconds)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += milliseconds / 1000;
    end.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, 0) == EINTR) {
    }
}

// On a Linux console the speaker plays the real frequency; any other
// terminal can only ring its bell; with no terminal there is nothing to hear.
// By default only a report that is itself on a terminal rings (see
// host/options.h): a report written to a file or in JSON is not listened to.
void play_tone(uint16_t hertz, uint16_t milliseconds)
{
    if (!tone_wanted(host_output_on_terminal()))
        return;
    int terminal = controlling_terminal();
    if (terminal < 0 || hertz == 0)
        return;
    if (ioctl(terminal, KIOCSOUND, (unsigned long)(1193182 / hertz)) == 0) {
        wait_milliseconds(milliseconds);
        ioctl(terminal, KIOCSOUND, 0UL);
        return;
    }
    (void)!write(terminal, "\a", 1);
    wait_milliseconds(milliseconds);
}
