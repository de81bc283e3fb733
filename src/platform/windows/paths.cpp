// paths.cpp (Windows): Win32's path rules and how wide a name is on its console.
#include "../platform.h"
#include "win32.h"

size_t windows_path_buffer_limit(const char *) { return PATH_BUFFER_SIZE; }

size_t windows_full_path_limit(const char *) { return FULL_PATH_SIZE; }

char windows_path_separator(const char *) { return host_separator; }

// The columns a %s argument takes as the console shows it: see shown.h.
size_t windows_text_columns(const char *text) { return console_columns(text); }
