// container.cpp: the formats tried in turn, the member table, one level of it.
#include "container.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cd/cd.h"
#include "disk.h"

#include "../platform/image/cp437.h"

namespace {

// The head that a format's or a layout's plausible is asked about: what
// the probe reads of every file, its first 32 bytes.
enum { HEAD_LENGTH = 32 };

const container_format *const formats[] = {
    &zip_format, &lha_format, &arj_format, &arc_format, &iso9660_format, &cab_format,
    &rar_format, &seven_zip_format, &tar_format, &fat_format,
    &szdd_format, &kwaj_format, &zoo_format, &installshield_format, &lbr_format,
    &squeezed_format, &crunched_format, &unread_format,
};

// 1 when the stored path leaves the archive: "..", a leading separator, or
// a drive letter.
int climbs_out(const char *path, size_t length)
{
    if (length > 0 && container_is_separator(path[0]))
        return 1;
    if (length >= 2 && path[1] == ':')
        return 1;
    size_t at = 0, name, piece;
    while ((piece = container_next_name(path, length, &at, &name)) != 0)
        if (piece == 2 && path[name] == '.' && path[name + 1] == '.')
            return 1;
    return 0;
}

int store_name(container *box, const char *bytes, size_t length)
{
    if (box->names_length + length > box->names_capacity) {
        size_t capacity = box->names_capacity ? box->names_capacity * 2 : 4096;
        while (capacity < box->names_length + length)
            capacity *= 2;
        if (capacity > 0xFFFFFFFFu)
            return -1;
        char *grown = (char *)realloc(box->names, capacity);
        if (grown == 0)
            return -1;
        box->names = grown;
        box->names_capacity = capacity;
    }
    memcpy(box->names + box->names_length, bytes, length);
    box->names_length += length;
    return 0;
}

// The member's path as the level listing reads it: separators made "/",
// empty and "." names dropped, no final "/". Written into the store.
int store_path(container *box, const char *path, size_t length, int climbs)
{
    if (climbs)
        return store_name(box, path, length);  // shown exactly as stored
    size_t at = 0, name, piece;
    for (int first = 1; (piece = container_next_name(path, length, &at, &name)) != 0; first = 0)
        if ((!first && store_name(box, "/", 1) != 0) || store_name(box, path + name, piece) != 0)
            return -1;
    return 0;
}

// 1 when the stored path is already as the listing reads it, and stays
// inside the archive: "/" between names none of which is empty, "." or
// "..", no backslash, no drive letter. Most paths are: one pass, one copy.
int plain_path(const char *path, size_t length)
{
    if (length == 0 || (length >= 2 && path[1] == ':'))
        return 0;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && path[i] != '/') {
            if (path[i] == '\\')
                return 0;
            continue;
        }
        size_t piece = i - start;
        if (piece == 0 || (path[start] == '.' && (piece == 1 || (piece == 2 &&
                                                                  path[start + 1] == '.'))))
            return 0;
        start = i + 1;
    }
    return 1;
}

}  // namespace

int container_is_separator(char c) { return c == '/' || c == '\\'; }

size_t container_next_name(const char *path, size_t length, size_t *at, size_t *name)
{
    while (*at < length) {
        size_t start = *at, stop = start;
        while (stop < length && !container_is_separator(path[stop]))
            ++stop;
        *at = stop + 1;
        if (stop > start && !(stop - start == 1 && path[start] == '.')) {
            *name = start;
            return stop - start;
        }
    }
    return 0;
}

int container_add_member(container *box, const char *path, size_t length, int directory,
                         uint64_t size, uint32_t index)
{
    if (box->count == box->capacity) {
        uint32_t capacity = box->capacity ? box->capacity * 2 : 64;
        container_member *grown =
            (container_member *)realloc(box->members, capacity * sizeof *grown);
        if (grown == 0)
            return -1;
        box->members = grown;
        box->capacity = capacity;
    }
    size_t start = box->names_length;
    int climbs = 0;
    if (plain_path(path, length)) {
        if (store_name(box, path, length) != 0)
            return -1;
    } else {
        if (length > 0 && container_is_separator(path[length - 1]) &&
            !climbs_out(path, length - 1)) {
            directory = 1;
            --length;
        }
        climbs = climbs_out(path, length);
        if (store_path(box, path, length, climbs) != 0)
            return -1;
    }
    container_member &member = box->members[box->count];
    member.name = (uint32_t)start;
    member.name_length = (uint32_t)(box->names_length - start);
    member.size = size;
    member.index = index;
    member.directory = (uint8_t)(directory && !climbs);
    member.climbs = (uint8_t)climbs;
    if (member.name_length == 0 && !climbs)
        return 0;  // the archive's own top ("./"): nothing to list
    ++box->count;
    return 0;
}

