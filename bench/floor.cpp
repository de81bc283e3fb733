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

static char output[512];
static size_t used;
static long checked, detected;

static void put(const char *text, size_t length)
{
    while (length > 0) {
        size_t piece = length < sizeof output - used ? length : sizeof output - used;
        memcpy(output + used, text, piece);
        used += piece;
        text += piece;
        length -= piece;
        if (used == sizeof output) {
            if (write(1, output, used) < 0)
                _exit(2);
            used = 0;
        }
    }
}

static void put(const char *text) { put(text, strlen(text)); }

static void verdict(const char *name, const char *text)
{
    static const char blanks[] = "               ";
    size_t length = strlen(name);
    put("\n");
    put(name, length);
    if (length <= 15)
        put(blanks, 15 - length);
    else
        for (size_t i = 15; i < length; ++i)
            put(" ", 1);
    put(text);
}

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
    for (const std::string &name : subdirectories) {
        int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        size_t length = path.size();
        path += "/" + name;
        if (sub >= 0) {
            walk(sub, path);
            close(sub);
        } else {
            put("\n\nRépertoire : ");
            put(path.c_str(), path.size());
        }
        path.resize(length);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    put("\nBRASQUEL  V 1.0\nProgramme de recherche des modules de test issus de Morvelan.");
    put("\n\nOption /DEL absente, suppression désactivée.");
    std::string path = argv[1];
    int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0)
        walk(top, path);
    char summary[160];
    snprintf(summary, sizeof summary,
             "\n\nNombre de fichiers contrôlés : %4ld dont %4ld fichier(s) contaminé(s)\n"
             "\nFin de recherche.\n", checked, detected);
    put(summary);
    if (write(1, output, used) < 0)
        return 2;
    return detected ? 1 : 0;
}
