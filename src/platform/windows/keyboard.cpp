// keyboard.cpp (Windows): one key without Enter, its echo on the screen, and tones.
//
// On a console the key comes from ReadConsoleInputW with line input, echo
// and processed input off, so that Ctrl-C is a key like any other and a
// function or cursor key is one event; from a pipe or a file one byte is
// one answer. The echo goes to the console's screen (CONOUT$), never to
// standard output, so that a report redirected to a file holds the prompts
// and the outcomes but not the answers.
#include <windows.h>

#include "../host/options.h"
#include "../host/progress.h"
#include "../platform.h"
#include "win32.h"

namespace {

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

// A letter shows as itself, a control key as ^C, ^[ ...
void echo_character(const wchar_t *text, size_t length)
{
    if (length == 1 && (text[0] < 0x20 || text[0] == 0x7F)) {
        wchar_t shown[2] = {L'^', (wchar_t)(text[0] ^ 0x40)};
        screen_echo(shown, 2);
        return;
    }
    screen_echo(text, length);
}

// The next key pressed on the console; 0 for a key without a character.
uint8_t console_key(HANDLE input, DWORD saved_mode)
{
    DWORD raw = saved_mode & ~(DWORD)(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                      ENABLE_ECHO_INPUT);
    SetConsoleMode(input, raw);
    // What was typed before the prompt stood on the screen never answers it.
    FlushConsoleInputBuffer(input);

    uint8_t answer = 0;
    wchar_t pending_high = 0;  // the first half of a surrogate pair
    for (;;) {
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
    return answer;
}

}  // namespace

uint8_t read_key_echo(void)
{
    console_flush();  // the prompt stands before the wait
    progress_pause();

    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (input != 0 && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode))
        return console_key(input, mode);

    unsigned char byte;
    DWORD got = 0;
    if (!ReadFile(input, &byte, 1, &got, 0) || got != 1)
        return 0;  // end of input: an answer that destroys nothing
    if (byte < 0x80) {
        wchar_t shown = byte;
        echo_character(&shown, 1);
    }
    return byte;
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
