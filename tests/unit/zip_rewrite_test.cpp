// zip_rewrite_test.cpp: a member taken out of ZIP archives that Info-ZIP's zip writes.
//
// Each case makes its archive with zip, removes one member, then checks
// with unzip that the archive is sound and holds the other members, that
// every other member's stored bytes are the ones it had, and, through a
// descriptor kept open on the old file, that the removed member's bytes
// were zeroed there and nothing else of the old file changed (an archive
// with a second link is refused: the zeroing would reach it), and that the
// new archive keeps the old one's extended attributes and access list. Over a host of
// the test's own that refuses one step at a time, every failure before the
// replacement leaves the original as it was and removes the new file, and
// every file the host opened is closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_tools.h"
#include "containers/zip/rewrite.h"

namespace {

std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "\n[exit status " + std::to_string(WEXITSTATUS(status)) + "]";
    return output;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

uint32_t le16(const uint8_t *p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// A member as the archive stores it: the central entry's name and the bytes
// of its local header and data, located through the central directory.
struct stored_member {
    std::string name;
    std::vector<uint8_t> raw;
};

std::vector<stored_member> stored_members(const std::vector<uint8_t> &zip)
{
    std::vector<stored_member> members;
    size_t end = zip.size() - 22;
    while (end > 0 && le32(&zip[end]) != 0x06054b50)
        --end;
    size_t directory = le32(&zip[end + 16]);
    size_t count = le16(&zip[end + 10]);
    size_t bias = end - le32(&zip[end + 12]) - directory;
    if (end >= 20 && le32(&zip[end - 20]) == 0x07064b50)
        return members;  // ZIP64 archives are checked through unzip alone
    for (size_t i = 0, at = directory + bias; i < count; ++i) {
        const uint8_t *e = &zip[at];
        stored_member m;
        m.name.assign((const char *)e + 46, le16(e + 28));
        size_t local = le32(e + 42) + bias;
        size_t length = 30 + le16(&zip[local + 26]) + le16(&zip[local + 28]) + le32(e + 20);
        m.raw.assign(zip.begin() + local, zip.begin() + local + length);
        members.push_back(m);
        at += 46 + le16(e + 28) + le16(e + 30) + le16(e + 32);
    }
    return members;
}

class ZipRewrite : public ::testing::Test {
protected:
    std::string folder;
    int directory = -1;

    void SetUp() override
    {
        char pattern[] = "/tmp/brasquel-zip-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        write_file(folder + "/A.TXT", std::string(3000, 'a') + "fin de A");
        write_file(folder + "/PROG.COM", std::string("\xE9\x3D\x01") + std::string(200, 'p'));
        std::string random;
        for (int i = 0; i < 5000; ++i)
            random += (char)(rand() & 0xFF);
        write_file(folder + "/C.BIN", random);
        directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
    }

    void TearDown() override
    {
        close(directory);
        run("rm -rf '" + folder + "'");
    }

    // Removes `member` (its index in the central directory) from `archive`.
    int remove(const std::string &archive, uint32_t index, const std::string &member,
               const char **reason)
    {
        int descriptor = open((folder + "/" + archive).c_str(), O_RDONLY);
        EXPECT_GE(descriptor, 0);
        container_host_file file = {directory, archive.c_str(), descriptor, nullptr, -1};
        int result =
            zip_remove_member(&file, index, member.data(), (uint32_t)member.size(), reason);
        int replacement = (int)file.replacement;
        close(descriptor);
        // Replaced: the descriptor handed back is the file now at the name.
        struct stat now, handed;
        if (result >= 0) {
            EXPECT_EQ(stat((folder + "/" + archive).c_str(), &now), 0);
            EXPECT_EQ(fstat(replacement, &handed), 0);
            EXPECT_EQ(now.st_ino, handed.st_ino);
            close(replacement);
        } else {
            EXPECT_EQ(replacement, -1);
        }
        return result;
    }

    // Every member but `removed` stored as before, the archive sound, the
    // old file (read through `old`, a descriptor kept open on it) zeroed
    // exactly over the removed member.
    void expect_removed(const std::vector<uint8_t> &before, const std::string &archive,
                        int old_file, const std::string &removed)
    {
        std::string path = folder + "/" + archive;
        std::string test = run("cd '" + folder + "' && unzip -tq '" + archive + "'");
        EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
        std::string listing = run("cd '" + folder + "' && unzip -Z1 '" + archive + "'");
        EXPECT_EQ(listing.find(removed), std::string::npos) << listing;

        std::vector<uint8_t> after = file_bytes(path);
        std::vector<stored_member> old_members = stored_members(before);
        std::vector<stored_member> new_members = stored_members(after);
        size_t kept = 0;
        for (const stored_member &m : old_members) {
            if (m.name == removed)
                continue;
            ASSERT_LT(kept, new_members.size());
            EXPECT_EQ(new_members[kept].name, m.name);
            EXPECT_EQ(new_members[kept].raw, m.raw) << m.name;
            ++kept;
        }
        EXPECT_EQ(kept, new_members.size());

        // The old file: the same length, zeros where the member was, every
        // other byte as it was.
        std::vector<uint8_t> old(before.size() + 1);
        ASSERT_EQ(pread(old_file, old.data(), old.size(), 0), (ssize_t)before.size());
        old.pop_back();
        size_t changed = 0, first = before.size(), last = 0;
        for (size_t i = 0; i < before.size(); ++i)
            if (old[i] != before[i]) {
                EXPECT_EQ(old[i], 0) << "byte " << i;
                ++changed;
                first = i < first ? i : first;
                last = i;
            }
        EXPECT_GT(changed, 0u);
        for (const stored_member &m : old_members)
            if (m.name == removed) {
                // Everything changed lies inside the removed member's bytes.
                auto where = std::search(before.begin(), before.end(), m.raw.begin(), m.raw.end());
                ASSERT_NE(where, before.end());
                size_t start = (size_t)(where - before.begin());
                EXPECT_GE(first, start);
                EXPECT_LT(last, start + m.raw.size() + 16);  // and its data descriptor
            }
        // No new file left behind.
        std::string left = run("ls -A '" + folder + "'");
        EXPECT_EQ(left.find(".brasquel-"), std::string::npos) << left;
    }
};

TEST_F(ZipRewrite, TakesOutOneMemberKeepingTheOthersStubAndComment)
{
    struct {
        const char *what;
        const char *make;  // run in the folder; makes T.ZIP
        uint32_t index;
        const char *member;
    } cases[] = {
        {"the middle member", "zip -q T.ZIP A.TXT PROG.COM C.BIN", 1, "PROG.COM"},
        {"the first member", "zip -q T.ZIP PROG.COM A.TXT C.BIN", 0, "PROG.COM"},
        {"the last member, with a comment",
         "zip -q T.ZIP A.TXT C.BIN PROG.COM && echo 'un commentaire' | zip -qz T.ZIP", 2,
         "PROG.COM"},
        {"members stored, with data descriptors (written to a pipe)",
         "zip -q -0 - A.TXT PROG.COM C.BIN > T.ZIP", 1, "PROG.COM"},
        {"a self-extractor's stub, offsets from the file's start",
         "zip -q Z.ZIP A.TXT PROG.COM C.BIN && head -c 7000 /dev/urandom > T.ZIP && "
         "cat Z.ZIP >> T.ZIP && zip -qA T.ZIP",
         1, "PROG.COM"},
        {"a stub with offsets from the end of the stub",
         "zip -q Z.ZIP A.TXT PROG.COM C.BIN && (printf 'MZ'; head -c 3000 /dev/zero) > T.ZIP && "
         "cat Z.ZIP >> T.ZIP",
         1, "PROG.COM"},
        {"ZIP64 records", "zip -q -fz T.ZIP A.TXT PROG.COM C.BIN", 1, "PROG.COM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run("cd '" + folder + "' && rm -f T.ZIP Z.ZIP");
        std::string made = run("cd '" + folder + "' && " + c.make);
        ASSERT_EQ(made.find("[exit status"), std::string::npos) << made;
        run("rm -f '" + folder + "/Z.ZIP'");
        int old_file = open((folder + "/T.ZIP").c_str(), O_RDONLY);
        ASSERT_GE(old_file, 0);
        chmod((folder + "/T.ZIP").c_str(), 0640);
        std::vector<uint8_t> before = file_bytes(folder + "/T.ZIP");
        struct stat old_status;
        stat((folder + "/T.ZIP").c_str(), &old_status);

        const char *reason = nullptr;
        ASSERT_EQ(remove("T.ZIP", c.index, c.member, &reason), 0) << (reason ? reason : "");
        expect_removed(before, "T.ZIP", old_file, c.member);
        close(old_file);

        struct stat status;
        ASSERT_EQ(stat((folder + "/T.ZIP").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, old_status.st_mtim.tv_sec);
        EXPECT_NE(status.st_ino, old_status.st_ino);
        std::vector<uint8_t> after = file_bytes(folder + "/T.ZIP");
        if (std::string(c.what).find("stub") != std::string::npos) {
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + 3002, after.begin()));
        }
        if (std::string(c.what).find("comment") != std::string::npos) {
            std::string comment = "un commentaire";
            EXPECT_NE(std::search(after.end() - 40, after.end(), comment.begin(), comment.end()),
                      after.end());
        }
    }
}

TEST_F(ZipRewrite, RefusesAndLeavesTheArchiveAsItWas)
{
    ASSERT_EQ(run("cd '" + folder + "' && zip -q T.ZIP A.TXT PROG.COM C.BIN"), "");
    std::vector<uint8_t> before = file_bytes(folder + "/T.ZIP");
    struct {
        const char *what;
        uint32_t index;
        const char *member;
    } cases[] = {
        {"another name at that place", 1, "A.TXT"},
        {"no such entry", 7, "PROG.COM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const char *reason = nullptr;
        EXPECT_EQ(remove("T.ZIP", c.index, c.member, &reason), -1);
        EXPECT_NE(reason, nullptr);
        EXPECT_EQ(file_bytes(folder + "/T.ZIP"), before);
    }

    // Damaged archives: the end record gone, the directory cut.
    std::vector<uint8_t> cut(before.begin(), before.end() - 30);
    FILE *file = fopen((folder + "/CUT.ZIP").c_str(), "wb");
    fwrite(cut.data(), 1, cut.size(), file);
    fclose(file);
    const char *reason = nullptr;
    EXPECT_EQ(remove("CUT.ZIP", 1, "PROG.COM", &reason), -1);
    EXPECT_EQ(file_bytes(folder + "/CUT.ZIP"), cut);
}

// An access list as the kernel keeps it (system.posix_acl_access): the
// owner's, a named user's, the group's, the mask and the others' entries.
std::string access_list(uint16_t named_user_perm)
{
    struct entry {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, named_user_perm, 65534},
                   {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    std::string bytes("\x02\x00\x00\x00", 4);
    for (const entry &e : entries)
        bytes.append((const char *)&e, sizeof e);
    return bytes;
}

std::string attribute(const std::string &path, const char *name)
{
    char value[512];
    ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
    return got < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(value, (size_t)got);
}

TEST_F(ZipRewrite, KeepsExtendedAttributesAndAccessListsDropsNoneAddsNone)
{
    std::string archive = folder + "/T.ZIP";
    ASSERT_EQ(run("cd '" + folder + "' && zip -q T.ZIP A.TXT PROG.COM C.BIN"), "");
    chmod(archive.c_str(), 0640);
    if (setxattr(archive.c_str(), "user.origine", "BBS", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    std::string acl = access_list(4);
    ASSERT_EQ(setxattr(archive.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
              0)
        << strerror(errno);
    std::string kept_acl = attribute(archive, "system.posix_acl_access");
    const char *reason = nullptr;
    ASSERT_EQ(remove("T.ZIP", 1, "PROG.COM", &reason), 0) << (reason ? reason : "");
    EXPECT_EQ(attribute(archive, "user.origine"), "BBS");
    EXPECT_EQ(attribute(archive, "system.posix_acl_access"), kept_acl);
    struct stat status;
    ASSERT_EQ(stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // A directory whose default access list new files inherit: the new
    // archive must not have one the old had not.
    ASSERT_EQ(run("cd '" + folder + "' && rm -f T.ZIP && zip -q T.ZIP A.TXT PROG.COM C.BIN"),
              "");
    std::string inherited = access_list(7);
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
              0)
        << strerror(errno);
    EXPECT_EQ(attribute(archive, "system.posix_acl_access"), "<No data available>");
    ASSERT_EQ(remove("T.ZIP", 1, "PROG.COM", &reason), 0) << (reason ? reason : "");
    EXPECT_EQ(attribute(archive, "system.posix_acl_access"), "<No data available>");
}

TEST_F(ZipRewrite, RefusesAnArchiveWithASecondLinkOrWithoutAWriteBit)
{
    ASSERT_EQ(run("cd '" + folder + "' && zip -q T.ZIP A.TXT PROG.COM C.BIN"), "");
    std::vector<uint8_t> before = file_bytes(folder + "/T.ZIP");
    struct {
        const char *what;
        const char *setup;  // run in the folder
        const char *reason;
    } cases[] = {
        {"a second link", "ln T.ZIP AUTRE.ZIP", "archive à plusieurs liens"},
        {"no write bit, root included", "chmod 0444 T.ZIP", "archive protégée en écriture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run("cd '" + folder + "' && chmod 0644 T.ZIP && rm -f AUTRE.ZIP && " + c.setup);
        const char *reason = nullptr;
        EXPECT_EQ(remove("T.ZIP", 1, "PROG.COM", &reason), -1);
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::string(reason).find(c.reason), 0u) << reason;
        EXPECT_EQ(file_bytes(folder + "/T.ZIP"), before);
        std::string left = run("ls -A '" + folder + "'");
        EXPECT_EQ(left.find(".brasquel-"), std::string::npos) << left;
    }
}

TEST_F(ZipRewrite, AWriteThatFailsLeavesTheOriginalAndNoCopy)
{
    ASSERT_EQ(run("cd '" + folder + "' && zip -q T.ZIP A.TXT PROG.COM C.BIN"), "");
    std::vector<uint8_t> before = file_bytes(folder + "/T.ZIP");
    // A file size limit below the archive's: the copy's writes fail half-way.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4000, 4000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const char *reason = nullptr;
        _exit(remove("T.ZIP", 1, "PROG.COM", &reason) == -1 && reason != nullptr ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_bytes(folder + "/T.ZIP"), before);
    std::string left = run("ls -A '" + folder + "'");
    EXPECT_EQ(left.find(".brasquel-"), std::string::npos) << left;
}

// ---- The rewrite over a host of the test's, failing at one chosen step ----

// A host over plain descriptors, in the test's folder, that refuses the
// step named `failing` and counts what it opens, closes and removes.
struct test_host {
    int directory;
    const char *name;
    std::string failing;
    int out = -1, reread = -1, old = -1;
    int opened = 0, closed = 0, removed_new = 0, released = 0;
};
test_host *testing_host;

bool fails(const char *step) { return testing_host->failing == step; }

int test_read_at(rewrite_file file, uint64_t offset, void *buffer, size_t length)
{
    return pread((int)file, buffer, length, (off_t)offset) == (ssize_t)length ? 0 : -1;
}

int test_write_at(rewrite_file file, uint64_t offset, const void *buffer, size_t length)
{
    if ((fails("write new") && (int)file == testing_host->out) ||
        (fails("zero old") && (int)file == testing_host->old))
        return -1;
    return pwrite((int)file, buffer, length, (off_t)offset) == (ssize_t)length ? 0 : -1;
}

int test_size_of(rewrite_file file, uint64_t *size)
{
    struct stat status;
    if (fstat((int)file, &status) != 0)
        return -1;
    *size = (uint64_t)status.st_size;
    return 0;
}

int test_flush(rewrite_file file)
{
    return fails("flush new") && (int)file == testing_host->out ? -1 : 0;
}

void test_close(rewrite_file file)
{
    ++testing_host->closed;
    close((int)file);
}

const char *test_note(void *, rewrite_file) { return fails("note") ? "note" : nullptr; }

rewrite_file test_create(void *, const char **reason)
{
    if (fails("create")) {
        *reason = "create";
        return -1;
    }
    testing_host->out = openat(testing_host->directory, "NEW", O_RDWR | O_CREAT | O_EXCL, 0600);
    testing_host->opened += testing_host->out >= 0;
    return testing_host->out;
}

rewrite_file test_reopen(void *, rewrite_file)
{
    if (fails("reopen"))
        return -1;
    testing_host->reread = openat(testing_host->directory, "NEW", O_RDONLY);
    testing_host->opened += testing_host->reread >= 0;
    return testing_host->reread;
}

const char *test_keep(void *, rewrite_file) { return fails("keep") ? "keep" : nullptr; }

const char *test_open_old(void *, rewrite_file, rewrite_file *old)
{
    *old = -1;
    if (fails("open old"))
        return "open old";
    testing_host->old = openat(testing_host->directory, testing_host->name, O_WRONLY);
    testing_host->opened += testing_host->old >= 0;
    *old = testing_host->old;
    return nullptr;
}

const char *test_replace(void *, rewrite_file, rewrite_file)
{
    if (fails("replace"))
        return "replace";
    return renameat(testing_host->directory, "NEW", testing_host->directory,
                    testing_host->name) == 0
               ? nullptr
               : "rename";
}

void test_remove_new(void *, rewrite_file written)
{
    ++testing_host->removed_new;
    test_close(written);
    unlinkat(testing_host->directory, "NEW", 0);
}

const char *test_release(void *, rewrite_file old)
{
    ++testing_host->released;
    test_close(old);
    return fails("release") ? "release" : nullptr;
}

const zip_rewrite_host failing_host = {
    test_read_at, test_write_at, test_size_of, test_flush,   test_close,      test_note,
    test_create,  test_reopen,   test_keep,    test_open_old, test_replace,   test_remove_new,
    test_release,
};

TEST_F(ZipRewrite, EveryStepThatFailsLeavesTheOriginalAndRemovesTheNewFile)
{
    ASSERT_EQ(run("cd '" + folder + "' && zip -q T.ZIP A.TXT PROG.COM C.BIN"), "");
    std::vector<uint8_t> before = file_bytes(folder + "/T.ZIP");
    // Before the replacement: nothing changed, the new file (once made) removed.
    for (const char *step : {"note", "create", "write new", "flush new", "reopen", "keep",
                             "open old", "replace"}) {
        SCOPED_TRACE(step);
        test_host host{directory, "T.ZIP", step};
        testing_host = &host;
        int archive = open((folder + "/T.ZIP").c_str(), O_RDONLY);
        rewrite_file replacement = 0;
        const char *reason = nullptr;
        EXPECT_EQ(zip_rewrite(&failing_host, nullptr, archive, 1, "PROG.COM", 8, &replacement,
                              &reason),
                  -1);
        close(archive);
        EXPECT_NE(reason, nullptr);
        EXPECT_EQ(replacement, -1);
        EXPECT_EQ(file_bytes(folder + "/T.ZIP"), before);
        EXPECT_EQ(host.removed_new, host.out >= 0 ? 1 : 0);
        EXPECT_EQ(host.released, 0);
        EXPECT_EQ(host.opened, host.closed);
        EXPECT_EQ(run("ls -A '" + folder + "'").find("NEW"), std::string::npos);
    }
    // After it: the archive without the member, the failure told (1).
    for (const char *step : {"zero old", "release"}) {
        SCOPED_TRACE(step);
        run("rm -f '" + folder + "/T.ZIP'");
        FILE *file = fopen((folder + "/T.ZIP").c_str(), "wb");
        fwrite(before.data(), 1, before.size(), file);
        fclose(file);
        test_host host{directory, "T.ZIP", step};
        testing_host = &host;
        int archive = open((folder + "/T.ZIP").c_str(), O_RDONLY);
        rewrite_file replacement = -1;
        const char *reason = nullptr;
        EXPECT_EQ(zip_rewrite(&failing_host, nullptr, archive, 1, "PROG.COM", 8, &replacement,
                              &reason),
                  1);
        close(archive);
        EXPECT_NE(reason, nullptr);
        EXPECT_EQ(replacement, host.reread);
        close((int)replacement);
        ++host.closed;
        EXPECT_EQ(host.released, 1);
        EXPECT_EQ(host.opened, host.closed);
        std::string listing = run("cd '" + folder + "' && unzip -Z1 T.ZIP");
        EXPECT_EQ(listing, "A.TXT\nC.BIN\n");
    }
}

}  // namespace
