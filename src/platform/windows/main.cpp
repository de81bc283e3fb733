// main.cpp (Windows): hands the command line to the scanner and its status to the shell.
//
// The words are the C runtime's splitting of the command line, as every
// Windows program gets them, converted to UTF-8 for the scanner.
#include <windows.h>

#include "../../containers/source.h"
#include "../../containers/walk/levels.h"
#include "../../run/run.h"
#include "../host/help.h"
#include "../host/options.h"
#include "../host/operations.h"
#include "../image/image.h"
#include "../platform.h"
#include "win32.h"

// The help's pieces that are Windows' own; "/?" is what Windows users type first.
static const host_help windows_help = {
    "          brasquel [--sans-archives] [--limite-decompression=N] CHEMIN [/DEL]\n",
    "           .  C:\\JEUX  \"C:\\MES JEUX\"  c:  \\\\serveur\\partage  .\\--help\n"
    "           ou un seul fichier : C:\\JEUX\\PROG.COM (le rapport donne son\n"
    "           répertoire, « . » pour un nom seul, puis sa seule ligne)\n",
    "Options, avant le chemin :\n"
    "  --sans-archives  ne regarde dans aucune archive ni image (ZIP, LHA,\n"
    "           ARJ, ARC, CD...) : chacune n'a que sa propre ligne\n"
    "  --limite-decompression=N  décompresse au plus N octets (suffixes K, M,\n"
    "           G, T) pour chaque fichier, avec les archives qu'il contient ;\n"
    "           4G par défaut, au-delà le reste est signalé non examiné\n"
    "\n",
    "Une image de disque FAT (disquette, disque dur) est parcourue comme\n"
    "un lecteur DOS, sans la monter, tapée ou rencontrée dans le parcours :\n"
    "  brasquel IMAGE[:N][\\RÉPERTOIRE] [/DEL]\n"
    "           N : la partition (1 à 4, lecteurs logiques à partir de 5)\n"
    "           d'une image de disque dur\n"
    "\n"
    "Une archive (ZIP, LHA, ARJ, ARC, 7z, tar, CAB, RAR) ou une image de CD\n"
    "rencontrée a sa ligne, puis est parcourue comme un répertoire ; ce qu'elle\n"
    "contient se nomme avec \\ : brasquel C:\\JEUX\\DOOM.ZIP\\DATA\n"
    "\n",
    "Exemples : brasquel C:\\JEUX /DEL\n"
    "           brasquel .\n"
    "           brasquel c:\\ > RAPPORT.TXT\n"
    "           brasquel JEUX.IMG /DEL\n"
    "           brasquel DISQUE.IMG:2\\JEUX\n",
    " Un chemin vide est refusé :\nla racine se parcourt par \\.\n",
    "  brasquel /?, --help, -h   cette aide\n"
    "  brasquel --version        la version\n",
    "Notice : LISEZMOI.TXT, livré avec brasquel.exe\n",
    "/?",
};

static const char help_pointer[] = "Aide : brasquel /? ou --help";

// A first word that names a file is probed alone: the walk starts at its
// directory, which delivers that one entry. The directory is the word up to
// its last separator ("." for a bare name), so that
// directory, separator and name give back the word typed ("c:." for
// "c:NOM", the current directory of the drive); a file at the
// root ("\NOM", "c:\NOM") is left to the walk, which refuses it.
static char *single_file_directory(char *word)
{
    size_t length = strlen(word);
    if (length == 0 || !names_regular_file(word))
        return 0;
    size_t last = length;
    while (last > 0 && word[last - 1] != '\\' && word[last - 1] != '/')
        --last;
    if (last == length || last == 1 || (last == 3 && word[1] == ':'))
        return 0;
    int drive = last == 0 && length > 2 && word[1] == ':';
    size_t kept = last > 0 ? last - 1 : drive ? 2 : 0;
    char *directory = (char *)mem_alloc(kept + 2);
    if (directory == 0)
        return 0;
    memcpy(directory, word, kept);
    if (last == 0)
        directory[kept++] = '.';
    directory[kept] = '\0';
    search_only(word + (drive ? 2 : last));
    return directory;
}

int wmain(int argc, wchar_t **argv)
{
    console_start();
    // The one option comes before the path, as on Linux; a directory of
    // that name is reached as .\--sans-archives.
    int first = 1;
    int containers_off = 0;
    for (; first < argc; ++first) {
        const wchar_t *word = argv[first];
        if (wcscmp(word, L"--sans-archives") == 0) {
            containers_off = 1;
            continue;
        }
        const wchar_t limit[] = L"" DECODE_LIMIT_WORD;
        size_t prefix = sizeof limit / sizeof *limit - 1;
        if (wcsncmp(word, limit, prefix) != 0)
            break;
        char value[32];
        uint64_t bytes;
        size_t length = wcslen(word + prefix);
        size_t i = 0;
        for (; i < length && i + 1 < sizeof value && word[prefix + i] < 0x80; ++i)
            value[i] = (char)word[prefix + i];
        value[i] = '\0';
        if (i != length || read_byte_count(value, &bytes) != 0) {
            char typed[sizeof DECODE_LIMIT_WORD + sizeof value];
            memcpy(typed, DECODE_LIMIT_WORD, sizeof DECODE_LIMIT_WORD - 1);
            memcpy(typed + sizeof DECODE_LIMIT_WORD - 1, value, i + 1);
            tell_message(typed, 0, byte_count_refusal);
            tell_line(help_pointer);
            return 2;
        }
        decode_budget_set(bytes);
    }
    // Only the first two words after it are ever read; the count says so much.
    int left = argc - first;
    int count = 1 + (left < 0 ? 0 : left > 2 ? 2 : left);
    char *words[4] = {0, 0, 0, 0};
    static char program[] = "brasquel";
    words[0] = program;
    for (int i = 1; i < count; ++i) {
        const wchar_t *word = argv[first + i - 1];
        size_t units = wcslen(word);
        size_t size = units * 3 + 1;
        words[i] = (char *)mem_alloc(size);
        if (words[i] == 0 || wide_to_utf8(word, units, words[i], size) == (size_t)-1) {
            tell_message("ligne de commande", 0, "mémoire insuffisante");
            return 2;
        }
    }
    int status;
    if (count >= 2 && answer_help_word(words[1], &windows_help)) {
        status = 0;
    } else if (count >= 2 && words[1][0] == '\0') {
        // A command line of DOS never holds an empty word; here it would
        // mean the root of the current drive, /DEL and all.
        tell_message("chemin vide", 0, "rien à explorer (tapez \\ pour la racine)");
        tell_line(help_pointer);
        status = 2;
    } else {
        // Archives, CD images and disk images met in the walk are walked
        // into, and so is a first word that runs through one to a directory
        // inside. Without them, a first word that names a FAT disk image
        // still makes the image the drive, for the whole run.
        char *directory = 0;
        int inside = containers_off ? 0 : containers_start(count, words);
        int image = containers_off ? image_start(count, words) : 0;
        if (image)
            choose_platform(&image_operations);
        if (!inside && !image && count >= 2)
            directory = single_file_directory(words[1]);
        char *typed = words[1];
        if (directory != 0)
            words[1] = directory;
        status = run_scan((int16_t)count, words);
        words[1] = typed;
        mem_free(directory);
        console_flush();
        if (count < 2)  // the usage text of MS-DOS, and where more is told
            tell_line(help_pointer);
        if (image)
            image_finish();
        containers_finish();
    }
    console_flush();
    for (int i = 1; i < count; ++i)
        mem_free(words[i]);
    return status;
}
