// main.cpp (POSIX): the host's options, then the command line to the scanner and its status to the shell.
//
// Options come before the path, GNU style, and "--" ends them; after them
// the words are those of BRASQUEL.COM: the path, then the option word (/DEL).
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "../../containers/source.h"
#include "../../containers/walk/levels.h"
#include "../../run/run.h"
#include "../platform.h"
#include "../host/help.h"
#include "../host/options.h"
#include "../host/operations.h"
#include "../image/image.h"
#include "json.h"
#include "posix.h"
#include "walk_scope.h"

// The help's pieces that are the Linux program's own.
static const host_help posix_help = {
    "          brasquel [OPTION...] [--] CHEMIN [/DEL]\n",
    "           .  /home/moi/jeux  /media/disquette  ./--help\n"
    "           ou un seul fichier : jeux/PROG.COM (le rapport donne son\n"
    "           répertoire, « . » pour un nom seul, puis sa seule ligne)\n",
    "Options, avant le chemin :\n"
    "  --json   au lieu du rapport, un objet JSON par ligne et par fichier,\n"
    "           puis un résumé (voir man brasquel) ; avec /DEL, la question\n"
    "           et la réponse restent sur le terminal\n"
    "  --sans-archives  ne regarde dans aucune archive ni image (ZIP, LHA,\n"
    "           ARJ, ARC, CD...) : chacune n'a que sa propre ligne\n"
    "  --limite-decompression=N  décompresse au plus N octets (suffixes K, M,\n"
    "           G, T) pour chaque fichier, avec les archives qu'il contient ;\n"
    "           4G par défaut, au-delà le reste est signalé non examiné\n"
    "  --       fin des options : brasquel -- --json parcourt --json\n"
    "  --help, -h   cette aide\n"
    "  --version    la version\n"
    "\n",
    "Une image de disque FAT (disquette, disque dur) est parcourue comme\n"
    "un lecteur DOS, sans la monter, tapée ou rencontrée dans le parcours :\n"
    "  brasquel IMAGE[:N][\\RÉPERTOIRE] [/DEL]\n"
    "           N : la partition (1 à 4, lecteurs logiques à partir de 5)\n"
    "           d'une image de disque dur\n"
    "\n"
    "Une archive (ZIP, LHA, ARJ, ARC, 7z, tar, CAB, RAR) ou une image de CD\n"
    "rencontrée a sa ligne, puis est parcourue comme un répertoire ; ce qu'elle\n"
    "contient se nomme avec \\ : brasquel 'jeux/DOOM.ZIP\\DATA'\n"
    "\n",
    "Exemples : brasquel /media/disquette /DEL\n"
    "           brasquel .\n"
    "           brasquel jeux/PROG.COM /DEL\n"
    "           brasquel --json jeux > rapport.json\n"
    "           brasquel jeux.img /DEL\n"
    "           brasquel 'disque.img:2\\JEUX'\n",
    " Un chemin vide\n"
    "est refusé : la racine se parcourt par /. Les systèmes de fichiers du\n"
    "noyau (/proc, /sys ...) ne sont pas explorés.\n",
    "",
    "Manuel : man brasquel (dans les sources : man -l doc/brasquel.1)\n",
    0,
};

static void print_help(void) { print_host_help(&posix_help); }

static int json_wanted;
static int containers_off;

// The options, one line each: a word either sets its flag or answers the
// whole run by itself (the program then ends with 0, without a walk).
struct option_word {
    const char *word;
    int *flag;
    void (*answer)(void);
};

static const option_word option_words[] = {
    {"--help", 0, print_help},
    {"-h", 0, print_help},
    {"--version", 0, print_version},
    {"--json", &json_wanted, 0},
    {"--sans-archives", &containers_off, 0},
};

// The line under the usage text or a refusal, on the error stream.
static void point_to_help(void)
{
    static const char help_pointer[] = "Aide : brasquel --help";
    tell_text(help_pointer, sizeof help_pointer - 1, 0);
    tell_line_end();
}

