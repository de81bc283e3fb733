// fat_removal.cpp: a file of a FAT volume removed in place, as DOS does on a
// diskette: its read-only bit cleared (every other attribute kept), zeros
// written from its first byte through its own clusters (a short file grows
// by free clusters, zeroed before they are linked, its size updated, the
// image never grown), then its entry deleted with its long-name pieces and
// its chain freed in every copy of the table, everything made durable.
//
// A removal writes only to a file whose chain is sound and reached by no
// other entry of the volume, and only the bytes its check has listed: each
// of them is first asked of the source (source_check_write), so that a disk
// kept in a layout of its own (a virtual disk) is written only where its
// bytes lie in place in its own file, and nothing is written at all when
// one of them does not.
#include "fat_removal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The module's chain as runs of neighbouring clusters, in ascending order:
// the clusters that nothing else on the volume may reach.
enum { MODULE_RUNS = 256, TREE_DEPTH = 256, SCAN_PIECE = 4096, LONG_NAME_PIECES = 20,
       GROWTH_LIMIT = 64 };

struct cluster_run {
    uint32_t first;
    uint32_t count;
};

// One pass over every directory of the volume: memory is a stack of levels
// and one piece of a directory.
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
    uint64_t budget;     // distinct clusters that the chains may still take
    uint64_t own_entry;  // the module's entry, in the image file
    uint8_t piece[SCAN_PIECE];
    uint64_t piece_offset;
    size_t piece_length;
    int unreadable;      // a directory that lies in the file could not be read
};

}  // namespace

struct fat_removal {
    // The entry that the last check found to be the module's alone: the
    // only one that the removal's writes may reach.
    int cleared;
    const void *level;
    uint32_t index;
    uint32_t directory;
    uint32_t entry;
    uint32_t first_cluster;
    fat_write_plan plan;
    fat_volume *planned;  // the volume that holds the plan
    // The file being written.
    int writing;
    uint32_t size;
    uint32_t size_on_disk;
    cluster_run runs[MODULE_RUNS];
    uint32_t run_count;
    volume_scan scan;
};

