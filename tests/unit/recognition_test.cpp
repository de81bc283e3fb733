// recognition_test.cpp: LHA, ARJ and ARC archives are read past a damaged
// first header, which makes their recognition looser than an intact
// archive's; no ordinary file may be taken for one. Every regular file of
// a few of the system's own directories (programs, libraries, compiled
// terminfo entries, images, texts) is looked at as the walk looks at it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <string.h>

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

// The table by first byte that container_plausible consults answers as
// asking every format and layout does: each format's and layout's own
// signature, and heads of every other kind, behind each of the 256 first
// bytes, at every length the probe may have read and sizes around each
// format's least.
TEST(Recognition, PlausibilityByFirstByteAgreesWithEveryFormat)
{
    struct signature { const char *bytes; size_t length; };
#define SIGNATURE(text) {text, sizeof text - 1}
    static const signature signatures[] = {
        SIGNATURE("PK\3\4"),
        SIGNATURE("PK\5\6"),
        SIGNATURE("PK\7\x08"),
        SIGNATURE("PK00"),
        SIGNATURE("\x1a\x08"),
        SIGNATURE("\x60\xea"),
        SIGNATURE("MZ\x20\1\2\0"),
        SIGNATURE("MSCF\0\0\0\0"),
        SIGNATURE("Rar!\x1a\x07\0"),
        SIGNATURE("Rar!\x1a\x07\1\0"),
        SIGNATURE("7z\xbc\xaf\x27\x1c"),
        SIGNATURE("\x1f\x8b\x08"),
        SIGNATURE("BZh9"),
        SIGNATURE("\xfd" "7zXZ\0"),
        SIGNATURE("LZIP"),
        SIGNATURE("\x28\xb5\x2f\xfd"),
        SIGNATURE("\x1f\x9d"),
        SIGNATURE("\xeb\x3c\x90MSDOS5.0\0\2\1\1\0\2\xe0\0\x40\x0b\xf0"),
        SIGNATURE("\xe9"),
        SIGNATURE("\xfa"),
        SIGNATURE("\x33\xc0"),
        SIGNATURE("\x31\xc0"),
        SIGNATURE("ER"),
        SIGNATURE("SZDD\x88\xf0\x27\x33"),
        SIGNATURE("SZ \x88\xf0\x27\x33\xd1"),
        SIGNATURE("KWAJ\x88\xf0\x27\xd1"),
        SIGNATURE("ZOO 2.10 Archive.\x1a\0\0\xdc\xa7\xc4\xfd"),
        SIGNATURE("\x13\x5d\x65\x8c"),
        SIGNATURE("\0           \0\0\1\0"),
        SIGNATURE("\x76\xff" "A.TXT\0"),
        SIGNATURE("\x76\xfe" "A.TXT\0"),
        SIGNATURE("\x76\xfd" "A.TXT\0"),
        SIGNATURE("MComprHD"),
        SIGNATURE("HXCPICFE"),
        SIGNATURE("HXCHFEV3"),
        SIGNATURE("86BF"),
        SIGNATURE("SCP"),
        SIGNATURE("CAPS"),
        SIGNATURE("\0\0\0\0\0\0\0**ACE**"),
        SIGNATURE("HA\1\0"),
        SIGNATURE("RE~^"),
        SIGNATURE("UC2\x1a"),
        SIGNATURE("HLSQZ1"),
        SIGNATURE("\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\0"),
        SIGNATURE("IMD "),
        SIGNATURE("TD\0"),
        SIGNATURE("td\0"),
        SIGNATURE("CQ\x14"),
        SIGNATURE("vhdxfile"),
        SIGNATURE("KDMV"),
        SIGNATURE("COWD"),
        SIGNATURE("# Disk DescriptorFile"),
        SIGNATURE("QFI\xfb\0\0\0\1"),
        SIGNATURE("QFI\xfb\0\0\0\2"),
        SIGNATURE("QFI\xfb\0\0\0\3"),
        SIGNATURE("<<< "),
        SIGNATURE("conectix"),
        SIGNATURE("\0\0-lh5-"),
        SIGNATURE("\0\0-lz4-"),
        SIGNATURE("\0\0-pm0-"),
        SIGNATURE("README.TXT"),
        SIGNATURE("\1\1\1\1\1\1\1\1"),
    };
#undef SIGNATURE
    static const uint64_t sizes[] = {SIZE_NOT_KNOWN, 0, 22, 100, 512, 513, 2336 * 20,
                                     2352 * 2, 65536, 1u << 20, 1474560};
    // Each format's shortest head and the probe's whole one.
    static const size_t lengths[] = {0, 1, 2, 3, 4, 6, 7, 8, 12, 16, 22, 24, 31, 32};
    uint32_t seed = 1;
    long disagreements = 0, plausible = 0;
    for (size_t s = 0; s <= sizeof signatures / sizeof signatures[0]; ++s) {
        for (int tail = 0; tail < 4; ++tail) {
            uint8_t head[32];
            for (uint8_t &byte : head) {
                seed = seed * 1103515245u + 12345u;
                byte = tail == 0 ? 0 : tail == 1 ? ' ' : tail == 2 ? 0xFF : (uint8_t)(seed >> 16);
            }
            // The last round: no signature, the tail alone.
            if (s < sizeof signatures / sizeof signatures[0]) {
                memcpy(head, signatures[s].bytes, signatures[s].length);
            }
            for (int first = -1; first < 256; ++first) {
                uint8_t varied[32];
                memcpy(varied, head, sizeof varied);
                if (first >= 0)
                    varied[0] = (uint8_t)first;
                for (size_t length : lengths)
                    for (uint64_t size : sizes) {
                        int each = container_plausible_each(varied, length, size);
                        plausible += each;
                        if (container_plausible(varied, length, size) != each && ++disagreements <= 5)
                            ADD_FAILURE() << "signature " << s << ", tail " << tail << ", first byte "
                                          << first << ", " << length << " bytes, size " << size;
                    }
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(plausible, 0);
}

}  // namespace
