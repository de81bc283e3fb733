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

static const char host_separator = '/';

typedef int fhandle;

// One level of the walk: what find_first / find_next deliver, and the
// directory they deliver it from, held open for as long as the level lasts
// so that everything below it and every file in it is reached through it.
struct search_record {
    search_record *parent;  // the level that was current when this one began
    int directory;          // the level's directory; -1 when not open
    uint64_t directory_device;
    uint64_t directory_inode;
    uint8_t searching;      // an enumeration is in progress
    uint8_t attribute;
    uint8_t type;           // readdir's d_type, so that the probe opens no device
    char name[NAME_SIZE];
};

#endif
