// windows_rewrite.cpp: the file operations of rewrite.h over Win32 handles.
//
// The new file is made with CreateFileW (CREATE_NEW) in the archive's
// directory, under a hidden name of its own, and takes the original's
// attributes, times and access list (its owner must be the original's). Windows will not rename a file over one that is
// still open, even by handles that share deletion, and the old file is open
// here twice: the walk goes on reading its other members, and its zeroing
// needs it after the replacement. So the old file is first renamed aside,
// through the very handle whose identity was checked (its handles go on
// reading and writing it), then the new file is renamed to the archive's
// name through its own handle, and flushed, which makes the rename lasting
// (Windows has no flush of a directory). Should the second rename fail, the
// old file takes its name back. Once the new file is in place, the member's
// bytes are zeroed in the old file, which is then deleted: its aside name
// goes when the walk's last handle on it is closed.
#include "../zip/rewrite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <aclapi.h>

#include "../../platform/windows/win32.h"

namespace {

// ReadFile and WriteFile take 32-bit counts.
const DWORD piece_limit = 1u << 30;

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct windows_place {
    BY_HANDLE_FILE_INFORMATION before;  // the archive as it was read
    FILE_BASIC_INFO basic;              // its attributes and times
    PSECURITY_DESCRIPTOR security;      // its owner and access list; null on a
    PSID owner;                         // volume that keeps none (FAT)
    PACL access;
    wchar_t original[WIDE_PATH_UNITS];  // the archive's "\\?\" path
    wchar_t temporary[WIDE_PATH_UNITS]; // the new file's, beside it
    size_t directory_units;             // of the directory's part, "\" included
    size_t name_units;                  // of the archive's name
};

HANDLE handle_of(rewrite_file file) { return (HANDLE)file; }

int read_at(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    uint8_t *bytes = (uint8_t *)buffer;
    while (length > 0) {
        DWORD want = length < piece_limit ? (DWORD)length : piece_limit, got = 0;
        OVERLAPPED at = windows_at(offset);
        if (!ReadFile(handle_of(file), bytes, want, &got, &at) || got == 0)
            return -1;
        bytes += got;
        offset += got;
        length -= got;
    }
    return 0;
}

int write_at(rewrite_file file, uint64_t offset, const void *buffer, size_t length)
{
    const uint8_t *bytes = (const uint8_t *)buffer;
    while (length > 0) {
        DWORD want = length < piece_limit ? (DWORD)length : piece_limit, put = 0;
        OVERLAPPED at = windows_at(offset);
        if (!WriteFile(handle_of(file), bytes, want, &put, &at) || put == 0)
            return -1;
        bytes += put;
        offset += put;
        length -= put;
    }
    return 0;
}

// A file of a disk, not a directory nor a reparse point.
int is_plain_file(HANDLE file, BY_HANDLE_FILE_INFORMATION *information)
{
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, information) &&
           !(information->dwFileAttributes &
             (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

int size_of(rewrite_file file, uint64_t *size)
{
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER length;
    if (!is_plain_file(handle_of(file), &information) ||
        !GetFileSizeEx(handle_of(file), &length) || length.QuadPart < 0)
        return -1;
    *size = (uint64_t)length.QuadPart;
    return 0;
}

int flush(rewrite_file file) { return FlushFileBuffers(handle_of(file)) ? 0 : -1; }

void close_file(rewrite_file file) { CloseHandle(handle_of(file)); }

int same_identity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && file_index_of(a) == file_index_of(b);
}

// The same file, with the same length and time of its last write.
int same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return same_identity(a, b) && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

const char *note_original(void *state, rewrite_file archive)
{
    windows_place *place = (windows_place *)state;
    if (!is_plain_file(handle_of(archive), &place->before) ||
        !GetFileInformationByHandleEx(handle_of(archive), FileBasicInfo, &place->basic,
                                      sizeof place->basic))
        return "archive illisible";
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(handle_of(archive), 0, 0, 0, 0, &flags, 0, 0) &&
        (flags & FILE_PERSISTENT_ACLS) &&
        GetSecurityInfo(handle_of(archive), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &place->owner, 0,
                        &place->access, 0, &place->security) != ERROR_SUCCESS)
        return "droits de l'archive illisibles";
    return 0;
}

// `place`'s directory and ".NAME.brasquel-PROCESS-NUMBER" (the name cut to
// 200 units, never inside a surrogate pair) into `path`; 0, or -1 when it
// does not fit.
int name_beside(const windows_place *place, unsigned number, wchar_t *path)
{
    size_t units = place->name_units < 200 ? place->name_units : 200;
    const wchar_t *name = place->original + place->directory_units;
    if (units < place->name_units && name[units] >= 0xDC00 && name[units] <= 0xDFFF)
        --units;
    wchar_t tail[40];
    int tail_units = swprintf(tail, sizeof tail / sizeof tail[0], L".brasquel-%lu-%u",
                              (unsigned long)GetCurrentProcessId(), number);
    size_t total = place->directory_units + 1 + units + (size_t)tail_units;
    if (tail_units < 0 || total + 1 > WIDE_PATH_UNITS)
        return -1;
    memcpy(path, place->original, place->directory_units * sizeof(wchar_t));
    path[place->directory_units] = L'.';
    memcpy(path + place->directory_units + 1, name, units * sizeof(wchar_t));
    memcpy(path + place->directory_units + 1 + units, tail, (size_t)tail_units * sizeof(wchar_t));
    path[total] = 0;
    return 0;
}

// A number no other name of this process has had: a name set aside is
// deleted only once the walk closes it, and until then Windows refuses to
// create a file at that name (not even saying it exists).
unsigned next_number(void)
{
    static unsigned counter = (unsigned)(GetTickCount() % 100000);
    return counter++;
}

rewrite_file create_new(void *state, const char **reason)
{
    windows_place *place = (windows_place *)state;
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 16 && (error == ERROR_FILE_EXISTS ||
                                           error == ERROR_ALREADY_EXISTS); ++attempt) {
        if (name_beside(place, next_number(), place->temporary) != 0) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        // Shared for reading it again and for its rename; its owner (us)
        // may read and set its access list.
        HANDLE file = CreateFileW(place->temporary,
                                  GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, 0, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN, 0);
        if (file != INVALID_HANDLE_VALUE)
            return (rewrite_file)file;
        error = GetLastError();
    }
    *reason = error == ERROR_WRITE_PROTECT    ? "système de fichiers en lecture seule"
              : error == ERROR_ACCESS_DENIED ? "répertoire protégé en écriture"
                                             : "copie impossible dans le répertoire";
    return -1;
}

