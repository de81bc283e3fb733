// arc_test.cpp: the ARC reader on archives that Debian's arc writes at test
// time: each method it chooses, partial reads, recognition, and damage.
#include <string.h>

#include "archive_tools.h"
#include "containers/arc/arc.h"

namespace {

struct Decoded {
    int status;
    Bytes bytes;
};

Decoded decode_whole(const ByteSource &source, const ArcMember &member)
{
    static ArcStream stream;
    Decoded result{arc_stream_open(&stream, &source, &member), {}};
    uint8_t buffer[7000];
    long got;
    while (result.status == ARC_OK && (got = arc_stream_read(&stream, buffer, sizeof buffer)) != 0) {
        if (got < 0)
            result.status = stream.status;
        else
            result.bytes.insert(result.bytes.end(), buffer, buffer + got);
    }
    return result;
}

std::vector<ArcMember> members(const ByteSource &source, int *end_status)
{
    std::vector<ArcMember> list;
    static ArcArchive archive;
    *end_status = arc_open(&archive, &source);
    if (*end_status != ARC_OK)
        return list;
    static ArcMember member;
    int status = ARC_OK;
    while (arc_next(&archive, &member, &status) == 1)
        list.push_back(member);
    *end_status = status;
    return list;
}

// Each input with the method arc chooses for it (stored, packed, squeezed,
// crunched); squashing is asked for with q.
struct Input {
    const char *name;
    Bytes bytes;
    int method, squashed_method;
};

const std::vector<Input> &inputs()
{
    static const std::vector<Input> files = {
        {"noise.bin", random_bytes(40000, 1), 2, 2},
        {"runs.bin", runs_between_noise(3), 3, 3},
        {"skewed.bin", skewed_runs(), 4, 4},
        {"lines.txt", text_lines(4000), 8, 9},
        {"tiny.txt", Bytes{'t', 'i', 'n', 'y', '\n'}, 2, 2},
    };
    return files;
}

const Input *find_input(const std::string &name)
{
    for (const Input &file : inputs())
        if (name == file.name)
            return &file;
    return nullptr;
}

const Input &input(const std::string &name)
{
    const Input *found = find_input(name);
    if (found == nullptr) {
        ADD_FAILURE() << "unknown member " << name;
        return inputs().front();
    }
    return *found;
}

class ArcArchives : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tool_present("arc"))
            GTEST_SKIP() << "arc is not installed";
        for (const Input &file : inputs())
            scratch.put(file.name, file.bytes);
    }
    Bytes pack(const std::string &command)
    {
        std::string names;
        for (const Input &file : inputs())
            names += std::string(" ") + file.name;
        EXPECT_EQ(scratch.in("arc " + command + " out.arc" + names), 0);
        Bytes archive = scratch.get("out.arc");
        scratch.in("rm -f out.arc");
        return archive;
    }
    Scratch scratch;
};

TEST_F(ArcArchives, EachMethodDecodesEveryMemberWithItsCrc)
{
    for (const char *command : {"a", "aq"}) {
        SCOPED_TRACE(command);
        Bytes archive = pack(command);
        ByteSource source = memory_source(archive);
        int end;
        std::vector<ArcMember> list = members(source, &end);
        EXPECT_EQ(end, ARC_OK);
        ASSERT_EQ(list.size(), inputs().size());
        for (const ArcMember &member : list) {
            SCOPED_TRACE(member.name);
            const Input &original = input(member.name);
            EXPECT_EQ(member.method, command[1] ? original.squashed_method : original.method);
            EXPECT_EQ(member.original_size, original.bytes.size());
            Decoded decoded = decode_whole(source, member);
            EXPECT_EQ(decoded.status, ARC_OK) << arc_status_text(decoded.status);
            EXPECT_TRUE(decoded.bytes == original.bytes);
        }
    }
}

TEST_F(ArcArchives, PartialReadsGiveTheWholeDecodesBytes)
{
    for (const char *command : {"a", "aq"}) {
        SCOPED_TRACE(command);
        Bytes archive = pack(command);
        ByteSource source = memory_source(archive);
        int end;
        for (const ArcMember &member : members(source, &end)) {
            const Bytes &original = input(member.name).bytes;
            if (original.size() < 32000 + 32)
                continue;
            static ArcStream stream;
            ASSERT_EQ(arc_stream_open(&stream, &source, &member), ARC_OK);
            uint8_t head[32], block[32];
            ASSERT_EQ(arc_stream_read(&stream, head, 32), 32);
            EXPECT_TRUE(std::equal(head, head + 32, original.begin()));
            ASSERT_EQ(arc_stream_skip(&stream, 32000 - 32), ARC_OK);
            ASSERT_EQ(arc_stream_read(&stream, block, 32), 32);
            EXPECT_TRUE(std::equal(block, block + 32, original.begin() + 32000));
        }
    }
}

