// help.cpp: the help and the version of the host programs, in French like the report.
#include "help.h"

#include "../../run/run.h"
#include "../platform.h"

void print_version(void) { con_printf("brasquel " BRASQUEL_VERSION "\n"); }

void print_host_help(const host_help *help)
{
    // The platform's pieces are formats of their own, never values: a value
    // would be shown escaped on a terminal, line feeds and all.
    con_printf(
        "Syntaxe : brasquel CHEMIN [/DEL]\n");
    con_printf(help->syntax);
    con_printf(
        "Recherche les modules de test issus de Morvelan dans le répertoire\n"
        "CHEMIN et tous ses sous-répertoires ; un verdict par fichier. Plusieurs\n"
        "chemins (brasquel *.ZIP) sont parcourus l'un après l'autre, en un seul\n"
        "rapport avec un seul résumé.\n"
        "\n"
        "  CHEMIN   le répertoire de départ, tel qu'il est tapé :\n");
    con_printf(help->paths);
    con_printf(
        "  /DEL     après le premier chemin : propose la destruction de chaque\n"
        "           fichier détecté ; une touche par fichier, seules O et o\n"
        "           détruisent. Un second mot seul qui n'est ni /DEL ni un\n"
        "           chemin existant est une option non reconnue (code 2)\n"
        "\n");
    con_printf(
        "Options, avant le premier chemin :\n"
        "  --json   au lieu du rapport, un objet JSON par ligne (un par fichier,\n"
        "           un par conteneur), puis un résumé ; avec /DEL, la question\n"
        "           et la réponse restent sur le terminal\n"
        "  --sans-archives  ne regarde dans aucune archive ni image (ZIP, LHA,\n"
        "           ARJ, ARC, CD...) : chacune n'a que sa propre ligne\n"
        "  --limite-decompression=N  décompresse au plus N octets (suffixes K, M,\n"
        "           G, T) pour chaque fichier, avec les archives qu'il contient ;\n"
        "           4G par défaut, au-delà le reste est signalé non examiné\n"
        "  --detections-seules  seulement les fichiers contaminés et ce qui\n"
        "           n'a pas pu être lu, chacun avec son chemin entier, puis le\n"
        "           résumé (avec --json : seulement leurs objets et le résumé)\n"
        "  --sans-progression  pas de ligne d'avancement sur la sortie d'erreur\n"
        "           (elle s'affiche quand le rapport va dans un fichier ou un\n"
        "           tube et que la sortie d'erreur est un terminal)\n"
        "  --son    le son d'une détection même quand le rapport ne va pas sur\n"
        "           un terminal (sinon : seulement sur un terminal, sans --json)\n"
        "  --sans-son   aucun son\n"
        "  --       fin des options : brasquel -- --json parcourt --json\n");
    con_printf(help->options);
    con_printf(help->images);
    con_printf(help->examples);
    con_printf("Sans aucun mot : la syntaxe courte, celle de MS-DOS.");
    con_printf(help->notes);
    con_printf(
        "\n"
        "Code de retour :\n"
        "  0  tous les fichiers ont été examinés, aucun module de test trouvé\n"
        "  1  au moins un module de test trouvé (même si autre chose n'a pas\n"
        "     pu être examiné : 1 l'emporte sur 2)\n"
        "  2  syntaxe affichée, ou quelque chose n'a pas pu être examiné (un\n"
        "     fichier qui ne s'ouvre pas ou dont une lecture échoue, un\n"
        "     répertoire absent ou illisible, un chemin trop long, une mémoire\n"
        "     insuffisante) ; ou la ligne de commande est refusée (chemin vide,\n"
        "     option inconnue) ; ou la sortie standard a échoué, ce qui arrête\n"
        "     le programme aussitôt\n"
        "\n");
    con_printf(help->words);
    con_printf(help->manual);
}