// The very file written, at the new file's name.
rewrite_file reopen_new(void *state, rewrite_file written)
{
    windows_place *place = (windows_place *)state;
    HANDLE file = CreateFileW(place->temporary, GENERIC_READ, share_all, 0, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION opened, made;
    if (!is_plain_file(file, &opened) || !GetFileInformationByHandle(handle_of(written), &made) ||
        !same_identity(opened, made)) {
        CloseHandle(file);
        return -1;
    }
    return (rewrite_file)file;
}

// The original's owner and access list: an owner that is not the new
// file's (ours) would hand the archive to someone else, as on POSIX; the
// access list is set as the original has it, inherited from the directory
// or protected from it.
const char *keep_security(windows_place *place, HANDLE written)
{
    if (place->security == 0)
        return 0;
    PSID owner = 0;
    PSECURITY_DESCRIPTOR security = 0;
    if (GetSecurityInfo(written, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, 0, 0, 0,
                        &security) != ERROR_SUCCESS)
        return "droits de l'archive impossibles à garder";
    int same = owner != 0 && place->owner != 0 && EqualSid(owner, place->owner);
    LocalFree(security);
    if (!same)
        return "propriétaire de l'archive impossible à garder";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision;
    if (!GetSecurityDescriptorControl(place->security, &control, &revision))
        return "droits de l'archive impossibles à garder";
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | (control & SE_DACL_PROTECTED
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (SetSecurityInfo(written, SE_FILE_OBJECT, what, 0, 0, place->access, 0) != ERROR_SUCCESS)
        return "droits de l'archive impossibles à garder";
    return 0;
}

// The times and attributes as the original has them, set on the handle in
// one call. Its read-only attribute is left out: an archive that has it is
// refused when it is opened for its zeroing, and the new file removed.
const char *keep_attributes(void *state, rewrite_file written)
{
    windows_place *place = (windows_place *)state;
    const char *problem = keep_security(place, handle_of(written));
    if (problem != 0)
        return problem;
    FILE_BASIC_INFO basic = place->basic;
    basic.ChangeTime.QuadPart = 0;  // 0: left to the file system
    basic.FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle_of(written), FileBasicInfo, &basic, sizeof basic))
        return "attributs de l'archive impossibles à garder";
    return FlushFileBuffers(handle_of(written)) ? 0 : "écriture impossible";
}

