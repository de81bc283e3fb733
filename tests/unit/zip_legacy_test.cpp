// zip_legacy_test.cpp: the Shrink, Reduce and Implode decoders on archives
// made by the test compressors (checked by Info-ZIP's unzip where it reads
// the method) and by PKZIP itself, decoded whole, in part, and damaged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "containers/zip/legacy.h"
#include "legacy_encoders.h"

namespace {

struct Variant {
    const char *name;
    uint16_t method, flags;
    bool unzip_reads;  // Debian's unzip is built without Reduce
};

const Variant variants[] = {
    {"shrink", 1, 0, true},
    {"reduce1", 2, 0, false}, {"reduce2", 3, 0, false},
    {"reduce3", 4, 0, false}, {"reduce4", 5, 0, false},
    {"implode4k2", 6, 0, true}, {"implode8k2", 6, 2, true},
    {"implode4k3", 6, 4, true}, {"implode8k3", 6, 6, true},
};

Bytes compress(const Variant &variant, const Bytes &data)
{
    if (variant.method == 1)
        return shrink(data);
    if (variant.method == 6)
        return implode(data, variant.flags);
    return reduce(data, variant.method - 1);
}

ZipMember member_of(const Variant &variant, const Sample &sample)
{
    ZipMember member;
    member.name = sample.name + ".bin";
    member.method = variant.method;
    member.flags = variant.flags;
    member.crc = zip_crc32(0, sample.data.data(), sample.data.size());
    member.uncompressed_size = sample.data.size();
    member.compressed = compress(variant, sample.data);
    return member;
}

std::unique_ptr<zip_legacy_decoder> decoder() { return std::make_unique<zip_legacy_decoder>(); }

// The whole member through the buffer interface; the result of the last
// read in `status`.
Bytes decode_whole(const ZipMember &member, long *status, size_t step = 4096)
{
    auto state = decoder();
    Bytes out;
    *status = zip_legacy_open_buffer(state.get(), member.method, member.flags,
                                     member.compressed.data(), member.compressed.size(),
                                     member.uncompressed_size);
    if (*status != 0)
        return out;
    uint8_t buffer[4096];
    for (;;) {
        long got = zip_legacy_read(state.get(), buffer, step);
        if (got <= 0) {
            *status = got;
            return out;
        }
        if (out.size() + (size_t)got > member.uncompressed_size) {
            ADD_FAILURE() << "more bytes than the member's size";
            *status = -100;
            return out;
        }
        out.insert(out.end(), buffer, buffer + got);
    }
}

// A callback source over a buffer that gives at most `piece` bytes a call
// and counts what it gave.
struct Trickle {
    const Bytes *data;
    size_t position = 0, piece;
    static long read(void *context, uint8_t *buffer, size_t length)
    {
        Trickle *self = (Trickle *)context;
        size_t n = std::min({length, self->piece, self->data->size() - self->position});
        memcpy(buffer, self->data->data() + self->position, n);
        self->position += n;
        return (long)n;
    }
};

std::string temporary_path(const std::string &name)
{
    const char *base = getenv("TMPDIR");
    return std::string(base ? base : "/tmp") + "/brasquel-" + std::to_string(getpid()) + "-" + name;
}

void write_file(const std::string &path, const Bytes &data)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    fclose(file);
}

// The test compressors' archives, checked by unzip, decoded whole by the
// buffer interface and by a callback that trickles the input.
TEST(ZipLegacy, OwnArchivesDecodeWhole)
{
    std::vector<Sample> inputs = sample_inputs();
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        std::vector<ZipMember> members;
        for (const Sample &sample : inputs)
            members.push_back(member_of(variant, sample));
        if (variant.unzip_reads) {
            std::string path = temporary_path(std::string(variant.name) + ".zip");
            write_file(path, zip_archive(members));
            std::string command = "unzip -tqq " + path;
            EXPECT_EQ(system(command.c_str()), 0) << "unzip -t refuses " << path;
            unlink(path.c_str());
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(inputs[i].name);
            long status;
            Bytes out = decode_whole(members[i], &status, 1000);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, inputs[i].data);
            EXPECT_EQ(zip_crc32(0, out.data(), out.size()), members[i].crc);

            Trickle source{&members[i].compressed, 0, 7};
            auto state = decoder();
            ASSERT_EQ(zip_legacy_open(state.get(), variant.method, variant.flags,
                                      members[i].compressed.size(), inputs[i].data.size(),
                                      Trickle::read, &source), 0);
            Bytes again(inputs[i].data.size() + 1);
            size_t filled = 0;
            for (long got; (got = zip_legacy_read(state.get(), &again[filled], 333)) > 0;)
                filled += (size_t)got;
            again.resize(filled);
            EXPECT_EQ(again, inputs[i].data);
        }
    }
}

