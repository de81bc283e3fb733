// windows_faults.cpp: the Windows test build's refusals of the steps Wine cannot refuse.
//
// Linked over windows/steps.cpp with ld's --wrap. "dispose:NAME" has the deletion of NAME refused (as Windows
// refuses it to a file it protects: access denied); "linger:NAME" has it
// accepted but NAME left in place, as Wine does when the Unix side refuses
// the unlink that the last handle's close makes; "flush:NAME" has the flush
// of its zeros fail. "ctrlbreak:NAME" and "ctrlclose:NAME" deliver
// Ctrl-Break or the console's close, which Wine's console cannot send, to
// the program's own handler, in a thread of its own as Windows does, as
// NAME is opened for reading.
#include <windows.h>

#include "../host/interruption.h"
#include "../platform.h"
#include "../windows/win32.h"
#include "faults.h"

extern "C" {
BOOL __real_windows_step_dispose(HANDLE file, const char *path);
BOOL __real_windows_step_flush(HANDLE file, const char *path);

BOOL __wrap_windows_step_dispose(HANDLE file, const char *path)
{
    if (fault_set("dispose", path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (fault_set("linger", path))
        return TRUE;
    return __real_windows_step_dispose(file, path);
}

BOOL __wrap_windows_step_flush(HANDLE file, const char *path)
{
    if (fault_set("flush", path)) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return __real_windows_step_flush(file, path);
}

static DWORD WINAPI deliver(void *event)
{
    return (DWORD)windows_console_event((DWORD)(uintptr_t)event);
}

}

void fault_on_open(const char *path, int mode)
{
    DWORD event = fault_set("ctrlbreak", path) ? CTRL_BREAK_EVENT
                  : fault_set("ctrlclose", path) ? CTRL_CLOSE_EVENT
                                                 : (DWORD)-1;
    if (mode == OPEN_READ && event != (DWORD)-1) {
        HANDLE thread = CreateThread(0, 0, deliver, (void *)(uintptr_t)event, 0, 0);
        if (thread != 0)
            CloseHandle(thread);
        for (int waited = 0; waited < 3000 && interruption_waiting() == CAUSE_NONE; ++waited)
            Sleep(10);
    }
}
