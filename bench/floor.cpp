// floor.cpp: the least work a scanner can do for the same report, the fastest way
// POSIX allows: the benchmark's floor.
//
// getdents64, openat relative to the directory, read 32, pread 32 at the
// block offset only when it is not negative, close; the report in 512-byte
// blocks. No checks, no links, no removal: regular trees only.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "floor_report.h"

static void walk(int directory, std::string &path)
{
    put("\n\nRépertoire : ");
    put(path.c_str(), path.size());
    std::vector<std::string> subdirectories;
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
            ++checked;
            int file = openat(directory, entry->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (file < 0) {
                put("\n");
                put(entry->d_name);
                put("\t\terreur d'ouverture !");
                continue;
            }
            uint8_t block[32];
            bool found = false;
            if (read(file, block, 32) == 32) {
                int32_t offset = (int16_t)(uint16_t)(block[2] + 256 * block[3] - 256);
                found = offset >= 0 && pread(file, block, 32, offset) >= 12 &&
                        block[0] == 0x63 && block[1] == 0x19 && block[2] == 0x14 &&
                        block[3] == 0xD3;
            }
            close(file);
            detected += found;
            verdict(entry->d_name, found ? "FICHIER CONTAMINE !" : "ok");
        }
    }
    walk_subdirectories(directory, path, subdirectories, walk);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    banner();
    std::string path = argv[1];
    int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0)
        walk(top, path);
    return finish();
}
