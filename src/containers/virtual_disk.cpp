// virtual_disk.cpp: a virtual disk's guest bytes as a byte source, written
// in place piece by piece through the format's map; the formats' numbers,
// table blocks and neighbours' names.
#include "virtual_disk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../platform/image/cp437.h"
#include "container.h"
#include "disk.h"

namespace {

struct virtual_disk {
    const virtual_disk_type *type;
    void *state;
    byte_source *file;
    uint64_t file_size;  // the file's size when the disk was opened
};

long disk_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    virtual_disk *disk = (virtual_disk *)state;
    return disk->type->read(disk->state, offset, buffer, length);
}

void disk_close(void *state)
{
    virtual_disk *disk = (virtual_disk *)state;
    disk->type->close(disk->state);
    free(disk);
}

// Calls `step` on each piece of the range that lies in place in one file,
// in order; stops at the first piece that cannot be mapped or that `step`
// refuses. 0, or -1 with *reason.
template <typename Step>
int each_piece(virtual_disk *disk, uint64_t offset, uint64_t length, const char **reason,
               Step step)
{
    if (disk->type->map == 0) {
        *reason = "image en lecture seule";
        return -1;
    }
    while (length > 0) {
        byte_source *target = 0;
        uint64_t at = 0;
        uint64_t run = 0;
        if (disk->type->map(disk->state, offset, &target, &at, &run, reason) != 0)
            return -1;
        if (run == 0 || target == 0) {
            *reason = "table de blocs endommagée";
            return -1;
        }
        uint64_t piece = run < length ? run : length;
        if (step(target, at, piece, reason) != 0)
            return -1;
        offset += piece;
        length -= piece;
    }
    return 0;
}

int disk_check(void *state, uint64_t offset, uint64_t length, const char **reason)
{
    virtual_disk *disk = (virtual_disk *)state;
    if (source_current_size(disk->file) < disk->file_size) {
        *reason = "image raccourcie depuis son ouverture";
        return -1;
    }
    return each_piece(disk, offset, length, reason,
                      [](byte_source *target, uint64_t at, uint64_t piece, const char **why) {
                          if (source_current_size(target) < at + piece) {
                              *why = "image raccourcie depuis son ouverture";
                              return -1;
                          }
                          return source_check_write(target, at, piece, why);
                      });
}

long disk_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    virtual_disk *disk = (virtual_disk *)state;
    const char *reason;
    // The whole range is checked before its first byte is written: a write
    // lands whole or not at all (short of a failing device).
    if (disk_check(state, offset, length, &reason) != 0)
        return -1;
    const uint8_t *from = buffer;
    int result = each_piece(disk, offset, length, &reason,
                            [&from](byte_source *target, uint64_t at, uint64_t piece,
                                    const char **why) {
                                if (source_write_exactly(target, at, from, (size_t)piece) != 0) {
                                    *why = "écriture impossible";
                                    return -1;
                                }
                                from += piece;
                                return 0;
                            });
    if (from != buffer && disk->type->written != 0)
        disk->type->written(disk->state);
    return result == 0 ? (long)length : -1;
}

int disk_sync(void *state)
{
    virtual_disk *disk = (virtual_disk *)state;
    return disk->type->sync ? disk->type->sync(disk->state) : source_sync(disk->file);
}

// The guest disk's size cannot change; a file that shrank holds no disk
// that can be trusted any more.
uint64_t disk_current_size(void *state)
{
    virtual_disk *disk = (virtual_disk *)state;
    return source_current_size(disk->file) < disk->file_size ? 0 : UINT64_MAX;
}

const byte_source_type disk_type = {disk_read, disk_close,        disk_write,
                                    disk_sync, disk_current_size, disk_check};
const byte_source_type read_only_disk_type = {disk_read, disk_close, 0, 0, 0, 0};

}  // namespace

