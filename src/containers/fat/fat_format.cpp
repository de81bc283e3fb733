// fat_format.cpp: a FAT floppy or hard-disk image as a container: its
// directories and files listed, a file read along its cluster chain.
//
// A floppy (or any image with a boot sector at its start) lists its root
// directory at the container's top. A hard-disk image lists each of its FAT
// partitions as a directory named by DOS's number: 1 to 4 the primary ones,
// from 5 the logical drives of its extended partition. Names are the 8.3
// names in code page 437, in directory order. Nothing is trusted: every
// chain is followed with a bound, a directory cluster reached a second time
// is not listed again (the listing then says it is incomplete), and reads
// never reach beyond the volume's partition. However many partitions an
// image has, one table's blocks stay in memory for it (at most CACHE_SLOTS
// of them, fewer for a smaller table).
//
// The container reads only: a removal in place is the drive's own
// (platform/image), for an image that lies in the host's tree.
#include <stdlib.h>
#include <string.h>

#include "../container.h"
#include "fat.h"

namespace {

enum {
    BOOT_SIZE = 512,
    DIRECTORY_BIT = 0x10,  // the attribute of a subdirectory
    VOLUME_LIMIT = 4 + LOGICAL_LIMIT,
    LISTING_DEPTH = 32,  // DOS's 64-character paths hold no deeper tree
};

// One file member: where its chain starts and how long it is.
struct fat_file {
    uint32_t volume;
    uint32_t first_cluster;
    uint32_t size;
};

struct fat_state {
    // The volumes' layouts; they all read their tables through `table`, one
    // set of blocks for the image however many partitions it has: the
    // listing reads one volume after another, and the walk reads their
    // files in the same order.
    fat_volume volumes[VOLUME_LIMIT];
    uint32_t volume_count;
    fat_table table;
    int table_open;
    int partitioned;  // its top lists partitions
    fat_file *files;
    uint32_t file_count;
    uint32_t file_capacity;
    // The volume's directory clusters listed so far: open addressing, 0 free.
    uint32_t *seen;
    uint32_t seen_capacity;
    uint32_t seen_count;
    uint64_t budget;  // directory clusters the volume listed now may still take
};

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

int power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A boot sector's beginning: the jump, then a parameter block whose sector
// size, FAT count and media byte are DOS's.
int boot_sector_head(const uint8_t *head, size_t length)
{
    if (length < 22 || !(head[0] == 0xE9 || (head[0] == 0xEB && head[2] == 0x90)))
        return 0;
    uint32_t sector = le16(head + 11);
    return sector >= 512 && sector <= 4096 && power_of_two(sector) && power_of_two(head[13]) &&
           head[16] >= 1 && head[16] <= 4 && (head[21] == 0xF0 || head[21] >= 0xF8);
}

// A hard disk's first sector may begin with any code: only its size, whole
// sectors and at least a table and one volume's worth, makes one plausible.
// Partitioning tools leave the code zero or begin it with "cli" (0xFA) or a
// short jump.
int partition_table_head(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < 2 || (size != SIZE_NOT_KNOWN && (size % BOOT_SIZE != 0 || size < 64 * 1024)))
        return 0;
    if (head[0] == 0xFA || head[0] == 0xEB || (head[0] == 0x33 && head[1] == 0xC0))
        return 1;
    for (size_t i = 0; i < length; ++i)
        if (head[i] != 0)
            return 0;
    return 1;
}

int fat_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    if (size != SIZE_NOT_KNOWN && size < BOOT_SIZE)
        return 0;
    return boot_sector_head(head, length) || partition_table_head(head, length, size);
}

int fat_recognise(byte_source *source, const uint8_t *, size_t)
{
    return fat_present(source);
}

// ---- Listing -----------------------------------------------------------

// 1 when the directory cluster is met for the first time (now noted); 0
// when already listed; -1 when no memory is left.
int first_visit(fat_state *state, uint32_t cluster)
{
    uint32_t key = cluster | 1u << 31;  // never 0: clusters have 28 bits
    if (2 * (state->seen_count + 1) > state->seen_capacity) {
        uint32_t capacity = state->seen_capacity ? state->seen_capacity * 2 : 256;
        uint32_t *grown = (uint32_t *)calloc(capacity, sizeof *grown);
        if (grown == 0)
            return -1;
        for (uint32_t i = 0; i < state->seen_capacity; ++i) {
            uint32_t old = state->seen[i];
            if (old == 0)
                continue;
            uint32_t at = (old * 2654435761u) & (capacity - 1);
            while (grown[at] != 0)
                at = (at + 1) & (capacity - 1);
            grown[at] = old;
        }
        free(state->seen);
        state->seen = grown;
        state->seen_capacity = capacity;
    }
    uint32_t mask = state->seen_capacity - 1;
    uint32_t at = (key * 2654435761u) & mask;
    while (state->seen[at] != 0) {
        if (state->seen[at] == key)
            return 0;
        at = (at + 1) & mask;
    }
    state->seen[at] = key;
    ++state->seen_count;
    return 1;
}

