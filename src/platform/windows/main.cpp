// main.cpp (Windows): the options, then the paths to the scanner and its status to the shell.
//
// The words are the C runtime's splitting of the command line, as every
// Windows program gets them, converted to UTF-8 for the scanner. Options
// come before the paths, as on Linux (host/options.h); after them the words
// are paths, and the option word /DEL (host/scan.h).
#include <windows.h>

#include "../host/help.h"
#include "../host/interruption.h"
#include "../host/options.h"
#include "../host/report.h"
#include "../host/scan.h"
#include "../platform.h"
#include "win32.h"

// The help's pieces that are Windows' own; "/?" is what Windows users type first.
static const host_help windows_help = {
    "          brasquel [OPTION...] [--] CHEMIN... [/DEL]\n",
    "           .  C:\\JEUX  \"C:\\MES JEUX\"  c:  \\\\serveur\\partage  .\\--help\n"
    "           ou un seul fichier : C:\\JEUX\\PROG.COM (le rapport donne son\n"
    "           répertoire, « . » pour un nom seul, puis sa seule ligne)\n",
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
    "Aide : brasquel /? ou --help",
    "\\",
};

void tell_refusal(const char *word, const char *reason, const host_help *help)
{
    if (word != 0) {
        tell_message("", word, reason);
    } else {
        char line[160] = "brasquel: ";
        strncat(line, reason, sizeof line - strlen(line) - 1);
        tell_line(line);
    }
    tell_line(help->pointer);
}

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

// A word that names a file is probed alone: the walk starts at its
// directory, which delivers that one entry. The directory is the word up to
// its last separator ("." for a bare name), so that directory, separator
// and name give back the word typed ("c:." for "c:NOM", the current
// directory of the drive); at the root ("\NOM", "c:\NOM") the directory
// keeps its separator ("\", "c:\"), which the report then never doubles.
static const char *one_file_directory(const char *word, char *directory, size_t size)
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
    if (kept + 2 > size)
        return 0;
    memcpy(directory, word, kept);
    if (last == 0)
        directory[kept++] = '.';
    directory[kept] = '\0';
    search_only(word + (drive ? 2 : last));
    return directory;
}

const char *host_top(const char *word, char *directory, size_t size)
{
    const char *top = one_file_directory(word, directory, size);
    if (top == 0)
        top = word;
    size_t length = strlen(top);
    if (length > 0 && is_separator(top[length - 1]) && names_a_root(top, length - 1))
        console_root_word(top);
    return top;
}

void host_top_done(void) { console_root_word(0); }

// 1 when a word holds "*" or "?", which Windows' names cannot:
// wildcards, which the program does not take (the "?" of a "\\?\" path's
// prefix aside).
static int has_wildcards(const char *word)
{
    size_t start = strncmp(word, "\\\\?\\", 4) == 0 ? 4 : 0;
    return strpbrk(word + start, "*?") != 0;
}

const char *host_word_refused(const char *word)
{
    return has_wildcards(word) ? "les caractères génériques (* ?) ne sont pas pris en charge : "
                                 "tapez un répertoire, ou un seul fichier"
                               : 0;
}

int wmain(int argc, wchar_t **argv)
{
    console_start();
    interruption_start();
    report_names_are_utf16();
    char **words = (char **)mem_alloc(((size_t)argc + 1) * sizeof(char *));
    if (words == 0) {
        tell_message("ligne de commande", 0, "mémoire insuffisante");
        return 2;
    }
    static char program[] = "brasquel";
    words[0] = program;
    for (int i = 1; i < argc; ++i) {
        size_t units = wcslen(argv[i]);
        size_t size = units * 3 + 1;
        words[i] = (char *)mem_alloc(size);
        if (words[i] == 0 || wide_to_utf8(argv[i], units, words[i], size) == (size_t)-1) {
            tell_message("ligne de commande", 0, "mémoire insuffisante");
            return 2;
        }
    }
    words[argc] = 0;
    int first = 1;
    int status = read_host_options(argc, words, &first, &windows_help);
    if (status < 0)
        status = scan_words(argc, words, first, &windows_help);
    console_flush();
    for (int i = 1; i < argc; ++i)
        mem_free(words[i]);
    mem_free(words);
    return status;
}