int container_add_cp437_member(container *box, const char *path, size_t length, int directory,
                               uint64_t size, uint32_t index)
{
    // Three bytes of UTF-8 at most for each: a name of any length whole.
    char *converted = (char *)malloc(length ? 3 * length : 1);
    if (converted == 0)
        return -1;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i)
        out += cp437_to_utf8((uint8_t)path[i], converted + out);
    int result = container_add_member(box, converted, out, directory, size, index);
    free(converted);
    return result;
}

uint64_t program_image_end(const uint8_t *head)
{
    // 512-byte pages, the last one holding `last` bytes (0: full).
    uint32_t last = (uint32_t)(head[2] | head[3] << 8) & 0x1FF;
    uint64_t image = (uint64_t)(head[4] | head[5] << 8) * 512;
    if (last != 0 && image >= 512)
        image -= 512 - last;
    return image;
}

int program_with_overlay(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < 6 || head[0] != 'M' || head[1] != 'Z')
        return 0;
    return size == SIZE_NOT_KNOWN || program_image_end(head) < size;
}

namespace {

// ---- Plausibility by a few bytes of the head ---------------------------------
//
// Each format and layout can begin only with a few bytes at some place of
// its head: tables by the byte at each such place list, once built, those
// whose plausible may say yes, so that an ordinary file asks only the few
// that its bytes leave. A format or layout is a candidate when one of its
// keys below holds (each key a condition without which one of its ways to
// be plausible cannot be); one that has none is always asked.

int text_or_zero_byte(uint8_t b)
{
    return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' || b == '\f' ||
           b == 0x1A || b == 0;
}
int zip_first(uint8_t b) { return b == 'P' || b == 'M' || text_or_zero_byte(b); }
int arj_first(uint8_t b) { return b == 0x60 || b == 'M'; }
int arc_first(uint8_t b) { return b == 0x1A; }
int iso_first(uint8_t b)
{
    return b == 0 || b == 0x33 || b == 0x31 || b == 0xFA || b == 0xEB || b == 0xE9 || b == 'E';
}
int program_first(uint8_t b) { return b == 'M'; }
int rar_first(uint8_t b) { return b == 'R'; }
int seven_zip_first(uint8_t b) { return b == '7'; }
// A compressed tar's magic, or a member's name.
int tar_first(uint8_t b)
{
    return b == 0x1F || b == 'B' || b == 0xFD || b == 'L' || b == 0x28 ||
           (b >= 0x20 && b != 0x7F) || b == '\t' || b == 0x1B;
}
int fat_first(uint8_t b) { return b == 0xE9 || b == 0xEB || b == 0xFA || b == 0x33 || b == 0; }
int szdd_first(uint8_t b) { return b == 'S'; }
int kwaj_first(uint8_t b) { return b == 'K'; }
int zoo_first(uint8_t b) { return b == 'Z'; }
int installshield_first(uint8_t b) { return b == 0x13; }
int zero_first(uint8_t b) { return b == 0; }
int squeeze_first(uint8_t b) { return b == 0x76; }
int imd_first(uint8_t b) { return b == 'I'; }
int teledisk_first(uint8_t b) { return b == 'T' || b == 't'; }
int copyqm_first(uint8_t b) { return b == 'C'; }
int vhdx_first(uint8_t b) { return b == 'v'; }
int vmdk_first(uint8_t b) { return b == 'K' || b == 'C' || b == '#'; }
int qcow_first(uint8_t b) { return b == 'Q'; }
int vdi_first(uint8_t b) { return b == '<'; }
// A dynamic disk's footer copy, or a fixed disk's first sector.
int vhd_first(uint8_t b)
{
    return b == 'c' || b == 0xEB || b == 0xE9 || b == 0xFA || b == 0x33 || b == 0x31 || b == 0;
}
// The header's "-lh?-" method from byte 2 on.
int dash(uint8_t b) { return b == '-'; }
// The formats known to hold files that nothing here reads: their
// signatures at byte 0, and ACE's "**ACE**" at byte 7.
int unread_first(uint8_t b)
{
    return b == 'M' || b == 'H' || b == '8' || b == 'S' || b == 'C' || b == 'R' || b == 'U';
}
int star(uint8_t b) { return b == '*'; }

// The places keyed: the first byte, LHA's method, ACE's signature, a raw
// CD's mode 2 subheader's end.
const uint8_t key_places[] = {0, 2, 7, 8};
enum { KEY_PLACES = sizeof key_places };

struct head_key {
    const void *entry;  // a container_format or a disk_layout
    uint8_t place;      // one of key_places
    int (*may_be)(uint8_t byte);  // the byte there
};

const head_key head_keys[] = {
    {&zip_format, 0, zip_first},
    {&lha_format, 2, dash},
    {&lha_format, 0, program_first},
    {&arj_format, 0, arj_first},
    {&arc_format, 0, arc_first},
    {&iso9660_format, 0, iso_first},
    {&cab_format, 0, program_first},
    {&rar_format, 0, rar_first},
    {&seven_zip_format, 0, seven_zip_first},
    {&tar_format, 0, tar_first},
    {&fat_format, 0, fat_first},
    {&szdd_format, 0, szdd_first},
    {&kwaj_format, 0, kwaj_first},
    {&zoo_format, 0, zoo_first},
    {&installshield_format, 0, installshield_first},
    {&lbr_format, 0, zero_first},
    {&squeezed_format, 0, squeeze_first},
    {&crunched_format, 0, squeeze_first},
    {&unread_format, 0, unread_first},
    {&unread_format, 7, star},
    {&raw_cd_layout, 0, zero_first},
    {&raw_cd_layout, 8, zero_first},
    {&nrg_layout, 0, zero_first},
    {&imd_layout, 0, imd_first},
    {&teledisk_layout, 0, teledisk_first},
    {&copyqm_layout, 0, copyqm_first},
    {&vhdx_layout, 0, vhdx_first},
    {&vmdk_layout, 0, vmdk_first},
    {&qcow_layout, 0, qcow_first},
    {&qcow2_layout, 0, qcow_first},
    {&vdi_layout, 0, vdi_first},
    {&vhd_layout, 0, vhd_first},
};

enum { FORMAT_COUNT = sizeof formats / sizeof formats[0], CANDIDATE_BITS = 64 };

// By the byte at each keyed place: bit i for formats[i], bit FORMAT_COUNT
// + j for disk_layouts[j]; the layouts past the bits' end are always asked.
uint64_t candidates_by_byte[KEY_PLACES][256];
uint64_t always_asked;  // the bits of those with no key
// Each bit's plausible.
int (*plausible_of_bit[CANDIDATE_BITS])(const uint8_t *head, size_t length, uint64_t size);
const disk_layout *const *layouts_past_bits;
int candidates_built;

void build_candidates(void)
{
    const void *entries[CANDIDATE_BITS];
    unsigned bits = 0;
    for (const container_format *format : formats) {
        entries[bits] = format;
        plausible_of_bit[bits++] = format->plausible;
    }
    const disk_layout *const *layout = disk_layouts;
    for (; *layout != 0 && bits < CANDIDATE_BITS; ++layout) {
        entries[bits] = *layout;
        plausible_of_bit[bits++] = (*layout)->plausible;
    }
    layouts_past_bits = layout;
    always_asked = bits == CANDIDATE_BITS ? ~(uint64_t)0 : ((uint64_t)1 << bits) - 1;
    for (unsigned bit = 0; bit < bits; ++bit)
        for (const head_key &key : head_keys) {
            unsigned place = 0;
            while (place < KEY_PLACES && key_places[place] != key.place)
                ++place;
            if (key.entry != entries[bit] || place == KEY_PLACES)
                continue;
            always_asked &= ~((uint64_t)1 << bit);
            for (unsigned b = 0; b < 256; ++b)
                if (key.may_be((uint8_t)b))
                    candidates_by_byte[place][b] |= (uint64_t)1 << bit;
        }
    candidates_built = 1;
}

static_assert(FORMAT_COUNT < CANDIDATE_BITS, "a bit for each format");

// The formats and layouts whose plausible may accept `head`: a key that
// lies past the head cannot hold.
uint64_t candidates_for(const uint8_t *head, size_t length)
{
    if (!candidates_built)
        build_candidates();
    uint64_t candidates = always_asked;
    for (unsigned place = 0; place < KEY_PLACES && key_places[place] < length; ++place)
        candidates |= candidates_by_byte[place][head[key_places[place]]];
    return candidates;
}

int candidate(uint64_t candidates, unsigned bit)
{
    return bit >= CANDIDATE_BITS || (candidates >> bit & 1) != 0;
}

}  // namespace

