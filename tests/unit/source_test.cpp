// source_test.cpp: members decoded forward behind a window: what a read
// before the window, inside it and past it costs and delivers; spools that
// keep what is read again; the budget of decoded bytes; pieces of a source.
#include <gtest/gtest.h>

#include <vector>

#include "containers/source.h"
#include "platform/host/options.h"

namespace {

// A decoder of the bytes (i * 7) & 0xFF, `size` of them, delivered in pieces
// of at most `piece`, damaged from `damaged_at` on; it counts its restarts.
struct counting {
    uint64_t size;
    uint64_t position;
    size_t piece;
    uint64_t damaged_at;
    int restarts;
    int *closed;
};

uint8_t byte_at(uint64_t i) { return (uint8_t)(i * 7); }

long decode(void *state, uint8_t *buffer, size_t length)
{
    counting *c = (counting *)state;
    if (c->position >= c->damaged_at)
        return -1;
    size_t n = length < c->piece ? length : c->piece;
    if (n > c->size - c->position)
        n = (size_t)(c->size - c->position);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = byte_at(c->position + i);
    c->position += n;
    return (long)n;
}

int restart(void *state)
{
    counting *c = (counting *)state;
    c->position = 0;
    ++c->restarts;
    return 0;
}

void finish(void *state) { ++*((counting *)state)->closed; }

const member_stream_type counting_type = {decode, restart, finish};

struct Member {
    counting decoder;
    int closed = 0;
    byte_source *source;

    Member(uint64_t size, size_t piece, uint64_t damaged_at = UINT64_MAX)
        : decoder{size, 0, piece, damaged_at, 0, &closed},
          source(stream_source(&counting_type, &decoder, size))
    {
    }
    ~Member() { source_close(source); }

