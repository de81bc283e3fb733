// container_fuzz.cpp: container recognition and reading on arbitrary bytes:
// every format's check, its listing (or its levels walked one at a time),
// every level and every member's probe reads, and containers found inside,
// a few deep. For a ZIP that begins with its first local header, one byte
// changed never makes it list less than before without a damage noted (or
// the archive refused, which is told): every name listed before is listed
// again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "containers/container.h"
#include "memory_source.h"

namespace {

enum { DEPTH = 3, MEMBERS = 64, LEVELS = 8, SUBDIRECTORIES = 16 };

void walk_source(byte_source *source, int depth);

// A member's probe reads, then the containers inside it (the source taken).
void probe_member(byte_source *member, int depth)
{
    uint8_t head[32];
    long got = source_read_at(member, 0, head, sizeof head);
    if (got == 32) {
        uint16_t address = (uint16_t)(head[2] | head[3] << 8);
        uint8_t block[32];
        source_read_at(member, (uint16_t)(address - 256) & 0x7FFF, block, sizeof block);
    }
    if (depth < DEPTH)
        walk_source(member, depth + 1);
    else
        source_close(member);
}

// A container walked a level at a time, as the walk goes: a level's files,
// then its subdirectories, each begun from the level that delivered it.
void walk_walked(container *box, void *parent, uint64_t key, int depth, int levels,
                 int *members)
{
    const char *reason;
    void *level = box->walker->begin(box, parent, key, 0, &reason);
    if (level == 0)
        return;
    uint64_t below[SUBDIRECTORIES];
    int count = 0;
    container_entry entry;
    while (*members < MEMBERS && box->walker->next(box, level, &entry, &reason) == LEVEL_ENTRY) {
        if (entry.directory) {
            if (entry.name[0] != '.' && count < SUBDIRECTORIES)
                below[count++] = entry.key;
            continue;
        }
        ++*members;
        byte_source *member = box->walker->open(box, entry.key, entry.size, &reason);
        if (member != 0)
            probe_member(member, depth);
    }
    for (int i = 0; i < count && levels < LEVELS; ++i)
        walk_walked(box, level, below[i], depth, levels + 1, members);
    box->walker->end(box, level);
}

void walk_level(container *box, const std::string &inner, int depth, int *members)
{
    container_child *children;
    uint32_t count;
    if (container_level(box, inner.data(), inner.size(), &children, &count) != 0)
        return;
    for (uint32_t i = 0; i < count && *members < MEMBERS; ++i) {
        const container_child &child = children[i];
        if (child.member < 0) {
            std::string below = inner.empty() ? std::string(child.name, child.length)
                                              : inner + "/" + std::string(child.name, child.length);
            if (container_has_directory(box, below.data(), below.size()))
                walk_level(box, below, depth, members);
            continue;
        }
        ++*members;
        const char *reason;
        byte_source *member = container_open_member(box, (uint32_t)child.member, &reason);
        if (member != 0)
            probe_member(member, depth);
    }
    container_release_level(children);
}

void walk_source(byte_source *source, int depth)
{
    uint8_t head[32];
    long got = source_read_at(source, 0, head, sizeof head);
    const container_format *format =
        got > 0 && container_plausible(head, (size_t)got, source_size(source))
            ? container_recognise(source, head, (size_t)got)
            : 0;
    if (format == 0) {
        source_close(source);
        return;
    }
    const char *reason;
    container *box = container_open(source, format, &reason);
    if (box == 0)
        return;
    int members = 0;
    if (box->walker != 0)
        walk_walked(box, 0, 0, depth, 0, &members);
    else
        walk_level(box, std::string(), depth, &members);
    container_close(box);
}

// What a ZIP lists: its names, sorted, and whether it told of anything
// (damage noted, or refused). Null names when `data` is no ZIP.
struct listing {
    int zip;
    int told;
    std::vector<std::string> names;
};

listing list_zip(const uint8_t *data, size_t size)
{
    listing seen = {0, 0, {}};
    byte_source *source = memory_source(data, size);
    uint8_t head[32];
    long got = source_read_at(source, 0, head, sizeof head);
    if (got <= 0 || container_recognise(source, head, (size_t)got) != &zip_format) {
        source_close(source);
        return seen;
    }
    seen.zip = 1;
    const char *reason;
    container *box = container_open(source, &zip_format, &reason);
    if (box == 0) {
        seen.told = 1;
        return seen;
    }
    seen.told = box->damage != 0;
    for (uint32_t i = 0; i < box->count; ++i)
        seen.names.push_back(std::string(box->names + box->members[i].name,
                                         box->members[i].name_length));
    std::sort(seen.names.begin(), seen.names.end());
    container_close(box);
    return seen;
}

enum { LOCAL_SIZE = 30 };

// One byte past the first local header's fixed part, changed (where and
// how chosen from the bytes), when that part alone makes the file a ZIP.
void check_one_byte_changed(const uint8_t *data, size_t size)
{
    if (size <= LOCAL_SIZE || memcmp(data, "PK\3\4", 4) != 0)
        return;
    // Only where the first local header alone says ZIP: one a writer could
    // have written (a version it could need, a method of the format, a name).
    uint16_t method = (uint16_t)(data[8] | data[9] << 8);
    size_t name_length = (size_t)(data[26] | data[27] << 8);
    if (data[4] > 63 || !(method <= 20 || (method >= 93 && method <= 99)) || name_length == 0 ||
        LOCAL_SIZE + name_length > size)
        return;
    listing before = list_zip(data, size);
    if (!before.zip)
        abort();
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    std::vector<uint8_t> changed(data, data + size);
    changed[LOCAL_SIZE + hash % (size - LOCAL_SIZE)] ^= (uint8_t)(1 + (hash >> 24) % 255);
    listing after = list_zip(changed.data(), changed.size());
    if (!after.zip)
        abort();  // its first local header is as it was: still a ZIP
    if (after.told)
        return;
    if (!std::includes(after.names.begin(), after.names.end(), before.names.begin(),
                       before.names.end()))
        abort();  // a member gone, and nothing said
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    walk_source(memory_source(data, size), 0);
    check_one_byte_changed(data, size);
    return 0;
}