int container_plausible(const uint8_t *head, size_t length, uint64_t size)
{
    uint64_t candidates = candidates_for(head, length);
    for (uint64_t left = candidates; left != 0; left &= left - 1)
        if (plausible_of_bit[__builtin_ctzll(left)](head, length, size))
            return 1;
    for (const disk_layout *const *layout = layouts_past_bits; *layout != 0; ++layout)
        if ((*layout)->plausible(head, length, size))
            return 1;
    return 0;
}

int container_plausible_each(const uint8_t *head, size_t length, uint64_t size)
{
    for (const container_format *format : formats)
        if (format->plausible(head, length, size))
            return 1;
    for (const disk_layout *const *layout = disk_layouts; *layout != 0; ++layout)
        if ((*layout)->plausible(head, length, size))
            return 1;
    return 0;
}

namespace {

const container_format *format_of_content(byte_source *source, const uint8_t *head,
                                          size_t length)
{
    uint64_t left = candidates_for(head, length) & (((uint64_t)1 << FORMAT_COUNT) - 1);
    for (; left != 0; left &= left - 1) {
        const container_format *format = formats[__builtin_ctzll(left)];
        if (format->plausible(head, length, source_size(source)) &&
            format->recognise(source, head, length))
            return format;
    }
    return 0;
}

// The layout around `source`, asking only the layouts that may begin
// with its first byte.
const disk_layout *layout_of_content(byte_source *source, const uint8_t *head, size_t length)
{
    uint64_t candidates = candidates_for(head, length);
    unsigned bit = FORMAT_COUNT;
    for (const disk_layout *const *layout = disk_layouts; *layout != 0; ++layout, ++bit)
        if (candidate(candidates, bit) &&
            (*layout)->plausible(head, length, source_size(source)) &&
            (*layout)->recognise(source, head, length))
            return *layout;
    return 0;
}

// The disk that the layout `layout` around `source` holds, as a source
// owning `source`; null with *reason.
byte_source *open_disk(const disk_layout *layout, byte_source *source, const char **reason)
{
    *reason = "image de disque illisible";
    return layout->open(source, reason);
}

// The format of what the disk `disk` holds; null for none.
const container_format *format_on_disk(byte_source *disk)
{
    uint8_t head[HEAD_LENGTH];
    long got = source_read_at(disk, 0, head, sizeof head);
    return got > 0 ? format_of_content(disk, head, (size_t)got) : 0;
}

int unread_plausible(const uint8_t *, size_t, uint64_t) { return 0; }
int unread_recognise(byte_source *, const uint8_t *, size_t) { return 0; }
int unread_open(container *box, const char **reason)
{
    static char text[192];
    // A disk whose layout noted damage is most likely unread for that.
    const char *damage = box->layout && box->layout->damage
                             ? box->layout->damage(box->source, 0)
                             : 0;
    if (damage != 0)
        snprintf(text, sizeof text, "image de disque %s endommagée : %s", box->layout->name,
                 damage);
    else
        snprintf(text, sizeof text,
                 "format non lu : le disque %s ne contient ni FAT ni ISO 9660 lisible",
                 box->layout ? box->layout->name : "");
    *reason = text;
    return -1;
}
byte_source *unread_member(container *, const container_member *, const char **reason)
{
    *reason = "format non lu";
    return 0;
}
void unread_close(container *) {}

}  // namespace

