// levels.h: the host program's walk served level by level: a directory of
// the host through the host's operations, a level inside a container (an
// archive, a disc image or a disk image met in the walk) through the
// container. levels.cpp defines platform.h's functions for the whole run.
//
// A file that turns out to be a container keeps its own line and verdict;
// find_next then delivers its name once more, as a directory, so that the
// walk queues it with the directory's subdirectories and walks it in their
// order. As for any directory, one whose name begins with a full stop is
// not walked. Inside a container "\" joins the names, and the operator may
// type a path that runs through containers ("jeux/DOOM.ZIP\DATA", "/" also
// accepted inside), or name a FAT disk image, which is then walked from its
// root as a DOS drive ("disque.img", "disque.img:2\JEUX").
#ifndef BRASQUEL_LEVELS_H
#define BRASQUEL_LEVELS_H

// Looks at the command line before the run: 1 when the first word names a
// FAT disk image (a whole image, a partition of it, a directory in it) or
// runs through a container to a directory or member inside it, so that the
// word is walked as that directory rather than as a file; else 0. With
// `walk_containers` 0 (--sans-archives) no container met in the walk is
// walked into, and of the first words only those that name a disk image
// are.
int containers_start(int argument_count, char **arguments, int walk_containers);

// What the walk starts from for the first word `word` that containers_start
// took: the word itself, or, when it names a file member of a container
// ("jeux/DOOM.ZIP\\SETUP.COM"), the word up to that member's name, whose
// level delivers that one member (a file typed alone, as on the host).
const char *containers_top(const char *word);

// Releases what the run left open.
void containers_finish(void);

#endif
