// windows_rewrite.cpp: the file operations of rewrite.h over Win32 handles.
//
// The new file is made with CreateFileW (CREATE_NEW) in the archive's
// directory, under a hidden name of its own (leftover.h), and at once
// marked for deletion when its last handle closes (FILE_DISPOSITION_INFO):
// an interruption, a console closed or a kill leaves nothing of it, and
// only a power cut can leave the name, which a later run then tells. It
// takes the original's attributes, times, access list (its owner must be
// the original's), extended attributes and alternate data streams; what
// cannot be kept refuses the rewrite rather than be dropped.
//
// Windows will not rename a file over one that is still open, even by
// handles that share deletion, and the old file is open here twice: the
// walk goes on reading its other members, and its zeroing needs it after
// the replacement. So, in one step that an interruption waits for, the old
// file is renamed aside (another hidden name), through the very handle
// whose identity was checked, the new file loses its mark and takes the
// archive's name through its own handle, and the old one, at its name
// aside, is marked for deletion in turn; should the second rename fail, the
// old file takes its name back. The new file is then flushed, which makes
// the rename lasting (Windows has no flush of a directory). Once the new
// file is in place, the member's bytes are zeroed in the old file, which
// goes when the walk's last handle on it is closed.
#include "../zip/rewrite.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <aclapi.h>

#include "../../platform/host/interruption.h"
#include "../../platform/host/leftover.h"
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
    HANDLE archive;                     // the walk's handle on it
    HANDLE reread;                      // the new file opened again, before its mark
    int reread_handed;                  // reopen_new gave it away
    int aside_kept;                     // the old file's mark aside could not be set
};

// The new file's copy is under way: nothing is changed yet, so a request
// to stop is honoured there even during the removal.
int copying;

