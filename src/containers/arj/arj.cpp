// arj.cpp: finds an ARJ archive's main header and walks its local headers.
#include "containers/arj/arj.h"

#include "containers/arj/crc32.h"

namespace {

enum { ID0 = 0x60, ID1 = 0xEA, FIXED_MIN = 30, TYPE_MAIN = 2, TYPE_DIRECTORY = 3 };
enum { FLAG_GARBLED = 0x01, FLAG_VOLUME = 0x04, FLAG_EXTFILE = 0x08 };

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Checks a basic header of SIZE bytes at BASIC followed by its CRC: the
// fixed part's size, a zero-ended name and comment inside it.
int basic_header_valid(const uint8_t *basic, size_t size)
{
    if (size < FIXED_MIN + 2 || size > ARJ_HEADER_MAX)
        return 0;
    if (arj_crc32(0, basic, size) != get32(basic + size))
        return 0;
    size_t first = basic[0];
    if (first < FIXED_MIN || first >= size)
        return 0;
    int zeros = 0;
    for (size_t i = first; i < size; ++i)
        zeros += basic[i] == 0;
    return zeros >= 2 && basic[size - 1] == 0;
}

// Reads the header at OFFSET into BUFFER: 1 with *SIZE its basic size (0 for
// the end marker), 0 with *STATUS on a damaged or truncated header (and
// *FAULT what was wrong with a damaged one).
int read_header(const ByteSource *source, uint64_t offset, uint8_t *buffer, size_t *size,
                int *status, const char **fault)
{
    uint8_t start[4];
    if (!source_read_exact(source, offset, start, 4)) {
        *status = ARJ_ERROR_TRUNCATED;
        return 0;
    }
    if (start[0] != ID0 || start[1] != ID1) {
        *status = ARJ_ERROR_HEADER;
        *fault = "identifiant absent";
        return 0;
    }
    *size = get16(start + 2);
    if (*size == 0)
        return 1;
    if (*size > ARJ_HEADER_MAX) {
        *status = ARJ_ERROR_HEADER;
        *fault = "taille d'en-tête hors limites";
        return 0;
    }
    if (!source_read_exact(source, offset + 4, buffer, *size + 4)) {
        *status = ARJ_ERROR_TRUNCATED;
        return 0;
    }
    if (!basic_header_valid(buffer, *size)) {
        *status = ARJ_ERROR_HEADER;
        *fault = *size < FIXED_MIN + 2 || arj_crc32(0, buffer, *size) == get32(buffer + *size)
                     ? "champs incohérents"
                     : "CRC incorrect";
        return 0;
    }
    return 1;
}

// Skips the extended headers that start at *OFFSET.
int skip_extended(const ByteSource *source, uint64_t *offset, int *status)
{
    for (;;) {
        uint8_t size[2];
        if (!source_read_exact(source, *offset, size, 2)) {
            *status = ARJ_ERROR_TRUNCATED;
            return 0;
        }
        *offset += 2;
        uint16_t length = get16(size);
        if (length == 0)
            return 1;
        if (source->size - *offset < (uint64_t)length + 4) {
            *status = ARJ_ERROR_TRUNCATED;
            return 0;
        }
        *offset += (uint64_t)length + 4;
    }
}

// A main header at OFFSET: its end (past the extended headers) in *NEXT.
int main_header_at(ArjArchive *archive, uint64_t offset, uint64_t *next, int *status)
{
    size_t size;
    const char *fault = 0;
    if (!read_header(archive->source, offset, archive->header, &size, status, &fault))
        return 0;
    if (size == 0 || archive->header[6] != TYPE_MAIN) {
        *status = ARJ_ERROR_HEADER;
        return 0;
    }
    *next = offset + 4 + size + 4;
    return skip_extended(archive->source, next, status);
}

}  // namespace

