// keyboard.cpp (Windows): one key without Enter, its echo on the screen, and tones.
//
// On a console the key comes from ReadConsoleInputW with line input, echo
// and processed input off, so that Ctrl-C is a key like any other and a
// function or cursor key is one event; from a pipe or a file one byte is
// one answer. The echo goes to the console's screen (CONOUT$), never to
// standard output, so that a report redirected to a file holds the prompts
// and the outcomes but not the answers.
//
// A request to stop waiting before the question ends the run there. At the
// console's question a Ctrl-C that Windows delivers as a request (Wine's
// console does, whatever the input mode) is the key Ctrl-C all the same;
// any other request ends the run, the console's mode put back first.
#include <windows.h>

#include "../host/interruption.h"
#include "../host/options.h"
#include "../host/progress.h"
#include "../host/shown.h"
#include "../platform.h"
#include "win32.h"

namespace {

enum { CTRL_C = 0x03 };

// The console's input mode while a key is read raw, to be put back.
HANDLE raw_input;
DWORD saved_input_mode;
volatile LONG input_mode_changed;

// `length` bytes of UTF-8 onto the screen.
void echo_utf8(const char *text, size_t length)
{
    wchar_t wide[64];
    char piece[64];
    while (length > 0) {
        size_t take = length < sizeof piece - 1 ? length : sizeof piece - 1;
        memcpy(piece, text, take);
        piece[take] = '\0';
        size_t units = utf8_to_wide(piece, wide, sizeof wide / sizeof wide[0]);
        if (units != (size_t)-1)
            screen_echo(wide, units);
        text += take;
        length -= take;
    }
}

// Keys that only change another key: never an answer of their own.
int is_modifier(WORD key)
{
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN: case VK_APPS:
        return 1;
    default:
        return 0;
    }
}

// A letter shows as itself, a control key as ^C, ^[ ..., any other
// character as a name's is shown (a format character that would reorder
// the line escaped).
void echo_character(const wchar_t *text, size_t length)
{
    if (length == 1 && (text[0] < 0x20 || text[0] == 0x7F)) {
        wchar_t shown[2] = {L'^', (wchar_t)(text[0] ^ 0x40)};
        screen_echo(shown, 2);
        return;
    }
    char utf8[16];
    size_t bytes = wide_to_utf8(text, length, utf8, sizeof utf8);
    if (bytes != (size_t)-1)
        put_shown(echo_utf8, utf8, bytes);
}

// What the question's wait found: a request, taken as Ctrl-C where it is
// one (1), or the end of the run; 0 when the console has an event to read.
int request_at_the_question(HANDLE input, DWORD saved_mode)
{
    if (interruption_take_ctrl_c())
        return 1;
    if (interruption_waiting() == CAUSE_NONE)
        return 0;
    SetConsoleMode(input, saved_mode);
    InterlockedExchange(&input_mode_changed, 0);
    interruption_end();
    return 0;
}

// The next key pressed on the console; 0 for a key without a character.
uint8_t console_key(HANDLE input, DWORD saved_mode)
{
    DWORD raw = saved_mode & ~(DWORD)(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                      ENABLE_ECHO_INPUT);
    raw_input = input;
    saved_input_mode = saved_mode;
    InterlockedExchange(&input_mode_changed, 1);
    SetConsoleMode(input, raw);
    // What was typed before the prompt stood on the screen never answers it.
    FlushConsoleInputBuffer(input);

    uint8_t answer = 0;
    wchar_t pending_high = 0;  // the first half of a surrogate pair
    for (;;) {
        HANDLE waited[2] = {input, interruption_wake()};
        int request = request_at_the_question(input, saved_mode);
        if (request == 0 && WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0)
            request = request_at_the_question(input, saved_mode);
        if (request == 1) {
            wchar_t control = CTRL_C;
            echo_character(&control, 1);
            answer = CTRL_C;
            break;
        }
        INPUT_RECORD event;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &event, 1, &got) || got == 0)
            break;  // no more input: an answer that destroys nothing
        if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown)
            continue;
        wchar_t character = event.Event.KeyEvent.uChar.UnicodeChar;
        if (character == 0) {
            if (is_modifier(event.Event.KeyEvent.wVirtualKeyCode))
                continue;
            break;  // a function or cursor key: one answer, nothing shown
        }
        if (character >= 0xD800 && character < 0xDC00 && pending_high == 0) {
            pending_high = character;
            continue;
        }
        if (pending_high != 0) {
            wchar_t pair[2] = {pending_high, character};
            echo_character(pair, 2);
            break;
        }
        echo_character(&character, 1);
        answer = character < 0x80 ? (uint8_t)character : 0;
        break;
    }
    SetConsoleMode(input, saved_mode);
    InterlockedExchange(&input_mode_changed, 0);
    return answer;
}

// One byte from a pipe or a file; a request meanwhile ends the run in the
// handler (control.cpp), which nothing else would wake.
uint8_t piped_key(HANDLE input)
{
    unsigned char byte;
    DWORD got = 0;
    answering_on_pipe_begins();
    BOOL read = ReadFile(input, &byte, 1, &got, 0);
    answering_on_pipe_ends();
    if (!read || got != 1)
        return 0;  // end of input: an answer that destroys nothing
    if (byte < 0x80) {
        wchar_t shown = byte;
        echo_character(&shown, 1);
    }
    return byte;
}

}  // namespace

void restore_console_input(void)
{
    if (InterlockedExchange(&input_mode_changed, 0) == 1)
        SetConsoleMode(raw_input, saved_input_mode);
}

uint8_t read_key_echo(void)
{
    console_flush();  // the prompt stands before the wait
    interruption_poll();  // asked to stop before the question: no question
    progress_pause();

    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    uint8_t key = input != 0 && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)
                      ? console_key(input, mode)
                      : piped_key(input);
    // Answered: the removal's steps are not cut from here on.
    interruption_hold();
    return key;
}

void play_tone(uint16_t hertz, uint16_t milliseconds)
{
    // Only a report on the console rings, unless the options say otherwise.
    if (!tone_wanted(host_output_on_terminal()))
        return;
    // Beep takes 37 Hz to 32,767 Hz and waits for the tone's end.
    if (hertz >= 37 && hertz <= 32767)
        Beep(hertz, milliseconds);
    else
        Sleep(milliseconds);
}
