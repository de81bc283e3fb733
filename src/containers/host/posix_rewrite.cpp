// posix_rewrite.cpp: the file operations of rewrite.h over POSIX descriptors.
//
// The new file is made nameless in the archive's directory (O_TMPFILE), so
// that no name ever shows an archive half written: an interruption, a kill
// or a power cut leaves nothing but blocks the file system takes back. Only
// once it is complete, checked and given the original's mode, owner, times
// and extended attributes (its access lists among them) does it get a name
// (linkat), which renameat then puts over the original's, the directory
// flushed. Where the file system refuses O_TMPFILE the new file has a
// hidden name of its own from the start (leftover.h), which an interruption
// removes.
//
// The old file is opened for its zeroing before the rename, while its name
// still leads to it: renamed over, it lives on through that descriptor
// until it is closed. An archive with a second link is refused, as is one
// whose mode has no write bit (root included): the zeroing would reach the
// other name, and a protected archive is the operator's choice.
#include "../zip/rewrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "../../platform/host/interruption.h"
#include "../../platform/host/leftover.h"
#include "posix_source.h"

namespace {

struct posix_place {
    int directory;
    const char *name;
    struct stat before;  // the archive as it was read
    int archive;         // the walk's descriptor of it
    int copy;            // the new file, once made
    int nameless;        // made with O_TMPFILE: no name until the replacement
    char temporary[300]; // the new file's name, once it has one
};

// The new file's copy is under way: nothing is changed yet, so a request
// to stop is honoured there even during the removal.
int copying;

int read_at(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    return host_descriptor_all((int)file, offset, (uint8_t *)buffer, length, 0,
                               copying ? interruption_poll_copy : 0);
}

int write_at(rewrite_file file, uint64_t offset, const void *buffer, size_t length)
{
    return host_descriptor_all((int)file, offset, (uint8_t *)buffer, length, 1,
                               copying ? interruption_poll_copy : 0);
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
    copying = 1;
    place->archive = (int)archive;
    return fstat((int)archive, &place->before) != 0 ? "archive illisible" : 0;
}

// The name a new file takes beside the archive, attempt `attempt`.
void copy_name(posix_place *place, int attempt)
{
    snprintf(place->temporary, sizeof place->temporary, ".%.*s" LEFTOVER_COPY_MARK "%ld-%d",
             (int)LEFTOVER_NAME_KEPT, place->name, (long)getpid(),
             (int)((time(0) + attempt * 7919) % 100000));
}

// What an interruption does to a named copy: safe in a signal handler.
void remove_named_copy(void *state)
{
    posix_place *place = (posix_place *)state;
    unlinkat(place->directory, place->temporary, 0);
}

rewrite_file create_new(void *state, const char **reason)
{
    posix_place *place = (posix_place *)state;
    int descriptor = openat(place->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        place->copy = descriptor;
        place->nameless = 1;
        return descriptor;
    }
    // A file system without O_TMPFILE: a name of its own from the start,
    // known to the interruption before the file exists.
    interruption_track(remove_named_copy, place);
    for (int attempt = 0; attempt < 16; ++attempt) {
        copy_name(place, attempt);
        descriptor = openat(place->directory, place->temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor >= 0 || errno != EEXIST)
            break;
    }
    if (descriptor < 0) {
        interruption_track(0, 0);
        place->temporary[0] = '\0';
        *reason = errno == EROFS ? "système de fichiers en lecture seule"
                  : errno == EACCES ? "répertoire protégé en écriture"
                                    : "copie impossible dans le répertoire";
    }
    place->copy = descriptor;
    return descriptor;
}

// The new file through a descriptor of its own, read-only: by its name, or
// a nameless one through /proc (the very same file, an open of its own).
rewrite_file reopen_new(void *state, rewrite_file written)
{
    posix_place *place = (posix_place *)state;
    if (!place->nameless)
        return openat(place->directory, place->temporary, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", (int)written);
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    return descriptor >= 0 ? descriptor : dup((int)written);  // no /proc: the same open
}

// The names of `file`'s extended attributes, zero-separated, in a block of
// the caller's to free; *length their bytes. Null with *length 0 where the
// file system keeps none; null with -1 on a failure.
char *attribute_names(int file, ssize_t *length)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = flistxattr(file, 0, 0);
        if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) {
            *length = 0;
            return 0;
        }
        if (size <= 0) {
            *length = size;
            return 0;
        }
        char *names = (char *)malloc((size_t)size);
        if (names == 0) {
            *length = -1;
            return 0;
        }
        *length = flistxattr(file, names, (size_t)size);
        if (*length >= 0)
            return names;
        free(names);
        if (errno != ERANGE)
            break;  // anything but a list that grew meanwhile
    }
    *length = -1;
    return 0;
}

