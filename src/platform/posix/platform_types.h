// platform_types.h (POSIX): capacities, separator, handle and search record.
#ifndef BRASQUEL_PLATFORM_TYPES_H
#define BRASQUEL_PLATFORM_TYPES_H

#include <stdint.h>

// PATH_MAX and NAME_MAX of Linux; posix/search.cpp checks them against
// <limits.h> at compile time.
enum {
    PATH_BUFFER_SIZE = 4096,  // a walk level's path buffer, zero included
    FULL_PATH_SIZE = 4096,    // the probe's joined path, zero included
    NAME_SIZE = 256,          // one directory entry's name, zero included
};

static const char path_separator = '/';

typedef int fhandle;

// What find_first / find_next deliver, plus the open directory stream that
// carries the search from one call to the next.
struct search_record {
    void *stream;  // the open DIR, null when no search is in progress
    uint8_t attribute;
    uint8_t type;  // readdir's d_type, so that the probe opens no device
    char name[NAME_SIZE];
};

#endif
