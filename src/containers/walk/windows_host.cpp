// windows_host.cpp: the layered walk's needs of the Windows platform (host_walk.h).
#include "host_walk.h"

#include <windows.h>

#include "../../platform/image/image.h"
#include "../../platform/windows/win32.h"
#include "../windows_source.h"

int host_entry_is_file(const search_record *record)
{
    DWORD other = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                  FILE_ATTRIBUTE_DEVICE;
    return record->name[0] != '\0' && !(record->windows_attributes & other);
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

byte_source *host_probe_source(fhandle handle)
{
    HANDLE file = windows_read_handle(handle);
    return file ? windows_source(file, 0) : 0;
}

int host_regular_file(const char *path) { return names_regular_file(path); }

int host_path_exists(const char *path)
{
    wchar_t *wide = long_file_path(path);
    return wide != 0 && GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

// ---- Where an archive lies: never written again here ------------------------
//
// The ZIP rewriter works on POSIX descriptors (openat, renameat, fsync of
// the directory); this program has none of it, so no member is ever
// removable and no place is kept.

host_place *host_place_of_word(const char *word, const char **name)
{
    *name = word;
    return 0;
}

host_place *host_place_of_entry(const search_record *, const char *, size_t) { return 0; }

int host_place_settle(host_place *, const byte_source *, const char *) { return -1; }

void host_place_free(host_place *) {}

int host_place_remove(host_place *, container *, const container_member *, const char **reason)
{
    *reason = host_rewrite_refusal();
    return -1;
}

const char *host_rewrite_refusal(void)
{
    return "membre d'archive : brasquel.exe ne réécrit pas les archives, rien n'est modifié";
}

// ---- Drives: platform/image -------------------------------------------------

const platform_operations *host_drive(void) { return &image_operations; }

int host_drive_start(int argument_count, char **arguments)
{
    return image_start(argument_count, arguments);
}

int host_drive_enter(const search_record *record, const char *name, const char *path,
                     int partition, const char *removal_word)
{
    return image_enter(record, name, path, partition, removal_word);
}

byte_source *host_drive_through_source(size_t *typed) { return image_through_source(typed); }

byte_source *host_drive_entry_source(const char *path) { return image_entry_source(path); }

void host_drive_console_inner(const char *prefix) { image_console_inner(prefix); }

void host_drive_finish(void) { image_finish(); }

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
// drive writes the file it has examined.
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