// Marks `file` to go with its last handle (`on`), or keeps it (off).
int mark_for_deletion(HANDLE file, BOOL on)
{
    FILE_DISPOSITION_INFO disposition = {(BOOLEAN)(on != 0)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

HANDLE handle_of(rewrite_file file) { return (HANDLE)file; }

int read_at(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    uint8_t *bytes = (uint8_t *)buffer;
    while (length > 0) {
        if (copying)
            interruption_poll_copy();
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
        if (copying)
            interruption_poll_copy();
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
    copying = 1;
    place->archive = handle_of(archive);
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

// `place`'s directory, ".NAME", `mark` and "PROCESS-NUMBER" (the name cut
// to LEFTOVER_NAME_KEPT units, never inside a surrogate pair) into `path`;
// 0, or -1 when it does not fit.
int name_beside(const windows_place *place, const char *mark, unsigned number, wchar_t *path)
{
    size_t kept = LEFTOVER_NAME_KEPT;
    size_t units = place->name_units < kept ? place->name_units : kept;
    const wchar_t *name = place->original + place->directory_units;
    if (units < place->name_units && name[units] >= 0xDC00 && name[units] <= 0xDFFF)
        --units;
    wchar_t tail[64];
    int tail_units = swprintf(tail, sizeof tail / sizeof tail[0], L"%hs%lu-%u", mark,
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

// Copies the bytes of the file at `from` to the file at `to` (both
// "\\?\" paths of a stream): 0, or -1.
int copy_stream(const wchar_t *from, const wchar_t *to)
{
    HANDLE in = CreateFileW(from, GENERIC_READ, share_all, 0, OPEN_EXISTING, 0, 0);
    if (in == INVALID_HANDLE_VALUE)
        return -1;
    HANDLE out = CreateFileW(to, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0,
                             CREATE_NEW, 0, 0);
    int result = out == INVALID_HANDLE_VALUE ? -1 : 0;
    LARGE_INTEGER size;
    if (result == 0 && !GetFileSizeEx(in, &size))
        result = -1;
    static uint8_t block[64 * 1024];
    for (uint64_t at = 0; result == 0 && at < (uint64_t)size.QuadPart;) {
        uint64_t left = (uint64_t)size.QuadPart - at;
        size_t piece = left < sizeof block ? (size_t)left : sizeof block;
        if (read_at((rewrite_file)in, at, block, piece) != 0 ||
            write_at((rewrite_file)out, at, block, piece) != 0)
            result = -1;
        at += piece;
    }
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return result;
}

// The original's alternate data streams (where a download's zone of
// origin is kept) copied to the new file: 0, or -1. A file system without
// streams has none.
int keep_streams(const windows_place *place)
{
    WIN32_FIND_STREAM_DATA found;
    HANDLE search = FindFirstStreamW(place->original, FindStreamInfoStandard, &found, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER ||
                       error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED
                   ? 0
                   : -1;
    }
    static wchar_t from[WIDE_PATH_UNITS], to[WIDE_PATH_UNITS];
    int result = 0;
    do {
        if (wcscmp(found.cStreamName, L"::$DATA") == 0)
            continue;  // the file's own bytes
        size_t name = wcslen(found.cStreamName);
        size_t original = wcslen(place->original), temporary = wcslen(place->temporary);
        if (original + name + 1 > WIDE_PATH_UNITS || temporary + name + 1 > WIDE_PATH_UNITS) {
            result = -1;
            break;
        }
        memcpy(from, place->original, original * sizeof(wchar_t));
        memcpy(from + original, found.cStreamName, (name + 1) * sizeof(wchar_t));
        memcpy(to, place->temporary, temporary * sizeof(wchar_t));
        memcpy(to + temporary, found.cStreamName, (name + 1) * sizeof(wchar_t));
        result = copy_stream(from, to);
    } while (result == 0 && FindNextStreamW(search, &found));
    if (result == 0 && GetLastError() != ERROR_HANDLE_EOF)
        result = -1;
    FindClose(search);
    return result;
}

// The new file, and before it is marked for deletion (no open of it
// succeeds after that) a second handle that reads it back and its streams.
rewrite_file create_new(void *state, const char **reason)
{
    windows_place *place = (windows_place *)state;
    // Until the new file is marked, an interruption would leave its name.
    copying = 0;
    DWORD error = ERROR_FILE_EXISTS;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && (error == ERROR_FILE_EXISTS ||
                                           error == ERROR_ALREADY_EXISTS); ++attempt) {
        if (name_beside(place, LEFTOVER_COPY_MARK, next_number(), place->temporary) != 0) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        // Shared for reading it again and for its rename; its owner (us)
        // may read and set its access list.
        file = CreateFileW(place->temporary,
                           GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, 0, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN, 0);
        if (file != INVALID_HANDLE_VALUE)
            break;
        error = GetLastError();
    }
    if (file == INVALID_HANDLE_VALUE) {
        *reason = error == ERROR_WRITE_PROTECT    ? "système de fichiers en lecture seule"
                  : error == ERROR_ACCESS_DENIED ? "répertoire protégé en écriture"
                                                 : "copie impossible dans le répertoire";
        return -1;
    }
    place->reread = CreateFileW(place->temporary, GENERIC_READ, share_all, 0, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, 0);
    int streams = keep_streams(place);
    if (!mark_for_deletion(file, TRUE) || place->reread == INVALID_HANDLE_VALUE ||
        streams != 0) {
        *reason = streams != 0 ? "flux de données de l'archive impossibles à garder"
                               : "copie impossible dans le répertoire";
        mark_for_deletion(file, TRUE);
        if (place->reread != INVALID_HANDLE_VALUE)
            CloseHandle(place->reread);
        place->reread = INVALID_HANDLE_VALUE;
        CloseHandle(file);
        DeleteFileW(place->temporary);  // where the mark itself was refused
        return -1;
    }
    copying = 1;
    return (rewrite_file)file;
}

// The very file written, through the handle opened before its mark.
rewrite_file reopen_new(void *state, rewrite_file written)
{
    windows_place *place = (windows_place *)state;
    BY_HANDLE_FILE_INFORMATION opened, made;
    if (place->reread == INVALID_HANDLE_VALUE || !is_plain_file(place->reread, &opened) ||
        !GetFileInformationByHandle(handle_of(written), &made) || !same_identity(opened, made))
        return -1;
    place->reread_handed = 1;
    return (rewrite_file)place->reread;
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

// NTFS's extended attributes (rare: WSL keeps its Unix modes there),
// through ntdll's calls, looked up rather than imported: the original's
// list read whole and set on the new file.
typedef LONG(WINAPI *query_information_call)(HANDLE, void *, void *, ULONG, int);
typedef LONG(WINAPI *query_ea_call)(HANDLE, void *, void *, ULONG, BOOLEAN, void *, ULONG,
                                    ULONG *, BOOLEAN);
typedef LONG(WINAPI *set_ea_call)(HANDLE, void *, void *, ULONG);

struct io_status {
    void *status;
    ULONG_PTR information;
};

const char *keep_extended_attributes(HANDLE original, HANDLE written)
{
    static const char problem[] = "attributs étendus de l'archive impossibles à garder";
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    query_information_call query_information =
        ntdll ? (query_information_call)(void *)GetProcAddress(ntdll, "NtQueryInformationFile")
              : 0;
    ULONG size = 0;  // FILE_EA_INFORMATION, class 7
    io_status status;
    if (query_information == 0 || query_information(original, &status, &size, sizeof size, 7) != 0)
        return 0;  // nothing can be told of them: a system without any
    if (size == 0)
        return 0;
    query_ea_call query_ea = (query_ea_call)(void *)GetProcAddress(ntdll, "NtQueryEaFile");
    set_ea_call set_ea = (set_ea_call)(void *)GetProcAddress(ntdll, "NtSetEaFile");
    ULONG room = 2 * size + 4096;  // the list as returned takes its alignment
    void *list = malloc(room);
    const char *result = problem;
    if (query_ea != 0 && set_ea != 0 && list != 0 &&
        query_ea(original, &status, list, room, FALSE, 0, 0, 0, TRUE) == 0 &&
        set_ea(written, &status, list, (ULONG)status.information) == 0)
        result = 0;
    free(list);
    return result;
}

// The times and attributes as the original has them, set on the handle in
// one call. Its read-only attribute is left out: an archive that has it is
// refused when it is opened for its zeroing, and the new file removed.
const char *keep_attributes(void *state, rewrite_file written)
{
    windows_place *place = (windows_place *)state;
    const char *problem = keep_security(place, handle_of(written));
    if (problem == 0)
        problem = keep_extended_attributes(place->archive, handle_of(written));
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
    // Wine lets through must not get further. Asked again here: the
    // question may have waited long.
    return zip_rewrite_refusal(opened.nNumberOfLinks,
                               (opened.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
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

// The steps that must not be cut (interruption_critical): the old file
// aside, the new one at its name, the old one marked.
const char *swap_names(windows_place *place, HANDLE written, HANDLE old)
{
    static wchar_t aside[WIDE_PATH_UNITS];
    int moved = 0;
    for (int attempt = 0; attempt < 16 && !moved; ++attempt) {
        if (name_beside(place, LEFTOVER_ASIDE_MARK, next_number(), aside) != 0)
            break;
        moved = rename_handle(old, aside);
    }
    if (!moved)
        return "remplacement de l'archive impossible";
    if (!mark_for_deletion(written, FALSE) || !rename_handle(written, place->original)) {
        mark_for_deletion(written, TRUE);
        if (!rename_handle(old, place->original))
            return "remplacement de l'archive impossible, et l'archive n'a pas pu reprendre "
                   "son nom";
        return "remplacement de l'archive impossible";
    }
    place->aside_kept = !mark_for_deletion(old, TRUE);
    return 0;
}

const char *replace(void *state, rewrite_file written, rewrite_file old)
{
    windows_place *place = (windows_place *)state;
    copying = 0;
    interruption_critical(1);
    const char *problem = swap_names(place, handle_of(written), handle_of(old));
    if (problem == 0)
        FlushFileBuffers(handle_of(written));
    interruption_critical(0);
    return problem;
}

// Deleted through its handle (marked from the start), so that a read-only
// or renamed file goes too.
void remove_new(void *state, rewrite_file written)
{
    windows_place *place = (windows_place *)state;
    copying = 0;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle_of(written), FileBasicInfo, &basic, sizeof basic);
    mark_for_deletion(handle_of(written), TRUE);
    if (!place->reread_handed && place->reread != INVALID_HANDLE_VALUE)
        CloseHandle(place->reread);
    place->reread = INVALID_HANDLE_VALUE;
    CloseHandle(handle_of(written));
}

// Its name aside is no archive any more: marked for deletion in the
// replacement, it goes as soon as the walk's handles on it are closed.
const char *release_old(void *state, rewrite_file old)
{
    windows_place *place = (windows_place *)state;
    CloseHandle(handle_of(old));
    return place->aside_kept ? "l'ancienne archive, mise de côté, n'a pas pu être supprimée" : 0;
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
    place->archive = 0;
    place->reread = INVALID_HANDLE_VALUE;
    place->reread_handed = 0;
    place->aside_kept = 0;
    int result = zip_rewrite(&windows_host, place, file->descriptor, index, member_name,
                             member_length, &file->replacement, reason);
    copying = 0;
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
