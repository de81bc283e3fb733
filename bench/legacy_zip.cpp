// legacy_zip.cpp: writes a ZIP archive of PKZIP 1.x's methods for the
// container bench, with the test compressors (tests/unit/legacy_encoders):
// no installable tool writes Shrink or Implode any more.
//
// legacy_zip OUT.ZIP, then one member a line on the standard input:
// "METHOD FLAGS NAME PATH" (METHOD 0 stored, 1 Shrink, 2 to 5 Reduce with
// factors 1 to 4, 6 Implode, 8 Deflate by zlib; FLAGS the general-purpose
// bits Implode reads; NAME as stored; PATH the bytes).
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "legacy_encoders.h"

static bool read_file(const char *path, Bytes &data)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + got);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// Raw Deflate (no zlib header) at zlib's default level, as zip writes it.
static Bytes deflate_raw(const Bytes &data)
{
    z_stream stream = {};
    Bytes out;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    out.resize(deflateBound(&stream, (uLong)data.size()));
    stream.next_in = (Bytef *)data.data();
    stream.avail_in = (uInt)data.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "legacy_zip: usage: legacy_zip OUT.ZIP < members\n");
        return 2;
    }
    std::vector<ZipMember> members;
    char line[8192];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        unsigned method, flags;
        char name[4096], path[4096];
        if (sscanf(line, "%u %u %4095s %4095s", &method, &flags, name, path) != 4) {
            fprintf(stderr, "legacy_zip: bad line: %s", line);
            return 2;
        }
        Bytes data;
        if (!read_file(path, data)) {
            fprintf(stderr, "legacy_zip: cannot read %s\n", path);
            return 2;
        }
        ZipMember member;
        member.name = name;
        member.method = (uint16_t)method;
        member.flags = (uint16_t)flags;
        member.crc = (uint32_t)crc32(0, data.data(), (uInt)data.size());
        member.uncompressed_size = data.size();
        if (method == 1)
            member.compressed = shrink(data);
        else if (method >= 2 && method <= 5)
            member.compressed = reduce(data, (int)method - 1);
        else if (method == 6)
            member.compressed = implode(data, member.flags);
        else if (method == 8)
            member.compressed = deflate_raw(data);
        else
            member.compressed = data;
        members.push_back(member);
    }
    Bytes archive = zip_archive(members);
    FILE *out = fopen(argv[1], "wb");
    if (out == nullptr || fwrite(archive.data(), 1, archive.size(), out) != archive.size() ||
        fclose(out) != 0) {
        fprintf(stderr, "legacy_zip: cannot write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
