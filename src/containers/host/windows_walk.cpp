// windows_walk.cpp: the layered walk's needs of the Windows platform (host_walk.h).
#include "../walk/host_walk.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "../../platform/windows/win32.h"
#include "../zip/rewrite.h"
#include "windows_source.h"

int host_entry_is_file(const search_record *record)
{
    DWORD other = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                  FILE_ATTRIBUTE_DEVICE;
    return record->name[0] != '\0' && !(record->windows_attributes & other);
}

int host_entry_is_link(const search_record *record)
{
    return record->name[0] != '\0' &&
           (record->windows_attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           !(record->windows_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

void host_entry_member(search_record *record, int directory)
{
    record->attribute = directory ? ATTR_DIRECTORY : 0;
    record->windows_attributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

namespace {

// The "\\?\" path of the file `name` of the directory that `record` lists,
// in a buffer that the next call overwrites; null when it cannot be had.
const wchar_t *entry_path(const search_record *record, const char *name)
{
    static wchar_t path[WIDE_PATH_UNITS];
    const wchar_t *directory = (const wchar_t *)record->wide_path;
    if (directory == 0)
        return 0;
    size_t units = wcslen(directory);
    memcpy(path, directory, units * sizeof(wchar_t));
    if (utf8_to_wide(name, path + units, WIDE_PATH_UNITS - units) == (size_t)-1)
        return 0;
    return path;
}

}  // namespace

byte_source *host_entry_source(const search_record *record, const char *name)
{
    const wchar_t *path = entry_path(record, name);
    return path ? windows_source_open(path, 1) : 0;
}

byte_source *host_path_source(const char *path)
{
    wchar_t *wide = long_file_path(path);
    return wide ? windows_source_open(wide, 0) : 0;
}

byte_source *host_entry_target_source(const search_record *record, const char *name)
{
    const wchar_t *path = entry_path(record, name);
    return path ? windows_source_open(path, 0) : 0;
}

int host_path_is_link(const char *path)
{
    wchar_t *wide = long_file_path(path);
    DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

byte_source *host_probe_source(fhandle handle)
{
    HANDLE file = windows_read_handle(handle);
    return file ? windows_source(file, 0) : 0;
}

// Windows reads the probe's file through host_probe_source alone.
long host_probe_head(fhandle, uint8_t *, size_t) { return -1; }

int host_regular_file(const char *path) { return names_regular_file(path); }

int host_path_exists(const char *path)
{
    wchar_t *wide = long_file_path(path);
    return wide != 0 && GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

// ---- Where an archive lies ------------------------------------------------
//
// The directory by its "\\?\" path and its identity (volume serial number and
// file index) when it was listed; at the removal it is opened again by that
// path and must still be that directory, held open (not shared for
// deletion, so that it is not renamed away) while the archive is written
// again, and the name in it must still lead to the file that was read.

struct host_place {
    wchar_t *directory;     // "\\?\" form, ending in "\"
    DWORD volume;           // the directory's identity when it was read
    uint64_t index;
    int no_link;            // below the top path: reached through no reparse point
    char name[NAME_SIZE];   // the archive's entry there
    HANDLE file;            // the file at the name: the one read, then the one written
    int owned;              // a handle of ours (a replacement), closed with the place
};

namespace {

// A place for the directory whose long form is `directory` (`units` long).
host_place *new_place(const wchar_t *directory, size_t units, DWORD volume, uint64_t index,
                      int no_link)
{
    host_place *place = (host_place *)malloc(sizeof *place);
    wchar_t *path = (wchar_t *)malloc((units + 1) * sizeof(wchar_t));
    if (place == 0 || path == 0) {
        free(place);
        free(path);
        return 0;
    }
    memcpy(path, directory, units * sizeof(wchar_t));
    path[units] = 0;
    *place = host_place{path, volume, index, no_link, {0}, 0, 0};
    return place;
}

// The directory `path` opened, its identity into *information.
HANDLE open_directory(const wchar_t *path, int no_link, BY_HANDLE_FILE_INFORMATION *information)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE directory = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   0, OPEN_EXISTING, flags, 0);
    if (directory == INVALID_HANDLE_VALUE)
        return directory;
    if (!GetFileInformationByHandle(directory, information) ||
        !(information->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (no_link && (information->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(directory);
        return INVALID_HANDLE_VALUE;
    }
    return directory;
}

}  // namespace

host_place *host_place_of_word(const char *word, const char **name)
{
    // The name follows the last separator, or a drive's colon ("c:r.zip").
    const char *last = 0;
    for (const char *c = word; *c != '\0'; ++c)
        if (*c == '\\' || *c == '/')
            last = c;
    if (last == 0 && word[0] != '\0' && word[1] == ':')
        last = word + 1;
    *name = last ? last + 1 : word;
    char directory[FULL_PATH_SIZE];
    size_t length = last ? (size_t)(last - word) + 1 : 0;
    if (length >= sizeof directory)
        return 0;
    memcpy(directory, word, length);
    directory[length] = '\0';
    static wchar_t wide[WIDE_PATH_UNITS];
    size_t units = long_directory_path(length ? directory : ".", wide, WIDE_PATH_UNITS);
    if (units == (size_t)-1)
        return 0;
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE opened = open_directory(wide, 0, &information);
    if (opened == INVALID_HANDLE_VALUE)
        return 0;
    CloseHandle(opened);
    return new_place(wide, units, information.dwVolumeSerialNumber, file_index_of(information),
                     0);
}

host_place *host_place_of_entry(const search_record *record, const char *, size_t)
{
    const wchar_t *directory = (const wchar_t *)record->wide_path;
    if (directory == 0)
        return 0;
    int below = record->parent != 0 && record->parent->wide_path != 0;
    return new_place(directory, wcslen(directory), record->directory_volume,
                     record->directory_index, below);
}

int host_place_settle(host_place *place, const byte_source *source, const char *name)
{
    HANDLE file = (HANDLE)windows_source_handle(source);
    size_t name_length = strlen(name);
    if (file == 0 || name_length == 0 || name_length >= NAME_SIZE || strchr(name, '\\') != 0 ||
        strchr(name, '/') != 0)
        return -1;
    place->file = file;
    memcpy(place->name, name, name_length + 1);
    return 0;
}

const char *host_place_refusal(const host_place *place)
{
    BY_HANDLE_FILE_INFORMATION archive;
    if (!GetFileInformationByHandle(place->file, &archive))
        return "archive illisible : elle n'est pas modifiée";
    return zip_rewrite_refusal(archive.nNumberOfLinks,
                               (archive.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
}

void host_place_free(host_place *place)
{
    if (place == 0)
        return;
    if (place->owned)
        CloseHandle(place->file);
    free(place->directory);
    free(place);
}

int host_place_remove(host_place *place, container *box, const container_member *member,
                      const char **reason)
{
    BY_HANDLE_FILE_INFORMATION directory_information, archive, named;
    HANDLE directory = open_directory(place->directory, place->no_link, &directory_information);
    int same = directory != INVALID_HANDLE_VALUE &&
               directory_information.dwVolumeSerialNumber == place->volume &&
               file_index_of(directory_information) == place->index;
    // The name, opened for its identity alone, never through a reparse point.
    static wchar_t path[WIDE_PATH_UNITS];
    size_t units = wcslen(place->directory);
    memcpy(path, place->directory, units * sizeof(wchar_t));
    HANDLE file = INVALID_HANDLE_VALUE;
    if (same && utf8_to_wide(place->name, path + units, WIDE_PATH_UNITS - units) != (size_t)-1)
        file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, 0);
    same = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &named) &&
           !(named.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           GetFileInformationByHandle(place->file, &archive) &&
           named.dwVolumeSerialNumber == archive.dwVolumeSerialNumber &&
           file_index_of(named) == file_index_of(archive);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!same) {
        if (directory != INVALID_HANDLE_VALUE)
            CloseHandle(directory);
        *reason = "l'archive n'est plus celle qui a été lue";
        return -1;
    }
    container_host_file host = {(intptr_t)directory, place->name, (intptr_t)place->file,
                                (const uint16_t *)place->directory, -1};
    int result = box->format->remove_member(box, member, &host, reason);
    if (host.replacement != -1) {
        // What a later removal starts from; the walk goes on reading the
        // old file, whose other members' bytes are the same.
        if (place->owned)
            CloseHandle(place->file);
        place->file = (HANDLE)host.replacement;
        place->owned = 1;
    }
    CloseHandle(directory);
    return result;
}


// ---- Image files ------------------------------------------------------------

namespace {

const DWORD any_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           file_index_of(a) == file_index_of(b);
}

// The image at `path` (never through a reparse point at its end with
// `no_link`), opened first for reading alone, so that what it is is known
// before anything could be written; for a removal of a file that is not
// read-only, opened again for writing too, and kept only when the second
// handle is the very file of the first (its volume and index), so that the
// walk writes the file it has examined.
byte_source *image_file(const wchar_t *path, int no_link, int removal, int *may_write)
{
    *may_write = 0;
    if (path == 0)
        return 0;
    DWORD flags = no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    DWORD other = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                  FILE_ATTRIBUTE_DEVICE;
    HANDLE reading = CreateFileW(path, GENERIC_READ, any_sharing, 0, OPEN_EXISTING, flags, 0);
    BY_HANDLE_FILE_INFORMATION read_file;
    if (reading == INVALID_HANDLE_VALUE)
        return 0;
    if (GetFileType(reading) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(reading, &read_file) ||
        (read_file.dwFileAttributes & other)) {
        CloseHandle(reading);
        return 0;
    }
    if (removal && !(read_file.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        HANDLE both = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, any_sharing, 0,
                                  OPEN_EXISTING, flags, 0);
        BY_HANDLE_FILE_INFORMATION written_file;
        if (both != INVALID_HANDLE_VALUE && GetFileInformationByHandle(both, &written_file) &&
            same_file(read_file, written_file) &&
            !(written_file.dwFileAttributes & (other | FILE_ATTRIBUTE_READONLY))) {
            byte_source *source = windows_source_writable(both);
            if (source != 0) {
                CloseHandle(reading);
                *may_write = 1;
                return source;
            }
        } else if (both != INVALID_HANDLE_VALUE) {
            CloseHandle(both);
        }
    }
    return windows_source(reading, 1);
}

}  // namespace

byte_source *host_image_of_path(const char *path, int removal, int *may_write)
{
    return image_file(long_file_path(path), 0, removal, may_write);
}

byte_source *host_image_of_entry(const search_record *record, const char *name, int removal,
                                 int *may_write)
{
    return image_file(entry_path(record, name), 1, removal, may_write);
}

// ---- Files beside a disk image ------------------------------------------------

namespace {

// 1 when the recorded name is a path of its own: a drive's root or a server's.
int absolute_name(const char *name, size_t length)
{
    return (length >= 1 && (name[0] == '\\' || name[0] == '/')) ||
           (length >= 2 && name[1] == ':');
}

// `name` (`length` bytes, "/" or "\\" between its names) followed from the
// "\\?\" directory `directory` (ending in "\\"), "." and ".." taken as
// Win32 would were the path not in its long form; null when it climbs above
// the directory's root or does not fit.
const wchar_t *beside(const wchar_t *directory, const char *name, size_t length)
{
    static wchar_t path[WIDE_PATH_UNITS];
    size_t units = wcslen(directory);
    if (units >= WIDE_PATH_UNITS)
        return 0;
    memcpy(path, directory, units * sizeof(wchar_t));
    // The root ("\\?\C:\" or "\\?\UNC\server\share\") is never climbed out of.
    size_t root = 0, separators = 0;
    size_t wanted = wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0 ? 6 : 4;
    for (; root < units && separators < wanted; ++root)
        separators += path[root] == L'\\';
    size_t start = 0;
    while (start < length) {
        size_t stop = start;
        while (stop < length && name[stop] != '/' && name[stop] != '\\')
            ++stop;
        size_t piece = stop - start;
        if (piece == 2 && name[start] == '.' && name[start + 1] == '.') {
            if (units <= root)
                return 0;
            --units;  // its "\\"
            while (units > root && path[units - 1] != L'\\')
                --units;
        } else if (piece > 0 && !(piece == 1 && name[start] == '.')) {
            char one[NAME_SIZE];
            if (piece >= sizeof one)
                return 0;
            memcpy(one, name + start, piece);
            one[piece] = '\0';
            size_t added = utf8_to_wide(one, path + units, WIDE_PATH_UNITS - units - 1);
            if (added == (size_t)-1)
                return 0;
            units += added;
            path[units++] = L'\\';
        }
        start = stop + 1;
    }
    if (units <= root)
        return 0;
    path[units - 1] = 0;  // no separator after the file's name
    return path;
}

// The neighbour at `path`: for writing too only with `removal`, as an image
// is, and only when no link ends its path; read-only otherwise.
byte_source *neighbour_file(const wchar_t *path, int removal)
{
    int may_write;
    byte_source *source = removal && path ? image_file(path, 1, 1, &may_write) : 0;
    return source ? source : image_file(path, 0, 0, &may_write);
}

byte_source *absolute_neighbour(const char *name, size_t length, int removal)
{
    char path[FULL_PATH_SIZE];
    if (length >= sizeof path)
        return 0;
    memcpy(path, name, length);
    path[length] = '\0';
    return neighbour_file(long_file_path(path), removal);
}

}  // namespace

byte_source *host_neighbour_of_entry(const search_record *record, const char *name,
                                     size_t length, int removal)
{
    if (length == 0 || memchr(name, '\0', length) != 0)
        return 0;
    if (absolute_name(name, length))
        return absolute_neighbour(name, length, removal);
    const wchar_t *directory = (const wchar_t *)record->wide_path;
    const wchar_t *path = directory ? beside(directory, name, length) : 0;
    return neighbour_file(path, removal);
}

byte_source *host_neighbour_of_word(const char *word, const char *name, size_t length,
                                    int removal)
{
    if (length == 0 || memchr(name, '\0', length) != 0)
        return 0;
    if (absolute_name(name, length))
        return absolute_neighbour(name, length, removal);
    // Beside the word: its directory, up to its last separator or a drive's colon.
    size_t kept = strlen(word);
    while (kept > 0 && word[kept - 1] != '\\' && word[kept - 1] != '/' &&
           !(kept == 2 && word[1] == ':'))
        --kept;
    char directory[FULL_PATH_SIZE];
    if (kept >= sizeof directory)
        return 0;
    memcpy(directory, word, kept);
    directory[kept] = '\0';
    static wchar_t wide[WIDE_PATH_UNITS];
    if (long_directory_path(kept ? directory : ".", wide, WIDE_PATH_UNITS) == (size_t)-1)
        return 0;
    return neighbour_file(beside(wide, name, length), removal);
}