// Leaves cleared far more often than a full table asks.
TEST(ZipLegacy, ShrinkFrequentClearing)
{
    std::vector<Sample> inputs = sample_inputs();
    const Bytes &data = inputs[5].data;
    ZipMember member;
    member.name = "efface.bin";
    member.method = 1;
    member.crc = zip_crc32(0, data.data(), data.size());
    member.uncompressed_size = data.size();
    member.compressed = shrink(data, 97);
    std::string path = temporary_path("efface.zip");
    write_file(path, zip_archive({member}));
    EXPECT_EQ(system(("unzip -tqq " + path).c_str()), 0);
    unlink(path.c_str());
    long status;
    EXPECT_EQ(decode_whole(member, &status), data);
    EXPECT_EQ(status, 0);
}

// Where the sample archives written by DOS-era programs lie, if anywhere.
std::string samples_folder()
{
    if (const char *named = getenv("BRASQUEL_SAMPLE_ARCHIVES"))
        return named;
    std::string at = SOURCE_DIRECTORY;
    for (int up = 0; up < 6 && !at.empty(); ++up) {
        std::string candidate = at + "/shared/archives";
        if (access((candidate + "/README.md").c_str(), R_OK) == 0)
            return candidate;
        at = at.substr(0, at.rfind('/'));
    }
    return "";
}

Bytes read_file(const std::string &path)
{
    Bytes data;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return data;
    int c;
    while ((c = fgetc(file)) != EOF)
        data.push_back((uint8_t)c);
    fclose(file);
    return data;
}

TEST(ZipLegacy, PkzipSamplesDecodeWhole)
{
    std::string folder = samples_folder();
    if (folder.empty())
        GTEST_SKIP() << "no shared/archives beside the checkout, nor BRASQUEL_SAMPLE_ARCHIVES";
    for (const char *name : {"shrink.zip", "reduce.zip", "implode.zip"}) {
        SCOPED_TRACE(name);
        Bytes archive = read_file(folder + "/zip/" + name);
        ASSERT_FALSE(archive.empty()) << folder << "/zip/" << name << " is missing";
        std::vector<ZipMember> members = zip_members(archive);
        ASSERT_FALSE(members.empty());
        for (const ZipMember &member : members) {
            SCOPED_TRACE(member.name);
            EXPECT_TRUE(zip_legacy_supported(member.method));
            long status;
            Bytes out = decode_whole(member, &status);
            EXPECT_EQ(status, 0) << zip_legacy_error_text((int)status);
            EXPECT_EQ(out.size(), member.uncompressed_size);
            EXPECT_EQ(zip_crc32(0, out.data(), out.size()), member.crc);
        }
    }
}

// The first 32 bytes, then 32 bytes at 32,000, as the whole decode has
// them, taking only the compressed bytes that lead there.
TEST(ZipLegacy, PartialDecoding)
{
    const Bytes data = sample_inputs()[5].data;
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        Bytes compressed = compress(variant, data);
        Trickle source{&compressed, 0, 4096};
        auto state = decoder();
        ASSERT_EQ(zip_legacy_open(state.get(), variant.method, variant.flags, compressed.size(),
                                  data.size(), Trickle::read, &source), 0);
        uint8_t head[32], block[32];
        ASSERT_EQ(zip_legacy_read(state.get(), head, 32), 32);
        EXPECT_EQ(Bytes(head, head + 32), Bytes(data.begin(), data.begin() + 32));
        ASSERT_EQ(zip_legacy_skip(state.get(), 32000 - 32), 0);
        ASSERT_EQ(zip_legacy_read(state.get(), block, 32), 32);
        EXPECT_EQ(Bytes(block, block + 32), Bytes(data.begin() + 32000, data.begin() + 32032));
        // 32 KiB of 100 take well under half of the compressed bytes.
        EXPECT_LT(source.position, compressed.size() / 2 + 4096)
            << "took " << source.position << " of " << compressed.size();
    }
}

// A header that promises fewer bytes: exactly those, then the end.
TEST(ZipLegacy, UncompressedSizeBoundsOutput)
{
    const Bytes data = sample_inputs()[4].data;
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        ZipMember member = member_of(variant, {"texte", data});
        member.uncompressed_size = 1000;
        long status;
        Bytes out = decode_whole(member, &status, 4096);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 1000));
    }
}

