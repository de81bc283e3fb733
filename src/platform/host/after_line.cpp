// after_line.cpp: the one message that waits for the report's line to end.
#include "after_line.h"

#include <stdio.h>
#include <string.h>

#include "console_sink.h"
#include "platform_types.h"

namespace {

const char *waiting_what;
char waiting_path[FULL_PATH_SIZE];
char waiting_reason[320];

// `text` into `buffer`, cut to its size.
void keep(char *buffer, size_t size, const char *text)
{
    size_t length = strlen(text);
    if (length >= size)
        length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace

void tell_after_line(const char *what, const char *path, const char *reason)
{
    waiting_what = what;
    keep(waiting_path, sizeof waiting_path, path);
    keep(waiting_reason, sizeof waiting_reason, reason);
}

void tell_waiting_message(void)
{
    if (waiting_what == 0)
        return;
    const char *what = waiting_what;
    waiting_what = 0;
    tell_message(what, waiting_path, waiting_reason);
}

void tell_undeleted(const char *path, int wiped, const char *cause)
{
    static const char *const done[] = {
        "",
        "une partie de ses 2 048 premiers octets a été remplacée par des zéros, mais ",
        "ses 2 048 premiers octets ont été remplacés par des zéros, mais ",
    };
    char reason[sizeof waiting_reason];
    snprintf(reason, sizeof reason, "%sil n'a pas pu être supprimé : %s",
             done[wiped >= WIPED_NOTHING && wiped <= WIPED_ALL ? wiped : 0], cause);
    tell_after_line("destruction inachevée de", path, reason);
}
