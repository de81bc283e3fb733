// arc.cpp: recognises an ARC archive and walks its headers.
#include "containers/arc/arc.h"

namespace {

enum { MARK = 0x1A, LAST_METHOD = 11, OLD_HEADER_SIZE = 25 };

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

size_t header_size(uint8_t method) { return method == 1 ? (size_t)OLD_HEADER_SIZE : (size_t)ARC_HEADER_SIZE; }

// 1 to 12 bytes that a DOS name could hold, then a zero.
int plausible_name(const uint8_t *field)
{
    size_t length = 0;
    while (length < ARC_NAME_FIELD && field[length] != 0) {
        uint8_t c = field[length];
        if (c < 0x20 || c == 0x7F || (c == ' ' && length == 0))
            return 0;
        ++length;
    }
    return length > 0 && length < ARC_NAME_FIELD;
}

// Checks the header in HEAD (at least its size) at OFFSET of a SIZE-byte
// source: ARC_OK or the reason (*FAULT what was wrong with a damaged one).
int check_header(const uint8_t *head, uint64_t offset, uint64_t size, const char **fault)
{
    if (head[0] != MARK) {
        *fault = "marque d'en-tête absente";
        return ARC_ERROR_HEADER;
    }
    if (head[1] == 0 || head[1] > LAST_METHOD) {
        *fault = "méthode inconnue";
        return ARC_ERROR_HEADER;
    }
    if (!plausible_name(head + 2)) {
        *fault = "nom illisible";
        return ARC_ERROR_HEADER;
    }
    uint32_t compressed = get32(head + 15);
    uint32_t original = head[1] == 1 ? compressed : get32(head + 25);
    if (head[1] == 2 && compressed != original) {
        *fault = "tailles incohérentes";
        return ARC_ERROR_HEADER;
    }
    uint64_t data = offset + header_size(head[1]);
    if (data > size || size - data < compressed)
        return ARC_ERROR_TRUNCATED;
    return ARC_OK;
}

// What arc_resume spends at most in one archive: the bytes of the false
// headers it checks, and a read for each that sends it elsewhere.
const uint64_t RESUME_BUDGET = 64u << 20;
enum { FAR_READ_COST = 512 };

void start_reading(ArcArchive *archive, const ByteSource *source)
{
    archive->source = source;
    archive->next = 0;
    archive->finished = 0;
    archive->damage_at = 0;
    archive->partial = 0;
    archive->fault = 0;
    archive->budget = RESUME_BUDGET;
    archive->exhausted = 0;
}

// Where the next sound header begins from FROM on; UINT64_MAX for none.
uint64_t find_header(ArcArchive *archive, uint64_t from)
{
    const ByteSource *source = archive->source;
    uint8_t chunk[4096];
    for (uint64_t base = from; base + OLD_HEADER_SIZE <= source->size;
         base += sizeof chunk - ARC_HEADER_SIZE) {
        uint64_t want = source->size - base < sizeof chunk ? source->size - base : sizeof chunk;
        if (!source_read_exact(source, base, chunk, (size_t)want))
            return UINT64_MAX;
        size_t last = want == sizeof chunk ? sizeof chunk - ARC_HEADER_SIZE : (size_t)want;
        for (size_t i = 0; i < last; ++i) {
            if (chunk[i] != MARK || chunk[i + 1] == 0 || chunk[i + 1] > LAST_METHOD ||
                want - i < header_size(chunk[i + 1]))
                continue;
            const char *fault;
            uint64_t at = base + i;
            if (archive->budget < ARC_HEADER_SIZE) {
                archive->exhausted = 1;
                return UINT64_MAX;
            }
            archive->budget -= ARC_HEADER_SIZE;
            if (check_header(chunk + i, at, source->size, &fault) != ARC_OK)
                continue;
            uint64_t end = at + header_size(chunk[i + 1]) + get32(chunk + i + 15);
            if (end == source->size)
                return at;
            uint8_t mark;
            if (end - base < want) {
                mark = chunk[end - base];
            } else {
                if (archive->budget < FAR_READ_COST) {
                    archive->exhausted = 1;
                    return UINT64_MAX;
                }
                archive->budget -= FAR_READ_COST;
                if (!source_read_exact(source, end, &mark, 1))
                    continue;
            }
            if (mark == MARK)
                return at;
        }
        if (want < sizeof chunk)
            break;
    }
    return UINT64_MAX;
}

}  // namespace

