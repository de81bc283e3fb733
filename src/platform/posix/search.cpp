// search.cpp (POSIX): find first / find next over the directory entries.
//
// The pattern is a directory path, "/" and "*.*", which here means every
// name. Only a real directory gets the directory bit: a symbolic link is
// delivered as a file, so the walk never follows one and cannot loop.
//
// Each level keeps its directory open while everything below it is walked,
// and opens its subdirectories relative to it, never through a link: a
// directory swapped for a link once it was listed is not followed, however
// long ago its path was built. Only one enumeration runs at a time, so one
// buffer of entries serves them all.
//
// A directory on another device than its parent's (and the top one) is
// first asked for its file system: a kernel pseudo file system is left out,
// its header alone in the report. Ordinary trees pay nothing for it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform.h"
#include "posix.h"
#include "kernel_fs.h"
#include "readahead.h"
#include "walk_scope.h"

static_assert(PATH_BUFFER_SIZE == PATH_MAX, "path buffer is PATH_MAX");
static_assert(NAME_SIZE == NAME_MAX + 1, "names are NAME_MAX long");

static search_record initial_dta = {0, -1, 0, 0, 0, 0, 0, {0}};
static search_record *current_dta = &initial_dta;

// The entries that getdents64 delivered and find_next has not handed on yet.
alignas(8) static char entries[32768];
static size_t entries_length;
static size_t entries_position;

// The directory being enumerated, as the report names it, for a message.
static char searched_directory[PATH_BUFFER_SIZE];

// The one entry of the top directory that a walk of a single file delivers,
// and the level that has delivered it; null for a walk of the whole tree.
static const char *only_name;
static search_record *only_level;

void search_only(const char *name) { only_name = name; }

search_record *posix_get_dta(void) { return current_dta; }

// Levels nest: a record that is not the current level's parent begins a new
// level below the current one; the parent made current again ends it.
void posix_set_dta(search_record *record)
{
    if (record == current_dta)
        return;
    if (record == current_dta->parent) {
        readahead_stop();
        if (current_dta->directory >= 0)
            close(current_dta->directory);
        current_dta->directory = -1;
        current_dta->searching = 0;
    } else {
        record->parent = current_dta;
        record->directory = -1;
        record->searching = 0;
        record->name[0] = '\0';
    }
    current_dta = record;
}

static int end_search(int result)
{
    readahead_stop();
    current_dta->searching = 0;
    return result;
}

static int deliver(void)
{
    search_record *record = current_dta;
    for (;;) {
        if (entries_position >= entries_length) {
            ssize_t got = getdents64(record->directory, entries, sizeof entries);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                tell_problem("lecture interrompue du répertoire", searched_directory,
                             errno);
                return end_search(FIND_FAILED);
            }
            if (got == 0)
                return end_search(FIND_NONE);
            entries_length = (size_t)got;
            entries_position = 0;
            readahead_listing(record->directory, entries, entries_length);
        }
        struct dirent64 *entry = (struct dirent64 *)(entries + entries_position);
        entries_position += entry->d_reclen;

        size_t length = strlen(entry->d_name);
        if (length >= sizeof record->name)
            continue;  // NAME_MAX holds on Linux: cannot happen
        memcpy(record->name, entry->d_name, length + 1);
        uint8_t type = entry->d_type;
        if (type == DT_UNKNOWN) {  // some file systems do not say: ask the inode
            struct stat status;
            if (fstatat(record->directory, entry->d_name, &status,
                        AT_SYMLINK_NOFOLLOW) == 0)
                type = (uint8_t)IFTODT(status.st_mode);
        }
        record->type = type;
        record->attribute = type == DT_DIR ? ATTR_DIRECTORY : 0;
        return FIND_OK;
    }
}

