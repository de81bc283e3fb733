// paths.cpp (POSIX): the host's path rules and how wide a name is on its console.
#include "../platform.h"

size_t posix_path_buffer_limit(void) { return PATH_BUFFER_SIZE; }

size_t posix_full_path_limit(void) { return FULL_PATH_SIZE; }

char posix_path_separator(void) { return host_separator; }

size_t posix_text_columns(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}
