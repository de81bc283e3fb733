// image.cpp: the operations of platform.h on a FAT disk image, as DOS serves a drive.
//
// Paths are those of the walk: the operator's word (which stands for DOS's
// "A:" and an optional start directory), then "\" and names in code page
// 437. Each level of the walk keeps the first cluster of its directory and
// the place where its listing goes on; a subdirectory is looked up by its
// last name in its parent's directory, on from the one looked up before.
// Directories and the FAT are read a block at a time, so that memory stays
// the same whatever the volume's size, and no directory cluster is listed
// twice in a run, so that the walk ends in time bounded by the image's.
// Only the search's current entry is ever opened, its attributes changed or
// deleted: the file that the probe has just examined.
//
// Nothing is trusted: every chain is followed with a bound, every offset is
// checked against the image file's size, and a removal writes only to a
// file whose chain is sound and reached by no other entry of the volume.
//
// The image file itself is reached only through the host adapter
// (host_walk.h: its opening, its kind, its bytes as a source), so that the
// same drive serves the POSIX program and brasquel.exe.
#include "image.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../run/run.h"
#include "../host/operations.h"
#include "console.h"
#include "../../containers/fat/fat.h"
#include "../../containers/walk/host_walk.h"

namespace {

// DOS's limits with the drive "A:": 64 characters and 65, with the zero.
enum { DOS_PATH_BUFFER = 65, DOS_FULL_PATH = 66, DOS_DRIVE_LENGTH = 2 };

fat_volume volume;
int writable;
const char *top;          // the operator's word, as typed
size_t top_length;
size_t dos_top_length;    // DOS's length of it: "A:", or "A:\DIR" in code page 437
size_t top_start;         // where its start directory begins
uint32_t top_directory;
const char *top_problem;  // why the start directory cannot be listed, or null

const char not_a_directory[] = "n'est pas un répertoire";
const char not_found[] = "répertoire introuvable";
const char bad_path[] = "chemin invalide";

uint32_t root_directory(void) { return volume.bits == 32 ? volume.root_cluster : 0; }

// The directory that an entry's first cluster designates: 0 (in "..") is
// the root, whatever the FAT.
uint32_t directory_of(uint32_t cluster) { return cluster == 0 ? root_directory() : cluster; }

// ---- Directories, read a block at a time ----------------------------------

search_record initial_dta;
search_record *current_dta = &initial_dta;

// Why a directory ends before its chain does.
enum { WHOLE, BROKEN, LOOPING, TOO_LONG, UNREADABLE, SHARED, NO_MEMORY };
const char *const damages[] = {
    0, "chaîne de clusters rompue", "chaîne de clusters en boucle", "répertoire trop long",
    "image tronquée ou illisible", "chaîne de clusters partagée avec un autre répertoire",
    "mémoire insuffisante"};

// The walk goes back and forth between a level and its parent's look-ups:
// a few blocks of directories stay in memory, taken at the first listing.
enum { DIRECTORY_SLOTS = 16 };
block_cache directory_blocks;

int fixed_root(uint32_t directory) { return directory == 0 && volume.bits != 32; }

// A directory from its first entry: how many clusters of its chain may be
// read, and why it would end before its chain does.
void open_directory(image_level *level, uint32_t directory)
{
    level->directory = directory;
    level->damage = WHOLE;
    level->clusters = 0;
    level->next = level->seek = image_place{0, 0, directory};
    level->entry = 0;
    level->entry_cluster = directory;
    if (fixed_root(directory))
        return;
    uint32_t failures = fat_failures(&volume);
    uint32_t count;
    switch (fat_chain(&volume, directory, DIRECTORY_LIMIT / volume.cluster_size, &count)) {
    case CHAIN_BROKEN: level->damage = BROKEN; break;
    case CHAIN_LOOP: level->damage = LOOPING; break;
    case CHAIN_LONG: level->damage = TOO_LONG; break;
    default: break;
    }
    if (fat_failures(&volume) != failures)
        level->damage = UNREADABLE;
    level->clusters = count;
}

// Where the entry of `place` lies in the image: the block that holds it
// and its offset there. Advances `place` along the chain (never back).
// 0, or -1 at the end of what may be read, with *damage set when that end
// comes before the chain's.
int locate(const image_level *level, image_place *place, uint64_t *block, uint32_t *length,
           uint32_t *within, uint8_t *damage)
{
    *damage = WHOLE;
    uint64_t byte = (uint64_t)place->index * ENTRY_SIZE;
    uint64_t base;
    if (fixed_root(level->directory)) {
        uint64_t size = (uint64_t)volume.root_entries * ENTRY_SIZE;
        if (byte >= size)
            return -1;
        base = byte - byte % CACHE_BLOCK;
        *block = volume.root_offset + base;
        *length = (uint32_t)(size - base < CACHE_BLOCK ? size - base : (uint64_t)CACHE_BLOCK);
    } else {
        uint64_t ordinal = byte / volume.cluster_size;
        if (ordinal >= level->clusters) {
            *damage = level->damage;
            return -1;
        }
        for (; place->ordinal < ordinal; ++place->ordinal)
            place->cluster = fat_entry(&volume, place->cluster);
        uint32_t in_cluster = (uint32_t)(byte % volume.cluster_size);
        *length = volume.cluster_size < CACHE_BLOCK ? volume.cluster_size : (uint32_t)CACHE_BLOCK;
        base = byte - in_cluster % *length;
        *block = cluster_offset(&volume, place->cluster) + (in_cluster - in_cluster % *length);
    }
    *within = (uint32_t)(byte - base);
    return 0;
}

// The entry of `place`, read through the blocks; null where locate ends,
// or with *damage set when the image cannot give it.
uint8_t *entry_at(const image_level *level, image_place *place, uint8_t *damage)
{
    uint64_t block;
    uint32_t length, within;
    if (locate(level, place, &block, &length, &within, damage) != 0)
        return 0;
    if (directory_blocks.slots == 0 && cache_open(&directory_blocks, DIRECTORY_SLOTS) != 0) {
        *damage = NO_MEMORY;
        return 0;
    }
    uint8_t *bytes = cache_block(&directory_blocks, &volume, block, length);
    if (bytes == 0) {
        *damage = UNREADABLE;
        return 0;
    }
    return bytes + within;
}

// The level and place of entry `index` of `directory`: the search's own
// when it is the entry it delivered last or one of its cluster (as a
// removal asks), otherwise the directory from its start.
void place_of(uint32_t directory, uint32_t index, image_level *level, image_place *place)
{
    const image_level &current = current_dta->image;
    uint32_t per_cluster = volume.cluster_size / ENTRY_SIZE;
    if (current.found && current.directory == directory && !fixed_root(directory) &&
        index / per_cluster == current.entry / per_cluster) {
        *level = current;
        *place = image_place{index, index / per_cluster, current.entry_cluster};
        return;
    }
    open_directory(level, directory);
    *place = image_place{index, 0, directory};
}

uint8_t *listed_entry(uint32_t directory, uint32_t index)
{
    image_level level;
    image_place place;
    place_of(directory, index, &level, &place);
    uint8_t damage;
    return entry_at(&level, &place, &damage);
}

// Writes `length` bytes at `offset` of the entry, on the image and in the
// blocks in memory. 0, or -1.
int write_entry(uint32_t directory, uint32_t index, size_t offset, const uint8_t *bytes,
                size_t length)
{
    image_level level;
    image_place place;
    place_of(directory, index, &level, &place);
    uint64_t block;
    uint32_t block_length, within;
    uint8_t damage;
    if (offset + length > ENTRY_SIZE ||
        locate(&level, &place, &block, &block_length, &within, &damage) != 0)
        return -1;
    uint64_t where = block + within + offset;
    if (image_write(&volume, where, bytes, length) != 0)
        return -1;
    cache_update(&directory_blocks, where, bytes, length);
    return 0;
}

// 1 when DOS takes the entry at `entry` for a name it lists: not free, not a
// volume label, not a piece of a long name.
int is_listed(const uint8_t *entry)
{
    return entry[0] != ENTRY_DELETED && (entry[ENTRY_ATTRIBUTE] & ATTR_VOLUME) == 0;
}

int same_name(const char *listed, const char *name, size_t length)
{
    if (strlen(listed) != length)
        return 0;
    for (size_t i = 0; i < length; ++i)
        if (cp437_upper((uint8_t)listed[i]) != cp437_upper((uint8_t)name[i]))
            return 0;
    return 1;
}

// Finds the subdirectory `name` (`length` bytes) of the directory of
// `level`: from its place `seek` on, then from its start up to there. The
// walk asks for the subdirectories in the order they were listed, so each
// look-up reads on from the one found before it, and a directory is read
// about once for all of them. Null with *found set, or why not; a file
// named on the way (with `file`) fills *file.
const char *look_up(image_level *level, const char *name, size_t length, uint32_t *found,
                    fat_entry_info *file = 0)
{
    const image_place from = level->seek;
    uint8_t damage = WHOLE;
    for (int round = 0; round < 2; ++round) {
        image_place place = round == 0 ? from : image_place{0, 0, level->directory};
        while (round == 0 || place.index < from.index) {
            uint8_t *entry = entry_at(level, &place, &damage);
            if (entry == 0 || entry[0] == 0)
                break;  // DOS reads no further
            ++place.index;
            if (!is_listed(entry))
                continue;
            char listed[13];
            fat_entry_info info;
            decode_entry(&volume, entry, listed, &info);
            if (!same_name(listed, name, length))
                continue;
            if ((info.attribute & ATTR_DIRECTORY) == 0) {
                if (file)
                    *file = info;
                return not_a_directory;
            }
            *found = directory_of(info.first_cluster);
            level->seek = place;
            return 0;
        }
    }
    return damage != WHOLE ? damages[damage] : not_found;
}

// A file that a typed start directory runs through (a container in the
// drive): its chain, and the names of the word after it.
struct through_file {
    int valid;
    fat_entry_info info;
    size_t names;  // names of the start directory up to the file, itself included
} through;

// Follows the names of `path` from `directory`, "\" between them. A file
// met on the way is noted in `through` (when `note` is set).
const char *follow(uint32_t directory, const char *path, size_t length, uint32_t *found,
                   int note = 0)
{
    size_t start = 0;
    size_t names = 0;
    while (start <= length) {
        const char *end = (const char *)memchr(path + start, '\\', length - start);
        size_t stop = end ? (size_t)(end - path) : length;
        if (stop == start)
            return bad_path;  // an empty name, as in "\\"
        image_level level;
        open_directory(&level, directory);
        fat_entry_info file;
        const char *problem = look_up(&level, path + start, stop - start, &directory,
                                      note ? &file : 0);
        ++names;
        if (problem == not_a_directory && note)
            through = through_file{1, file, names};
        if (problem)
            return problem;
        start = stop + 1;
    }
    *found = directory;
    return 0;
}

// ---- Directories already listed -------------------------------------------
//
// Every cluster of a directory listed in this run, so that entries that
// share directories (a damaged image can make a tree of 14^30 of them out
// of a floppy) never list one twice: the walk then reads each cluster of
// the image at most once. An open-addressing set, grown by doubling; its
// size follows the directories' clusters, never the volume's.

enum { CLAIMED, ALREADY, NO_ROOM };
uint32_t *walked;
uint32_t walked_capacity;  // a power of two, or 0
uint32_t walked_count;
int root_walked;           // the fixed root, which has no cluster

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

// Claims the directory cluster `cluster` for this run's listing.
int claim(uint32_t cluster)
{
    if (fixed_root(cluster)) {
        int result = root_walked ? ALREADY : CLAIMED;
        root_walked = 1;
        return result;
    }
    if (!fat_is_cluster(&volume, cluster))
        return CLAIMED;  // nothing to list: its chain says so
    if (2 * (walked_count + 1) > walked_capacity) {
        uint32_t capacity = walked_capacity ? 2 * walked_capacity : 1024;
        uint32_t *grown = (uint32_t *)calloc(capacity, sizeof *grown);
        if (grown == 0)
            return NO_ROOM;
        for (uint32_t i = 0; i < walked_capacity; ++i)
            if (walked[i] != 0)
                insert(grown, capacity, walked[i]);
        free(walked);
        walked = grown;
        walked_capacity = capacity;
    }
    int result = insert(walked, walked_capacity, cluster);
    walked_count += result == CLAIMED;
    return result;
}

// ---- Levels of the walk ---------------------------------------------------

// The path of the directory being listed, for messages.
char listed_path[FULL_PATH_SIZE];
size_t listed_path_length;

// Finds the directory whose path is the first `length` bytes of `path`.
const char *find_directory(const char *path, size_t length, search_record *parent,
                           uint32_t *found)
{
    if (length < top_length || memcmp(path, top, top_length) != 0 ||
        (length > top_length && path[top_length] != '\\'))
        return bad_path;  // not below the operator's word: not in the image
    if (top_problem)
        return top_problem;
    if (length == top_length) {
        *found = top_directory;
        return 0;
    }
    // One name below the parent level, as the walk goes: look there only,
    // on from its last look-up.
    image_level &above = parent->image;
    if (above.found && above.path_length >= top_length && above.path_length + 1 < length &&
        path[above.path_length] == '\\' &&
        memchr(path + above.path_length + 1, '\\', length - above.path_length - 1) == 0)
        return look_up(&above, path + above.path_length + 1, length - above.path_length - 1,
                       found);
    return follow(top_directory, path + top_length + 1, length - top_length - 1, found);
}

int end_search(int result)
{
    current_dta->searching = 0;
    return result;
}

int deliver(void)
{
    search_record *record = current_dta;
    image_level &level = record->image;
    for (;;) {
        uint32_t ordinal = level.next.ordinal;
        uint8_t damage;
        uint8_t *entry = entry_at(&level, &level.next, &damage);
        if (entry != 0 && level.next.ordinal != ordinal) {
            // A cluster that another directory has listed ends this one.
            int claimed = claim(level.next.cluster);
            if (claimed != CLAIMED) {
                level.clusters = level.next.ordinal;
                level.damage = claimed == ALREADY ? SHARED : NO_MEMORY;
                entry = 0;
                damage = level.damage;
            }
        }
        if (entry == 0) {
            if (damage == WHOLE)
                return end_search(FIND_NONE);
            image_tell("lecture interrompue du répertoire", listed_path, listed_path_length,
                       damages[damage]);
            return end_search(FIND_FAILED);
        }
        uint32_t index = level.next.index++;
        if (entry[0] == 0)
            return end_search(FIND_NONE);  // DOS reads no further
        if (!is_listed(entry))
            continue;
        fat_entry_info info;
        decode_entry(&volume, entry, record->name, &info);
        record->attribute = info.attribute;
        level.entry = index;
        level.entry_cluster = level.next.cluster;
        return FIND_OK;
    }
}

search_record *image_get_dta(void) { return current_dta; }

void image_set_dta(search_record *record)
{
    if (record == current_dta)
        return;
    if (record == current_dta->parent) {
        current_dta->searching = 0;
    } else {
        record->parent = current_dta;
        record->image = image_level{};
        record->searching = 0;
        record->attribute = 0;
        record->name[0] = '\0';
    }
    current_dta = record;
}

int image_find_first(const char *pattern, uint8_t)
{
    search_record *record = current_dta;
    image_level &level = record->image;
    record->searching = 0;
    level.found = 0;

    size_t length = strlen(pattern);
    static const char all_names[] = "\\*.*";
    if (length < 4 || strcmp(pattern + length - 4, all_names) != 0)
        return FIND_FAILED;
    size_t directory_length = length - 4;
    uint32_t directory = 0;
    const char *problem = find_directory(pattern, directory_length, record->parent, &directory);
    // A directory that holds one of the levels above it would be walked for ever.
    for (const search_record *above = record->parent; problem == 0 && above != 0;
         above = above->parent)
        if (above->image.found && above->image.directory == directory)
            problem = "le répertoire contient l'un de ses parents";
    if (problem == 0) {
        int claimed = claim(directory);
        if (claimed == ALREADY)
            problem = "répertoire déjà parcouru (clusters partagés)";
        else if (claimed == NO_ROOM)
            problem = damages[NO_MEMORY];
    }
    if (problem) {
        image_tell("impossible d'explorer", pattern, directory_length, problem);
        return FIND_FAILED;
    }
    memcpy(listed_path, pattern, directory_length);
    listed_path_length = directory_length;
    open_directory(&level, directory);
    level.path_length = (uint32_t)directory_length;
    level.found = 1;
    record->searching = 1;
    return deliver();
}

int image_find_next(void)
{
    if (!current_dta->searching)
        return FIND_NONE;
    return deliver();
}

// ---- Files ----------------------------------------------------------------

// The search's current entry when `path` is its directory's path, "\" and
// its name; null otherwise.
search_record *entry_of(const char *path)
{
    search_record *record = current_dta;
    size_t length = strlen(path);
    size_t name_length = strlen(record->name);
    if (!record->searching || length != record->image.path_length + 1 + name_length ||
        path[record->image.path_length] != '\\' ||
        memcmp(path + length - name_length, record->name, name_length) != 0)
        return 0;
    return record;
}

// The current entry of `path` decoded; 0, or -1 when there is none.
int entry_info(const char *path, search_record **record, fat_entry_info *info)
{
    *record = entry_of(path);
    if (*record == 0)
        return -1;
    const uint8_t *entry = listed_entry((*record)->image.directory, (*record)->image.entry);
    if (entry == 0)
        return -1;
    char name[13];
    decode_entry(&volume, entry, name, info);
    return (info->attribute & (ATTR_DIRECTORY | ATTR_VOLUME)) ? -1 : 0;
}

uint32_t clusters_for(uint32_t size)
{
    return (uint32_t)(((uint64_t)size + volume.cluster_size - 1) / volume.cluster_size);
}

// 1 when the file's chain holds exactly the clusters its size needs, each
// once, each inside the image file: the only kind a removal writes to.
int sound_chain(const fat_entry_info &info)
{
    uint32_t needed = clusters_for(info.size);
    if (needed == 0)
        return info.first_cluster == 0;
    uint32_t count;
    if (fat_chain(&volume, info.first_cluster, needed, &count) != CHAIN_END || count != needed)
        return 0;
    uint32_t cluster = info.first_cluster;
    for (uint32_t i = 0; i < needed; ++i, cluster = fat_entry(&volume, cluster))
        if (!cluster_in_image(&volume, cluster))
            return 0;
    return 1;
}

// ---- What a removal may write -------------------------------------------

// The module's chain as runs of neighbouring clusters, in ascending order:
// the clusters that nothing else on the volume may reach.
enum { MODULE_RUNS = 256, TREE_DEPTH = 256, SCAN_PIECE = 4096 };

struct cluster_run {
    uint32_t first;
    uint32_t count;
};

cluster_run module_runs[MODULE_RUNS];
uint32_t module_run_count;

// Takes the `count` clusters of the chain from `first`. 0, or -1 when they
// make more runs than are kept.
int collect_runs(uint32_t first, uint32_t count)
{
    module_run_count = 0;
    uint32_t cluster = first;
    for (uint32_t i = 0; i < count; ++i, cluster = fat_entry(&volume, cluster)) {
        cluster_run *last = module_run_count ? &module_runs[module_run_count - 1] : 0;
        if (last && cluster == last->first + last->count) {
            ++last->count;
            continue;
        }
        if (module_run_count == MODULE_RUNS)
            return -1;
        module_runs[module_run_count++] = cluster_run{cluster, 1};
    }
    for (uint32_t i = 1; i < module_run_count; ++i)
        for (uint32_t j = i; j > 0 && module_runs[j - 1].first > module_runs[j].first; --j) {
            cluster_run swapped = module_runs[j];
            module_runs[j] = module_runs[j - 1];
            module_runs[j - 1] = swapped;
        }
    return 0;
}

int in_module(uint32_t cluster)
{
    uint32_t low = 0, high = module_run_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const cluster_run &run = module_runs[middle];
        if (cluster < run.first)
            high = middle;
        else if (cluster - run.first >= run.count)
            low = middle + 1;
        else
            return 1;
    }
    return 0;
}

