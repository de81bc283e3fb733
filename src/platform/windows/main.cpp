// main.cpp (Windows): hands the command line to the scanner and its status to the shell.
//
// The words are the C runtime's splitting of the command line, as every
// Windows program gets them, converted to UTF-8 for the scanner.
#include <windows.h>

#include "../../run/run.h"
#include "../platform.h"
#include "win32.h"

int wmain(int argc, wchar_t **argv)
{
    console_start();
    // Only the first two words are ever read; the count says so much.
    int count = argc < 1 ? 1 : argc > 3 ? 3 : argc;
    char *words[4] = {0, 0, 0, 0};
    static char program[] = "brasquel";
    words[0] = program;
    for (int i = 1; i < count; ++i) {
        size_t units = wcslen(argv[i]);
        size_t size = units * 3 + 1;
        words[i] = (char *)mem_alloc(size);
        if (words[i] == 0 || wide_to_utf8(argv[i], units, words[i], size) == (size_t)-1) {
            tell_problem("mémoire insuffisante pour la ligne de commande", 0,
                         ERROR_NOT_ENOUGH_MEMORY);
            return 2;
        }
    }
    int status = run_scan((int16_t)count, words);
    console_flush();
    for (int i = 1; i < count; ++i)
        mem_free(words[i]);
    return status;
}
