// command_line.cpp (POSIX): what the shared command line (host/options.cpp, host/scan.cpp)
// needs of this host: its refusals, and where the walk of a typed word starts.
#include <string.h>
#include <sys/stat.h>

#include "../host/options.h"
#include "../host/report.h"
#include "../host/scan.h"
#include "posix.h"

void tell_refusal(const char *word, const char *reason, const host_help *help)
{
    tell_text("brasquel: ", 10, 0);
    if (word != 0) {
        tell_text(word, strlen(word), 1);
        tell_text(" : ", 3, 0);
    }
    tell_text(reason, strlen(reason), 0);
    tell_line_end();
    tell_line(help->pointer);
}

// The root, walked as "" (an empty top path gives "/" to the search and
// "/NAME" to the joins below it) and shown as the word typed.
static const char root[1] = {'\0'};

static int only_separators(const char *word)
{
    return word[0] == '/' && word[strspn(word, "/")] == '\0';
}

// A word that names a regular file (and no disk image) is probed alone:
// the walk starts at its directory, which delivers that one entry. The
// directory is the word up to its last separator ("." for a bare name,
// the root for a name at the root), so that directory, separator and
// name give back the word typed.
const char *host_top(const char *word, char *directory, size_t size)
{
    if (only_separators(word)) {
        console_show_as(root, word);
        return root;
    }
    struct stat status;
    if (stat(word, &status) != 0 || !S_ISREG(status.st_mode))
        return word;
    const char *slash = strrchr(word, '/');
    size_t length = slash == 0 ? 0 : (size_t)(slash - word);
    if (length + 2 > size)
        return word;
    search_only(slash == 0 ? word : slash + 1);
    if (slash == 0) {
        memcpy(directory, ".", 2);
        return directory;
    }
    size_t kept = length == 0 ? 1 : length;  // "/NAME": the root's
    memcpy(directory, word, kept);
    directory[kept] = '\0';
    if (only_separators(directory)) {
        console_show_as(root, directory);
        return root;
    }
    return directory;
}


void host_top_done(void) { console_show_as(0, 0); }

// A POSIX name may hold any byte but "/" and zero: no word is refused.
const char *host_word_refused(const char *) { return 0; }
