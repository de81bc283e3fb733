// arj_test.cpp: the ARJ reader on archives that Debian's arj writes at test
// time: every method, paths, a self-extractor, partial reads, and damage.
#include "archive_tools.h"
#include "containers/arj/arj.h"
#include "containers/arj/crc32.h"

namespace {

struct Decoded {
    int status;
    Bytes bytes;
};

Decoded decode_whole(const ByteSource &source, const ArjMember &member)
{
    static ArjStream stream;
    Decoded result{arj_stream_open(&stream, &source, &member), {}};
    uint8_t buffer[7000];  // not a divisor of any size, so reads end mid-copy
    long got;
    while (result.status == ARJ_OK && (got = arj_stream_read(&stream, buffer, sizeof buffer)) != 0) {
        if (got < 0)
            result.status = stream.status;
        else
            result.bytes.insert(result.bytes.end(), buffer, buffer + got);
    }
    return result;
}

// Every member of an archive; *END_STATUS the iteration's end (ARJ_OK at a
// clean end).
std::vector<ArjMember> members(const ByteSource &source, int *end_status)
{
    std::vector<ArjMember> list;
    static ArjArchive archive;
    *end_status = arj_open(&archive, &source);
    if (*end_status != ARJ_OK)
        return list;
    static ArjMember member;
    int status = ARJ_OK;
    while (arj_next(&archive, &member, &status) == 1)
        list.push_back(member);
    *end_status = status;
    return list;
}

const std::map<std::string, Bytes> &inputs()
{
    static const std::map<std::string, Bytes> files = {
        {"d/noise.bin", random_bytes(40000, 1)},
        {"d/sub/lines.txt", text_lines(4000)},
        {"d/sub/deep/runs.bin", skewed_runs()},
        {"d/petit", Bytes{'a', 'b', 'c'}},
        {"d/vide", Bytes{}},
    };
    return files;
}

class ArjArchives : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tool_present("arj"))
            GTEST_SKIP() << "arj is not installed";
        for (const auto &file : inputs())
            scratch.put(file.first, file.second);
    }
    Bytes pack(const std::string &options)
    {
        EXPECT_EQ(scratch.in("arj a " + options + " out.arj d"), 0);
        Bytes archive = scratch.get("out.arj");
        scratch.in("rm -f out.arj");
        return archive;
    }
    Scratch scratch;
};

TEST_F(ArjArchives, EveryMethodDecodesEveryMemberWithItsCrc)
{
    for (int method = 0; method <= 4; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        Bytes archive = pack("-r -m" + std::to_string(method));
        ByteSource source = memory_source(archive);
        int end;
        std::vector<ArjMember> list = members(source, &end);
        EXPECT_EQ(end, ARJ_OK);
        ASSERT_EQ(list.size(), inputs().size());
        for (const ArjMember &member : list) {
            SCOPED_TRACE(member.name);
            ASSERT_EQ(inputs().count(member.name), 1u);
            const Bytes &original = inputs().at(member.name);
            EXPECT_EQ(member.original_size, original.size());
            EXPECT_FALSE(member.directory);
            if (member.name == std::string("d/sub/lines.txt")) {
                EXPECT_EQ(member.method, method);
            }
            Decoded decoded = decode_whole(source, member);
            EXPECT_EQ(decoded.status, ARJ_OK) << arj_status_text(decoded.status);
            EXPECT_TRUE(decoded.bytes == original);
        }
    }
}

TEST_F(ArjArchives, PartialReadsGiveTheWholeDecodesBytes)
{
    for (int method = 0; method <= 4; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        Bytes archive = pack("-r -m" + std::to_string(method));
        ByteSource source = memory_source(archive);
        int end;
        for (const ArjMember &member : members(source, &end)) {
            const Bytes &original = inputs().at(member.name);
            if (original.size() < 32000 + 32)
                continue;
            static ArjStream stream;
            ASSERT_EQ(arj_stream_open(&stream, &source, &member), ARJ_OK);
            uint8_t head[32], block[32];
            ASSERT_EQ(arj_stream_read(&stream, head, 32), 32);
            EXPECT_TRUE(std::equal(head, head + 32, original.begin()));
            ASSERT_EQ(arj_stream_skip(&stream, 32000 - 32), ARJ_OK);
            ASSERT_EQ(arj_stream_read(&stream, block, 32), 32);
            EXPECT_TRUE(std::equal(block, block + 32, original.begin() + 32000));
        }
    }
}