const container_format disk_unread_format = {
    "disque", unread_plausible, unread_recognise, unread_open, unread_member, 0, unread_close,
};

namespace {

int recognition_stopped;  // the last recognition was cut short by its budget

// The disk that the last recognition opened, kept for an opening of the
// same source that follows (a member checked, then walked into): the
// layout is not read and decoded again. Kept only while `source` lives,
// and only where its opening depended on nothing but `source`'s bytes: no
// neighbour asked for, nothing decoded.
struct kept_disk {
    byte_source *source;
    const disk_layout *layout;
    byte_source *slice;  // under `disk`, over `source`
    byte_source *disk;
};
kept_disk kept;

void drop_kept(void)
{
    byte_source *disk = kept.disk;
    if (kept.source != 0)
        source_watch_close(0, 0);
    kept = kept_disk{0, 0, 0, 0};
    source_close(disk);
}

const container_format *recognise_within_budget(byte_source *source, const uint8_t *head,
                                                size_t length)
{
    const disk_layout *layout = layout_of_content(source, head, length);
    if (layout == 0)
        return format_of_content(source, head, length);
    // The disk is looked at over a slice that leaves `source` the caller's.
    uint32_t asked = disk_neighbours_asked();
    uint64_t decoded = decode_budget_used();
    const char *reason;
    byte_source *slice = slice_source(source, 0, source_size(source), 0);
    byte_source *disk = slice ? open_disk(layout, slice, &reason) : 0;
    const container_format *format = disk ? format_on_disk(disk) : 0;
    if (disk != 0 && asked == disk_neighbours_asked() && decoded == decode_budget_used()) {
        kept = kept_disk{source, layout, slice, disk};
        source_watch_close(source, drop_kept);
    } else {
        source_close(disk);
    }
    return format ? format : &disk_unread_format;
}

}  // namespace

