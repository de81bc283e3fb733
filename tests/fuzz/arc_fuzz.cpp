// arc_fuzz.cpp: any bytes as an ARC archive: recognition, the members (past
// damage too, the next header searched for as the container does), and
// each member read as the probe reads it (32 bytes, a block further on),
// then on to its end. Nothing may fault, hang or read outside the input.
#include "archive_fuzz.h"
#include "containers/arc/arc.h"

namespace {
ArcArchive archive;
ArcMember member;
ArcStream stream;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    arc_recognise(data, size, size);
    FuzzBytes bytes = {data, size};
    ByteSource source = {&bytes, fuzz_read, size};
    if (arc_open(&archive, &source) != ARC_OK && !arc_open_damaged(&archive, &source))
        return 0;
    int status;
    for (int i = 0; i < FUZZ_MEMBERS; ++i) {
        int next = arc_next(&archive, &member, &status);
        if (next == 0)
            break;
        if (next < 0) {
            uint64_t from = archive.partial ? member.data_offset : archive.damage_at + 1;
            if (arc_resume(&archive, from) == UINT64_MAX)
                break;
            if (!archive.partial)
                continue;
        }
        if (arc_stream_open(&stream, &source, &member) != ARC_OK)
            continue;
        uint8_t buffer[4096];
        if (arc_stream_read(&stream, buffer, 32) < 0)
            continue;
        if (arc_stream_skip(&stream, 32000 - 32) != ARC_OK)
            continue;
        long total = 0, got;
        while (total < FUZZ_DECODE && (got = arc_stream_read(&stream, buffer, sizeof buffer)) > 0)
            total += got;
    }
    return 0;
}