// Damage of every kind ends in an error, never a crash, a hang or a read
// beyond the data (the sanitizer build watches the last two).
TEST(ZipLegacy, TruncatedDataIsAnError)
{
    const Bytes data = sample_inputs()[4].data;
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        ZipMember member = member_of(variant, {"texte", data});
        Bytes whole = member.compressed;
        for (size_t keep : {(size_t)0, (size_t)1, (size_t)5, whole.size() / 3, whole.size() - 1}) {
            SCOPED_TRACE(keep);
            // A copy of exactly that size, so that the sanitizer sees any
            // read beyond it.
            member.compressed.assign(whole.begin(), whole.begin() + keep);
            long status;
            Bytes out = decode_whole(member, &status);
            EXPECT_TRUE(status == ZIP_LEGACY_TRUNCATED || status == ZIP_LEGACY_DAMAGED) << status;
            EXPECT_LT(out.size(), data.size());
            // The error sticks.
            auto state = decoder();
            zip_legacy_open_buffer(state.get(), variant.method, variant.flags,
                                   member.compressed.data(), keep, data.size());
            EXPECT_EQ(zip_legacy_skip(state.get(), data.size()), status);
            uint8_t byte;
            EXPECT_EQ(zip_legacy_read(state.get(), &byte, 1), status);
            // A source with more behind (the next member): never read.
            Trickle source{&whole, 0, 100};
            ASSERT_EQ(zip_legacy_open(state.get(), variant.method, variant.flags, keep,
                                      data.size(), Trickle::read, &source), 0);
            EXPECT_EQ(zip_legacy_skip(state.get(), data.size()), status);
            EXPECT_EQ(source.position, keep);
        }
    }
}

TEST(ZipLegacy, RandomAndFlippedBytesEndCleanly)
{
    uint32_t seed = 99;
    auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u; };
    const Bytes data = sample_inputs()[5].data;
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        Bytes good = compress(variant, data);
        for (int round = 0; round < 40; ++round) {
            ZipMember member;
            member.method = variant.method;
            member.flags = variant.flags;
            member.uncompressed_size = data.size();
            if (round < 20) {
                member.compressed.resize(next() % 3000);
                for (uint8_t &byte : member.compressed)
                    byte = (uint8_t)(next() >> 24);
            } else {
                member.compressed = good;
                for (int flips = 0; flips < 1 + round % 5; ++flips)
                    member.compressed[next() % good.size()] ^= (uint8_t)(1u << (next() % 8));
            }
            long status;
            Bytes out = decode_whole(member, &status);
            EXPECT_LE(status, 0);
            EXPECT_LE(out.size(), data.size());
            // Random bytes cannot make 100 KiB of the right bytes.
            if (round < 20) {
                EXPECT_NE(out, data);
            }
        }
    }
}

struct Bad {
    const char *what;
    uint16_t method, flags;
    Bytes data;
    int result;
};

// Bits from a list of (value, width), lowest first.
Bytes bits(std::initializer_list<std::pair<uint32_t, int>> fields)
{
    Bytes out;
    uint32_t pending = 0;
    int count = 0;
    for (auto field : fields)
        for (int i = 0; i < field.second; ++i) {
            pending |= (i < 32 ? (field.first >> i) & 1 : 0) << count;
            if (++count == 8) {
                out.push_back((uint8_t)pending);
                pending = count = 0;
            }
        }
    if (count)
        out.push_back((uint8_t)pending);
    return out;
}

// An implode tree: `runs` bytes as given.
Bytes with_padding(Bytes head, size_t zeros)
{
    head.insert(head.end(), zeros, 0);
    return head;
}

