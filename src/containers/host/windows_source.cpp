// windows_source.cpp: a host file as a byte source on Windows, read with
// ReadFile (and a disk image under removal written with WriteFile) at an
// offset of its own, so that reads share no file pointer; and the temporary
// files that spools keep bytes in. Every read is a point where a request to
// stop is honoured (outside a removal): the reading of one container can
// take long.
#include "windows_source.h"
#include "host_names.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "../../platform/host/interruption.h"
#include "../../platform/host/progress.h"
#include "../../platform/windows/win32.h"

void (*source_bytes_read)(uint64_t count);

namespace {

struct host_file {
    HANDLE handle;
    int owned;
};

// ReadFile takes a 32-bit count: longer reads come back short, which a
// source may do only at its end, so they are made in pieces.
const DWORD read_piece = 1u << 30;

long host_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    host_file *file = (host_file *)state;
    interruption_poll();
    size_t total = 0;
    while (total < length) {
        size_t want = length - total < read_piece ? length - total : read_piece;
        OVERLAPPED at = windows_at(offset + total);
        DWORD got = 0;
        if (!ReadFile(file->handle, buffer + total, (DWORD)want, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF)  // at or past the end
                break;
            return -1;
        }
        if (got == 0)
            break;
        total += got;
    }
    if (source_bytes_read != 0)
        source_bytes_read(total);
    return (long)total;
}

void host_close(void *state)
{
    host_file *file = (host_file *)state;
    if (file->owned)
        CloseHandle(file->handle);
    free(file);
}

// WriteFile at an offset, in pieces as ReadFile.
long host_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    host_file *file = (host_file *)state;
    size_t total = 0;
    while (total < length) {
        size_t want = length - total < read_piece ? length - total : read_piece;
        OVERLAPPED at = windows_at(offset + total);
        DWORD put = 0;
        if (!WriteFile(file->handle, buffer + total, (DWORD)want, &put, &at) || put == 0)
            return -1;
        total += put;
    }
    return (long)total;
}

int host_sync(void *state)
{
    return FlushFileBuffers(((host_file *)state)->handle) ? 0 : -1;
}

uint64_t host_size(void *state)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(((host_file *)state)->handle, &size) || size.QuadPart < 0)
        return UINT64_MAX;  // nothing known: the size claimed stands
    return (uint64_t)size.QuadPart;
}

// Read only: every file but a disk image under removal is only read.
const byte_source_type host_type = {host_read, host_close, 0, 0, 0, 0};
const byte_source_type writable_type = {host_read, host_close, host_write, host_sync,
                                        host_size, 0};

byte_source *source_of(const byte_source_type *type, void *handle, int owned)
{
    host_file *file = (host_file *)malloc(sizeof *file);
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER size;
    if (file == 0 || GetFileType((HANDLE)handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle((HANDLE)handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !GetFileSizeEx((HANDLE)handle, &size) || size.QuadPart < 0) {
        free(file);
        if (owned)
            CloseHandle((HANDLE)handle);
        return 0;
    }
    file->handle = (HANDLE)handle;
    file->owned = owned;
    return source_new(type, file, (uint64_t)size.QuadPart);
}

}  // namespace

byte_source *windows_source(void *handle, int owned)
{
    return source_of(&host_type, handle, owned);
}

byte_source *windows_source_writable(void *handle)
{
    return source_of(&writable_type, handle, 1);
}

byte_source *windows_source_open(const wchar_t *path, int no_link)
{
    HANDLE handle = CreateFileW(path, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                                OPEN_EXISTING, no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    return windows_source(handle, 1);
}

void *windows_source_handle(const byte_source *source)
{
    return source != 0 && source->type == &host_type ? ((const host_file *)source->state)->handle
                                                     : 0;
}

// ---- Temporary files for spools ---------------------------------------------
//
// A file of the temporary directory that no other program may open (no
// sharing), marked temporary (kept in the cache where memory allows) and
// deleted when its handle closes, whatever ends the run.

struct scratch_file {
    HANDLE handle;
};

scratch_file *scratch_open(void)
{
    wchar_t directory[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH - 40)
        return 0;
    static unsigned counter;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t path[MAX_PATH + 1];
        unsigned long tick = (unsigned long)GetTickCount();
        _snwprintf(path, MAX_PATH, L"%lsbrasquel-%lu-%lu-%u.tmp", directory,
                   (unsigned long)GetCurrentProcessId(), tick, ++counter);
        path[MAX_PATH] = L'\0';
        handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, 0);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    scratch_file *file = (scratch_file *)malloc(sizeof *file);
    if (file == 0) {
        CloseHandle(handle);
        return 0;
    }
    file->handle = handle;
    return file;
}

int scratch_write(scratch_file *file, uint64_t offset, const uint8_t *bytes, size_t length)
{
    host_file host = {file->handle, 0};
    return host_write(&host, offset, bytes, length) == (long)length ? 0 : -1;
}

int scratch_read(scratch_file *file, uint64_t offset, uint8_t *bytes, size_t length)
{
    host_file host = {file->handle, 0};
    return host_read(&host, offset, bytes, length) == (long)length ? 0 : -1;
}

void scratch_close(scratch_file *file)
{
    if (file == 0)
        return;
    CloseHandle(file->handle);
    free(file);
}

// ---- Names in UTF-8 for libarchive (host_names.h): converted from UTF-16
// by libarchive itself on Windows.

void *host_names_begin(void) { return 0; }

void host_names_end(void *) {}
