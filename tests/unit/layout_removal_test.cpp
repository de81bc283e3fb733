// layout_removal_test.cpp: a FAT volume kept in a disk layout of the tests'
// own (its disk in 4 KiB blocks behind a block map, some blocks absent),
// walked and cleaned through the stack of sources: the host file, the
// layout's disk, the volume, a file's chain. A removal writes through the
// layout into the blocks it maps, and is refused, nothing written, where one
// byte it would write lies in a block the file does not hold. And the files
// beside a disk file of the host that a layout may open (a parent disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "containers/container.h"
#include "containers/disk.h"
#include "containers/host/posix_source.h"
#include "containers/walk/host_walk.h"
#include "fat12_tables.h"

namespace {

enum {
    SECTOR = 512,
    BLOCK = 4096,
    SECTORS = 100,            // the volume: 100 one-sector clusters' worth
    DISK = SECTORS * SECTOR,
    BLOCKS = (DISK + BLOCK - 1) / BLOCK,
    HEADER = 16 + 4 * BLOCKS,  // "BLKMAP01", the disk's size, the block count, the map
    SIZE = 1500,               // PROG.COM: clusters 6, 7 and 8, in the disk's block 1
    FIRST = 6,
};

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(value >> (8 * i));
}

// ---- The layout: "BLKMAP01", the disk's size, its block count, then one
// 32-bit entry a block (its place among the stored blocks, plus one; 0 for
// a block the file does not hold, read as zeros), then the stored blocks.

struct block_disk {
    byte_source *file;
    uint32_t blocks;
    uint32_t map[BLOCKS];
};

uint64_t stored_at(const block_disk *disk, uint32_t block)
{
    return HEADER + (uint64_t)(disk->map[block] - 1) * BLOCK;
}

long disk_read(void *state, uint64_t offset, uint8_t *buffer, size_t length)
{
    block_disk *disk = (block_disk *)state;
    for (size_t done = 0; done < length;) {
        uint32_t block = (uint32_t)((offset + done) / BLOCK);
        uint32_t within = (uint32_t)((offset + done) % BLOCK);
        size_t piece = BLOCK - within < length - done ? BLOCK - within : length - done;
        if (disk->map[block] == 0)
            memset(buffer + done, 0, piece);
        else if (source_read_exactly(disk->file, stored_at(disk, block) + within, buffer + done,
                                     piece) != 0)
            return -1;
        done += piece;
    }
    return (long)length;
}

long disk_write(void *state, uint64_t offset, const uint8_t *buffer, size_t length)
{
    block_disk *disk = (block_disk *)state;
    for (size_t done = 0; done < length;) {
        uint32_t block = (uint32_t)((offset + done) / BLOCK);
        uint32_t within = (uint32_t)((offset + done) % BLOCK);
        size_t piece = BLOCK - within < length - done ? BLOCK - within : length - done;
        if (disk->map[block] == 0 ||
            source_write_exactly(disk->file, stored_at(disk, block) + within, buffer + done,
                                 piece) != 0)
            return -1;
        done += piece;
    }
    return (long)length;
}

int disk_sync(void *state) { return source_sync(((block_disk *)state)->file); }

int disk_check(void *state, uint64_t offset, uint64_t length, const char **reason)
{
    block_disk *disk = (block_disk *)state;
    for (uint64_t block = offset / BLOCK; block * BLOCK < offset + length; ++block) {
        if (disk->map[block] == 0) {
            *reason = "bloc absent de l'image";
            return -1;
        }
    }
    return source_check_write(disk->file, HEADER, 1, reason);
}

void disk_close(void *state)
{
    block_disk *disk = (block_disk *)state;
    source_close(disk->file);
    delete disk;
}

const byte_source_type disk_type = {disk_read, disk_close, disk_write, disk_sync, 0, disk_check};

int blocks_plausible(const uint8_t *head, size_t length, uint64_t)
{
    return length >= 8 && memcmp(head, "BLKMAP01", 8) == 0;
}

int blocks_recognise(byte_source *source, const uint8_t *, size_t)
{
    uint8_t header[16];
    return source_read_exactly(source, 0, header, sizeof header) == 0 &&
           le32(header + 12) == BLOCKS && le32(header + 8) == DISK;
}

