// image_types.h: what one level of the walk keeps inside a disk image.
#ifndef BRASQUEL_IMAGE_TYPES_H
#define BRASQUEL_IMAGE_TYPES_H

#include <stdint.h>

struct image_level {
    uint32_t directory;    // the directory listed: its first cluster, 0 the fixed root
    uint32_t path_length;  // length of that directory's path
    uint32_t next;         // index of the entry where the search goes on
    uint32_t entry;        // index of the entry delivered last
    uint8_t found;         // the directory was found: `directory` holds
};

#endif