const char shared_chain[] = "chaîne de clusters partagée avec un autre fichier";
const char shared_volume[] = "clusters partagés entre plusieurs fichiers du volume";

// One pass over every directory of the volume: does any entry other than
// the module's own reach one of its clusters? Each chain is followed as
// fat_chain bounds it, and their distinct clusters are counted against the
// volume's: a sound volume never uses more, so a walk that would (shared
// directories, level after level) stops there. Memory is a stack of
// levels and one piece of a directory.
struct scan_level {
    uint32_t directory;  // first cluster; 0 the fixed root
    uint32_t cluster;    // the cluster being read
    uint32_t remaining;  // clusters of the chain after it
    uint64_t offset;     // the next entry's place in the image file
    uint64_t end;        // where the cluster (or the fixed root) ends
};

struct volume_scan {
    scan_level levels[TREE_DEPTH];
    uint32_t depth;
    uint64_t budget;      // distinct clusters that the chains may still take
    uint64_t own_entry;   // the module's entry, in the image file
    uint8_t piece[SCAN_PIECE];
    uint64_t piece_offset;
    size_t piece_length;
    int unreadable;       // a directory that lies in the file could not be read
};

volume_scan scan;

// Checks the chain from `first`; *count its distinct clusters. Null, or why
// the removal is refused.
const char *check_chain(uint32_t first, uint32_t limit, uint32_t *count)
{
    fat_chain(&volume, first, limit, count);  // however it ends, these clusters count
    if (*count > scan.budget)
        return shared_volume;
    scan.budget -= *count;
    uint32_t cluster = first;
    for (uint32_t i = 0; i < *count; ++i, cluster = fat_entry(&volume, cluster))
        if (in_module(cluster))
            return shared_chain;
    return 0;
}