byte_source *blocks_open(byte_source *source, const char **reason)
{
    block_disk *disk = new block_disk{source, BLOCKS, {}};
    uint8_t map[4 * BLOCKS];
    if (source_read_exactly(source, 16, map, sizeof map) != 0) {
        disk_close(disk);
        *reason = "table des blocs illisible";
        return 0;
    }
    for (uint32_t i = 0; i < BLOCKS; ++i)
        disk->map[i] = le32(map + 4 * i);
    return source_new(&disk_type, disk, DISK);
}

const disk_layout block_layout = {"BLOCS", blocks_plausible, blocks_recognise, blocks_open, 0, 0};

// ---- The volume and its file in the layout --------------------------------

// A FAT12 volume of one-sector clusters: the boot sector, two copies of a
// one-sector table, a one-sector root directory, then the data (cluster 2
// at sector 4). Its root holds PROG.COM, SIZE bytes in clusters 6, 7, 8.
std::vector<uint8_t> volume()
{
    std::vector<uint8_t> image(DISK);
    static const uint8_t bpb[] = {0x00, 0x02, 1, 1, 0, 2, 16, 0, SECTORS, 0, 0xF8, 1, 0};
    image[0] = 0xEB;
    image[1] = 0x3C;
    image[2] = 0x90;
    memcpy(image.data() + 11, bpb, sizeof bpb);
    image[510] = 0x55;
    image[511] = 0xAA;
    uint16_t entries[FIRST + 3] = {0xFF8, 0xFFF};
    entries[FIRST] = FIRST + 1;
    entries[FIRST + 1] = FIRST + 2;
    entries[FIRST + 2] = 0xFFF;
    for (int copy = 0; copy < 2; ++copy)
        for (uint32_t n = 0; n < FIRST + 3; ++n)
            set_fat12_entry(image.data() + (1 + copy) * SECTOR, n, entries[n]);
    uint8_t *entry = image.data() + 3 * SECTOR;
    memcpy(entry, "PROG    COM", 11);
    entry[11] = 0x21;  // read-only and archive
    entry[26] = FIRST;
    entry[28] = SIZE & 0xFF;
    entry[29] = SIZE >> 8;
    for (uint32_t i = 0; i < SIZE; ++i)
        image[(4 + FIRST - 2) * SECTOR + i] = (uint8_t)(i * 7 + 1);
    return image;
}

// The volume stored block by block in reverse order, the blocks of
// `absent` left out.
std::vector<uint8_t> layout_of(const std::vector<uint8_t> &disk, std::vector<uint32_t> absent)
{
    std::vector<uint8_t> file(HEADER);
    memcpy(file.data(), "BLKMAP01", 8);
    put32(file.data() + 8, DISK);
    put32(file.data() + 12, BLOCKS);
    uint32_t stored = 0;
    for (uint32_t i = BLOCKS; i-- > 0;) {
        bool held = true;
        for (uint32_t gone : absent)
            held = held && gone != i;
        if (!held)
            continue;
        put32(file.data() + 16 + 4 * i, ++stored);
        size_t length = DISK - (size_t)i * BLOCK < (size_t)BLOCK ? DISK - (size_t)i * BLOCK : (size_t)BLOCK;
        file.insert(file.end(), disk.begin() + (size_t)i * BLOCK,
                    disk.begin() + (size_t)i * BLOCK + length);
        file.resize(HEADER + (size_t)stored * BLOCK);
    }
    return file;
}

// What a file of the layout holds as the disk: the stored blocks put back.
std::vector<uint8_t> disk_of(const std::vector<uint8_t> &file)
{
    std::vector<uint8_t> disk(DISK);
    for (uint32_t i = 0; i < BLOCKS; ++i) {
        uint32_t place = le32(file.data() + 16 + 4 * i);
        size_t length = DISK - (size_t)i * BLOCK < (size_t)BLOCK ? DISK - (size_t)i * BLOCK : (size_t)BLOCK;
        if (place != 0)
            memcpy(disk.data() + (size_t)i * BLOCK, file.data() + HEADER + (place - 1) * BLOCK,
                   length);
    }
    return disk;
}

struct LayoutRemoval : ::testing::Test {
    int descriptor = -1;
    container *box = 0;
    void *level = 0;
    container_entry entry = {};