    // Reads at `offset` and checks every byte delivered.
    long read(uint64_t offset, size_t length)
    {
        std::vector<uint8_t> buffer(length);
        long got = source_read_at(source, offset, buffer.data(), length);
        for (long i = 0; i < got; ++i)
            EXPECT_EQ(buffer[i], byte_at(offset + i)) << "at " << offset + i;
        return got;
    }
};

TEST(StreamSource, ProbeStepsBackCostNoRestart)
{
    Member member(1 << 20, 1000);
    EXPECT_EQ(member.read(0, 32), 32);
    EXPECT_EQ(member.read(0x7FFF, 32), 32);  // the farthest marker block
    EXPECT_EQ(member.read(0, 32), 32);       // the header again, still kept
    EXPECT_EQ(member.read(100, 32), 32);
    EXPECT_EQ(member.decoder.restarts, 0);
}

TEST(StreamSource, ReadBeforeTheWindowRestartsOnce)
{
    Member member(1 << 20, 4096);
    EXPECT_EQ(member.read(500000, 64), 64);
    EXPECT_EQ(member.read(500000 - STREAM_WINDOW / 2, 64), 64);  // inside: kept
    EXPECT_EQ(member.decoder.restarts, 0);
    EXPECT_EQ(member.read(10, 64), 64);
    EXPECT_EQ(member.decoder.restarts, 1);
    EXPECT_EQ(member.read(20, 64), 64);
    EXPECT_EQ(member.decoder.restarts, 1);
}

TEST(StreamSource, EndsWideReadsAndDamage)
{
    Member member(100000, 3000);
    EXPECT_EQ(member.read(99990, 64), 10);  // short at the end
    EXPECT_EQ(member.read(100000, 64), 0);
    // A read wider than the window is copied as it is decoded: whole.
    EXPECT_EQ(member.read(0, 3 * STREAM_WINDOW), 100000);
    EXPECT_EQ(member.decoder.restarts, 1);
    EXPECT_EQ(member.read(100000 - STREAM_WINDOW, 100), 100);  // still kept
    EXPECT_EQ(member.decoder.restarts, 1);

    Member damaged(100000, 1000, 5000);
    EXPECT_EQ(damaged.read(0, 32), 32);
    EXPECT_EQ(damaged.read(4990, 32), 10);  // up to the damage
    EXPECT_EQ(damaged.read(6000, 32), -1);
    EXPECT_EQ(damaged.read(7000, 32), -1);  // and every read after it
}

TEST(StreamSource, SlicesOwnTheirParentOnlyWhenTold)
{
    Member member(5000, 512);
    byte_source *part = slice_source(member.source, 1000, 100, 0);
    uint8_t buffer[200];
    EXPECT_EQ(source_read_at(part, 0, buffer, sizeof buffer), 100);
    EXPECT_EQ(buffer[0], byte_at(1000));
    EXPECT_EQ(source_read_at(part, 100, buffer, 1), 0);
    source_close(part);
    EXPECT_EQ(member.closed, 0);

    counting decoder{5000, 0, 512, UINT64_MAX, 0, &member.closed};
    byte_source *owned = slice_source(stream_source(&counting_type, &decoder, 5000), 10, 10, 1);
    EXPECT_EQ(source_read_at(owned, 0, buffer, 20), 10);
    EXPECT_EQ(buffer[0], byte_at(10));
    source_close(owned);
    EXPECT_EQ(member.closed, 1);
}

// A spool over a member read back and forth, as a ZIP inside one is.
TEST(Spool, KeepingAllDecodesOnce)
{
    counting decoder{300000, 0, 4096, UINT64_MAX, 0, nullptr};
    int closed = 0;
    decoder.closed = &closed;
    byte_source *kept = spool_source(stream_source(&counting_type, &decoder, 300000), 1);
    std::vector<uint8_t> buffer(70000);
    // Its end first, then its start, then the middle: decoded once.
    ASSERT_EQ(source_read_at(kept, 299000, buffer.data(), 2000), 1000);
    EXPECT_EQ(buffer[0], byte_at(299000));
    ASSERT_EQ(source_read_at(kept, 0, buffer.data(), 70000), 70000);
    for (size_t i = 0; i < 70000; ++i)
        ASSERT_EQ(buffer[i], byte_at(i)) << i;
    ASSERT_EQ(source_read_at(kept, 150000, buffer.data(), 64), 64);
    EXPECT_EQ(buffer[63], byte_at(150063));
    EXPECT_EQ(decoder.restarts, 0);
    source_close(kept);
    EXPECT_EQ(closed, 1);
}

// Ranges asked for are kept as the stream passes them, however far a read
// jumps; bytes not asked for are decoded again.
TEST(Spool, KeepsWhatIsAskedAsItPasses)
{
    Member member(1 << 20, 4096);
    byte_source *forward = member.source;
    member.source = spool_source(forward, 0);
    source_keep(member.source, 1000, 200);
    source_keep(member.source, 1100, 300);    // joined to the one before
    source_keep(member.source, 600000, 100);  // far on
    byte_source *part = slice_source(member.source, 700000, 1000, 0);
    source_keep(part, 10, 20);                // through a slice: at 700010
    source_close(part);
    EXPECT_EQ(member.read(900000, 32), 32);   // a jump over all of them
    EXPECT_EQ(member.decoder.restarts, 0);
    EXPECT_EQ(member.read(1000, 400), 400);
    EXPECT_EQ(member.read(600000, 100), 100);
    EXPECT_EQ(member.read(700010, 20), 20);
    EXPECT_EQ(member.decoder.restarts, 0);
    EXPECT_EQ(member.read(5000, 10), 10);      // never asked for: decoded again
    EXPECT_EQ(member.decoder.restarts, 1);
    EXPECT_EQ(member.read(1000, 400), 400);    // still kept
    EXPECT_EQ(member.decoder.restarts, 1);
}

// More than all spools may hold in memory: the rest in a temporary file,
// read back the same.
TEST(Spool, BeyondItsMemoryInATemporaryFile)
{
    const uint64_t size = 3 * (uint64_t)SPOOL_MEMORY + 12345;
    Member member((uint64_t)size, 65536);
    member.source = spool_source(member.source, 1);
    EXPECT_EQ(member.read(size - 100, 100), 100);
    for (uint64_t at = 0; at < size; at += 1 << 20)
        EXPECT_EQ(member.read(at, 4096), size - at < 4096 ? (long)(size - at) : 4096);
    EXPECT_EQ(member.decoder.restarts, 0);
    // Two spools at once share the memory.
    Member other(2 * (uint64_t)SPOOL_MEMORY, 65536);
    other.source = spool_source(other.source, 1);
    EXPECT_EQ(other.read(2 * (uint64_t)SPOOL_MEMORY - 10, 10), 10);
    EXPECT_EQ(other.read(0, 100), 100);
    EXPECT_EQ(member.read(7, 100), 100);
    EXPECT_EQ(other.decoder.restarts + member.decoder.restarts, 0);
}

TEST(DecodeBudget, SpentForOneFileAndToldOnce)
{
    decode_budget_set(100000);
    decode_budget_begin();
    {
        Member member(500000, 4096);
        EXPECT_EQ(member.read(50000, 32), 32);
        EXPECT_FALSE(decode_budget_spent());
        EXPECT_EQ(member.read(200000, 32), -1);  // past the budget
        EXPECT_TRUE(decode_budget_spent());
        EXPECT_TRUE(decode_budget_news());
        EXPECT_FALSE(decode_budget_news());       // told once
        Member next(1000, 100);
        EXPECT_EQ(next.read(0, 10), -1);          // every decoder of the file fails
    }
    decode_budget_begin();                         // the next file: its own
    {
        Member member(500000, 4096);
        EXPECT_EQ(member.read(90000, 32), 32);
        EXPECT_FALSE(decode_budget_spent());
    }
    decode_budget_set(DECODE_BUDGET_DEFAULT);
    decode_budget_begin();
}

TEST(DecodeBudget, ARecognitionTakesItsShare)
{
    decode_budget_set(64 * 10000);  // a share of 10,000 bytes
    decode_budget_begin();
    {
        Member member(200000, 4096);
        decode_budget_recognition_begin();
        EXPECT_EQ(member.read(5000, 32), 32);
        EXPECT_FALSE(decode_budget_recognition_end());
        decode_budget_recognition_begin();
        EXPECT_EQ(member.read(100000, 32), -1);
        EXPECT_TRUE(decode_budget_recognition_end());
        EXPECT_FALSE(decode_budget_spent());  // the file's budget is still there
        Member after(200000, 4096);
        EXPECT_EQ(after.read(100000, 32), 32);
    }
    decode_budget_set(DECODE_BUDGET_DEFAULT);
    decode_budget_begin();
}

TEST(Pieces, ReadAsOneAcrossTheirJoints)
{
    Member member(10000, 1000);
    const source_piece table[] = {{100, 50}, {5000, 10}, {9990, 100}};
    byte_source *run = pieces_source(member.source, table, 3);
    ASSERT_EQ(source_size(run), 160u);
    uint8_t buffer[200];
    // The last piece runs past its parent's end: the run ends there.
    ASSERT_EQ(source_read_at(run, 40, buffer, sizeof buffer), 30);
    EXPECT_EQ(buffer[0], byte_at(140));
    EXPECT_EQ(buffer[10], byte_at(5000));
    EXPECT_EQ(buffer[20], byte_at(9990));
    // A read that begins where the parent ended fails: the bytes its pieces
    // claim are missing, as a file of a cut CD image's are.
    EXPECT_EQ(source_read_at(run, 70, buffer, 10), -1);
    source_close(run);
}

TEST(ByteCount, OptionValues)
{
    const struct {
        const char *text;
        int result;
        uint64_t bytes;
    } cases[] = {
        {"1", 0, 1}, {"512k", 0, 512 << 10}, {"512K", 0, 512 << 10}, {"8G", 0, 8ull << 30},
        {"2t", 0, 2ull << 40}, {"4096", 0, 4096}, {"18446744073709551615", 0, UINT64_MAX},
        {"", -1, 0}, {"0", -1, 0}, {"0K", -1, 0}, {"12Q", -1, 0}, {"4GG", -1, 0},
        {"1.5G", -1, 0}, {"-5", -1, 0}, {"G", -1, 0}, {"18446744073709551616", -1, 0},
        {"16777216T", -1, 0}, {" 5", -1, 0},
    };
    for (const auto &c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(read_byte_count(c.text, &bytes), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

}  // namespace
