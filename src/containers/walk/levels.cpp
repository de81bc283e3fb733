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
// /DEL inside a container: a member of a ZIP archive that is a file of a
// host directory is removed by writing the archive again without it, at
// file_delete, the removal's last step (nothing is written before it); the
// walk then goes on with the listing and the file it had open. A file of a
// disk image met in the host tree (a drive) is removed in place by the
// drive's own operations. Elsewhere removal_possible says no, and the
// question is not asked. What differs between hosts (their searches, their
// files, the identity of a directory, the drive) is host_walk.h's.
#include "levels.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../modules/modules.h"
#include "../../platform/image/console.h"
#include "../../run/run.h"
#include "../container.h"
#include "../fat/fat.h"
#include "../../platform/image/image.h"
#include "host_walk.h"

namespace {

const char container_separator = '\\';
const char all_names[] = "*.*";

// A container open for the walk, shared by the levels inside it.
struct open_box {
    container *box;
    open_box *outer;  // the container it is a member of, kept open meanwhile
    int refs;
    int depth;        // containers it lies in, itself included
    host_place *host; // null unless it is a file of a host directory
    char *drive_path; // a file of a drive: its path there, in the drive's code page
};

// One subdirectory of a level, in the order the walk queued it.
struct queued {
    queued *next;
    const container_format *format;  // a container, walked as a directory; else null
    int64_t member;                  // inside a container: the member it is
    byte_source *held;               // a file of a drive: its bytes, until walked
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
    container_child *children;
    uint32_t count;
    uint32_t next;
    int64_t member;          // the file member delivered last
    queued *first;
    queued *last;
    int redeliver;           // deliver the current name again, as a directory
    int in_drive;            // its names are a drive's (platform/image)
    size_t dos_top;          // inside a disk image: the bytes of `path` that stand
                             // for DOS's "A:"; 0 elsewhere
};

level *current;

// ---- Disk images of the host tree, walked as drives -------------------------
//
// A FAT image that lies in the host's tree (not inside an archive) is walked
// by the drive's own operations (platform/image): DOS's rules inside it,
// and a removal in place. While one is entered, every operation of the
// levels at and below it is the drive's; it is left when the level that
// entered it ends. A hard-disk image is a container whose top lists its FAT
// partitions; entering one of them enters the drive.

const char *removal_word;  // the operator's option word, or null
const platform_operations *drive_operations;  // the host's drive (platform/image)
int whole_drive;           // the first word named the drive: the whole run is its
level *drive_owner;        // the level that entered the drive, or null
// The owner's record before the drive took it: the drive and the host both
// keep the level above in the record, and the host's is needed back.
search_record *owner_parent;

level *current_level(void);

// A drive is entered; its own levels (not a container's inside it) are
// served by the drive's operations.
int drive_active(void) { return whole_drive || drive_owner != 0; }
int drive_serves(void)
{
    level *at = current_level();
    return drive_active() && (at == 0 || at->box == 0);
}

// Enters, for the level `at`, the drive of the image `name` of the host
// directory that `directory` lists (partition 0: its first FAT volume).
// 1 when entered.
int enter_drive(level *at, const search_record *directory, const char *name, int partition,
                const char *pattern, uint8_t mask, int *result)
{
    if (!image_enter(directory, name, at->path, partition, removal_word))
        return 0;
    drive_owner = at;
    at->in_drive = 1;
    owner_parent = at->record->parent;
    drive_operations->set_dta(at->record);
    *result = drive_operations->find_first(pattern, mask);
    return 1;
}

// A drive's level ended: the host's own operations serve again.
void leave_drive(const level *ended)
{
    if (ended == drive_owner) {
        drive_owner = 0;
        ended->record->parent = owner_parent;
        image_finish();
    }
}

// The partition that the directory `name` of a hard-disk image's top names:
// DOS's number, or 0 when it is none.
int partition_named(const char *name)
{
    int number = 0;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > 99)
            return 0;
        number = number * 10 + (*c - '0');
    }
    return number;
}

// The operator's word, when it runs through a container: its first
// `top_host` bytes name the host file.
const char *top_word;
size_t top_host;
int top_known;  // 1 once the host file was found to be a container or not

// A host file named as the whole word is looked at only when the walk
// first asks for it, after a disk image has had its chance.
int top_is_container(void)
{
    if (top_word == 0)
        return 0;
    if (!top_known) {
        top_known = 1;
        byte_source *source = host_path_source(top_word);
        uint8_t head[BLOCK_SIZE];
        long got = source ? source_read_at(source, 0, head, sizeof head) : -1;
        if (got <= 0 || container_recognise(source, head, (size_t)got) == 0)
            top_word = 0;
        source_close(source);
    }
    return top_word != 0;
}