TEST(ZipLegacy, BadCodesAreDamage)
{
    // 16 runs of 16 values of 8 bits: a whole 256-value tree; 4 runs of 16
    // values of 6 bits: a whole 64-value tree.
    Bytes literals = {15};
    literals.insert(literals.end(), 16, 0xF7);
    Bytes sixty_four = {3, 0xF5, 0xF5, 0xF5, 0xF5};
    Bytes two_trees = sixty_four;
    two_trees.insert(two_trees.end(), sixty_four.begin(), sixty_four.end());
    const Bad cases[] = {
        {"shrink: first code not a byte", 1, 0, bits({{300, 9}, {0, 9}}), ZIP_LEGACY_DAMAGED},
        {"shrink: unknown control", 1, 0, bits({{65, 9}, {256, 9}, {3, 9}}), ZIP_LEGACY_DAMAGED},
        {"shrink: code beyond the next free", 1, 0, bits({{65, 9}, {258, 9}}), ZIP_LEGACY_DAMAGED},
        {"shrink: codes wider than 13 bits", 1, 0,
         bits({{65, 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11},
               {256, 12}, {1, 12}, {256, 13}, {1, 13}}), ZIP_LEGACY_DAMAGED},
        {"shrink: control code first, then nothing", 1, 0, bits({{256, 9}}), ZIP_LEGACY_TRUNCATED},
        {"reduce: follower set of 33", 2, 0, bits({{33, 6}}), ZIP_LEGACY_DAMAGED},
        // Byte 0's set holds one follower (the other sets are empty): index
        // 1 of a set of one.
        {"reduce: index beyond the set", 5, 0,
         with_padding(bits({{0, 6 * 255}, {1, 6}, {'A', 8}, {0, 1}, {1, 1}}), 4), ZIP_LEGACY_DAMAGED},
        {"implode: tree of 65 values", 6, 0, {4, 0xF5, 0xF5, 0xF5, 0xF5, 0x05}, ZIP_LEGACY_DAMAGED},
        {"implode: tree of 63 values", 6, 0, {3, 0xF5, 0xF5, 0xF5, 0xE5}, ZIP_LEGACY_DAMAGED},
        // 64 codes of 1 bit overflow the 16 bits of a code.
        {"implode: oversubscribed tree", 6, 0, {3, 0xF0, 0xF0, 0xF0, 0xF0}, ZIP_LEGACY_DAMAGED},
        {"implode: literal tree cut short", 6, 4, {15, 0xF7, 0xF7}, ZIP_LEGACY_TRUNCATED},
        // A tree of lengths 16 only leaves most codes of 16 bits unused: a
        // run of ones names none of them.
        {"implode: code of no value", 6, 0,
         with_padding([&] {
             Bytes t = {3, 0xFF, 0xFF, 0xFF, 0xFF};
             t.insert(t.end(), sixty_four.begin(), sixty_four.end());
             Bytes match = bits({{0, 1}, {0, 6}, {0, 6}, {0xFFFF, 16}});
             t.insert(t.end(), match.begin(), match.end());
             return t;
         }(), 0), ZIP_LEGACY_DAMAGED},
    };
    for (const Bad &bad : cases) {
        SCOPED_TRACE(bad.what);
        ZipMember member;
        member.method = bad.method;
        member.flags = bad.flags;
        member.uncompressed_size = 1000;
        member.compressed = bad.data;
        long status;
        decode_whole(member, &status);
        EXPECT_EQ(status, bad.result) << zip_legacy_error_text((int)status);
    }
    // The two-tree header alone, then a match reaching before the start:
    // zeros, as the method says.
    ZipMember zeros;
    zeros.method = 6;
    zeros.uncompressed_size = 5;
    zeros.compressed = two_trees;
    // Low distance bits 9, then the codes of high bits 0 and of length 3
    // (the last value of a tree of equal lengths has the smallest code).
    Bytes match = bits({{0, 1}, {9, 6}, {63, 6}, {15, 6}});  // distance 10, length 2 + 3
    zeros.compressed.insert(zeros.compressed.end(), match.begin(), match.end());
    long status;
    EXPECT_EQ(decode_whole(zeros, &status), Bytes(5, 0));
    EXPECT_EQ(status, 0);
}

