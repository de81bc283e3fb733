// files.cpp (POSIX): the probe's reads, the removal's steps, attributes, delete.
//
// A handle is a descriptor with a little state of ours: whether it may be
// read (nothing but a regular file ever is), and the position, which may lie
// before the start of the file, where a read delivers nothing.
//
// The removal acts only on the very file the probe examined: the probe's
// descriptor is kept open until the next probe, and every step of the
// removal first checks that the name, in the same directory reached without
// a link, still designates that file and that it is a regular file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../modules/modules.h"
#include "../host/after_line.h"
#include "../host/leftover.h"
#include "../host/progress.h"
#include "../platform.h"
#include "posix.h"
#include "readahead.h"

namespace {

struct open_file {
    int descriptor;  // -1 for a free slot
    int readable;    // a regular file opened for reading
    int writing;
    int probe;       // opened for the probe of the search's current entry
    int32_t position;
    int read_error;  // errno of a read that failed, told when the handle closes
};

// The core holds at most one handle at a time; a few spare slots cost nothing.
open_file files[4] = {{-1, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0},
                      {-1, 0, 0, 0, 0, 0}};

// The path the reading handle was opened with, for the message of a failed
// read: the core reads through one handle at a time.
char read_path[FULL_PATH_SIZE];

open_file *slot_of(fhandle handle)
{
    for (open_file &file : files)
        if (handle >= 0 && file.descriptor == handle)
            return &file;
    return 0;
}

// The descriptor of the file the probe examined last, closed by the next
// probe: the identity the removal checks against.
int probed = -1;

// What the removal's zeros did to the file they were written into, for the
// message of a deletion that fails after them.
struct wipe_record {
    dev_t device;
    ino_t inode;
    int open;       // a wipe's handle was had for that file
    long written;   // bytes written through it
    int failed;     // a write or the flush failed
};
wipe_record wipe;

// What the zeros did, to `file` or (null) to the file the probe examined.
int wiped_extent(const struct stat *file)
{
    if (!wipe.open || wipe.written == 0 ||
        (file != 0 && (wipe.device != file->st_dev || wipe.inode != file->st_ino)))
        return WIPED_NOTHING;
    return wipe.failed || wipe.written < WIPE_SIZE ? WIPED_PART : WIPED_ALL;
}

// A file that a rewrite left beside an archive (leftover.h), the entry of
// `directory`: told after its line, never opened. 1 when it is one.
int refuse_leftover(int directory, const char *name, const char *path)
{
    char archive[NAME_SIZE];
    int kind = leftover_of(name, archive, sizeof archive);
    if (kind == NOT_LEFTOVER)
        return 0;
    struct stat status;
    int exists = fstatat(directory, archive, &status, AT_SYMLINK_NOFOLLOW) == 0;
    char reason[3 * NAME_SIZE];
    tell_after_line("fichier non examiné", path,
                    leftover_reason(kind, archive, exists, reason, sizeof reason));
    return 1;
}

void forget_probed(void)
{
    if (probed >= 0) {
        readahead_release(probed);
        close(probed);
    }
    probed = -1;
}

// Opening a device, a FIFO or a socket can have effects of its own (a tape
// rewinds, a writer wakes up): what readdir said of the entry avoids it, and
// a link is looked through first. 1 for a file to open and read.
int is_regular_entry(const search_record *entry, int directory, const char *name)
{
    if (entry->type == DT_REG)
        return 1;
    if (entry->type != DT_LNK && entry->type != DT_UNKNOWN)
        return 0;
    struct stat status;
    return fstatat(directory, name, &status, 0) != 0 || S_ISREG(status.st_mode);
}

int same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks that `path` is still the file the probe examined, and opens its
// directory again by its path, never through a link at its end, for the
// removal's step. Returns that directory's descriptor and, in *name, the
// entry's name; -1 when anything differs.
int open_checked_directory(const char *path, const char **name, struct stat *file)
{
    const search_record *entry = current_entry(path);
    struct stat probed_status;
    if (entry == 0 || probed < 0 || fstat(probed, &probed_status) != 0 ||
        !S_ISREG(probed_status.st_mode))
        return -1;
    int descriptor = reopen_directory(path, strlen(path) - strlen(entry->name),
                                      entry->directory_device, entry->directory_inode,
                                      below_top(entry));
    if (descriptor < 0)
        return -1;
    if (fstatat(descriptor, entry->name, file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file->st_mode) || !same_file(*file, probed_status)) {
        close(descriptor);
        return -1;
    }
    *name = entry->name;
    return descriptor;
}

// The status of the file the probe examined, when `path` still designates
// it (see open_checked_directory); 0, or -1.
int probed_file_status(const char *path, struct stat *file)
{
    const char *name;
    int directory = open_checked_directory(path, &name, file);
    if (directory < 0)
        return -1;
    close(directory);
    return 0;
}

}  // namespace

// The top path is used as typed, links and all; below it nothing is
// reached through a link.
int below_top(const search_record *level)
{
    return level->parent != 0 && level->parent->directory >= 0;
}

