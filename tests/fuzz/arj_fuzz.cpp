// arj_fuzz.cpp: any bytes as an ARJ archive: recognition, the members (past
// damage too, the next header searched for as the container does), and
// each member read as the probe reads it (32 bytes, a block further on),
// then on to its end. Nothing may fault, hang or read outside the input.
#include "archive_fuzz.h"
#include "containers/arj/arj.h"

namespace {
ArjArchive archive;
ArjMember member;
ArjStream stream;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    arj_recognise(data, size, size);
    FuzzBytes bytes = {data, size};
    ByteSource source = {&bytes, fuzz_read, size};
    if (arj_open(&archive, &source) != ARJ_OK && !arj_open_damaged(&archive, &source))
        return 0;
    int status;
    for (int i = 0; i < FUZZ_MEMBERS; ++i) {
        int next = arj_next(&archive, &member, &status);
        if (next == 0)
            break;
        if (next < 0) {
            uint64_t from = archive.partial ? member.data_offset : archive.damage_at + 1;
            if (arj_resume(&archive, from) == UINT64_MAX)
                break;
            if (!archive.partial)
                continue;
        }
        if (arj_stream_open(&stream, &source, &member) != ARJ_OK)
            continue;
        uint8_t buffer[4096];
        if (arj_stream_read(&stream, buffer, 32) < 0)
            continue;
        if (arj_stream_skip(&stream, 32000 - 32) != ARJ_OK)
            continue;
        long total = 0, got;
        while (total < FUZZ_DECODE && (got = arj_stream_read(&stream, buffer, sizeof buffer)) > 0)
            total += got;
    }
    return 0;
}