const char *enter(uint32_t directory)
{
    if (scan.depth == TREE_DEPTH)
        return "arborescence trop profonde pour être vérifiée";
    scan_level &level = scan.levels[scan.depth];
    level.directory = directory;
    if (directory == 0) {
        level.cluster = 0;
        level.remaining = 0;
        level.offset = volume.root_offset;
        level.end = volume.root_offset + (uint64_t)volume.root_entries * ENTRY_SIZE;
    } else {
        uint32_t count;
        const char *problem = check_chain(directory, DIRECTORY_LIMIT / volume.cluster_size,
                                          &count);
        if (problem)
            return problem;
        if (count == 0)
            return 0;
        level.cluster = directory;
        level.remaining = count - 1;
        level.offset = cluster_offset(&volume, directory);
        level.end = level.offset + volume.cluster_size;
    }
    ++scan.depth;
    return 0;
}

// The next entry of the deepest level, or null when it has no more.
const uint8_t *next_entry(scan_level &level)
{
    if (level.offset == level.end) {
        if (level.remaining == 0)
            return 0;
        --level.remaining;
        level.cluster = fat_entry(&volume, level.cluster);
        level.offset = cluster_offset(&volume, level.cluster);
        level.end = level.offset + volume.cluster_size;
    }
    if (level.offset < scan.piece_offset ||
        level.offset >= scan.piece_offset + scan.piece_length) {
        uint64_t length = level.end - level.offset;
        if (length > SCAN_PIECE)
            length = SCAN_PIECE;
        // What lies beyond the image file's end holds no entry.
        if (level.offset >= volume.image_size)
            return 0;
        if (length > volume.image_size - level.offset)
            length = (volume.image_size - level.offset) / ENTRY_SIZE * ENTRY_SIZE;
        if (length == 0)
            return 0;
        if (image_read(&volume, level.offset, scan.piece, (size_t)length) != 0) {
            scan.unreadable = 1;
            return 0;
        }
        scan.piece_offset = level.offset;
        scan.piece_length = (size_t)length;
    }
    const uint8_t *entry = scan.piece + (level.offset - scan.piece_offset);
    level.offset += ENTRY_SIZE;
    return entry;
}