byte_source *virtual_disk_source(const virtual_disk_type *type, void *state, byte_source *file,
                                 uint64_t size, const char **reason)
{
    virtual_disk *disk = (virtual_disk *)malloc(sizeof *disk);
    if (disk == 0) {
        type->close(state);
        *reason = "mémoire insuffisante";
        return 0;
    }
    disk->type = type;
    disk->state = state;
    disk->file = file;
    disk->file_size = source_size(file);
    // A disk whose file takes no write is read-only all through, as a
    // member of an archive is.
    int writable = type->map != 0 && source_writable(file);
    byte_source *guest = source_new(writable ? &disk_type : &read_only_disk_type, disk, size);
    if (guest == 0)
        *reason = "mémoire insuffisante";
    return guest;
}

// ---- Numbers ---------------------------------------------------------------

uint16_t read_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

uint32_t read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t read_le64(const uint8_t *p) { return read_le32(p) | (uint64_t)read_le32(p + 4) << 32; }

uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint64_t read_be64(const uint8_t *p) { return (uint64_t)read_be32(p) << 32 | read_be32(p + 4); }

int ranges_overlap(uint64_t from, uint64_t to, uint64_t start, uint64_t length)
{
    return from < start + length && start < to;
}

// ---- A table's blocks ------------------------------------------------------

void table_cache_init(table_cache *cache, byte_source *file)
{
    cache->file = file;
    cache->clock = 0;
    for (uint32_t i = 0; i < TABLE_SLOTS; ++i) {
        cache->length[i] = 0;
        cache->used[i] = 0;
        cache->offset[i] = 0;
    }
}

namespace {

// The cached block that begins at `block`, read now when it is not kept.
const uint8_t *table_block(table_cache *cache, uint64_t block, uint32_t *length)
{
    uint32_t slot = TABLE_SLOTS;
    for (uint32_t i = 0; i < TABLE_SLOTS && slot == TABLE_SLOTS; ++i)
        if (cache->length[i] != 0 && cache->offset[i] == block)
            slot = i;
    if (slot == TABLE_SLOTS) {
        slot = 0;
        for (uint32_t i = 1; i < TABLE_SLOTS; ++i)
            if (cache->used[i] < cache->used[slot])
                slot = i;
        cache->length[slot] = 0;
        long got = source_read_at(cache->file, block, cache->bytes[slot], TABLE_BLOCK);
        if (got <= 0)
            return 0;
        cache->offset[slot] = block;
        cache->length[slot] = (uint32_t)got;
    }
    cache->used[slot] = ++cache->clock;
    *length = cache->length[slot];
    return cache->bytes[slot];
}

}  // namespace

int table_read(table_cache *cache, uint64_t offset, uint8_t *out, size_t length)
{
    while (length > 0) {
        uint64_t block = offset - offset % TABLE_BLOCK;
        size_t within = (size_t)(offset - block);
        uint32_t held;
        const uint8_t *bytes = table_block(cache, block, &held);
        if (bytes == 0 || within >= held)
            return -1;
        size_t piece = held - within < length ? held - within : length;
        memcpy(out, bytes + within, piece);
        out += piece;
        offset += piece;
        length -= piece;
    }
    return 0;
}

// ---- Names of neighbours ---------------------------------------------------

size_t utf16_to_utf8(const uint8_t *in, size_t units, int big_endian, char *out, size_t room)
{
    size_t written = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = big_endian ? (uint32_t)(in[2 * i] << 8 | in[2 * i + 1])
                                   : (uint32_t)(in[2 * i] | in[2 * i + 1] << 8);
        if (unit == 0)
            break;
        uint32_t code = unit;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (i + 1 >= units)
                return 0;
            uint32_t low = big_endian ? (uint32_t)(in[2 * i + 2] << 8 | in[2 * i + 3])
                                      : (uint32_t)(in[2 * i + 2] | in[2 * i + 3] << 8);
            if (low < 0xDC00 || low >= 0xE000)
                return 0;
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit < 0xE000) {
            return 0;
        }
        char bytes[4];
        size_t count = utf8_put(code, bytes);
        if (written + count > room)
            return 0;
        memcpy(out + written, bytes, count);
        written += count;
    }
    return written;
}

