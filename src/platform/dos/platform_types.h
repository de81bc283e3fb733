// platform_types.h (MS-DOS): capacities, separator, handle and the DTA.
#ifndef BRASQUEL_PLATFORM_TYPES_H
#define BRASQUEL_PLATFORM_TYPES_H

#include <stdint.h>

enum {
    PATH_BUFFER_SIZE = 65,  // 64 characters and the zero
    FULL_PATH_SIZE = 66,    // 65 characters and the zero
    NAME_SIZE = 13,         // an 8.3 name and the zero
};

typedef int16_t fhandle;

// The 43-byte disk transfer area that INT 21h 4Eh/4Fh fill.
struct search_record {
    uint8_t reserved[21];  // DOS's own search state
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[NAME_SIZE];
} __attribute__((packed));

static_assert(sizeof(search_record) == 43, "the DTA is 43 bytes");

#endif