const char *arj_status_text(int status)
{
    switch (status) {
    case ARJ_OK: return "ok";
    case ARJ_ERROR_READ: return "lecture impossible";
    case ARJ_ERROR_HEADER: return "en-tête ARJ endommagé";
    case ARJ_ERROR_TRUNCATED: return "archive ARJ tronquée";
    case ARJ_ERROR_VOLUMES:
        return "archive ARJ en plusieurs volumes : la suite du membre est dans le volume suivant";
    case ARJ_ERROR_VOLUME_START:
        return "archive ARJ en plusieurs volumes : le début du membre est dans le volume précédent";
    case ARJ_ERROR_GARBLED: return "membre ARJ chiffré";
    case ARJ_ERROR_METHOD: return "méthode de compression ARJ inconnue";
    case ARJ_ERROR_DATA: return "données compressées endommagées";
    case ARJ_ERROR_CRC: return "CRC incorrect";
    case ARJ_ERROR_NOT_FILE: return "pas un fichier";
    }
    return "erreur inconnue";
}

int arj_recognise(const uint8_t *head, size_t length, uint64_t size)
{
    if (length < 4 || head[0] != ID0 || head[1] != ID1)
        return 0;
    size_t basic = get16(head + 2);
    if (basic < FIXED_MIN + 2 || basic > ARJ_HEADER_MAX || length < 4 + basic + 4 ||
        size < 4 + basic + 4 + 2)
        return 0;
    return basic_header_valid(head + 4, basic) && head[4 + 6] == TYPE_MAIN;
}

namespace {

// Header bytes that arj_resume checks at most in one archive: false ids
// cost no more than this however many the file holds.
const uint64_t RESUME_BUDGET = 64u << 20;

void start_reading(ArjArchive *archive, const ByteSource *source)
{
    archive->source = source;
    archive->main_offset = 0;
    archive->next = 0;
    archive->finished = 0;
    archive->damage_at = 0;
    archive->partial = 0;
    archive->fault = 0;
    archive->main_damaged = 0;
    archive->main_status = ARJ_OK;
    archive->main_fault = 0;
    archive->budget = RESUME_BUDGET;
    archive->exhausted = 0;
}

// Where the next header that read_header takes whole (not a main header)
// begins, from FROM on; UINT64_MAX for none.
uint64_t find_header(ArjArchive *archive, uint64_t from)
{
    const ByteSource *source = archive->source;
    uint8_t chunk[4096];
    for (uint64_t base = from; base + 4 <= source->size; base += sizeof chunk - 1) {
        uint64_t want = source->size - base < sizeof chunk ? source->size - base : sizeof chunk;
        if (!source_read_exact(source, base, chunk, (size_t)want))
            return UINT64_MAX;
        for (size_t i = 0; i + 1 < want; ++i) {
            if (chunk[i] != ID0 || chunk[i + 1] != ID1)
                continue;
            uint64_t cost = 64 + (i + 4 <= want ? get16(chunk + i + 2) : 0);
            if (cost > archive->budget) {
                archive->exhausted = 1;
                return UINT64_MAX;
            }
            archive->budget -= cost;
            size_t size;
            int status;
            const char *fault;
            if (read_header(source, base + i, archive->header, &size, &status, &fault) &&
                size != 0 && archive->header[6] != TYPE_MAIN)
                return base + i;
        }
    }
    return UINT64_MAX;
}

}  // namespace

uint64_t arj_resume(ArjArchive *archive, uint64_t from)
{
    uint64_t found = find_header(archive, from);
    if (found != UINT64_MAX) {
        archive->next = found;
        archive->finished = 0;
    }
    return found;
}

int arj_open_damaged(ArjArchive *archive, const ByteSource *source)
{
    start_reading(archive, source);
    uint8_t start[4];
    if (!source_read_exact(source, 0, start, 2) || start[0] != ID0 || start[1] != ID1)
        return 0;
    size_t size;
    int status = ARJ_ERROR_HEADER;
    const char *fault = 0;
    if (read_header(source, 0, archive->header, &size, &status, &fault))
        fault = size == 0 ? "taille d'en-tête nulle" : "en-tête principal illisible";
    archive->main_damaged = 1;
    archive->main_status = status;
    archive->main_fault = fault;
    return status == ARJ_ERROR_TRUNCATED || find_header(archive, 1) != UINT64_MAX;
}