// 1 when `name` is one of the `length` bytes of zero-separated `names`.
int listed(const char *names, ssize_t length, const char *name)
{
    for (ssize_t at = 0; at < length; at += (ssize_t)strlen(names + at) + 1)
        if (strcmp(names + at, name) == 0)
            return 1;
    return 0;
}

// The original's extended attributes, and only them, on the new file: the
// access lists (system.posix_acl_access) and every other namespace the
// process may read. A failure refuses the rewrite rather than drop one.
const char *keep_extended_attributes(int original, int written)
{
    static const char problem[] = "attributs étendus de l'archive impossibles à garder";
    ssize_t kept_length, new_length;
    char *kept = attribute_names(original, &kept_length);
    if (kept_length < 0)
        return problem;
    char *inherited = attribute_names(written, &new_length);
    const char *result = new_length < 0 ? problem : 0;
    // What the new file got from its directory (a default access list) and
    // the original has not.
    for (ssize_t at = 0; result == 0 && at < new_length;
         at += (ssize_t)strlen(inherited + at) + 1)
        if (!listed(kept, kept_length, inherited + at) &&
            fremovexattr(written, inherited + at) != 0)
            result = problem;
    for (ssize_t at = 0; result == 0 && at < kept_length; at += (ssize_t)strlen(kept + at) + 1) {
        const char *name = kept + at;
        ssize_t size = fgetxattr(original, name, 0, 0);
        void *value = size >= 0 ? malloc(size > 0 ? (size_t)size : 1) : 0;
        if (value == 0 || (size = fgetxattr(original, name, value, (size_t)size)) < 0 ||
            fsetxattr(written, name, value, (size_t)size, 0) != 0)
            result = problem;
        free(value);
    }
    free(kept);
    free(inherited);
    return result;
}

// An owner that cannot be kept would hand the archive to someone else.
const char *keep_attributes(void *state, rewrite_file written)
{
    posix_place *place = (posix_place *)state;
    const struct stat &before = place->before;
    int out = (int)written;
    if (fchown(out, before.st_uid, before.st_gid) != 0) {
        if (getuid() != before.st_uid)
            return "propriétaire de l'archive impossible à garder";
        fchown(out, (uid_t)-1, before.st_gid);  // a group of ours, where it can be
    }
    // After the owner, which clears some of them; before the mode, which a
    // new access list would change.
    const char *problem = keep_extended_attributes(place->archive, out);
    if (problem != 0)
        return problem;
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
    // Asked again here: the question may have waited long.
    return zip_rewrite_refusal(opened.st_nlink,
                               (opened.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0);
}

// A name for the nameless copy, beside the archive: through /proc, or
// through the descriptor itself where there is no /proc (which asks for a
// capability). 0, or -1.
int name_copy(posix_place *place)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", place->copy);
    for (int attempt = 0; attempt < 16; ++attempt) {
        copy_name(place, attempt);
        if (linkat(AT_FDCWD, path, place->directory, place->temporary, AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT &&
             linkat(place->copy, "", place->directory, place->temporary, AT_EMPTY_PATH) == 0))
            return 0;
        if (errno != EEXIST)
            break;
    }
    place->temporary[0] = '\0';
    return -1;
}

// The name, then the rename over the original, are one step an
// interruption waits for: the copy is never left under its own name.
const char *replace(void *state, rewrite_file, rewrite_file)
{
    posix_place *place = (posix_place *)state;
    copying = 0;
    interruption_critical(1);
    const char *problem = 0;
    if (place->nameless && name_copy(place) != 0)
        problem = "remplacement de l'archive impossible";
    if (problem == 0 &&
        renameat(place->directory, place->temporary, place->directory, place->name) != 0) {
        problem = "remplacement de l'archive impossible";
        if (place->nameless)
            unlinkat(place->directory, place->temporary, 0);
    }
    if (problem == 0) {
        fsync(place->directory);
        place->temporary[0] = '\0';  // it is the archive's name now
        interruption_track(0, 0);
    }
    interruption_critical(0);
    return problem;
}

void remove_new(void *state, rewrite_file written)
{
    posix_place *place = (posix_place *)state;
    copying = 0;
    close((int)written);
    if (!place->nameless && place->temporary[0] != '\0')
        unlinkat(place->directory, place->temporary, 0);
    interruption_track(0, 0);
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
    place.archive = -1;
    place.copy = -1;
    place.nameless = 0;
    place.temporary[0] = '\0';
    int result = zip_rewrite(&posix_host, &place, file->descriptor, index, member_name,
                             member_length, &file->replacement, reason);
    copying = 0;
    return result;
}