int is_dot_entry(const uint8_t *entry)
{
    return entry[0] == '.' && (memcmp(entry + 1, "          ", 10) == 0 ||
                               memcmp(entry + 1, ".         ", 10) == 0);
}

const char *scan_volume(void)
{
    scan.depth = 0;
    scan.budget = volume.last_cluster - 1;
    scan.piece_offset = 0;
    scan.piece_length = 0;
    scan.unreadable = 0;
    const char *problem = enter(root_directory());
    while (problem == 0 && scan.depth > 0) {
        scan_level &level = scan.levels[scan.depth - 1];
        uint64_t place = level.offset;
        const uint8_t *entry = next_entry(level);
        if (scan.unreadable)
            return "image illisible";
        if (entry == 0 || entry[0] == 0) {
            --scan.depth;  // DOS reads no further than a zero
            continue;
        }
        if (entry[0] == ENTRY_DELETED || entry[ENTRY_ATTRIBUTE] == ATTR_LONG_NAME ||
            (entry[ENTRY_ATTRIBUTE] & ATTR_VOLUME) || is_dot_entry(entry) ||
            place == scan.own_entry)
            continue;
        char name[13];
        fat_entry_info info;
        decode_entry(&volume, entry, name, &info);
        if ((info.attribute & ATTR_DIRECTORY) == 0) {
            uint32_t count;
            problem = check_chain(info.first_cluster, volume.last_cluster, &count);
            continue;
        }
        int above = !fat_is_cluster(&volume, info.first_cluster);
        for (uint32_t i = 0; !above && i < scan.depth; ++i)
            above = scan.levels[i].directory == info.first_cluster;
        if (above) {
            // Its clusters are those of a level being walked: still one of them
            // may be the module's.
            uint32_t count;
            problem = check_chain(info.first_cluster, DIRECTORY_LIMIT / volume.cluster_size,
                                  &count);
            continue;
        }
        problem = enter(info.first_cluster);
    }
    return problem;
}

