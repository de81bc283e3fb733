// search.cpp (Windows): find first / find next with FindFirstFileExW.
//
// The pattern is a directory path, "\" and "*.*", which matches every name.
// Only a real directory gets the directory bit: a reparse point (a junction,
// a symbolic link) is delivered as a file, so the walk never follows one
// and cannot loop or leave the tree.
//
// Each level opens its directory and holds it open, without sharing it for
// deletion, while everything below it is walked: Windows then refuses to
// rename or remove it, so the paths built below it keep meaning the
// directories that were listed. A subdirectory's long path is its parent's
// with the listed name appended unchanged, so names that Win32 would
// otherwise rewrite (a trailing dot or blank, a device name such as "con")
// are reached as they are.
#include <windows.h>

#include "../platform.h"
#include "win32.h"

static search_record initial_dta = {};
static search_record *current_dta = &initial_dta;

// The one entry of the top directory that a walk of a single file delivers,
// and the level that has delivered it; null for a walk of the whole tree.
static const char *only_name;
static search_record *only_level;

void search_only(const char *name) { only_name = name; }

search_record *windows_get_dta(void) { return current_dta; }

static void end_search(search_record *record)
{
    if (record->search != 0)
        FindClose((HANDLE)record->search);
    record->search = 0;
    record->searching = 0;
}

static void close_level(search_record *record)
{
    end_search(record);
    if (record->directory != 0)
        CloseHandle((HANDLE)record->directory);
    record->directory = 0;
    mem_free(record->wide_path);
    record->wide_path = 0;
}

// Levels nest: a record that is not the current level's parent begins a new
// level below the current one; the parent made current again ends it.
void windows_set_dta(search_record *record)
{
    if (record == current_dta)
        return;
    if (record == current_dta->parent) {
        close_level(current_dta);
    } else {
        record->parent = current_dta;
        record->directory = 0;
        record->search = 0;
        record->wide_path = 0;
        record->searching = 0;
        record->name[0] = '\0';
    }
    current_dta = record;
}

static int deliver(search_record *record, const WIN32_FIND_DATAW *found)
{
    size_t units = 0;
    while (units < MAX_PATH && found->cFileName[units] != 0)
        ++units;
    if (wide_to_utf8(found->cFileName, units, record->name, sizeof record->name) ==
        (size_t)-1)
        return 0;  // 255 units always fit: cannot happen
    DWORD attributes = found->dwFileAttributes;
    record->windows_attributes = attributes;
    record->attribute = (uint8_t)(attributes & (ATTR_READ_ONLY | ATTR_HIDDEN |
                                                ATTR_SYSTEM | ATTR_ARCHIVE));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        record->attribute |= ATTR_DIRECTORY;
    return 1;
}

static int next_entry(search_record *record)
{
    WIN32_FIND_DATAW found;
    for (;;) {
        if (!FindNextFileW((HANDLE)record->search, &found)) {
            DWORD error = GetLastError();
            end_search(record);
            if (error == ERROR_NO_MORE_FILES)
                return FIND_NONE;
            tell_problem("lecture interrompue du répertoire", 0, error);
            return FIND_FAILED;
        }
        if (deliver(record, &found))
            return FIND_OK;
    }
}

// The single file of the top directory, as the listing would have delivered
// it: `directory` is the directory's long path, `units` long.
static int deliver_only(search_record *record, const wchar_t *directory, size_t units,
                        const char *shown)
{
    static wchar_t path[WIDE_PATH_UNITS];
    memcpy(path, directory, units * sizeof(wchar_t));
    static char named[PATH_BUFFER_SIZE + NAME_SIZE];
    size_t shown_length = strlen(shown), name_length = strlen(only_name);
    if (shown_length + 1 + name_length < sizeof named) {
        memcpy(named, shown, shown_length);
        named[shown_length] = host_separator;
        memcpy(named + shown_length + 1, only_name, name_length + 1);
    }
    WIN32_FIND_DATAW found;
    HANDLE search = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILENAME_EXCED_RANGE;
    if (utf8_to_wide(only_name, path + units, WIDE_PATH_UNITS - units) != (size_t)-1) {
        search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, 0, 0);
        error = GetLastError();
    }
    if (search == INVALID_HANDLE_VALUE) {
        tell_problem("impossible d'examiner", named, error);
        return FIND_FAILED;
    }
    FindClose(search);
    if (!deliver(record, &found) || (record->attribute & ATTR_DIRECTORY)) {
        // Replaced since the command line was read.
        tell_message("impossible d'examiner", named, "n'est plus un fichier");
        return FIND_FAILED;
    }
    record->searching = 1;
    only_level = record;
    return FIND_OK;
}

