// recognition_test.cpp: LHA, ARJ and ARC archives are read past a damaged
// first header, which makes their recognition looser than an intact
// archive's; no ordinary file may be taken for one. Every regular file of
// a few of the system's own directories (programs, libraries, compiled
// terminfo entries, images, texts) is looked at as the walk looks at it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <string>

#include "containers/container.h"
#include "containers/host/posix_source.h"

namespace {

// Files looked at at most: enough for every kind, a second or so.
enum { FILES = 20000 };

long examined;
std::string taken;

int look_at(const char *path, const struct stat *status, int type, struct FTW *)
{
    if (type != FTW_F || !S_ISREG(status->st_mode))
        return 0;
    if (examined == FILES)
        return 1;
    int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return 0;
    byte_source *source = host_source(descriptor, 1);
    uint8_t head[512];
    long got = source_read_at(source, 0, head, sizeof head);
    ++examined;
    if (got > 0 && container_plausible(head, (size_t)got, source_size(source))) {
        const container_format *format = container_recognise(source, head, (size_t)got);
        if (format == &lha_format || format == &arj_format || format == &arc_format)
            taken += std::string(format->name) + " " + path + "\n";
    }
    source_close(source);
    return 0;
}

TEST(Recognition, NoFileOfTheSystemIsTakenForAnLhaArjOrArcArchive)
{
    examined = 0;
    taken.clear();
    for (const char *root : {"/lib/terminfo", "/usr/share/terminfo", "/usr/bin", "/usr/sbin",
                             "/usr/share/pixmaps", "/usr/share/icons", "/usr/share/common-licenses",
                             "/etc", "/usr/lib"})
        nftw(root, look_at, 16, FTW_PHYS);
    if (examined < 100)
        GTEST_SKIP() << "fewer than 100 files in the system's directories";
    EXPECT_EQ(taken, "") << examined << " files looked at";
}

}  // namespace
