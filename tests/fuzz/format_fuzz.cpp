// format_fuzz.cpp: any bytes as one hand-written format (FUZZ_FORMAT, its
// container_format): the plausibility and recognition checks, the listing,
// and every member read as the probe reads it, then on to its end (up to a
// bound). Nothing may fault, hang or read outside the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "archive_fuzz.h"
#include "containers/container.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const container_format &format = FUZZ_FORMAT;
    byte_source *source = memory_source(data, size);
    if (source == 0)
        return 0;
    size_t head = size < 512 ? size : 512;
    if (!format.plausible(data, head, size) || !format.recognise(source, data, head)) {
        source_close(source);
        return 0;
    }
    const char *reason;
    // A name, for the formats whose one member takes it.
    container *box = container_open_named(source, &format, "FICHIER.EX_", 11, &reason);
    if (box == 0)
        return 0;
    for (uint32_t i = 0; i < box->count && i < FUZZ_MEMBERS; ++i) {
        byte_source *member = container_open_member(box, i, &reason);
        if (member == 0)
            continue;
        uint8_t buffer[4096];
        long got = source_read_at(member, 0, buffer, 32);
        if (got == 32) {
            uint16_t address = (uint16_t)(buffer[2] | buffer[3] << 8);
            source_read_at(member, (uint16_t)(address - 256) & 0x7FFF, buffer, 32);
        }
        uint64_t at = 0;
        while (at < FUZZ_DECODE && (got = source_read_at(member, at, buffer, sizeof buffer)) > 0)
            at += (uint64_t)got;
        source_close(member);
    }
    container_close(box);
    return 0;
}
