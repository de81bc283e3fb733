// posix_rewrite.cpp: the file operations of rewrite.h over POSIX descriptors.
//
// The new file is made with openat in the archive's directory, under a
// hidden name of its own; it takes the original's mode, owner and times,
// and renameat puts it at the original's name, the directory then flushed.
// The old file is opened for its zeroing before the rename, while its name
// still leads to it: renamed over, it lives on (through that descriptor,
// and any other link or descriptor) until it is closed.
#include "../zip/rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

struct posix_place {
    int directory;
    const char *name;
    struct stat before;  // the archive as it was read
    char temporary[300];
};

int read_at(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    uint8_t *bytes = (uint8_t *)buffer;
    while (length > 0) {
        ssize_t got = pread((int)file, bytes, length, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        bytes += got;
        offset += (uint64_t)got;
        length -= (size_t)got;
    }
    return 0;
}

int write_at(rewrite_file file, uint64_t offset, const void *buffer, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)buffer;
    while (length > 0) {
        ssize_t put = pwrite((int)file, bytes, length, (off_t)offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        bytes += put;
        offset += (uint64_t)put;
        length -= (size_t)put;
    }
    return 0;
}

int size_of(rewrite_file file, uint64_t *size)
{
    struct stat status;
    if (fstat((int)file, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    *size = (uint64_t)status.st_size;
    return 0;
}

int flush(rewrite_file file) { return fsync((int)file); }

void close_file(rewrite_file file) { close((int)file); }

const char *note_original(void *state, rewrite_file archive)
{
    posix_place *place = (posix_place *)state;
    return fstat((int)archive, &place->before) != 0 ? "archive illisible" : 0;
}

// The new file's name: hidden, beside the archive, never an existing one.
rewrite_file create_new(void *state, const char **reason)
{
    posix_place *place = (posix_place *)state;
    int descriptor = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        snprintf(place->temporary, sizeof place->temporary, ".%.200s.brasquel-%ld-%d",
                 place->name, (long)getpid(), (int)((time(0) + attempt * 7919) % 100000));
        descriptor = openat(place->directory, place->temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor >= 0 || errno != EEXIST)
            break;
    }
    if (descriptor < 0)
        *reason = errno == EROFS ? "système de fichiers en lecture seule"
                  : errno == EACCES ? "répertoire protégé en écriture"
                                    : "copie impossible dans le répertoire";
    return descriptor;
}

rewrite_file reopen_new(void *state, rewrite_file)
{
    posix_place *place = (posix_place *)state;
    return openat(place->directory, place->temporary, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// An owner that cannot be kept would hand the archive to someone else.
const char *keep_attributes(void *state, rewrite_file written)
{
    const struct stat &before = ((posix_place *)state)->before;
    int out = (int)written;
    if (fchown(out, before.st_uid, before.st_gid) != 0) {
        if (getuid() != before.st_uid)
            return "propriétaire de l'archive impossible à garder";
        fchown(out, (uid_t)-1, before.st_gid);  // a group of ours, where it can be
    }
    if (fchmod(out, before.st_mode & 07777) != 0)
        return "droits de l'archive impossibles à garder";
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    futimens(out, times);
    return fsync(out) != 0 ? "écriture impossible" : 0;
}

int same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const char *open_old(void *state, rewrite_file archive, rewrite_file *old)
{
    posix_place *place = (posix_place *)state;
    int descriptor =
        openat(place->directory, place->name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    *old = descriptor;
    struct stat now, opened;
    if (descriptor < 0)
        return "archive protégée en écriture";
    if (fstat(descriptor, &opened) != 0 || fstat((int)archive, &now) != 0 ||
        !same_file(place->before, now) || !same_file(place->before, opened))
        return "l'archive a changé pendant la question";
    return 0;
}

const char *replace(void *state, rewrite_file, rewrite_file)
{
    posix_place *place = (posix_place *)state;
    if (renameat(place->directory, place->temporary, place->directory, place->name) != 0)
        return "remplacement de l'archive impossible";
    fsync(place->directory);
    return 0;
}

void remove_new(void *state, rewrite_file written)
{
    posix_place *place = (posix_place *)state;
    close((int)written);
    unlinkat(place->directory, place->temporary, 0);
}

// Renamed over, the old file has no name left to remove.
const char *release_old(void *, rewrite_file old)
{
    close((int)old);
    return 0;
}

const zip_rewrite_host posix_host = {
    read_at,      write_at,        size_of,  flush,   close_file, note_original, create_new,
    reopen_new,   keep_attributes, open_old, replace, remove_new, release_old,
};

}  // namespace

int zip_remove_member(container_host_file *file, uint32_t index, const char *member_name,
                      uint32_t member_length, const char **reason)
{
    posix_place place;
    place.directory = (int)file->directory;
    place.name = file->name;
    place.temporary[0] = '\0';
    return zip_rewrite(&posix_host, &place, file->descriptor, index, member_name,
                       member_length, &file->replacement, reason);
}