// A header of METHOD for a NAME and sizes, then DATA and the end marker.
Bytes handmade(uint8_t method, const char *name, uint32_t compressed, uint32_t original,
               const Bytes &data)
{
    Bytes bytes = {0x1A, method};
    Bytes field(13, 0);
    std::copy(name, name + strlen(name), field.begin());
    bytes.insert(bytes.end(), field.begin(), field.end());
    for (int i = 0; i < 4; ++i)
        bytes.push_back((uint8_t)(compressed >> 8 * i));
    bytes.insert(bytes.end(), 6, 0);  // date, time, CRC
    if (method != 1)
        for (int i = 0; i < 4; ++i)
            bytes.push_back((uint8_t)(original >> 8 * i));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(0x1A);
    bytes.push_back(0x00);
    return bytes;
}

TEST(ArcRecognition, AnOrdinaryFileIsNeverAnArchive)
{
    Bytes four = {1, 2, 3, 4};
    struct Case {
        const char *what;
        Bytes bytes;
        int recognised;
    } cases[] = {
        {"stocké", handmade(2, "A.TXT", 4, 4, four), 1},
        {"ancien stocké", handmade(1, "A.TXT", 4, 4, four), 1},
        {"PAK écrasé", handmade(10, "A.TXT", 4, 9, four), 1},
        {"méthode 12", handmade(12, "A.TXT", 4, 9, four), 0},
        {"nom vide", handmade(2, "", 4, 4, four), 0},
        {"nom de contrôle", handmade(2, "A\x01", 4, 4, four), 0},
        {"stocké de tailles différentes", handmade(2, "A.TXT", 4, 5, four), 0},
        {"taille au-delà du fichier", handmade(3, "A.TXT", 400, 5, four), 0},
        {"texte", text_lines(5), 0},
        {"1A seul", Bytes{0x1A, 0x02, 'A', 0}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(arc_recognise(c.bytes.data(), c.bytes.size(), c.bytes.size()), c.recognised)
            << c.what;
        ByteSource source = memory_source(c.bytes);
        static ArcArchive archive;
        EXPECT_EQ(arc_open(&archive, &source) == ARC_OK, c.recognised == 1) << c.what;
    }
    // A next header that is not one: an archive's first header followed by text.
    Bytes followed = handmade(2, "A.TXT", 4, 4, four);
    followed[29 + 4] = 'x';
    EXPECT_FALSE(arc_recognise(followed.data(), followed.size(), followed.size()));
}

// ARC 4's crunching as its description gives it, written here apart from
// the reader: runs packed (for 6 and 7), then 12-bit codes that are the
// strings' places in a hashed table of 4096 with chained collisions.
struct OldCrunch {
    int method;
    uint16_t prefix[4096], link[4096];
    uint8_t last[4096];
    bool taken[4096] = {};
    int count = 0;

    int hash(int p, int b) const
    {
        uint32_t sum = (uint32_t)(p + b) & 0xFFFF;
        if (method == 7)
            return (int)(sum * 15073u % 4096);
        uint32_t square = ((sum | 0x800) & 0xFFFF) * ((sum | 0x800) & 0xFFFF);
        return (int)(square / 64 % 4096);
    }
    int find(int p, int b) const
    {
        for (int place = hash(p, b);; place = link[place]) {
            if (!taken[place])
                return -1;
            if (prefix[place] == p && last[place] == b)
                return place;
            if (link[place] == 0)
                return -1;
        }
    }
    void enter(int p, int b)
    {
        if (count == 4096)
            return;
        int place = hash(p, b);
        if (taken[place]) {
            while (link[place] != 0)
                place = link[place];
            int free_place = (place + 101) % 4096;
            while (taken[free_place])
                free_place = (free_place + 1) % 4096;
            link[place] = (uint16_t)free_place;
            place = free_place;
        }
        taken[place] = true;
        link[place] = 0;
        prefix[place] = (uint16_t)p;
        last[place] = (uint8_t)b;
        ++count;
    }
    Bytes pack(const Bytes &input)
    {
        Bytes runs;
        for (size_t i = 0; i < input.size();) {
            size_t n = 1;
            while (i + n < input.size() && input[i + n] == input[i] && n < 255)
                ++n;
            runs.push_back(input[i]);
            if (input[i] == 0x90)
                runs.push_back(0);
            if (n > 2) {
                runs.push_back(0x90);
                runs.push_back((uint8_t)n);
            } else if (n == 2) {
                runs.push_back(input[i]);
                if (input[i] == 0x90)
                    runs.push_back(0);
            }
            i += n;
        }
        return runs;
    }
    Bytes crunch(const Bytes &input)
    {
        Bytes bytes = method == 5 ? input : pack(input);
        for (int b = 0; b < 256; ++b)
            enter(0xFFFF, b);
        std::vector<int> codes;
        int current = find(0xFFFF, bytes[0]);
        for (size_t i = 1; i < bytes.size(); ++i) {
            int longer = find(current, bytes[i]);
            if (longer >= 0) {
                current = longer;
                continue;
            }
            codes.push_back(current);
            enter(current, bytes[i]);
            current = find(0xFFFF, bytes[i]);
        }
        codes.push_back(current);
        Bytes out;
        for (size_t i = 0; i < codes.size(); i += 2) {
            out.push_back((uint8_t)(codes[i] >> 4));
            if (i + 1 < codes.size()) {
                out.push_back((uint8_t)((codes[i] & 0x0F) << 4 | codes[i + 1] >> 8));
                out.push_back((uint8_t)codes[i + 1]);
            } else {
                out.push_back((uint8_t)((codes[i] & 0x0F) << 4));
            }
        }
        return out;
    }
};

uint16_t crc16(const Bytes &bytes)
{
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (uint16_t)(crc >> 1 ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

TEST(ArcMembers, OldCrunchingDecodesWithEachHash)
{
    Bytes lines = text_lines(3000);  // fills the table, which then stays full
    Bytes runs = skewed_runs();
    for (int method : {5, 6, 7})
        for (const Bytes *original : {&lines, &runs}) {
            SCOPED_TRACE(method);
            static OldCrunch encoder;
            encoder = OldCrunch{method, {}, {}, {}, {}, 0};
            Bytes data = encoder.crunch(*original);
            Bytes archive = handmade((uint8_t)method, "OLD.TXT", (uint32_t)data.size(),
                                     (uint32_t)original->size(), data);
            uint16_t crc = crc16(*original);
            archive[23] = (uint8_t)crc;
            archive[24] = (uint8_t)(crc >> 8);
            ByteSource source = memory_source(archive);
            int end;
            std::vector<ArcMember> list = members(source, &end);
            ASSERT_EQ(list.size(), 1u);
            Decoded decoded = decode_whole(source, list[0]);
            EXPECT_EQ(decoded.status, ARC_OK) << arc_status_text(decoded.status);
            EXPECT_TRUE(decoded.bytes == *original);
        }
}

// A squeezing tree that is a chain 12 nodes deep: node k's 0 is the byte
// k, its 1 the next node; the last node's 1 is the end. Value k is coded as
// k ones and a zero (11: eleven ones, then the zero; the end: twelve ones),
// codes longer than a look-up of 8 levels, the bits lowest first.
Bytes chain_squeezed(const std::vector<int> &values, size_t drop)
{
    Bytes data = {12, 0};
    for (int node = 0; node < 12; ++node) {
        int16_t zero = (int16_t)-(node + 1), one = (int16_t)(node < 11 ? node + 1 : -(256 + 1));
        for (int16_t child : {zero, one}) {
            data.push_back((uint8_t)child);
            data.push_back((uint8_t)((uint16_t)child >> 8));
        }
    }
    uint32_t pending = 0;
    int count = 0;
    auto put = [&](int bit) {
        pending |= (uint32_t)bit << count;
        if (++count == 8) {
            data.push_back((uint8_t)pending);
            pending = count = 0;
        }
    };
    for (int value : values) {
        for (int i = 0; i < (value == 256 ? 12 : value); ++i)
            put(1);
        if (value != 256)
            put(0);
    }
    if (count > 0)
        data.push_back((uint8_t)pending);
    data.resize(data.size() - drop);
    return data;
}

TEST(ArcMembers, SqueezedCodesDeeperThanTheTable)
{
    const Bytes original = {10, 3, 11, 0, 9, 8, 11, 1};
    std::vector<int> values(original.begin(), original.end());
    values.push_back(256);
    struct Case {
        const char *what;
        size_t drop;
        int status;
    } cases[] = {
        {"whole", 0, ARC_OK},
        // 61 bits of codes in 10 bytes, then the end's 12: its size read,
        // the member never reads its end code.
        {"the end code cut off", 2, ARC_OK},
        {"cut inside a 12-bit code", 3, ARC_ERROR_DATA},
        {"cut inside a 10-bit code", 6, ARC_ERROR_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = chain_squeezed(values, c.drop);
        Bytes archive = handmade(4, "CHAIN.BIN", (uint32_t)data.size(), (uint32_t)original.size(),
                                 data);
        uint16_t crc = crc16(original);
        archive[23] = (uint8_t)crc;
        archive[24] = (uint8_t)(crc >> 8);
        ByteSource source = memory_source(archive);
        int end;
        std::vector<ArcMember> list = members(source, &end);
        ASSERT_EQ(list.size(), 1u);
        Decoded decoded = decode_whole(source, list[0]);
        EXPECT_EQ(decoded.status, c.status) << arc_status_text(decoded.status);
        if (c.status == ARC_OK) {
            EXPECT_TRUE(decoded.bytes == original);
        }
    }
}

TEST(ArcMembers, MethodsNotDecodedAreToldAsSuch)
{
    for (uint8_t method : {10, 11}) {
        Bytes archive = handmade(method, "A.TXT", 4, 9, Bytes{1, 2, 3, 4});
        ByteSource source = memory_source(archive);
        int end;
        std::vector<ArcMember> list = members(source, &end);
        EXPECT_EQ(end, ARC_OK);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].status, ARC_ERROR_METHOD) << (int)method;
        static ArcStream stream;
        EXPECT_EQ(arc_stream_open(&stream, &source, &list[0]), ARC_ERROR_METHOD);
    }
    // A member of method 1 has the short header, its original size its stored size.
    Bytes old = handmade(1, "OLD.BIN", 4, 0, Bytes{1, 2, 3, 4});
    ByteSource source = memory_source(old);
    int end;
    std::vector<ArcMember> list = members(source, &end);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].data_offset, 25u);
    EXPECT_EQ(list[0].original_size, 4u);
}

