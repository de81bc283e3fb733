// main.cpp (POSIX): hands the command line to the scanner and its status to the shell.
#include <stdlib.h>
#include <sys/resource.h>

#include "../../run/run.h"
#include "../image/image.h"
#include "posix.h"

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
    // Only the first two words are ever read; the count says so much.
    int16_t count = (int16_t)(argc < 1 ? 1 : argc > 3 ? 3 : argc);
    // A first word that names a FAT disk image makes the image the drive.
    int image = image_start(count, argv);
    int status = run_scan(count, argv);
    console_flush();
    if (image)
        image_finish();
    return status;
}