// Refuses the command line: "brasquel: WORD : REASON" on the error stream,
// the line that points to the help under it, status 2.
static int refuse(const char *word, const char *reason)
{
    tell_text("brasquel: ", 10, 0);
    if (word != 0) {
        tell_text(word, strlen(word), 1);
        tell_text(" : ", 3, 0);
    }
    tell_text(reason, strlen(reason), 0);
    tell_line_end();
    point_to_help();
    return 2;
}

// Reads the options from argv[1] on; *first is the index of the first word
// that is not one. -1 to go on, else the status the program ends with.
static int read_options(int argc, char **argv, int *first)
{
    int index = 1;
    for (; index < argc; ++index) {
        const char *word = argv[index];
        if (strcmp(word, "--") == 0) {
            ++index;
            break;
        }
        if (strncmp(word, DECODE_LIMIT_WORD, sizeof DECODE_LIMIT_WORD - 1) == 0) {
            uint64_t bytes;
            if (read_byte_count(word + sizeof DECODE_LIMIT_WORD - 1, &bytes) != 0)
                return refuse(word, byte_count_refusal);
            decode_budget_set(bytes);
            continue;
        }
        const option_word *known = 0;
        for (const option_word &option : option_words)
            if (strcmp(word, option.word) == 0)
                known = &option;
        if (known == 0 && strncmp(word, "--", 2) == 0)
            return refuse(word, "option inconnue");
        if (known == 0)
            break;  // the path
        if (known->answer != 0) {
            known->answer();
            console_flush();
            return 0;
        }
        *known->flag = 1;
    }
    *first = index;
    return -1;
}

// A first word that names a regular file (and no disk image) is probed
// alone: the walk starts at its directory, which delivers that one entry.
// The directory is the word up to its last separator ("." for a bare name,
// "/" for a name at the root), so that directory, separator and name give
// back the word typed.
static const char *single_file_directory(const char *word, char *directory, size_t size)
{
    struct stat status;
    if (stat(word, &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    const char *slash = strrchr(word, '/');
    size_t length = slash == 0 ? 0 : (size_t)(slash - word);
    if (length + 2 > size)
        return 0;
    if (slash == 0)
        memcpy(directory, ".", 2);
    else if (length == 0)
        memcpy(directory, "/", 2);
    else {
        memcpy(directory, word, length);
        directory[length] = '\0';
    }
    search_only(slash == 0 ? word : slash + 1);
    return directory;
}

int main(int argc, char **argv)
{
    // Each level of the walk holds its directory open: allow as many as the
    // system lets this process have, for the deepest trees.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    console_start();
    int first = 1;
    int status = read_options(argc, argv, &first);
    if (status >= 0)
        return status;

    // The scanner's own words: the path and the option word; only those two
    // are ever read, the count says so much.
    int words = argc > first ? argc - first : 0;
    const char *path = words > 0 ? argv[first] : 0;
    if (path != 0 && path[0] == '\0')
        return refuse(0, "chemin vide : rien à explorer (tapez / pour la racine)");
    if (path == 0 && json_wanted)
        return refuse(0, "chemin absent : rien à explorer");
    char *scanner_words[4] = {argc > 0 ? argv[0] : 0, 0, 0, 0};
    if (words > 0)
        scanner_words[1] = argv[first];
    if (words > 1)
        scanner_words[2] = argv[first + 1];
    int16_t count = (int16_t)(1 + (words > 2 ? 2 : words));

    // Containers met in the walk are walked into, and a first word that runs
    // through one (a FAT image as a drive, an archive) is theirs. Without
    // them, a first word that names a FAT disk image still makes the image
    // the drive, for the whole run.
    int inside = containers_off ? 0 : containers_start(count, scanner_words);
    int image = containers_off ? image_start(count, scanner_words) : 0;
    if (image)
        choose_platform(&image_operations);
    static char directory[PATH_BUFFER_SIZE];
    if (!image && !inside && path != 0 &&
        single_file_directory(path, directory, sizeof directory))
        scanner_words[1] = directory;
    if (json_wanted)
        json_start();
    status = run_scan(count, scanner_words);
    if (json_wanted)
        json_finish(files_checked, files_contaminated, !run_incomplete);
    console_flush();
    if (count == 1)
        point_to_help();
    if (image)
        image_finish();
    containers_finish();
    return status;
}
