// image_floor.cpp: the least any image scan must do: read each FAT12/16
// floppy image's boot sector, its FATs and every directory once, and count
// the files. It trusts the image and probes no file; brasquel is measured
// against it.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// No C++ library: its start-up would cost more than the work measured.
static uint8_t *fat;
static int image;
static uint32_t cluster_size, data_offset;

static uint32_t next_cluster(uint32_t c)
{
    uint32_t word = fat[c + c / 2] | fat[c + c / 2 + 1] << 8;
    return c & 1 ? word >> 4 : word & 0xFFF;
}

static long walk(const uint8_t *directory, size_t size)
{
    long files = 0;
    for (size_t at = 0; at + 32 <= size; at += 32) {
        const uint8_t *e = directory + at;
        if (e[0] == 0)
            break;
        if (e[0] == 0xE5 || (e[11] & 0x08))
            continue;
        if (!(e[11] & 0x10)) {
            ++files;
            continue;
        }
        if (e[0] == '.')
            continue;
        uint8_t *sub = 0;
        size_t length = 0;
        for (uint32_t c = e[26] | e[27] << 8; c >= 2 && c < 0xFF8; c = next_cluster(c)) {
            sub = (uint8_t *)realloc(sub, length + cluster_size);
            if (pread(image, sub + length, cluster_size, data_offset + (c - 2) * cluster_size) < 0)
                break;
            length += cluster_size;
        }
        files += walk(sub, length);
        free(sub);
    }
    return files;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        image = open(argv[i], O_RDONLY);
        uint8_t boot[512];
        if (image < 0 || pread(image, boot, sizeof boot, 0) != (ssize_t)sizeof boot)
            return 2;
        uint32_t sector = boot[11] | boot[12] << 8, reserved = boot[14] | boot[15] << 8;
        uint32_t fats = boot[16], roots = boot[17] | boot[18] << 8;
        uint32_t fat_size = (boot[22] | boot[23] << 8) * sector;
        cluster_size = sector * boot[13];
        size_t fats_size = fats * fat_size, root_size = roots * 32;
        fat = (uint8_t *)malloc(fats_size);
        uint8_t *root = (uint8_t *)malloc(root_size);
        uint32_t fat_offset = reserved * sector;
        if (pread(image, fat, fats_size, fat_offset) < 0 ||
            pread(image, root, root_size, fat_offset + fats_size) < 0)
            return 2;
        data_offset = fat_offset + fats_size + root_size;
        printf("%s: %ld\n", argv[i], walk(root, root_size));
        free(root);
        free(fat);
        close(image);
    }
    return 0;
}
