// iso_fuzz.cpp: the ISO 9660 reader on arbitrary bytes: its check, its
// listing (records, Rock Ridge and Joliet names, El Torito's catalogue),
// and every member read through its extents.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/container.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    byte_source *source = memory_source(data, size);
    if (source == 0 || !iso9660_format.recognise(source, data, size < 32 ? size : 32)) {
        source_close(source);
        return 0;
    }
    const char *reason;
    container *box = container_open(source, &iso9660_format, &reason);
    if (box == 0)
        return 0;
    read_members(box);
    container_close(box);
    return 0;
}