const char *arc_status_text(int status)
{
    switch (status) {
    case ARC_OK: return "ok";
    case ARC_ERROR_READ: return "lecture impossible";
    case ARC_ERROR_HEADER: return "en-tête ARC endommagé";
    case ARC_ERROR_TRUNCATED: return "archive ARC tronquée";
    case ARC_ERROR_METHOD: return "méthode de compression ARC non prise en charge";
    case ARC_ERROR_DATA: return "données compressées endommagées";
    case ARC_ERROR_CRC: return "CRC incorrect";
    }
    return "erreur inconnue";
}

int arc_recognise(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < 2 || head[0] != MARK || head[1] == 0 || head[1] > LAST_METHOD)
        return 0;
    size_t needed = header_size(head[1]);
    const char *fault;
    if (length < needed || check_header(head, 0, size, &fault) != ARC_OK)
        return 0;
    uint64_t next = needed + (uint64_t)get32(head + 15);
    return next >= length || head[next] == MARK;
}

int arc_looks_like(const uint8_t *head, size_t length)
{
    return length >= 2 + ARC_NAME_FIELD && head[0] == MARK && head[1] != 0 &&
           plausible_name(head + 2);
}

int arc_open_damaged(ArcArchive *archive, const ByteSource *source)
{
    start_reading(archive, source);
    uint8_t head[ARC_HEADER_SIZE];
    size_t length = source->size < sizeof head ? (size_t)source->size : sizeof head;
    if (!source_read_exact(source, 0, head, length) || !arc_looks_like(head, length))
        return 0;
    // Cut in the first header or in the first member's data. Method 1's
    // short header is left out: 0x1A 0x01 also begins the compiled
    // terminfo files of Unix, whose name and size fields mean other things.
    if (head[1] >= 2 && head[1] <= LAST_METHOD) {
        const char *fault;
        if (length < ARC_HEADER_SIZE ||
            check_header(head, 0, source->size, &fault) == ARC_ERROR_TRUNCATED)
            return 1;
    }
    return find_header(archive, 1) != UINT64_MAX;
}

uint64_t arc_resume(ArcArchive *archive, uint64_t from)
{
    uint64_t found = find_header(archive, from);
    if (found != UINT64_MAX) {
        archive->next = found;
        archive->finished = 0;
    }
    return found;
}

int arc_open(ArcArchive *archive, const ByteSource *source)
{
    start_reading(archive, source);
    uint8_t head[ARC_HEADER_SIZE];
    size_t length = source->size < sizeof head ? (size_t)source->size : sizeof head;
    if (!source_read_exact(source, 0, head, length))
        return ARC_ERROR_READ;
    return arc_recognise(head, length, source->size) ? ARC_OK : ARC_ERROR_HEADER;
}

int arc_next(ArcArchive *archive, ArcMember *member, int *status)
{
    if (archive->finished)
        return 0;
    const ByteSource *source = archive->source;
    uint64_t offset = archive->next;
    uint8_t head[ARC_HEADER_SIZE];
    archive->finished = 1;
    archive->damage_at = offset;
    archive->partial = 0;
    archive->fault = 0;
    // Some archivers leave out the end marker: the source's end after a
    // whole member ends the archive as well.
    if (offset == source->size && offset > 0)
        return 0;
    if (!source_read_exact(source, offset, head, 2)) {
        *status = ARC_ERROR_TRUNCATED;
        return -1;
    }
    if (head[0] == MARK && head[1] == 0)
        return 0;
    if (head[0] != MARK || head[1] > LAST_METHOD) {
        *status = ARC_ERROR_HEADER;
        archive->fault = head[0] != MARK ? "marque d'en-tête absente" : "méthode inconnue";
        return -1;
    }
    size_t size = header_size(head[1]);
    if (!source_read_exact(source, offset, head, size)) {
        *status = ARC_ERROR_TRUNCATED;
        return -1;
    }
    *status = check_header(head, offset, source->size, &archive->fault);
    if (*status == ARC_ERROR_HEADER)
        return -1;
    member->method = head[1];
    member->name_length = 0;
    while (head[2 + member->name_length] != 0) {
        member->name[member->name_length] = (char)head[2 + member->name_length];
        ++member->name_length;
    }
    member->name[member->name_length] = 0;
    member->compressed_size = get32(head + 15);
    member->dos_date = get16(head + 19);
    member->dos_time = get16(head + 21);
    member->crc16 = get16(head + 23);
    member->original_size = head[1] == 1 ? member->compressed_size : get32(head + 25);
    member->header_offset = offset;
    member->data_offset = offset + size;
    bool decoded = member->method <= 9;
    member->status = decoded ? ARC_OK : ARC_ERROR_METHOD;
    if (*status == ARC_ERROR_TRUNCATED) {
        archive->partial = 1;
        return -1;
    }
    archive->next = member->data_offset + member->compressed_size;
    archive->finished = 0;
    return 1;
}
