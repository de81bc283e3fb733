// vdisk_test.cpp: the virtual disks' layouts (VHD, VHDX, VMDK, qcow, qcow2,
// VDI) on images that qemu-img and tests/e2e/vdisks.py write at test time
// from one raw disk: every guest byte read against that disk, a removal's
// writes found where qemu-img reads them, refused writes that leave the
// file as it was, parents and extents opened beside the disk, and hostile
// tables that end in a refusal rather than a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libqcow.h>
#include <libvhdi.h>

#include <random>
#include <string>
#include <vector>

#include "containers/container.h"
#include "containers/disk.h"
#include "containers/host/posix_source.h"

namespace {

typedef std::vector<uint8_t> bytes;

const uint64_t MIB = 1 << 20;
const uint64_t DISK = 8 * MIB;

std::string shell_word(const std::string &word) { return "'" + word + "'"; }

// Runs a shell command, its output dropped; 1 when it succeeded.
int run(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bytes contents(const std::string &path)
{
    bytes out;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return out;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    fclose(file);
    return out;
}

void store(const std::string &path, const bytes &data)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    fclose(file);
}

// Patches `data` into the file at `offset`.
void patch(const std::string &path, uint64_t offset, const bytes &data)
{
    int descriptor = open(path.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(pwrite(descriptor, data.data(), data.size(), (off_t)offset), (ssize_t)data.size());
    close(descriptor);
}

bytes be32(uint32_t value)
{
    return {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
}

bytes le32(uint32_t value)
{
    return {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

bytes be64(uint64_t value)
{
    bytes high = be32((uint32_t)(value >> 32)), low = be32((uint32_t)value);
    high.insert(high.end(), low.begin(), low.end());
    return high;
}

// The raw disk every image is made from: 8 MiB whose mebibytes 1, 4 and 5
// and the second half of 3 are zeros (blocks and clusters that the sparse
// formats leave unallocated), the rest pseudo-random bytes of a small
// alphabet (clusters that compress); its first sector, an empty boot
// record's code, zeros too, as a partitioning tool leaves it.
bytes raw_disk()
{
    bytes disk(DISK, 0);
    std::mt19937 random(25);
    for (uint64_t mib : {0, 2, 3, 6, 7}) {
        uint64_t length = mib == 3 ? MIB / 2 : MIB;
        for (uint64_t i = mib == 0 ? 512 : 0; i < length; ++i)
            disk[mib * MIB + i] = (uint8_t)(random() % 16 * 17);
    }
    return disk;
}

// A directory of the test's own, removed with everything in it.
struct Scratch {
    std::string path;
    Scratch()
    {
        char name[] = "/tmp/brasquel-vdisk-XXXXXX";
        path = mkdtemp(name);
    }
    ~Scratch() { run("rm -rf " + shell_word(path)); }
    std::string at(const std::string &name) const { return path + "/" + name; }
};

// A source that only reads another (and owns it): a member of an archive,
// a file a host hands out read-only.
long view_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    return source_read_at((byte_source *)state, offset, buffer, length);
}
void view_close(void *state) { source_close((byte_source *)state); }
const byte_source_type view_type = {view_read, view_close, 0, 0, 0, 0};

byte_source *read_only(byte_source *source)
{
    return source ? source_new(&view_type, source, source_size(source)) : nullptr;
}

// The files beside a disk: those of one directory, as the walk hands them
// out: read-only, but for those asked for writing (a disk's own extents)
// where `writing` allows it.
struct Beside {
    std::string directory;
    int writable;
    disk_neighbours table;
    int opened = 0;           // every neighbour opened
    int opened_writable = 0;  // those asked for writing

    Beside(const std::string &where, int writing = 0) : directory(where), writable(writing)
    {
        table = {open_file, this, open_writable_file};
        disk_set_neighbours(&table);
    }
    ~Beside() { disk_set_neighbours(nullptr); }

    static byte_source *open_as(Beside *beside, const char *name, size_t length, int writing,
                                const char **reason)
    {
        std::string path = beside->directory + "/" + std::string(name, length);
        byte_source *source = host_source_open_mode(AT_FDCWD, path.c_str(), 1, writing);
        if (!writing)
            source = read_only(source);
        if (source == nullptr)
            *reason = "fichier introuvable à côté de l'image";
        else
            ++beside->opened;
        return source;
    }
    static byte_source *open_file(void *state, const char *name, size_t length,
                                  const char **reason)
    {
        return open_as((Beside *)state, name, length, 0, reason);
    }
    static byte_source *open_writable_file(void *state, const char *name, size_t length,
                                           const char **reason)
    {
        Beside *beside = (Beside *)state;
        ++beside->opened_writable;
        return open_as(beside, name, length, beside->writable, reason);
    }
};

// A disk image opened as its layout finds it: the guest disk's source.
struct Opened {
    const disk_layout *layout = nullptr;
    byte_source *disk = nullptr;
    const char *reason = "";

    Opened(const std::string &path, int writable = 0)
    {
        byte_source *file = host_source_open_mode(AT_FDCWD, path.c_str(), 1, writable);
        if (!writable)
            file = read_only(file);
        if (file == nullptr) {
            reason = "fichier introuvable";
            return;
        }
        uint8_t head[32];
        long got = source_read_at(file, 0, head, sizeof head);
        layout = got > 0 ? disk_recognise(file, head, (size_t)got) : nullptr;
        if (layout == nullptr) {
            source_close(file);
            reason = "pas une image de disque";
            return;
        }
        disk = layout->open(file, &reason);
    }
    ~Opened() { source_close(disk); }

    // Every guest byte, read in pieces of an odd length.
    bytes all()
    {
        bytes out(source_size(disk));
        for (uint64_t at = 0; at < out.size();) {
            size_t piece = (size_t)std::min<uint64_t>(100003, out.size() - at);
            long got = source_read_at(disk, at, out.data() + at, piece);
            if (got <= 0)
                return bytes();
            at += (uint64_t)got;
        }
        return out;
    }
};

// Each format as qemu-img writes it, the layout's name, and whether its
// files are written in place at all.
struct Format {
    const char *kind;     // as tests/e2e/vdisks.py names it
    const char *options;  // qemu-img convert's -O and -o words
    const char *layout;
};

const Format formats[] = {
    {"vhd-fixed", "-O vpc -o subformat=fixed,force_size=on", "VHD"},
    {"vhd-dynamic", "-O vpc -o subformat=dynamic,force_size=on", "VHD"},
    {"vhdx", "-O vhdx -o block_size=1M", "VHDX"},
    {"vmdk-sparse", "-O vmdk -o subformat=monolithicSparse", "VMDK"},
    {"vmdk-stream", "-O vmdk -o subformat=streamOptimized", "VMDK"},
    {"vmdk-flat", "-O vmdk -o subformat=monolithicFlat", "VMDK"},
    {"vmdk-split", "-O vmdk -o subformat=twoGbMaxExtentSparse", "VMDK"},
    {"qcow", "-O qcow", "qcow"},
    {"qcow2", "-O qcow2", "qcow2"},
    {"qcow2-compressed", "-O qcow2 -c", "qcow2"},
    {"vdi", "-O vdi", "VDI"},
};

const Format &format(const std::string &kind)
{
    for (const Format &f : formats)
        if (kind == f.kind)
            return f;
    abort();
}

// The raw disk in `scratch` and `kind` made from it, as disk.img there.
std::string make_image(const Scratch &scratch, const std::string &kind)
{
    std::string raw = scratch.at("raw.img"), image = scratch.at("disk.img");
    if (access(raw.c_str(), F_OK) != 0)
        store(raw, raw_disk());
    EXPECT_TRUE(run("qemu-img convert -f raw " + std::string(format(kind).options) + " " +
                    shell_word(raw) + " " + shell_word(image)));
    return image;
}

// What qemu-img reads of the guest disk of `image`.
bytes qemu_reads(const Scratch &scratch, const std::string &image, const char *as)
{
    std::string out = scratch.at("qemu.raw");
    EXPECT_TRUE(run(std::string("qemu-img convert -f ") + as + " -O raw " + shell_word(image) + " " +
                    shell_word(out)));
    bytes read = contents(out);
    unlink(out.c_str());
    return read;
}

const char *qemu_name(const std::string &kind)
{
    return kind.rfind("vhd-", 0) == 0 ? "vpc"
           : kind == "vhdx"          ? "vhdx"
           : kind.rfind("vmdk", 0) == 0 ? "vmdk"
           : kind == "qcow"          ? "qcow"
           : kind == "vdi"           ? "vdi"
                                     : "qcow2";
}

// What libvhdi reads of the VHD at `path`: the reference for the disks it
// reads right (fixed ones, and dynamic ones whose bitmaps are whole bytes).
bytes libvhdi_reads(const std::string &path)
{
    libvhdi_file_t *file = nullptr;
    bytes out;
    if (libvhdi_file_initialize(&file, nullptr) != 1)
        return out;
    uint64_t size = 0;
    if (libvhdi_file_open(file, path.c_str(), LIBVHDI_OPEN_READ, nullptr) == 1 &&
        libvhdi_file_get_media_size(file, &size, nullptr) == 1) {
        out.resize(size);
        if (libvhdi_file_read_buffer_at_offset(file, out.data(), out.size(), 0, nullptr) !=
            (ssize_t)size)
            out.clear();
        libvhdi_file_close(file, nullptr);
    }
    libvhdi_file_free(&file, nullptr);
    return out;
}

// What libqcow reads of the qcow image at `path`, a cluster at a time:
// the reference for images without a backing file or clusters of zeros.
bytes libqcow_reads(const std::string &path)
{
    libqcow_file_t *file = nullptr;
    bytes out;
    if (libqcow_file_initialize(&file, nullptr) != 1)
        return out;
    uint64_t size = 0;
    if (libqcow_file_open(file, path.c_str(), LIBQCOW_OPEN_READ, nullptr) == 1 &&
        libqcow_file_get_media_size(file, &size, nullptr) == 1) {
        out.resize(size);
        for (uint64_t at = 0; at < size; at += 65536) {
            size_t piece = (size_t)std::min<uint64_t>(65536, size - at);
            if (libqcow_file_read_buffer_at_offset(file, out.data() + at, piece, (off64_t)at,
                                                   nullptr) != (ssize_t)piece) {
                out.clear();
                break;
            }
        }
        libqcow_file_close(file, nullptr);
    }
    libqcow_file_free(&file, nullptr);
    return out;
}

TEST(VirtualDisk, EveryFormatReadsTheRawDiskItWasMadeFrom)
{
    bytes raw = raw_disk();
    for (const Format &f : formats) {
        Scratch scratch;
        std::string image = make_image(scratch, f.kind);
        Beside beside(scratch.path);
        Opened opened(image);
        ASSERT_NE(opened.layout, nullptr) << f.kind;
        EXPECT_STREQ(opened.layout->name, f.layout) << f.kind;
        ASSERT_NE(opened.disk, nullptr) << f.kind << ": " << opened.reason;
        EXPECT_TRUE(opened.all() == raw) << f.kind;
    }
}

// A removal's writes, each inside the data the raw disk holds: across a
// sector, across a 64 KiB cluster's end, the last bytes of the disk.
struct Write {
    uint64_t offset;
    size_t length;
};
const Write writes[] = {{5, 2048}, {2 * MIB + 65536 - 10, 20}, {3 * MIB + 300, 512},
                        {DISK - 1000, 1000}};

TEST(VirtualDisk, WritesLandWhereQemuReadsThemAndTheImageStaysSound)
{
    for (const char *kind : {"vhd-fixed", "vhd-dynamic", "vhdx", "vmdk-sparse", "vmdk-flat",
                             "vmdk-split", "qcow", "qcow2", "vdi"}) {
        Scratch scratch;
        std::string image = make_image(scratch, kind);
        bytes expected = raw_disk();
        uint64_t file_size = contents(image).size();
        {
            Beside beside(scratch.path, 1);
            Opened opened(image, 1);
            ASSERT_NE(opened.disk, nullptr) << kind << ": " << opened.reason;
            uint8_t value = 0xA0;
            for (const Write &w : writes) {
                bytes data(w.length, ++value);
                const char *reason = "";
                EXPECT_EQ(source_check_write(opened.disk, w.offset, w.length, &reason), 0)
                    << kind << " at " << w.offset << ": " << reason;
                EXPECT_EQ(source_write_exactly(opened.disk, w.offset, data.data(), w.length), 0)
                    << kind << " at " << w.offset;
                std::copy(data.begin(), data.end(), expected.begin() + (long)w.offset);
            }
            EXPECT_EQ(source_sync(opened.disk), 0) << kind;
            // Read again through the format's reader, as a removal reads
            // the directory it has just written.
            EXPECT_TRUE(opened.all() == expected) << kind;
        }
        EXPECT_EQ(contents(image).size(), file_size) << kind;
        EXPECT_TRUE(qemu_reads(scratch, image, qemu_name(kind)) == expected) << kind;
        if (strncmp(kind, "vhd-", 4) == 0) {
            EXPECT_TRUE(libvhdi_reads(image) == expected) << kind;
        }
        if (strcmp(kind, "qcow") == 0 || strcmp(kind, "qcow2") == 0) {
            EXPECT_TRUE(libqcow_reads(image) == expected) << kind;
        }
        if (strcmp(qemu_name(kind), "vpc") != 0 && strcmp(kind, "qcow") != 0) {
            EXPECT_TRUE(run("qemu-img check -f " + std::string(qemu_name(kind)) + " " +
                            shell_word(image)))
                << kind;
        }
    }
}

// A write refused and why: nothing of the file changes, the part of the
// range that could be written included.
struct Refusal {
    const char *kind;
    uint64_t offset;
    size_t length;
    const char *reason;
};
const Refusal refusals[] = {
    {"vhd-dynamic", 4 * MIB + 100, 16, "bloc non alloué"},
    {"vhd-dynamic", 4 * MIB - 8, 16, "bloc non alloué"},  // its first half allocated
    {"vhdx", MIB + 10, 16, "bloc non alloué"},
    {"vmdk-sparse", MIB + 10, 16, "bloc non alloué"},
    {"vmdk-stream", 100, 16, "cluster compressé"},
    {"vmdk-split", 4 * MIB, 512, "bloc non alloué"},
    {"qcow", 4 * MIB, 512, "cluster non alloué"},
    {"qcow2", MIB - 8, 16, "cluster non alloué"},
    {"qcow2-compressed", 100, 16, "cluster compressé"},
    {"vdi", 5 * MIB + 1, 16, "bloc non alloué"},
};

TEST(VirtualDisk, RefusedWritesLeaveEveryFileAsItWas)
{
    for (const Refusal &r : refusals) {
        Scratch scratch;
        std::string image = make_image(scratch, r.kind);
        bytes before = contents(image);
        {
            Beside beside(scratch.path, 1);
            Opened opened(image, 1);
            ASSERT_NE(opened.disk, nullptr) << r.kind << ": " << opened.reason;
            const char *reason = "";
            EXPECT_EQ(source_check_write(opened.disk, r.offset, r.length, &reason), -1) << r.kind;
            EXPECT_STREQ(reason, r.reason) << r.kind << " at " << r.offset;
            bytes data(r.length, 0x5A);
            EXPECT_EQ(source_write_exactly(opened.disk, r.offset, data.data(), r.length), -1)
                << r.kind;
        }
        EXPECT_TRUE(contents(image) == before) << r.kind << " at " << r.offset;
    }
}

TEST(VirtualDisk, AFileOpenedReadOnlyOrInsideAnArchiveTakesNoWrite)
{
    Scratch scratch;
    std::string image = make_image(scratch, "vmdk-flat");
    Beside beside(scratch.path, 0);  // the flat extent read-only
    {
        Opened opened(image, 1);
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        const char *reason = "";
        EXPECT_EQ(source_check_write(opened.disk, 100, 16, &reason), -1);
        EXPECT_STREQ(reason, "extent VMDK protégé en écriture");
    }
    Opened opened(make_image(scratch, "qcow2"), 0);
    ASSERT_NE(opened.disk, nullptr);
    EXPECT_FALSE(source_writable(opened.disk));
    const char *reason = "";
    EXPECT_EQ(source_check_write(opened.disk, 100, 16, &reason), -1);
    EXPECT_STREQ(reason, "image en lecture seule");
}

// ---- Parents ---------------------------------------------------------------

std::string vdisks_script() { return std::string(SOURCE_DIRECTORY) + "/tests/e2e/vdisks.py"; }

// A differencing VHD over a dynamic one made from the raw disk, whose
// sectors 0 and 2 (but not 1, their bitmap byte's second bit) and 4100
// are its own.
std::string make_differencing(const Scratch &scratch)
{
    std::string parent = make_image(scratch, "vhd-dynamic");
    EXPECT_EQ(rename(parent.c_str(), scratch.at("parent.vhd").c_str()), 0);
    std::string child = scratch.at("child.vhd");
    EXPECT_TRUE(run("python3 " + shell_word(vdisks_script()) + " differencing " +
                    shell_word(scratch.at("parent.vhd")) + " " + shell_word(child) +
                    " 0=0x11 2=0x22 4100=0x33"));
    return child;
}

TEST(VirtualDisk, DifferencingVhdReadsEachSectorWhereItsBitmapSays)
{
    Scratch scratch;
    std::string child = make_differencing(scratch);
    bytes expected = raw_disk();
    for (auto [sector, value] : {std::pair<int, int>{0, 0x11}, {2, 0x22}, {4100, 0x33}})
        std::fill_n(expected.begin() + sector * 512, 512, (uint8_t)value);
    bytes parent = contents(scratch.at("parent.vhd"));
    {
        Beside beside(scratch.path, 1);
        Opened opened(child, 1);
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        EXPECT_EQ(beside.opened, 1);
        EXPECT_TRUE(opened.all() == expected);
        const char *reason = "";
        EXPECT_EQ(source_check_write(opened.disk, 2 * 512, 512, &reason), 0) << reason;
        EXPECT_EQ(source_check_write(opened.disk, 512, 512, &reason), -1);
        EXPECT_STREQ(reason, "secteur dans l'image parente");
        bytes data(512, 0x44);
        ASSERT_EQ(source_write_exactly(opened.disk, 4100 * 512, data.data(), 512), 0);
        std::fill_n(expected.begin() + 4100 * 512, 512, 0x44);
        EXPECT_TRUE(opened.all() == expected);
    }
    EXPECT_TRUE(contents(scratch.at("parent.vhd")) == parent);  // a parent is never written
}

TEST(VirtualDisk, DifferencingVhdWhoseParentIsMissingOtherOrItself)
{
    struct Case {
        const char *what;
        const char *arguments;  // to vdisks.differencing, in Python
        const char *reason;
    } cases[] = {
        {"missing", "locators=[(b'W2ru', 'absent.vhd'.encode('utf-16-le'))]",
         "image parente introuvable : absent.vhd"},
        {"moved away", "", "image parente introuvable : parent.vhd"},
        {"another disk", "parent_identifier=bytes(16)",
         "image parente parent.vhd : image parente différente de celle que l'image enregistre"},
        {"itself", "identifier=bytes(range(16)), parent_identifier=bytes(range(16))",
         "chaîne d'images parentes qui revient sur elle-même"},
    };
    for (const Case &c : cases) {
        Scratch scratch;
        std::string parent = make_image(scratch, "vhd-dynamic");
        ASSERT_EQ(rename(parent.c_str(), scratch.at("parent.vhd").c_str()), 0);
        std::string child = scratch.at("child.vhd");
        ASSERT_TRUE(run("cd " + shell_word(std::string(SOURCE_DIRECTORY) + "/tests/e2e") +
                        " && python3 -c \"import vdisks; vdisks.differencing(" +
                        shell_word(scratch.at("parent.vhd")) + ", " + shell_word(child) +
                        ", {0: b'x' * 512}, " + c.arguments + ")\""))
            << c.what;
        if (strcmp(c.what, "missing") == 0 || strcmp(c.what, "moved away") == 0) {
            ASSERT_EQ(rename(scratch.at("parent.vhd").c_str(), scratch.at("p.vhd").c_str()), 0);
        }
        Beside beside(scratch.path);
        Opened opened(child);
        EXPECT_EQ(opened.disk, nullptr) << c.what;
        EXPECT_STREQ(opened.reason, c.reason) << c.what;
    }
}

TEST(VirtualDisk, ChainsOfDifferencingVhdsEndAtEightDisks)
{
    Scratch scratch;
    std::string parent = make_image(scratch, "vhd-dynamic");
    ASSERT_EQ(rename(parent.c_str(), scratch.at("d0.vhd").c_str()), 0);
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(run("python3 " + shell_word(vdisks_script()) + " differencing " +
                        shell_word(scratch.at("d" + std::to_string(i - 1) + ".vhd")) + " " +
                        shell_word(scratch.at("d" + std::to_string(i) + ".vhd")) + " " +
                        std::to_string(i) + "=" + std::to_string(i)));
    Beside beside(scratch.path);
    bytes expected = raw_disk();
    for (int i = 1; i <= 7; ++i)
        std::fill_n(expected.begin() + i * 512, 512, (uint8_t)i);
    Opened seven(scratch.at("d7.vhd"));
    ASSERT_NE(seven.disk, nullptr) << seven.reason;
    EXPECT_TRUE(seven.all() == expected);
    Opened eight(scratch.at("d8.vhd"));
    EXPECT_EQ(eight.disk, nullptr);
    EXPECT_NE(strstr(eight.reason, "chaîne d'images parentes trop longue"), nullptr)
        << eight.reason;
}

TEST(VirtualDisk, QcowOverlayReadsItsBackingFileAndWritesOnlyItsOwnClusters)
{
    Scratch scratch;
    std::string base = make_image(scratch, "qcow2");
    ASSERT_EQ(rename(base.c_str(), scratch.at("base.qcow2").c_str()), 0);
    std::string child = scratch.at("child.qcow2");
    ASSERT_TRUE(run("cd " + shell_word(scratch.path) +
                    " && qemu-img create -f qcow2 -b base.qcow2 -F qcow2 child.qcow2"
                    " && qemu-io -c 'write -P 0x5a 1M 64k' child.qcow2"));
    bytes expected = qemu_reads(scratch, child, "qcow2");
    ASSERT_EQ(expected.size(), DISK);
    bytes before = contents(scratch.at("base.qcow2"));
    {
        Beside beside(scratch.path, 1);
        Opened opened(child, 1);
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        EXPECT_TRUE(opened.all() == expected);
        const char *reason = "";
        EXPECT_EQ(source_check_write(opened.disk, 100, 16, &reason), -1);
        EXPECT_STREQ(reason, "secteur dans l'image parente");
        bytes data(16, 0x77);
        ASSERT_EQ(source_write_exactly(opened.disk, MIB + 10, data.data(), 16), 0);
        std::fill_n(expected.begin() + (long)MIB + 10, 16, 0x77);
        EXPECT_TRUE(opened.all() == expected);
    }
    EXPECT_TRUE(contents(scratch.at("base.qcow2")) == before);
    EXPECT_TRUE(qemu_reads(scratch, child, "qcow2") == expected);
    EXPECT_TRUE(run("qemu-img check " + shell_word(child)));
    // A snapshot shares every cluster: none can be written in place.
    ASSERT_TRUE(run("qemu-img snapshot -c avant " + shell_word(child)));
    Beside beside(scratch.path, 1);
    Opened opened(child, 1);
    ASSERT_NE(opened.disk, nullptr) << opened.reason;
    const char *reason = "";
    EXPECT_EQ(source_check_write(opened.disk, MIB + 10, 16, &reason), -1);
    EXPECT_STREQ(reason, "cluster partagé");
}

TEST(VirtualDisk, QcowClustersThatReadAsZerosAreZeros)
{
    // Version 3 marks a cluster as zeros with its entry's lowest bit, the
    // cluster kept allocated or not.
    Scratch scratch;
    std::string image = make_image(scratch, "qcow2");
    ASSERT_TRUE(run("qemu-io -c 'write -z 0 64k' -c 'write -z -u 2M 128k' " + shell_word(image)));
    bytes expected = qemu_reads(scratch, image, "qcow2");
    ASSERT_EQ(expected[512], 0);
    {
        Opened opened(image);
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        EXPECT_TRUE(opened.all() == expected);
    }
    // Over a backing file: zeros, not the backing file's bytes.
    ASSERT_EQ(rename(image.c_str(), scratch.at("base.qcow2").c_str()), 0);
    ASSERT_TRUE(run("cd " + shell_word(scratch.path) +
                    " && qemu-img create -f qcow2 -b base.qcow2 -F qcow2 c.qcow2"
                    " && qemu-io -c 'write -P 7 3M 4k' -c 'write -z 3M 64k' -c 'write -z 6M 64k' "
                    "c.qcow2"));
    expected = qemu_reads(scratch, scratch.at("c.qcow2"), "qcow2");
    ASSERT_EQ(expected[6 * MIB + 100], 0);
    Beside beside(scratch.path);
    Opened overlay(scratch.at("c.qcow2"));
    ASSERT_NE(overlay.disk, nullptr) << overlay.reason;
    EXPECT_TRUE(overlay.all() == expected);
}

TEST(VirtualDisk, QcowBackingFilesThatCannotBeRead)
{
    struct Case {
        const char *what;
        const char *make;  // shell words, run in the scratch directory
        const char *reason;
    } cases[] = {
        {"missing", "qemu-img create -f qcow2 -b base.qcow2 -F qcow2 c.qcow2 && rm base.qcow2",
         "image parente introuvable : base.qcow2"},
        {"raw", "qemu-img convert -O raw base.qcow2 base.raw && "
                "qemu-img create -f qcow2 -b base.raw -F raw c.qcow2",
         "format non lu : image parente base.raw au format raw"},
        // The header's extension that names the backing format made its end mark.
        {"raw, its format not recorded",
         "qemu-img convert -O raw base.qcow2 base.raw && "
         "qemu-img create -f qcow2 -b base.raw -F raw c.qcow2 && python3 -c \""
         "d = bytearray(open('c.qcow2', 'rb').read()); i = d.index(bytes.fromhex('e2792aca')); "
         "d[i:i + 4] = bytes(4); open('c.qcow2', 'wb').write(d)\"",
         "image parente base.raw : format non lu : une image parente qui n'est pas qcow"},
        {"itself", "qemu-img create -f qcow2 c.qcow2 8M && "
                   "qemu-img rebase -u -f qcow2 -b c.qcow2 -F qcow2 c.qcow2",
         "image parente c.qcow2 : chaîne d'images parentes qui revient sur elle-même"},
    };
    for (const Case &c : cases) {
        Scratch scratch;
        std::string base = make_image(scratch, "qcow2");
        ASSERT_EQ(rename(base.c_str(), scratch.at("base.qcow2").c_str()), 0);
        ASSERT_TRUE(run("cd " + shell_word(scratch.path) + " && " + c.make)) << c.what;
        Beside beside(scratch.path);
        Opened opened(scratch.at("c.qcow2"));
        EXPECT_EQ(opened.disk, nullptr) << c.what;
        EXPECT_STREQ(opened.reason, c.reason) << c.what;
    }
}

// A VMDK delta, child.vmdk, over base.vmdk made as `kind`, whose own grains
// hold `length` bytes of 0x3c from 2 MiB on; 1 when qemu-img made it.
int make_vmdk_delta(const Scratch &scratch, const char *kind, const char *length)
{
    std::string base = make_image(scratch, kind);
    return rename(base.c_str(), scratch.at("base.vmdk").c_str()) == 0 &&
           run("cd " + shell_word(scratch.path) +
               " && qemu-img create -f vmdk -b base.vmdk -F vmdk child.vmdk"
               " && qemu-io -f vmdk -c 'write -P 0x3c 2M " + length + "' child.vmdk");
}

TEST(VirtualDisk, VmdkDeltaReadsItsParentAndRefusesAnother)
{
    Scratch scratch;
    ASSERT_TRUE(make_vmdk_delta(scratch, "vmdk-sparse", "4k"));
    bytes expected = qemu_reads(scratch, scratch.at("child.vmdk"), "vmdk");
    {
        Beside beside(scratch.path);
        Opened opened(scratch.at("child.vmdk"));
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        EXPECT_TRUE(opened.all() == expected);
    }
    // The parent's content identifier changes: it is no longer the one recorded.
    ASSERT_TRUE(run("cd " + shell_word(scratch.path) + " && qemu-io -f vmdk -c 'write 0 512' base.vmdk"));
    Beside beside(scratch.path);
    Opened opened(scratch.at("child.vmdk"));
    EXPECT_EQ(opened.disk, nullptr);
    EXPECT_NE(strstr(opened.reason, "image parente différente"), nullptr) << opened.reason;
}

// A delta's parent is never asked for writing, nor are its extents: a
// write in the child's own grains lands, one in the parent is refused, and
// the parent's flat extent stays as it was.
TEST(VirtualDisk, VmdkParentsExtentsAreNeverAskedForWriting)
{
    Scratch scratch;
    ASSERT_TRUE(make_vmdk_delta(scratch, "vmdk-flat", "64k"));
    bytes flat = contents(scratch.at("disk-flat.img"));
    ASSERT_EQ(flat.size(), DISK);
    bytes expected = qemu_reads(scratch, scratch.at("child.vmdk"), "vmdk");
    {
        Beside beside(scratch.path, 1);
        Opened opened(scratch.at("child.vmdk"), 1);
        ASSERT_NE(opened.disk, nullptr) << opened.reason;
        EXPECT_EQ(beside.opened_writable, 0);
        EXPECT_EQ(beside.opened, 2);  // the parent's descriptor and its extent
        const char *reason = "";
        EXPECT_EQ(source_check_write(opened.disk, 100, 16, &reason), -1);
        EXPECT_STREQ(reason, "secteur dans l'image parente");
        bytes data(512, 0x71);
        ASSERT_EQ(source_write_exactly(opened.disk, 2 * MIB + 512, data.data(), 512), 0);
        std::fill_n(expected.begin() + 2 * MIB + 512, 512, 0x71);
        EXPECT_TRUE(opened.all() == expected);
    }
    EXPECT_TRUE(contents(scratch.at("disk-flat.img")) == flat);
    EXPECT_TRUE(qemu_reads(scratch, scratch.at("child.vmdk"), "vmdk") == expected);
}

TEST(VirtualDisk, VmdkExtentsAreLookedForBesideTheDescriptor)
{
    for (const char *kind : {"vmdk-flat", "vmdk-split"}) {
        Scratch scratch;
        std::string image = make_image(scratch, kind);
        Opened alone(image);  // no neighbours at all
        EXPECT_EQ(alone.disk, nullptr) << kind;
        EXPECT_NE(strstr(alone.reason, "extent VMDK introuvable : disk-"), nullptr)
            << kind << ": " << alone.reason;
    }
    // A piece of a split disk, opened by itself rather than by its descriptor.
    Scratch scratch;
    make_image(scratch, "vmdk-split");
    Opened piece(scratch.at("disk-s001.img"));
    ASSERT_NE(piece.layout, nullptr);
    EXPECT_EQ(piece.disk, nullptr);
    EXPECT_NE(strstr(piece.reason, "par son fichier descripteur"), nullptr) << piece.reason;
}

// ---- Hostile tables --------------------------------------------------------

// A qemu-img image, patched or cut short: its open refused with `reason`,
// or (reason null) opened, and the 512 guest bytes at `damaged` neither
// read nor written, whatever the tables say.
struct Hostile {
    const char *what;
    const char *kind;
    uint64_t offset;  // where `data` is written over the image
    bytes data;
    const char *reason;
    uint64_t damaged;
    uint64_t cut = 0;           // the file cut to this length first (0: not)
    uint64_t vhd_checksum = 0;  // a VHD header there given its checksum again (0: none)
};

// Sets the checksum of the VHD structure of `length` bytes at `at`.
void vhd_checksum(const std::string &path, uint64_t at, size_t length, size_t field)
{
    bytes file = contents(path);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        if (i < field || i >= field + 4)
            sum += file[at + i];
    patch(path, at + field, be32(~sum));
}

TEST(VirtualDisk, HostileTablesAreRefusedOrReadAsDamage)
{
    const uint64_t vhd_bat = 1536, vdi_map = 0x200;
    const Hostile cases[] = {
        {"VHD block past the end", "vhd-dynamic", vhd_bat, be32(0x7FFFFFF0), nullptr, 0},
        {"VHD block on its header", "vhd-dynamic", vhd_bat, be32(1), nullptr, 0},
        {"VHD table longer than the file", "vhd-dynamic", 512 + 28, be32(0x7FFFFFF0),
         "table des blocs VHD hors de l'image", 0, 0, 512},
        {"VHD absurd block size", "vhd-dynamic", 512 + 32, be32(0x80000000),
         "taille de bloc VHD invalide", 0, 0, 512},
        {"VHD cut short", "vhd-dynamic", 0, {}, nullptr, 6 * MIB, 3 * MIB},
        {"VDI block past the end", "vdi", vdi_map, le32(0x00FFFFFF), nullptr, 0},
        {"VDI absurd block count", "vdi", 0x180, le32(0xFFFFFFF0),
         "en-tête VDI illisible ou endommagé", 0},
        {"VDI cut short", "vdi", 0, {}, nullptr, 7 * MIB, 2 * MIB},
        {"qcow2 absurd L1 table", "qcow2", 36, be32(0x7FFFFFFF),
         "en-tête qcow illisible ou endommagé", 0},
        {"qcow2 L1 table on the header", "qcow2", 40, be64(0),
         "en-tête qcow illisible ou endommagé", 0},
        {"qcow2 cut short", "qcow2", 0, {}, nullptr, 7 * MIB, 2 * MIB},
        {"VMDK cut short", "vmdk-sparse", 0, {}, nullptr, 7 * MIB, MIB},
        {"VHDX cut short", "vhdx", 0, {}, "en-têtes VHDX illisibles ou endommagés", 0, 100000},
    };
    for (const Hostile &h : cases) {
        Scratch scratch;
        std::string image = make_image(scratch, h.kind);
        if (h.cut) {
            ASSERT_EQ(truncate(image.c_str(), (off_t)h.cut), 0);
        }
        if (!h.data.empty())
            patch(image, h.offset, h.data);
        if (h.vhd_checksum)
            vhd_checksum(image, h.vhd_checksum, 1024, 36);
        Beside beside(scratch.path);
        Opened opened(image, 1);
        if (h.reason != nullptr) {
            EXPECT_EQ(opened.disk, nullptr) << h.what;
            EXPECT_STREQ(opened.reason, h.reason) << h.what;
            continue;
        }
        ASSERT_NE(opened.disk, nullptr) << h.what << ": " << opened.reason;
        uint8_t sector[512];
        EXPECT_NE(source_read_at(opened.disk, h.damaged, sector, sizeof sector), 512) << h.what;
        const char *reason = "";
        EXPECT_EQ(source_check_write(opened.disk, h.damaged, 512, &reason), -1) << h.what;
    }
}

}  // namespace