// Where the entry `index` of `directory` lies in the image file.
uint64_t entry_place(uint32_t directory, uint32_t index)
{
    uint64_t byte = (uint64_t)index * ENTRY_SIZE;
    if (directory == 0 && volume.bits != 32)
        return volume.root_offset + byte;
    uint32_t cluster = directory;
    for (uint64_t i = byte / volume.cluster_size; i > 0; --i)
        cluster = fat_entry(&volume, cluster);
    return cluster_offset(&volume, cluster) + byte % volume.cluster_size;
}

// The entry that the last check found to be the module's alone: the only
// one that the removal's writes may reach.
struct cleared_entry {
    int valid;
    uint32_t directory;
    uint32_t entry;
    uint32_t first_cluster;
} cleared;

int is_cleared(const search_record *record, const fat_entry_info &info)
{
    return cleared.valid && cleared.directory == record->image.directory &&
           cleared.entry == record->image.entry && cleared.first_cluster == info.first_cluster;
}

// The image file may have shrunk while the question waited: nothing is
// written beyond its present end.
void refresh_size(void)
{
    uint64_t now = source_current_size(volume.source);
    if (now < volume.image_size)
        volume.image_size = now;
}

// Before a removal's first write: its chain sound and reached by no other
// entry of the volume. 0, or -1 told.
int clear_for_removal(const char *path, const search_record *record,
                      const fat_entry_info &info)
{
    cleared.valid = 0;
    refresh_size();
    if (!sound_chain(info))
        return -1;
    const char *problem = 0;
    if (collect_runs(info.first_cluster, clusters_for(info.size)) != 0) {
        problem = "chaîne de clusters trop fragmentée pour être vérifiée";
    } else {
        scan.own_entry = entry_place(record->image.directory, record->image.entry);
        problem = scan_volume();
    }
    if (problem) {
        image_tell("suppression refusée de", path, strlen(path), problem);
        return -1;
    }
    cleared = cleared_entry{1, record->image.directory, record->image.entry,
                            info.first_cluster};
    return 0;
}

struct open_file {
    int used;
    int writing;
    uint32_t directory;  // where its entry lies
    uint32_t entry;
    uint32_t first_cluster;
    uint32_t size;
    uint32_t size_on_disk;
    int32_t position;
};

open_file files[4];

open_file *slot_of(fhandle handle)
{
    if (handle < 0 || handle >= (fhandle)(sizeof files / sizeof files[0]) || !files[handle].used)
        return 0;
    return &files[handle];
}

// The cluster that holds byte `position` of the file, following its chain
// as far as it goes; 0 when it ends before, with *last its last cluster.
uint32_t cluster_at(const open_file *file, uint32_t position, uint32_t *last)
{
    uint32_t cluster = file->first_cluster;
    *last = 0;
    if (!fat_is_cluster(&volume, cluster))
        return 0;
    for (uint32_t i = position / volume.cluster_size; i > 0; --i) {
        uint32_t next = fat_entry(&volume, cluster);
        if (!fat_is_cluster(&volume, next)) {
            *last = cluster;
            return 0;
        }
        cluster = next;
    }
    return cluster;
}

fhandle image_file_open(const char *path, int mode)
{
    search_record *record;
    fat_entry_info info;
    if (entry_info(path, &record, &info) != 0)
        return -1;
    if (mode == OPEN_WRITE) {
        if (!writable || (info.attribute & ATTR_READ_ONLY) || !is_cleared(record, info) ||
            !sound_chain(info))
            return -1;
    } else if (info.size > 0 && !cluster_in_image(&volume, info.first_cluster)) {
        return -1;  // no data of it can be read
    }
    for (fhandle handle = 0; handle < (fhandle)(sizeof files / sizeof files[0]); ++handle) {
        if (!files[handle].used) {
            files[handle] = open_file{1, mode == OPEN_WRITE, record->image.directory,
                                      record->image.entry, info.first_cluster, info.size,
                                      info.size, 0};
            return handle;
        }
    }
    return -1;
}

