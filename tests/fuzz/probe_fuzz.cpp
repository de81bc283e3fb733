// probe_fuzz.cpp: the probe's verdict on arbitrary bytes, against the marker
// rule stated once more, plainly, here.
#include <stdint.h>
#include <string.h>

#include "memory_platform.h"
#include "modules/modules.h"
#include "run/run.h"

namespace {

// A test module: at least 32 bytes; the word at offset 2, less 256, is an
// offset from 0 to 32767 with 12 bytes of the file from it on, and the four
// bytes there are 63 19 14 D3.
bool is_test_module(const uint8_t *data, size_t size)
{
    if (size < 32)
        return false;
    long offset = (long)(data[2] + 256 * data[3]) - 256;
    if (offset < 0 || offset > 32767 || (size_t)offset + 12 > size)
        return false;
    static const uint8_t marker[4] = {0x63, 0x19, 0x14, 0xD3};
    return memcmp(data + offset, marker, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memory_platform_reset(data, size);
    int32_t before = files_contaminated;
    check_file("d", "NOM.COM");
    bool detected = files_contaminated != before;

    const char *expected = is_test_module(data, size) ? "        FICHIER CONTAMINE !"
                                                      : "        ok";
    if (detected != is_test_module(data, size) || strcmp(console_seen, expected) != 0 ||
        memory_reads > 2 || memory_bytes_read > 64 || memory_handles_open() != 0)
        __builtin_trap();
    return 0;
}