TEST_F(ArcArchives, DamageGivesErrorsNeverWrongBytes)
{
    for (const char *command : {"a", "aq"}) {
        SCOPED_TRACE(command);
        Bytes archive = pack(command);
        // arc may leave bytes after the end marker: cuts there lose nothing.
        ByteSource whole = memory_source(archive);
        int clean;
        ArcMember last = members(whole, &clean).back();
        uint64_t marker = last.data_offset + last.compressed_size;
        ASSERT_EQ(clean, ARC_OK);
        for (size_t cut = 0; cut < marker; cut += marker / 37 + 1) {
            Bytes shorter(archive.begin(), archive.begin() + (long)cut);
            ByteSource source = memory_source(shorter);
            int end;
            int errors = 0;
            for (const ArcMember &member : members(source, &end)) {
                Decoded decoded = decode_whole(source, member);
                errors += decoded.status != ARC_OK;
                EXPECT_TRUE(decoded.status != ARC_OK || decoded.bytes == input(member.name).bytes);
            }
            // Cut between two members, the archive reads as a shorter one.
            EXPECT_TRUE(end != ARC_OK || errors > 0 || archive[cut] == 0x1A) << "cut at " << cut;
        }
        for (size_t at = 0; at < archive.size(); at += 97) {
            Bytes changed = archive;
            changed[at] ^= 0xA5;
            ByteSource source = memory_source(changed);
            int end;
            // Headers have no CRC: a changed name is another member's.
            for (const ArcMember &member : members(source, &end)) {
                Decoded decoded = decode_whole(source, member);
                const Input *original = find_input(member.name);
                if (decoded.status == ARC_OK && original != nullptr) {
                    EXPECT_TRUE(decoded.bytes == original->bytes) << "byte " << at;
                }
            }
        }
    }
}

