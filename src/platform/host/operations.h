// operations.h: the host's own file system as a table of platform.h's operations.
//
// Each host program walks the host's own file system and the containers
// and disk images met in it. The host provides the operations of platform.h
// on its own files as one table; the layered walk (src/containers/walk/)
// defines platform.h's functions, and calls the table for the levels that
// are host directories. Memory, the keyboard and the speaker are the host's
// in every case.
#ifndef BRASQUEL_OPERATIONS_H
#define BRASQUEL_OPERATIONS_H

#include <stdarg.h>

#include "../platform.h"

struct platform_operations {
    size_t (*path_buffer_limit)(const char *directory);
    size_t (*full_path_limit)(const char *directory);
    char (*path_separator)(const char *directory);
    size_t (*text_columns)(const char *text);
    void (*con_vprintf)(const char *format, va_list arguments);
    search_record *(*get_dta)(void);
    void (*set_dta)(search_record *record);
    int (*find_first)(const char *pattern, uint8_t mask);
    int (*find_next)(void);
    fhandle (*file_open)(const char *path, int mode);
    int (*file_read)(fhandle handle, uint8_t *buffer, int count);
    void (*file_seek)(fhandle handle, int32_t position);
    void (*file_write)(fhandle handle, const uint8_t *buffer, int count);
    void (*file_close)(fhandle handle);
    int (*get_attributes)(const char *path, uint8_t *attributes);
    int (*set_attributes)(const char *path, uint8_t attributes);
    int (*file_delete)(const char *path);
    int (*removal_possible)(const char *path);
};

// A table of the operations named PREFIX_path_buffer_limit and so on, in the
// order of the structure, so that two tables cannot differ in it.
#define PLATFORM_OPERATIONS(prefix)                                            \
    {                                                                          \
        prefix##_path_buffer_limit, prefix##_full_path_limit,                  \
            prefix##_path_separator, prefix##_text_columns,                    \
            prefix##_con_vprintf, prefix##_get_dta, prefix##_set_dta,          \
            prefix##_find_first, prefix##_find_next, prefix##_file_open,       \
            prefix##_file_read, prefix##_file_seek, prefix##_file_write,       \
            prefix##_file_close, prefix##_get_attributes,                      \
            prefix##_set_attributes, prefix##_file_delete,                     \
            prefix##_removal_possible,                                         \
    }

// The host's own file system. Each host defines it over its own operations
// (posix/host_operations.cpp, windows/host_operations.cpp).
extern const platform_operations host_operations;

#endif
