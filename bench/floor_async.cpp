// floor_async.cpp: the asynchronous floor: the same report as floor.cpp, with
// every open and read of a directory's files in flight at once through
// io_uring (the ring of src/platform/posix/ring.cpp), printed in walk order.
//
// A directory's files go in windows of WINDOW: all opens, then all header
// reads, then all block reads, then all closes, each stage submitted at
// once and waited for as a whole. No checks, no links, no removal.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floor_report.h"
#include "ring.h"

enum { WINDOW = 512 };

struct file {
    std::string name;
    int descriptor;
    int head_count, block_count;
    uint8_t head[32], block[32];
};

// Waits for `count` completions; each result goes to results[data].
static void wait_all(unsigned count, int *results)
{
    if (ring_enter(0) != 0)
        _exit(3);
    while (count > 0) {
        uint64_t data;
        int32_t result;
        if (ring_reap(&data, &result)) {
            if (data == WINDOW)
                continue;  // a close of the window before
            results[data] = result;
            --count;
        } else if (ring_enter(1) != 0) {
            _exit(3);
        }
    }
}

static void probe_window(int directory, std::vector<file> &files, size_t from, size_t to)
{
    static int results[WINDOW];
    unsigned n = 0;
    for (size_t i = from; i < to; ++i, ++n) {
        io_uring_sqe *e = ring_next();
        e->opcode = IORING_OP_OPENAT;
        e->fd = directory;
        e->addr = (uint64_t)(uintptr_t)files[i].name.c_str();
        e->open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
        e->user_data = n;
    }
    wait_all(n, results);
    unsigned reads = 0;
    for (size_t i = from; i < to; ++i) {
        file &f = files[i];
        f.descriptor = results[i - from];
        f.head_count = f.block_count = -1;
        if (f.descriptor < 0)
            continue;
        io_uring_sqe *e = ring_next();
        e->opcode = IORING_OP_READ;
        e->fd = f.descriptor;
        e->addr = (uint64_t)(uintptr_t)f.head;
        e->len = 32;
        e->off = 0;
        e->user_data = i - from;
        ++reads;
    }
    wait_all(reads, results);
    reads = 0;
    for (size_t i = from; i < to; ++i) {
        file &f = files[i];
        if (f.descriptor < 0)
            continue;
        f.head_count = results[i - from];
        if (f.head_count != 32)
            continue;
        int32_t offset = (int16_t)(uint16_t)(f.head[2] + 256 * f.head[3] - 256);
        if (offset < 0)
            continue;
        io_uring_sqe *e = ring_next();
        e->opcode = IORING_OP_READ;
        e->fd = f.descriptor;
        e->addr = (uint64_t)(uintptr_t)f.block;
        e->len = 32;
        e->off = (uint64_t)offset;
        e->user_data = i - from;
        ++reads;
    }
    for (size_t i = from; i < to; ++i)
        results[i - from] = -1;
    wait_all(reads, results);
    for (size_t i = from; i < to; ++i) {
        file &f = files[i];
        f.block_count = results[i - from];
        if (f.descriptor >= 0) {
            io_uring_sqe *e = ring_next();
            e->opcode = IORING_OP_CLOSE;
            e->fd = f.descriptor;
            e->user_data = WINDOW;
        }
    }
}

static void verdicts(const std::vector<file> &files, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        const file &f = files[i];
        ++checked;
        if (f.descriptor < 0) {
            put("\n");
            put(f.name.c_str());
            put("\t\terreur d'ouverture !");
            continue;
        }
        bool found = f.block_count >= 12 && f.block[0] == 0x63 && f.block[1] == 0x19 &&
                     f.block[2] == 0x14 && f.block[3] == 0xD3;
        detected += found;
        verdict(f.name.c_str(), found ? "FICHIER CONTAMINE !" : "ok");
    }
}

static void walk(int directory, std::string &path)
{
    put("\n\nRépertoire : ");
    put(path.c_str(), path.size());
    std::vector<std::string> subdirectories;
    std::vector<file> files;
    alignas(8) static char entries[32768];
    for (;;) {
        ssize_t got = getdents64(directory, entries, sizeof entries);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            dirent64 *entry = (dirent64 *)(entries + at);
            at += entry->d_reclen;
            if (entry->d_type == DT_DIR) {
                if (entry->d_name[0] != '.')
                    subdirectories.push_back(entry->d_name);
                continue;
            }
            files.push_back(file{entry->d_name, -1, -1, -1, {0}, {0}});
        }
    }
    for (size_t from = 0; from < files.size(); from += WINDOW) {
        size_t to = from + WINDOW < files.size() ? from + WINDOW : files.size();
        probe_window(directory, files, from, to);
        verdicts(files, from, to);
    }
    walk_subdirectories(directory, path, subdirectories, walk);
}

int main(int argc, char **argv)
{
    if (argc < 2 || ring_open(4 * WINDOW) != 0)
        return 2;
    banner();
    std::string path = argv[1];
    int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0)
        walk(top, path);
    return finish();
}
