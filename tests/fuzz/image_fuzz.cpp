// image_fuzz.cpp: any bytes as a disk image named as the first word: the
// whole scan runs on them through the walk, then, on a copy of the bytes, a
// walk that offers every file it meets for removal and answers o (with an
// odd length the scan's own /DEL run instead, which removes the modules it
// finds). Nothing may fault, the scan without /DEL may change no byte, and
// the image file may never grow: a removal writes only inside the image's
// own structures.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include "containers/walk/levels.h"
#include "modules/modules.h"
#include "platform.h"
#include "posix/posix.h"
#include "run/run.h"
#include "run/text.h"

// The keyboard and the speaker of a run with no one there.
uint8_t read_key_echo(void) { return 'o'; }
void play_tone(uint16_t, uint16_t) {}
void restore_terminal(void) {}
int controlling_terminal(void) { return -1; }

namespace {

// The report goes nowhere, and with IMAGE_FUZZ_QUIET the scan's messages
// too (the fuzzer's own, written between runs, still show): only faults
// matter here.
int nowhere = -1;
int error_stream = -1;

void quiet(int on)
{
    if (nowhere < 0) {
        nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        error_stream = dup(STDERR_FILENO);
        dup2(nowhere, STDOUT_FILENO);
    }
    if (getenv("IMAGE_FUZZ_QUIET") != 0)
        dup2(on ? nowhere : error_stream, STDERR_FILENO);
}

// The bytes in a file of their own (a plain file, never a link: an image
// reached through a link is only read), and its path.
int image_of(const uint8_t *data, size_t size, char *path, size_t path_size)
{
    const char *directory = getenv("TMPDIR");
    snprintf(path, path_size, "%s/brasquel-image-fuzz-XXXXXX",
             directory != 0 && directory[0] != '\0' ? directory : "/tmp");
    int image = mkstemp(path);
    if (image < 0)
        abort();
    for (size_t done = 0; done < size;) {
        ssize_t put = write(image, data + done, size - done);
        if (put <= 0)
            abort();
        done += (size_t)put;
    }
    return image;
}

// Offers every file below `directory` for removal, as the scan would offer
// a module: the removal's own operations on whatever entry the walk meets.
void remove_everything(const char *directory, int depth)
{
    enum { SUBDIRECTORIES = 16 };
    char pattern[PATH_BUFFER_SIZE];
    char below[SUBDIRECTORIES][NAME_SIZE];
    int count = 0;
    search_record record;
    search_record *saved = get_dta();
    set_dta(&record);
    if (join_path(pattern, path_buffer_limit(directory), directory, "*.*")) {
        for (int result = find_first(pattern, 0x16); result == FIND_OK; result = find_next()) {
            if ((record.attribute & ATTR_DIRECTORY) == 0) {
                if (join_path(full_path, full_path_limit(directory), directory, record.name))
                    offer_removal(full_path, record.name);
            } else if (record.name[0] != '.' && count < SUBDIRECTORIES) {
                memcpy(below[count++], record.name, NAME_SIZE);
            }
        }
    }
    for (int i = 0; i < count && depth < 8; ++i)
        if (join_path(pattern, path_buffer_limit(directory), directory, below[i]))
            remove_everything(pattern, depth + 1);
    set_dta(saved);
}

// One run on a fresh memory file holding `data`: the scan, or the walk
// that removes everything. Returns the file's bytes after it when `after`
// is given room.
void one_run(const uint8_t *data, size_t size, int scan, int removing, uint8_t *after)
{
    char path[PATH_BUFFER_SIZE];
    int image = image_of(data, size, path, sizeof path);
    char program[] = "brasquel", option[] = "/DEL";
    char *words[] = {program, path, removing ? option : 0, 0};
    int16_t count = removing ? 3 : 2;
    files_checked = files_contaminated = 0;
    removal_enabled = run_incomplete = 0;
    quiet(1);
    if (containers_start(count, words, 1)) {
        if (scan)
            run_scan(count, words);
        else
            remove_everything(path, 0);
        console_flush();
    }
    containers_finish();
    quiet(0);
    struct stat status;
    if (fstat(image, &status) != 0 || (size_t)status.st_size != size)
        abort();  // written beyond the image's end
    if (after != 0 && pread(image, after, size, 0) != (ssize_t)size)
        abort();
    close(image);
    unlink(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t *after = (uint8_t *)malloc(size + 1);
    if (after == 0)
        return 0;
    one_run(data, size, 1, 0, after);
    if (memcmp(after, data, size) != 0)
        abort();  // written without /DEL
    free(after);
    one_run(data, size, size % 2, 1, 0);
    return 0;
}
