// platform_types.h (Windows): capacities, separator, handle and search record.
#ifndef BRASQUEL_PLATFORM_TYPES_H
#define BRASQUEL_PLATFORM_TYPES_H

#include <stdint.h>

// Win32's long paths: 32,767 UTF-16 units behind "\\?\". The core sees
// UTF-8, in which every unit takes at least one byte, so these byte counts
// admit every path that Win32 can take in plain ASCII. A name is at most
// 255 units, three UTF-8 bytes each at most.
enum {
    PATH_BUFFER_SIZE = 32768,  // a walk level's path buffer, zero included
    FULL_PATH_SIZE = 32768,    // the probe's joined path, zero included
    NAME_SIZE = 768,           // one directory entry's name, zero included
};

static const char host_separator = '\\';

// An index into the platform's small table of open files.
typedef int fhandle;

// One level of the walk: what find_first / find_next deliver, and the
// directory they deliver it from, held open (without sharing for delete,
// so that nobody renames it away) for as long as the level lasts.
struct search_record {
    search_record *parent;  // the level that was current when this one began
    void *directory;        // the level's directory handle; null when not open
    void *search;           // FindFirstFileExW's handle; null when none
    uint16_t *wide_path;    // "\\?\" form of the directory, ending in "\"
    uint32_t directory_volume;    // the directory's identity, from its handle
    uint64_t directory_index;
    uint32_t windows_attributes;  // of the current entry, as Win32 gave them
    uint8_t searching;      // an enumeration is in progress
    uint8_t attribute;
    char name[NAME_SIZE];   // UTF-8 (unpaired surrogates kept, as WTF-8)
};

#endif
