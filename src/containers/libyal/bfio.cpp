// bfio.cpp: a byte source read through libbfio's callbacks: a position
// kept per handle (libbfio seeks, then reads), reads and sizes asked of
// the source, every write refused.
#include "bfio.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// libbfio's flags for a handle whose io_handle it frees and clones through
// the callbacks.
enum { IO_HANDLE_MANAGED = 0x01, IO_HANDLE_CLONE_BY_FUNCTION = 0x02 };

struct source_file {
    byte_source *source;
    uint64_t position;
    int open;
};

int file_free(intptr_t **io_handle, libbfio_error_t **)
{
    if (io_handle == 0)
        return -1;
    free(*io_handle);
    *io_handle = 0;
    return 1;
}

// The libraries clone a handle to read one file from two places at once:
// the clone reads the same source from its own position.
int file_clone(intptr_t **destination, intptr_t *io_handle, libbfio_error_t **)
{
    if (destination == 0)
        return -1;
    if (io_handle == 0) {
        *destination = 0;
        return 1;
    }
    source_file *copy = (source_file *)malloc(sizeof *copy);
    if (copy == 0)
        return -1;
    copy->source = ((source_file *)io_handle)->source;
    copy->position = 0;
    copy->open = 0;
    *destination = (intptr_t *)copy;
    return 1;
}

// Read-only: libbfio's LIBBFIO_ACCESS_FLAG_WRITE is 0x02.
int file_open(intptr_t *io_handle, int access_flags, libbfio_error_t **)
{
    if (io_handle == 0 || (access_flags & 0x02) != 0)
        return -1;
    source_file *file = (source_file *)io_handle;
    file->open = 1;
    file->position = 0;
    return 1;
}

int file_close(intptr_t *io_handle, libbfio_error_t **)
{
    if (io_handle == 0)
        return -1;
    ((source_file *)io_handle)->open = 0;
    return 0;
}

ssize_t file_read(intptr_t *io_handle, uint8_t *buffer, size_t size, libbfio_error_t **)
{
    source_file *file = (source_file *)io_handle;
    if (file == 0 || !file->open)
        return -1;
    size_t done = 0;
    while (done < size) {
        long got = source_read_at(file->source, file->position, buffer + done, size - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        file->position += (uint64_t)got;
        done += (size_t)got;
    }
    return (ssize_t)done;
}

ssize_t file_write(intptr_t *, const uint8_t *, size_t, libbfio_error_t **) { return -1; }

int64_t file_seek(intptr_t *io_handle, int64_t offset, int whence, libbfio_error_t **)
{
    source_file *file = (source_file *)io_handle;
    if (file == 0)
        return -1;
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? (int64_t)file->position
                   : whence == SEEK_END ? (int64_t)source_size(file->source)
                                        : -1;
    if (base < 0 || (offset < 0 && -offset > base) ||
        (offset > 0 && offset > INT64_MAX - base))
        return -1;
    file->position = (uint64_t)(base + offset);
    return (int64_t)file->position;
}

int file_exists(intptr_t *io_handle, libbfio_error_t **) { return io_handle ? 1 : -1; }

int file_is_open(intptr_t *io_handle, libbfio_error_t **)
{
    return io_handle ? ((source_file *)io_handle)->open : -1;
}

int file_size(intptr_t *io_handle, uint64_t *size, libbfio_error_t **)
{
    if (io_handle == 0 || size == 0)
        return -1;
    *size = source_size(((source_file *)io_handle)->source);
    return 1;
}

}  // namespace

libbfio_handle_t *bfio_handle(const bfio_library *library, byte_source *source)
{
    source_file *file = (source_file *)malloc(sizeof *file);
    if (file == 0)
        return 0;
    file->source = source;
    file->position = 0;
    file->open = 0;
    libbfio_handle_t *handle = 0;
    if (library->handle_initialize(&handle, (intptr_t *)file, file_free, file_clone, file_open,
                                   file_close, file_read, file_write, file_seek, file_exists,
                                   file_is_open, file_size,
                                   IO_HANDLE_MANAGED | IO_HANDLE_CLONE_BY_FUNCTION, 0) != 1) {
        free(file);
        return 0;
    }
    return handle;
}

void bfio_handle_free(const bfio_library *library, libbfio_handle_t *handle)
{
    if (handle != 0)
        library->handle_free(&handle, 0);
}
