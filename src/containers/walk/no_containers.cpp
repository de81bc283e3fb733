// no_containers.cpp: levels.h for a program built without the archive
// libraries: platform.h's functions are the host's own operations, and no
// container (nor disk image) is ever walked into.
#include "levels.h"

#include "../../platform/host/interruption.h"
#include "../../platform/host/operations.h"

int containers_start(int, char **, int) { return 0; }

void containers_finish(void) {}

extern "C" {

size_t path_buffer_limit(const char *directory)
{
    return host_operations.path_buffer_limit(directory);
}

size_t full_path_limit(const char *directory)
{
    return host_operations.full_path_limit(directory);
}

char path_separator(const char *directory) { return host_operations.path_separator(directory); }

size_t text_columns(const char *text) { return host_operations.text_columns(text); }

void con_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    host_operations.con_vprintf(format, arguments);
    va_end(arguments);
}

search_record *get_dta(void) { return host_operations.get_dta(); }

void set_dta(search_record *record) { host_operations.set_dta(record); }

// A request to stop is honoured between two entries of a listing.
int find_first(const char *pattern, uint8_t mask)
{
    interruption_between_entries();
    return host_operations.find_first(pattern, mask);
}

int find_next(void)
{
    interruption_between_entries();
    return host_operations.find_next();
}

fhandle file_open(const char *path, int mode) { return host_operations.file_open(path, mode); }

int file_read(fhandle handle, uint8_t *buffer, int count)
{
    return host_operations.file_read(handle, buffer, count);
}

void file_seek(fhandle handle, int32_t position) { host_operations.file_seek(handle, position); }

void file_write(fhandle handle, const uint8_t *buffer, int count)
{
    host_operations.file_write(handle, buffer, count);
}

void file_close(fhandle handle) { host_operations.file_close(handle); }

int get_attributes(const char *path, uint8_t *attributes)
{
    return host_operations.get_attributes(path, attributes);
}

int set_attributes(const char *path, uint8_t attributes)
{
    return host_operations.set_attributes(path, attributes);
}

int file_delete(const char *path) { return host_operations.file_delete(path); }

int removal_possible(const char *path) { return host_operations.removal_possible(path); }

}  // extern "C"
