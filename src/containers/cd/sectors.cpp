// sectors.cpp: a data track's user data as a byte source of 2048-byte
// sectors, read from raw sectors in bulk, and how a track's sectors are
// laid out, found from their content.
#include <stdlib.h>
#include <string.h>

#include "../iso/iso.h"
#include "cd.h"

namespace {

enum {
    USER = 2048,
    RAW = 2352,
    RAW_WITH_SUBCHANNELS = 2448,
    MODE2_ONLY = 2336,
    RUN = 16,  // raw sectors read at once when a read wants that many
    SYNC_SIZE = 12,
    SMALL = 512,  // reads shorter than this, inside one sector, go straight to the file
};

const uint8_t SYNC[SYNC_SIZE] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

struct stream {
    byte_source *parent;
    cd_geometry geometry;
    uint64_t first;   // the first sector in `raw`
    uint32_t held;    // sectors there (0: none)
    uint8_t raw[RUN * RAW_WITH_SUBCHANNELS];
};

// Brings the sectors from `sector` on (`wanted` of them at most) into the
// buffer: the count there, 0 past the track, -1 on a read error.
long fill(stream *track, uint64_t sector, uint64_t wanted)
{
    if (track->held > 0 && sector >= track->first && sector < track->first + track->held)
        return (long)(track->first + track->held - sector);
    const cd_geometry &g = track->geometry;
    if (sector >= g.sectors)
        return 0;
    uint64_t count = wanted < RUN ? wanted : (uint64_t)RUN;
    if (count > g.sectors - sector)
        count = g.sectors - sector;
    // The last sector needs only its user data; what follows it (the
    // error codes, a subchannel, the next track) may lie past the file.
    size_t bytes = (size_t)((count - 1) * g.stride + g.data + USER);
    track->held = 0;
    long got = source_read_at(track->parent, g.start + sector * g.stride, track->raw, bytes);
    if (got < 0)
        return -1;
    uint64_t whole = (uint64_t)got >= g.data + USER ? ((uint64_t)got - g.data - USER) / g.stride + 1 : 0;
    if (whole == 0)
        return -1;  // the file ends inside the sector
    track->first = sector;
    track->held = (uint32_t)whole;
    return (long)whole;
}

long stream_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    stream *track = (stream *)state;
    const cd_geometry &g = track->geometry;
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        uint64_t sector = at / USER;
        size_t within = (size_t)(at % USER);
        uint64_t wanted = (within + (length - done) + USER - 1) / USER;
        size_t rest = USER - within < length - done ? USER - within : length - done;
        int held = track->held > 0 && sector >= track->first &&
                   sector < track->first + track->held;
        if (!held && rest < SMALL && sector < g.sectors) {
            // A few bytes of one sector (the probe's reads): those bytes
            // alone, not the whole sector.
            long got = source_read_at(track->parent, g.start + sector * g.stride + g.data + within,
                                      buffer + done, rest);
            if (got <= 0)
                return done > 0 ? (long)done : -1;
            done += (size_t)got;
            if ((size_t)got < rest)
                break;
            continue;
        }
        long ready = fill(track, sector, wanted);
        if (ready <= 0)
            return done > 0 ? (long)done : ready;
        for (long i = 0; i < ready && done < length; ++i) {
            const uint8_t *data =
                track->raw + (size_t)(sector + i - track->first) * g.stride + g.data;
            size_t piece = USER - within;
            if (piece > length - done)
                piece = length - done;
            memcpy(buffer + done, data + within, piece);
            done += piece;
            within = 0;
        }
    }
    return (long)done;
}

void stream_close(void *state)
{
    stream *track = (stream *)state;
    source_close(track->parent);
    free(track);
}

// No write_at: a CD image is read-only, whatever file holds it.
const byte_source_type stream_type = {stream_read, stream_close, 0, 0, 0, 0};

// The mode byte of the raw sector at `offset` (after its sync pattern and
// address); -1 when no sync pattern stands there.
int raw_mode(byte_source *source, uint64_t offset)
{
    uint8_t header[16];
    if (source_read_exactly(source, offset, header, sizeof header) != 0 ||
        !cd_sync(header, sizeof header))
        return -1;
    return header[15];
}

}  // namespace

int cd_sync(const uint8_t *head, size_t length)
{
    return length >= SYNC_SIZE && memcmp(head, SYNC, SYNC_SIZE) == 0;
}

byte_source *sector_stream_source(byte_source *parent, const cd_geometry *geometry)
{
    stream *track = (stream *)malloc(sizeof *track);
    if (track == 0) {
        source_close(parent);
        return 0;
    }
    track->parent = parent;
    track->geometry = *geometry;
    track->first = 0;
    track->held = 0;
    return source_new(&stream_type, track, geometry->sectors * USER);
}

byte_source *cd_disk(byte_source *source, const cd_geometry *geometry, const char *missing,
                     const char **reason)
{
    if (geometry == 0) {
        source_close(source);
        *reason = missing;
        return 0;
    }
    byte_source *disk = sector_stream_source(source, geometry);
    if (disk == 0)
        *reason = "mémoire insuffisante";
    return disk;
}

int cd_geometry_at(byte_source *source, uint64_t start, uint64_t end, int kinds,
                   cd_geometry *found)
{
    if (end <= start)
        return 0;
    uint64_t span = end - start;
    int mode = kinds & CD_SYNCED ? raw_mode(source, start) : -1;
    if (mode == 1 || mode == 2) {
        uint32_t stride = 0;
        if (raw_mode(source, start + RAW) >= 0)
            stride = RAW;
        else if (raw_mode(source, start + RAW_WITH_SUBCHANNELS) >= 0)
            stride = RAW_WITH_SUBCHANNELS;
        if (stride == 0)
            return 0;
        // Sector 16 holds the volume descriptors: its own mode says where
        // their bytes begin (a disc may start in another mode).
        int descriptor_mode = raw_mode(source, start + 16ull * stride);
        if (descriptor_mode == 1 || descriptor_mode == 2)
            mode = descriptor_mode;
        *found = cd_geometry{start, stride, mode == 1 ? 16u : 24u, 0};
        found->sectors = span / stride + (span % stride >= found->data + USER);
        return 1;
    }
    const uint32_t layouts[][3] = {{USER, 0, CD_USER_ONLY}, {MODE2_ONLY, 8, CD_MODE2_ONLY}};
    for (const auto &layout : layouts) {
        if ((kinds & layout[2]) &&
            iso_descriptor_at(source, start + 16ull * layout[0] + layout[1])) {
            *found = cd_geometry{start, layout[0], layout[1], span / layout[0]};
            return 1;
        }
    }
    return 0;
}
