// teledisk_fuzz.cpp: the Teledisk layout (normal and advanced compression) on
// arbitrary bytes (see layout_fuzz.h).
#include "layout_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    layout_fuzz::run(teledisk_layout, data, size);
    return 0;
}
