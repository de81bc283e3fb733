// helper.cpp: what the Wine tests need of a second Windows program beside brasquel.exe.
//
//   helper ctrl EVENT TRIGGER IN OUT ERR COMMAND...
//       Runs COMMAND on the helper's console, its standard input read from
//       the file IN (a FIFO, for a wait), its output and error stream
//       written to the files OUT and ERR; waits until the file TRIGGER
//       exists, sends the console control event EVENT (0 Ctrl-C, 1
//       Ctrl-Break) with GenerateConsoleCtrlEvent, and ends with COMMAND's
//       status: Wine's console cannot be made to send it from a test's
//       keyboard. The helper is run on a pseudo-terminal of the test's,
//       which gives Wine a console that works without a display.
//   helper hold FILE COMMAND...
//       Runs COMMAND while FILE is open here without any sharing, as
//       another program that locks it, and ends with COMMAND's status.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

namespace {

// The helper itself outlives the event it sends.
BOOL WINAPI ignore(DWORD) { return TRUE; }

int fail(const char *what)
{
    fprintf(stderr, "helper: %s (%lu)\n", what, GetLastError());
    return 99;
}

// Words from `first` on, quoted as CommandLineToArgvW reads them back.
void command_line(int argc, wchar_t **argv, int first, wchar_t *line, size_t size)
{
    size_t at = 0;
    for (int i = first; i < argc && at + 4 < size; ++i) {
        if (i > first)
            line[at++] = L' ';
        line[at++] = L'"';
        for (const wchar_t *c = argv[i]; *c != 0 && at + 3 < size; ++c) {
            if (*c == L'"')
                line[at++] = L'\\';
            line[at++] = *c;
        }
        line[at++] = L'"';
    }
    line[at] = 0;
}

// Starts COMMAND with the helper's standard handles; its status when it ends.
int run(int argc, wchar_t **argv, int first, HANDLE in, HANDLE out, HANDLE err,
        void (*trigger_wait)(void *), void *context)
{
    static wchar_t line[32768];
    command_line(argc, argv, first, line, sizeof line / sizeof line[0]);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    PROCESS_INFORMATION child;
    if (!CreateProcessW(0, line, 0, 0, TRUE, 0, 0, 0, &start, &child))
        return fail("programme introuvable");
    if (trigger_wait != 0)
        trigger_wait(context);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 99;
    GetExitCodeProcess(child.hProcess, &status);
    return (int)status;
}

struct event_to_send {
    const wchar_t *trigger;
    DWORD event;
};

void send_when_triggered(void *context)
{
    event_to_send *send = (event_to_send *)context;
    while (GetFileAttributesW(send->trigger) == INVALID_FILE_ATTRIBUTES)
        Sleep(2);
    if (!GenerateConsoleCtrlEvent(send->event, 0))
        fail("GenerateConsoleCtrlEvent");
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (argc >= 8 && wcscmp(argv[1], L"ctrl") == 0) {
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, 0, TRUE};
        HANDLE files[3];
        for (int i = 0; i < 3; ++i) {
            files[i] = CreateFileW(argv[4 + i], i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                   i == 0 ? OPEN_EXISTING : CREATE_ALWAYS, 0, 0);
            if (files[i] == INVALID_HANDLE_VALUE)
                return fail("fichier de la commande");
        }
        SetConsoleCtrlHandler(ignore, TRUE);
        event_to_send send = {argv[3], (DWORD)_wtoi(argv[2])};
        return run(argc, argv, 7, files[0], files[1], files[2], send_when_triggered, &send);
    }
    if (argc >= 4 && wcscmp(argv[1], L"hold") == 0) {
        HANDLE standard[] = {in, out, err};
        for (HANDLE handle : standard)
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
        if (held == INVALID_HANDLE_VALUE)
            return fail("fichier introuvable");
        int status = run(argc, argv, 3, in, out, err, 0, 0);
        CloseHandle(held);
        return status;
    }
    fprintf(stderr, "helper ctrl EVENT TRIGGER IN OUT ERR COMMAND... | helper hold FILE COMMAND...\n");
    return 99;
}