int add_file(fat_state *state, uint32_t volume, uint32_t first, uint32_t size)
{
    if (state->file_count == state->file_capacity) {
        uint32_t capacity = state->file_capacity ? state->file_capacity * 2 : 64;
        fat_file *grown = (fat_file *)realloc(state->files, capacity * sizeof *grown);
        if (grown == 0)
            return -1;
        state->files = grown;
        state->file_capacity = capacity;
    }
    state->files[state->file_count++] = fat_file{volume, first, size};
    return 0;
}

// A directory waiting to be listed: its first cluster (0 the fixed root)
// and its path in the container.
struct pending {
    uint32_t cluster;
    uint32_t depth;
    char path[LISTING_DEPTH * 13 + 4];
    size_t length;
};

// Reads the entries of one directory cluster by cluster (or the fixed
// root), adding its files and subdirectories; the subdirectories go on
// `stack`. 0; -1 when no memory is left.
struct pending_stack {
    pending *items;
    uint32_t count;
    uint32_t capacity;
};

pending *push(pending_stack *stack)
{
    if (stack->count == stack->capacity) {
        uint32_t capacity = stack->capacity ? stack->capacity * 2 : 16;
        pending *grown = (pending *)realloc(stack->items, capacity * sizeof *grown);
        if (grown == 0)
            return 0;
        stack->items = grown;
        stack->capacity = capacity;
    }
    return &stack->items[stack->count++];
}

int list_directory(container *box, fat_state *state, uint32_t index, const pending &at,
                   pending_stack *stack)
{
    fat_volume *volume = &state->volumes[index];
    uint8_t *bytes;
    uint64_t length;
    uint32_t clusters = 1;
    uint32_t cluster = at.cluster;
    if (at.cluster == 0) {
        length = (uint64_t)volume->root_entries * ENTRY_SIZE;
    } else {
        if (fat_chain(volume, at.cluster, DIRECTORY_LIMIT / volume->cluster_size, &clusters) !=
            CHAIN_END)
            box->damage = "chaîne de clusters d'un répertoire endommagée";
        length = volume->cluster_size;
        // A sound volume never holds more directory clusters than clusters:
        // chains that run into each other stop there.
        if (clusters > state->budget) {
            box->damage = "clusters partagés entre plusieurs répertoires";
            clusters = (uint32_t)state->budget;
        }
        state->budget -= clusters;
    }
    bytes = (uint8_t *)malloc((size_t)length);
    if (bytes == 0)
        return -1;
    int ended = 0;
    for (uint32_t piece = 0; piece < clusters && !ended; ++piece) {
        uint64_t offset = at.cluster == 0 ? volume->root_offset : cluster_offset(volume, cluster);
        if (image_read(volume, offset, bytes, (size_t)length) != 0) {
            box->damage = "image tronquée ou illisible";
            break;
        }
        for (uint64_t place = 0; place < length; place += ENTRY_SIZE) {
            const uint8_t *entry = bytes + place;
            if (entry[0] == 0) {
                ended = 1;  // DOS reads no further
                break;
            }
            if (entry[0] == ENTRY_DELETED || (entry[ENTRY_ATTRIBUTE] & ATTR_VOLUME) ||
                entry[0] == '.')
                continue;
            char name[13];
            fat_entry_info info;
            decode_entry(volume, entry, name, &info);
            size_t name_length = strlen(name);
            char path[sizeof at.path + 13];
            memcpy(path, at.path, at.length);
            size_t joined = at.length;
            if (joined > 0)
                path[joined++] = '/';
            memcpy(path + joined, name, name_length);
            joined += name_length;
            int directory = (info.attribute & DIRECTORY_BIT) != 0;
            if (!directory) {
                if (add_file(state, index, info.first_cluster, info.size) != 0 ||
                    container_add_cp437_member(box, path, joined, 0, info.size,
                                               state->file_count - 1) != 0) {
                    free(bytes);
                    return -1;
                }
                continue;
            }
            if (container_add_cp437_member(box, path, joined, 1, 0, UINT32_MAX) != 0) {
                free(bytes);
                return -1;
            }
            uint32_t first = info.first_cluster == 0 && volume->bits == 32
                                 ? volume->root_cluster
                                 : info.first_cluster;
            if (!fat_is_cluster(volume, first))
                continue;
            int visit = first_visit(state, first);
            if (visit < 0) {
                free(bytes);
                return -1;
            }
            if (visit == 0 || at.depth + 1 >= LISTING_DEPTH) {
                box->damage = visit == 0 ? "répertoire atteint deux fois (clusters partagés)"
                                         : "arborescence trop profonde";
                continue;
            }
            pending *next = push(stack);
            if (next == 0) {
                free(bytes);
                return -1;
            }
            next->cluster = first;
            next->depth = at.depth + 1;
            memcpy(next->path, path, joined);
            next->length = joined;
        }
        if (at.cluster != 0)
            cluster = fat_entry(volume, cluster);
    }
    free(bytes);
    return 0;
}