int image_file_read(fhandle handle, uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || count < 0)
        return -1;
    if (file->writing || file->position < 0 || (uint32_t)file->position >= file->size)
        return 0;
    uint32_t position = (uint32_t)file->position;
    uint32_t wanted = file->size - position < (uint32_t)count ? file->size - position
                                                              : (uint32_t)count;
    uint32_t last;
    uint32_t cluster = cluster_at(file, position, &last);
    uint32_t got = 0;
    // Bytes that the file's size holds but its chain does not reach, or that
    // the image cannot give, are a read error: never a short count that
    // would pass for the file's end (DOS itself would read short there).
    while (got < wanted && cluster != 0) {
        uint32_t within = (position + got) % volume.cluster_size;
        uint32_t piece = volume.cluster_size - within;
        if (piece > wanted - got)
            piece = wanted - got;
        if (image_read(&volume, cluster_offset(&volume, cluster) + within, buffer + got,
                       piece) != 0)
            return -1;
        got += piece;
        uint32_t next = fat_entry(&volume, cluster);
        cluster = got < wanted && fat_is_cluster(&volume, next) ? next : 0;
    }
    if (got < wanted)
        return -1;  // a chain cut short, or a table that could not be read
    file->position += (int32_t)got;
    return (int)got;
}

void image_file_seek(fhandle handle, int32_t position)
{
    open_file *file = slot_of(handle);
    if (file != 0)
        file->position = position;
}

// Adds a free cluster at the end of the file's chain; 0 when the disk is
// full or a write fails. The cluster's zeros are written first, and only
// then is it marked and linked: a write that fails leaves the volume as it
// was.
uint32_t grow(open_file *file, uint32_t last)
{
    static const uint8_t zeros[SCAN_PIECE] = {};
    uint32_t cluster = fat_free_cluster(&volume);
    if (cluster == 0)
        return 0;
    uint64_t at = cluster_offset(&volume, cluster);
    for (uint32_t done = 0; done < volume.cluster_size; done += SCAN_PIECE) {
        uint32_t piece = volume.cluster_size - done;
        if (piece > (uint32_t)SCAN_PIECE)
            piece = SCAN_PIECE;
        if (image_write(&volume, at + done, zeros, piece) != 0)
            return 0;
    }
    if (fat_set_entry(&volume, cluster, fat_end_mark(&volume)) != 0)
        return 0;
    fat_count_free(&volume, -1);
    if (last != 0) {
        if (fat_set_entry(&volume, last, cluster) != 0)
            return 0;
    } else {
        uint8_t *entry = listed_entry(file->directory, file->entry);
        if (entry == 0)
            return 0;
        uint8_t updated[ENTRY_SIZE];
        memcpy(updated, entry, ENTRY_SIZE);
        encode_first_cluster(&volume, updated, cluster);
        if (write_entry(file->directory, file->entry, 20, updated + 20, 8) != 0)
            return 0;
        file->first_cluster = cluster;
        cleared.first_cluster = cluster;
    }
    return cluster;
}

void image_file_write(fhandle handle, const uint8_t *buffer, int count)
{
    open_file *file = slot_of(handle);
    if (file == 0 || !file->writing || file->position < 0 || count < 0)
        return;
    uint32_t done = 0;
    while (done < (uint32_t)count) {
        uint32_t position = (uint32_t)file->position;
        uint32_t last;
        uint32_t cluster = cluster_at(file, position, &last);
        if (cluster == 0) {
            // Past the chain's end: only right after its last cluster does
            // the file grow, by one cluster at a time.
            if (position != (uint64_t)clusters_for(file->size) * volume.cluster_size ||
                (cluster = grow(file, last)) == 0)
                return;  // the disk is full: a short write
        }
        uint32_t within = position % volume.cluster_size;
        uint32_t piece = volume.cluster_size - within;
        if (piece > (uint32_t)count - done)
            piece = (uint32_t)count - done;
        if (image_write(&volume, cluster_offset(&volume, cluster) + within, buffer + done,
                        piece) != 0)
            return;
        done += piece;
        file->position += (int32_t)piece;
        if ((uint32_t)file->position > file->size)
            file->size = (uint32_t)file->position;
    }
}

void image_file_close(fhandle handle)
{
    open_file *file = slot_of(handle);
    if (file == 0)
        return;
    if (file->writing) {
        if (file->size != file->size_on_disk) {
            uint8_t entry[ENTRY_SIZE] = {};
            encode_size(entry, file->size);
            write_entry(file->directory, file->entry, 28, entry + 28, 4);
        }
        source_sync(volume.source);  // the zeros reach the disk before the name goes
    }
    file->used = 0;
}

int image_get_attributes(const char *path, uint8_t *attributes)
{
    search_record *record;
    fat_entry_info info;
    // A damaged or shared chain ends the removal here, before anything is
    // written. Only a removal asks for attributes.
    if (entry_info(path, &record, &info) != 0)
        return -1;
    if (writable ? clear_for_removal(path, record, info) != 0 : !sound_chain(info))
        return -1;
    *attributes = info.attribute;
    return 0;
}

int image_set_attributes(const char *path, uint8_t attributes)
{
    search_record *record;
    fat_entry_info info;
    if (!writable || entry_info(path, &record, &info) != 0 || !is_cleared(record, info) ||
        !sound_chain(info))
        return -1;
    uint8_t byte = (uint8_t)((info.attribute & ~ATTR_READ_ONLY) | (attributes & ATTR_READ_ONLY));
    if (byte == info.attribute)
        return 0;
    return write_entry(record->image.directory, record->image.entry, ENTRY_ATTRIBUTE, &byte, 1);
}

