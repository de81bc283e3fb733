// image_read_test.cpp: a file of a disk image read through the walk, as the
// probe reads it: the bytes its chain holds, its end where its size ends,
// and a read error where its chain ends or loops before, or where the image
// file cannot give them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "containers/walk/levels.h"
#include "fat12_tables.h"
#include "platform/platform.h"

namespace {

enum { SECTOR = 512, DATA = 4 * SECTOR, SIZE = 1500 };

// A FAT12 volume of 96 one-sector clusters: the boot sector, two copies of
// a one-sector table, a one-sector root directory, then the data. Its root
// holds PROG.COM, SIZE bytes in clusters 2, 3 and 4, unless `chain` says
// otherwise (the entry of cluster 3).
std::vector<uint8_t> volume_with_file(uint16_t after_3 = 4)
{
    std::vector<uint8_t> image(100 * SECTOR);
    uint8_t *boot = image.data();
    static const uint8_t bpb[] = {0x00, 0x02, 1, 1, 0, 2, 16, 0, 100, 0, 0xF8, 1, 0};
    memcpy(boot + 11, bpb, sizeof bpb);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    uint16_t entries[] = {0xFF8, 0xFFF, 3, after_3, 0xFFF};
    for (int copy = 0; copy < 2; ++copy)
        for (uint32_t n = 0; n < 5; ++n)
            set_fat12_entry(image.data() + (1 + copy) * SECTOR, n, entries[n]);
    uint8_t *entry = image.data() + 3 * SECTOR;
    memcpy(entry, "PROG    COM", 11);
    entry[11] = 0x20;
    entry[26] = 2;
    entry[28] = SIZE & 0xFF;
    entry[29] = SIZE >> 8;
    for (uint32_t i = 0; i < 3 * SECTOR; ++i)
        image[DATA + i] = (uint8_t)(i * 7 + i / SECTOR);
    return image;
}

struct ImageRead : ::testing::Test {
    std::string path;
    search_record record = {};
    search_record *saved = 0;
    fhandle handle = -1;

    // Writes the first `length` bytes of `image`, opens it as the drive and
    // opens PROG.COM as the walk and the probe would.
    void open(const std::vector<uint8_t> &image, size_t length)
    {
        char name[] = "/tmp/brasquel-image-read-XXXXXX";
        int descriptor = mkstemp(name);
        ASSERT_GE(descriptor, 0);
        path = name;
        ASSERT_EQ(write(descriptor, image.data(), length), (ssize_t)length);
        close(descriptor);
        char program[] = "brasquel";
        char *words[] = {program, &path[0], 0};
        ASSERT_EQ(containers_start(2, words, 1), 1);
        saved = get_dta();
        set_dta(&record);
        ASSERT_EQ(find_first((path + "\\*.*").c_str(), 0x16), FIND_OK);
        ASSERT_STREQ(record.name, "PROG.COM");
        handle = file_open((path + "\\PROG.COM").c_str(), OPEN_READ);
        ASSERT_GE(handle, 0);
    }

    int read_at(int32_t position, uint8_t *buffer, int count)
    {
        file_seek(handle, position);
        return file_read(handle, buffer, count);
    }

    // The first `clusters` clusters of PROG.COM, read whole, are its bytes.
    void expect_leading(const std::vector<uint8_t> &image, int clusters)
    {
        uint8_t buffer[SIZE];
        EXPECT_EQ(read_at(0, buffer, clusters * SECTOR), clusters * SECTOR);
        EXPECT_EQ(memcmp(buffer, image.data() + DATA, clusters * SECTOR), 0);
    }

    void close_image()
    {
        if (handle >= 0)
            file_close(handle);
        handle = -1;
        if (saved != 0)
            set_dta(saved);
        saved = 0;
        containers_finish();
        unlink(path.c_str());
    }

    void TearDown() override { close_image(); }
};

TEST_F(ImageRead, TheWholeFileAcrossItsClusters)
{
    std::vector<uint8_t> image = volume_with_file();
    open(image, image.size());
    uint8_t buffer[SIZE + 10];
    EXPECT_EQ(read_at(0, buffer, sizeof buffer), SIZE);
    EXPECT_EQ(memcmp(buffer, image.data() + DATA, SIZE), 0);
    EXPECT_EQ(read_at(SIZE, buffer, 32), 0);  // its end
}

TEST_F(ImageRead, AChainShorterThanTheSizeIsAReadErrorWhereItEnds)
{
    // The size promises bytes that the chain does not reach: not the end of
    // the file, whatever DOS would make of it.
    std::vector<uint8_t> image = volume_with_file(0xFFF);
    open(image, image.size());
    uint8_t buffer[SIZE];
    expect_leading(image, 2);
    EXPECT_EQ(read_at(0, buffer, SIZE), -1);
    EXPECT_EQ(read_at(2 * SECTOR + 100, buffer, 32), -1);
}

TEST_F(ImageRead, AChainThatLoopsBackIsAReadErrorWhereItRepeats)
{
    // Cluster 3 leads back to cluster 2 (the first) or to itself: the third
    // cluster's bytes would be read already, which the file does not hold.
    for (uint16_t back : {2, 3}) {
        SCOPED_TRACE(back);
        std::vector<uint8_t> image = volume_with_file(back);
        open(image, image.size());
        uint8_t buffer[SIZE];
        expect_leading(image, 2);
        EXPECT_EQ(read_at(2 * SECTOR + 10, buffer, 32), -1);
        EXPECT_EQ(read_at(SECTOR, buffer, SECTOR + 1), -1);
        EXPECT_EQ(read_at(0, buffer, SIZE), -1);
        close_image();
    }
}

TEST_F(ImageRead, BytesBeyondTheImagesEndAreAReadError)
{
    // Cut in the middle of the second cluster.
    std::vector<uint8_t> image = volume_with_file();
    open(image, DATA + SECTOR + 100);
    uint8_t buffer[SIZE];
    EXPECT_EQ(read_at(0, buffer, 32), 32);
    EXPECT_EQ(read_at(SECTOR, buffer, 100), 100);
    EXPECT_EQ(read_at(SECTOR + 80, buffer, 32), -1);  // across the cut
    EXPECT_EQ(read_at(2 * SECTOR + 10, buffer, 32), -1);
    EXPECT_EQ(read_at(0, buffer, SIZE), -1);
}

TEST_F(ImageRead, AHostReadErrorIsAReadError)
{
    std::vector<uint8_t> image = volume_with_file();
    int lowest = dup(0);  // the image file takes the lowest descriptor free
    close(lowest);
    open(image, image.size());
    uint8_t buffer[32];
    ASSERT_EQ(read_at(0, buffer, 32), 32);
    // The same descriptor made a directory: every read of it fails.
    int directory = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(dup2(directory, lowest), lowest);
    close(directory);
    EXPECT_EQ(read_at(0, buffer, 32), -1);
    EXPECT_EQ(read_at(SECTOR + 5, buffer, 32), -1);
}

}  // namespace
