// fat_test.cpp: the FAT decoding: table entries, chains however damaged, names.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "containers/fat/fat.h"
#include "containers/host/posix_source.h"

namespace {

// A volume of `clusters` clusters (FAT12 unless told): two copies of its
// table in a memory file, read through the table's blocks.
struct Fat12 {
    enum { TABLE = 4096 };
    fat_volume volume = {};
    int descriptor;  // the memory file, which the volume's source owns

    explicit Fat12(uint32_t clusters, uint8_t bits = 12, uint64_t table = TABLE)
    {
        volume.bits = bits;
        volume.last_cluster = clusters + 1;
        volume.fat_count = 2;
        volume.fat_size = table;
        descriptor = memfd_create("fat", 0);
        volume.image_size = 2 * table;
        EXPECT_EQ(ftruncate(descriptor, (off_t)volume.image_size), 0);
        volume.source = host_source(descriptor, 1);
        EXPECT_EQ(fat_open_table(&volume), MOUNT_OK);
    }
    ~Fat12()
    {
        fat_unmount(&volume);
        source_close(volume.source);
    }

    void link(std::initializer_list<uint32_t> chain, uint32_t end)
    {
        const uint32_t *c = chain.begin();
        for (; c + 1 != chain.end(); ++c)
            ASSERT_EQ(fat_set_entry(&volume, c[0], c[1]), 0);
        ASSERT_EQ(fat_set_entry(&volume, *c, end), 0);
    }
};

TEST(FatTable, TwelveBitEntriesShareBytesWithTheirNeighbours)
{
    Fat12 fat(100);
    fat.link({2, 3, 4}, 0xFFF);
    ASSERT_EQ(fat_set_entry(&fat.volume, 5, 0xABC), 0);
    EXPECT_EQ(fat_entry(&fat.volume, 2), 3u);
    EXPECT_EQ(fat_entry(&fat.volume, 3), 4u);
    EXPECT_EQ(fat_entry(&fat.volume, 4), 0xFFFu);
    EXPECT_EQ(fat_entry(&fat.volume, 5), 0xABCu);
    // Both copies on the image hold the same bytes; entries 4 and 5 share
    // the middle byte of their three.
    uint8_t copies[2][16];
    ASSERT_EQ(image_read(&fat.volume, 0, copies[0], 16), 0);
    ASSERT_EQ(image_read(&fat.volume, Fat12::TABLE, copies[1], 16), 0);
    EXPECT_EQ(copies[0][6], 0xFF);
    EXPECT_EQ(copies[0][7], 0xCF);
    EXPECT_EQ(copies[0][8], 0xAB);
    EXPECT_EQ(memcmp(copies[0], copies[1], 16), 0);
    // Outside the volume: never read as a cluster, never written.
    EXPECT_EQ(fat_entry(&fat.volume, 102), 1u);
    EXPECT_EQ(fat_set_entry(&fat.volume, 102, 0), -1);
}

TEST(FatTable, EntriesAcrossBlocksAndMoreBlocksThanMemoryHolds)
{
    // Entry 2730 of FAT12 takes the last byte of the first block and the
    // first of the second.
    Fat12 fat12(5000, 12, 8192);
    ASSERT_EQ(fat_set_entry(&fat12.volume, 2730, 0xABC), 0);
    ASSERT_EQ(fat_set_entry(&fat12.volume, 2731, 0x123), 0);
    EXPECT_EQ(fat_entry(&fat12.volume, 2730), 0xABCu);
    EXPECT_EQ(fat_entry(&fat12.volume, 2731), 0x123u);
    uint8_t bytes[2][3];
    for (int copy = 0; copy < 2; ++copy)
        ASSERT_EQ(image_read(&fat12.volume, copy * 8192 + 4095, bytes[copy], 3), 0);
    EXPECT_EQ(bytes[0][0], 0xBC);
    EXPECT_EQ(bytes[0][1], 0x3A);
    EXPECT_EQ(bytes[0][2], 0x12);
    EXPECT_EQ(memcmp(bytes[0], bytes[1], 3), 0);

    // A FAT32 chain through a table of 70 blocks, which memory holds 64 of:
    // what was written is read back once its blocks have been given up.
    const uint32_t clusters = 70 * CACHE_BLOCK / 4 - 2;
    Fat12 fat32(clusters, 32, 70 * CACHE_BLOCK);
    for (uint32_t c = 2; c < clusters + 1; ++c)
        ASSERT_EQ(fat_set_entry(&fat32.volume, c, c + 1), 0);
    ASSERT_EQ(fat_set_entry(&fat32.volume, clusters + 1, 0x0FFFFFFF), 0);
    uint32_t count = 0;
    EXPECT_EQ(fat_chain(&fat32.volume, 2, clusters, &count), CHAIN_END);
    EXPECT_EQ(count, clusters);
    EXPECT_EQ(fat_failures(&fat32.volume), 0u);
}

TEST(FatTable, VolumesOfOneImageShareOneTableAndEachReadsItsOwn)
{
    // Two FAT16 volumes of one image, their tables a block each, at 0 and
    // at 8192, read through one table of one block: each entry is its own
    // volume's however the reads alternate.
    int descriptor = memfd_create("fat", 0);
    ASSERT_EQ(ftruncate(descriptor, 3 * CACHE_BLOCK), 0);
    for (int volume = 0; volume < 2; ++volume) {
        uint8_t entries[CACHE_BLOCK];
        for (uint32_t c = 0; c < CACHE_BLOCK / 2; ++c) {
            entries[2 * c] = (uint8_t)(c + volume);
            entries[2 * c + 1] = (uint8_t)(volume ? 0xBB : 0xAA);
        }
        ASSERT_EQ(pwrite(descriptor, entries, sizeof entries, volume * 2 * CACHE_BLOCK),
                  (ssize_t)sizeof entries);
    }
    byte_source *source = host_source(descriptor, 1);
    fat_table table;
    ASSERT_EQ(fat_table_open(&table, CACHE_BLOCK), 0);
    EXPECT_EQ(table.blocks.slots, 1u);  // a one-block table takes one block of memory
    fat_volume volumes[2] = {};
    for (int i = 0; i < 2; ++i) {
        volumes[i].source = source;
        volumes[i].image_size = 3 * CACHE_BLOCK;
        volumes[i].bits = 16;
        volumes[i].last_cluster = CACHE_BLOCK / 2 - 1;
        volumes[i].fat_count = 1;
        volumes[i].fat_size = CACHE_BLOCK;
        volumes[i].fat_offset = (uint64_t)i * 2 * CACHE_BLOCK;
        volumes[i].table = &table;
    }
    for (uint32_t c = 2; c < 40; ++c) {
        EXPECT_EQ(fat_entry(&volumes[0], c), 0xAA00u | (c & 0xFF));
        EXPECT_EQ(fat_entry(&volumes[1], c), 0xBB00u | ((c + 1) & 0xFF));
    }
    EXPECT_EQ(fat_failures(&volumes[0]), 0u);
    fat_table_close(&table);
    source_close(source);
}

TEST(FatTable, FreeClustersAreSoughtOnFromTheLastOne)
{
    Fat12 fat(10);  // clusters 2 to 11, their bytes in the image
    fat.volume.data_offset = 0;
    fat.volume.cluster_size = 512;
    fat.volume.image_size = 12 * 512;
    ASSERT_EQ(ftruncate(fat.descriptor, (off_t)fat.volume.image_size), 0);
    for (uint32_t c = 2; c <= 11; ++c) {
        if (c == 4 || c == 9)
            continue;  // the free ones
        ASSERT_EQ(fat_set_entry(&fat.volume, c, 0xFFF), 0);
    }
    EXPECT_EQ(fat_free_cluster(&fat.volume), 4u);
    EXPECT_EQ(fat_free_cluster(&fat.volume), 4u);  // still free: found again
    ASSERT_EQ(fat_set_entry(&fat.volume, 4, 0xFFF), 0);
    ASSERT_EQ(fat_set_entry(&fat.volume, 3, 0), 0);
    EXPECT_EQ(fat_free_cluster(&fat.volume), 9u);  // on from 4, not from the start
    ASSERT_EQ(fat_set_entry(&fat.volume, 9, 0xFFF), 0);
    EXPECT_EQ(fat_free_cluster(&fat.volume), 3u);  // round the volume
    ASSERT_EQ(fat_set_entry(&fat.volume, 3, 0xFFF), 0);
    EXPECT_EQ(fat_free_cluster(&fat.volume), 0u);  // full
}

TEST(FatChain, EveryEndingIsToldWithItsDistinctClusters)
{
    struct Case {
        const char *what;
        std::initializer_list<uint32_t> chain;
        uint32_t end;
        uint32_t limit;
        int result;
        uint32_t count;
    } cases[] = {
        {"sound", {2, 3, 4}, 0xFFF, 10, CHAIN_END, 3},
        {"end mark from 0xFF8", {2, 7}, 0xFF8, 10, CHAIN_END, 2},
        {"into a free cluster", {2, 3}, 0, 10, CHAIN_BROKEN, 2},
        {"into a bad cluster", {2, 3}, 0xFF7, 10, CHAIN_BROKEN, 2},
        {"out of the volume", {2}, 0x200, 10, CHAIN_BROKEN, 1},
        {"loop onto itself", {9}, 9, 10, CHAIN_LOOP, 1},
        {"loop after a tail", {2, 3, 4, 5, 6}, 4, 10, CHAIN_LOOP, 5},
        {"loop to the start", {2, 3, 4, 5, 6, 7, 8}, 2, 100, CHAIN_LOOP, 7},
        {"longer than asked", {2, 3, 4, 5}, 0xFFF, 3, CHAIN_LONG, 3},
        {"loop beyond the limit", {2, 3, 4, 5, 6}, 2, 3, CHAIN_LOOP, 3},
    };
    for (const Case &c : cases) {
        Fat12 fat(100);
        fat.link(c.chain, c.end);
        uint32_t count = 99;
        EXPECT_EQ(fat_chain(&fat.volume, *c.chain.begin(), c.limit, &count), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    Fat12 fat(100);
    uint32_t count = 99;
    EXPECT_EQ(fat_chain(&fat.volume, 0, 10, &count), CHAIN_END);  // an empty file
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fat_chain(&fat.volume, 1, 10, &count), CHAIN_BROKEN);
}

TEST(FatEntry, NamesAsDosDeliversThem)
{
    struct Case {
        const char raw[12];
        const char *name;
    } cases[] = {
        {"PROG    COM", "PROG.COM"}, {"LISEZMOI   ", "LISEZMOI"}, {"A       B  ", "A.B"},
        {".          ", "."}, {"..         ", ".."}, {"\x05" "BC     TXT", "\xE5" "BC.TXT"},
        {"NOM DE  TXT", "NOM DE.TXT"},
    };
    Fat12 fat(10);
    for (const Case &c : cases) {
        uint8_t entry[ENTRY_SIZE] = {};
        memcpy(entry, c.raw, 11);
        entry[11] = 0x21;
        entry[26] = 0x34;
        entry[27] = 0x12;
        entry[20] = 0x99;  // not part of a FAT12 first cluster
        entry[28] = 0x10;
        entry[31] = 0x01;
        char name[13];
        fat_entry_info info;
        decode_entry(&fat.volume, entry, name, &info);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(info.attribute, 0x21);
        EXPECT_EQ(info.first_cluster, 0x1234u);
        EXPECT_EQ(info.size, 0x01000010u);
    }
}

TEST(FatEntry, LongNamePiecesBelongByTheirChecksum)
{
    uint8_t entry[ENTRY_SIZE] = {};
    memcpy(entry, "UNNOML~1COM", 11);
    uint8_t piece[ENTRY_SIZE] = {0x41};
    piece[11] = ATTR_LONG_NAME;
    piece[13] = short_name_checksum(entry);
    EXPECT_TRUE(long_name_of(piece, entry));
    piece[0] = ENTRY_DELETED;
    EXPECT_FALSE(long_name_of(piece, entry));
    piece[0] = 0x41;
    entry[7] = '2';
    EXPECT_FALSE(long_name_of(piece, entry));
}

}  // namespace
