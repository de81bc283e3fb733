// posix_walk.cpp: the layered walk's needs of the POSIX platform (host_walk.h).
#include "../walk/host_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../platform/posix/posix.h"
#include "../zip/rewrite.h"
#include "posix_source.h"

int host_entry_is_file(const search_record *record) { return record->type == DT_REG; }

int host_entry_is_link(const search_record *record) { return record->type == DT_LNK; }

void host_entry_member(search_record *record, int directory)
{
    record->attribute = directory ? ATTR_DIRECTORY : 0;
    record->type = directory ? DT_DIR : DT_REG;
}

byte_source *host_entry_source(const search_record *record, const char *name)
{
    return host_source_open(record->directory, name, 1);
}

byte_source *host_path_source(const char *path) { return host_source_open(AT_FDCWD, path, 0); }

byte_source *host_entry_target_source(const search_record *record, const char *name)
{
    return host_source_open(record->directory, name, 0);
}

int host_path_is_link(const char *path)
{
    struct stat status;
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

// The POSIX handle is the descriptor itself, which the probe opens for
// reading only.
byte_source *host_probe_source(fhandle handle) { return host_read_only_source(handle); }

long host_probe_head(fhandle handle, uint8_t *buffer, size_t length)
{
    return host_descriptor_read(handle, 0, buffer, length);
}

int host_regular_file(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

int host_path_exists(const char *path)
{
    struct stat status;
    return stat(path, &status) == 0;
}

// ---- Where an archive lies ------------------------------------------------

struct host_place {
    char *directory;          // the directory's path, as the walk names it
    uint64_t device, inode;   // the directory's identity when it was read
    int no_link;              // below the top path: reached through no link
    char name[NAME_SIZE];     // the archive's entry there
    int descriptor;           // the file at the name: the one read, then the one written
    int owned;                // a descriptor of ours (a replacement), closed with the place
};

namespace {

// A place for the directory `directory` (`length` bytes; "." when empty).
host_place *new_place(const char *directory, size_t length, uint64_t device, uint64_t inode,
                      int no_link)
{
    host_place *place = (host_place *)malloc(sizeof *place);
    char *path = (char *)malloc(length > 0 ? length + 1 : 2);
    if (place == 0 || path == 0) {
        free(place);
        free(path);
        return 0;
    }
    if (length == 0)
        memcpy(path, ".", 2);
    else {
        memcpy(path, directory, length);
        path[length] = '\0';
    }
    *place = host_place{path, device, inode, no_link, {0}, -1, 0};
    return place;
}

}  // namespace

host_place *host_place_of_word(const char *word, const char **name)
{
    const char *slash = strrchr(word, '/');
    size_t length = slash ? (slash == word ? 1 : (size_t)(slash - word)) : 0;
    *name = slash ? slash + 1 : word;
    char directory[FULL_PATH_SIZE];
    if (length >= sizeof directory)
        return 0;
    memcpy(directory, word, length);
    directory[length] = '\0';
    struct stat status;
    if (stat(length ? directory : ".", &status) != 0)
        return 0;
    return new_place(directory, length, status.st_dev, status.st_ino, 0);
}

host_place *host_place_of_entry(const search_record *record, const char *path, size_t length)
{
    return new_place(path, length, record->directory_device, record->directory_inode,
                     below_top(record));
}

int host_place_settle(host_place *place, const byte_source *source, const char *name)
{
    int descriptor = host_source_descriptor(source);
    size_t name_length = strlen(name);
    if (descriptor < 0 || name_length >= NAME_SIZE || strchr(name, '/') != 0)
        return -1;
    place->descriptor = descriptor;
    memcpy(place->name, name, name_length + 1);
    return 0;
}

const char *host_place_refusal(const host_place *place)
{
    struct stat archive;
    if (fstat(place->descriptor, &archive) != 0)
        return "archive illisible : elle n'est pas modifiée";
    return zip_rewrite_refusal(archive.st_nlink,
                               (archive.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0);
}

void host_place_free(host_place *place)
{
    if (place == 0)
        return;
    if (place->owned)
        close(place->descriptor);
    free(place->directory);
    free(place);
}

int host_place_remove(host_place *place, container *box, const container_member *member,
                      const char **reason)
{
    int directory = reopen_directory(place->directory, strlen(place->directory), place->device,
                                     place->inode, place->no_link);
    struct stat archive, named;
    if (directory < 0 || fstat(place->descriptor, &archive) != 0 ||
        fstatat(directory, place->name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != archive.st_dev ||
        named.st_ino != archive.st_ino) {
        if (directory >= 0)
            close(directory);
        *reason = "l'archive n'est plus celle qui a été lue";
        return -1;
    }
    container_host_file file = {directory, place->name, place->descriptor, 0, -1};
    int result = box->format->remove_member(box, member, &file, reason);
    if (file.replacement >= 0) {
        // What a later removal starts from; the walk goes on reading the
        // old file, whose other members' bytes are the same.
        if (place->owned)
            close(place->descriptor);
        place->descriptor = (int)file.replacement;
        place->owned = 1;
    }
    close(directory);
    return result;
}


// ---- Image files ------------------------------------------------------------

namespace {

byte_source *image_at(int directory, const char *name, int no_link, int removal,
                      int *may_write)
{
    struct stat status;
    *may_write = 0;
    if (fstatat(directory, name, &status, no_link ? AT_SYMLINK_NOFOLLOW : 0) != 0 ||
        !S_ISREG(status.st_mode))
        return 0;
    if (removal && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0) {
        byte_source *source = host_source_open_mode(directory, name, no_link, 1);
        if (source != 0) {
            *may_write = 1;
            return source;
        }
    }
    return host_source_open_mode(directory, name, no_link, 0);
}

}  // namespace

byte_source *host_image_of_path(const char *path, int removal, int *may_write)
{
    return image_at(AT_FDCWD, path, 0, removal, may_write);
}

byte_source *host_image_of_entry(const search_record *record, const char *name, int removal,
                                 int *may_write)
{
    return image_at(record->directory, name, 1, removal, may_write);
}

// ---- Files beside a disk image ------------------------------------------------

namespace {

// The recorded name as a path of the host: "\" between its names made "/".
int host_form(const char *name, size_t length, char *out, size_t size)
{
    if (length == 0 || length >= size || memchr(name, '\0', length) != 0)
        return -1;
    for (size_t i = 0; i < length; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    out[length] = '\0';
    return 0;
}

// The neighbour at `path`: for writing too only with `removal`, as an image
// is, and only when no link ends its path; read-only otherwise.
byte_source *neighbour_at(int directory, const char *path, int removal)
{
    int may_write;
    byte_source *source = removal ? image_at(directory, path, 1, 1, &may_write) : 0;
    return source ? source : image_at(directory, path, 0, 0, &may_write);
}

}  // namespace

byte_source *host_neighbour_of_entry(const search_record *record, const char *name,
                                     size_t length, int removal)
{
    char path[FULL_PATH_SIZE];
    if (host_form(name, length, path, sizeof path) != 0)
        return 0;
    return neighbour_at(record->directory, path, removal);
}

byte_source *host_neighbour_of_word(const char *word, const char *name, size_t length,
                                    int removal)
{
    char path[FULL_PATH_SIZE];
    if (host_form(name, length, path, sizeof path) != 0)
        return 0;
    if (path[0] == '/')
        return neighbour_at(AT_FDCWD, path, removal);
    // Beside the word: its directory, up to its last separator.
    const char *slash = strrchr(word, '/');
    size_t directory = slash ? (size_t)(slash - word) + 1 : 0;
    char joined[FULL_PATH_SIZE];
    if (directory + strlen(path) >= sizeof joined)
        return 0;
    memcpy(joined, word, directory);
    memcpy(joined + directory, path, strlen(path) + 1);
    return neighbour_at(AT_FDCWD, joined, removal);
}
