// run.cpp: banner, command line, option switch, usage text and summary.
#include "run.h"

#include "../platform/platform.h"
#include "../walk/walk.h"

int32_t files_checked;
int32_t files_contaminated;
uint8_t removal_enabled;
uint8_t run_incomplete;

static char upper_ascii(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

uint8_t is_removal_option(const char *word)
{
    static const char option[] = "/DEL";
    int i = 0;
    for (; option[i] != '\0'; ++i)
        if (upper_ascii(word[i]) != option[i])
            return 0;  // also ends a shorter word, at its zero
    return word[i] == '\0';
}

void print_usage(void)
{
    con_printf("\n\nSyntaxe : BRASQUEL [drive:]|[chemin] [/DEL]\n");
    con_printf(" drive: = nom du drive (A:, B:, C:, ...)\n");
    con_printf(" chemin = chemin des fichiers à vérifier\n");
    con_printf(" /DEL = le programme vous propose la suppression des fichiers contaminés\n\n");
    con_printf("Exemple : BRASQUEL a: /DEL\trecherche sur le drive A:\n");
    con_printf("          BRASQUEL c:chemin\trecherche dans un répertoire de C:\n");
    con_printf("          BRASQUEL c:\t\trecherche tous fichiers disque C:\n\n");
}

int run_begin(int16_t argument_count, const char *const *arguments)
{
    con_printf("\nBRASQUEL  V " BRASQUEL_VERSION "\n");
    con_printf("Programme de recherche des modules de test issus de Morvelan.");

    if (argument_count <= 1) {
        print_usage();
        return STATUS_INCOMPLETE;
    }

    const char *option = arguments[2];  // the null entry when absent
    if (option == 0) {
        con_printf("\n\nOption /DEL absente, suppression désactivée.");
    } else if (is_removal_option(option)) {
        removal_enabled = 1;
        con_printf("\n\nOption suppression activée.");
    } else {
        con_printf("\n\nOption %s non reconnue", option);
    }
    return -1;
}

int run_end(void)
{
    con_printf("\n\nNombre de fichiers contrôlés : %4d", files_checked);
    con_printf(" dont %4d fichier(s) contaminé(s)\n", files_contaminated);
    con_printf("\nFin de recherche.\n");

    if (files_contaminated > 0)
        return STATUS_DETECTED;
    return run_incomplete ? STATUS_INCOMPLETE : STATUS_CLEAN;
}

int run_scan(int16_t argument_count, const char *const *arguments)
{
    int status = run_begin(argument_count, arguments);
    if (status >= 0)
        return status;
    scan_directory(arguments[1]);
    return run_end();
}
