// fat_format.cpp: a FAT floppy or hard-disk image as a container, walked a
// directory at a time as DOS serves a drive, and its files removed in place.
//
// A floppy (or any image with a boot sector at its start) has its root
// directory at the container's top. A hard disk's top lists each of its FAT
// partitions as a directory named by DOS's number: 1 to 4 the primary ones,
// from 5 the logical drives of its extended partition; each is a volume of
// its own, walked as its own drive. Names are the 8.3 names that DOS lists
// (long names show as their short names, hidden and system files listed,
// no volume label), in directory order, from code page 437 into UTF-8.
//
// Nothing is listed ahead: each level reads its directory a block at a time
// as the walk asks, a few blocks of directories and of the table stay in
// memory (one table's blocks for all of an image's partitions), so memory
// follows the depth of the walk whatever the volume's size. Nothing is
// trusted: every chain is followed with a bound, a directory that holds one
// of the levels above it is refused, and no directory cluster is listed
// twice in one volume's walk (14^30 paths made of one floppy's clusters end
// as soon as the clusters do); reads never reach beyond the volume's
// partition. The removal in place is fat_removal.cpp's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../platform/image/cp437.h"
#include "../container.h"
#include "fat.h"
#include "fat_removal.h"

namespace {

enum {
    BOOT_SIZE = 512,
    VOLUME_LIMIT = 4 + LOGICAL_LIMIT,
    DIRECTORY_SLOTS = 16,  // the walk goes back and forth between a level and its parent's
    PARTITIONS = UINT32_MAX,  // a level that lists a hard disk's partitions
};

// Why a directory ends before its chain does.
enum { WHOLE, BROKEN, LOOPING, TOO_LONG, UNREADABLE, SHARED, NO_MEMORY };
const char *const damages[] = {
    0, "chaîne de clusters rompue", "chaîne de clusters en boucle", "répertoire trop long",
    "image tronquée ou illisible", "chaîne de clusters partagée avec un autre répertoire",
    "mémoire insuffisante"};

const char contains_parent[] = "le répertoire contient l'un de ses parents";
const char walked_already[] = "répertoire déjà parcouru (clusters partagés)";

// Every directory cluster listed in the walk of one volume: an open-
// addressing set, grown by doubling, whose size follows the directories'
// clusters, never the volume's. Begun again for each volume the walk enters
// (each is a drive of its own).
struct claims {
    uint32_t *set;
    uint32_t capacity;  // a power of two, or 0
    uint32_t count;
    int root;           // the fixed root, which has no cluster
    uint32_t volume;
};

enum { CLAIMED, ALREADY, NO_ROOM };

struct fat_state {
    // The volumes' layouts, read through one table.
    fat_volume volumes[VOLUME_LIMIT];
    int numbers[VOLUME_LIMIT];  // DOS's numbers; 0 for the volume at the image's start
    uint32_t volume_count;
    uint32_t listed;            // the first `listed` are the top's partitions
    fat_table table;
    int table_open;
    int partitioned;
    block_cache directories;
    claims walked;
    fat_removal *removal;       // the removal in place, once one is asked
};

// One level: a directory of a volume, or a hard disk's list of partitions.
struct fat_level {
    fat_level *parent;
    uint32_t volume;     // its index, or PARTITIONS
    uint32_t directory;  // its first cluster, 0 the fixed root
    uint32_t clusters;   // clusters of its chain that may be read
    uint8_t damage;      // why the directory ends before its chain does
    uint8_t look;        // only looked through: nothing claimed
    uint8_t ended;
    uint8_t has_entry;   // `delivered` holds: an entry was delivered
    fat_place next;      // where the listing goes on
    fat_place delivered; // the entry delivered last
    char name[13 * 3 + 1];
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

int fat_recognise(byte_source *source, const uint8_t *, size_t) { return fat_present(source); }

// ---- Keys ------------------------------------------------------------------
//
// A key names a volume (its index, plus one, in the high half) and a cluster
// (a directory's first, 0 the fixed root; a file's first) in the low half.

uint64_t key_of(uint32_t volume, uint32_t cluster)
{
    return (uint64_t)(volume + 1) << 32 | cluster;
}

uint32_t volume_of(uint64_t key) { return (uint32_t)(key >> 32) - 1; }

// ---- Directories already listed ---------------------------------------------

int insert(uint32_t *set, uint32_t capacity, uint32_t cluster)
{
    uint32_t mask = capacity - 1;
    for (uint32_t i = (cluster * 2654435761u) & mask;; i = (i + 1) & mask) {
        if (set[i] == cluster)
            return ALREADY;
        if (set[i] == 0) {
            set[i] = cluster;
            return CLAIMED;
        }
    }
}

void forget_claims(claims *walked)
{
    free(walked->set);
    *walked = claims{0, 0, 0, 0, 0};
}

// Claims the directory cluster `cluster` of `volume` for the walk.
int claim(fat_state *state, uint32_t volume, uint32_t cluster)
{
    const fat_volume *v = &state->volumes[volume];
    claims *walked = &state->walked;
    if (fat_fixed_root(v, cluster)) {
        int result = walked->root ? ALREADY : CLAIMED;
        walked->root = 1;
        return result;
    }
    if (!fat_is_cluster(v, cluster))
        return CLAIMED;  // nothing to list: its chain says so
    if (2 * (walked->count + 1) > walked->capacity) {
        uint32_t capacity = walked->capacity ? 2 * walked->capacity : 1024;
        uint32_t *grown = (uint32_t *)calloc(capacity, sizeof *grown);
        if (grown == 0)
            return NO_ROOM;
        for (uint32_t i = 0; i < walked->capacity; ++i)
            if (walked->set[i] != 0)
                insert(grown, capacity, walked->set[i]);
        free(walked->set);
        walked->set = grown;
        walked->capacity = capacity;
    }
    int result = insert(walked->set, walked->capacity, cluster);
    walked->count += result == CLAIMED;
    return result;
}

// ---- Directories, read a block at a time ------------------------------------

// A directory from its first entry: how many clusters of its chain may be
// read, and why it would end before its chain does.
void open_directory(fat_state *state, fat_level *level)
{
    const fat_volume *v = &state->volumes[level->volume];
    level->damage = WHOLE;
    level->clusters = 0;
    level->next = fat_place{0, 0, level->directory};
    level->delivered = level->next;
    if (fat_fixed_root(v, level->directory))
        return;
    uint32_t failures = fat_failures(v);
    uint32_t count;
    switch (fat_chain(v, level->directory, DIRECTORY_LIMIT / v->cluster_size, &count)) {
    case CHAIN_BROKEN: level->damage = BROKEN; break;
    case CHAIN_LOOP: level->damage = LOOPING; break;
    case CHAIN_LONG: level->damage = TOO_LONG; break;
    default: break;
    }
    if (fat_failures(v) != failures)
        level->damage = UNREADABLE;
    level->clusters = count;
}

// The entry of `place`, read through the blocks; advances `place` along the
// chain (never back). Null at the end of what may be read, with *damage set
// when that end comes before the chain's or the image cannot give it.
uint8_t *entry_at(fat_state *state, const fat_level *level, fat_place *place, uint8_t *damage)
{
    const fat_volume *v = &state->volumes[level->volume];
    *damage = WHOLE;
    uint64_t byte = (uint64_t)place->index * ENTRY_SIZE;
    uint64_t block, base;
    uint32_t length;
    if (fat_fixed_root(v, level->directory)) {
        uint64_t size = (uint64_t)v->root_entries * ENTRY_SIZE;
        if (byte >= size)
            return 0;
        base = byte - byte % CACHE_BLOCK;
        block = v->root_offset + base;
        length = (uint32_t)(size - base < CACHE_BLOCK ? size - base : (uint64_t)CACHE_BLOCK);
    } else {
        uint64_t ordinal = byte / v->cluster_size;
        if (ordinal >= level->clusters) {
            *damage = level->damage;
            return 0;
        }
        for (; place->ordinal < ordinal; ++place->ordinal)
            place->cluster = fat_entry(v, place->cluster);
        uint32_t in_cluster = (uint32_t)(byte % v->cluster_size);
        length = v->cluster_size < CACHE_BLOCK ? v->cluster_size : (uint32_t)CACHE_BLOCK;
        base = byte - in_cluster % length;
        block = cluster_offset(v, place->cluster) + (in_cluster - in_cluster % length);
    }
    // An image cut inside the directory still gives the entries before the cut.
    if (block < v->image_size && length > v->image_size - block)
        length = (uint32_t)((v->image_size - block) / ENTRY_SIZE * ENTRY_SIZE);
    if (block >= v->image_size || byte - base >= length) {
        *damage = UNREADABLE;
        return 0;
    }
    if (state->directories.slots == 0 && cache_open(&state->directories, DIRECTORY_SLOTS) != 0) {
        *damage = NO_MEMORY;
        return 0;
    }
    uint8_t *bytes = cache_block(&state->directories, v, block, length);
    if (bytes == 0) {
        *damage = UNREADABLE;
        return 0;
    }
    return bytes + (byte - base);
}

// 1 when DOS takes the entry for a name it lists: not free, not a volume
// label, not a piece of a long name.
int is_listed(const uint8_t *entry)
{
    return entry[0] != ENTRY_DELETED && (entry[ENTRY_ATTRIBUTE] & ATTR_VOLUME) == 0;
}

// ---- The walker --------------------------------------------------------------

void *fat_begin(container *box, void *above, uint64_t key, int look, const char **reason)
{
    fat_state *state = (fat_state *)box->state;
    fat_level *parent = (fat_level *)above;
    fat_level *level = (fat_level *)calloc(1, sizeof *level);
    if (level == 0) {
        *reason = "mémoire insuffisante";
        return 0;
    }
    level->parent = parent;
    level->look = (uint8_t)(look != 0);
    if (key == 0 && state->partitioned) {
        level->volume = PARTITIONS;
        return level;
    }
    uint32_t volume = key == 0 ? 0 : volume_of(key);
    if (volume >= state->volume_count) {
        free(level);
        *reason = "répertoire introuvable";
        return 0;
    }
    const fat_volume *v = &state->volumes[volume];
    uint32_t directory = key == 0 ? fat_root(v) : (uint32_t)key;
    // An entry's first cluster 0 (in ".." also) is the root, whatever the FAT.
    if (directory == 0)
        directory = fat_root(v);
    level->volume = volume;
    level->directory = directory;
    if (!look) {
        // Entered from outside the volume (its top, a partition, a typed
        // start directory): a drive of its own, walked afresh.
        if (parent == 0 || parent->volume != volume) {
            forget_claims(&state->walked);
            state->walked.volume = volume;
            state->table.next_free = 2;
        }
        // A directory that holds one of the levels above it would be walked
        // for ever.
        const char *problem = 0;
        for (const fat_level *at = parent; at != 0 && at->volume == volume; at = at->parent)
            if (at->directory == directory)
                problem = contains_parent;
        if (problem == 0) {
            int claimed = claim(state, volume, directory);
            if (claimed == ALREADY)
                problem = walked_already;
            else if (claimed == NO_ROOM)
                problem = damages[NO_MEMORY];
        }
        if (problem) {
            free(level);
            *reason = problem;
            return 0;
        }
    }
    open_directory(state, level);
    return level;
}

// The name of entry `entry` as DOS lists it, in UTF-8 into the level.
void name_entry(fat_level *level, const fat_volume *v, const uint8_t *entry, fat_entry_info *info)
{
    char name[13];
    decode_entry(v, entry, name, info);
    size_t length = 0;
    for (const char *c = name; *c != '\0'; ++c)
        length += cp437_to_utf8((uint8_t)*c, level->name + length);
    level->name[length] = '\0';
}

int deliver_partition(fat_state *state, fat_level *level, container_entry *entry)
{
    uint32_t index = level->next.index;
    if (index >= state->listed)
        return LEVEL_END;
    level->next.index++;
    int number = state->numbers[index];
    size_t length = 0;
    if (number >= 10)
        level->name[length++] = (char)('0' + number / 10);
    level->name[length++] = (char)('0' + number % 10);
    level->name[length] = '\0';
    *entry = container_entry{level->name, (uint32_t)length, 1, 0,
                             key_of(index, fat_root(&state->volumes[index]))};
    return LEVEL_ENTRY;
}

int fat_next(container *box, void *opaque, container_entry *entry, const char **reason)
{
    fat_state *state = (fat_state *)box->state;
    fat_level *level = (fat_level *)opaque;
    if (level->ended)
        return LEVEL_END;
    if (level->volume == PARTITIONS)
        return deliver_partition(state, level, entry);
    const fat_volume *v = &state->volumes[level->volume];
    for (;;) {
        uint32_t ordinal = level->next.ordinal;
        uint8_t damage;
        uint8_t *bytes = entry_at(state, level, &level->next, &damage);
        if (bytes != 0 && level->next.ordinal != ordinal && !level->look) {
            // A cluster that another directory has listed ends this one.
            int claimed = claim(state, level->volume, level->next.cluster);
            if (claimed != CLAIMED) {
                level->clusters = level->next.ordinal;
                level->damage = claimed == ALREADY ? SHARED : NO_MEMORY;
                bytes = 0;
                damage = level->damage;
            }
        }
        if (bytes == 0) {
            level->ended = 1;
            if (damage == WHOLE)
                return LEVEL_END;
            *reason = damages[damage];
            return LEVEL_DAMAGED;
        }
        fat_place here = level->next;
        level->next.index++;
        if (bytes[0] == 0) {
            level->ended = 1;
            return LEVEL_END;  // DOS reads no further
        }
        if (!is_listed(bytes))
            continue;
        fat_entry_info info;
        name_entry(level, v, bytes, &info);
        level->delivered = here;
        level->has_entry = 1;
        int directory = (info.attribute & FAT_DIRECTORY) != 0;
        *entry = container_entry{level->name, (uint32_t)strlen(level->name), (uint8_t)directory,
                                 directory ? 0 : info.size,
                                 key_of(level->volume, info.first_cluster)};
        return LEVEL_ENTRY;
    }
}

void fat_end(container *box, void *level)
{
    fat_state *state = (fat_state *)box->state;
    fat_removal_forget(state->removal, level);
    free(level);
}

byte_source *fat_open_file(container *box, uint64_t key, uint64_t size, const char **reason)
{
    fat_state *state = (fat_state *)box->state;
    uint32_t volume = volume_of(key);
    *reason = 0;  // told by the file's line
    if (key == 0 || volume >= state->volume_count || size > UINT32_MAX)
        return 0;
    const fat_volume *v = &state->volumes[volume];
    uint32_t first = (uint32_t)key;
    if (size > 0 && !cluster_in_image(v, first))
        return 0;  // no byte of it can be read
    byte_source *source = fat_chain_source(v, first, (uint32_t)size);
    if (source == 0)
        *reason = "mémoire insuffisante";
    return source;
}

// ---- The removal in place, on the entry a level delivered last -------------

// Where the entry that `level` delivered last lies, for the removal.
int delivered(container *box, void *opaque, fat_removal_target *target)
{
    fat_state *state = (fat_state *)box->state;
    fat_level *level = (fat_level *)opaque;
    if (level == 0 || level->volume == PARTITIONS || !level->has_entry)
        return -1;
    if (state->removal == 0 && (state->removal = fat_removal_new()) == 0)
        return -1;
    *target = fat_removal_target{&state->volumes[level->volume], &state->directories, level,
                                 level->volume, level->directory, level->delivered};
    return 0;
}

int fat_check(container *box, void *level, uint32_t wipe, uint8_t *attributes,
              const char **reason)
{
    fat_removal_target target;
    *reason = 0;
    if (delivered(box, level, &target) != 0)
        return -1;
    fat_state *state = (fat_state *)box->state;
    return fat_removal_check(state->removal, &target, box->source, wipe, attributes, reason);
}

int fat_set_attributes(container *box, void *level, uint8_t attributes)
{
    fat_removal_target target;
    fat_state *state = (fat_state *)box->state;
    return delivered(box, level, &target) == 0
               ? fat_removal_set_attributes(state->removal, &target, attributes)
               : -1;
}

long fat_write(container *box, void *level, uint32_t offset, const uint8_t *bytes,
               uint32_t length)
{
    fat_removal_target target;
    fat_state *state = (fat_state *)box->state;
    return delivered(box, level, &target) == 0
               ? fat_removal_write(state->removal, &target, offset, bytes, length)
               : -1;
}

int fat_finish(container *box, void *level)
{
    fat_removal_target target;
    fat_state *state = (fat_state *)box->state;
    return delivered(box, level, &target) == 0 ? fat_removal_finish(state->removal, &target)
                                               : -1;
}

int fat_remove(container *box, void *level)
{
    fat_removal_target target;
    fat_state *state = (fat_state *)box->state;
    return delivered(box, level, &target) == 0 ? fat_removal_delete(state->removal, &target)
                                               : -1;
}

const container_walker fat_walker = {
    fat_begin, fat_next, fat_end, fat_open_file,
    fat_check, fat_set_attributes, fat_write, fat_finish, fat_remove,
};

// ---- Opening -----------------------------------------------------------------

int fat_open(container *box, const char **reason)
{
    fat_state *state = (fat_state *)calloc(1, sizeof *state);
    if (state == 0) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    box->state = state;
    int numbers[VOLUME_LIMIT];
    int count = fat_partition_numbers(box->source, numbers, VOLUME_LIMIT);
    if (count == 0) {
        // No partition table: the volume at the image's start.
        numbers[0] = 0;
        count = 1;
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
        state->numbers[state->volume_count] = numbers[i];
        state->volumes[state->volume_count++] = located[i];
    }
    state->listed = state->volume_count;
    if (state->volume_count == 0) {
        *reason = state->partitioned ? "aucune partition FAT lisible" : "image illisible";
        return -1;
    }
    box->walker = &fat_walker;
    return 0;
}

// The container lists nothing: every level is the walker's.
byte_source *fat_open_member(container *, const container_member *, const char **reason)
{
    *reason = "membre introuvable";
    return 0;
}

void fat_close(container *box)
{
    fat_state *state = (fat_state *)box->state;
    if (state == 0)
        return;
    fat_removal_free(state->removal);
    if (state->table_open)
        fat_table_close(&state->table);
    cache_close(&state->directories);
    forget_claims(&state->walked);
    free(state);
    box->state = 0;
}

// 1 when partition `number` of the image is a logical drive that it has.
int has_logical_drive(byte_source *source, int number)
{
    int numbers[VOLUME_LIMIT];
    int count = fat_partition_numbers(source, numbers, VOLUME_LIMIT);
    for (int i = 0; i < count; ++i)
        if (numbers[i] == number)
            return 1;
    return 0;
}

}  // namespace

int fat_container_partitioned(const container *box)
{
    const fat_state *state = box->format == &fat_format ? (const fat_state *)box->state : 0;
    return state != 0 && state->partitioned;
}

const char *fat_partition_refusal(byte_source *source, int number)
{
    static char problem[96];
    if (number < 0 || (number >= 5 && !has_logical_drive(source, number)))
        return has_logical_drive(source, 5)
                   ? "les partitions sont numérotées de 1 à 4, les lecteurs logiques "
                     "de la partition étendue à partir de 5"
                   : "les partitions sont numérotées de 1 à 4";
    // Named by its number, a partition of any type is read when it holds a
    // FAT volume.
    fat_volume found;
    switch (fat_locate(&found, source, number)) {
    case MOUNT_OK: return 0;
    case MOUNT_NO_TABLE: return "l'image n'a pas de table de partitions";
    case MOUNT_NOT_FAT: return "n'est pas une image FAT";
    default: break;
    }
    snprintf(problem, sizeof problem, "la partition %d ne contient pas de système de fichiers FAT",
             number);
    return problem;
}

int fat_container_partition(container *box, int number, uint64_t *key, const char **reason)
{
    fat_state *state = (fat_state *)box->state;
    *reason = fat_partition_refusal(box->source, number);
    if (*reason != 0)
        return -1;
    for (uint32_t i = 0; i < state->volume_count; ++i) {
        if (state->numbers[i] == number && state->partitioned) {
            *key = key_of(i, fat_root(&state->volumes[i]));
            return 0;
        }
    }
    // A partition the top does not list (of another type, or whose table
    // cannot be read): the one table's blocks are named by their place in
    // the image, and serve a volume of any size.
    fat_volume found;
    fat_locate(&found, box->source, number);
    found.table = &state->table;
    if (!fat_table_readable(&found)) {
        *reason = "image illisible";
        return -1;
    }
    if (state->volume_count == VOLUME_LIMIT) {
        *reason = "mémoire insuffisante";
        return -1;
    }
    uint32_t index = state->volume_count++;
    state->numbers[index] = number;
    state->volumes[index] = found;
    *key = key_of(index, fat_root(&found));
    return 0;
}

// No remove_member: a file of an image is removed in place, by the walker's
// steps (fat_removal.cpp), where the image's source takes writes.
const container_format fat_format = {
    "FAT", fat_plausible, fat_recognise, fat_open, fat_open_member, 0, fat_close,
};