TEST_F(ArjArchives, SelfExtractorIsFoundBehindItsStub)
{
    if (scratch.in("arj a -je sfx d/sub/lines.txt d/petit") != 0)
        GTEST_SKIP() << "arj -je does not make a self-extractor here";
    Bytes archive = scratch.get("sfx");
    if (archive.empty())
        archive = scratch.get("sfx.exe");
    ASSERT_FALSE(archive.empty());
    EXPECT_FALSE(arj_recognise(archive.data(), archive.size(), archive.size()));
    ByteSource source = memory_source(archive);
    static ArjArchive opened;
    ASSERT_EQ(arj_open(&opened, &source), ARJ_OK);
    EXPECT_GT(opened.main_offset, 0u);
    int end;
    std::vector<ArjMember> list = members(source, &end);
    ASSERT_EQ(list.size(), 2u);
    for (const ArjMember &member : list) {
        Decoded decoded = decode_whole(source, member);
        EXPECT_EQ(decoded.status, ARJ_OK);
        EXPECT_TRUE(decoded.bytes == inputs().at(member.name));
    }
}

TEST_F(ArjArchives, RecognitionWantsTheMainHeaderAndItsCrc)
{
    Bytes archive = pack("-m1");
    ASSERT_TRUE(arj_recognise(archive.data(), archive.size(), archive.size()));
    Bytes text = text_lines(100);
    Bytes lookalike = archive;
    lookalike[10] ^= 0x40;  // inside the main header: its CRC no longer matches
    Bytes oversized = archive;
    oversized[2] = 0x29, oversized[3] = 0x0A;  // 2601 bytes
    Bytes only_id = {0x60, 0xEA, 0x20, 0x00};
    only_id.resize(200, 0);
    struct Case {
        const char *what;
        Bytes bytes;
        size_t length;
    } cases[] = {
        {"texte", text, text.size()},
        {"CRC", lookalike, lookalike.size()},
        {"taille", oversized, oversized.size()},
        {"id seul", only_id, only_id.size()},
        {"tronqué", archive, 40},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(arj_recognise(c.bytes.data(), c.length, c.length)) << c.what;
        Bytes cut(c.bytes.begin(), c.bytes.begin() + (long)c.length);
        ByteSource source = memory_source(cut);
        static ArjArchive opened;
        EXPECT_NE(arj_open(&opened, &source), ARJ_OK) << c.what;
    }
}

TEST_F(ArjArchives, UnreadableMembersAreToldNotDecoded)
{
    // A method byte no ARJ writes, with the header's CRC made right again.
    Bytes archive = pack("-m1");
    ByteSource source = memory_source(archive);
    int end;
    ArjMember first = members(source, &end).at(0);
    uint64_t basic = first.header_offset + 4;
    size_t size = archive[first.header_offset + 2] | archive[first.header_offset + 3] << 8;
    archive[basic + 5] = 7;
    uint32_t crc = arj_crc32(0, archive.data() + basic, size);
    for (int i = 0; i < 4; ++i)
        archive[basic + size + i] = (uint8_t)(crc >> 8 * i);
    EXPECT_EQ(members(source, &end).at(0).status, ARJ_ERROR_METHOD);

    Bytes garbled = pack("-gsecret");
    ByteSource garbled_source = memory_source(garbled);
    for (const ArjMember &member : members(garbled_source, &end)) {
        EXPECT_EQ(member.status, ARJ_ERROR_GARBLED);
        static ArjStream stream;
        EXPECT_EQ(arj_stream_open(&stream, &garbled_source, &member), ARJ_ERROR_GARBLED);
    }

    // Volumes of 30 KB: the first is a multi-volume archive.
    ASSERT_EQ(scratch.in("arj a -v30K -y vol.arj d/noise.bin"), 0);
    Bytes volume = scratch.get("vol.arj");
    ByteSource volume_source = memory_source(volume);
    std::vector<ArjMember> list = members(volume_source, &end);
    bool told = end == ARJ_ERROR_VOLUMES;
    for (const ArjMember &member : list)
        told = told || member.status == ARJ_ERROR_VOLUMES;
    EXPECT_TRUE(told);
}