const char *open_old(void *state, rewrite_file archive, rewrite_file *old)
{
    windows_place *place = (windows_place *)state;
    HANDLE file = CreateFileW(place->original, GENERIC_WRITE | DELETE, share_all, 0,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, 0);
    if (file == INVALID_HANDLE_VALUE) {
        *old = -1;
        return GetLastError() == ERROR_SHARING_VIOLATION ? "archive ouverte par un autre programme"
                                                         : "archive protégée en écriture";
    }
    *old = (rewrite_file)file;
    BY_HANDLE_FILE_INFORMATION opened, now;
    if (!is_plain_file(file, &opened) || !GetFileInformationByHandle(handle_of(archive), &now) ||
        !same_file(place->before, now) || !same_file(place->before, opened))
        return "l'archive a changé pendant la question";
    // Windows itself refuses to write a read-only file; an account that
    // Wine lets through must not get further.
    if (opened.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        return "archive protégée en écriture";
    return 0;
}

// Renames the file open as `file` to `path`, never over another: 1 when done.
int rename_handle(HANDLE file, const wchar_t *path)
{
    size_t units = wcslen(path);
    size_t size = sizeof(FILE_RENAME_INFO) + units * sizeof(wchar_t);
    FILE_RENAME_INFO *rename = (FILE_RENAME_INFO *)calloc(1, size);
    if (rename == 0)
        return 0;
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = 0;
    rename->FileNameLength = (DWORD)(units * sizeof(wchar_t));
    memcpy(rename->FileName, path, (units + 1) * sizeof(wchar_t));
    int done = SetFileInformationByHandle(file, FileRenameInfo, rename, (DWORD)size) != 0;
    free(rename);
    return done;
}

const char *replace(void *state, rewrite_file written, rewrite_file old)
{
    windows_place *place = (windows_place *)state;
    static wchar_t aside[WIDE_PATH_UNITS];
    int moved = 0;
    for (int attempt = 0; attempt < 16 && !moved; ++attempt) {
        if (name_beside(place, next_number(), aside) != 0)
            break;
        moved = rename_handle(handle_of(old), aside);
    }
    if (!moved)
        return "remplacement de l'archive impossible";
    if (!rename_handle(handle_of(written), place->original)) {
        if (!rename_handle(handle_of(old), place->original))
            return "remplacement de l'archive impossible, et l'archive n'a pas pu reprendre "
                   "son nom";
        return "remplacement de l'archive impossible";
    }
    FlushFileBuffers(handle_of(written));
    return 0;
}

// Deleted through its handle, so that a read-only or renamed file goes too.
void remove_new(void *, rewrite_file written)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle_of(written), FileBasicInfo, &basic, sizeof basic);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(handle_of(written), FileDispositionInfo, &disposition,
                               sizeof disposition);
    CloseHandle(handle_of(written));
}

// Its name aside is no archive any more: deleted, as soon as the walk's
// handles on it are closed.
const char *release_old(void *, rewrite_file old)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    int done = SetFileInformationByHandle(handle_of(old), FileDispositionInfo, &disposition,
                                          sizeof disposition) != 0;
    CloseHandle(handle_of(old));
    return done ? 0 : "l'ancienne archive, mise de côté, n'a pas pu être supprimée";
}

const zip_rewrite_host windows_host = {
    read_at,      write_at,        size_of,  flush,   close_file, note_original, create_new,
    reopen_new,   keep_attributes, open_old, replace, remove_new, release_old,
};

}  // namespace

int zip_remove_member(container_host_file *file, uint32_t index, const char *member_name,
                      uint32_t member_length, const char **reason)
{
    file->replacement = -1;
    const wchar_t *directory = (const wchar_t *)file->directory_path;
    windows_place *place = (windows_place *)malloc(sizeof *place);
    if (place == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    size_t units = directory ? wcslen(directory) : 0;
    size_t name_units = (size_t)-1;
    if (units > 0 && units < WIDE_PATH_UNITS) {
        memcpy(place->original, directory, units * sizeof(wchar_t));
        name_units = utf8_to_wide(file->name, place->original + units, WIDE_PATH_UNITS - units);
    }
    if (name_units == (size_t)-1 || name_units == 0) {
        free(place);
        *reason = "archive introuvable dans son répertoire : elle n'est pas modifiée";
        return -1;
    }
    place->directory_units = units;
    place->name_units = name_units;
    place->temporary[0] = 0;
    place->security = 0;
    int result = zip_rewrite(&windows_host, place, file->descriptor, index, member_name,
                             member_length, &file->replacement, reason);
    if (file->replacement != -1) {
        // Wine tells a handle's volume through the name it was opened with,
        // which the rename left behind: the new archive, opened again at its
        // name (the very file, by its index), is what the next removal
        // checks against.
        HANDLE again = CreateFileW(place->original, GENERIC_READ, share_all, 0, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, 0);
        BY_HANDLE_FILE_INFORMATION opened, written;
        if (again != INVALID_HANDLE_VALUE && is_plain_file(again, &opened) &&
            GetFileInformationByHandle(handle_of(file->replacement), &written) &&
            file_index_of(opened) == file_index_of(written)) {
            CloseHandle(handle_of(file->replacement));
            file->replacement = (rewrite_file)again;
        } else if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
        }
    }
    if (place->security != 0)
        LocalFree(place->security);
    free(place);
    return result;
}
