// memory_platform.h: the in-memory platform's knobs and what it saw.
#ifndef BRASQUEL_MEMORY_PLATFORM_H
#define BRASQUEL_MEMORY_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

void memory_platform_reset(const uint8_t *data, size_t size);
int memory_handles_open(void);

extern int memory_reads;       // read calls since the reset
extern int memory_bytes_read;  // bytes they delivered
extern char console_seen[256];

#endif