// Cut short anywhere or with any byte changed, an archive gives errors,
// never a crash, a hang, or bytes that differ from the originals.
TEST_F(ArjArchives, DamageGivesErrorsNeverWrongBytes)
{
    for (int method = 0; method <= 4; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        Bytes archive = pack("-r -m" + std::to_string(method));
        for (size_t cut = 0; cut < archive.size(); cut += archive.size() / 37 + 1) {
            Bytes shorter(archive.begin(), archive.begin() + (long)cut);
            ByteSource source = memory_source(shorter);
            int end;
            std::vector<ArjMember> list = members(source, &end);
            EXPECT_NE(end, ARJ_OK) << "cut at " << cut;
            for (const ArjMember &member : list)
                EXPECT_TRUE(decode_whole(source, member).bytes == inputs().at(member.name));
        }
        // Headers have CRCs: a change there is always told. A change in
        // compressed data may decode to the same bytes (a copy from another
        // place that holds them), never to other bytes with a clean end.
        ByteSource whole = memory_source(archive);
        int clean;
        std::vector<ArjMember> list = members(whole, &clean);
        auto in_header = [&](size_t at) {
            if (at < list.front().header_offset)
                return true;
            for (const ArjMember &member : list)
                if (at >= member.header_offset && at < member.data_offset)
                    return true;
            return at >= list.back().data_offset + list.back().compressed_size;
        };
        for (size_t at = 0; at < archive.size(); at += in_header(at) ? 3 : 211) {
            Bytes changed = archive;
            changed[at] ^= 0xA5;
            ByteSource source = memory_source(changed);
            int end;
            int errors = 0;
            for (const ArjMember &member : members(source, &end)) {
                Decoded decoded = decode_whole(source, member);
                if (decoded.status != ARJ_OK) {
                    ++errors;
                    continue;
                }
                ASSERT_EQ(inputs().count(member.name), 1u);
                EXPECT_TRUE(decoded.bytes == inputs().at(member.name)) << "byte " << at;
            }
            errors += end != ARJ_OK;
            if (in_header(at)) {
                EXPECT_GT(errors, 0) << "header byte " << at << " changed unnoticed";
            }
        }
    }
}

// Method 4's literals (a 0 bit, then the byte's 8 bits), packed highest
// bit first.
Bytes fast_literals(const Bytes &original)
{
    Bytes out;
    uint32_t pending = 0;
    int count = 0;
    for (uint8_t byte : original)
        for (int bit = 8; bit >= 0; --bit) {
            pending = pending << 1 | (bit == 8 ? 0u : (uint32_t)(byte >> bit & 1));
            if (++count == 8) {
                out.push_back((uint8_t)pending);
                pending = count = 0;
            }
        }
    if (count > 0)
        out.push_back((uint8_t)(pending << (8 - count)));
    return out;
}