TEST(ArcStream, FitsInItsMemoryBound)
{
    EXPECT_LT(sizeof(ArcStream), 100u * 1024);
}

}  // namespace

namespace {

// The names listed past damage as the container does it.
std::vector<std::string> names_past_damage(const ByteSource &source, std::vector<uint64_t> *resumed)
{
    std::vector<std::string> names;
    static ArcArchive archive;
    static ArcMember member;
    if (arc_open(&archive, &source) != ARC_OK && !arc_open_damaged(&archive, &source))
        return names;
    int status;
    for (int next; (next = arc_next(&archive, &member, &status)) != 0;) {
        if (next > 0) {
            names.push_back(member.name);
            continue;
        }
        resumed->push_back(arc_resume(&archive, archive.damage_at + 1));
        if (resumed->back() == UINT64_MAX)
            break;
    }
    return names;
}

}  // namespace

// A header without its mark hides its member alone: the next one is found
// by its mark, checked by the mark where its data end.
TEST_F(ArcArchives, EveryHeaderDamagedHidesItsMemberAlone)
{
    Bytes archive = pack("a");
    ByteSource intact = memory_source(archive);
    int end;
    std::vector<ArcMember> list = members(intact, &end);
    ASSERT_EQ(end, ARC_OK);
    for (size_t damaged = 0; damaged < list.size(); ++damaged) {
        SCOPED_TRACE(list[damaged].name);
        for (size_t field : {0u, 1u}) {  // the mark, the method
            Bytes changed = archive;
            changed[list[damaged].header_offset + field] = field == 0 ? 0x55 : 0x7F;
            ByteSource source = memory_source(changed);
            std::vector<uint64_t> resumed;
            std::vector<std::string> names = names_past_damage(source, &resumed);
            // Without its first mark, the file shows no sign of ARC at all.
            bool unmarked = damaged == 0 && field == 0;
            std::vector<std::string> expected;
            for (size_t i = 0; i < list.size() && !unmarked; ++i)
                if (i != damaged)
                    expected.push_back(list[i].name);
            EXPECT_EQ(names, expected);
            uint64_t next = damaged + 1 < list.size() ? list[damaged + 1].header_offset
                                                       : UINT64_MAX;
            EXPECT_EQ(resumed, unmarked ? std::vector<uint64_t>{} : std::vector<uint64_t>{next});
        }
    }
}

