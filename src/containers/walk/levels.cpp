// levels.cpp: platform.h's operations, per level of the walk: the host's own
// directories through the host's operations, containers through container.h.
//
// Each level of the walk (one search record, from set_dta to the set_dta
// that ends it) has a record here: its path once its search starts, the
// container it lies in (none for a host directory), and a copy of the walk's
// queue of its subdirectories, so that when a subdirectory's walk begins it
// is known whether that name was a directory or a container. Nothing costs
// more on an ordinary tree than a look at the header the probe reads anyway.
//
// A container is listed (its members in a table, each level read from it)
// or walked (a disk's file system, read a directory at a time as the walk
// reaches it: container_walker). A FAT volume is walked so wherever it lies,
// typed as the first word, met in the host tree, inside an archive or
// another image: DOS's rules inside it (its names, its order, its limits of
// 64 and 65 characters counted from the volume as drive "A:"), the same
// report everywhere.
//
// /DEL inside a container: a member of a ZIP archive that is a file of a
// host directory is removed by writing the archive again without it, at
// file_delete, the removal's last step (nothing is written before it); the
// walk then goes on with the listing and the file it had open. A file of a
// disk image of the host tree (a raw image, or one kept in a layout over a
// host file) is removed in place by the walker's steps, each checked before
// anything is written. Elsewhere removal_possible says no, and the question
// is not asked. What differs between hosts (their searches, their files,
// the identity of a directory) is host_walk.h's.
#include "levels.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../modules/modules.h"
#include "../../platform/host/interruption.h"
#include "../../platform/host/report.h"
#include "../../platform/image/cp437.h"
#include "../../run/run.h"
#include "../container.h"
#include "../disk.h"
#include "../fat/fat.h"
#include "host_walk.h"

