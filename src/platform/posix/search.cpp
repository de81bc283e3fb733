// search.cpp (POSIX): find first / find next over a directory stream.
//
// The pattern is a directory path, "/" and "*.*", which here means every
// name. Only a real directory gets the directory bit: a symbolic link is
// delivered as a file, so the walk never follows one and cannot loop.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform.h"

static_assert(PATH_BUFFER_SIZE == PATH_MAX, "path buffer is PATH_MAX");
static_assert(NAME_SIZE == NAME_MAX + 1, "names are NAME_MAX long");

static search_record initial_dta;
static search_record *current_dta = &initial_dta;

// The top directory is the operator's own word and is opened as typed,
// through a link if it names one; every directory below is opened only if
// it is still a directory and not a link to one.
static int top_opened;

search_record *get_dta(void) { return current_dta; }

void set_dta(search_record *record) { current_dta = record; }

static int end_search(int result)
{
    DIR *stream = (DIR *)current_dta->stream;
    if (stream != 0)
        closedir(stream);
    current_dta->stream = 0;
    return result;
}

static int deliver(DIR *stream)
{
    errno = 0;
    struct dirent *entry = readdir(stream);
    if (entry == 0)
        return end_search(errno == 0 ? FIND_NONE : FIND_FAILED);

    size_t length = strlen(entry->d_name);
    if (length >= sizeof current_dta->name)  // NAME_MAX holds on Linux
        return end_search(FIND_FAILED);
    memcpy(current_dta->name, entry->d_name, length + 1);

    uint8_t type = entry->d_type;
    if (type == DT_UNKNOWN) {  // some file systems do not say: ask the inode
        struct stat status;
        if (fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            type = (uint8_t)IFTODT(status.st_mode);
    }
    current_dta->attribute = type == DT_DIR ? ATTR_DIRECTORY : 0;
    current_dta->type = type;
    return FIND_OK;
}

int current_entry_type(const char *path)
{
    size_t path_length = strlen(path);
    size_t name_length = strlen(current_dta->name);
    if (current_dta->stream == 0 || path_length <= name_length ||
        path[path_length - name_length - 1] != path_separator ||
        strcmp(path + path_length - name_length, current_dta->name) != 0)
        return DT_UNKNOWN;
    return current_dta->type;
}

int find_first(const char *pattern, uint8_t)
{
    // The record may be fresh from the heap: whatever it holds is overwritten.
    current_dta->stream = 0;

    // The directory is the pattern without its "*.*": "d/" opens d, and the
    // empty top path gives "/", as a bare "\" does on DOS.
    size_t length = strlen(pattern);
    static const char all_names[] = "*.*";
    if (length < 4 || strcmp(pattern + length - 3, all_names) != 0 ||
        pattern[length - 4] != path_separator)
        return FIND_FAILED;
    char directory[PATH_BUFFER_SIZE];
    memcpy(directory, pattern, length - 3);
    directory[length - 3] = '\0';

    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    if (top_opened)
        flags |= O_NOFOLLOW;
    top_opened = 1;
    int descriptor = open(directory, flags);
    if (descriptor < 0)
        return FIND_FAILED;
    DIR *stream = fdopendir(descriptor);
    if (stream == 0) {
        close(descriptor);
        return FIND_FAILED;
    }
    current_dta->stream = stream;
    return deliver(stream);
}

int find_next(void)
{
    DIR *stream = (DIR *)current_dta->stream;
    if (stream == 0)
        return FIND_NONE;
    return deliver(stream);
}