    // The layout in a memory file, opened as the walk opens a disk image of
    // the host for a removal; the root's level, at PROG.COM.
    void open(const std::vector<uint8_t> &file)
    {
        descriptor = memfd_create("layout", 0);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(pwrite(descriptor, file.data(), file.size(), 0), (ssize_t)file.size());
        byte_source *host = host_source(dup(descriptor), 1);
        ASSERT_NE(host, nullptr);
        uint8_t head[32];
        ASSERT_EQ(source_read_at(host, 0, head, sizeof head), 32);
        ASSERT_TRUE(block_layout.plausible(head, sizeof head, source_size(host)));
        ASSERT_TRUE(block_layout.recognise(host, head, sizeof head));
        const char *reason = 0;
        byte_source *disk = block_layout.open(host, &reason);
        ASSERT_NE(disk, nullptr) << reason;
        uint8_t boot[32];
        ASSERT_EQ(source_read_at(disk, 0, boot, sizeof boot), 32);
        ASSERT_TRUE(fat_format.plausible(boot, sizeof boot, source_size(disk)));
        ASSERT_TRUE(fat_format.recognise(disk, boot, sizeof boot));
        box = container_open(disk, &fat_format, &reason);
        ASSERT_NE(box, nullptr) << reason;
        ASSERT_NE(box->walker, nullptr);
        level = box->walker->begin(box, 0, 0, 0, &reason);
        ASSERT_NE(level, nullptr) << reason;
        ASSERT_EQ(box->walker->next(box, level, &entry, &reason), LEVEL_ENTRY);
        ASSERT_EQ(std::string(entry.name, entry.length), "PROG.COM");
        ASSERT_EQ(entry.size, (uint64_t)SIZE);
    }