int reopen_directory(const char *path, size_t length, uint64_t device, uint64_t inode,
                     int no_link)
{
    char directory[FULL_PATH_SIZE];
    if (length >= sizeof directory)
        return -1;
    memcpy(directory, path, length);
    while (length > 1 && directory[length - 1] == host_separator)
        --length;  // a final separator would have the link followed
    directory[length] = '\0';

    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (no_link ? O_NOFOLLOW : 0);
    int descriptor = open(directory, flags);
    struct stat status;
    if (descriptor < 0)
        return -1;
    if (fstat(descriptor, &status) != 0 || status.st_dev != device || status.st_ino != inode) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

fhandle posix_file_open(const char *path, int mode)
{
    open_file *slot = 0;
    for (open_file &file : files)
        if (file.descriptor < 0 && slot == 0)
            slot = &file;
    if (slot == 0)
        return -1;

    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int descriptor;
    int regular = 1;
    const search_record *entry = current_entry(path);
    if (mode == OPEN_WRITE) {
        readahead_forget();
        const char *name;
        struct stat file;
        int directory = open_checked_directory(path, &name, &file);
        if (directory < 0)
            return -1;
        // Never creates, never truncates, never through a link.
        descriptor = openat(directory, name, flags | O_WRONLY | O_NOFOLLOW);
        close(directory);
        struct stat opened;
        if (descriptor >= 0 &&
            (fstat(descriptor, &opened) != 0 || !same_file(opened, file))) {
            close(descriptor);
            descriptor = -1;
        }
        if (descriptor >= 0)
            wipe = wipe_record{file.st_dev, file.st_ino, 1, 0, 0};
    } else if (entry != 0) {
        forget_probed();
        int directory = entry->directory;
        if (refuse_leftover(directory, entry->name, path))
            return -1;
        regular = is_regular_entry(entry, directory, entry->name);
        if (!regular)
            descriptor = openat(directory, entry->name, O_PATH | O_CLOEXEC);
        else if (entry->type == DT_REG)  // a name that turned into a link: refused
            descriptor = openat(directory, entry->name, flags | O_RDONLY | O_NOFOLLOW);
        else
            descriptor = openat(directory, entry->name, flags | O_RDONLY);
        readahead_take(directory, entry->name, descriptor);
    } else {
        descriptor = open(path, flags | O_RDONLY);
    }
    if (descriptor < 0) {
        if (mode == OPEN_READ)  // after the line's "erreur d'ouverture !"
            tell_after_line("impossible d'ouvrir", path, error_reason(errno));
        return -1;
    }
    *slot = open_file{descriptor, mode == OPEN_READ && regular, mode == OPEN_WRITE,
                      mode == OPEN_READ && entry != 0, 0, 0};
    if (mode == OPEN_READ) {
        size_t length = strlen(path);
        if (length >= sizeof read_path)
            length = sizeof read_path - 1;
        memcpy(read_path, path, length);
        read_path[length] = '\0';
    }
    return descriptor;
}

int posix_file_read(fhandle handle, uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || count < 0)
        return -1;
    if (!file->readable || file->position < 0)
        return 0;
    // What was read ahead for this very file, when it was: its bytes, or
    // the error the device gave for them, which a second read would only
    // wait for again.
    int error = 0;
    ssize_t got = readahead_read(file->descriptor, file->position, buffer, count, &error);
    if (got == READAHEAD_FAILED) {
        file->read_error = error;
        return -1;
    }
    if (got >= 0) {
        file->position += (int32_t)got;
        progress_bytes((uint64_t)got);
        return (int)got;
    }
    // A regular file reads short only at its end: one call is enough.
    do
        got = pread(file->descriptor, buffer, (size_t)count, file->position);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        file->read_error = errno;
        return -1;
    }
    file->position += (int32_t)got;
    progress_bytes((uint64_t)got);
    return (int)got;
}

void posix_file_seek(fhandle handle, int32_t position)
{
    open_file *file = slot_of(handle);
    if (file != 0)
        file->position = position;
}

void posix_file_write(fhandle handle, const uint8_t *buffer, int count)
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
    wipe.written += total;
    if (total < count)
        wipe.failed = 1;
}

void posix_file_close(fhandle handle)
{
    open_file *file = slot_of(handle);
    if (file == 0)
        return;
    if (file->writing && fsync(file->descriptor) != 0)  // the zeros reach the disk
        wipe.failed = 1;                                // before the name goes
    if (file->read_error != 0)  // after the verdict, which stands on its line
        tell_problem("impossible de lire", read_path, file->read_error);
    if (file->probe)
        probed = file->descriptor;  // kept: the removal checks against it
    else
        close(file->descriptor);
    file->descriptor = -1;
}

// Read-only here is the owner's write permission missing. Only the file the
// probe examined has attributes to give: a link, or a name that designates
// another file by now, has none, which keeps the removal off it.
int posix_get_attributes(const char *path, uint8_t *attributes)
{
    struct stat file;
    if (probed_file_status(path, &file) != 0)
        return -1;
    *attributes = (file.st_mode & S_IWUSR) ? 0 : ATTR_READ_ONLY;
    return 0;
}

int posix_set_attributes(const char *path, uint8_t attributes)
{
    struct stat file;
    readahead_forget();
    if (probed_file_status(path, &file) != 0)
        return -1;
    mode_t mode = file.st_mode & 07777;
    if (attributes & ATTR_READ_ONLY)
        mode &= ~(mode_t)S_IWUSR;
    else
        mode |= S_IWUSR;
    // On the probe's own descriptor: the very file, whatever the name does.
    return fchmod(probed, mode) == 0 ? 0 : -1;
}

// A deletion that fails is told after the warning, with what the zeros
// did to the file before it.
int posix_file_delete(const char *path)
{
    const char *name;
    struct stat file;
    readahead_forget();
    int directory = open_checked_directory(path, &name, &file);
    if (directory < 0) {
        tell_undeleted(path, wiped_extent(0), "ce n'est plus le fichier examiné");
        wipe.open = 0;
        return -1;
    }
    int result = unlinkat(directory, name, 0);
    int error = errno;
    close(directory);
    if (result != 0)
        tell_undeleted(path, wiped_extent(&file), error_reason(error));
    wipe.open = 0;
    return result == 0 ? 0 : -1;
}

// A file of the host's own tree: its removal's steps say for themselves.
int posix_removal_possible(const char *) { return 1; }