namespace {

const char shared_chain[] = "chaîne de clusters partagée avec un autre fichier";
const char shared_volume[] = "clusters partagés entre plusieurs fichiers du volume";

uint32_t clusters_for(const fat_volume *v, uint64_t size)
{
    return (uint32_t)((size + v->cluster_size - 1) / v->cluster_size);
}

// Where the entry `index` of `directory` lies in the image file: the place
// the walk found it at, or (a long name's piece before it) the directory
// followed from its start.
uint64_t entry_offset(const fat_volume *v, uint32_t directory, const fat_place &place)
{
    uint64_t byte = (uint64_t)place.index * ENTRY_SIZE;
    if (fat_fixed_root(v, directory))
        return v->root_offset + byte;
    return cluster_offset(v, place.cluster) + byte % v->cluster_size;
}

fat_place place_of(const fat_volume *v, uint32_t directory, uint32_t index)
{
    fat_place place = {index, 0, directory};
    if (fat_fixed_root(v, directory))
        return place;
    uint32_t ordinal = (uint32_t)((uint64_t)index * ENTRY_SIZE / v->cluster_size);
    for (; place.ordinal < ordinal; ++place.ordinal)
        place.cluster = fat_entry(v, place.cluster);
    return place;
}

// The entry delivered last, read from the image; 0, or -1 when it cannot be
// read or is no file.
int read_entry(const fat_removal_target *target, uint8_t *entry, fat_entry_info *info)
{
    const fat_volume *v = target->volume;
    if (image_read(v, entry_offset(v, target->directory, target->place), entry, ENTRY_SIZE) != 0)
        return -1;
    char name[13];
    decode_entry(v, entry, name, info);
    if (entry[0] == 0 || entry[0] == ENTRY_DELETED)
        return -1;
    return (info->attribute & (FAT_DIRECTORY | ATTR_VOLUME)) ? -1 : 0;
}

// Writes bytes of a directory entry, on the image and in the walk's blocks.
int write_entry(const fat_removal_target *target, const fat_place &place, size_t at,
                const uint8_t *bytes, size_t length)
{
    uint64_t where = entry_offset(target->volume, target->directory, place) + at;
    if (image_write(target->volume, where, bytes, length) != 0)
        return -1;
    cache_update(target->directories, where, bytes, length);
    return 0;
}

// 1 when the file's chain holds exactly the clusters its size needs, each
// once, each inside the image file: the only kind a removal writes to.
int sound_chain(const fat_volume *v, const fat_entry_info &info)
{
    uint32_t needed = clusters_for(v, info.size);
    if (needed == 0)
        return info.first_cluster == 0;
    uint32_t count;
    if (fat_chain(v, info.first_cluster, needed, &count) != CHAIN_END || count != needed)
        return 0;
    uint32_t cluster = info.first_cluster;
    for (uint32_t i = 0; i < needed; ++i, cluster = fat_entry(v, cluster))
        if (!cluster_in_image(v, cluster))
            return 0;
    return 1;
}

// ---- The module's clusters against every other entry's --------------------

// Takes the `count` clusters of the chain from `first`. 0, or -1 when they
// make more runs than are kept.
int collect_runs(fat_removal *removal, const fat_volume *v, uint32_t first, uint32_t count)
{
    cluster_run *runs = removal->runs;
    removal->run_count = 0;
    uint32_t cluster = first;
    for (uint32_t i = 0; i < count; ++i, cluster = fat_entry(v, cluster)) {
        cluster_run *last = removal->run_count ? &runs[removal->run_count - 1] : 0;
        if (last && cluster == last->first + last->count) {
            ++last->count;
            continue;
        }
        if (removal->run_count == MODULE_RUNS)
            return -1;
        runs[removal->run_count++] = cluster_run{cluster, 1};
    }
    for (uint32_t i = 1; i < removal->run_count; ++i)
        for (uint32_t j = i; j > 0 && runs[j - 1].first > runs[j].first; --j) {
            cluster_run swapped = runs[j];
            runs[j] = runs[j - 1];
            runs[j - 1] = swapped;
        }
    return 0;
}

int in_module(const fat_removal *removal, uint32_t cluster)
{
    uint32_t low = 0, high = removal->run_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const cluster_run &run = removal->runs[middle];
        if (cluster < run.first)
            high = middle;
        else if (cluster - run.first >= run.count)
            low = middle + 1;
        else
            return 1;
    }
    return 0;
}

// Checks the chain from `first`; *count its distinct clusters. Null, or why
// the removal is refused. Each chain is followed as fat_chain bounds it,
// and their distinct clusters are counted against the volume's: a sound
// volume never uses more, so a walk that would (shared directories, level
// after level) stops there.
const char *check_chain(fat_removal *removal, const fat_volume *v, uint32_t first,
                        uint32_t limit, uint32_t *count)
{
    volume_scan &scan = removal->scan;
    fat_chain(v, first, limit, count);  // however it ends, these clusters count
    if (*count > scan.budget)
        return shared_volume;
    scan.budget -= *count;
    uint32_t cluster = first;
    for (uint32_t i = 0; i < *count; ++i, cluster = fat_entry(v, cluster))
        if (in_module(removal, cluster))
            return shared_chain;
    return 0;
}

const char *enter(fat_removal *removal, const fat_volume *v, uint32_t directory)
{
    volume_scan &scan = removal->scan;
    if (scan.depth == TREE_DEPTH)
        return "arborescence trop profonde pour être vérifiée";
    scan_level &level = scan.levels[scan.depth];
    level.directory = directory;
    if (directory == 0) {
        level.cluster = 0;
        level.remaining = 0;
        level.offset = v->root_offset;
        level.end = v->root_offset + (uint64_t)v->root_entries * ENTRY_SIZE;
    } else {
        uint32_t count;
        const char *problem =
            check_chain(removal, v, directory, DIRECTORY_LIMIT / v->cluster_size, &count);
        if (problem)
            return problem;
        if (count == 0)
            return 0;
        level.cluster = directory;
        level.remaining = count - 1;
        level.offset = cluster_offset(v, directory);
        level.end = level.offset + v->cluster_size;
    }
    ++scan.depth;
    return 0;
}