// Streams made by hand where the methods' rules are at their edges: what
// they decode to, or the error, whatever the size of the reads and of the
// pieces the source gives.
TEST(ZipLegacy, EdgesOfTheMethodsDecodeAsTheyDefine)
{
    // Two trees of 64 values for Implode: lengths of 16 bits (or 7) for 0
    // to 62 and of 1 bit for 63, which makes its code (a 0) begin every
    // other one, as no compressor writes it; then 6 bits for each distance.
    auto implode_item = [](int long_length, std::initializer_list<std::pair<uint32_t, int>> fields) {
        uint8_t run = (uint8_t)(long_length - 1);
        Bytes data = {4, (uint8_t)(0xF0 | run), (uint8_t)(0xF0 | run), (uint8_t)(0xF0 | run),
                      (uint8_t)(0xE0 | run), 0x00, 3, 0xF5, 0xF5, 0xF5, 0xF5};
        Bytes item = bits(fields);
        data.insert(data.end(), item.begin(), item.end());
        return data;
    };
    auto text = [](const char *bytes) { return Bytes(bytes, bytes + strlen(bytes)); };
    struct Case {
        const char *what;
        uint16_t method;
        Bytes data;
        size_t size;
        Bytes expected;  // empty: `result` is the error
        int result;
    } cases[] = {
        // A string made while its prefix was free (a clearing took the
        // code read last), that prefix then defined again as a shorter
        // string: the string is what its chain says now, not as long as
        // when it was made.
        {"shrink: prefix defined again, shorter", 1,
         bits({{65, 9}, {66, 9}, {257, 9}, {65, 9}, {259, 9}, {256, 9}, {2, 9}, {66, 9},
               {67, 9}, {258, 9}}),
         13, text("ABABAABABCBCB"), 0},
        {"shrink: prefix defined again, longer", 1,
         bits({{65, 9}, {66, 9}, {67, 9}, {258, 9}, {259, 9}, {256, 9}, {2, 9}, {258, 9},
               {258, 9}, {257, 9}}),
         15, text("ABCBCCBBCBCBCBB"), 0},
        // Low distance bits 0, the code of high bits 0 (six ones), then the
        // length's code: the 1-bit one wins (63: 8 bits more, 5), a match of
        // 63 + 5 + 2 bytes at distance 1, zeros before the first byte.
        {"implode: the shorter code wins over 16-bit ones", 6,
         implode_item(16, {{0, 1}, {0, 6}, {63, 6}, {0, 1}, {5, 8}}), 70, Bytes(70, 0), 0},
        {"implode: the shorter code wins over 7-bit ones", 6,
         implode_item(7, {{0, 1}, {0, 6}, {63, 6}, {0, 1}, {5, 8}}), 70, Bytes(70, 0), 0},
        {"implode: 16 bits that begin no code", 6,
         implode_item(16, {{0, 1}, {0, 6}, {63, 6}, {1, 1}, {0xFFFF, 15}}), 70, Bytes(),
         ZIP_LEGACY_DAMAGED},
        {"implode: the data end inside such a code", 6,
         implode_item(16, {{0, 1}, {0, 6}, {63, 6}, {1, 1}}), 70, Bytes(), ZIP_LEGACY_TRUNCATED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZipMember member;
        member.method = c.method;
        member.uncompressed_size = c.size;
        member.compressed = c.data;
        for (size_t step : {(size_t)1, (size_t)3, (size_t)4096}) {
            long status;
            Bytes out = decode_whole(member, &status, step);
            EXPECT_EQ(status, c.expected.empty() ? c.result : 0) << "reads of " << step;
            if (!c.expected.empty()) {
                EXPECT_EQ(out, c.expected) << "reads of " << step;
            }
        }
        for (size_t piece : {(size_t)1, (size_t)2, (size_t)5}) {
            Trickle source{&c.data, 0, piece};
            auto state = decoder();
            ASSERT_EQ(zip_legacy_open(state.get(), c.method, 0, c.data.size(), c.size,
                                      Trickle::read, &source), 0);
            Bytes out(c.size);
            size_t filled = 0;
            long got;
            while (filled < c.size && (got = zip_legacy_read(state.get(), &out[filled], 7)) > 0)
                filled += (size_t)got;
            if (c.expected.empty()) {
                EXPECT_EQ(zip_legacy_read(state.get(), &out[0], 1), c.result) << "pieces of " << piece;
            } else {
                EXPECT_EQ(out, c.expected) << "pieces of " << piece;
            }
        }
    }
}

long failing_source(void *, uint8_t *, size_t) { return -1; }
long lying_source(void *, uint8_t *, size_t length) { return (long)length + 1; }

TEST(ZipLegacy, SourceFailuresAndUnknownMethods)
{
    for (zip_legacy_source source : {failing_source, lying_source}) {
        auto state = decoder();
        ASSERT_EQ(zip_legacy_open(state.get(), 1, 0, 100, 100, source, nullptr), 0);
        uint8_t buffer[16];
        EXPECT_EQ(zip_legacy_read(state.get(), buffer, sizeof buffer), ZIP_LEGACY_READ_FAILED);
    }
    auto state = decoder();
    for (uint16_t method : {0, 7, 8, 9, 12, 99}) {
        EXPECT_FALSE(zip_legacy_supported(method));
        EXPECT_EQ(zip_legacy_open_buffer(state.get(), method, 0, nullptr, 0, 10),
                  ZIP_LEGACY_UNSUPPORTED);
        uint8_t byte;
        EXPECT_EQ(zip_legacy_read(state.get(), &byte, 1), ZIP_LEGACY_UNSUPPORTED);
    }
    EXPECT_LT(sizeof(zip_legacy_decoder), 100u * 1024);
    // The check value of CRC-32.
    EXPECT_EQ(zip_crc32(0, "123456789", 9), 0xCBF43926u);
}

}  // namespace
