// host_names.h: what the hosts do so that a library hands member names
// over in UTF-8.
//
// libarchive converts a name stored as UTF-16 (7z, RAR's Unicode form) to
// the "current locale", which is C, plain ASCII, in a program that never
// sets one: any other character fails the conversion and the member would
// have no name. POSIX hosts make the thread's locale C.UTF-8 around such a
// call; Windows' libarchive converts UTF-16 itself and needs nothing.
#ifndef BRASQUEL_HOST_NAMES_H
#define BRASQUEL_HOST_NAMES_H

// Makes names convert to UTF-8 until host_names_end(what it returned).
void *host_names_begin(void);
void host_names_end(void *previous);

#endif
