// raw.cpp: a CD image of raw sectors, as the BIN of a CUE/BIN pair,
// CloneCD's IMG and Alcohol's MDF hold it: 2352-byte sectors (MODE1, or
// MODE2 form 1), 2448 with their subchannels, or MODE2's 2336. Its first
// track is the data track (audio tracks may follow: a mixed-mode disc);
// the disk it holds is that track's user data, which the ISO 9660 reader
// reads. The CUE, CCD or MDS file beside it is not needed.
#include "cd.h"

namespace {

enum { RAW = 2352, MODE2_ONLY = 2336, HEAD_SUBHEADER = 8 };

// A raw sector's sync pattern; or, for MODE2/2336, a first sector that is
// a subheader given twice and then the zeros of the system area, in a
// file of whole sectors.
int raw_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (cd_sync(head, length))
        return size == SIZE_NOT_KNOWN || size >= 2 * RAW;
    if (length < 2 * HEAD_SUBHEADER)
        return 0;
    for (size_t i = 0; i < length; ++i)
        if ((i < 4 && head[i] != head[i + 4]) || (i >= HEAD_SUBHEADER && head[i] != 0))
            return 0;
    return size == SIZE_NOT_KNOWN || (size % MODE2_ONLY == 0 && size >= 17 * MODE2_ONLY);
}

int raw_recognise(byte_source *source, const uint8_t *, size_t)
{
    cd_geometry geometry;
    return cd_geometry_at(source, 0, source_size(source), CD_SYNCED | CD_MODE2_ONLY, &geometry);
}

byte_source *raw_open(byte_source *source, const char **reason)
{
    cd_geometry geometry;
    int found = cd_geometry_at(source, 0, source_size(source), CD_SYNCED | CD_MODE2_ONLY, &geometry);
    return cd_disk(source, found ? &geometry : 0, "secteurs de CD illisibles", reason);
}

}  // namespace

const disk_layout raw_cd_layout = {
    "CD brut", raw_plausible, raw_recognise, raw_open,
    CD_REFUSAL, 0,
};
