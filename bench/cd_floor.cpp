// cd_floor.cpp: the least a scan of raw CD images must read: for each
// image, its sector 16's volume descriptor, every directory of the ISO 9660
// tree once, and of each file exactly the bytes the probe reads (the first
// 32, then the 32 at the address their word at offset 2 names), each
// through the raw sector that holds it. It trusts the image (no checks, no
// names); it prints how many files it probed and how many are modules.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

static int image;
static uint32_t stride, data;
static unsigned long files, modules;

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// `length` bytes at `offset` of the disc's user data, sector by sector.
static long read_user(uint64_t offset, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        uint64_t at = offset + done;
        size_t within = (size_t)(at % 2048), piece = 2048 - within;
        if (piece > length - done)
            piece = length - done;
        if (pread(image, buffer + done, piece, (off_t)(at / 2048 * stride + data + within)) !=
            (ssize_t)piece)
            return -1;
        done += piece;
    }
    return (long)done;
}

static void probe(uint64_t start, uint32_t size)
{
    ++files;
    uint8_t head[32], block[32];
    if (size < 32 || read_user(start, head, 32) < 0)
        return;
    int32_t offset = (int16_t)(uint16_t)(head[2] + 256 * head[3] - 256);
    if (offset < 0 || (uint32_t)offset + 12 > size)
        return;
    size_t want = size - (uint32_t)offset < 32 ? size - (uint32_t)offset : 32;
    if (read_user(start + (uint32_t)offset, block, want) < 0)
        return;
    modules += block[0] == 0x63 && block[1] == 0x19 && block[2] == 0x14 && block[3] == 0xD3;
}

static void walk(uint32_t extent, uint32_t length)
{
    std::vector<uint8_t> records(length);
    if (read_user((uint64_t)extent * 2048, records.data(), length) < 0)
        return;
    for (uint32_t sector = 0; sector < length; sector += 2048) {
        for (uint32_t at = sector; at < sector + 2048 && at < length && records[at] != 0;
             at += records[at]) {
            const uint8_t *r = &records[at];
            if (r[32] == 1 && r[33] <= 1)
                continue;
            if (r[25] & 2)
                walk(le32(r + 2), le32(r + 10));
            else
                probe((uint64_t)le32(r + 2) * 2048, le32(r + 10));
        }
    }
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        image = open(argv[i], O_RDONLY);
        uint8_t header[16];
        if (image < 0 || pread(image, header, 16, 2352) != 16)
            return 2;
        stride = header[0] == 0 && header[1] == 0xFF && header[11] == 0 ? 2352 : 2448;
        if (pread(image, header, 16, 16 * stride) != 16)
            return 2;
        data = header[15] == 1 ? 16 : 24;
        uint8_t primary[2048];
        if (read_user(16 * 2048, primary, sizeof primary) < 0)
            return 2;
        walk(le32(primary + 156 + 2), le32(primary + 156 + 10));
        close(image);
    }
    printf("%lu %lu\n", files, modules);
    return 0;
}
