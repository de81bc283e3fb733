// readahead_faults.cpp: the test build's refusals of io_uring and of the
// read-ahead hint, so that tests can run each way of reading ahead on any
// machine.
//
// BRASQUEL_FAULTS (see faults.cpp) may also hold the words "uring", which
// makes the ring's setup fail as a kernel or sandbox that forbids it does, and
// "fadvise", which makes every POSIX_FADV_WILLNEED hint fail.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
int __real_ring_open(unsigned entries);
int __real_posix_fadvise(int descriptor, off_t offset, off_t length, int advice);
}

namespace {

bool refused(const char *word)
{
    const char *faults = getenv("BRASQUEL_FAULTS");
    size_t length = strlen(word);
    for (const char *p = faults; p != 0 && *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t size = end ? (size_t)(end - p) : strlen(p);
        if (size == length && strncmp(p, word, length) == 0)
            return true;
        p += size + (end ? 1 : 0);
    }
    return false;
}

}  // namespace

extern "C" int __wrap_ring_open(unsigned entries)
{
    if (refused("uring")) {
        errno = EPERM;
        return -1;
    }
    return __real_ring_open(entries);
}

extern "C" int __wrap_posix_fadvise(int descriptor, off_t offset, off_t length, int advice)
{
    return refused("fadvise") ? ENOSYS
                              : __real_posix_fadvise(descriptor, offset, length, advice);
}