void release_box(open_box *box)
{
    while (box != 0 && --box->refs == 0) {
        open_box *outer = box->outer;
        host_place_free(box->host);
        container_close(box->box);
        free(box->drive_path);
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
    *opened = open_box{box, outer, 1, (outer ? outer->depth : 0) + 1, 0, 0};
    if (outer)
        ++outer->refs;
    return opened;
}

char separator_of(const level *at)
{
    return at->box || at->in_drive ? container_separator : host_separator;
}

level *current_level(void) { return current; }

void drop(queued *item)
{
    source_close(item->held);
    free(item);
}

// The level whose path is known: the current one, or the one above it
// while the current one has not begun its search.
level *known_level(void)
{
    level *at = current;
    while (at != 0 && at->path == 0)
        at = at->parent;
    return at;
}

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

int queue(level *at, const char *name, const container_format *format, int64_t member)
{
    if (name[0] == '.')
        return 0;  // the walk skips it
    size_t length = strlen(name);
    queued *item = (queued *)malloc(offsetof(queued, name) + length + 1);
    if (item == 0)
        return -1;
    item->next = 0;
    item->format = format;
    item->member = member;
    item->held = 0;
    memcpy(item->name, name, length + 1);
    if (at->last)
        at->last->next = item;
    else
        at->first = item;
    at->last = item;
    return 0;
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

// 1 when `directory`, a path the walk holds, lies inside a container.
int inside(const char *directory)
{
    level *at = known_level();
    if (at == 0)
        return top_word != 0 && strcmp(directory, top_word) == 0 && top_is_container();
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
    release_box(at->box);
    free(at->path);
    free(at->inner);
    free(at);
}

search_record *layer_get_dta(void)
{
    return drive_active() ? drive_operations->get_dta() : host_operations.get_dta();
}

void layer_set_dta(search_record *record)
{
    if (current != 0 && record == current->record)
        return;
    if (current != 0 && record == current->saved) {
        level *ended = current;
        current = ended->parent;
        int in_drive = drive_active() && ended != drive_owner;
        leave_drive(ended);
        end_level(ended);
        if (in_drive) {
            drive_operations->set_dta(record);
            return;
        }
    } else {
        level *begun = (level *)calloc(1, sizeof *begun);
        if (begun != 0) {
            begun->parent = current;
            begun->record = record;
            begun->saved = layer_get_dta();
            begun->member = -1;
            begun->in_drive = drive_active();
            current = begun;
        }
        if (drive_active()) {
            drive_operations->set_dta(record);
            return;
        }
    }
    host_operations.set_dta(record);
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

int deliver_member(level *at)
{
    search_record *record = at->record;
    while (at->next < at->count) {
        const container_child &child = at->children[at->next++];
        if (child.length >= NAME_SIZE || memchr(child.name, '\0', child.length) != 0) {
            tell_message("membre non examiné (nom trop long) dans", at->path, "ignoré");
            run_incomplete = 1;
            continue;
        }
        memcpy(record->name, child.name, child.length);
        record->name[child.length] = '\0';
        host_entry_member(record, child.member < 0);
        at->member = child.member;
        if (child.member < 0 && queue(at, record->name, 0, -1) != 0)
            return FIND_NONE;
        return FIND_OK;
    }
    record->name[0] = '\0';
    at->member = -1;
    return FIND_NONE;
}

size_t dos_top_of(const open_box *box, size_t names, const char *path, size_t length);

// ---- The first word's level, resolved ahead ----------------------------------
//
// The walk sizes the first word's path buffer and checks its search pattern
// before the search begins. When the word runs through containers (and
// perhaps into a disk image, whose limits are DOS's), its limits are known
// only once they are opened: they are then opened at the first question,
// once, and the search takes over what was found.

int resolving;               // begin_inside and refuse only note their outcome
int top_resolved;            // what follows holds the first word's level
open_box *resolved_box;      // its container; null when it cannot be walked
char *resolved_inner;
size_t resolved_inner_length;
const char *resolved_reason; // why not, with resolved_box null
int resolved_drive;          // the drive's own directory: no container at all

void release_box(open_box *box);

void drop_resolved(void)
{
    release_box(resolved_box);
    free(resolved_inner);
    resolved_box = 0;
    resolved_inner = 0;
    top_resolved = 0;
}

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
        snprintf(more, sizeof more, "et %lu autres dommages", (unsigned long)(box->damage_count - told));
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

// Begins the level `at` inside `box` at its directory `inner`.
int begin_inside(level *at, open_box *box, char *inner, size_t inner_length)
{
    if (resolving) {
        resolved_box = box;
        resolved_inner = inner;
        resolved_inner_length = inner_length;
        return FIND_OK;
    }
    at->box = box;
    at->inner = inner;
    at->inner_length = inner_length;
    at->dos_top = dos_top_of(box, inner_names(inner, inner_length), at->path, at->path_length);
    if (container_level(box->box, inner, inner_length, &at->children, &at->count) != 0) {
        tell_message("impossible d'explorer", at->path, "mémoire insuffisante");
        return FIND_FAILED;
    }
    if (box->box->damage && inner_length == 0)
        tell_damage(at->path, box->box);
    tell_budget(at->path);
    return deliver_member(at);
}

int refuse(level *at, const char *reason)
{
    if (resolving) {
        resolved_reason = reason;
        return FIND_FAILED;
    }
    tell_message("impossible d'explorer", at->path, reason);
    return FIND_FAILED;
}

// Opens the container `format` over `source` as a member of `outer` (null
// in the host tree).
open_box *open_container(byte_source *source, const container_format *format, open_box *outer,
                         const char **reason)
{
    if (outer == 0)
        decode_budget_begin();  // a file of the host tree (or of a drive): a budget of its own
    container *box = container_open(source, format, reason);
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

// The format of the container that `source` is, its header read; null for none.
const container_format *format_of(byte_source *source)
{
    uint8_t head[BLOCK_SIZE];
    long got = source_read_at(source, 0, head, sizeof head);
    return got > 0 ? container_recognise(source, head, (size_t)got) : 0;
}

// The container that `source` is, checked; null with *reason.
open_box *recognised(byte_source *source, open_box *outer, const char **reason)
{
    const container_format *format = format_of(source);
    if (format == 0) {
        source_close(source);
        *reason = "répertoire introuvable";
        return 0;
    }
    return open_container(source, format, outer, reason);
}

int begin_through(level *at, open_box *box, const char *start, size_t start_length,
                  const char *rest);

// The name `name` (`length` bytes of UTF-8) as a FAT directory stores it,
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

// The operator's word that runs through containers: the host file, then
// each name a directory of the container or a member that is a container.
int begin_top(level *at)
{
    char host[FULL_PATH_SIZE];
    memcpy(host, top_word, top_host);
    host[top_host] = '\0';
    const char *reason = "répertoire introuvable";
    byte_source *source = host_path_source(host);
    if (source == 0)
        return refuse(at, reason);
    // The directory's identity before the archive is read from it.
    const char *name;
    host_place *place = host_place_of_word(host, &name);
    open_box *box = recognised(source, 0, &reason);
    if (box == 0) {
        host_place_free(place);
        return refuse(at, reason);
    }
    note_host_place(box, place, name);
    return begin_through(at, box, "", 0, top_word + top_host);
}

// The rest of the operator's word from the directory `start` (`start_length`
// bytes) of the container `box` on: each name a directory of the container
// or a member that is a container.
int begin_through(level *at, open_box *box, const char *start, size_t start_length,
                  const char *rest)
{
    const char *reason = "répertoire introuvable";
    char *inner = (char *)malloc(start_length + 1);
    size_t inner_length = start_length;
    if (inner != 0) {
        memcpy(inner, start, start_length);
        inner[start_length] = '\0';
    }
    while (inner != 0 && *rest != '\0') {
        ++rest;  // the separator
        size_t length = strcspn(rest, "/\\");
        if (length == 0) {
            reason = "chemin invalide";
            break;
        }
        // Inside a disk image, a name typed in any case is DOS's.
        char spelled[NAME_SIZE * 3];
        size_t spelled_length = box->box->format == &fat_format
                                    ? dos_spelling(rest, length, spelled, sizeof spelled)
                                    : 0;
        size_t joined;
        char *candidate = spelled_length
                              ? inner_path(inner, inner_length, spelled, spelled_length, &joined)
                              : inner_path(inner, inner_length, rest, length, &joined);
        rest += length;
        if (candidate == 0) {
            reason = "mémoire insuffisante";
            break;
        }
        if (container_has_directory(box->box, candidate, joined)) {
            free(inner);
            inner = candidate;
            inner_length = joined;
            continue;
        }
        // A member that is itself a container.
        uint32_t position = 0;
        container *outer = box->box;
        while (position < outer->count &&
               (outer->members[position].directory ||
                outer->members[position].name_length != joined ||
                memcmp(outer->names + outer->members[position].name, candidate, joined) != 0))
            ++position;
        free(candidate);
        reason = "répertoire introuvable";
        byte_source *member =
            position < outer->count ? container_open_member(outer, position, &reason) : 0;
        open_box *nested =
            member && box->depth < CONTAINER_DEPTH_BUDGET ? recognised(member, box, &reason) : 0;
        if (member && box->depth >= CONTAINER_DEPTH_BUDGET) {
            source_close(member);
            reason = "trop de conteneurs imbriqués";
        }
        release_box(box);
        box = nested;
        if (box == 0) {
            free(inner);
            return refuse(at, reason);
        }
        inner[0] = '\0';
        inner_length = 0;
    }
    if (inner == 0 || *rest != '\0') {
        free(inner);
        release_box(box);
        return refuse(at, inner ? reason : "mémoire insuffisante");
    }
    return begin_inside(at, box, inner, inner_length);
}

// A host directory's search; its subdirectories are noted as the walk
// queues them.
int host_entry(level *at, int result)
{
    if (result == FIND_OK && (at->record->attribute & ATTR_DIRECTORY) &&
        queue(at, at->record->name, 0, -1) != 0)
        return FIND_NONE;
    return result;
}

// When the level `at`, queued in `above` as `item`, is a FAT image of the
// host tree or a partition at the top of one: enters it as a drive.
int drive_entered(level *at, const level *above, const queued *item, const char *name,
                  const char *pattern, uint8_t mask, int *result)
{
    if (above->box == 0 && item->format == &fat_format) {
        byte_source *source = host_entry_source(above->record, name);
        int partitions[1];
        int hard_disk = source != 0 && fat_partition_numbers(source, partitions, 1) > 0;
        source_close(source);
        return !hard_disk &&
               enter_drive(at, above->record, name, 0, pattern, mask, result);
    }
    const open_box *box = above->box;
    if (item->format != 0 || box == 0 || box->outer != 0 ||
        box->box->format != &fat_partitions_format ||
        above->inner_length != 0)
        return 0;
    // The image is the host directory's entry that the container's top is.
    const level *host = above->parent;
    while (host != 0 && host->path == 0)
        host = host->parent;
    const char *image = host != 0 && host->box == 0 ? child_name(host, above->path) : 0;
    int partition = partition_named(name);
    return image != 0 && partition != 0 &&
           enter_drive(at, host->record, image, partition, pattern, mask, result);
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

// The first word's level when it runs through the drive to a container in
// it (a typed header of the walk): from that container on as begin_top does.
// -1 for the drive's own directory (the drive's search then tells what it
// finds); else the result of the container's level.
int drive_top_through(level *at)
{
    size_t typed;
    byte_source *source = image_through_source(&typed);
    if (source == 0)
        return -1;
    const container_format *format = format_of(source);
    if (format == 0) {
        // A plain file: the drive tells that it is no directory.
        source_close(source);
        return -1;
    }
    const char *reason = "répertoire introuvable";
    open_box *box = open_container(source, format, 0, &reason);
    if (box != 0) {
        box->drive_path = strdup("");  // every name of the report as typed or stored
        if (box->drive_path == 0) {
            release_box(box);
            box = 0;
            reason = "mémoire insuffisante";
        }
    }
    if (box == 0)
        return refuse(at, reason);
    return begin_through(at, box, "", 0, at->path + typed);
}

// The first word's level from what was resolved ahead.
int take_resolved(level *at)
{
    open_box *box = resolved_box;
    char *inner = resolved_inner;
    resolved_box = 0;
    resolved_inner = 0;
    top_resolved = 0;
    return box != 0 ? begin_inside(at, box, inner, resolved_inner_length)
                    : refuse(at, resolved_reason);
}

int drive_top(level *at, const char *pattern, uint8_t mask)
{
    if (top_resolved && !resolved_drive)
        return take_resolved(at);
    drop_resolved();
    int result = drive_top_through(at);
    return result >= 0 ? result : drive_operations->find_first(pattern, mask);
}

// A level of a drive: a directory of the drive, or a container file met in
// it, walked from the bytes kept when its probe found it.
int drive_find_first(level *at, const level *above, const char *pattern, uint8_t mask)
{
    if (at == 0 || note_path(at, pattern) != 0)
        return drive_operations->find_first(pattern, mask);
    if (above == 0)
        return drive_top(at, pattern, mask);
    const char *name = child_name(above, at->path);
    queued *item = name ? take_queued((level *)above, name) : 0;
    if (item == 0 || item->held == 0) {
        if (item)
            drop(item);
        return drive_operations->find_first(pattern, mask);
    }
    const char *reason = "mémoire insuffisante";
    byte_source *source = item->held;
    item->held = 0;
    open_box *box = open_container(source, item->format, 0, &reason);
    drop(item);
    char *inner = box ? (char *)calloc(1, 1) : 0;
    if (box != 0)
        box->drive_path = strdup(at->path);
    if (box != 0 && (inner == 0 || box->drive_path == 0)) {
        free(inner);
        release_box(box);
        return refuse(at, "mémoire insuffisante");
    }
    return inner ? begin_inside(at, box, inner, 0) : refuse(at, reason);
}

int layer_find_first(const char *pattern, uint8_t mask)
{
    level *at = current;
    level *above = at ? at->parent : 0;
    while (above != 0 && above->path == 0)
        above = above->parent;
    if (drive_active() && at != drive_owner && (above == 0 || above->box == 0))
        return drive_find_first(at, above, pattern, mask);
    if (at == 0)
        return host_operations.find_first(pattern, mask);
    if (note_path(at, pattern) != 0)
        return FIND_FAILED;
    if (above == 0) {
        if (top_word != 0 && strcmp(at->path, top_word) == 0 && top_is_container())
            return top_resolved ? take_resolved(at) : begin_top(at);
        return host_entry(at, host_operations.find_first(pattern, mask));
    }
    const char *name = child_name(above, at->path);
    queued *item = name ? take_queued(above, name) : 0;
    if (item == 0 || (item->format == 0 && above->box == 0)) {
        free(item);
        return host_entry(at, host_operations.find_first(pattern, mask));
    }
    const char *reason = "répertoire introuvable";
    int result;
    if (drive_entered(at, above, item, name, pattern, mask, &result)) {
        free(item);
        return result;
    }
    if (item->format == 0) {
        // A directory inside the container.
        size_t joined;
        char *inner = inner_path(above->inner, above->inner_length, name, strlen(name), &joined);
        if (inner == 0) {
            result = refuse(at, "mémoire insuffisante");
        } else {
            ++above->box->refs;
            result = begin_inside(at, above->box, inner, joined);
        }
    } else {
        byte_source *source =
            above->box ? container_open_member(above->box->box, (uint32_t)item->member, &reason)
                       : host_entry_source(above->record, name);
        if (source == 0 && above->box == 0)
            reason = "fichier illisible";
        // A hard-disk image of the host tree: its partitions are drives.
        const container_format *format =
            above->box == 0 && item->format == &fat_format ? &fat_partitions_format
                                                          : item->format;
        open_box *box = source ? open_container(source, format, above->box, &reason) : 0;
        if (box != 0 && above->box == 0)
            note_host_place(box, host_place_of_entry(above->record, above->path,
                                                     above->path_length),
                            name);
        char *inner = box ? (char *)calloc(1, 1) : 0;
        if (box != 0 && inner == 0) {
            release_box(box);
            reason = "mémoire insuffisante";
        }
        result = inner ? begin_inside(at, box, inner, 0) : refuse(at, reason);
    }
    free(item);
    return result;
}

int layer_find_next(void)
{
    level *at = current;
    if (drive_serves() && (at == 0 || !at->redeliver))
        return drive_operations->find_next();
    if (at == 0)
        return host_operations.find_next();
    if (at->redeliver) {
        at->redeliver = 0;
        at->record->attribute = ATTR_DIRECTORY;
        return FIND_OK;
    }
    if (at->box)
        return deliver_member(at);
    return host_entry(at, host_operations.find_next());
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
};
probe_state probe = {-1, 0, 0, {0}, 0};

struct member_file {
    byte_source *source;  // null for a free slot
    int32_t position;
    int failed;           // a read found the data damaged: told at the close
};
member_file members[MEMBER_HANDLES];

member_file *member_of(fhandle handle)
{
    int slot = handle - MEMBER_HANDLE_BASE;
    if (slot < 0 || slot >= MEMBER_HANDLES || members[slot].source == 0)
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
// A file of a drive that is a container is kept open (`hold`): the queued
// subdirectory then owns `source`. 1 when it does.
int consider(level *at, const char *path, const uint8_t *head, size_t length,
             byte_source *source, int hold = 0)
{
    if (source == 0 || at->record->name[0] == '.' || length == 0 ||
        !container_plausible(head, length, source_size(source)))
        return 0;
    if (at->box == 0)
        decode_budget_begin();
    const container_format *format = container_recognise(source, head, length);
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
        return 0;
    }
    int depth = (at->box ? at->box->depth : 0) + 1;
    if (depth > CONTAINER_DEPTH_BUDGET) {
        tell_message("conteneur non exploré", path,
                     "plus de 16 conteneurs imbriqués les uns dans les autres");
        run_incomplete = 1;
        return 0;
    }
    if (queue(at, at->record->name, format, at->member) != 0)
        return 0;
    at->redeliver = 1;
    if (hold && at->last != 0)
        at->last->held = source;
    return hold;
}

fhandle open_member(level *at, const char *path)
{
    int slot = 0;
    while (slot < MEMBER_HANDLES && members[slot].source != 0)
        ++slot;
    if (slot == MEMBER_HANDLES)
        return -1;
    const char *reason = "membre introuvable";
    byte_source *source =
        at->member >= 0 ? container_open_member(at->box->box, (uint32_t)at->member, &reason) : 0;
    if (source == 0) {
        tell_message("impossible de lire", path, reason);
        return -1;
    }
    members[slot] = member_file{source, 0, 0};
    fhandle handle = MEMBER_HANDLE_BASE + slot;
    probe = probe_state{handle, at, 0, {0}, 0};
    return handle;
}

// ---- The probe's file in a drive: what it reads is noted as on the host,
// and a file that turns out to be a container is walked into.

void note_header(fhandle handle, const uint8_t *buffer, int got);
int entry_path(const level *at, char *path, size_t size);

fhandle drive_file_open(const char *path, int mode)
{
    fhandle handle = drive_operations->file_open(path, mode);
    level *at = current;
    if (handle >= 0 && mode == OPEN_READ && is_current_entry(at, path))
        probe = probe_state{handle, at, 0, {0}, 0};
    return handle;
}

int drive_file_read(fhandle handle, uint8_t *buffer, int count)
{
    int got = drive_operations->file_read(handle, buffer, count);
    note_header(handle, buffer, got);
    return got;
}

void drive_file_close(fhandle handle)
{
    char path[FULL_PATH_SIZE];
    if (handle == probe.handle && probe.at == current && current != 0 &&
        entry_path(current, path, sizeof path) == 0 &&
        container_plausible(probe.head, probe.head_length, SIZE_NOT_KNOWN)) {
        byte_source *source = image_entry_source(path);
        if (!consider(current, path, probe.head, probe.head_length, source, 1))
            source_close(source);
    }
    if (handle == probe.handle)
        probe.handle = -1;
    drive_operations->file_close(handle);
}

fhandle layer_file_open(const char *path, int mode)
{
    if (drive_serves())
        return drive_file_open(path, mode);
    level *at = current;
    int entry = is_current_entry(at, path);
    if (at != 0 && at->box != 0) {
        if (mode != OPEN_READ || !entry)
            return -1;
        return open_member(at, path);
    }
    fhandle handle = host_operations.file_open(path, mode);
    if (handle >= 0 && mode == OPEN_READ && entry && host_entry_is_file(at->record))
        probe = probe_state{handle, at, 0, {0}, 0};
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
}

int layer_file_read(fhandle handle, uint8_t *buffer, int count)
{
    if (drive_serves())
        return drive_file_read(handle, buffer, count);
    member_file *file = member_of(handle);
    int got;
    if (file == 0) {
        got = host_operations.file_read(handle, buffer, count);
    } else if (count < 0) {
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

void layer_file_seek(fhandle handle, int32_t position)
{
    if (drive_serves()) {
        drive_operations->file_seek(handle, position);
        if (handle == probe.handle)
            probe.position = position;
        return;
    }
    member_file *file = member_of(handle);
    if (file)
        file->position = position;
    else
        host_operations.file_seek(handle, position);
    if (handle == probe.handle)
        probe.position = position;
}

void layer_file_write(fhandle handle, const uint8_t *buffer, int count)
{
    if (drive_serves()) {
        drive_operations->file_write(handle, buffer, count);
        return;
    }
    if (member_of(handle) == 0)
        host_operations.file_write(handle, buffer, count);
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

void layer_file_close(fhandle handle)
{
    if (drive_serves()) {
        drive_file_close(handle);
        return;
    }
    member_file *file = member_of(handle);
    char path[FULL_PATH_SIZE];
    int named = current != 0 && entry_path(current, path, sizeof path) == 0;
    if (handle == probe.handle && probe.at == current && named) {
        // The host file's size is asked for only when its header makes it
        // plausible.
        byte_source *source = 0;
        if (container_plausible(probe.head, probe.head_length, SIZE_NOT_KNOWN))
            source = file ? file->source : host_probe_source(handle);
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
            tell_message("impossible de lire", path,
                         decode_budget_spent() ? "limite de décompression atteinte"
                                               : "données endommagées ou illisibles");
        }
        source_close(file->source);
        file->source = 0;
    } else {
        host_operations.file_close(handle);
    }
}

// Why the members of `box` cannot be removed; null when they can: a ZIP
// archive that is a file of a host directory, listed whole. A drive (a disk
// image of the host tree) is written in place by its own operations and
// never asks here; a file of a disk image that is itself inside an archive
// or another image is never written.
const char *removal_refusal(const open_box *box)
{
    static char refusal[160];
    if (box->box->format == &fat_format)
        return box->outer == 0 && box->drive_path != 0
                   ? "fichier d'une image de disque contenue dans une autre : rien n'est modifié"
                   : "fichier d'une image de disque contenue dans une archive : rien n'est "
                     "modifié";
    if (box->outer != 0)
        return "membre d'un conteneur lui-même dans une archive : rien n'est modifié";
    if (box->box->format->remove_member == 0) {
        snprintf(refusal, sizeof refusal,
                 "membre d'un conteneur %s : seules les archives ZIP sont réécrites, "
                 "rien n'est modifié",
                 box->box->format->name);
        return refusal;
    }
    if (box->drive_path != 0)
        return "archive contenue dans une image de disque : elle n'est pas modifiée";
    if (box->box->damage != 0)
        return "archive endommagée : elle n'est pas modifiée";
    if (box->host == 0)
        return "archive introuvable dans son répertoire : elle n'est pas modifiée";
    return 0;
}

// The current entry of a level inside a container, when `path` names it.
int current_member(const level *at, const char *path)
{
    return at->box != 0 && at->member >= 0 && is_current_entry(at, path);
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

// Inside a container nothing is written before file_delete, which writes
// the archive again without the member: the attributes are those of a
// member that can be removed, and the wipe's open fails (the member's old
// bytes are zeroed by the removal itself).
int layer_get_attributes(const char *path, uint8_t *attributes)
{
    if (drive_serves())
        return drive_operations->get_attributes(path, attributes);
    if (current != 0 && current->box != 0) {
        if (!current_member(current, path) || removal_refusal(current->box) != 0)
            return -1;
        *attributes = 0;
        return 0;
    }
    return host_operations.get_attributes(path, attributes);
}

int layer_set_attributes(const char *path, uint8_t attributes)
{
    if (drive_serves())
        return drive_operations->set_attributes(path, attributes);
    if (current != 0 && current->box != 0)
        return current_member(current, path) && removal_refusal(current->box) == 0 ? 0 : -1;
    return host_operations.set_attributes(path, attributes);
}

int layer_file_delete(const char *path)
{
    if (current != 0 && current->box != 0)
        return current_member(current, path) ? remove_member(current, path) : -1;
    int result = drive_serves() ? drive_operations->file_delete(path) : host_operations.file_delete(path);
    if (result == 0 && current != 0 && is_current_entry(current, path))
        forget_redelivery(current);  // gone: there is nothing to walk into any more
    return result;
}

int layer_removal_possible(const char *path)
{
    if (drive_serves())
        return drive_operations->removal_possible(path);
    if (current == 0 || current->box == 0)
        return host_operations.removal_possible(path);
    const char *reason = removal_refusal(current->box);
    if (reason == 0)
        return 1;
    tell_message("suppression impossible de", path, reason);
    return 0;
}

// ---- Paths -------------------------------------------------------------------
//
// A drive's levels have DOS's limits, counted from the image as "A:". So have
// the levels of a disk image walked as a container (inside an archive, or
// on a host without drives), so that a tree too deep for DOS is told there
// as the drive tells it: the bytes of the level's path up to the image (or
// to the partition, on a hard disk) stand for "A:", and what follows is
// counted in DOS's characters, one for each UTF-8 sequence of the names
// decoded from code page 437. A container's own levels have the host's
// limits, also inside a drive or an image. A directory is answered the same
// before its level begins (the walk sizes its path buffer then) as after,
// or with the host's limits, which no DOS limit exceeds.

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

// The container that the first word `directory` runs into, resolved now
// if it was not yet; null when it runs into none (or cannot be walked).
const open_box *top_container(const char *directory)
{
    if (!top_resolved) {
        int through = !drive_active() && top_word != 0 && strcmp(directory, top_word) == 0 &&
                      top_is_container();
        if (!through && !whole_drive)
            return 0;
        size_t length = strlen(directory);
        level scratch;
        memset(&scratch, 0, sizeof scratch);
        scratch.path = (char *)directory;  // only read
        scratch.path_length = length;
        resolving = 1;
        top_resolved = 1;
        resolved_reason = "répertoire introuvable";
        resolved_drive = through ? 0 : drive_top_through(&scratch) < 0;
        if (through)
            begin_top(&scratch);
        resolving = 0;
    }
    return resolved_box;
}

// The level that `directory` names, or is about to begin as a directory
// inside the same container: where "A:" ends in it, or 0.
size_t dos_top_for(const char *directory)
{
    const level *at = known_level();
    if (at == 0) {
        const open_box *box = top_container(directory);
        return box ? dos_top_of(box, inner_names(resolved_inner, resolved_inner_length),
                                directory, strlen(directory))
                   : 0;
    }
    if (at->box == 0)
        return 0;
    if (strcmp(directory, at->path) == 0)
        return at->dos_top;
    const char *name = child_name(at, directory);
    const queued *item = name ? peek_queued(at, name) : 0;
    if (item == 0 || item->format != 0)
        return 0;  // a container: its own rules once opened
    return dos_top_of(at->box, inner_names(at->inner, at->inner_length) + 1, directory,
                      strlen(directory));
}

// 1 when `directory` has the drive's limits: a directory of the drive, not
// a container met in it (nor one of its directories, not yet begun), which
// has the host's limits from the first question on, as its levels will.
int drive_limits(const char *directory)
{
    if (!drive_active())
        return 0;
    const level *at = known_level();
    if (at == 0)
        return top_container(directory) == 0;
    const char *name = at->box == 0 ? child_name(at, directory) : 0;
    const queued *item = name ? peek_queued(at, name) : 0;
    return at->box == 0 && (item == 0 || item->format == 0);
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

size_t layer_path_buffer_limit(const char *directory)
{
    size_t top = dos_top_for(directory);
    if (top != 0)
        return dos_limit(directory, top, 0, DOS_PATH_BUFFER,
                         host_operations.path_buffer_limit(directory));
    return drive_limits(directory) ? drive_operations->path_buffer_limit(directory)
               : host_operations.path_buffer_limit(directory);
}

// The probe's path is that of the current entry, whose name is counted in
// DOS's characters too.
size_t layer_full_path_limit(const char *directory)
{
    size_t top = dos_top_for(directory);
    if (top != 0) {
        const level *at = known_level();
        const char *name = strcmp(directory, at->path) == 0 ? at->record->name : 0;
        return dos_limit(directory, top, name, DOS_FULL_PATH,
                         host_operations.full_path_limit(directory));
    }
    return drive_limits(directory) ? drive_operations->full_path_limit(directory)
                                   : host_operations.full_path_limit(directory);
}

char layer_path_separator(const char *directory)
{
    if (drive_serves())
        return drive_operations->path_separator(directory);
    return inside(directory) ? container_separator : host_operations.path_separator(directory);
}

size_t layer_text_columns(const char *text)
{
    return drive_serves() ? drive_operations->text_columns(text) : host_operations.text_columns(text);
}

void layer_con_vprintf(const char *format, va_list arguments)
{
    if (drive_active()) {
        // In a container met in a drive, the names are the container's
        // (UTF-8) below the container's own path in the drive: the one met
        // in the drive, however deep the containers inside it. The header
        // of a level not yet begun is shown with the level above's names.
        const open_box *box = known_level() ? known_level()->box : 0;
        while (box != 0 && box->drive_path == 0)
            box = box->outer;
        image_console_inner(box ? box->drive_path : 0);
        drive_operations->con_vprintf(format, arguments);
        return;
    }
    host_operations.con_vprintf(format, arguments);
}

}  // namespace

const platform_operations layered_operations = PLATFORM_OPERATIONS(layer);

namespace {

// The format of the container that the host file `host` is; null for none.
const container_format *host_file_format(const char *host)
{
    byte_source *source = host_path_source(host);
    const container_format *format = source ? format_of(source) : 0;
    source_close(source);
    return format;
}

// 1 when the first word runs through an archive (a container other than a
// disk image, which is the drive's) to a directory or member inside it.
int through_archive(int argument_count, char **arguments)
{
    if (argument_count < 2 || arguments[1] == 0)
        return 0;
    const char *word = arguments[1];
    size_t length = strlen(word);
    if (length >= FULL_PATH_SIZE)
        return 0;
    // A word that names a host path as a whole is that path, whatever it
    // holds; else the shortest beginning of the word, up to a separator,
    // that is a host file: what follows it can only lie inside it.
    if (host_path_exists(word)) {
        if (host_regular_file(word)) {
            top_word = word;
            top_host = length;  // decided when the walk asks, by top_is_container
        }
        return 0;
    }
    char host[FULL_PATH_SIZE];
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && word[end] != '/' && word[end] != '\\')
            continue;
        memcpy(host, word, end);
        host[end] = '\0';
        if (!host_regular_file(host))
            continue;
        top_word = word;
        top_host = end;
        if (end == length)
            return 0;  // decided when the walk asks, by top_is_container
        top_known = 1;
        const container_format *format = host_file_format(host);
        if (format == 0 || format == &fat_format)
            top_word = 0;  // a disk image is the drive's (image_start)
        return top_word != 0;
    }
    return 0;
}

}  // namespace

int containers_start(int argument_count, char **arguments)
{
    choose_platform(&layered_operations);
    drive_operations = &image_operations;
    removal_word = argument_count > 2 ? arguments[2] : 0;
    if (through_archive(argument_count, arguments))
        return 1;
    // A first word that names a FAT image or runs through one (IMAGE[:N][\DIR])
    // is the drive's for the whole run.
    if (image_start(argument_count, arguments)) {
        whole_drive = 1;
        top_word = 0;
        return 1;
    }
    return 0;
}

void containers_finish(void)
{
    drop_resolved();  // a first word whose search never began
    if (whole_drive || drive_owner != 0)
        image_finish();
    whole_drive = 0;
    drive_owner = 0;
    while (current != 0) {
        level *ended = current;
        current = ended->parent;
        end_level(ended);
    }
}
