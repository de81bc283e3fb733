// scan.cpp: the paths of the command line walked one after the other, under one banner and summary.
#include "scan.h"

#include <string.h>

#include "../../containers/walk/host_walk.h"
#include "../../containers/walk/levels.h"
#include "../../run/run.h"
#include "../../walk/walk.h"
#include "../platform.h"
#include "options.h"
#include "report.h"

namespace {

// 1 when `word` names something to walk: a host path, or a path that runs
// through a host file (into an archive or a disk image: "jeux/A.ZIP\SOUS",
// "disque.img:2").
int names_a_path(const char *word)
{
    if (host_path_exists(word))
        return 1;
    size_t length = strlen(word);
    if (length >= FULL_PATH_SIZE)
        return 0;
    char host[FULL_PATH_SIZE];
    for (size_t end = 1; end < length; ++end) {
        if (word[end] != '/' && word[end] != '\\' && word[end] != ':')
            continue;
        memcpy(host, word, end);
        host[end] = '\0';
        if (host_regular_file(host))
            return 1;
    }
    return 0;
}

// One path, walked as it would be alone: containers and disk images claim
// the words that run into them, then a file is its directory's one entry.
void walk_path(char *path, char *removal_word)
{
    static char program[] = "brasquel";
    char *arguments[4] = {program, path, removal_word, 0};
    int count = removal_word != 0 ? 3 : 2;
    int inside = containers_start(count, arguments, !settings.containers_off);
    static char directory[PATH_BUFFER_SIZE];
    scan_directory(inside ? containers_top(path) : host_top(path, directory, sizeof directory));
    host_top_done();
    containers_finish();
    search_only(0);
}

}  // namespace

int scan_words(int count, char **words, int first, const host_help *help)
{
    char **typed = words + first;
    int left = count > first ? count - first : 0;
    if (left == 0 && settings.json) {
        tell_refusal(0, "chemin absent : rien à explorer", help);
        return 2;
    }
    if (left == 0) {
        const char *const usage[2] = {words[0], 0};
        int status = run_scan(1, usage);
        console_flush();
        tell_line(help->pointer);
        return status;
    }
    for (int i = 0; i < left; ++i) {
        const char *refused = typed[i][0] != '\0' && !is_removal_option(typed[i])
                                  ? host_word_refused(typed[i])
                                  : 0;
        if (refused != 0 && (i != 1 || left != 2 || names_a_path(typed[i]))) {
            tell_refusal(typed[i], refused, help);
            return 2;
        }
        if (typed[i][0] == '\0') {
            char reason[80] = "chemin vide : rien à explorer (tapez ";
            strcat(reason, help->root);
            strcat(reason, " pour la racine)");
            tell_refusal(0, reason, help);
            return 2;
        }
    }

    // The option word: /DEL after the first path, or the second of two
    // words when it names nothing (MS-DOS's place for an option).
    char *option = 0;
    int lone_option = left == 2 && !is_removal_option(typed[1]) && !names_a_path(typed[1]);
    if (lone_option)
        option = typed[1];
    for (int i = 1; i < left && !lone_option; ++i)
        if (is_removal_option(typed[i]))
            option = typed[i];

    report_start(option != 0 && is_removal_option(option));
    const char *const banner[3] = {words[0], typed[0], option};
    run_begin(3, banner);
    char *removal_word = removal_enabled ? option : 0;
    for (int i = 0; i < left; ++i)
        if (i == 0 || (!lone_option && !is_removal_option(typed[i])))
            walk_path(typed[i], removal_word);
    if (lone_option)
        run_incomplete = 1;  // that word may have been a path, never examined
    int status = run_end();
    report_finish(files_checked, files_contaminated, !run_incomplete);
    console_flush();
    return status;
}