namespace {

const char container_separator = '\\';
const char all_names[] = "*.*";

int walk_containers = 1;  // 0 with --sans-archives: containers met are files
int removing;             // the option word asks for removal

const char linked[] = "conteneur atteint par un lien symbolique : rien n'est modifié";

// A container open for the walk, shared by the levels inside it.
struct open_box {
    container *box;
    open_box *outer;      // the container it is a member of, kept open meanwhile
    int refs;
    int depth;            // containers it lies in, itself included
    host_place *host;     // an archive of a host directory: where it lies; else null
    int may_write;        // its source was opened for writing (a disk image, /DEL)
    const char *refusal;  // why nothing in it is ever removed (reached through a link)
};

// One subdirectory of a level, in the order the walk queued it.
struct queued {
    queued *next;
    const container_format *format;  // a container, walked as a directory; else null
    int64_t member;                  // inside a listed container: the member it is
    uint64_t key;                    // inside a walked one: the entry's key and size
    uint64_t size;
    int link;                        // a host entry that is a symbolic link
    char name[1];                    // as long as the name: a directory of a thousand
                                     // archives queues a thousand of these
};

struct level {
    level *parent;
    search_record *record;
    search_record *saved;    // current before this level began
    char *path;              // the directory, as the walk names it; null before its search
    size_t path_length;
    open_box *box;           // null for a host directory
    char *inner;             // the directory inside the container ("" for its top)
    size_t inner_length;
    container_child *children;  // a listed container's level
    uint32_t count;
    uint32_t next;
    int64_t member;          // the file member delivered last
    void *walked;            // a walked container's level
    uint64_t key;            // the directory it lists
    container_entry entry;   // the entry it delivered last
    int has_entry;
    void *cursor;            // the same directory looked through for its
                             // subdirectories, in the order the walk asks
    queued *first;
    queued *last;
    int redeliver;           // deliver the current name again, as a directory
    char *only;              // the one file member to deliver (a member typed), or null
    int only_done;           // ... and it was
    size_t dos_top;          // inside a disk image: the bytes of `path` that stand
                             // for DOS's "A:"; 0 elsewhere
};

level *current;

int is_walked(const open_box *box) { return box != 0 && box->box->walker != 0; }

// 1 when the files that the level of `box` lists (null: a host directory)
// are files of the host tree or of a drive: those of a disk image of the
// host tree, walked as the drive it was. Each gets a budget of decoded
// bytes of its own, all the containers nested in it together.
int own_budgets(const open_box *box) { return box == 0 || (is_walked(box) && box->outer == 0); }

void release_box(open_box *box)
{
    while (box != 0 && --box->refs == 0) {
        open_box *outer = box->outer;
        host_place_free(box->host);
        container_close(box->box);
        free(box);
        box = outer;
    }
}

open_box *new_box(container *box, open_box *outer)
{
    open_box *opened = (open_box *)malloc(sizeof *opened);
    if (opened == 0) {
        container_close(box);
        return 0;
    }
    *opened = open_box{box, outer, 1, (outer ? outer->depth : 0) + 1, 0, 0, 0};
    if (outer)
        ++outer->refs;
    return opened;
}

char separator_of(const level *at) { return at->box ? container_separator : host_separator; }

void drop(queued *item) { free(item); }

// The first level from `at` up whose path is known: a level has none
// until its search begins.
level *known_from(level *at)
{
    while (at != 0 && at->path == 0)
        at = at->parent;
    return at;
}

// The level whose path is known: the current one, or the one above it
// while the current one has not begun its search.
level *known_level(void) { return known_from(current); }

// The queued subdirectory `name` of `at`, the entries queued before it
// dropped (the walk could not queue them); null when there is none.
queued *take_queued(level *at, const char *name)
{
    queued *found = at->first;
    while (found != 0 && strcmp(found->name, name) != 0)
        found = found->next;
    if (found == 0)
        return 0;
    while (at->first != found) {
        queued *dropped = at->first;
        at->first = dropped->next;
        drop(dropped);
    }
    at->first = found->next;
    if (at->first == 0)
        at->last = 0;
    return found;
}

const queued *peek_queued(const level *at, const char *name)
{
    for (const queued *item = at->first; item != 0; item = item->next)
        if (strcmp(item->name, name) == 0)
            return item;
    return 0;
}

// Queues `name`, a subdirectory of `at` or a container met there (the walk
// skips a name that begins with "."; none is queued); null without memory.
queued *queue(level *at, const char *name, const container_format *format)
{
    size_t length = strlen(name);
    queued *item = (queued *)malloc(offsetof(queued, name) + length + 1);
    if (item == 0)
        return 0;
    item->next = 0;
    item->format = format;
    item->member = at->member;
    item->key = at->has_entry ? at->entry.key : 0;
    item->size = at->has_entry ? at->entry.size : 0;
    item->link = 0;
    memcpy(item->name, name, length + 1);
    if (at->last)
        at->last->next = item;
    else
        at->first = item;
    at->last = item;
    return item;
}

// `name` of `at`'s directory when `path` is that directory's path, its
// separator and a name; null otherwise.
const char *child_name(const level *at, const char *path)
{
    size_t length = strlen(path);
    if (length <= at->path_length + 1 || memcmp(path, at->path, at->path_length) != 0 ||
        path[at->path_length] != separator_of(at))
        return 0;
    return path + at->path_length + 1;
}

// ---- The first word's level, resolved before the run -------------------------
//
// A first word that names a disk image, or runs through containers to a
// directory inside one, is opened and followed before the walk begins (its
// limits, DOS's in an image, are asked before its search), and its level
// takes over what was found; a word that cannot be walked keeps the reason,
// which its search tells.

struct start_point {
    int set;              // the first word is such a word
    const char *word;     // the word, or `top`
    char *top;            // a word naming a file member: up to its name (owned)
    char *only;           // ... and the member's name as stored, for its level
    open_box *box;        // null when it cannot be walked
    char *inner;
    size_t inner_length;
    uint64_t key;         // in a walked container: the start directory
    const char *reason;   // why not, with box null
} start;

void drop_start(void)
{
    release_box(start.box);
    free(start.inner);
    free(start.only);
    start.box = 0;
    start.inner = 0;
    start.only = 0;
}

int is_start(const char *directory)
{
    return start.set && start.word != 0 && strcmp(directory, start.word) == 0;
}

// 1 when `directory`, a path the walk holds, lies inside a container.
int inside(const char *directory)
{
    level *at = known_level();
    if (at == 0)
        return is_start(directory);
    if (strcmp(directory, at->path) == 0)
        return at->box != 0;
    const char *name = child_name(at, directory);
    if (name == 0)
        return 0;
    if (at->box)
        return 1;
    const queued *item = peek_queued(at, name);
    return item != 0 && item->format != 0;
}

// ---- Levels ----------------------------------------------------------------

void end_level(level *at)
{
    while (at->first) {
        queued *item = at->first;
        at->first = item->next;
        drop(item);
    }
    container_release_level(at->children);
    free(at->only);
    if (at->walked != 0)
        at->box->box->walker->end(at->box->box, at->walked);
    if (at->cursor != 0)
        at->box->box->walker->end(at->box->box, at->cursor);
    release_box(at->box);
    free(at->path);
    free(at->inner);
    free(at);
}

// Joins `inner` and `name` with "/" into a new text.
char *inner_path(const char *inner, size_t inner_length, const char *name, size_t length,
                 size_t *joined)
{
    char *path = (char *)malloc(inner_length + length + 2);
    if (path == 0)
        return 0;
    memcpy(path, inner, inner_length);
    size_t at = inner_length;
    if (inner_length > 0)
        path[at++] = '/';
    memcpy(path + at, name, length);
    *joined = at + length;
    path[*joined] = '\0';
    return path;
}

// 1, with the reason told, when the member `name` cannot be named to the
// walk: a NUL inside it, or longer than a name can be.
int unnamable(const level *at, const char *name, uint32_t length)
{
    const char *reason = memchr(name, '\0', length) != 0 ? "(nom contenant un octet nul)"
                         : length >= NAME_SIZE             ? "(nom trop long)"
                                                           : 0;
    if (reason == 0)
        return 0;
    char what[64];
    snprintf(what, sizeof what, "membre non examiné %s dans", reason);
    tell_message(what, at->path, "ignoré");
    run_incomplete = 1;
    return 1;
}

// 1 when a level that delivers one member typed (`only`) is to skip
// `name` (`length` bytes), a directory when `directory` is set.
int not_the_one(const level *at, const char *name, size_t length, int directory)
{
    return at->only != 0 && (directory || length != strlen(at->only) ||
                             memcmp(name, at->only, length) != 0);
}

int deliver_member(level *at)
{
    search_record *record = at->record;
    while (at->next < at->count) {
        const container_child &child = at->children[at->next++];
        if (not_the_one(at, child.name, child.length, child.member < 0))
            continue;
        if (unnamable(at, child.name, child.length))
            continue;
        memcpy(record->name, child.name, child.length);
        record->name[child.length] = '\0';
        host_entry_member(record, child.member < 0);
        at->member = child.member;
        if (child.member < 0 && record->name[0] != '.' && queue(at, record->name, 0) == 0)
            return FIND_NONE;
        return FIND_OK;
    }
    record->name[0] = '\0';
    at->member = -1;
    return FIND_NONE;
}

// The next entry of a walked container's level. A directory that ends
// before its end is told; what it delivered stands.
int deliver_walked(level *at)
{
    search_record *record = at->record;
    const container_walker *walker = at->box->box->walker;
    for (;;) {
        if (at->only_done) {
            at->has_entry = 0;
            record->name[0] = '\0';
            return FIND_NONE;
        }
        const char *reason = "données endommagées ou illisibles";
        int result = walker->next(at->box->box, at->walked, &at->entry, &reason);
        if (result == LEVEL_DAMAGED) {
            at->has_entry = 0;
            record->name[0] = '\0';
            tell_message("lecture interrompue du répertoire", at->path, reason);
            return FIND_FAILED;
        }
        if (result != LEVEL_ENTRY) {
            at->has_entry = 0;
            record->name[0] = '\0';
            return FIND_NONE;
        }
        if (not_the_one(at, at->entry.name, at->entry.length, at->entry.directory))
            continue;
        at->only_done = at->only != 0;
        if (unnamable(at, at->entry.name, at->entry.length))
            continue;
        memcpy(record->name, at->entry.name, at->entry.length);
        record->name[at->entry.length] = '\0';
        at->has_entry = 1;
        at->member = -1;
        // Its subdirectories are not queued: a directory of a million of
        // them costs no more than the walk's own queue of their names.
        host_entry_member(record, at->entry.directory);
        return FIND_OK;
    }
}

size_t dos_top_of(const open_box *box, size_t names, const char *path, size_t length);

// Names of the inner directory `inner`, joined by "/".
size_t inner_names(const char *inner, size_t inner_length)
{
    size_t names = inner_length > 0;
    for (size_t i = 0; i < inner_length; ++i)
        names += inner[i] == '/';
    return names;
}

// Every damage the container noted, once, at its top: "archive endommagée".
void tell_damage(const char *path, const container *box)
{
    run_incomplete = 1;
    if (box->damages == 0) {
        tell_message("archive endommagée", path, box->damage);
        return;
    }
    uint32_t told = 0;
    for (size_t at = 0; at < box->damages_length; at += strlen(box->damages + at) + 1) {
        tell_message("archive endommagée", path, box->damages + at);
        ++told;
    }
    if (box->damage_count > told) {
        char more[64];
        snprintf(more, sizeof more, "et %lu autres dommages",
                 (unsigned long)(box->damage_count - told));
        tell_message("archive endommagée", path, more);
    }
}

// The budget of decoded bytes spent for the current file of the host tree:
// told once, at `path`, where the walk met it.
void tell_budget(const char *path)
{
    if (!decode_budget_news())
        return;
    run_incomplete = 1;
    char reason[160];
    snprintf(reason, sizeof reason,
             "%llu octets décodés, le reste n'est pas examiné (--limite-decompression)",
             (unsigned long long)decode_budget_limit());
    tell_message("limite de décompression atteinte dans", path, reason);
}

// The container format last tried for the level whose search begins: what
// a refusal of that level names (a record of the report's for it).
const container_format *opening;

int refuse(level *at, const char *reason)
{
    if (opening != 0)
        report_container(at->path, opening->name);
    opening = 0;
    tell_message("impossible d'explorer", at->path, reason);
    return FIND_FAILED;
}

// Begins the level `at` inside `box` (the level's own reference) at its
// directory `inner` (owned from now on); in a walked container, the
// directory `key` that the level `parent` (null for a top) delivered.
int begin_inside(level *at, open_box *box, char *inner, size_t inner_length, uint64_t key,
                 void *parent)
{
    if (inner_length == 0)
        report_container(at->path, box->box->format->name);
    opening = 0;
    at->box = box;
    at->inner = inner;
    at->inner_length = inner_length;
    at->key = key;
    at->dos_top = dos_top_of(box, inner_names(inner, inner_length), at->path, at->path_length);
    if (is_walked(box)) {
        // What the disk's layout met (sectors it does not hold), at the top.
        if (box->box->damage && inner_length == 0)
            tell_damage(at->path, box->box);
        const char *reason = "répertoire introuvable";
        at->walked = box->box->walker->begin(box->box, parent, key, 0, &reason);
        if (at->walked == 0)
            return refuse(at, reason);
        tell_budget(at->path);
        return deliver_walked(at);
    }
    if (container_level(box->box, inner, inner_length, &at->children, &at->count) != 0)
        return refuse(at, "mémoire insuffisante");
    if (box->box->damage && inner_length == 0)
        tell_damage(at->path, box->box);
    tell_budget(at->path);
    return deliver_member(at);
}

// The key of the subdirectory `name` of the walked level `at`: looked for
// on from the one found before, as the walk asks for them in the order they
// were listed, so that a directory is read about once for all of them; then
// from its start. 0 when it is none.
uint64_t subdirectory_key(level *at, const char *name)
{
    container *box = at->box->box;
    const container_walker *walker = box->walker;
    size_t length = strlen(name);
    for (int round = 0; round < 2; ++round) {
        const char *reason;
        if (at->cursor == 0 && (at->cursor = walker->begin(box, 0, at->key, 1, &reason)) == 0)
            return 0;
        container_entry entry;
        while (walker->next(box, at->cursor, &entry, &reason) == LEVEL_ENTRY)
            if (entry.directory && entry.length == length && memcmp(entry.name, name, length) == 0)
                return entry.key;
        walker->end(box, at->cursor);
        at->cursor = 0;
    }
    return 0;
}

// ---- Files beside a disk file ------------------------------------------------
//
// A disk layout may open files beside its own (a differencing disk's parent,
// a descriptor's extents): beside a host file, in its host directory;
// beside a member of a container, the member of the same container at that
// path. Only read, but for the files that hold part of a disk image of the
// host's tree which a removal may write (a descriptor's extents, never a
// parent): those are opened as that image was.

enum { WHERE_NOWHERE, WHERE_ENTRY, WHERE_WORD, WHERE_MEMBER };

struct neighbourhood {
    int where;
    const search_record *record;  // WHERE_ENTRY: the host directory's level
    const char *word;             // WHERE_WORD: the operator's word, the file itself
    open_box *box;                // WHERE_MEMBER: the container and the member's directory
    const char *inner;
    size_t inner_length;
    int may_write;  // the file was opened for writing (a removal's image of the host's tree)
};

byte_source *open_in_box(open_box *box, const char *path, size_t length, const char **reason);

// The neighbour `name`; for writing too with `writing`, where the file
// itself was opened so.
byte_source *neighbour(const neighbourhood *place, const char *name, size_t length,
                       int writing, const char **reason)
{
    *reason = "fichier introuvable à côté de l'image";
    int removal = writing && place->may_write;
    switch (place->where) {
    case WHERE_ENTRY:
        return host_neighbour_of_entry(place->record, name, length, removal);
    case WHERE_WORD:
        return host_neighbour_of_word(place->word, name, length, removal);
    case WHERE_MEMBER:
        break;
    default:
        return 0;
    }
    // The member's directory, then the recorded path from it: "." and ".."
    // taken, never above the container's top, no absolute path.
    if (length == 0 || name[0] == '/' || name[0] == '\\' || (length >= 2 && name[1] == ':'))
        return 0;
    char *path = (char *)malloc(place->inner_length + length + 2);
    if (path == 0)
        return 0;
    memcpy(path, place->inner, place->inner_length);
    size_t used = place->inner_length;
    size_t from = 0;
    while (from < length) {
        size_t stop = from;
        while (stop < length && name[stop] != '/' && name[stop] != '\\')
            ++stop;
        size_t piece = stop - from;
        if (piece == 2 && name[from] == '.' && name[from + 1] == '.') {
            if (used == 0) {
                free(path);
                return 0;
            }
            while (used > 0 && path[used - 1] != '/')
                --used;
            if (used > 0)
                --used;
        } else if (piece > 0 && !(piece == 1 && name[from] == '.')) {
            if (used > 0)
                path[used++] = '/';
            memcpy(path + used, name + from, piece);
            used += piece;
        }
        from = stop + 1;
    }
    byte_source *found = open_in_box(place->box, path, used, reason);
    free(path);
    return found;
}

byte_source *open_neighbour(void *state, const char *name, size_t length, const char **reason)
{
    return neighbour((const neighbourhood *)state, name, length, 0, reason);
}

byte_source *open_writable_neighbour(void *state, const char *name, size_t length,
                                     const char **reason)
{
    return neighbour((const neighbourhood *)state, name, length, 1, reason);
}

// Where the file about to be recognised or opened lies: set by beside()
// until nowhere() (one file at a time is recognised or opened).
neighbourhood neighbours_place;
const disk_neighbours neighbours = {open_neighbour, &neighbours_place, open_writable_neighbour};

void beside(const neighbourhood &where)
{
    neighbours_place = where;
    disk_set_neighbours(&neighbours);
}

void nowhere(void)
{
    disk_set_neighbours(0);
    neighbours_place = neighbourhood{WHERE_NOWHERE, 0, 0, 0, 0, 0, 0};
}

neighbourhood beside_entry(const level *at)
{
    if (at->box != 0)
        return neighbourhood{WHERE_MEMBER, 0, 0, at->box, at->inner, at->inner_length, 0};
    return neighbourhood{WHERE_ENTRY, at->record, 0, 0, 0, 0, 0};
}

// ---- Opening containers --------------------------------------------------------

// The format of the container that `source` is, its header read; null for none.
const container_format *format_of(byte_source *source, const neighbourhood &where)
{
    uint8_t head[BLOCK_SIZE];
    long got = source_read_at(source, 0, head, sizeof head);
    if (got <= 0 || !container_plausible(head, (size_t)got, source_size(source)))
        return 0;
    beside(where);
    const container_format *format = container_recognise(source, head, (size_t)got);
    nowhere();
    return format;
}

// Opens the container `format` over `source` as a member of `outer` (null
// in the host tree); `name` (`name_length` bytes) is its file's name (null:
// not known), for a format whose member is named after it.
open_box *open_container(byte_source *source, const container_format *format, open_box *outer,
                         const neighbourhood &where, const char **reason,
                         const char *name = 0, size_t name_length = 0)
{
    if (own_budgets(outer))
        decode_budget_begin();  // a file of the host tree (or of a drive): a budget of its own
    opening = format;
    beside(where);
    container *box = container_open_named(source, format, name, name_length, reason);
    nowhere();
    if (box == 0)
        return 0;
    open_box *opened = new_box(box, outer);
    if (opened == 0)
        *reason = "mémoire insuffisante";
    return opened;
}

// Notes where `box`, just opened over the file `name` of the host directory
// that `place` is, lies. Without memory for it (or a host that cannot tell)
// the box is walked all the same; its members are then not removable.
void note_host_place(open_box *box, host_place *place, const char *name)
{
    if (place != 0 && host_place_settle(place, box->box->source, name) == 0)
        box->host = place;
    else
        host_place_free(place);
}

// Opens the container `format` over `source`, a file of the host tree
// named `name` (null: not known): written in place when `may_write` says
// so, never written when reached through a link (`link`), and at `place`
// (owned; null for none) for an archive that a removal writes again. Null
// with *reason.
open_box *open_host_box(byte_source *source, const container_format *format,
                        neighbourhood where, int may_write, int link, host_place *place,
                        const char *name, const char **reason)
{
    where.may_write = may_write;
    open_box *box =
        open_container(source, format, 0, where, reason, name, name ? strlen(name) : 0);
    if (box == 0) {
        host_place_free(place);
        return 0;
    }
    box->may_write = may_write;
    if (link)
        box->refusal = linked;
    if (place != 0)
        note_host_place(box, place, name);
    return box;
}

// The name `name` (`length` bytes of UTF-8) as a FAT directory compares it,
// DOS's capitals in code page 437, as UTF-8 into `out`: its length, or 0
// when it has no such spelling.
size_t dos_spelling(const char *name, size_t length, char *out, size_t size)
{
    char page[NAME_SIZE];
    int bytes = utf8_to_cp437(name, length, page, sizeof page);
    size_t used = 0;
    for (int i = 0; i < bytes; ++i) {
        char character[4];
        size_t units = cp437_to_utf8(cp437_upper((uint8_t)page[i]), character);
        if (used + units >= size)
            return 0;
        memcpy(out + used, character, units);
        used += units;
    }
    return bytes > 0 ? used : 0;
}

// In the walked container `box`, the entry `name` (`length` bytes, in any
// case: DOS's) of the directory `key`, looked for without walking it. 1
// with *entry (its name copied into `stored`), 0 with *reason.
int look_up(open_box *box, uint64_t key, const char *name, size_t length,
            container_entry *entry, char *stored, size_t stored_size, const char **reason)
{
    const container_walker *walker = box->box->walker;
    *reason = "répertoire introuvable";
    char wanted[NAME_SIZE * 3];
    size_t wanted_length = dos_spelling(name, length, wanted, sizeof wanted);
    if (wanted_length == 0)
        return 0;
    void *level = walker->begin(box->box, 0, key, 1, reason);
    if (level == 0)
        return 0;
    int found = 0;
    const char *damage = 0;
    for (;;) {
        int result = walker->next(box->box, level, entry, &damage);
        if (result != LEVEL_ENTRY) {
            if (result == LEVEL_DAMAGED && damage != 0)
                *reason = damage;
            break;
        }
        char spelled[NAME_SIZE * 3];
        size_t spelled_length = dos_spelling(entry->name, entry->length, spelled, sizeof spelled);
        if (spelled_length == wanted_length && memcmp(spelled, wanted, wanted_length) == 0 &&
            entry->length < stored_size) {
            memcpy(stored, entry->name, entry->length);
            stored[entry->length] = '\0';
            entry->name = stored;
            found = 1;
            break;
        }
    }
    walker->end(box->box, level);
    return found;
}

// The position of the file member `path` (`length` bytes) of the listed
// container `box`; its count when there is none.
uint32_t listed_file(const container *box, const char *path, size_t length)
{
    uint32_t position = 0;
    while (position < box->count &&
           (box->members[position].directory || box->members[position].name_length != length ||
            memcmp(box->names + box->members[position].name, path, length) != 0))
        ++position;
    return position;
}

// The file at `path` (`length` bytes, "/" between its names) of the
// container `box`, as a source; null with *reason.
byte_source *open_in_box(open_box *box, const char *path, size_t length, const char **reason)
{
    *reason = "fichier introuvable à côté de l'image";
    if (!is_walked(box)) {
        uint32_t position = listed_file(box->box, path, length);
        return position < box->box->count ? container_open_member(box->box, position, reason) : 0;
    }
    uint64_t key = 0;
    size_t from = 0;
    while (from < length) {
        size_t stop = from;
        while (stop < length && path[stop] != '/')
            ++stop;
        container_entry entry;
        char stored[NAME_SIZE];
        if (!look_up(box, key, path + from, stop - from, &entry, stored, sizeof stored, reason))
            return 0;
        if (stop == length) {
            if (entry.directory)
                return 0;
            byte_source *file = box->box->walker->open(box->box, entry.key, entry.size, reason);
            if (file == 0 && *reason == 0)
                *reason = "fichier illisible";
            return file;
        }
        if (!entry.directory)
            return 0;
        key = entry.key;
        from = stop + 1;
    }
    return 0;
}

// ---- The first word through containers ----------------------------------------

// The format of the file the first word names (or runs through): as for a
// file met in the walk, and also any file whose boot sector or partition
// table holds a FAT volume, whatever its first bytes (a boot sector without
// its jump): named by the operator, it is taken for the image it holds.
const container_format *typed_format(byte_source *source, const neighbourhood &where)
{
    const container_format *format = format_of(source, where);
    if (format == 0 && fat_present(source))
        format = &fat_format;
    return format;
}

// The container that `source` is, checked and opened as a member of `box`;
// null with *reason (a member that is no container, or too deep).
open_box *nested(byte_source *source, open_box *box, const neighbourhood &where,
                 const char **reason, const char *name, size_t name_length)
{
    if (box->depth >= CONTAINER_DEPTH_BUDGET) {
        source_close(source);
        *reason = "trop de conteneurs imbriqués";
        return 0;
    }
    const container_format *format = format_of(source, where);
    if (format == 0) {
        source_close(source);
        return 0;
    }
    return open_container(source, format, box, where, reason, name, name_length);
}

// The operator's word ends in the file member `name` (`name_length` bytes
// of what is stored) of the directory `inner` (`key` in a walked container)
// of `box`, all owned: that member is scanned alone, as a file of the host
// typed alone is. The walk starts at its directory, named as the word names
// it up to the member (`typed`, where the member's name begins in the
// word), and delivers that one member. Into `start`.
void start_at_member(open_box *box, char *inner, size_t inner_length, uint64_t key,
                     const char *typed, const char *name, size_t name_length)
{
    size_t top_length = (size_t)(typed - start.word) - 1;  // without its separator
    char *top = (char *)malloc(top_length + 1);
    char *only = (char *)malloc(name_length + 1);
    if (top == 0 || only == 0) {
        free(top);
        free(only);
        free(inner);
        release_box(box);
        start.reason = "mémoire insuffisante";
        return;
    }
    memcpy(top, start.word, top_length);
    top[top_length] = '\0';
    memcpy(only, name, name_length);
    only[name_length] = '\0';
    start.top = top;
    start.word = top;
    start.only = only;
    start.box = box;
    start.inner = inner;
    start.inner_length = inner_length;
    start.key = key;
}

// Follows the rest of the operator's word (`rest`, a separator before each
// name) from the directory `inner` (owned; in a walked container the
// directory `key`) of the container `box` (owned): each name a directory
// of the container, or a member that is itself a container. Into `start`
// what was reached, or why not.
void follow(open_box *box, char *inner, size_t inner_length, uint64_t key, const char *rest)
{
    const char *reason = "mémoire insuffisante";
    // A hard disk's top holds its partitions: a start directory that does
    // not name one is looked for in its first (as the drive "A:" of old).
    if (inner != 0 && key == 0 && is_walked(box) && fat_container_partitioned(box->box) &&
        *rest != '\0' && rest[1] != '\0') {
        size_t length = strcspn(rest + 1, "/\\");
        container_entry entry;
        char stored[NAME_SIZE];
        const char *ignored;
        if (!look_up(box, 0, rest + 1, length, &entry, stored, sizeof stored, &ignored)) {
            void *top = box->box->walker->begin(box->box, 0, 0, 1, &ignored);
            const char *damage;
            if (top != 0 && box->box->walker->next(box->box, top, &entry, &damage) == LEVEL_ENTRY) {
                key = entry.key;
                free(inner);
                inner = inner_path("", 0, entry.name, entry.length, &inner_length);
            }
            if (top != 0)
                box->box->walker->end(box->box, top);
        }
    }
    int reached = inner != 0;
    while (reached && *rest != '\0') {
        ++rest;  // the separator
        size_t length = strcspn(rest, "/\\");
        if (length == 0 && *rest == '\0' && is_walked(box))
            break;  // "JEUX\" is JEUX, as "\" alone is the root
        // Anything that stops the walk of the word from here on is a failure.
        reached = 0;
        if (length == 0) {
            reason = "chemin invalide";
            break;
        }
        const char *name = rest;
        rest += length;
        byte_source *member = 0;
        neighbourhood where = {WHERE_MEMBER, 0, 0, box, inner, inner_length, 0};
        if (is_walked(box)) {
            container_entry entry;
            char stored[NAME_SIZE];
            if (!look_up(box, key, name, length, &entry, stored, sizeof stored, &reason))
                break;
            size_t joined;
            char *candidate = inner_path(inner, inner_length, entry.name, entry.length, &joined);
            if (candidate == 0) {
                reason = "mémoire insuffisante";
                break;
            }
            if (entry.directory) {
                free(inner);
                inner = candidate;
                inner_length = joined;
                key = entry.key;
                reached = 1;
                continue;
            }
            free(candidate);
            reason = "n'est pas un répertoire";
            int last = *rest == '\0';
            if (!walk_containers && !last)
                break;
            const char *why = 0;
            member = box->box->walker->open(box->box, entry.key, entry.size, &why);
            if (member == 0) {
                if (why != 0)
                    reason = why;
                break;
            }
            if (last && (!walk_containers || format_of(member, where) == 0)) {
                source_close(member);
                start_at_member(box, inner, inner_length, key, name, entry.name, entry.length);
                return;
            }
            open_box *found = nested(member, box, where, &reason, entry.name, entry.length);
            release_box(box);
            box = found;
        } else {
            size_t joined;
            char *candidate = inner_path(inner, inner_length, name, length, &joined);
            if (candidate == 0) {
                reason = "mémoire insuffisante";
                break;
            }
            if (container_has_directory(box->box, candidate, joined)) {
                free(inner);
                inner = candidate;
                inner_length = joined;
                reached = 1;
                continue;
            }
            // A member that is itself a container.
            container *outer = box->box;
            uint32_t position = listed_file(outer, candidate, joined);
            free(candidate);
            reason = "répertoire introuvable";
            member = position < outer->count ? container_open_member(outer, position, &reason) : 0;
            if (member != 0 && *rest == '\0' && format_of(member, where) == 0) {
                source_close(member);
                start_at_member(box, inner, inner_length, 0, name, name, length);
                return;
            }
            open_box *found = member ? nested(member, box, where, &reason, name, length) : 0;
            release_box(box);
            box = found;
        }
        if (box == 0)
            break;
        inner[0] = '\0';
        inner_length = 0;
        key = 0;
        reached = 1;
    }
    if (reached) {
        start.box = box;
        start.inner = inner;
        start.inner_length = inner_length;
        start.key = key;
        return;
    }
    free(inner);
    release_box(box);
    start.reason = inner ? reason : "mémoire insuffisante";
}

// The partition that the rest of a word after "IMAGE:" names: DOS's number,
// -1 for anything else; *end where its digits end.
int partition_typed(const char *after, const char **end)
{
    uint32_t number = 0;
    size_t digits = 0;
    const char *c = after;
    for (; *c != '\0' && *c != '\\' && *c != '/'; ++c, ++digits)
        number = *c >= '0' && *c <= '9' && number < 100 ? number * 10 + (uint32_t)(*c - '0')
                                                         : 100;
    *end = c;
    return digits > 0 && number >= 1 && number < 5 + LOGICAL_LIMIT ? (int)number : -1;
}

// The last name of the path `path`, after its last separator.
const char *last_name(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// The host file `host` (the first word up to `after`, which begins with
// ":" or a separator) as a disk image or an archive the word runs into. 1
// when the word is the walk's from now on; 0 when it is a host path after
// all.
int start_through(const char *host, const char *after)
{
    char separator = *after;
    int link = host_path_is_link(host);
    // The directory's identity before the archive is read from it.
    const char *entry_name = 0;
    host_place *place = separator != ':' && walk_containers && !link
                            ? host_place_of_word(host, &entry_name)
                            : 0;
    byte_source *source = host_path_source(host);
    neighbourhood where = {WHERE_WORD, 0, host, 0, 0, 0, 0};
    const container_format *format = source ? typed_format(source, where) : 0;
    int archive = format != 0 && format != &fat_format;
    if (!archive) {
        host_place_free(place);  // an image is written in place, never again
        place = 0;
    }
    if (format == 0 || (archive && (separator == ':' || !walk_containers))) {
        // A plain file that holds no image: "fichier/" is the host's own
        // path; a word that runs on through it otherwise is told that it is
        // no image, or what its partition table says of the partition named.
        const char *refusal = "n'est pas une image FAT";
        if (separator == ':' && format == 0 && source != 0) {
            const char *rest;
            const char *told = fat_partition_refusal(source, partition_typed(after + 1, &rest));
            if (told != 0)
                refusal = told;
        }
        source_close(source);
        host_place_free(place);
        if (separator == '/' && (format == 0 || !walk_containers))
            return 0;
        start.set = 1;
        start.reason = refusal;
        return 1;
    }
    start.set = 1;
    int may_write = 0;
    if (!archive && removing && !link) {
        // The image is written through the very source it is read from.
        int writable;
        byte_source *both = host_image_of_path(host, 1, &writable);
        if (both != 0) {
            source_close(source);
            source = both;
            may_write = writable;
        }
    }
    const char *reason = "répertoire introuvable";
    const char *file_name = entry_name ? entry_name : last_name(host);
    open_box *box = open_host_box(source, format, where, may_write, link, place, file_name,
                                  &reason);
    if (box == 0) {
        start.reason = reason;
        return 1;
    }
    if (separator != ':') {
        follow(box, (char *)calloc(1, 1), 0, 0, after);
        return 1;
    }
    // IMAGE:N, perhaps followed by a directory in that partition, whose
    // names lie below the name of its number.
    const char *rest;
    int number = partition_typed(after + 1, &rest);
    uint64_t key;
    if (fat_container_partition(box->box, number, &key, &reason) != 0) {
        release_box(box);
        start.reason = reason;
        return 1;
    }
    char digits[4];
    snprintf(digits, sizeof digits, "%d", number);
    size_t length = 0;
    char *inner = inner_path("", 0, digits, strlen(digits), &length);
    follow(box, inner, length, key, rest);
    return 1;
}

// The first word named whole: a disk image is the walk's from its root;
// anything else a file like any other (0).
int start_whole(const char *word)
{
    int link = host_path_is_link(word);
    int may_write = 0;
    // Opened once, for writing only when a removal may come: the file read
    // is the file written.
    byte_source *source = link ? host_path_source(word)
                               : host_image_of_path(word, removing, &may_write);
    neighbourhood where = {WHERE_WORD, 0, word, 0, 0, 0, 0};
    // A FAT volume at the file's start or in its partition table is the
    // image named, whatever other format its first bytes may also begin
    // (nothing more is read to know); a layout's disk is looked into.
    uint8_t head[BLOCK_SIZE];
    long got = source ? source_read_at(source, 0, head, sizeof head) : -1;
    int image = got > 0 && disk_recognise(source, head, (size_t)got) == 0 && fat_present(source);
    if (source == 0 || (!image && typed_format(source, where) != &fat_format)) {
        source_close(source);
        return 0;
    }
    start.set = 1;
    const char *reason = "répertoire introuvable";
    open_box *box = open_host_box(source, &fat_format, where, may_write, link, 0, 0, &reason);
    if (box == 0) {
        start.reason = reason;
        return 1;
    }
    start.box = box;
    start.inner = (char *)calloc(1, 1);
    start.inner_length = 0;
    start.key = 0;
    if (start.inner == 0) {
        drop_start();
        start.reason = "mémoire insuffisante";
    }
    return 1;
}

// ---- Levels begun ----------------------------------------------------------------

// A host directory's search; its subdirectories are noted as the walk
// queues them.
int host_entry(level *at, int result)
{
    if (result == FIND_OK && (at->record->attribute & ATTR_DIRECTORY) &&
        at->record->name[0] != '.' && queue(at, at->record->name, 0) == 0)
        return FIND_NONE;
    return result;
}

// Notes the directory that the level's search `pattern` lists. 0, or -1.
int note_path(level *at, const char *pattern)
{
    size_t length = strlen(pattern);
    if (length < 4 || strcmp(pattern + length - 3, all_names) != 0)
        return -1;
    free(at->path);
    at->path_length = length - 4;
    at->path = (char *)malloc(at->path_length + 1);
    if (at->path == 0)
        return -1;
    memcpy(at->path, pattern, at->path_length);
    at->path[at->path_length] = '\0';
    return 0;
}

// The first word's level from what was resolved before the run.
int take_start(level *at)
{
    open_box *box = start.box;
    char *inner = start.inner;
    at->only = start.only;
    start.box = 0;
    start.inner = 0;
    start.only = 0;
    start.set = 0;
    return box != 0 ? begin_inside(at, box, inner, start.inner_length, start.key, 0)
                    : refuse(at, start.reason);
}

// The container `item`, a file of the host directory that `above` lists.
open_box *open_host_container(level *above, const queued *item, const char **reason)
{
    int may_write = 0;
    byte_source *source;
    if (item->link)
        source = host_entry_target_source(above->record, item->name);
    else if (item->format == &fat_format && removing)
        source = host_image_of_entry(above->record, item->name, 1, &may_write);
    else
        source = host_entry_source(above->record, item->name);
    *reason = "fichier illisible";
    opening = item->format;
    if (source == 0)
        return 0;
    // The directory's identity, for an archive that a removal writes again.
    host_place *place = item->link || item->format == &fat_format
                            ? 0
                            : host_place_of_entry(above->record, above->path, above->path_length);
    return open_host_box(source, item->format, beside_entry(above), may_write, item->link, place,
                         item->name, reason);
}

// A request to stop is honoured at the start of a search and between two
// entries of a listing, whatever level the walk is in.
extern "C" int find_first(const char *pattern, uint8_t mask)
{
    interruption_between_entries();
    level *at = current;
    level *above = at ? known_from(at->parent) : 0;
    if (at == 0)
        return host_operations.find_first(pattern, mask);
    if (note_path(at, pattern) != 0)
        return FIND_FAILED;
    if (above == 0) {
        if (is_start(at->path))
            return take_start(at);
        return host_entry(at, host_operations.find_first(pattern, mask));
    }
    const char *name = child_name(above, at->path);
    queued *item = name ? take_queued(above, name) : 0;
    int walked_directory = name != 0 && is_walked(above->box) && (item == 0 || item->format == 0);
    if (!walked_directory && (item == 0 || (item->format == 0 && above->box == 0))) {
        drop(item);
        return host_entry(at, host_operations.find_first(pattern, mask));
    }
    const char *reason = "répertoire introuvable";
    int result;
    if (walked_directory || item->format == 0) {
        // A directory inside the container.
        size_t joined;
        uint64_t key = walked_directory ? subdirectory_key(above, name) : item->key;
        char *inner = inner_path(above->inner, above->inner_length, name, strlen(name), &joined);
        if (inner == 0) {
            result = refuse(at, "mémoire insuffisante");
        } else if (walked_directory && key == 0) {
            free(inner);
            result = refuse(at, reason);
        } else {
            ++above->box->refs;
            result = begin_inside(at, above->box, inner, joined, key, above->walked);
        }
    } else {
        open_box *box;
        if (above->box == 0) {
            box = open_host_container(above, item, &reason);
        } else {
            const char *why = 0;
            byte_source *source =
                is_walked(above->box)
                    ? above->box->box->walker->open(above->box->box, item->key, item->size, &why)
                    : container_open_member(above->box->box, (uint32_t)item->member, &why);
            if (why != 0)
                reason = why;
            box = source ? open_container(source, item->format, above->box, beside_entry(above),
                                          &reason, name, strlen(name))
                         : 0;
        }
        char *inner = box ? (char *)calloc(1, 1) : 0;
        if (box != 0 && inner == 0) {
            release_box(box);
            reason = "mémoire insuffisante";
        }
        result = inner ? begin_inside(at, box, inner, 0, 0, 0) : refuse(at, reason);
    }
    drop(item);
    return result;
}

extern "C" int find_next(void)
{
    interruption_between_entries();
    level *at = current;
    if (at == 0)
        return host_operations.find_next();
    if (at->redeliver) {
        at->redeliver = 0;
        at->record->attribute = ATTR_DIRECTORY;
        return FIND_OK;
    }
    if (at->box)
        return is_walked(at->box) ? deliver_walked(at) : deliver_member(at);
    return host_entry(at, host_operations.find_next());
}

extern "C" search_record *get_dta(void) { return host_operations.get_dta(); }

extern "C" void set_dta(search_record *record)
{
    if (current != 0 && record == current->record)
        return;
    if (current != 0 && record == current->saved) {
        level *ended = current;
        current = ended->parent;
        end_level(ended);
    } else {
        level *begun = (level *)calloc(1, sizeof *begun);
        if (begun != 0) {
            begun->parent = current;
            begun->record = record;
            begun->saved = host_operations.get_dta();
            begun->member = -1;
            current = begun;
        }
    }
    host_operations.set_dta(record);
}

// ---- The probe's file ------------------------------------------------------

enum { MEMBER_HANDLES = 4, MEMBER_HANDLE_BASE = 1 << 24 };

// What the probe of the current entry has read of its header.
struct probe_state {
    fhandle handle;    // -1 when no probe is under way
    level *at;
    int32_t position;
    uint8_t head[BLOCK_SIZE];
    size_t head_length;
    int32_t reached;   // the furthest end of what a read returned: the file holds at least that
};
probe_state probe = {-1, 0, 0, {0}, 0, 0};

// A file of a container opened by the walk: a member read, or the file of a
// walked container that a removal writes.
struct member_file {
    int used;
    byte_source *source;  // what is read
    level *writing;       // the level whose current entry a removal writes; else null
    int32_t position;
    int failed;           // a read found the data damaged: told at the close
    int quiet;            // the file's line alone tells it (a disk image's file)
};
member_file members[MEMBER_HANDLES];

member_file *member_of(fhandle handle)
{
    int slot = handle - MEMBER_HANDLE_BASE;
    if (slot < 0 || slot >= MEMBER_HANDLES || !members[slot].used)
        return 0;
    return &members[slot];
}

// 1 when `path` is the current entry of the current level.
int is_current_entry(const level *at, const char *path)
{
    if (at == 0 || at->path == 0)
        return 0;
    const char *name = child_name(at, path);
    return name != 0 && strcmp(name, at->record->name) == 0;
}

// After the probe of the current entry, whose header is `head`: when the
// file is a container, the walk is to meet it again as a directory.
void consider(level *at, const char *path, const uint8_t *head, size_t length,
              byte_source *source)
{
    if (!walk_containers || source == 0 || at->record->name[0] == '.' || length == 0 ||
        !container_plausible(head, length, source_size(source)))
        return;
    if (own_budgets(at->box))
        decode_budget_begin();
    beside(beside_entry(at));
    const container_format *format = container_recognise(source, head, length);
    nowhere();
    if (format == 0 && container_recognition_stopped()) {
        char reason[128];
        snprintf(reason, sizeof reason,
                 "le reconnaître demanderait de décompresser plus de %llu octets",
                 (unsigned long long)(decode_budget_limit() / RECOGNITION_SHARE));
        tell_message("conteneur non examiné", path, reason);
        run_incomplete = 1;
    }
    if (format == 0) {
        tell_budget(path);  // spent: not known to be a plain file
        return;
    }
    int depth = (at->box ? at->box->depth : 0) + 1;
    if (depth > CONTAINER_DEPTH_BUDGET) {
        report_container(path, format->name);
        tell_message("conteneur non exploré", path,
                     "plus de 16 conteneurs imbriqués les uns dans les autres");
        run_incomplete = 1;
        return;
    }
    queued *item = queue(at, at->record->name, format);
    if (item == 0)
        return;
    item->link = at->box == 0 && host_entry_is_link(at->record);
    at->redeliver = 1;
}

int free_slot(void)
{
    int slot = 0;
    while (slot < MEMBER_HANDLES && members[slot].used)
        ++slot;
    return slot;
}

fhandle open_member(level *at, const char *path)
{
    int slot = free_slot();
    if (slot == MEMBER_HANDLES)
        return -1;
    const char *reason = "membre introuvable";
    byte_source *source = 0;
    int walked = is_walked(at->box);
    if (walked && at->has_entry && !at->entry.directory)
        source = at->box->box->walker->open(at->box->box, at->entry.key, at->entry.size, &reason);
    else if (!walked && at->member >= 0)
        source = container_open_member(at->box->box, (uint32_t)at->member, &reason);
    if (source == 0) {
        if (reason != 0)
            tell_message("impossible de lire", path, reason);
        return -1;
    }
    members[slot] = member_file{1, source, 0, 0, 0, walked};
    fhandle handle = MEMBER_HANDLE_BASE + slot;
    probe = probe_state{handle, at, 0, {0}, 0, 0};
    return handle;
}

void note_header(fhandle handle, const uint8_t *buffer, int got)
{
    if (handle != probe.handle || got <= 0)
        return;
    if (probe.position == 0 && probe.head_length == 0) {
        probe.head_length = (size_t)got < sizeof probe.head ? (size_t)got : sizeof probe.head;
        memcpy(probe.head, buffer, probe.head_length);
    }
    probe.position += got;
    if (probe.position > probe.reached)
        probe.reached = probe.position;
}

// The current member of a level inside a container, when `path` names it:
// a file member, or a walked container's file.
int current_member(const level *at, const char *path)
{
    if (at == 0 || at->box == 0 || !is_current_entry(at, path))
        return 0;
    return is_walked(at->box) ? at->has_entry && !at->entry.directory : at->member >= 0;
}

const char *removal_refusal(const open_box *box);

extern "C" fhandle file_open(const char *path, int mode)
{
    level *at = current;
    int entry = is_current_entry(at, path);
    if (at != 0 && at->box != 0) {
        if (mode == OPEN_READ)
            return entry ? open_member(at, path) : -1;
        // The wipe of a walked container's file, written in place.
        int slot = free_slot();
        if (!is_walked(at->box) || !current_member(at, path) || removal_refusal(at->box) != 0 ||
            slot == MEMBER_HANDLES)
            return -1;
        members[slot] = member_file{1, 0, at, 0, 0, 1};
        return MEMBER_HANDLE_BASE + slot;
    }
    fhandle handle = host_operations.file_open(path, mode);
    if (handle >= 0 && mode == OPEN_READ && entry &&
        (host_entry_is_file(at->record) || host_entry_is_link(at->record)))
        probe = probe_state{handle, at, 0, {0}, 0, 0};
    return handle;
}

extern "C" int file_read(fhandle handle, uint8_t *buffer, int count)
{
    member_file *file = member_of(handle);
    int got;
    if (file == 0) {
        got = host_operations.file_read(handle, buffer, count);
    } else if (count < 0 || file->source == 0) {
        got = -1;
    } else if (file->position < 0) {
        got = 0;
    } else {
        long read = source_read_at(file->source, (uint64_t)file->position, buffer, (size_t)count);
        got = (int)read;
        if (got > 0)
            file->position += got;
        if (got < 0)
            file->failed = 1;
    }
    note_header(handle, buffer, got);
    return got;
}

extern "C" void file_seek(fhandle handle, int32_t position)
{
    member_file *file = member_of(handle);
    if (file)
        file->position = position;
    else
        host_operations.file_seek(handle, position);
    if (handle == probe.handle)
        probe.position = position;
}

extern "C" void file_write(fhandle handle, const uint8_t *buffer, int count)
{
    member_file *file = member_of(handle);
    if (file == 0) {
        host_operations.file_write(handle, buffer, count);
        return;
    }
    level *at = file->writing;
    if (at == 0 || at != current || count < 0 || file->position < 0)
        return;
    long put = at->box->box->walker->write(at->box->box, at->walked, (uint32_t)file->position,
                                           buffer, (uint32_t)count);
    if (put > 0)
        file->position += (int32_t)put;
}

// The path of the current level's current entry, as the walk joins it.
int entry_path(const level *at, char *path, size_t size)
{
    size_t name_length = strlen(at->record->name);
    if (at->path == 0 || at->path_length + 1 + name_length >= size)
        return -1;
    memcpy(path, at->path, at->path_length);
    path[at->path_length] = separator_of(at);
    memcpy(path + at->path_length + 1, at->record->name, name_length + 1);
    return 0;
}

// A host file shorter than this is read whole for its recognition, in one
// read: its size is then known without asking, and every format's reads
// (a ZIP's end, a tar header, a self-extractor's search) are served from
// memory.
enum { SMALL_FILE = 4096 };

struct small_file {
    uint8_t bytes[SMALL_FILE];
    size_t length;
};
small_file probed_whole;  // one probe's file at a time

long small_file_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    const small_file *whole = (const small_file *)state;
    if (offset >= whole->length)
        return 0;
    size_t left = whole->length - (size_t)offset;
    size_t count = length < left ? length : left;
    memcpy(buffer, whole->bytes + offset, count);
    return (long)count;
}

void small_file_close(void *) {}

const byte_source_type small_file_type = {small_file_read, small_file_close, 0, 0, 0, 0};

// The probe's host file `handle` as a source for its recognition.
byte_source *probe_file_source(fhandle handle)
{
    // One the probe has read far into is too long: its size is asked.
    if (probe.reached >= (int32_t)sizeof probed_whole.bytes)
        return host_probe_source(handle);
    long got = host_probe_head(handle, probed_whole.bytes, sizeof probed_whole.bytes);
    if (got < 0 || got >= (long)sizeof probed_whole.bytes)
        return host_probe_source(handle);
    probed_whole.length = (size_t)got;
    return source_new(&small_file_type, &probed_whole, (uint64_t)got);
}

extern "C" void file_close(fhandle handle)
{
    member_file *file = member_of(handle);
    if (file != 0 && file->writing != 0) {
        level *at = file->writing;
        if (at == current)
            at->box->box->walker->finish(at->box->box, at->walked);
        *file = member_file{0, 0, 0, 0, 0, 0};
        return;
    }
    // The path is made only for a file that may be a container or whose
    // read failed; the host file's size is asked for only when its header
    // makes it plausible.
    int looked_at = handle == probe.handle && probe.at == current && current != 0 &&
                    walk_containers && probe.head_length > 0 &&
                    current->record->name[0] != '.' &&
                    container_plausible(probe.head, probe.head_length, SIZE_NOT_KNOWN);
    char path[FULL_PATH_SIZE];
    int named = (looked_at || (file != 0 && file->failed)) && current != 0 &&
                entry_path(current, path, sizeof path) == 0;
    if (looked_at && named) {
        byte_source *source = file ? file->source : probe_file_source(handle);
        consider(current, path, probe.head, probe.head_length, source);
        if (file == 0)
            source_close(source);
    }
    if (handle == probe.handle)
        probe.handle = -1;
    if (file) {
        // After the verdict, which says only that the read failed.
        if (file->failed && named) {
            tell_budget(current->path);
            if (!file->quiet)
                tell_message("impossible de lire", path,
                             decode_budget_spent() ? "limite de décompression atteinte"
                                                   : "données endommagées ou illisibles");
        }
        source_close(file->source);
        *file = member_file{0, 0, 0, 0, 0, 0};
    } else {
        host_operations.file_close(handle);
    }
}

// ---- Removal ----------------------------------------------------------------

// 1 when `box` lies directly in a disk image of the host tree (the drive
// that an image is walked as), whose own files are removed in place.
int in_host_image(const open_box *box)
{
    return box->outer != 0 && is_walked(box->outer) && box->outer->outer == 0;
}

// Why the members of `box` cannot be removed; null when they can. A disk
// image of the host tree is written in place (its layout and the check of
// each removal decide); a ZIP archive that is a file of a host directory,
// listed whole, is written again without the member. A file of a disk
// image that lies inside an archive or another image is never written.
const char *removal_refusal(const open_box *box)
{
    static char refusal[160];
    if (is_walked(box)) {
        // An archival copy is never written, wherever it lies.
        if (box->box->layout != 0 && box->box->layout->refusal != 0)
            return box->box->layout->refusal;
        if (box->outer != 0)
            return in_host_image(box)
                       ? "fichier d'une image de disque contenue dans une autre : rien n'est "
                         "modifié"
                       : "fichier d'une image de disque contenue dans une archive : rien n'est "
                         "modifié";
        if (box->refusal != 0)
            return box->refusal;
        return 0;
    }
    if (box->outer != 0 && !in_host_image(box))
        return "membre d'un conteneur lui-même dans une archive : rien n'est modifié";
    if (box->refusal != 0)
        return box->refusal;
    if (box->box->format->remove_member == 0) {
        snprintf(refusal, sizeof refusal,
                 "membre d'un conteneur %s : seules les archives ZIP sont réécrites, "
                 "rien n'est modifié",
                 box->box->format->name);
        return refusal;
    }
    if (box->outer != 0)
        return "archive contenue dans une image de disque : elle n'est pas modifiée";
    if (box->box->damage != 0)
        return "archive endommagée : elle n'est pas modifiée";
    if (box->host == 0)
        return "archive introuvable dans son répertoire : elle n'est pas modifiée";
    return host_place_refusal(box->host);
}

// What the walk would have met again: the entry removed, once it was found
// to be a container too.
void forget_redelivery(level *at)
{
    if (!at->redeliver)
        return;
    at->redeliver = 0;
    queued *gone = at->last;
    queued **link = &at->first;
    while (*link != gone)
        link = &(*link)->next;
    *link = 0;
    at->last = 0;
    for (queued *item = at->first; item != 0; item = item->next)
        at->last = item;
    drop(gone);
}

// Removes the current member of `at` from its archive, written again
// beside it. The archive must still be, at its name in the directory the
// walk reached (through no link), the file that was read, or the one a
// removal before wrote in its place. 0 when the member is gone; -1 with
// the reason told, and the archive untouched.
int remove_member(level *at, const char *path)
{
    open_box *box = at->box;
    const char *reason = removal_refusal(box);
    int result = -1;
    if (reason == 0)
        result = host_place_remove(box->host, box->box, &box->box->members[at->member], &reason);
    if (result < 0) {
        tell_message("suppression impossible de", path, reason);
        return -1;
    }
    if (result > 0)
        tell_message("archive réécrite sans", path, reason);  // its old bytes not zeroed
    forget_redelivery(at);
    return 0;
}

// Inside a listed container nothing is written before file_delete, which
// writes the archive again without the member: the attributes are those of
// a member that can be removed, and the wipe's open fails (the member's old
// bytes are zeroed by the removal itself). Inside a walked one each step is
// the walker's, the first checking the whole removal.
extern "C" int get_attributes(const char *path, uint8_t *attributes)
{
    level *at = current;
    if (at == 0 || at->box == 0)
        return host_operations.get_attributes(path, attributes);
    if (!current_member(at, path) || removal_refusal(at->box) != 0)
        return -1;
    if (!is_walked(at->box)) {
        *attributes = 0;
        return 0;
    }
    const char *reason = 0;
    if (!at->box->may_write)
        reason = "image protégée en écriture";
    else if (at->box->box->walker->check(at->box->box, at->walked, WIPE_SIZE, attributes,
                                         &reason) == 0)
        return 0;
    if (reason != 0)
        tell_message("suppression refusée de", path, reason);
    return -1;
}

extern "C" int set_attributes(const char *path, uint8_t attributes)
{
    level *at = current;
    if (at == 0 || at->box == 0)
        return host_operations.set_attributes(path, attributes);
    if (!current_member(at, path) || removal_refusal(at->box) != 0)
        return -1;
    if (!is_walked(at->box))
        return 0;
    return at->box->box->walker->set_attributes(at->box->box, at->walked, attributes);
}

extern "C" int file_delete(const char *path)
{
    level *at = current;
    if (at != 0 && at->box != 0) {
        if (!current_member(at, path))
            return -1;
        if (!is_walked(at->box))
            return remove_member(at, path);
        if (removal_refusal(at->box) != 0 ||
            at->box->box->walker->remove(at->box->box, at->walked) != 0)
            return -1;
        forget_redelivery(at);
        return 0;
    }
    int result = host_operations.file_delete(path);
    if (result == 0 && at != 0 && is_current_entry(at, path))
        forget_redelivery(at);  // gone: there is nothing to walk into any more
    return result;
}

extern "C" int removal_possible(const char *path)
{
    level *at = current;
    if (at == 0 || at->box == 0)
        return host_operations.removal_possible(path);
    const char *reason = removal_refusal(at->box);
    if (reason == 0)
        return 1;
    tell_message("suppression impossible de", path, reason);
    return 0;
}

// ---- Paths -------------------------------------------------------------------
//
// The levels of a disk image have DOS's limits, counted from the image (or
// from its partition, on a hard disk) as "A:", wherever the image lies: the
// bytes of the level's path up to the image stand for "A:", and what
// follows is counted in DOS's characters, one for each UTF-8 sequence of
// the names decoded from code page 437. A container's own levels have the
// host's limits, also inside an image. A directory is answered the same
// before its level begins (the walk sizes its path buffer then) as after.

// DOS's limits from "A:": 64 characters and 65, with the zero.
enum { DOS_PATH_BUFFER = 65, DOS_FULL_PATH = 66, DOS_DRIVE_LENGTH = 2 };

// Where "A:" ends in the path (`length` bytes) of a level of `box` whose
// inner directory has `names` names; 0 for a level with the host's limits.
size_t dos_top_of(const open_box *box, size_t names, const char *path, size_t length)
{
    if (box == 0 || box->box->format != &fat_format || path == 0)
        return 0;
    // A hard disk's top, which lists its partitions, is counted from the
    // image like a floppy's: its names are too short to matter.
    if (fat_container_partitioned(box->box) && names > 0)
        --names;
    size_t top = length;
    for (; names > 0 && top > 0; --top)
        if (path[top - 1] == '\\' || path[top - 1] == '/')
            --names;
    return names == 0 && top > 0 ? top : 0;
}

// The level that `directory` names, or is about to begin as a directory
// inside the same container: where "A:" ends in it, or 0.
size_t dos_top_for(const char *directory)
{
    const level *at = known_level();
    if (at == 0)
        return is_start(directory) && start.box != 0
                   ? dos_top_of(start.box, inner_names(start.inner, start.inner_length),
                                directory, strlen(directory))
                   : 0;
    if (at->box == 0)
        return 0;
    if (strcmp(directory, at->path) == 0)
        return at->dos_top;
    const char *name = child_name(at, directory);
    const queued *item = name ? peek_queued(at, name) : 0;
    if (item != 0 ? item->format != 0 : !is_walked(at->box))
        return 0;  // a container: its own rules once opened
    return dos_top_of(at->box, inner_names(at->inner, at->inner_length) + 1, directory,
                      strlen(directory));
}

// The limit of DOS's `dos_size` bytes for `directory` whose "A:" ends at
// `top`, with `name` (null for none) to be joined to it; never more than
// the host's `host_limit`.
size_t dos_limit(const char *directory, size_t top, const char *name, size_t dos_size,
                 size_t host_limit)
{
    // The bytes beyond one a character: UTF-8's continuation bytes.
    size_t extra = 0;
    for (const char *c = directory + top; *c != '\0'; ++c)
        extra += ((uint8_t)*c & 0xC0) == 0x80;
    for (const char *c = name; c != 0 && *c != '\0'; ++c)
        extra += ((uint8_t)*c & 0xC0) == 0x80;
    size_t size = dos_size + top - DOS_DRIVE_LENGTH + extra;
    return size < host_limit ? size : host_limit;
}

}  // namespace