int image_file_delete(const char *path)
{
    search_record *record;
    fat_entry_info info;
    if (!writable || entry_info(path, &record, &info) != 0 ||
        (info.attribute & ATTR_READ_ONLY) || !is_cleared(record, info) || !sound_chain(info))
        return -1;
    cleared.valid = 0;  // the next removal is checked anew
    uint32_t directory = record->image.directory;
    uint32_t index = record->image.entry;
    uint8_t entry[ENTRY_SIZE];
    memcpy(entry, listed_entry(directory, index), ENTRY_SIZE);  // entry_info read it
    // The pieces of its long name lie just before it, at most 20 of them.
    uint32_t first = index;
    for (const uint8_t *piece; first > 0 && index - first < 20 &&
                               (piece = listed_entry(directory, first - 1)) != 0 &&
                               long_name_of(piece, entry);)
        --first;
    static const uint8_t deleted = ENTRY_DELETED;
    for (uint32_t i = first; i <= index; ++i)
        if (write_entry(directory, i, 0, &deleted, 1) != 0)
            return -1;
    uint32_t cluster = info.first_cluster;
    uint32_t clusters = clusters_for(info.size);
    for (uint32_t i = 0; i < clusters; ++i) {
        uint32_t next = fat_entry(&volume, cluster);
        if (fat_set_entry(&volume, cluster, 0) != 0)
            return -1;
        cluster = next;
    }
    fat_count_free(&volume, (int32_t)clusters);
    return source_sync(volume.source) == 0 ? 0 : -1;
}

// ---- Paths ----------------------------------------------------------------

size_t limit_of(size_t dos_size, size_t storage)
{
    // A typed word is never more than one byte shorter than DOS's (a one-
    // letter image name for "A:"), so this cannot wrap.
    size_t size = dos_size + top_length - dos_top_length;
    return size < storage ? size : storage;
}

size_t image_path_buffer_limit(const char *) { return limit_of(DOS_PATH_BUFFER, PATH_BUFFER_SIZE); }

size_t image_full_path_limit(const char *) { return limit_of(DOS_FULL_PATH, FULL_PATH_SIZE); }

char image_path_separator(const char *) { return '\\'; }

// A byte of code page 437 is one character.
size_t image_text_columns(const char *text) { return strlen(text); }

// A file of the image is removed in place, as on a disk.
int image_removal_possible(const char *) { return 1; }

int is_separator(char c) { return c == '\\' || c == '/'; }

// The operator's word taken apart: IMAGE[:N][\DIR], "/" as good as "\".
struct image_word {
    char image[FULL_PATH_SIZE];  // the image file's name
    int partition;               // 0 none, -1 a number outside 1 to 4
    size_t drive;                // bytes that stand for DOS's "A:"
    int has_directory;           // a separator after the drive
    char after;                  // what follows the image's name: ':', '\\', '/' or 0
};

// 1 when the word runs through an image file. A word that names an
// existing host path as a whole is that path, whatever it holds; otherwise
// the image is its shortest beginning that names a regular file and is
// followed by ':' or a separator.
int split_word(const char *word, image_word *split)
{
    size_t length = strlen(word);
    split->partition = 0;
    split->drive = length;
    split->has_directory = 0;
    split->after = 0;
    if (length >= sizeof split->image)
        return 0;
    memcpy(split->image, word, length + 1);
    if (host_path_exists(word))
        return host_regular_file(word);  // the whole word, however it is spelt
    for (size_t end = 1; end < length; ++end) {
        if (word[end] != ':' && !is_separator(word[end]))
            continue;
        split->image[end] = '\0';
        int found = host_regular_file(split->image);
        split->image[end] = word[end];
        if (!found)
            continue;
        split->image[end] = '\0';
        split->after = word[end];
        size_t at = end;
        if (word[at] == ':') {
            uint32_t number = 0;
            size_t digits = 0;
            for (++at; at < length && !is_separator(word[at]); ++at, ++digits)
                number = word[at] >= '0' && word[at] <= '9' && number < 100
                             ? number * 10 + (uint32_t)(word[at] - '0')
                             : 100;
            split->partition =
                digits > 0 && number >= 1 && number < 5 + LOGICAL_LIMIT ? (int)number : -1;
        }
        split->drive = at;
        split->has_directory = at < length;
        return 1;
    }
    return 0;
}

// The start directory of the word, in code page 437 with "\" between its
// names, into `out`. Its length, or -1 when it cannot be a DOS path.
int start_directory(const char *typed, size_t length, char *out, size_t size)
{
    int converted = utf8_to_cp437(typed, length, out, size);
    if (converted < 0)
        return -1;
    for (int i = 0; i < converted; ++i)
        if (out[i] == '/')
            out[i] = '\\';
    if (converted > 0 && out[converted - 1] == '\\')
        out[--converted] = '\0';  // "JEUX\" is JEUX, as "\" alone is the root
    return converted;
}

// Why the image cannot be walked: the start directory's problem.
char mount_problem[96];

const char *mount_reason(int result, int partition)
{
    switch (result) {
    case MOUNT_NOT_FAT: return "n'est pas une image FAT";
    case MOUNT_NO_TABLE: return "l'image n'a pas de table de partitions";
    case MOUNT_UNREADABLE: return "image illisible";
    case MOUNT_NO_MEMORY: return "mémoire insuffisante";
    default: break;
    }
    if (partition == 0)
        return "aucune partition FAT";
    snprintf(mount_problem, sizeof mount_problem,
             "la partition %d ne contient pas de système de fichiers FAT", partition);
    return mount_problem;
}

// 1 when partition `number` of the image is a logical drive that it has.
int has_logical_drive(byte_source *source, int number)
{
    int numbers[4 + LOGICAL_LIMIT];
    int count = fat_partition_numbers(source, numbers, 4 + LOGICAL_LIMIT);
    for (int i = 0; i < count; ++i)
        if (numbers[i] == number)
            return 1;
    return 0;
}