const container_format *container_recognise(byte_source *source, const uint8_t *head,
                                            size_t length)
{
    drop_kept();
    decode_budget_recognition_begin();
    const container_format *format = recognise_within_budget(source, head, length);
    recognition_stopped = decode_budget_recognition_end() && format == 0;
    return format;
}

int container_recognition_stopped(void) { return recognition_stopped; }

container *container_open(byte_source *source, const container_format *format,
                          const char **reason)
{
    return container_open_named(source, format, 0, 0, reason);
}

container *container_open_named(byte_source *source, const container_format *format,
                                const char *name, size_t length, const char **reason)
{
    container *box = (container *)calloc(1, sizeof *box);
    if (box == 0) {
        source_close(source);
        *reason = "mémoire insuffisante";
        return 0;
    }
    // A container inside a member decoded on demand is read back and
    // forth: its bytes are kept as they are decoded, once (by the spool of
    // a compressed tar whose member it is, else by a spool of its own).
    if (source_decoded(source) && !source_keep(source, 0, source_size(source)) &&
        (source = spool_source(source, 1)) == 0) {
        free(box);
        *reason = "mémoire insuffisante";
        return 0;
    }
    if (kept.source == source) {
        // Recognised just before: its disk, now owning `source`.
        box->layout = kept.layout;
        slice_own_parent(kept.slice);
        source = kept.disk;
        source_watch_close(0, 0);
        kept = kept_disk{0, 0, 0, 0};
    } else {
        drop_kept();
        uint8_t head[HEAD_LENGTH];
        long got = source_read_at(source, 0, head, sizeof head);
        box->layout = got > 0 ? layout_of_content(source, head, (size_t)got) : 0;
        if (box->layout != 0)
            source = open_disk(box->layout, source, reason);
    }
    if (box->layout != 0 && source == 0) {
        free(box);
        return 0;
    }
    box->format = format;
    box->source = source;
    box->file_name = name;
    box->file_name_length = length;
    int opened = format->open(box, reason);
    box->file_name = 0;
    box->file_name_length = 0;
    if (opened != 0) {
        container_close(box);
        return 0;
    }
    if (box->layout != 0 && box->layout->damage != 0) {
        const char *text;
        for (uint32_t i = 0; (text = box->layout->damage(source, i)) != 0; ++i)
            container_note_damage(box, text);
    }
    return box;
}

