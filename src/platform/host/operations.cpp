// operations.cpp: platform.h's free functions, calling the platform chosen at start-up.
//
// A request to stop is honoured here, between two entries of a listing,
// whatever level the walk is in.
#include "operations.h"

#include "interruption.h"

static const platform_operations *chosen = &host_operations;

void choose_platform(const platform_operations *operations) { chosen = operations; }

size_t path_buffer_limit(const char *directory) { return chosen->path_buffer_limit(directory); }

size_t full_path_limit(const char *directory) { return chosen->full_path_limit(directory); }

char path_separator(const char *directory) { return chosen->path_separator(directory); }

size_t text_columns(const char *text) { return chosen->text_columns(text); }

void con_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    chosen->con_vprintf(format, arguments);
    va_end(arguments);
}

search_record *get_dta(void) { return chosen->get_dta(); }

void set_dta(search_record *record) { chosen->set_dta(record); }

int find_first(const char *pattern, uint8_t mask)
{
    interruption_between_entries();
    return chosen->find_first(pattern, mask);
}

int find_next(void)
{
    interruption_between_entries();
    return chosen->find_next();
}

fhandle file_open(const char *path, int mode) { return chosen->file_open(path, mode); }

int file_read(fhandle handle, uint8_t *buffer, int count)
{
    return chosen->file_read(handle, buffer, count);
}

void file_seek(fhandle handle, int32_t position) { chosen->file_seek(handle, position); }

void file_write(fhandle handle, const uint8_t *buffer, int count)
{
    chosen->file_write(handle, buffer, count);
}

void file_close(fhandle handle) { chosen->file_close(handle); }

int get_attributes(const char *path, uint8_t *attributes)
{
    return chosen->get_attributes(path, attributes);
}

int set_attributes(const char *path, uint8_t attributes)
{
    return chosen->set_attributes(path, attributes);
}

int file_delete(const char *path) { return chosen->file_delete(path); }

int removal_possible(const char *path) { return chosen->removal_possible(path); }
