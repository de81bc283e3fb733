// files.cpp (POSIX): the probe's reads, the wipe's writes, attributes, delete.
//
// A handle is a descriptor with a little state of ours: whether it is a
// regular file (nothing else is ever read), and the position, which may lie
// before the start of the file, where a read delivers nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform.h"
#include "posix.h"

namespace {

struct open_file {
    int descriptor;  // -1 for a free slot
    int readable;    // a regular file opened for reading
    int writing;
    int32_t position;
};

// The core holds at most one handle at a time; a few spare slots cost nothing.
open_file files[4] = {{-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}};

open_file *slot_of(fhandle handle)
{
    for (open_file &file : files)
        if (handle >= 0 && file.descriptor == handle)
            return &file;
    return 0;
}

// Opening a device, a FIFO or a socket can have effects of its own (a tape
// rewinds, a writer wakes up): what readdir said of the entry avoids it,
// and a link is looked through first.
int may_be_regular(const char *path)
{
    int type = current_entry_type(path);
    if (type == DT_REG || type == DT_DIR)
        return 1;
    if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat status;
        return stat(path, &status) != 0 || S_ISREG(status.st_mode) ||
               S_ISDIR(status.st_mode);
    }
    return 0;
}

}  // namespace

fhandle file_open(const char *path, int mode)
{
    open_file *slot = 0;
    for (open_file &file : files)
        if (file.descriptor < 0 && slot == 0)
            slot = &file;
    if (slot == 0)
        return -1;

    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (mode == OPEN_WRITE)
        flags |= O_WRONLY | O_NOFOLLOW;  // never creates, never truncates
    else if (!may_be_regular(path))
        flags = O_PATH | O_CLOEXEC;  // enough to know what it is; opens no device
    else
        flags |= O_RDONLY;
    int descriptor = open(path, flags);
    if (descriptor < 0 && mode == OPEN_READ && errno == ENXIO)
        descriptor = open(path, O_PATH | O_CLOEXEC);  // a socket
    if (descriptor < 0)
        return -1;

    struct stat status;
    int regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (mode == OPEN_WRITE && !regular) {
        close(descriptor);  // zeros go into a file, never into a device
        return -1;
    }
    *slot = open_file{descriptor, mode == OPEN_READ && regular,
                      mode == OPEN_WRITE, 0};
    return descriptor;
}

int file_read(fhandle handle, uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || count < 0)
        return -1;
    if (!file->readable || file->position < 0)
        return 0;
    int total = 0;
    while (total < count) {
        ssize_t got = pread(file->descriptor, buffer + total,
                            (size_t)(count - total), file->position + total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return total > 0 ? total : -1;
        if (got == 0)
            break;
        total += (int)got;
    }
    file->position += total;
    return total;
}

void file_seek(fhandle handle, int32_t position)
{
    open_file *file = slot_of(handle);
    if (file != 0)
        file->position = position;
}

void file_write(fhandle handle, const uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || !file->writing || file->position < 0)
        return;
    int total = 0;
    while (total < count) {
        ssize_t put = pwrite(file->descriptor, buffer + total,
                             (size_t)(count - total), file->position + total);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        total += (int)put;
    }
    file->position += total;
}

void file_close(fhandle handle)
{
    open_file *file = slot_of(handle);
    if (file == 0)
        return;
    if (file->writing)
        fsync(file->descriptor);  // the zeros reach the disk before the name goes
    close(file->descriptor);
    file->descriptor = -1;
}

// Read-only here is the owner's write permission missing. A link has no
// attributes of its own: refusing it keeps the removal off its target.
int get_attributes(const char *path, uint8_t *attributes)
{
    struct stat status;
    if (lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        return -1;
    uint8_t bits = 0;
    if ((status.st_mode & S_IWUSR) == 0)
        bits |= ATTR_READ_ONLY;
    if (S_ISDIR(status.st_mode))
        bits |= ATTR_DIRECTORY;
    *attributes = bits;
    return 0;
}

int set_attributes(const char *path, uint8_t attributes)
{
    struct stat status;
    if (lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
        return -1;
    mode_t mode = status.st_mode & 07777;
    if (attributes & ATTR_READ_ONLY)
        mode &= ~(mode_t)S_IWUSR;
    else
        mode |= S_IWUSR;
    return chmod(path, mode) == 0 ? 0 : -1;
}

int file_delete(const char *path)
{
    return unlink(path) == 0 ? 0 : -1;
}
