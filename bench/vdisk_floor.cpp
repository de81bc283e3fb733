// vdisk_floor.cpp: the least a scan of a virtual hard disk must do: open it
// as brasquel does (the ZIP that holds it through the same ZIP reader, the
// disk through the same layouts, readers and libraries), then read exactly
// what finding the modules of its first FAT32 partition needs: the
// partition table, the boot sector, the FAT sectors of each chain
// followed, every directory cluster, and of each file its first 32 bytes
// and the 32 at the address they name. It trusts the disk: no check, no
// walk of its own, no report but the counts.
// Usage: vdisk_floor ZIP...   (each holding one disk; prints "FILES DETECTED" a disk)
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "containers/container.h"
#include "containers/disk.h"
#include "containers/host/posix_source.h"

namespace {

byte_source *disk;
uint64_t fat_offset, data_offset;
uint32_t cluster_size;
uint8_t fat_sector[512];
uint64_t fat_sector_at = UINT64_MAX;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t next_cluster(uint32_t cluster)
{
    uint64_t at = fat_offset + 4 * (uint64_t)cluster;
    if (at - at % 512 != fat_sector_at) {
        fat_sector_at = at - at % 512;
        source_read_at(disk, fat_sector_at, fat_sector, 512);
    }
    return le32(fat_sector + at % 512) & 0x0FFFFFFF;
}

uint64_t cluster_at(uint32_t cluster) { return data_offset + (uint64_t)(cluster - 2) * cluster_size; }

// Reads 32 bytes at `offset` of the file whose chain begins at `first`.
void read_file(uint32_t first, uint32_t offset, uint8_t *out)
{
    uint32_t cluster = first;
    for (uint32_t skip = offset / cluster_size; skip > 0 && cluster >= 2 && cluster < 0x0FFFFFF8; --skip)
        cluster = next_cluster(cluster);
    source_read_at(disk, cluster_at(cluster) + offset % cluster_size, out, 32);
}

void walk(uint32_t first, long *files, long *detected)
{
    uint8_t *clusterful = new uint8_t[cluster_size];
    for (uint32_t cluster = first; cluster >= 2 && cluster < 0x0FFFFFF8;
         cluster = next_cluster(cluster)) {
        source_read_at(disk, cluster_at(cluster), clusterful, cluster_size);
        for (uint32_t at = 0; at < cluster_size; at += 32) {
            const uint8_t *e = clusterful + at;
            if (e[0] == 0) {
                delete[] clusterful;
                return;
            }
            if (e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x08))
                continue;
            uint32_t start = (e[20] | e[21] << 8) << 16 | (e[26] | e[27] << 8);
            if (e[11] & 0x10) {
                walk(start, files, detected);
                continue;
            }
            ++*files;
            uint32_t size = le32(e + 28);
            if (size < 32)
                continue;
            uint8_t head[32], block[32];
            read_file(start, 0, head);
            uint32_t address = head[2] | head[3] << 8;
            if (address < 0x0100 || address > 0x80FF || address - 256 + 12 > size)
                continue;
            read_file(start, address - 256, block);
            *detected += block[0] == 0x63 && block[1] == 0x19 && block[2] == 0x14 && block[3] == 0xD3;
        }
    }
    delete[] clusterful;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *reason = "";
        byte_source *zip = host_source_open(AT_FDCWD, argv[i], 0);
        container *box = zip ? container_open(zip, &zip_format, &reason) : 0;
        byte_source *file = box ? container_open_member(box, 0, &reason) : 0;
        uint8_t head[512];
        const disk_layout *layout =
            file && source_read_at(file, 0, head, 32) == 32 ? disk_recognise(file, head, 32) : 0;
        disk = layout ? layout->open(file, &reason) : 0;
        if (disk == 0) {
            fprintf(stderr, "vdisk_floor: %s: %s\n", argv[i], reason);
            if (layout == 0)
                source_close(file);
            container_close(box);
            return 1;
        }
        source_read_at(disk, 0, head, 512);
        uint64_t start = (uint64_t)le32(head + 446 + 8) * 512;
        source_read_at(disk, start, head, 512);
        uint32_t sector = head[11] | head[12] << 8;
        cluster_size = sector * head[13];
        fat_offset = start + (uint64_t)(head[14] | head[15] << 8) * sector;
        data_offset = fat_offset + (uint64_t)head[16] * le32(head + 36) * sector;
        fat_sector_at = UINT64_MAX;
        long files = 0, detected = 0;
        walk(le32(head + 44), &files, &detected);
        printf("%ld %ld\n", files, detected);
        source_close(disk);
        container_close(box);
    }
    return 0;
}