int container_note_damage(container *box, const char *what)
{
    ++box->damage_count;
    if (box->damage_count > DAMAGE_KEPT)
        return 0;
    size_t length = strlen(what) + 1;
    // box->damage is the first text of the store when a format set none of
    // its own: it follows the store when the store moves.
    int first_of_store = box->damage == 0 || (box->damages != 0 && box->damage == box->damages);
    char *grown = (char *)realloc(box->damages, box->damages_length + length);
    if (grown == 0) {
        if (box->damage == 0)
            box->damage = "mémoire insuffisante pour lister l'archive";
        return -1;
    }
    memcpy(grown + box->damages_length, what, length);
    box->damages = grown;
    box->damages_length += length;
    if (first_of_store)
        box->damage = box->damages;
    return 0;
}

int container_note_damage_at(container *box, const char *what, uint64_t where, const char *why,
                             uint64_t resumed)
{
    char place[192], text[256];
    if (why != 0)
        snprintf(place, sizeof place, "%s à l'octet %llu (%s)", what, (unsigned long long)where,
                 why);
    else
        snprintf(place, sizeof place, "%s à l'octet %llu", what, (unsigned long long)where);
    if (resumed == DAMAGE_NOT_RESUMED)
        snprintf(text, sizeof text, "%s, aucun autre en-tête lisible", place);
    else if (resumed == DAMAGE_AT_END)
        snprintf(text, sizeof text, "%s", place);
    else
        snprintf(text, sizeof text, "%s, lecture reprise à l'octet %llu", place,
                 (unsigned long long)resumed);
    return container_note_damage(box, text);
}

int container_note_damage_formatted(container *box, const char *format, uint64_t at,
                                    const char *name, size_t length)
{
    char text[320];
    if (name != 0) {
        char shown[96];
        container_shown_name(shown, sizeof shown, name, length);
        snprintf(text, sizeof text, format, shown, (unsigned long long)at);
    } else {
        snprintf(text, sizeof text, format, (unsigned long long)at);
    }
    return container_note_damage(box, text);
}

int container_grow(void **table, uint32_t *capacity, uint32_t used, size_t entry)
{
    if (used < *capacity)
        return 0;
    uint32_t more = *capacity ? *capacity * 2 : 32;
    if (more <= *capacity)
        return -1;
    void *grown = realloc(*table, (size_t)more * entry);
    if (grown == 0)
        return -1;
    *table = grown;
    *capacity = more;
    return 0;
}

void container_shown_name(char *out, size_t size, const char *name, size_t length)
{
    if (size == 0)
        return;
    size_t used = 0;
    for (size_t i = 0; i < length && used + 1 < size; ++i) {
        if (used + 4 >= size && i + 1 < length) {
            memcpy(out + used, "...", size - used - 1 < 3 ? size - used - 1 : 3);
            used += size - used - 1 < 3 ? size - used - 1 : 3;
            break;
        }
        uint8_t c = (uint8_t)name[i];
        out[used++] = c >= 0x20 && c < 0x7F ? (char)c : '?';
    }
    out[used] = '\0';
}

void container_close(container *box)
{
    if (box == 0)
        return;
    box->format->close(box);
    source_close(box->source);
    free(box->members);
    free(box->names);
    free(box->damages);
    free(box);
}

// ---- One level --------------------------------------------------------------

namespace {

// The subdirectories of a level met so far, by name, so that each is listed
// once however many members lie below it.
struct seen_names {
    const char **names;
    uint32_t *lengths;
    size_t slots;
};

uint32_t hash_of(const char *name, uint32_t length)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < length; ++i)
        hash = (hash ^ (uint8_t)name[i]) * 16777619u;
    return hash;
}

