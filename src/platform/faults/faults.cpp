// faults.cpp: a test build's platform that refuses chosen operations on chosen files.
//
// Linked over the POSIX platform with ld's --wrap, so that the core's calls
// reach these functions first and the real ones only when no fault is set.
// Faults that a root user cannot be refused by the system (a delete in a
// read-only directory, say) are produced here instead.
//
// BRASQUEL_FAULTS lists OPERATION:NAME pairs, separated by commas, where
// NAME is a file's last path component and OPERATION one of getattr,
// setattr, openread, openwrite, write, delete, read (every read of the
// file fails, as on a bad sector) or blockread (every read but the first:
// the header is read, the marker block is not; the platform itself sees no
// read fail, so it tells nothing on the error stream); "alloc:N" refuses
// the Nth request for memory (counted from 1); "clock:N" makes the clock of
// the progress line move N milliseconds at each reading, so that a test
// sees it drawn without a scan that lasts. Every tone is logged on standard
// error as "[tone HZ MS]", so that tests can see it.
//
// "pause:NAME" is no refusal: the walk stops as it opens NAME, says
// "[pause NAME]" on standard error, and waits there (30 s at most) until a
// request to stop arrives, so that a test can interrupt it mid-walk.
// Each host's own faults (windows_faults.cpp) use fault_set.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../host/interruption.h"
#include "../host/progress.h"
#include "../platform.h"
#include "faults.h"

extern "C" {
int __real_get_attributes(const char *path, uint8_t *attributes);
int __real_set_attributes(const char *path, uint8_t attributes);
fhandle __real_file_open(const char *path, int mode);
void __real_file_write(fhandle handle, const uint8_t *buffer, int count);
int __real_file_read(fhandle handle, uint8_t *buffer, int count);
int __real_file_delete(const char *path);
void *__real_mem_alloc(size_t size);
uint64_t __real_host_milliseconds(void);
}

namespace {

// The name after the last separator: "/" on the host, "\\" inside a disk image.
const char *last_component(const char *path)
{
    const char *slash = strrchr(path, path_separator(path));
    return slash ? slash + 1 : path;
}

}  // namespace

int fault_set(const char *operation, const char *path)
{
    const char *faults = getenv("BRASQUEL_FAULTS");
    if (faults == 0)
        return 0;
    const char *name = last_component(path);
    size_t operation_length = strlen(operation);
    size_t name_length = strlen(name);
    for (const char *p = faults; *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length == operation_length + 1 + name_length &&
            strncmp(p, operation, operation_length) == 0 &&
            p[operation_length] == ':' &&
            strncmp(p + operation_length + 1, name, name_length) == 0)
            return 1;
        p += length + (end ? 1 : 0);
    }
    return 0;
}

void fault_wait_for_a_request(const char *path)
{
    char text[300];
    int length = snprintf(text, sizeof text, "[pause %s]\n", last_component(path));
    (void)!write(STDERR_FILENO, text, (size_t)length);
    for (int waited = 0; waited < 3000 && interruption_waiting() == CAUSE_NONE; ++waited)
        usleep(10000);
}

namespace {

// The handle whose writes fail, as on a full disk, and the one whose reads do.
fhandle failing_handle = -1;
fhandle unreadable_handle = -1;
int reads_left = 0;  // reads of that handle that still succeed

}  // namespace

extern "C" void *__wrap_mem_alloc(size_t size)
{
    static unsigned long requests;
    ++requests;
    const char *faults = getenv("BRASQUEL_FAULTS");
    for (const char *p = faults ? strstr(faults, "alloc:") : 0; p != 0;
         p = strstr(p + 1, "alloc:"))
        if (strtoul(p + 6, 0, 10) == requests)
            return 0;
    return __real_mem_alloc(size);
}

extern "C" int __wrap_get_attributes(const char *path, uint8_t *attributes)
{
    return fault_set("getattr", path) ? -1 : __real_get_attributes(path, attributes);
}

extern "C" int __wrap_set_attributes(const char *path, uint8_t attributes)
{
    return fault_set("setattr", path) ? -1 : __real_set_attributes(path, attributes);
}

extern "C" fhandle __wrap_file_open(const char *path, int mode)
{
    fault_on_open(path, mode);
    if (mode == OPEN_READ && fault_set("pause", path))
        fault_wait_for_a_request(path);
    if (fault_set(mode == OPEN_WRITE ? "openwrite" : "openread", path))
        return -1;
    fhandle handle = __real_file_open(path, mode);
    if (mode == OPEN_WRITE && fault_set("write", path))
        failing_handle = handle;
    if (mode == OPEN_READ) {
        int every = fault_set("read", path);
        unreadable_handle = every || fault_set("blockread", path) ? handle : -1;
        reads_left = every ? 0 : 1;
    }
    return handle;
}

extern "C" int __wrap_file_read(fhandle handle, uint8_t *buffer, int count)
{
    if (handle >= 0 && handle == unreadable_handle && reads_left-- <= 0)
        return -1;
    return __real_file_read(handle, buffer, count);
}

extern "C" void __wrap_file_write(fhandle handle, const uint8_t *buffer, int count)
{
    if (handle >= 0 && handle == failing_handle)
        return;
    __real_file_write(handle, buffer, count);
}

extern "C" int __wrap_file_delete(const char *path)
{
    return fault_set("delete", path) ? -1 : __real_file_delete(path);
}

extern "C" void __wrap_play_tone(uint16_t hertz, uint16_t milliseconds)
{
    char text[32];
    progress_pause();
    int length = snprintf(text, sizeof text, "[tone %u %u]\n", (unsigned)hertz,
                          (unsigned)milliseconds);
    (void)!write(STDERR_FILENO, text, (size_t)length);
}

extern "C" uint64_t __wrap_host_milliseconds(void)
{
    static uint64_t now;
    const char *faults = getenv("BRASQUEL_FAULTS");
    const char *clock = faults ? strstr(faults, "clock:") : 0;
    if (clock == 0)
        return __real_host_milliseconds();
    now += strtoul(clock + 6, 0, 10);
    return now;
}
