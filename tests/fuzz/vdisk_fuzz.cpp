// vdisk_fuzz.cpp: the virtual disks' layouts on arbitrary bytes: each
// layout's recognition and open (headers, tables, parents, extents), reads
// of the guest disk where the FAT reader and the probe would read, and a
// removal's check and writes through the block map, on a copy of the bytes
// that the writes change. Every neighbour asked for (a parent, an extent) is
// the same bytes again: read-only, or a copy that takes writes where the
// layout asks for one that may (its own extents): chains that come back on
// themselves.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/disk.h"

namespace {

struct memory {
    uint8_t *data;
    size_t size;
    int owned;
};

long memory_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    memcpy(buffer, ((memory *)state)->data + offset, length);  // bounded by source_read_at
    return (long)length;
}

long memory_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    memcpy(((memory *)state)->data + offset, buffer, length);  // bounded by the caller
    return (long)length;
}

int memory_sync(void *) { return 0; }

void memory_close(void *state)
{
    memory *bytes = (memory *)state;
    if (bytes->owned)
        free(bytes->data);
    free(bytes);
}

const byte_source_type writable_type = {memory_read, memory_close, memory_write,
                                        memory_sync, 0,            0};
const byte_source_type read_only_type = {memory_read, memory_close, 0, 0, 0, 0};

const uint8_t *input;
size_t input_size;

byte_source *memory_source(int writable)
{
    memory *bytes = (memory *)malloc(sizeof *bytes);
    bytes->size = input_size;
    bytes->owned = writable;
    bytes->data = (uint8_t *)input;
    if (writable) {
        bytes->data = (uint8_t *)malloc(input_size ? input_size : 1);
        memcpy(bytes->data, input, input_size);
    }
    return source_new(writable ? &writable_type : &read_only_type, bytes, input_size);
}

byte_source *neighbour(void *, const char *, size_t, const char **)
{
    return memory_source(0);
}

byte_source *writable_neighbour(void *, const char *, size_t, const char **)
{
    return memory_source(1);
}

const disk_neighbours beside = {neighbour, 0, writable_neighbour};

// The virtual disks' layouts (the CD and floppy layouts have targets of
// their own).
const disk_layout *const layouts[] = {&vhd_layout,  &vhdx_layout, &vmdk_layout,
                                      &qcow_layout, &qcow2_layout, &vdi_layout};

// The guest offsets read and written: the disk's first sectors, its last,
// and a few the input itself names.
void exercise(byte_source *disk)
{
    uint64_t size = source_size(disk);
    if (size == 0)
        return;
    uint64_t places[8] = {0, 512, 4096, size - 1, size / 2, 0, 0, 0};
    for (int i = 0; i < 3 && 8 * (i + 1) <= (int)input_size; ++i) {
        uint64_t value = 0;
        memcpy(&value, input + input_size - 8 * (i + 1), 8);
        places[5 + i] = value % size;
    }
    uint8_t buffer[2048];
    for (uint64_t at : places) {
        source_read_at(disk, at, buffer, sizeof buffer);
        const char *reason;
        size_t length = size - at < sizeof buffer ? (size_t)(size - at) : sizeof buffer;
        if (source_check_write(disk, at, length, &reason) == 0) {
            memset(buffer, 0xE5, length);
            source_write_exactly(disk, at, buffer, length);
            source_read_at(disk, at, buffer, length);  // read again after the write
        }
    }
    source_sync(disk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input = data;
    input_size = size;
    disk_set_neighbours(&beside);
    uint8_t head[32];
    size_t length = size < sizeof head ? size : sizeof head;
    memcpy(head, data, length);
    for (const disk_layout *layout : layouts) {
        byte_source *file = memory_source(1);
        if (!layout->plausible(head, length, size) || !layout->recognise(file, head, length)) {
            source_close(file);
            continue;
        }
        const char *reason;
        byte_source *disk = layout->open(file, &reason);
        if (disk != 0)
            exercise(disk);
        source_close(disk);
    }
    disk_set_neighbours(0);
    return 0;
}