// 1 when `name` was there, 0 when added now, -1 when no memory is left.
int seen_before(seen_names *seen, uint32_t used, const char *name, uint32_t length)
{
    if ((used + 1) * 2 > seen->slots) {
        size_t slots = seen->slots ? seen->slots * 2 : 64;
        const char **names = (const char **)calloc(slots, sizeof *names);
        uint32_t *lengths = (uint32_t *)calloc(slots, sizeof *lengths);
        if (names == 0 || lengths == 0) {
            free(names);
            free(lengths);
            return -1;
        }
        for (size_t i = 0; i < seen->slots; ++i) {
            if (seen->names[i] == 0)
                continue;
            size_t slot = hash_of(seen->names[i], seen->lengths[i]) & (slots - 1);
            while (names[slot] != 0)
                slot = (slot + 1) & (slots - 1);
            names[slot] = seen->names[i];
            lengths[slot] = seen->lengths[i];
        }
        free(seen->names);
        free(seen->lengths);
        seen->names = names;
        seen->lengths = lengths;
        seen->slots = slots;
    }
    size_t slot = hash_of(name, length) & (seen->slots - 1);
    while (seen->names[slot] != 0) {
        if (seen->lengths[slot] == length && memcmp(seen->names[slot], name, length) == 0)
            return 1;
        slot = (slot + 1) & (seen->slots - 1);
    }
    seen->names[slot] = name;
    seen->lengths[slot] = length;
    return 0;
}

// The part of `member`'s path below `inner`, or null when it lies elsewhere.
const char *below(const container *box, const container_member &member, const char *inner,
                  size_t inner_length, uint32_t *rest)
{
    const char *path = box->names + member.name;
    if (member.climbs)
        return 0;
    if (inner_length == 0) {
        *rest = member.name_length;
        return path;
    }
    // The prefix's last byte first: members of a sibling directory of the
    // same length differ there, most often, without a call.
    if (member.name_length <= inner_length + 1 || path[inner_length] != '/' ||
        path[inner_length - 1] != inner[inner_length - 1] ||
        memcmp(path, inner, inner_length) != 0)
        return 0;
    *rest = member.name_length - (uint32_t)inner_length - 1;
    return path + inner_length + 1;
}

}  // namespace

int container_level(container *box, const char *inner, size_t inner_length,
                    container_child **children, uint32_t *count)
{
    *children = 0;
    *count = 0;
    uint32_t capacity = 0;
    uint32_t directories = 0;
    seen_names seen = {0, 0, 0};
    int result = 0;
    for (uint32_t i = 0; i < box->count && result == 0; ++i) {
        const container_member &member = box->members[i];
        container_child child;
        uint32_t rest = 0;
        const char *part = below(box, member, inner, inner_length, &rest);
        if (part == 0) {
            if (!(member.climbs && inner_length == 0))
                continue;
            child = container_child{box->names + member.name, member.name_length, (int64_t)i};
        } else {
            const char *slash = (const char *)memchr(part, '/', rest);
            uint32_t length = slash ? (uint32_t)(slash - part) : rest;
            if (slash == 0 && !member.directory) {
                child = container_child{part, length, (int64_t)i};
            } else {
                int was = seen_before(&seen, directories, part, length);
                if (was < 0) {
                    result = -1;
                    break;
                }
                if (was)
                    continue;
                ++directories;
                child = container_child{part, length, -1};
            }
        }
        if (*count == capacity) {
            uint32_t grown_capacity = capacity ? capacity * 2 : 32;
            container_child *grown =
                (container_child *)realloc(*children, grown_capacity * sizeof *grown);
            if (grown == 0) {
                result = -1;
                break;
            }
            *children = grown;
            capacity = grown_capacity;
        }
        (*children)[(*count)++] = child;
    }
    free(seen.names);
    free(seen.lengths);
    if (result != 0) {
        free(*children);
        *children = 0;
        *count = 0;
    }
    return result;
}

void container_release_level(container_child *children) { free(children); }

int container_has_directory(container *box, const char *inner, size_t inner_length)
{
    if (inner_length == 0)
        return 1;
    for (uint32_t i = 0; i < box->count; ++i) {
        const container_member &member = box->members[i];
        const char *path = box->names + member.name;
        if (member.climbs || member.name_length < inner_length ||
            memcmp(path, inner, inner_length) != 0)
            continue;
        if (member.name_length == inner_length ? member.directory : path[inner_length] == '/')
            return 1;
    }
    return 0;
}

byte_source *container_open_member(container *box, uint32_t position, const char **reason)
{
    if (position >= box->count || box->members[position].directory) {
        *reason = "membre introuvable";
        return 0;
    }
    return box->format->open_member(box, &box->members[position], reason);
}