extern "C" size_t path_buffer_limit(const char *directory)
{
    size_t top = dos_top_for(directory);
    size_t host = host_operations.path_buffer_limit(directory);
    return top != 0 ? dos_limit(directory, top, 0, DOS_PATH_BUFFER, host) : host;
}

// The probe's path is that of the current entry, whose name is counted in
// DOS's characters too.
extern "C" size_t full_path_limit(const char *directory)
{
    size_t top = dos_top_for(directory);
    size_t host = host_operations.full_path_limit(directory);
    if (top == 0)
        return host;
    const level *at = known_level();
    const char *name = at != 0 && strcmp(directory, at->path) == 0 ? at->record->name : 0;
    return dos_limit(directory, top, name, DOS_FULL_PATH, host);
}

extern "C" char path_separator(const char *directory)
{
    return inside(directory) ? container_separator : host_operations.path_separator(directory);
}

extern "C" size_t text_columns(const char *text) { return host_operations.text_columns(text); }

extern "C" void con_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    host_operations.con_vprintf(format, arguments);
    va_end(arguments);
}

int containers_start(int argument_count, char **arguments, int containers_met)
{
    walk_containers = containers_met;
    opening = 0;
    decode_budget_begin();  // the first word may be a file of its own
    removing = argument_count > 2 && arguments[2] != 0 && is_removal_option(arguments[2]);
    if (argument_count < 2 || arguments[1] == 0)
        return 0;
    const char *word = arguments[1];
    size_t length = strlen(word);
    if (length == 0 || length >= FULL_PATH_SIZE)
        return 0;
    start.word = word;
    // A word that names a host path as a whole is that path, whatever it
    // holds (a directory literally named "disque.img\JEUX" is a directory);
    // else the shortest beginning of the word, up to ":" or a separator,
    // that is a host file: what follows it can only lie inside it.
    if (host_path_exists(word))
        return host_regular_file(word) && start_whole(word);
    char host[FULL_PATH_SIZE];
    for (size_t end = 1; end < length; ++end) {
        if (word[end] != ':' && word[end] != '/' && word[end] != '\\')
            continue;
        memcpy(host, word, end);
        host[end] = '\0';
        if (host_regular_file(host))
            return start_through(host, word + end);
    }
    return 0;
}

const char *containers_top(const char *word)
{
    return start.top != 0 ? start.top : word;
}

void containers_finish(void)
{
    drop_start();  // a first word whose search never began
    free(start.top);
    start.top = 0;
    start.set = 0;
    while (current != 0) {
        level *ended = current;
        current = ended->parent;
        end_level(ended);
    }
}
