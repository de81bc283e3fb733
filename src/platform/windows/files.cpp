// files.cpp (Windows): the probe's reads, the removal's steps, attributes, delete.
//
// A handle is an index into a small table of Win32 handles with a little
// state of ours: whether it may be read (nothing but a file on a disk ever
// is), and the position, which may lie before the start of the file, where a
// read delivers nothing.
//
// The removal acts only on the very file the probe examined: the probe
// notes the file's identity (volume serial number and file index), and
// every step of the removal opens the name again, without following a
// reparse point, checks that the handle is that file and that its directory
// is still the one the walk listed, and then acts on that handle alone.
//
// Every step checks its result: Windows deletes a file marked for deletion
// only when its last handle closes, and under Wine the Unix side may still
// refuse it then, so the deletion is checked by looking for the file
// afterwards. A deletion that fails is told after the warning, with what
// the zeros did to the file before it.
#include <windows.h>

#include "../../modules/modules.h"
#include "../host/after_line.h"
#include "../host/leftover.h"
#include "../host/progress.h"
#include "../platform.h"
#include "win32.h"

namespace {

struct open_file {
    HANDLE handle;  // 0 for a free slot
    int readable;   // a file on a disk, opened for reading
    int writing;
    int32_t position;
    DWORD read_error;  // of a read that failed, told when the handle closes
};

// The path the reading handle was opened with, for the message of a failed
// read: the core reads through one handle at a time.
char read_path[FULL_PATH_SIZE];

// The core holds at most one handle at a time; a few spare slots cost nothing.
open_file files[4];

open_file *slot_of(fhandle handle)
{
    if (handle < 0 || handle >= (int)(sizeof files / sizeof files[0]) ||
        files[handle].handle == 0)
        return 0;
    return &files[handle];
}

struct identity {
    int known;
    DWORD volume;
    uint64_t index;
};

// The file the probe examined last: what the removal checks against.
identity probed;

// What the removal's zeros did to the file they were written into.
struct wipe_record {
    identity file;
    long written;  // bytes written
    int failed;    // a write or the flush failed
};
wipe_record wipe;

int wiped_extent(const identity &file)
{
    if (!wipe.file.known || wipe.file.volume != file.volume || wipe.file.index != file.index ||
        wipe.written == 0)
        return WIPED_NOTHING;
    return wipe.failed || wipe.written < WIPE_SIZE ? WIPED_PART : WIPED_ALL;
}

// Set by open_checked when the name leads to another file than the one
// examined (or none that can be checked): no error of Win32's.
const DWORD not_the_file = ERROR_FILE_INVALID;

identity identity_of(const BY_HANDLE_FILE_INFORMATION &information)
{
    return identity{1, information.dwVolumeSerialNumber, file_index_of(information)};
}

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The long path of `path`: the level's directory and the entry's name as
// listed when `path` names the current entry, else Win32's own reading.
wchar_t *long_path(const char *path, const search_record **entry)
{
    static wchar_t wide[WIDE_PATH_UNITS];
    *entry = current_entry(path);
    if (*entry != 0) {
        const wchar_t *directory = (const wchar_t *)(*entry)->wide_path;
        size_t units = wcslen(directory);
        memcpy(wide, directory, units * sizeof(wchar_t));
        if (utf8_to_wide((*entry)->name, wide + units, WIDE_PATH_UNITS - units) ==
            (size_t)-1)
            return 0;
        return wide;
    }
    return utf8_to_wide(path, wide, WIDE_PATH_UNITS) == (size_t)-1 ? 0 : wide;
}

// 1 when the level's directory, opened again by its path, is still the one
// that was listed.
int same_directory(const search_record *entry)
{
    HANDLE directory = CreateFileW((const wchar_t *)entry->wide_path, FILE_READ_ATTRIBUTES,
                                   share_all, 0, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (directory == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION information;
    int same = GetFileInformationByHandle(directory, &information) &&
               information.dwVolumeSerialNumber == entry->directory_volume &&
               file_index_of(information) == entry->directory_index;
    CloseHandle(directory);
    return same;
}

// Opens `path` for one step of the removal, with `access`, when it still
// designates the file the probe examined, as a file and not through a
// reparse point, in the directory the walk listed; else INVALID_HANDLE_VALUE.
HANDLE open_checked(const char *path, DWORD access, DWORD flags,
                    BY_HANDLE_FILE_INFORMATION *information)
{
    const search_record *entry;
    wchar_t *wide = long_path(path, &entry);
    if (wide == 0 || entry == 0 || !probed.known || !same_directory(entry)) {
        SetLastError(not_the_file);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(wide, access, share_all, 0, OPEN_EXISTING,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    identity found = {0, 0, 0};
    DWORD kind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (GetFileInformationByHandle(file, information) &&
        !(information->dwFileAttributes & kind) && GetFileType(file) == FILE_TYPE_DISK)
        found = identity_of(*information);
    if (!found.known || found.volume != probed.volume || found.index != probed.index) {
        CloseHandle(file);
        SetLastError(not_the_file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// A file that a rewrite left beside an archive (leftover.h), the current
// entry `entry`: told after its line, never opened. 1 when it is one.
int refuse_leftover(const search_record *entry, const char *path)
{
    char archive[NAME_SIZE];
    int kind = leftover_of(entry->name, archive, sizeof archive);
    if (kind == NOT_LEFTOVER)
        return 0;
    static wchar_t beside[WIDE_PATH_UNITS];
    const wchar_t *directory = (const wchar_t *)entry->wide_path;
    size_t units = wcslen(directory);
    memcpy(beside, directory, units * sizeof(wchar_t));
    int exists = utf8_to_wide(archive, beside + units, WIDE_PATH_UNITS - units) != (size_t)-1 &&
                 GetFileAttributesW(beside) != INVALID_FILE_ATTRIBUTES;
    char reason[3 * NAME_SIZE];
    tell_after_line("fichier non examiné", path,
                    leftover_reason(kind, archive, exists, reason, sizeof reason));
    return 1;
}

fhandle free_slot(void)
{
    for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i)
        if (files[i].handle == 0)
            return (fhandle)i;
    return -1;
}

}  // namespace

fhandle windows_file_open(const char *path, int mode)
{
    fhandle slot = free_slot();
    if (slot < 0)
        return -1;
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE handle;
    int readable = 0;
    if (mode == OPEN_WRITE) {
        // Never creates, never truncates; every write goes to the disk.
        handle = open_checked(path, GENERIC_WRITE, FILE_FLAG_WRITE_THROUGH, &information);
        if (handle != INVALID_HANDLE_VALUE)
            wipe = wipe_record{identity_of(information), 0, 0};
    } else {
        const search_record *entry;
        wchar_t *wide = long_path(path, &entry);
        if (entry != 0)
            probed.known = 0;
        if (wide == 0)
            return -1;
        if (entry != 0 && refuse_leftover(entry, path))
            return -1;
        // Shared for everything, so that a file another program holds open
        // is still examined; a directory behind a reparse point opens too,
        // and reads as nothing.
        handle = CreateFileW(wide, GENERIC_READ, share_all, 0, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, 0);
        if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(handle, &information) &&
            !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            readable = 1;
            if (entry != 0)
                probed = identity_of(information);
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // A file another program holds locked, say: after "erreur d'ouverture !".
        if (mode == OPEN_READ)
            tell_after_line("impossible d'ouvrir", path, error_reason(GetLastError()));
        return -1;
    }
    files[slot] = open_file{handle, readable, mode == OPEN_WRITE, 0, 0};
    if (mode == OPEN_READ) {
        size_t length = 0;
        while (path[length] != '\0' && length < sizeof read_path - 1)
            ++length;
        memcpy(read_path, path, length);
        read_path[length] = '\0';
    }
    return slot;
}

int windows_file_read(fhandle handle, uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || count < 0)
        return -1;
    if (!file->readable || file->position < 0)
        return 0;
    OVERLAPPED at = windows_at((uint64_t)file->position);
    DWORD got = 0;
    if (!ReadFile(file->handle, buffer, (DWORD)count, &got, &at)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)  // an offset at or past the end
            return 0;
        file->read_error = error;
        return -1;
    }
    file->position += (int32_t)got;
    progress_bytes(got);
    return (int)got;
}

void windows_file_seek(fhandle handle, int32_t position)
{
    open_file *file = slot_of(handle);
    if (file != 0)
        file->position = position;
}

void windows_file_write(fhandle handle, const uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || !file->writing || file->position < 0 || count < 0)
        return;
    int total = 0;
    while (total < count) {
        OVERLAPPED at = windows_at((uint64_t)(file->position + total));
        DWORD put = 0;
        if (!WriteFile(file->handle, buffer + total, (DWORD)(count - total), &put, &at) ||
            put == 0)
            break;
        total += (int)put;
    }
    file->position += total;
    wipe.written += total;
    if (total < count)
        wipe.failed = 1;
}

void windows_file_close(fhandle handle)
{
    open_file *file = slot_of(handle);
    if (file == 0)
        return;
    if (file->writing && !windows_step_flush(file->handle, read_path))
        wipe.failed = 1;  // the zeros reach the disk before the name goes
    if (file->read_error != 0)  // after the verdict, which stands on its line
        tell_problem("impossible de lire", read_path, file->read_error);
    CloseHandle(file->handle);
    file->handle = 0;
}

int windows_get_attributes(const char *path, uint8_t *attributes)
{
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE file = open_checked(path, FILE_READ_ATTRIBUTES, 0, &information);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    CloseHandle(file);
    *attributes = (uint8_t)(information.dwFileAttributes &
                            (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE));
    return 0;
}

// Only the read-only bit follows `attributes`: every other bit the file has
// (hidden, system, archive and Win32's own) is set again as it is, on the
// very handle whose identity was checked.
int windows_set_attributes(const char *path, uint8_t attributes)
{
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE file = open_checked(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0,
                               &information);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    FILE_BASIC_INFO basic;
    int done = 0;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        DWORD value = basic.FileAttributes & ~(DWORD)FILE_ATTRIBUTE_READONLY;
        if (attributes & ATTR_READ_ONLY)
            value |= FILE_ATTRIBUTE_READONLY;
        basic.FileAttributes = value != 0 ? value : FILE_ATTRIBUTE_NORMAL;
        basic.CreationTime.QuadPart = 0;  // 0: the times stay as they are
        basic.LastAccessTime.QuadPart = 0;
        basic.LastWriteTime.QuadPart = 0;
        basic.ChangeTime.QuadPart = 0;
        done = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(file);
    return done ? 0 : -1;
}

// 1 when `path`, once its handle is closed, still leads to the file
// `deleted`: the deletion did not happen. A name that opens no more, or
// only as a file whose deletion waits for another program's handle, is gone.
int still_there(const char *path, const identity &deleted)
{
    const search_record *entry;
    wchar_t *wide = long_path(path, &entry);
    if (wide == 0)
        return 0;
    HANDLE file = CreateFileW(wide, FILE_READ_ATTRIBUTES, share_all, 0, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION information;
    int same = GetFileInformationByHandle(file, &information) &&
               identity_of(information).volume == deleted.volume &&
               identity_of(information).index == deleted.index;
    CloseHandle(file);
    return same;
}

// Deleted through the checked handle: the name goes when it is closed,
// which is then checked.
int windows_file_delete(const char *path)
{
    BY_HANDLE_FILE_INFORMATION information;
    HANDLE file = open_checked(path, DELETE, 0, &information);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        tell_undeleted(path, wiped_extent(probed),
                       error == not_the_file ? "ce n'est plus le fichier examiné"
                                             : error_reason(error));
        return -1;
    }
    identity deleted = identity_of(information);
    int done = windows_step_dispose(file, path);
    DWORD error = GetLastError();
    CloseHandle(file);
    const char *cause = done ? 0 : error_reason(error);
    if (done && still_there(path, deleted))
        cause = "le fichier est toujours là après sa suppression";
    int wiped = wiped_extent(deleted);
    wipe.file.known = 0;
    if (cause == 0)
        return 0;
    tell_undeleted(path, wiped, cause);
    return -1;
}

// Every file the walk lists can be offered: the steps check it themselves.
int windows_removal_possible(const char *) { return 1; }

HANDLE windows_read_handle(fhandle handle)
{
    open_file *file = slot_of(handle);
    return file != 0 && file->readable && !file->writing ? file->handle : 0;
}
