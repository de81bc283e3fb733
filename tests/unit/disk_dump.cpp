// disk_dump.cpp: the disk that a layout (disk.h) reads in an image file,
// for the tests to compare with the raw image it was made from.
// Usage: disk_dump IMAGE OUT
// Writes the disk's bytes to OUT (zeros where a read fails) and prints, on
// standard output, the layout's name, each range that cannot be read
// ("illisible OFFSET LENGTH") and each damage noted ("dommage TEXT"); with
// no layout, or one that cannot open, "refus REASON" and status 1.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "containers/disk.h"

namespace {

long file_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    return (long)pread(*(int *)state, buffer, length, (off_t)offset);
}

void file_close(void *state)
{
    close(*(int *)state);
    free(state);
}

const byte_source_type file_type = {file_read, file_close, 0, 0, 0, 0};

enum { UNIT = 128 };  // the smallest sector a floppy has

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: disk_dump IMAGE OUT\n");
        return 2;
    }
    int *descriptor = (int *)malloc(sizeof *descriptor);
    *descriptor = open(argv[1], O_RDONLY);
    if (*descriptor < 0) {
        perror(argv[1]);
        return 2;
    }
    off_t size = lseek(*descriptor, 0, SEEK_END);
    byte_source *file = source_new(&file_type, descriptor, (uint64_t)size);
    uint8_t head[512];
    long got = source_read_at(file, 0, head, sizeof head);
    const disk_layout *layout = got > 0 ? disk_recognise(file, head, (size_t)got) : 0;
    if (layout == 0) {
        printf("refus aucune disposition reconnue\n");
        source_close(file);
        return 1;
    }
    printf("format %s\n", layout->name);
    const char *reason = "?";
    byte_source *disk = layout->open(file, &reason);
    if (disk == 0) {
        printf("refus %s\n", reason);
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (out == 0) {
        perror(argv[2]);
        return 2;
    }
    uint64_t bad_start = 0, bad_length = 0;
    for (uint64_t at = 0; at < source_size(disk); at += UNIT) {
        uint8_t unit[UNIT];
        if (source_read_at(disk, at, unit, UNIT) != UNIT) {
            memset(unit, 0, UNIT);
            if (bad_length > 0 && bad_start + bad_length == at) {
                bad_length += UNIT;
            } else {
                if (bad_length > 0)
                    printf("illisible %llu %llu\n", (unsigned long long)bad_start,
                           (unsigned long long)bad_length);
                bad_start = at;
                bad_length = UNIT;
            }
        }
        fwrite(unit, 1, UNIT, out);
    }
    if (bad_length > 0)
        printf("illisible %llu %llu\n", (unsigned long long)bad_start,
               (unsigned long long)bad_length);
    fclose(out);
    const char *text;
    for (uint32_t i = 0; layout->damage && (text = layout->damage(disk, i)) != 0; ++i)
        printf("dommage %s\n", text);
    source_close(disk);
    return 0;
}