int arj_open(ArjArchive *archive, const ByteSource *source)
{
    start_reading(archive, source);
    int status = ARJ_ERROR_HEADER;
    uint64_t next;
    if (main_header_at(archive, 0, &next, &status)) {
        archive->main_offset = 0;
        archive->next = next;
        return ARJ_OK;
    }
    uint8_t magic[4];
    if (!source_read_exact(source, 0, magic, 4) ||
        !((magic[0] == 'M' && magic[1] == 'Z') ||
          (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')))
        return ARJ_ERROR_HEADER;
    // A self-extractor: the first id in its stub that starts a valid main
    // header. The CRC makes a chance match in the program's code unlikely.
    uint64_t limit = source->size < (uint64_t)ARJ_STUB_SEARCH ? source->size : (uint64_t)ARJ_STUB_SEARCH;
    uint8_t chunk[4096];
    for (uint64_t base = 1; base + 1 < limit; base += sizeof chunk - 1) {
        uint64_t want = limit - base < sizeof chunk ? limit - base : sizeof chunk;
        if (!source_read_exact(source, base, chunk, (size_t)want))
            return ARJ_ERROR_READ;
        for (size_t i = 0; i + 1 < want; ++i) {
            if (chunk[i] != ID0 || chunk[i + 1] != ID1)
                continue;
            int found = ARJ_ERROR_HEADER;
            if (main_header_at(archive, base + i, &next, &found)) {
                archive->main_offset = base + i;
                archive->next = next;
                return ARJ_OK;
            }
        }
    }
    return ARJ_ERROR_HEADER;
}

int arj_next(ArjArchive *archive, ArjMember *member, int *status)
{
    if (archive->finished)
        return 0;
    const ByteSource *source = archive->source;
    uint64_t offset = archive->next;
    archive->damage_at = offset;
    archive->partial = 0;
    archive->fault = 0;
    if (archive->main_damaged) {
        archive->main_damaged = 0;
        archive->finished = 1;
        archive->fault = archive->main_fault;
        *status = archive->main_status;
        return -1;
    }
    size_t size;
    if (!read_header(source, offset, archive->header, &size, status, &archive->fault)) {
        archive->finished = 1;
        return -1;
    }
    if (size == 0) {
        archive->finished = 1;
        return 0;
    }
    const uint8_t *basic = archive->header;
    uint64_t data = offset + 4 + size + 4;
    if (!skip_extended(source, &data, status)) {
        archive->finished = 1;
        return -1;
    }
    if (basic[6] == TYPE_MAIN) {
        *status = ARJ_ERROR_HEADER;
        archive->fault = "second en-tête principal";
        archive->finished = 1;
        return -1;
    }
    member->header_offset = offset;
    member->data_offset = data;
    member->flags = basic[4];
    member->method = basic[5];
    member->type = basic[6];
    member->host = basic[3];
    member->dos_time = get32(basic + 8);
    member->compressed_size = get32(basic + 12);
    member->original_size = get32(basic + 16);
    member->crc32 = get32(basic + 20);
    member->directory = member->type == TYPE_DIRECTORY;
    size_t first = basic[0], length = 0;
    while (first + length < size && basic[first + length] != 0) {
        member->name[length] = (char)basic[first + length];
        ++length;
    }
    member->name[length] = 0;
    member->name_length = length;
    if (member->flags & FLAG_EXTFILE)
        member->status = ARJ_ERROR_VOLUME_START;
    else if (member->flags & FLAG_VOLUME)
        member->status = ARJ_ERROR_VOLUMES;
    else if (member->flags & FLAG_GARBLED)
        member->status = ARJ_ERROR_GARBLED;
    else if (member->type > 1)
        member->status = ARJ_ERROR_NOT_FILE;
    else if (member->method > 4)
        member->status = ARJ_ERROR_METHOD;
    else
        member->status = ARJ_OK;
    member->cut = source->size - data < member->compressed_size;
    if (member->cut) {
        *status = ARJ_ERROR_TRUNCATED;
        archive->partial = 1;
        archive->finished = 1;
        return -1;
    }
    archive->next = data + member->compressed_size;
    return 1;
}
