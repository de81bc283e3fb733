// control.cpp (Windows): Ctrl-C, Ctrl-Break and the console's close noted, and the end they make.
//
// Windows runs a console control handler in a thread of its own. It notes
// the request and wakes a question that waits on the console (where Ctrl-C
// is the answer no, as on Linux); the walk ends the run at its next point
// (host/interruption.h). Two cases cannot wait for that point:
//   - the walk waits in ReadFile for an answer from a pipe or a file, which
//     nothing wakes: the handler ends the run itself, everything written
//     out before that wait;
//   - the console is closing, or the session or Windows ends: Windows ends
//     the process a few seconds after the handler returns, so the handler
//     waits for the walk's end, and ends the run itself if it does not come.
#include <windows.h>

#include "../../run/run.h"
#include "../host/interruption.h"
#include "../host/report.h"
#include "win32.h"

namespace {

HANDLE wake;                      // set at each request: a question looks
volatile LONG answering_on_pipe;  // the walk waits in ReadFile for an answer

// What Windows gives the process to end on its own after a close, less a margin.
const DWORD close_grace = 4000;

const char *cause_text(int cause)
{
    switch (cause) {
    case CAUSE_CTRL_BREAK: return "Ctrl-Break";
    case CAUSE_CLOSE: return "console fermée";
    case CAUSE_LOGOFF: return "fin de session";
    case CAUSE_SHUTDOWN: return "arrêt de Windows";
    default: return "Ctrl-C";
    }
}

void end_report(int safely)
{
    report_interrupted(safely);
    console_flush_at_end(safely);
}

void tell(const char *cause) { tell_last_message("recherche interrompue", cause); }

// BRASQUEL.COM's status after Ctrl-Break: a detection wins.
void end_process(void) { ExitProcess(files_contaminated > 0 ? STATUS_DETECTED : STATUS_INCOMPLETE); }

void wait_for_the_end(void) { Sleep(INFINITE); }

const interruption_host windows_interruption = {cause_text, end_report, tell,
                                                restore_console_input, end_process,
                                                wait_for_the_end};

int cause_of(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: return CAUSE_CTRL_C;
    case CTRL_BREAK_EVENT: return CAUSE_CTRL_BREAK;
    case CTRL_CLOSE_EVENT: return CAUSE_CLOSE;
    case CTRL_LOGOFF_EVENT: return CAUSE_LOGOFF;
    case CTRL_SHUTDOWN_EVENT: return CAUSE_SHUTDOWN;
    default: return CAUSE_NONE;
    }
}

}  // namespace

extern "C" BOOL WINAPI windows_console_event(DWORD event)
{
    int cause = cause_of(event);
    if (cause == CAUSE_NONE)
        return FALSE;
    if (!interruption_note(cause)) {
        interruption_end_now();  // a second request: the walk may be stuck
        return TRUE;
    }
    if (InterlockedExchange(&answering_on_pipe, 0) == 1)
        interruption_end();  // the walk waits on a pipe: nothing else will end it
    SetEvent(wake);
    if (cause == CAUSE_CLOSE || cause == CAUSE_LOGOFF || cause == CAUSE_SHUTDOWN) {
        Sleep(close_grace);  // the walk's end ends this thread with the process
        interruption_end_now();
        // Returning would end the process at once: in steps that must not
        // be cut, the walk ends it when they are done.
        Sleep(INFINITE);
    }
    return TRUE;
}

void interruption_start(void)
{
    interruption_set_host(&windows_interruption);
    wake = CreateEventW(0, TRUE, FALSE, 0);
    SetConsoleCtrlHandler(windows_console_event, TRUE);
}

HANDLE interruption_wake(void)
{
    ResetEvent(wake);
    return wake;
}

void answering_on_pipe_begins(void) { InterlockedExchange(&answering_on_pipe, 1); }

void answering_on_pipe_ends(void)
{
    if (InterlockedExchange(&answering_on_pipe, 0) == 0)
        Sleep(INFINITE);  // the handler took the end over: it ends the process
}
