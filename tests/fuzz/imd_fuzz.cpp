// imd_fuzz.cpp: the ImageDisk layout on arbitrary bytes (see layout_fuzz.h).
#include "layout_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    layout_fuzz::run(imd_layout, data, size);
    return 0;
}
