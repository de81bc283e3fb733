// posix_source.cpp: a host file as a byte source, read with pread, and the
// unnamed temporary files that spools keep bytes in.
//
// Every read is a point where a request to stop is honoured (outside a
// removal): the reading of one container can take long.
#include "posix_source.h"
#include "host_names.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../platform/host/interruption.h"
#include "../../platform/host/progress.h"

void (*source_bytes_read)(uint64_t count);

long host_descriptor_read(int descriptor, uint64_t offset, uint8_t *buffer, size_t length)
{
    interruption_poll();  // a container's reading can be long
    ssize_t got;
    do
        got = pread(descriptor, buffer, length, (off_t)offset);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    if (source_bytes_read != 0)
        source_bytes_read((uint64_t)got);
    return (long)got;
}

namespace {

struct host_file {
    int descriptor;
    int owned;
};

long host_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    return host_descriptor_read(((host_file *)state)->descriptor, offset, buffer, length);
}

void host_close(void *state)
{
    host_file *file = (host_file *)state;
    if (file->owned)
        close(file->descriptor);
    free(file);
}

long host_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    host_file *file = (host_file *)state;
    ssize_t put;
    do
        put = pwrite(file->descriptor, buffer, length, (off_t)offset);
    while (put < 0 && errno == EINTR);
    return put < 0 ? -1 : (long)put;
}

int host_sync(void *state) { return fsync(((host_file *)state)->descriptor); }

uint64_t host_size(void *state)
{
    struct stat status;
    if (fstat(((host_file *)state)->descriptor, &status) != 0)
        return UINT64_MAX;  // nothing known: the size claimed stands
    return (uint64_t)status.st_size;
}

// Only a removal's image (and the files its layout writes beside it) is
// opened for writing; every other descriptor is read-only, and so is its
// source: no layout above it takes it for a file that a write may reach.
const byte_source_type host_type = {host_read, host_close, host_write, host_sync, host_size, 0};
const byte_source_type read_only_type = {host_read, host_close, 0, 0, host_size, 0};

}  // namespace

namespace {

// A source over `descriptor`, writable through it when `writable` is set.
byte_source *source_of(int descriptor, int owned, int writable)
{
    struct stat status;
    host_file *file = (host_file *)malloc(sizeof *file);
    if (file == 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        free(file);
        if (owned)
            close(descriptor);
        return 0;
    }
    file->descriptor = descriptor;
    file->owned = owned;
    return source_new(writable ? &host_type : &read_only_type, file, (uint64_t)status.st_size);
}

}  // namespace

byte_source *host_source(int descriptor, int owned)
{
    int mode = fcntl(descriptor, F_GETFL);
    if (mode < 0) {
        if (owned)
            close(descriptor);
        return 0;
    }
    return source_of(descriptor, owned, (mode & O_ACCMODE) != O_RDONLY);
}

byte_source *host_read_only_source(int descriptor) { return source_of(descriptor, 0, 0); }

int host_source_descriptor(const byte_source *source)
{
    if (source == 0 || (source->type != &host_type && source->type != &read_only_type))
        return -1;
    return ((const host_file *)source->state)->descriptor;
}

byte_source *host_source_open(int directory, const char *name, int no_link)
{
    return host_source_open_mode(directory, name, no_link, 0);
}

byte_source *host_source_open_mode(int directory, const char *name, int no_link, int writing)
{
    int flags = (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                (no_link ? O_NOFOLLOW : 0);
    int descriptor = openat(directory, name, flags);
    if (descriptor < 0)
        return 0;
    byte_source *source = host_source(descriptor, 1);
    if (source == 0 && errno == 0)
        errno = EINVAL;
    return source;
}

// ---- Temporary files for spools ---------------------------------------------
//
// O_TMPFILE makes a file with no name at all; where the file system cannot,
// a named one is unlinked at once. $TMPDIR, else /var/tmp (on disk where
// /tmp may be memory), else /tmp.

struct scratch_file {
    int descriptor;
};

namespace {

int scratch_in(const char *directory)
{
    if (directory == 0 || directory[0] == '\0')
        return -1;
    int descriptor = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0)
        return descriptor;
    char path[4096];
    int length = snprintf(path, sizeof path, "%s/brasquel-XXXXXX", directory);
    if (length < 0 || (size_t)length >= sizeof path)
        return -1;
    descriptor = mkostemp(path, O_CLOEXEC);
    if (descriptor >= 0)
        unlink(path);
    return descriptor;
}

}  // namespace

scratch_file *scratch_open(void)
{
    int descriptor = scratch_in(getenv("TMPDIR"));
    if (descriptor < 0)
        descriptor = scratch_in("/var/tmp");
    if (descriptor < 0)
        descriptor = scratch_in("/tmp");
    if (descriptor < 0)
        return 0;
    scratch_file *file = (scratch_file *)malloc(sizeof *file);
    if (file == 0) {
        close(descriptor);
        return 0;
    }
    file->descriptor = descriptor;
    return file;
}

int host_descriptor_all(int descriptor, uint64_t offset, uint8_t *bytes, size_t length,
                        int writing, void (*poll)(void))
{
    while (length > 0) {
        if (poll != 0)
            poll();
        ssize_t done = writing ? pwrite(descriptor, bytes, length, (off_t)offset)
                               : pread(descriptor, bytes, length, (off_t)offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return -1;
        bytes += done;
        offset += (uint64_t)done;
        length -= (size_t)done;
    }
    return 0;
}

int scratch_write(scratch_file *file, uint64_t offset, const uint8_t *bytes, size_t length)
{
    return host_descriptor_all(file->descriptor, offset, (uint8_t *)bytes, length, 1, 0);
}

int scratch_read(scratch_file *file, uint64_t offset, uint8_t *bytes, size_t length)
{
    return host_descriptor_all(file->descriptor, offset, bytes, length, 0, 0);
}

void scratch_close(scratch_file *file)
{
    if (file == 0)
        return;
    close(file->descriptor);
    free(file);
}

// ---- Names in UTF-8 for libarchive (host_names.h) -----------------------------

// Made at the first archive that needs it, by a test of its own rather than
// a guarded local static: that guard alone would tie the program to the
// shared C++ runtime, whose loading costs every run (the walk is one thread).
namespace {
locale_t utf8_locale;
int utf8_locale_made;
}  // namespace

void *host_names_begin(void)
{
    if (!utf8_locale_made) {
        utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        utf8_locale_made = 1;
    }
    return utf8_locale != (locale_t)0 ? (void *)uselocale(utf8_locale) : 0;
}

void host_names_end(void *previous)
{
    if (previous != 0)
        uselocale((locale_t)previous);
}
