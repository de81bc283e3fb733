// floor_report.h: the floors' report: 512-byte blocks to standard output,
// the verdict lines, the banner and the summary, as brasquel prints them.
#ifndef FLOOR_REPORT_H
#define FLOOR_REPORT_H

#include <stdio.h>
#include <string.h>
#include <fcntl.h>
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

// Walks each subdirectory in turn with `walk`, its path in `path`.
static void walk_subdirectories(int directory, std::string &path,
                                const std::vector<std::string> &subdirectories,
                                void (*walk)(int, std::string &))
{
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

static void banner(void)
{
    put("\nBRASQUEL  V 1.0\nProgramme de recherche des modules de test issus de Morvelan.");
    put("\n\nOption /DEL absente, suppression désactivée.");
}

// Prints the summary and flushes; the status that brasquel would give.
static int finish(void)
{
    char summary[160];
    snprintf(summary, sizeof summary,
             "\n\nNombre de fichiers contrôlés : %4ld dont %4ld fichier(s) contaminé(s)\n"
             "\nFin de recherche.\n", checked, detected);
    put(summary);
    if (write(1, output, used) < 0)
        return 2;
    return detected ? 1 : 0;
}

#endif