// The last code may end in zero bytes past the member's data (arj reads
// ahead of its input): four of them at most, none past a cut. "ABC" and 8
// zero bytes are 99 bits, 13 bytes whose last 9 are zeros: dropping `drop`
// of them makes the decoder use that many bytes of its own zeros.
TEST(ArjStream, ZerosPastTheEndOfTheData)
{
    const Bytes original = {'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes data = fast_literals(original);
    ASSERT_EQ(data.size(), 13u);
    struct Case {
        size_t drop;
        int cut;
        int status;
    } cases[] = {
        {0, 0, ARJ_OK}, {1, 0, ARJ_OK}, {4, 0, ARJ_OK}, {5, 0, ARJ_ERROR_DATA},
        {6, 0, ARJ_ERROR_DATA}, {0, 1, ARJ_OK}, {1, 1, ARJ_ERROR_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("drop " + std::to_string(c.drop) + (c.cut ? ", cut" : ""));
        Bytes shorter(data.begin(), data.end() - (long)c.drop);
        ByteSource source = memory_source(shorter);
        ArjMember member = {};
        member.method = 4;
        member.status = ARJ_OK;
        member.cut = c.cut;
        member.compressed_size = (uint32_t)shorter.size();
        member.original_size = (uint32_t)original.size();
        member.crc32 = arj_crc32(0, original.data(), original.size());
        for (size_t step : {(size_t)1, (size_t)5, (size_t)100}) {
            static ArjStream stream;
            ASSERT_EQ(arj_stream_open(&stream, &source, &member), ARJ_OK);
            Bytes out;
            uint8_t buffer[100];
            long got;
            while ((got = arj_stream_read(&stream, buffer, step)) > 0)
                out.insert(out.end(), buffer, buffer + got);
            EXPECT_EQ(got < 0 ? stream.status : ARJ_OK, c.status) << "reads of " << step;
            if (c.status == ARJ_OK) {
                EXPECT_TRUE(out == original) << "reads of " << step;
            }
        }
    }
}

TEST(ArjStream, FitsInItsMemoryBound)
{
    EXPECT_LT(sizeof(ArjStream), 100u * 1024);
    EXPECT_LT(sizeof(ArjArchive) + sizeof(ArjMember), 16u * 1024);
}

}  // namespace

namespace {

// The members of SOURCE listed past damage as the container does it: each
// damage's offset, and where arj_resume went on from it.
struct Recovered {
    std::vector<std::string> names;
    std::vector<uint64_t> damage_at, resumed;
};

Recovered list_past_damage(const ByteSource &source)
{
    Recovered got;
    static ArjArchive archive;
    static ArjMember member;
    if (arj_open(&archive, &source) != ARJ_OK && !arj_open_damaged(&archive, &source))
        return got;
    int status;
    for (int next; (next = arj_next(&archive, &member, &status)) != 0;) {
        if (next > 0) {
            got.names.push_back(member.name);
            continue;
        }
        got.damage_at.push_back(archive.damage_at);
        got.resumed.push_back(arj_resume(&archive, archive.damage_at + 1));
        if (got.resumed.back() == UINT64_MAX)
            break;
    }
    return got;
}

}  // namespace

// A header whose CRC fails hides its member alone: the listing goes on at
// the next header, found by its id, and lists the rest as the intact one.
TEST_F(ArjArchives, EveryHeaderDamagedHidesItsMemberAlone)
{
    Bytes archive = pack("-r -m1");
    ByteSource intact = memory_source(archive);
    int end;
    std::vector<ArjMember> list = members(intact, &end);
    ASSERT_EQ(end, ARJ_OK);
    for (size_t damaged = 0; damaged <= list.size(); ++damaged) {
        // 0: the main header; then each member's.
        uint64_t at = damaged == 0 ? 0 : list[damaged - 1].header_offset;
        SCOPED_TRACE("header at " + std::to_string(at));
        Bytes changed = archive;
        changed[at + 4 + 8] ^= 0x40;  // its time: only the CRC tells
        ByteSource source = memory_source(changed);
        Recovered got = list_past_damage(source);
        std::vector<std::string> expected;
        for (size_t i = 0; i < list.size(); ++i)
            if (i + 1 != damaged)
                expected.push_back(list[i].name);
        EXPECT_EQ(got.names, expected);
        ASSERT_EQ(got.damage_at, std::vector<uint64_t>{at});
        uint64_t next = damaged < list.size() ? list[damaged].header_offset : UINT64_MAX;
        EXPECT_EQ(got.resumed, std::vector<uint64_t>{next});
    }
}

// Ids of headers that are none, by the thousand: the search gives up,
// and says so, rather than checking each at a header's cost for ever.
TEST_F(ArjArchives, FalseIdsCostABoundedSearch)
{
    Bytes archive = pack("-m1");
    for (size_t count : {100u, 40000u}) {
        SCOPED_TRACE(count);
        Bytes bytes = {0x60, 0xEA, 0x00, 0x00};  // a main header of size 0: damaged
        for (size_t i = 0; i < count; ++i)
            bytes.insert(bytes.end(), {0x60, 0xEA, 0x28, 0x0A});  // 2,600 bytes said
        size_t real = bytes.size();
        bytes.insert(bytes.end(), archive.begin(), archive.end());
        ByteSource source = memory_source(bytes);
        static ArjArchive opened;
        ASSERT_NE(arj_open(&opened, &source), ARJ_OK);
        bool few = count < 1000;
        EXPECT_EQ(arj_open_damaged(&opened, &source), few);
        uint64_t found = arj_resume(&opened, 1);
        // The main header found is skipped: the first member's header follows it.
        EXPECT_EQ(found == UINT64_MAX, !few);
        EXPECT_EQ(opened.exhausted != 0, !few);
        if (few) {
            EXPECT_GT(found, real);
        }
    }
}

// The first volume of a multi-volume set is read: a member wholly inside
// it decodes, the one continued on the next volume says so.
TEST_F(ArjArchives, AVolumeOfSeveralIsRead)
{
    ASSERT_EQ(scratch.in("arj a -v30K -y vol.arj d/sub/lines.txt d/noise.bin"), 0);
    Bytes volume = scratch.get("vol.arj");
    ByteSource source = memory_source(volume);
    int end;
    std::vector<ArjMember> list = members(source, &end);
    EXPECT_EQ(end, ARJ_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].status, ARJ_OK);
    EXPECT_TRUE(decode_whole(source, list[0]).bytes == inputs().at("d/sub/lines.txt"));
    EXPECT_EQ(list[1].status, ARJ_ERROR_VOLUMES);
    Bytes next = scratch.get("vol.a01");
    ByteSource rest = memory_source(next);
    std::vector<ArjMember> continued = members(rest, &end);
    ASSERT_FALSE(continued.empty());
    EXPECT_EQ(continued[0].status, ARJ_ERROR_VOLUME_START);
}