namespace {


// Appends `piece` to `out` after a "/" when `out` holds something; 0, or
// -1 when it does not fit.
int append_name(char *out, size_t room, size_t *length, const char *piece, size_t size)
{
    size_t needed = size + (*length > 0 ? 1 : 0);
    if (*length + needed > room)
        return -1;
    if (*length > 0)
        out[(*length)++] = '/';
    memcpy(out + *length, piece, size);
    *length += size;
    return 0;
}

// Appends each name of `text` as append_name does, empty and "." names
// dropped: how many were appended, -1 when they do not fit.
long append_names(char *out, size_t room, size_t *length, const char *text, size_t size)
{
    long names = 0;
    size_t at = 0, name, piece;
    for (; (piece = container_next_name(text, size, &at, &name)) != 0; ++names)
        if (append_name(out, room, length, text + name, piece) != 0)
            return -1;
    return names;
}

}  // namespace

size_t neighbour_name(const char *from, size_t from_length, const char *name, size_t length,
                      int base_only, char *out, size_t room)
{
    size_t written = 0;
    // The directory of `from`: all its names but the last.
    size_t directory = from_length;
    while (directory > 0 && !container_is_separator(from[directory - 1]))
        --directory;
    if (append_names(out, room, &written, from, directory) < 0)
        return 0;
    if (base_only) {
        size_t last = length;
        while (last > 0 && !container_is_separator(name[last - 1]) && name[last - 1] != ':')
            --last;
        name += last;
        length -= last;
    }
    // A name that ends in a separator, or holds none at all, names no file.
    long pieces = append_names(out, room, &written, name, length);
    if (pieces <= 0 || container_is_separator(name[length - 1]))
        return 0;
    return written;
}

// ---- Chains of disks -------------------------------------------------------

namespace {

char chain_told[256];  // the last reason made about a chain

}  // namespace

disk_chain *chain_new(void)
{
    disk_chain *chain = (disk_chain *)malloc(sizeof *chain);
    if (chain != 0) {
        chain->depth = 0;
        chain->lengths[0] = 0;
    }
    return chain;
}

void chain_free(disk_chain *chain) { free(chain); }

const char *chain_name(const disk_chain *chain, size_t *length)
{
    *length = chain->lengths[chain->depth];
    return chain->names[chain->depth];
}

byte_source *chain_open_parent(disk_chain *chain, const char *stored, size_t length,
                               int base_only, const char **reason)
{
    if (chain->depth + 1 >= PARENT_DEPTH) {
        *reason = "chaîne d'images parentes trop longue";
        return 0;
    }
    int next = chain->depth + 1;
    char *wanted = chain->names[next];
    size_t made = neighbour_name(chain->names[chain->depth], chain->lengths[chain->depth], stored,
                                 length, base_only, wanted, NEIGHBOUR_NAME);
    if (made == 0) {
        *reason = "image parente introuvable : l'image ne la nomme pas";
        return 0;
    }
    for (int i = 1; i < next; ++i)
        if (chain->lengths[i] == made && memcmp(chain->names[i], wanted, made) == 0) {
            *reason = "chaîne d'images parentes qui revient sur elle-même";
            return 0;
        }
    const char *missing;
    byte_source *file = disk_open_neighbour(wanted, made, &missing);
    if (file == 0) {
        snprintf(chain_told, sizeof chain_told, "image parente introuvable : %.*s",
                 (int)(made < 120 ? made : 120), wanted);
        *reason = chain_told;
        return 0;
    }
    chain->lengths[next] = made;
    chain->depth = next;
    return file;
}

void *chain_open_disk(disk_chain *chain, const char *stored, size_t length,
                      void *(*open)(byte_source *file, disk_chain *chain, const char **reason),
                      const char **reason)
{
    byte_source *file = chain_open_parent(chain, stored, length, 0, reason);
    if (file == 0)
        return 0;
    const char *why;
    void *parent = open(file, chain, &why);
    if (parent == 0) {
        *reason = chain_refuse(chain, why);
        return 0;
    }
    --chain->depth;
    return parent;
}

const char *chain_refuse(disk_chain *chain, const char *why)
{
    char text[sizeof chain_told];  // `why` may be the last reason made
    size_t length = chain->lengths[chain->depth];
    snprintf(text, sizeof text, "image parente %.*s : %s", (int)(length < 120 ? length : 120),
             chain->names[chain->depth], why);
    memcpy(chain_told, text, sizeof text);
    if (chain->depth > 0)
        --chain->depth;
    return chain_told;
}