// The single file of the top directory, as readdir would have delivered it,
// looked at without following a link (the probe looks through one).
static int deliver_only(search_record *record)
{
    char path[PATH_BUFFER_SIZE + NAME_SIZE];
    snprintf(path, sizeof path, "%s%c%s", searched_directory, host_separator, only_name);
    size_t length = strlen(only_name);
    struct stat status;
    if (length >= sizeof record->name ||
        fstatat(record->directory, only_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        tell_problem("impossible d'examiner", path, length >= sizeof record->name
                                                       ? ENAMETOOLONG : errno);
        return end_search(FIND_FAILED);
    }
    if (S_ISDIR(status.st_mode)) {  // replaced since the command line was read
        tell_message("impossible d'examiner", path, "n'est plus un fichier");
        return end_search(FIND_FAILED);
    }
    memcpy(record->name, only_name, length + 1);
    record->type = (uint8_t)IFTODT(status.st_mode);
    record->attribute = 0;
    only_level = record;
    return FIND_OK;
}

// The name of the last component of `directory` (which ends in "/"), for
// opening it relative to its parent; null when there is none.
static const char *last_component(char *directory, size_t length)
{
    while (length > 0 && directory[length - 1] == host_separator)
        directory[--length] = '\0';
    size_t start = length;
    while (start > 0 && directory[start - 1] != host_separator)
        --start;
    return length > start ? directory + start : 0;
}

int posix_find_first(const char *pattern, uint8_t)
{
    search_record *record = current_dta;
    record->searching = 0;

    size_t length = strlen(pattern);
    static const char all_names[] = "*.*";
    if (length < 4 || length >= PATH_BUFFER_SIZE ||
        strcmp(pattern + length - 3, all_names) != 0 ||
        pattern[length - 4] != host_separator)
        return FIND_FAILED;
    // The directory is the pattern without its "*.*": "d/" opens d, and the
    // empty top path gives "/", as a bare "\" does on DOS.
    char directory[PATH_BUFFER_SIZE];
    memcpy(directory, pattern, length - 3);
    directory[length - 3] = '\0';
    // Messages name it without the separator that the walk added.
    memcpy(searched_directory, pattern, length - 4);
    searched_directory[length - 4] = '\0';

    readahead_stop();
    if (record->directory >= 0)
        close(record->directory);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    search_record *parent = record->parent;
    int descriptor;
    if (parent != 0 && parent->directory >= 0) {
        char name[PATH_BUFFER_SIZE];
        memcpy(name, directory, length - 2);
        const char *last = last_component(name, length - 3);
        descriptor = last ? openat(parent->directory, last, flags | O_NOFOLLOW) : -1;
        if (last == 0)
            errno = EINVAL;
    } else {
        // The top directory is the operator's own word, opened as typed.
        descriptor = open(directory, flags);
    }
    struct stat status;
    if (descriptor < 0 || fstat(descriptor, &status) != 0) {
        tell_problem("impossible d'explorer", searched_directory, errno);
        if (descriptor >= 0)
            close(descriptor);
        record->directory = -1;
        return FIND_FAILED;
    }
    int top = parent == 0 || parent->directory < 0;
    if (top || status.st_dev != parent->directory_device) {
        const char *kernel = kernel_file_system(descriptor, status.st_dev);
        if (kernel != 0) {
            char reason[96];
            snprintf(reason, sizeof reason, "système de fichiers du noyau (%s), non exploré",
                     kernel);
            tell_message("", searched_directory, reason);
            close(descriptor);
            record->directory = -1;
            return FIND_NONE;  // nothing of the operator's left unexamined
        }
    }
    record->directory = descriptor;
    record->directory_device = status.st_dev;
    record->directory_inode = status.st_ino;
    record->searching = 1;
    entries_length = entries_position = 0;
    if (top && only_name != 0)
        return deliver_only(record);
    return deliver();
}

int posix_find_next(void)
{
    if (!current_dta->searching)
        return FIND_NONE;
    if (current_dta == only_level) {
        only_level = 0;
        return end_search(FIND_NONE);
    }
    return deliver();
}

const search_record *current_entry(const char *path)
{
    const search_record *record = current_dta;
    size_t path_length = strlen(path);
    size_t name_length = strlen(record->name);
    if (!record->searching || record->directory < 0 ||
        path_length <= name_length ||
        path[path_length - name_length - 1] != host_separator ||
        memcmp(path + path_length - name_length, record->name, name_length) != 0)
        return 0;
    return record;
}
