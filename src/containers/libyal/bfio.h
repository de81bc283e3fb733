// bfio.h: a byte source as a libbfio handle, the file that the libyal
// family's readers (libvhdi, libvmdk, libqcow) read through, so that they
// read a disk inside an archive as well as one in the host's tree.
//
// Each of those libraries carries its own libbfio (tools/libyal-object.sh
// keeps each copy private to its library and names its entry points
// NAME_libbfio_*): a handle is made by the copy of the library that reads
// it. The handle reads only; it never closes its source.
#ifndef BRASQUEL_BFIO_H
#define BRASQUEL_BFIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "../source.h"

// libbfio's public types, as its headers define them.
typedef intptr_t libbfio_handle_t;
typedef intptr_t libbfio_pool_t;
typedef intptr_t libbfio_error_t;

// The callbacks of a handle whose file is reached through functions.
typedef int (*bfio_free_t)(intptr_t **io_handle, libbfio_error_t **error);
typedef int (*bfio_clone_t)(intptr_t **destination, intptr_t *source, libbfio_error_t **error);
typedef int (*bfio_open_t)(intptr_t *io_handle, int access_flags, libbfio_error_t **error);
typedef int (*bfio_close_t)(intptr_t *io_handle, libbfio_error_t **error);
typedef ssize_t (*bfio_read_t)(intptr_t *io_handle, uint8_t *buffer, size_t size,
                               libbfio_error_t **error);
typedef ssize_t (*bfio_write_t)(intptr_t *io_handle, const uint8_t *buffer, size_t size,
                                libbfio_error_t **error);
typedef int64_t (*bfio_seek_t)(intptr_t *io_handle, int64_t offset, int whence,
                               libbfio_error_t **error);
typedef int (*bfio_exists_t)(intptr_t *io_handle, libbfio_error_t **error);
typedef int (*bfio_is_open_t)(intptr_t *io_handle, libbfio_error_t **error);
typedef int (*bfio_get_size_t)(intptr_t *io_handle, uint64_t *size, libbfio_error_t **error);

// One library's copy of libbfio.
struct bfio_library {
    int (*handle_initialize)(libbfio_handle_t **handle, intptr_t *io_handle, bfio_free_t,
                             bfio_clone_t, bfio_open_t, bfio_close_t, bfio_read_t,
                             bfio_write_t, bfio_seek_t, bfio_exists_t, bfio_is_open_t,
                             bfio_get_size_t, uint8_t flags, libbfio_error_t **error);
    int (*handle_free)(libbfio_handle_t **handle, libbfio_error_t **error);
};

// Declares the libbfio entry points of the library NAME (vhdi, vmdk,
// qcow) and `NAME_bfio`, its bfio_library.
#define BFIO_LIBRARY(NAME)                                                                  \
    extern "C" int NAME##_libbfio_handle_initialize(                                        \
        libbfio_handle_t **, intptr_t *, bfio_free_t, bfio_clone_t, bfio_open_t,            \
        bfio_close_t, bfio_read_t, bfio_write_t, bfio_seek_t, bfio_exists_t, bfio_is_open_t, \
        bfio_get_size_t, uint8_t, libbfio_error_t **);                                      \
    extern "C" int NAME##_libbfio_handle_free(libbfio_handle_t **, libbfio_error_t **);     \
    const bfio_library NAME##_bfio = {NAME##_libbfio_handle_initialize,                     \
                                      NAME##_libbfio_handle_free}

// A handle of `library` that reads `source` (which stays the caller's and
// must outlive it); null when no memory is left.
libbfio_handle_t *bfio_handle(const bfio_library *library, byte_source *source);

// Frees a handle of bfio_handle (null: nothing).
void bfio_handle_free(const bfio_library *library, libbfio_handle_t *handle);

#endif
