// main.cpp (POSIX): the host's options, then the paths to the scanner and its status to the shell.
//
// Options come before the paths, GNU style, and "--" ends them; after them
// the words are paths, and the option word /DEL (see host/scan.h).
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "../host/help.h"
#include "../host/interruption.h"
#include "../host/options.h"
#include "../host/report.h"
#include "../host/scan.h"
#include "../platform.h"
#include "posix.h"
#include "walk_scope.h"

// The help's pieces that are the Linux program's own.
static const host_help posix_help = {
    "          brasquel [OPTION...] [--] CHEMIN... [/DEL]\n",
    "           .  /home/moi/jeux  /media/disquette  ./--help\n"
    "           ou un seul fichier : jeux/PROG.COM (le rapport donne son\n"
    "           répertoire, « . » pour un nom seul, puis sa seule ligne)\n",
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
    "Aide : brasquel --help",
    "/",
};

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
    interruption_start();
    int first = 1;
    int status = read_host_options(argc, argv, &first, &posix_help);
    if (status >= 0) {
        console_flush();
        return status;
    }
    return scan_words(argc, argv, first, &posix_help);
}
