// unread.cpp: formats known to hold files that nothing here reads, told as
// such rather than taken for plain files: flux-level and emulator floppy
// images, MAME's compressed disks, and DOS archivers whose compression has
// no published description. Each is recognised strictly by its own header;
// the container never opens, its reason naming the format.
#include <stdio.h>
#include <string.h>

#include "../container.h"

namespace {

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Enough of the file's start for every check below.
enum { HEAD = 64 };

struct unread_kind {
    const char *name;
    const char *signature;
    size_t offset;     // where the signature lies
    size_t length;
    // The header's own fields, on the file's first HEAD bytes (fewer when
    // the file is shorter: `length`) and its size.
    int (*fields)(const uint8_t *head, size_t length, uint64_t size);
};

// MAME's CHD: "MComprHD", then the header's length and version, which go
// together.
int chd_fields(const uint8_t *h, size_t length, uint64_t)
{
    static const uint32_t lengths[] = {76, 80, 120, 108, 124};
    uint32_t version = be32(h + 12);
    return length >= 16 && version >= 1 && version <= 5 && be32(h + 8) == lengths[version - 1];
}

// HxC's HFE: a revision 0 or 1, 1 to 255 tracks on 1 or 2 sides, the track
// list in a 512-byte block after the header, within the file.
int hfe_fields(const uint8_t *h, size_t length, uint64_t size)
{
    uint32_t list = le16(h + 18);
    return length >= 20 && h[8] <= 1 && h[9] >= 1 && (h[10] == 1 || h[10] == 2) && list >= 1 &&
           (uint64_t)list * 512 < size;
}

// 86Box's 86F: a format of major version 2.
int f86_fields(const uint8_t *h, size_t length, uint64_t)
{
    return length >= 8 && h[5] == 2;
}

// SuperCard Pro's SCP: 1 to 32 revolutions of tracks 0 to 167, 0 to 2
// heads, cells of the default width or 16 bits.
int scp_fields(const uint8_t *h, size_t length, uint64_t)
{
    return length >= 16 && h[5] >= 1 && h[5] <= 32 && h[6] <= h[7] && h[7] <= 167 &&
           (h[9] == 0 || h[9] == 16) && h[10] <= 2;
}

// SPS's IPF: a first record "CAPS" of 12 bytes, then the "INFO" record.
int ipf_fields(const uint8_t *h, size_t length, uint64_t)
{
    return length >= 16 && be32(h + 4) == 12 && memcmp(h + 12, "INFO", 4) == 0;
}

// ACE: the main header (type 0) whose length lies within the file.
int ace_fields(const uint8_t *h, size_t length, uint64_t size)
{
    uint32_t header = le16(h + 2);
    return length >= 14 && h[4] == 0 && header >= 20 && 4 + (uint64_t)header <= size;
}

// HA: a count of files, then the first one's header: version 2 and a known
// method (stored, ASC, HSC, a directory, a special file), its compressed
// length within the file, a stored file as long compressed as not.
int ha_fields(const uint8_t *h, size_t length, uint64_t size)
{
    uint32_t method = h[4] & 0x0F, packed = le32(h + 5);
    return length >= 22 && le16(h + 2) >= 1 && h[4] >> 4 == 2 &&
           (method <= 2 || method == 14 || method == 15) && packed <= size &&
           (method != 0 || packed == le32(h + 9));
}

// RAR before 1.5: the main header's length within the file.
int rar14_fields(const uint8_t *h, size_t length, uint64_t size)
{
    uint32_t header = le16(h + 4);
    return length >= 7 && header >= 7 && header <= size;
}

// UltraCompressor II: the component's length, then the same plus a fixed
// key, and a damage protection flag of 0 or 1.
int uc2_fields(const uint8_t *h, size_t length, uint64_t)
{
    return length >= 13 && le32(h + 8) == le32(h + 4) + 0x01B2C3D4u && h[12] <= 1;
}

// Squeeze It: "HLSQZ", version 1.
int sqz_fields(const uint8_t *, size_t length, uint64_t) { return length >= 8; }

// Their first bytes (ACE's "*" at byte 7) are keyed in container.cpp's
// head_keys too.
const unread_kind kinds[] = {
    {"CHD, MAME", "MComprHD", 0, 8, chd_fields},
    {"HFE, HxC", "HXCPICFE", 0, 8, hfe_fields},
    {"HFE 3, HxC", "HXCHFEV3", 0, 8, hfe_fields},
    {"86F, 86Box", "86BF", 0, 4, f86_fields},
    {"SCP, SuperCard Pro", "SCP", 0, 3, scp_fields},
    {"IPF, SPS", "CAPS", 0, 4, ipf_fields},
    {"ACE", "**ACE**", 7, 7, ace_fields},
    {"HA", "HA", 0, 2, ha_fields},
    {"RAR 1.4", "RE~^", 0, 4, rar14_fields},
    {"UltraCompressor II", "UC2\x1A", 0, 4, uc2_fields},
    {"SQZ, Squeeze It", "HLSQZ1", 0, 6, sqz_fields},
};

int signature_at(const unread_kind &kind, const uint8_t *head, size_t length)
{
    return length >= kind.offset + kind.length &&
           head[kind.offset] == (uint8_t)kind.signature[0] &&
           memcmp(head + kind.offset, kind.signature, kind.length) == 0;
}

int unread_plausible(const uint8_t *head, size_t length, uint64_t)
{
    for (const unread_kind &kind : kinds)
        if (signature_at(kind, head, length))
            return 1;
    return 0;
}

// The kind that `source` is, its first bytes checked; null for none.
const unread_kind *kind_of(byte_source *source)
{
    uint8_t head[HEAD] = {0};  // the checks may look past a short file's end
    long got = source_read_at(source, 0, head, sizeof head);
    if (got <= 0)
        return 0;
    for (const unread_kind &kind : kinds)
        if (signature_at(kind, head, (size_t)got) &&
            kind.fields(head, (size_t)got, source_size(source)))
            return &kind;
    return 0;
}

int unread_recognise(byte_source *source, const uint8_t *, size_t)
{
    return kind_of(source) != 0;
}

int unread_open(container *box, const char **reason)
{
    static char text[64];
    const unread_kind *kind = kind_of(box->source);
    snprintf(text, sizeof text, "format non lu (%s)", kind ? kind->name : "?");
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

const container_format unread_format = {
    "format non lu", unread_plausible, unread_recognise, unread_open, unread_member, 0,
    unread_close,
};