// The next entry of the deepest level, or null when it has no more.
const uint8_t *next_entry(volume_scan &scan, const fat_volume *v, scan_level &level)
{
    if (level.offset == level.end) {
        if (level.remaining == 0)
            return 0;
        --level.remaining;
        level.cluster = fat_entry(v, level.cluster);
        level.offset = cluster_offset(v, level.cluster);
        level.end = level.offset + v->cluster_size;
    }
    if (level.offset < scan.piece_offset || level.offset >= scan.piece_offset + scan.piece_length) {
        uint64_t length = level.end - level.offset;
        if (length > SCAN_PIECE)
            length = SCAN_PIECE;
        // What lies beyond the image file's end holds no entry.
        if (level.offset >= v->image_size)
            return 0;
        if (length > v->image_size - level.offset)
            length = (v->image_size - level.offset) / ENTRY_SIZE * ENTRY_SIZE;
        if (length == 0)
            return 0;
        if (image_read(v, level.offset, scan.piece, (size_t)length) != 0) {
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

// Does any entry other than the module's own reach one of its clusters?
const char *scan_volume(fat_removal *removal, const fat_volume *v)
{
    volume_scan &scan = removal->scan;
    scan.depth = 0;
    scan.budget = v->last_cluster - 1;
    scan.piece_offset = 0;
    scan.piece_length = 0;
    scan.unreadable = 0;
    const char *problem = enter(removal, v, fat_root(v));
    while (problem == 0 && scan.depth > 0) {
        scan_level &level = scan.levels[scan.depth - 1];
        uint64_t place = level.offset;
        const uint8_t *entry = next_entry(scan, v, level);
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
        decode_entry(v, entry, name, &info);
        if ((info.attribute & FAT_DIRECTORY) == 0) {
            uint32_t count;
            problem = check_chain(removal, v, info.first_cluster, v->last_cluster, &count);
            continue;
        }
        int above = !fat_is_cluster(v, info.first_cluster);
        for (uint32_t i = 0; !above && i < scan.depth; ++i)
            above = scan.levels[i].directory == info.first_cluster;
        if (above) {
            // Its clusters are those of a level being walked: still one of
            // them may be the module's.
            uint32_t count;
            problem = check_chain(removal, v, info.first_cluster,
                                  DIRECTORY_LIMIT / v->cluster_size, &count);
            continue;
        }
        problem = enter(removal, v, info.first_cluster);
    }
    return problem;
}

// ---- What the removal will write --------------------------------------------

// The table's entries of clusters `first` to `first + count - 1`, in every copy.
int plan_table(fat_write_plan *plan, const fat_volume *v, uint32_t first, uint32_t count)
{
    size_t length;
    uint64_t start = fat_entry_place(v, first, &length);
    uint64_t end = fat_entry_place(v, first + count - 1, &length) + length;
    for (uint32_t copy = 0; copy < v->fat_count; ++copy)
        if (fat_plan_add(plan, v->fat_offset + copy * v->fat_size + start, end - start) != 0)
            return -1;
    return 0;
}

// The free clusters that a file growing now would take, in the order it
// takes them (fat_free_cluster's, round the volume from where its search
// stopped): at most `wanted`, into `out`; their count.
uint32_t growth_clusters(const fat_volume *v, uint32_t wanted, uint32_t *out)
{
    uint32_t taken = 0;
    uint32_t start = v->table->next_free;
    if (!fat_is_cluster(v, start))
        start = 2;
    uint32_t cluster = start;
    while (taken < wanted) {
        uint32_t from = cluster;
        uint32_t found = 0;
        do {
            int before = 0;
            for (uint32_t i = 0; i < taken; ++i)
                before |= out[i] == cluster;
            if (!before && fat_entry(v, cluster) == 0 && cluster_in_image(v, cluster)) {
                found = cluster;
                break;
            }
            cluster = cluster == v->last_cluster ? 2 : cluster + 1;
        } while (cluster != from);
        if (found == 0)
            break;  // the disk is full: the file grows no further
        out[taken++] = found;
        cluster = found == v->last_cluster ? 2 : found + 1;
    }
    return taken;
}

// Every byte the removal of the entry `entry` (its fields `info`) will
// write, into the plan: see fat_removal_check.
int plan_removal(fat_removal *removal, const fat_removal_target *target, const uint8_t *entry,
                 const fat_entry_info &info, uint32_t wipe)
{
    fat_write_plan *plan = &removal->plan;
    const fat_volume *v = target->volume;
    plan->count = 0;
    if (fat_plan_add(plan, entry_offset(v, target->directory, target->place), ENTRY_SIZE) != 0)
        return -1;
    // The pieces of its long name lie just before it, at most 20 of them.
    for (uint32_t i = target->place.index; i > 0 && target->place.index - i < LONG_NAME_PIECES;
         --i) {
        fat_place place = place_of(v, target->directory, i - 1);
        uint8_t piece[ENTRY_SIZE];
        uint64_t at = entry_offset(v, target->directory, place);
        if (image_read(v, at, piece, sizeof piece) != 0 || !long_name_of(piece, entry))
            break;
        if (fat_plan_add(plan, at, ENTRY_SIZE) != 0)
            return -1;
    }
    for (uint32_t i = 0; i < removal->run_count; ++i)
        if (plan_table(plan, v, removal->runs[i].first, removal->runs[i].count) != 0)
            return -1;
    // The wipe through its own clusters, then the clusters it grows by.
    uint32_t have = clusters_for(v, info.size);
    uint32_t cluster = info.first_cluster;
    for (uint32_t i = 0; i < have && (uint64_t)i * v->cluster_size < wipe;
         ++i, cluster = fat_entry(v, cluster)) {
        uint64_t left = wipe - (uint64_t)i * v->cluster_size;
        if (fat_plan_add(plan, cluster_offset(v, cluster),
                         left < v->cluster_size ? left : v->cluster_size) != 0)
            return -1;
    }
    uint32_t want = clusters_for(v, wipe);
    if (want > have) {
        uint32_t grown[GROWTH_LIMIT];
        uint32_t wanted = want - have < (uint32_t)GROWTH_LIMIT ? want - have : (uint32_t)GROWTH_LIMIT;
        uint32_t count = growth_clusters(v, wanted, grown);
        for (uint32_t i = 0; i < count; ++i)
            if (fat_plan_add(plan, cluster_offset(v, grown[i]), v->cluster_size) != 0 ||
                plan_table(plan, v, grown[i], 1) != 0)
                return -1;
    }
    // FAT32's count of free clusters, where the volume keeps one.
    if (v->info_offset != 0) {
        uint8_t sector[512];
        if (image_read(v, v->info_offset, sector, sizeof sector) == 0 &&
            memcmp(sector, "RRaA", 4) == 0 && memcmp(sector + 484, "rrAa", 4) == 0 &&
            fat_plan_add(plan, v->info_offset + 488, 4) != 0)
            return -1;
    }
    return 0;
}

int is_cleared(const fat_removal *removal, const fat_removal_target *target,
               const fat_entry_info &info)
{
    return removal->cleared && removal->level == target->level &&
           removal->index == target->index && removal->directory == target->directory &&
           removal->entry == target->place.index && removal->first_cluster == info.first_cluster;
}

// Drops what the last check cleared: its plan no longer guards the volume
// (which then takes no write at all from a removal until checked again).
void unclear(fat_removal *removal)
{
    removal->cleared = 0;
    removal->writing = 0;
    removal->plan.count = 0;
}

// The cluster that holds byte `position` of the file, following its chain
// as far as it goes; 0 when it ends before, with *last its last cluster.
uint32_t cluster_at(const fat_volume *v, uint32_t first, uint32_t position, uint32_t *last)
{
    uint32_t cluster = first;
    *last = 0;
    if (!fat_is_cluster(v, cluster))
        return 0;
    for (uint32_t i = position / v->cluster_size; i > 0; --i) {
        uint32_t next = fat_entry(v, cluster);
        if (!fat_is_cluster(v, next)) {
            *last = cluster;
            return 0;
        }
        cluster = next;
    }
    return cluster;
}

// Adds a free cluster at the end of the file's chain; 0 when the disk is
// full or a write fails. The cluster's zeros are written first, and only
// then is it marked and linked: a write that fails leaves the volume as it
// was.
uint32_t grow(fat_removal *removal, const fat_removal_target *target, uint32_t last)
{
    static const uint8_t zeros[SCAN_PIECE] = {};
    fat_volume *v = target->volume;
    uint32_t cluster = fat_free_cluster(v);
    if (cluster == 0)
        return 0;
    uint64_t at = cluster_offset(v, cluster);
    for (uint32_t done = 0; done < v->cluster_size; done += SCAN_PIECE) {
        uint32_t piece = v->cluster_size - done;
        if (piece > (uint32_t)SCAN_PIECE)
            piece = SCAN_PIECE;
        if (image_write(v, at + done, zeros, piece) != 0)
            return 0;
    }
    if (fat_set_entry(v, cluster, fat_end_mark(v)) != 0)
        return 0;
    fat_count_free(v, -1);
    if (last != 0) {
        if (fat_set_entry(v, last, cluster) != 0)
            return 0;
    } else {
        uint8_t entry[ENTRY_SIZE];
        if (image_read(v, entry_offset(v, target->directory, target->place), entry,
                       ENTRY_SIZE) != 0)
            return 0;
        encode_first_cluster(v, entry, cluster);
        if (write_entry(target, target->place, 20, entry + 20, 8) != 0)
            return 0;
        removal->first_cluster = cluster;
    }
    return cluster;
}

}  // namespace

fat_removal *fat_removal_new(void) { return (fat_removal *)calloc(1, sizeof(fat_removal)); }

void fat_removal_free(fat_removal *removal)
{
    if (removal == 0)
        return;
    if (removal->planned != 0)
        removal->planned->plan = 0;
    free(removal->plan.ranges);
    free(removal);
}

void fat_removal_forget(fat_removal *removal, const void *level)
{
    if (removal != 0 && removal->level == level) {
        unclear(removal);
        removal->level = 0;
    }
}

int fat_removal_check(fat_removal *removal, const fat_removal_target *target,
                      byte_source *source, uint32_t wipe, uint8_t *attributes,
                      const char **reason)
{
    fat_volume *v = target->volume;
    unclear(removal);
    // Every removal is guarded by its own plan from now on; an empty one
    // until it is made.
    if (removal->planned != 0 && removal->planned != v)
        removal->planned->plan = 0;
    removal->planned = v;
    v->plan = &removal->plan;
    *reason = 0;
    // The image file may have shrunk while the question waited: nothing is
    // written beyond its present end.
    uint64_t now = source_current_size(source);
    if (now < v->image_size)
        v->image_size = now;
    uint8_t entry[ENTRY_SIZE];
    fat_entry_info info;
    if (read_entry(target, entry, &info) != 0 || !sound_chain(v, info))
        return -1;
    if (collect_runs(removal, v, info.first_cluster, clusters_for(v, info.size)) != 0) {
        *reason = "chaîne de clusters trop fragmentée pour être vérifiée";
        return -1;
    }
    if (plan_removal(removal, target, entry, info, wipe) != 0) {
        removal->plan.count = 0;
        *reason = "mémoire insuffisante";
        return -1;
    }
    for (uint32_t i = 0; i < removal->plan.count; ++i) {
        const fat_range &range = removal->plan.ranges[i];
        if (source_check_write(source, range.offset, range.length, reason) != 0) {
            removal->plan.count = 0;
            return -1;
        }
    }
    removal->scan.own_entry = entry_offset(v, target->directory, target->place);
    const char *problem = scan_volume(removal, v);
    if (problem) {
        removal->plan.count = 0;
        *reason = problem;
        return -1;
    }
    removal->cleared = 1;
    removal->level = target->level;
    removal->index = target->index;
    removal->directory = target->directory;
    removal->entry = target->place.index;
    removal->first_cluster = info.first_cluster;
    *attributes = info.attribute;
    return 0;
}

int fat_removal_set_attributes(fat_removal *removal, const fat_removal_target *target,
                               uint8_t attributes)
{
    uint8_t entry[ENTRY_SIZE];
    fat_entry_info info;
    if (read_entry(target, entry, &info) != 0 || !is_cleared(removal, target, info) ||
        !sound_chain(target->volume, info))
        return -1;
    uint8_t byte = (uint8_t)((info.attribute & ~FAT_READ_ONLY) | (attributes & FAT_READ_ONLY));
    if (byte == info.attribute)
        return 0;
    return write_entry(target, target->place, ENTRY_ATTRIBUTE, &byte, 1);
}

long fat_removal_write(fat_removal *removal, const fat_removal_target *target,
                       uint32_t offset, const uint8_t *bytes, uint32_t length)
{
    fat_volume *v = target->volume;
    if (!removal->writing) {
        // Opened for the wipe: unprotected, and still the file checked.
        uint8_t entry[ENTRY_SIZE];
        fat_entry_info info;
        if (read_entry(target, entry, &info) != 0 || (info.attribute & FAT_READ_ONLY) ||
            !is_cleared(removal, target, info) || !sound_chain(v, info))
            return -1;
        removal->writing = 1;
        removal->size = removal->size_on_disk = info.size;
    }
    uint32_t done = 0;
    while (done < length) {
        uint32_t position = offset + done;
        uint32_t last;
        uint32_t cluster = cluster_at(v, removal->first_cluster, position, &last);
        if (cluster == 0) {
            // Past the chain's end: only right after its last cluster does
            // the file grow, by one cluster at a time.
            if (position != (uint64_t)clusters_for(v, removal->size) * v->cluster_size ||
                (cluster = grow(removal, target, last)) == 0)
                break;  // the disk is full: a short write
        }
        uint32_t within = position % v->cluster_size;
        uint32_t piece = v->cluster_size - within;
        if (piece > length - done)
            piece = length - done;
        if (image_write(v, cluster_offset(v, cluster) + within, bytes + done, piece) != 0)
            break;
        done += piece;
        if (position + piece > removal->size)
            removal->size = position + piece;
    }
    return done > 0 || length == 0 ? (long)done : -1;
}

int fat_removal_finish(fat_removal *removal, const fat_removal_target *target)
{
    if (!removal->writing)
        return -1;
    int result = 0;
    if (removal->size != removal->size_on_disk) {
        uint8_t field[4];
        uint8_t entry[ENTRY_SIZE] = {};
        encode_size(entry, removal->size);
        memcpy(field, entry + 28, 4);
        result = write_entry(target, target->place, 28, field, 4);
        if (result == 0)
            removal->size_on_disk = removal->size;
    }
    removal->writing = 0;
    // The zeros reach the disk before the name goes.
    if (source_sync(target->volume->source) != 0)
        result = -1;
    return result;
}

int fat_removal_delete(fat_removal *removal, const fat_removal_target *target)
{
    fat_volume *v = target->volume;
    uint8_t entry[ENTRY_SIZE];
    fat_entry_info info;
    if (read_entry(target, entry, &info) != 0 || (info.attribute & FAT_READ_ONLY) ||
        !is_cleared(removal, target, info) || !sound_chain(v, info))
        return -1;
    uint32_t index = target->place.index;
    // The pieces of its long name lie just before it, at most 20 of them.
    uint32_t first = index;
    for (; first > 0 && index - first < LONG_NAME_PIECES; --first) {
        uint8_t piece[ENTRY_SIZE];
        fat_place place = place_of(v, target->directory, first - 1);
        if (image_read(v, entry_offset(v, target->directory, place), piece, sizeof piece) != 0 ||
            !long_name_of(piece, entry))
            break;
    }
    static const uint8_t deleted = ENTRY_DELETED;
    for (uint32_t i = first; i <= index; ++i) {
        fat_place place = i == index ? target->place : place_of(v, target->directory, i);
        if (write_entry(target, place, 0, &deleted, 1) != 0) {
            unclear(removal);
            return -1;
        }
    }
    uint32_t cluster = info.first_cluster;
    uint32_t clusters = clusters_for(v, info.size);
    for (uint32_t i = 0; i < clusters; ++i) {
        uint32_t next = fat_entry(v, cluster);
        if (fat_set_entry(v, cluster, 0) != 0) {
            unclear(removal);
            return -1;
        }
        cluster = next;
    }
    fat_count_free(v, (int32_t)clusters);
    unclear(removal);  // the next removal is checked anew
    return source_sync(v->source) == 0 ? 0 : -1;
}
