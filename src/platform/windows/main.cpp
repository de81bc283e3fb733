// main.cpp (Windows): hands the command line to the scanner and its status to the shell.
//
// The words are the C runtime's splitting of the command line, as every
// Windows program gets them, converted to UTF-8 for the scanner.
#include <windows.h>

#include "../../containers/walk/levels.h"
#include "../../run/run.h"
#include "../host/help.h"
#include "../host/interruption.h"
#include "../platform.h"
#include "win32.h"

// The help's pieces that are Windows' own; "/?" is what Windows users type first.
static const host_help windows_help = {
    "          brasquel [--sans-archives] CHEMIN [/DEL]\n",
    "           .  C:\\JEUX  \"C:\\MES JEUX\"  c:  \\\\serveur\\partage  .\\--help\n"
    "           ou un seul fichier : C:\\JEUX\\PROG.COM (le rapport donne son\n"
    "           répertoire, « . » pour un nom seul, puis sa seule ligne)\n",
    "Option, avant le chemin :\n"
    "  --sans-archives  ne regarde dans aucune archive ni image (ZIP, LHA,\n"
    "           ARJ, ARC, CD...) : chacune n'a que sa propre ligne\n"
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
    " Un chemin vide est refusé :\nla racine se parcourt par \\. Les caractères génériques (* ?) ne sont\n"
    "pas acceptés : tapez un répertoire, ou un seul fichier.\n",
    "  brasquel /?, --help, -h   cette aide\n"
    "  brasquel --version        la version\n",
    "Notice : LISEZMOI.TXT, livré avec brasquel.exe\n",
    "/?",
};

static const char help_pointer[] = "Aide : brasquel /? ou --help";

// 1 for "\\" and "/", the two separators Win32 takes.
static int is_separator(char c) { return c == '\\' || c == '/'; }

// 1 when the first `length` bytes of `word` are the root of a drive or a
// share, without its separator: "" (the current drive's), "c:", "\\?\c:",
// "\\serveur\partage", "\\?\UNC\serveur\partage".
static int names_a_root(const char *word, size_t length)
{
    if (length == 0)
        return 1;
    size_t at = 0;
    int long_form = length >= 4 && is_separator(word[0]) && is_separator(word[1]) &&
                    word[2] == '?' && is_separator(word[3]);
    if (long_form && length >= 8 && strncmp(word + 4, "UNC", 3) == 0 && is_separator(word[7]))
        at = 8;  // \\?\UNC\serveur\partage
    else if (long_form)
        at = 4;  // \\?\c:
    else if (length >= 2 && is_separator(word[0]) && is_separator(word[1]))
        at = 2;  // \\serveur\partage
    if (at != 8 && at != 2) {
        char letter = word[at];
        return length - at == 2 && word[at + 1] == ':' &&
               ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'));
    }
    // A share: two names after the leading separators, neither empty.
    size_t names = 0;
    for (size_t i = at; i < length;) {
        size_t start = i;
        while (i < length && !is_separator(word[i]))
            ++i;
        if (i == start)
            return 0;
        ++names;
        if (i < length)
            ++i;
    }
    return names == 2;
}

// A first word that names a file is probed alone: the walk starts at its
// directory, which delivers that one entry. The directory is the word up to
// its last separator ("." for a bare name), so that directory, separator
// and name give back the word typed ("c:." for "c:NOM", the current
// directory of the drive); at the root ("\NOM", "c:\NOM") the directory
// keeps its separator ("\", "c:\"), which the report then never doubles.
static char *single_file_directory(char *word)
{
    size_t length = strlen(word);
    if (length == 0 || !names_regular_file(word))
        return 0;
    size_t last = length;
    while (last > 0 && !is_separator(word[last - 1]))
        --last;
    if (last == length)
        return 0;
    int drive = last == 0 && length > 2 && word[1] == ':';
    int root = last > 0 && names_a_root(word, last - 1);
    size_t kept = root ? last : last > 0 ? last - 1 : drive ? 2 : 0;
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

// 1 when the first word holds "*" or "?", which Windows' names cannot:
// wildcards, which the program does not take (the "?" of a "\\?\" path's
// prefix aside).
static int has_wildcards(const char *word)
{
    size_t start = strncmp(word, "\\\\?\\", 4) == 0 ? 4 : 0;
    return strpbrk(word + start, "*?") != 0;
}

int wmain(int argc, wchar_t **argv)
{
    console_start();
    interruption_start();
    // The one option comes before the path, as on Linux; a directory of
    // that name is reached as .\--sans-archives.
    int first = 1;
    int containers_off = 0;
    for (; first < argc && wcscmp(argv[first], L"--sans-archives") == 0; ++first)
        containers_off = 1;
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
    } else if (count >= 2 && has_wildcards(words[1])) {
        tell_message("", words[1],
                     "les caractères génériques (* ?) ne sont pas pris en charge : tapez un "
                     "répertoire, ou un seul fichier");
        tell_line(help_pointer);
        status = 2;
    } else {
        // Archives, CD images and disk images met in the walk are walked
        // into, and so is a first word that names a disk image or runs
        // through a container to a directory inside. Without them, a first
        // word that names a FAT disk image is still walked as the drive.
        char *directory = 0;
        int inside = containers_start(count, words, !containers_off);
        if (!inside && count >= 2)
            directory = single_file_directory(words[1]);
        char *typed = words[1];
        if (directory != 0)
            words[1] = directory;
        size_t top_length = count >= 2 ? strlen(words[1]) : 0;
        if (top_length > 0 && is_separator(words[1][top_length - 1]) &&
            names_a_root(words[1], top_length - 1))
            console_root_word(words[1]);
        status = run_scan((int16_t)count, words);
        words[1] = typed;
        mem_free(directory);
        console_flush();
        if (count < 2)  // the usage text of MS-DOS, and where more is told
            tell_line(help_pointer);
        containers_finish();
    }
    console_flush();
    for (int i = 1; i < count; ++i)
        mem_free(words[i]);
    return status;
}