    std::vector<uint8_t> file_now()
    {
        std::vector<uint8_t> bytes(lseek(descriptor, 0, SEEK_END));
        EXPECT_EQ(pread(descriptor, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        return bytes;
    }

    void TearDown() override
    {
        if (level != 0)
            box->walker->end(box, level);
        container_close(box);
        if (descriptor >= 0)
            close(descriptor);
    }
};

// Sets the entry of `cluster` in both copies of the volume's table.
void set_entry(std::vector<uint8_t> &disk, uint32_t cluster, uint16_t value)
{
    for (uint32_t copy = 0; copy < 2; ++copy)
        set_fat12_entry(disk.data() + (1 + copy) * SECTOR, cluster, value);
}

TEST_F(LayoutRemoval, AFileIsReadThroughTheStack)
{
    std::vector<uint8_t> disk = volume();
    open(layout_of(disk, {9}));
    const char *reason = 0;
    byte_source *file = box->walker->open(box, entry.key, entry.size, &reason);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes(SIZE);
    EXPECT_EQ(source_read_at(file, 0, bytes.data(), SIZE), SIZE);
    EXPECT_EQ(memcmp(bytes.data(), disk.data() + (4 + FIRST - 2) * SECTOR, SIZE), 0);
    source_close(file);
}

TEST_F(LayoutRemoval, ARemovalIsWrittenThroughTheLayoutIntoItsBlocks)
{
    std::vector<uint8_t> disk = volume();
    std::vector<uint8_t> before = layout_of(disk, {9});
    open(before);
    const char *reason = 0;
    uint8_t attributes = 0;
    ASSERT_EQ(box->walker->check(box, level, 2048, &attributes, &reason), 0) << reason;
    EXPECT_EQ(attributes, 0x21);
    ASSERT_EQ(box->walker->set_attributes(box, level, attributes & ~0x01), 0);
    static const uint8_t zeros[32] = {};
    for (uint32_t at = 0; at < 2048; at += sizeof zeros)
        ASSERT_EQ(box->walker->write(box, level, at, zeros, sizeof zeros), (long)sizeof zeros);
    ASSERT_EQ(box->walker->finish(box, level), 0);
    ASSERT_EQ(box->walker->remove(box, level), 0);

    std::vector<uint8_t> after = file_now();
    ASSERT_EQ(after.size(), before.size());  // the file never grows
    EXPECT_EQ(memcmp(after.data(), before.data(), HEADER), 0);  // its map untouched
    // The disk it now holds: the entry deleted, its read-only bit cleared
    // (archive kept), its size the wipe's; its three clusters and the free
    // one it grew by (cluster 2, the first free) zeroed, and all four freed
    // in both copies of the table; nothing else changed (block 9, absent,
    // reads as zeros).
    std::vector<uint8_t> expected = disk;
    uint8_t *written = expected.data() + 3 * SECTOR;
    written[0] = 0xE5;
    written[11] = 0x20;
    written[28] = 2048 & 0xFF;
    written[29] = 2048 >> 8;
    for (uint32_t cluster : {2u, 6u, 7u, 8u}) {
        memset(expected.data() + (4 + cluster - 2) * SECTOR, 0, SECTOR);
        set_entry(expected, cluster, 0);
    }
    memset(expected.data() + 9 * BLOCK, 0, BLOCK);
    std::vector<uint8_t> cleaned = disk_of(after);
    size_t differs = 0;
    while (differs < DISK && cleaned[differs] == expected[differs])
        ++differs;
    EXPECT_EQ(differs, (size_t)DISK) << "first difference at this byte of the disk";
}

TEST_F(LayoutRemoval, ARemovalIsRefusedWithNothingWrittenWhereABlockIsAbsent)
{
    // Block 1 holds the file's clusters: the file is listed (its bytes read
    // as zeros), but its wipe could not land in the file's own bytes.
    std::vector<uint8_t> before = layout_of(volume(), {1});
    open(before);
    const char *reason = 0;
    uint8_t attributes = 0;
    EXPECT_EQ(box->walker->check(box, level, 2048, &attributes, &reason), -1);
    EXPECT_STREQ(reason, "bloc absent de l'image");
    // Nothing checked, nothing written by the steps after it either.
    EXPECT_EQ(box->walker->set_attributes(box, level, 0x20), -1);
    static const uint8_t zeros[32] = {};
    EXPECT_EQ(box->walker->write(box, level, 0, zeros, sizeof zeros), -1);
    EXPECT_EQ(box->walker->remove(box, level), -1);
    EXPECT_EQ(file_now(), before);
}

// The files beside a disk file that a layout opens, read-only, by the names
// it records: relative to the disk file's directory ("/" or "\\" between
// names, ".." climbing), or absolute; only regular files.
TEST(Neighbours, BesideAHostFileByTheNamesALayoutRecords)
{
    char top[] = "/tmp/brasquel-neighbours-XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    std::string base = top;
    ASSERT_EQ(mkdir((base + "/disques").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/disques/sous").c_str(), 0755), 0);
    struct File {
        const char *path;
        const char *bytes;
    } files[] = {{"/disques/enfant.img", "E"}, {"/disques/parent.img", "PP"},
                 {"/disques/sous/base.img", "BBB"}, {"/haut.img", "HHHH"}};
    for (const File &file : files) {
        int descriptor = open((base + file.path).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(write(descriptor, file.bytes, strlen(file.bytes)), (ssize_t)strlen(file.bytes));
        close(descriptor);
    }
    std::string absolute = base + "/haut.img";
    struct Case {
        std::string name;
        long size;  // -1: none to be had
    } cases[] = {{"parent.img", 2},     {"./parent.img", 2},   {"sous/base.img", 3},
                 {"sous\\base.img", 3}, {"..\\haut.img", 4},  {"../disques/parent.img", 2},
                 {absolute, 4},        {"absent.img", -1},    {"sous", -1},
                 {"", -1}};
    std::string word = base + "/disques/enfant.img";
    search_record record = {};
    record.directory = open((base + "/disques").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(record.directory, 0);
    for (const Case &c : cases) {
        for (int beside_entry = 0; beside_entry < 2; ++beside_entry) {
            byte_source *found =
                beside_entry ? host_neighbour_of_entry(&record, c.name.data(), c.name.size())
                             : host_neighbour_of_word(word.c_str(), c.name.data(), c.name.size());
            EXPECT_EQ(found ? (long)source_size(found) : -1, c.size) << c.name << beside_entry;
            EXPECT_FALSE(found != 0 && source_write_exactly(found, 0, (const uint8_t *)"x", 1) == 0)
                << c.name;  // only read
            source_close(found);
        }
    }
    close(record.directory);
    for (const File &file : files)
        unlink((base + file.path).c_str());
    rmdir((base + "/disques/sous").c_str());
    rmdir((base + "/disques").c_str());
    rmdir(top);
}

}  // namespace