// Lists the volume `index` from its root, under `prefix`.
int list_volume(container *box, fat_state *state, uint32_t index, const char *prefix,
                size_t prefix_length)
{
    pending_stack stack = {0, 0, 0};
    fat_volume *volume = &state->volumes[index];
    state->budget = volume->last_cluster - 1;
    if (state->seen != 0)
        memset(state->seen, 0, state->seen_capacity * sizeof *state->seen);
    state->seen_count = 0;
    pending *root = push(&stack);
    if (root == 0)
        return -1;
    root->cluster = volume->bits == 32 ? volume->root_cluster : 0;
    root->depth = 0;
    memcpy(root->path, prefix, prefix_length);
    root->length = prefix_length;
    int result = root->cluster != 0 && first_visit(state, root->cluster) < 0 ? -1 : 0;
    // Each directory cluster is listed once: the work is bounded by the
    // volume's size. Order within a directory is the container's, as stored.
    while (stack.count > 0 && result == 0) {
        pending at = stack.items[--stack.count];
        result = list_directory(box, state, index, at, &stack);
    }
    free(stack.items);
    return result;
}

// Mounts the volumes and lists them; a hard disk's partitions only as its
// directories when `partitions_only` is set.
int open_volumes(container *box, const char **reason, int partitions_only)
{
    fat_state *state = (fat_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    int numbers[VOLUME_LIMIT];
    int count = fat_partition_numbers(box->source, numbers, VOLUME_LIMIT);
    int shown = 0;
    if (count == 0) {
        // No partition table: the volume at the image's start.
        numbers[0] = 0;
        count = 1;
        partitions_only = 0;
    }
    // The layouts first, so that the one table is sized for the largest.
    fat_volume located[VOLUME_LIMIT];
    int found[VOLUME_LIMIT];
    uint64_t largest = 0;
    for (int i = 0; i < count; ++i) {
        found[i] = fat_locate(&located[i], box->source, numbers[i]) == MOUNT_OK;
        if (found[i] && located[i].fat_size > largest)
            largest = located[i].fat_size;
    }
    if (fat_table_open(&state->table, largest) != 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    state->table_open = 1;
    state->partitioned = numbers[0] != 0;
    for (int i = 0; i < count; ++i) {
        if (!found[i])
            continue;
        located[i].table = &state->table;
        if (!fat_table_readable(&located[i]))
            continue;
        // Shown, not kept when the walk enters each partition as a drive.
        uint32_t index = state->volume_count;
        if (!partitions_only)
            state->volumes[state->volume_count++] = located[i];
        char prefix[4] = {0};
        size_t prefix_length = 0;
        if (numbers[i] != 0) {
            if (numbers[i] >= 10)
                prefix[prefix_length++] = (char)('0' + numbers[i] / 10);
            prefix[prefix_length++] = (char)('0' + numbers[i] % 10);
            if (container_add_member(box, prefix, prefix_length, 1, 0, UINT32_MAX) != 0) {
                *reason = "mémoire insuffisante";
                return -1;
            }
        }
        if (!partitions_only && list_volume(box, state, index, prefix, prefix_length) != 0) {
            *reason = "mémoire insuffisante";
            return -1;
        }
        shown = 1;
    }
    if (partitions_only) {
        fat_table_close(&state->table);  // nothing is read through it any more
        state->table_open = 0;
    }
    if (!shown) {
        *reason = "aucune partition FAT lisible";
        return -1;
    }
    return 0;
}

int fat_open(container *box, const char **reason) { return open_volumes(box, reason, 0); }

int fat_open_partitions(container *box, const char **reason)
{
    return open_volumes(box, reason, 1);
}

byte_source *fat_open_member(container *box, const container_member *member,
                             const char **reason)
{
    fat_state *state = (fat_state *)box->state;
    if (member->index >= state->file_count) {
        *reason = "membre introuvable";
        return 0;
    }
    const fat_file &file = state->files[member->index];
    byte_source *source =
        fat_chain_source(&state->volumes[file.volume], file.first_cluster, file.size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

void fat_close(container *box)
{
    fat_state *state = (fat_state *)box->state;
    if (state == 0)
        return;
    if (state->table_open)
        fat_table_close(&state->table);
    free(state->files);
    free(state->seen);
    free(state);
    box->state = 0;
}

}  // namespace

int fat_container_partitioned(const container *box)
{
    const fat_state *state = (const fat_state *)box->state;
    return state != 0 && state->partitioned;
}

// No remove_member: a member of an image inside an archive cannot be
// removed (the archive would have to be written again); an image in the
// host's tree is walked as a drive (platform/image), which removes in place.
const container_format fat_format = {
    "FAT", fat_plausible, fat_recognise, fat_open, fat_open_member, 0, fat_close,
};

const container_format fat_partitions_format = {
    "FAT", fat_plausible, fat_recognise, fat_open_partitions, fat_open_member, 0, fat_close,
};