// The long path of the directory that `directory` (ending in "\") names:
// below a level, the parent's path and the last component as listed; at the
// top, the operator's word as Win32 reads it. Null when it cannot be had.
static wchar_t *level_path(const search_record *parent, char *directory, size_t length)
{
    static wchar_t path[WIDE_PATH_UNITS];
    size_t units;
    if (parent != 0 && parent->wide_path != 0) {
        --length;  // the separator that ends it
        size_t start = length;
        while (start > 0 && directory[start - 1] != host_separator)
            --start;
        const wchar_t *parent_path = (const wchar_t *)parent->wide_path;
        size_t parent_units = wcslen(parent_path);
        memcpy(path, parent_path, parent_units * sizeof(wchar_t));
        directory[length] = '\0';
        size_t name_units = utf8_to_wide(directory + start, path + parent_units,
                                         WIDE_PATH_UNITS - parent_units - 1);
        directory[length] = host_separator;
        if (start == length || name_units == (size_t)-1)
            return 0;
        units = parent_units + name_units;
        path[units++] = L'\\';
        path[units] = 0;
    } else {
        units = long_directory_path(directory, path, WIDE_PATH_UNITS - 1);
        if (units == (size_t)-1)
            return 0;
    }
    wchar_t *copy = (wchar_t *)mem_alloc((units + 2) * sizeof(wchar_t));
    if (copy != 0)
        memcpy(copy, path, (units + 1) * sizeof(wchar_t));
    return copy;
}

// 1 when `path`, a directory's path ending in "\\", names a file instead:
// Win32 calls a file's name followed by "\\" an invalid name.
static int names_a_file(wchar_t *path)
{
    size_t units = wcslen(path);
    if (units < 2)
        return 0;
    path[units - 1] = 0;
    DWORD attributes = GetFileAttributesW(path);
    path[units - 1] = L'\\';
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int windows_find_first(const char *pattern, uint8_t)
{
    search_record *record = current_dta;
    close_level(record);

    size_t length = strlen(pattern);
    static const char all_names[] = "*.*";
    if (length < 4 || length >= PATH_BUFFER_SIZE ||
        strcmp(pattern + length - 3, all_names) != 0 ||
        pattern[length - 4] != host_separator)
        return FIND_FAILED;
    static char directory[PATH_BUFFER_SIZE];
    memcpy(directory, pattern, length - 3);
    directory[length - 3] = '\0';
    // Messages name it without the separator that the walk added.
    static char shown[PATH_BUFFER_SIZE];
    memcpy(shown, pattern, length - 4);
    shown[length - 4] = '\0';

    search_record *parent = record->parent;
    int below = parent != 0 && parent->wide_path != 0;
    size_t directory_length = length - 3;
    // The current drive's root typed as "\": the walk's separator after it
    // would make Win32 read "\\", a network path.
    if (!below && directory_length == 2 && (directory[0] == '\\' || directory[0] == '/'))
        directory[directory_length = 1] = '\0';
    wchar_t *path = level_path(parent, directory, directory_length);
    if (path == 0) {
        tell_problem("impossible d'explorer", shown, ERROR_FILENAME_EXCED_RANGE);
        return FIND_FAILED;
    }
    record->wide_path = (uint16_t *)path;

    // Below the top path, which is used as typed, never through a reparse point.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (below ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE directory_handle = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, 0,
                                          OPEN_EXISTING, flags, 0);
    BY_HANDLE_FILE_INFORMATION information;
    DWORD error = GetLastError();
    if (directory_handle == INVALID_HANDLE_VALUE) {
        if (error == ERROR_INVALID_NAME && names_a_file(path))
            error = ERROR_DIRECTORY;
        tell_problem("impossible d'explorer", shown, error);
        return FIND_FAILED;
    }
    record->directory = directory_handle;
    if (!GetFileInformationByHandle(directory_handle, &information) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (below && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        tell_problem("impossible d'explorer", shown, ERROR_DIRECTORY);
        return FIND_FAILED;
    }
    record->directory_volume = information.dwVolumeSerialNumber;
    record->directory_index = file_index_of(information);

    size_t units = wcslen(path);
    if (!below && only_name != 0)
        return deliver_only(record, path, units, shown);
    path[units] = L'*';
    path[units + 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found,
                                     FindExSearchNameMatch, 0, FIND_FIRST_EX_LARGE_FETCH);
    error = GetLastError();
    path[units] = 0;
    if (search == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES)
            return FIND_NONE;  // an empty root has not even "." and ".."
        tell_problem("impossible d'explorer", shown, error);
        return FIND_FAILED;
    }
    record->search = search;
    record->searching = 1;
    if (deliver(record, &found))
        return FIND_OK;
    return next_entry(record);
}

int windows_find_next(void)
{
    if (!current_dta->searching)
        return FIND_NONE;
    if (current_dta == only_level) {
        only_level = 0;
        current_dta->searching = 0;
        return FIND_NONE;
    }
    return next_entry(current_dta);
}

const search_record *current_entry(const char *path)
{
    const search_record *record = current_dta;
    size_t path_length = strlen(path);
    size_t name_length = strlen(record->name);
    if (!record->searching || record->wide_path == 0 || path_length <= name_length ||
        path[path_length - name_length - 1] != host_separator ||
        memcmp(path + path_length - name_length, record->name, name_length) != 0)
        return 0;
    return record;
}
