// leftover.cpp: a rewrite's file left beside an archive, known by its name.
#include "leftover.h"

#include <stdio.h>
#include <string.h>

namespace {

// 1 when `text` is one or more digits, a "-", then one or more digits.
int process_and_number(const char *text)
{
    const char *p = text;
    if (*p < '0' || *p > '9')
        return 0;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (*p++ != '-' || *p < '0' || *p > '9')
        return 0;
    while (*p >= '0' && *p <= '9')
        ++p;
    return *p == '\0';
}

// Where `mark` stands in `name` followed by a process and a number; null
// when it does not.
const char *marked(const char *name, const char *mark)
{
    size_t mark_length = strlen(mark);
    const char *found = 0;
    for (const char *at = strstr(name, mark); at != 0; at = strstr(at + 1, mark))
        found = at;
    return found != 0 && process_and_number(found + mark_length) ? found : 0;
}

}  // namespace

int leftover_of(const char *name, char *archive, size_t size)
{
    if (name[0] != '.')
        return NOT_LEFTOVER;
    int kind = LEFTOVER_COPY;
    const char *mark = marked(name, LEFTOVER_COPY_MARK);
    if (mark == 0) {
        kind = LEFTOVER_ASIDE;
        mark = marked(name, LEFTOVER_ASIDE_MARK);
    }
    if (mark == 0 || mark < name + 2 || size == 0)  // an archive of one letter at least
        return NOT_LEFTOVER;
    size_t length = (size_t)(mark - name - 1);
    if (length >= size)
        length = size - 1;
    memcpy(archive, name + 1, length);
    archive[length] = '\0';
    return kind;
}

const char *leftover_reason(int kind, const char *archive, int archive_exists, char *buffer,
                            size_t size)
{
    const char *form;
    if (kind == LEFTOVER_COPY)
        form = archive_exists
                   ? "copie laissée par une suppression interrompue dans « %s » : l'archive "
                     "n'a pas été modifiée, cette copie peut être supprimée"
                   : "copie laissée par une suppression interrompue dans « %s », qui n'est "
                     "plus à sa place : renommez « %s » l'ancienne archive mise de côté, "
                     "puis supprimez cette copie";
    else
        form = archive_exists
                   ? "ancienne archive « %s », mise de côté par une suppression interrompue : "
                     "« %s » est la nouvelle, celle-ci peut être supprimée"
                   : "ancienne archive « %s », mise de côté par une suppression interrompue : "
                     "renommez-la « %s » pour retrouver l'archive telle qu'elle était";
    snprintf(buffer, size, form, archive, archive);
    return buffer;
}