// Mounts `source` (owned) as the drive the walk names `word`: the whole
// image from its root when `directory` is null, else from that start
// directory (typed in UTF-8, "/" or "\" between its names). The reason
// why it cannot be walked is kept for the walk's first search to tell.
// MOUNT_NOT_FAT when no FAT is there (nothing kept), unless `told_not_fat`
// makes that a reason like the others.
int mount(byte_source *source, int may_write, int told_not_fat, const char *word,
          size_t word_length, int partition, const char *directory, size_t directory_length,
          const char *option)
{
    image_finish();
    writable = may_write;
    const char *problem = 0;
    int result = MOUNT_OK;
    if (partition < 0 || (partition >= 5 && !has_logical_drive(source, partition)))
        problem = has_logical_drive(source, 5)
                      ? "les partitions sont numérotées de 1 à 4, les lecteurs logiques "
                        "de la partition étendue à partir de 5"
                      : "les partitions sont numérotées de 1 à 4";
    else
        result = fat_mount(&volume, source, partition);
    if (result == MOUNT_NOT_FAT && problem == 0 && !told_not_fat) {
        source_close(source);
        volume = fat_volume{};
        return result;
    }
    if (result != MOUNT_OK) {
        fat_unmount(&volume);
        problem = mount_reason(result, partition);
    }
    volume.source = source;
    if (problem)
        writable = 0;

    top = word;
    top_length = word_length;
    top_start = directory ? (size_t)(directory - word) : word_length;
    through.valid = 0;
    image_console_start(top, top_length, option);
    top_problem = problem;
    top_directory = 0;
    // DOS names the top "A:" or "A:\DIR": the typed word may be longer.
    dos_top_length = DOS_DRIVE_LENGTH;
    if (problem == 0) {
        top_directory = root_directory();
        if (directory != 0) {
            // The start directory, typed in the host's UTF-8, named in code page 437.
            char named[FULL_PATH_SIZE];
            int length = start_directory(directory, directory_length, named, sizeof named);
            if (length < 0)
                top_problem = not_found;
            else if (length > 0)
                top_problem =
                    follow(root_directory(), named, (size_t)length, &top_directory, 1);
            dos_top_length = DOS_DRIVE_LENGTH + 1 + (length > 0 ? (size_t)length : 0);
        }
    }
    initial_dta = search_record{};
    current_dta = &initial_dta;
    return MOUNT_OK;
}

// The walk shows a hard-disk image's FAT partitions as its top directories
// named by their numbers ("disque.img\5\JEUX"): a start directory whose
// first name is one of them is that partition, the rest the directory in
// it. The partition's number, or 0 (the names left as they are).
int partition_directory(byte_source *source, const char **directory, size_t *length)
{
    size_t digits = 0;
    int number = 0;
    while (digits < *length && digits < 3 && (*directory)[digits] >= '0' &&
           (*directory)[digits] <= '9')
        number = number * 10 + ((*directory)[digits++] - '0');
    if (digits == 0 || (digits < *length && !is_separator((*directory)[digits])))
        return 0;
    int numbers[4 + LOGICAL_LIMIT];
    int count = fat_partition_numbers(source, numbers, 4 + LOGICAL_LIMIT);
    for (int i = 0; i < count; ++i) {
        if (numbers[i] != number)
            continue;
        if (digits == *length) {
            *directory = 0;
            *length = 0;
        } else {
            *directory += digits + 1;
            *length -= digits + 1;
        }
        return number;
    }
    return 0;
}

}  // namespace

const platform_operations image_operations = PLATFORM_OPERATIONS(image);

int image_start(int argument_count, char **arguments)
{
    if (argument_count < 2 || arguments[1] == 0)
        return 0;
    const char *word = arguments[1];
    const char *option = argument_count > 2 ? arguments[2] : 0;
    static image_word split;
    if (!split_word(word, &split))
        return 0;
    size_t word_length = strlen(word);
    int whole = split.drive == word_length && split.partition == 0;
    int may_write;
    byte_source *source =
        host_image_of_path(split.image, option != 0 && is_removal_option(option), &may_write);
    if (source == 0)
        return 0;
    const char *directory = split.has_directory ? word + split.drive + 1 : 0;
    size_t directory_length = split.has_directory ? word_length - split.drive - 1 : 0;
    int partition = split.partition;
    if (partition == 0 && directory != 0)
        partition = partition_directory(source, &directory, &directory_length);
    // A plain file that holds no FAT is walked as the host walks any file,
    // and "fichier/" is the host's own path; a word that runs on through it
    // is told that it is no image.
    return mount(source, may_write, !whole && split.after != '/', word, word_length, partition,
                 directory, directory_length, option) == MOUNT_OK;
}

byte_source *image_through_source(size_t *typed)
{
    if (!through.valid || top_problem != not_a_directory)
        return 0;
    // In the typed word, the start directory's names up to the file's.
    size_t names = 0;
    size_t at = top_start;
    while (at < top_length && !(is_separator(top[at]) && ++names == through.names))
        ++at;
    *typed = at;
    return fat_chain_source(&volume, through.info.first_cluster, through.info.size);
}

byte_source *image_entry_source(const char *path)
{
    search_record *record;
    fat_entry_info info;
    if (entry_info(path, &record, &info) != 0)
        return 0;
    return fat_chain_source(&volume, info.first_cluster, info.size);
}

int image_enter(const search_record *record, const char *name, const char *path,
                int partition, const char *option)
{
    int may_write;
    byte_source *source = host_image_of_entry(record, name,
                                              option != 0 && is_removal_option(option),
                                              &may_write);
    if (source == 0)
        return 0;
    return mount(source, may_write, 0, path, strlen(path), partition, 0, 0, option) == MOUNT_OK;
}

void image_finish(void)
{
    fat_unmount(&volume);
    source_close(volume.source);
    volume = fat_volume{};
    writable = 0;
    cache_close(&directory_blocks);
    image_console_start(0, 0, 0);  // the operator's words are no longer ours to show
    top = 0;
    top_length = 0;
    free(walked);
    walked = 0;
    walked_capacity = walked_count = 0;
    root_walked = 0;
    cleared.valid = 0;
    for (open_file &file : files)
        file.used = 0;
}
