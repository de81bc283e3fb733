// posix_faults.cpp: the POSIX test build's refusals below the platform's operations.
//
// Linked over the system's own calls with ld's --wrap, for the steps whose
// messages the platform itself gives: "unlink:NAME" has the deletion of NAME
// refused as a protected directory refuses it (EACCES), after its zeros;
// "tmpfile:." has O_TMPFILE refused as a file system without it refuses it
// (EOPNOTSUPP), so that a ZIP's rewrite takes its named copy.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#include "faults.h"

extern "C" {
int __real_unlinkat(int directory, const char *name, int flags);
int __real_openat(int directory, const char *name, int flags, ...);

int __wrap_unlinkat(int directory, const char *name, int flags)
{
    if (fault_set("unlink", name)) {
        errno = EACCES;
        return -1;
    }
    return __real_unlinkat(directory, name, flags);
}

int __wrap_openat(int directory, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && fault_set("tmpfile", name)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_openat(directory, name, flags, mode);
}
}

// Nothing more happens at an open here: POSIX tests send real signals.
void fault_on_open(const char *, int) {}