TEST(ArcRecognition, ADamagedFirstHeaderIsAnArchiveOnlyWithMoreBehind)
{
    Bytes four = {1, 2, 3, 4};
    Bytes sound = handmade(2, "A.TXT", 4, 4, four);
    Bytes second = handmade(2, "B.TXT", 4, 4, four);
    Bytes two = sound;
    two.pop_back();
    two.pop_back();  // its end marker
    two.insert(two.end(), second.begin(), second.end());
    Bytes unknown = two;
    unknown[1] = 0x7F;
    Bytes huge = handmade(3, "A.TXT", 400, 5, four);
    // Unix's compiled terminfo: 0x1A 0x01, then sizes where ARC has a name.
    Bytes terminfo = {0x1A, 0x01, 0x3D, 0x00, 0x26, 0x00, 0x0F, 0x00, 0x9D, 0x01, 0x10, 0x06};
    std::string names = "xterm|xterm terminal emulator";
    terminfo.insert(terminfo.end(), names.begin(), names.end());
    terminfo.resize(terminfo.size() + 30, 0);
    struct Case {
        const char *what;
        Bytes bytes;
        int archive;
    } cases[] = {
        {"méthode inconnue, un membre derrière", unknown, 1},
        {"méthode inconnue seule", [&] { Bytes b = sound; b[1] = 0x7F; return b; }(), 0},
        {"données coupées", huge, 1},
        {"en-tête coupé", Bytes(sound.begin(), sound.begin() + 20), 1},
        {"nom coupé", Bytes(sound.begin(), sound.begin() + 10), 0},
        {"terminfo", terminfo, 0},
        {"texte", text_lines(50), 0},
    };
    for (const Case &c : cases) {
        ByteSource source = memory_source(c.bytes);
        static ArcArchive archive;
        EXPECT_NE(arc_open(&archive, &source), ARC_OK) << c.what;
        EXPECT_EQ(arc_looks_like(c.bytes.data(), c.bytes.size()) &&
                      arc_open_damaged(&archive, &source),
                  c.archive == 1)
            << c.what;
    }
}

// Marks of headers that are none, each sending the check far away: the
// search gives up rather than reading for ever.
TEST(ArcRecognition, FalseMarksCostABoundedSearch)
{
    for (size_t count : {100u, 200000u}) {
        SCOPED_TRACE(count);
        Bytes bytes;
        for (size_t i = 0; i < count; ++i) {
            // A plausible header whose data would end 100 KiB further, on no mark.
            Bytes fake = handmade(3, "F.TXT", 100 * 1024, 9, Bytes{});
            fake.resize(29);
            bytes.insert(bytes.end(), fake.begin(), fake.end());
        }
        bytes.resize(bytes.size() + 200 * 1024, 'x');
        size_t real = bytes.size();
        Bytes sound = handmade(2, "A.TXT", 4, 4, Bytes{1, 2, 3, 4});
        bytes.insert(bytes.end(), sound.begin(), sound.end());
        ByteSource source = memory_source(bytes);
        static ArcArchive archive;
        ASSERT_TRUE(arc_looks_like(bytes.data(), bytes.size()));
        EXPECT_EQ(arc_open_damaged(&archive, &source), count < 1000);
        EXPECT_EQ(archive.exhausted != 0, count >= 1000);
        if (count < 1000) {
            EXPECT_EQ(arc_resume(&archive, 1), real);
        }
    }
}
