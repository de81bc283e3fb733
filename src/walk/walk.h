// walk.h: the recursive directory walk.
#ifndef BRASQUEL_WALK_H
#define BRASQUEL_WALK_H

#include "../platform/platform.h"

// One subdirectory found by a level's enumeration and not yet walked.
struct subdir_node {
    char name[NAME_SIZE];
    subdir_node *next;
};

// Walks `directory_path` and everything below it: header, files with their
// verdicts, then each subdirectory in the order found. The path is used as
// given; it must stay unchanged until the call returns.
void scan_directory(const char *directory_path);

#endif
