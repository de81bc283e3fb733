// modules.h: the probe of one file for the test-module marker, and its removal.
#ifndef BRASQUEL_MODULES_H
#define BRASQUEL_MODULES_H

#include <stdint.h>

#include "../platform/platform.h"

enum {
    BLOCK_SIZE = 32,        // every read of the probe, every write of the wipe
    MARKER_BLOCK_MIN = 12,  // bytes of the marker block that must exist
    WIPE_SIZE = 2048,
};

// The probe's two reads land here; zeroed, it is the data of the wipe.
extern uint8_t block_buffer[BLOCK_SIZE + 1];

// The joined path of the file being probed.
extern char full_path[FULL_PATH_SIZE];

// Where the marker block starts for a 32-byte header: the word at offset 2,
// less the 256 bytes of a program segment prefix, wrapped to 16 bits and
// taken as signed. Negative means "before the file": never a module.
int32_t marker_block_offset(const uint8_t *header);

// 1 when the block starts with the generator's four-byte marker.
uint8_t has_marker(const uint8_t *block);

// Probes `directory_path` joined with `file_name` and completes the
// console line that holds the name with the verdict.
void check_file(const char *directory_path, const char *file_name);

// The removal dialogue for a detected, closed file.
void offer_removal(const char *path, const char *file_name);

// The warning and the long tone for a file that could not be destroyed.
void report_removal_failure(const char *file_name);

#endif
