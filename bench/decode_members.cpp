// decode_members.cpp: the decoder bench's contender of ours: every file
// member of the archives named, decoded whole by brasquel's own container
// readers (recognition, listing, each member's stream checked against its
// CRC at its end), as `unzip -t`, `arj t`, `arc t` and `lsar -t` test theirs.
//
// decode_members ARCHIVE...: prints "A archives M members B bytes" and
// exits 0; 1, naming it, at the first archive or member that is not read
// whole.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "containers/container.h"
#include "containers/host/posix_source.h"

static int decode_archive(const char *path, unsigned long long *members,
                          unsigned long long *bytes)
{
    byte_source *source = host_source_open(AT_FDCWD, path, 0);
    if (source == 0) {
        fprintf(stderr, "decode_members: %s: cannot open\n", path);
        return 1;
    }
    uint8_t head[512];
    long got = source_read_at(source, 0, head, sizeof head);
    const container_format *format =
        got > 0 ? container_recognise(source, head, (size_t)got) : 0;
    if (format == 0) {
        fprintf(stderr, "decode_members: %s: no archive recognised\n", path);
        source_close(source);
        return 1;
    }
    const char *reason = "";
    container *box = container_open(source, format, &reason);
    if (box == 0) {
        fprintf(stderr, "decode_members: %s: %s\n", path, reason);
        return 1;
    }
    static uint8_t buffer[64 * 1024];
    int status = 0;
    for (uint32_t i = 0; i < box->count && status == 0; ++i) {
        if (box->members[i].directory)
            continue;
        byte_source *member = container_open_member(box, i, &reason);
        if (member == 0) {
            fprintf(stderr, "decode_members: %s, member %u: %s\n", path, i, reason);
            status = 1;
            break;
        }
        uint64_t at = 0, size = source_size(member);
        while (at < size) {
            long read = source_read_at(member, at, buffer, sizeof buffer);
            if (read <= 0)
                break;
            at += (uint64_t)read;
        }
        if (at != size) {
            fprintf(stderr, "decode_members: %s, member %u: read %llu of %llu bytes\n", path, i,
                    (unsigned long long)at, (unsigned long long)size);
            status = 1;
        }
        *bytes += at;
        ++*members;
        source_close(member);
    }
    if (status == 0 && box->damage != 0) {
        fprintf(stderr, "decode_members: %s: %s\n", path, box->damage);
        status = 1;
    }
    container_close(box);
    return status;
}

int main(int argc, char **argv)
{
    unsigned long long members = 0, bytes = 0;
    for (int i = 1; i < argc; ++i)
        if (decode_archive(argv[i], &members, &bytes) != 0)
            return 1;
    printf("%d archives %llu members %llu bytes\n", argc - 1, members, bytes);
    return 0;
}
