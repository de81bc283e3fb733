// sample_archives_test.cpp: archives written by the DOS-era programs themselves,
// each member decoded whole through the container layer and checked.
//
// The samples are test equipment kept beside the checkout (shared/archives,
// or where BRASQUEL_SAMPLE_ARCHIVES points), never in the project: the tests
// skip, saying why, where they are absent. LHA members are checked against
// the CRC-16 their headers store; RAR members are checked by libarchive
// itself, which fails a read whose checksum is wrong; CAB and ZOO members
// are compared with what 7-Zip and unar extract (the ZOO reader also checks
// each member's CRC-16 when it reads it to its end).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

extern "C" {
#include <lhasa.h>
}

#include "containers/container.h"
#include "containers/host/posix_source.h"

namespace {

std::string samples_folder()
{
    if (const char *set = getenv("BRASQUEL_SAMPLE_ARCHIVES"))
        return set;
    std::string at = SOURCE_DIRECTORY;
    for (int up = 0; up < 6; ++up) {
        std::string candidate = at + "/shared/archives";
        struct stat status;
        if (stat(candidate.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return candidate;
        at += "/..";
    }
    return "";
}

std::vector<std::string> files_in(const std::string &folder)
{
    std::vector<std::string> files;
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr)
        return files;
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "README" && name != "README.md")
            files.push_back(folder + "/" + name);
    }
    closedir(directory);
    return files;
}

// The CRC-16 that LHA headers store (polynomial 0xA001, reflected, from 0).
uint16_t crc16(uint16_t crc, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// Each header's CRC-16, in the order liblhasa reads them (the container's
// index of a member).
std::vector<int> lha_crcs(const std::string &path)
{
    std::vector<int> crcs;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return crcs;
    LHAInputStream *stream = lha_input_stream_from_FILE(file);
    LHAReader *reader = lha_reader_new(stream);
    while (LHAFileHeader *header = lha_reader_next_file(reader))
        crcs.push_back(header->crc);
    lha_reader_free(reader);
    lha_input_stream_free(stream);
    fclose(file);
    return crcs;
}

struct decoded {
    int members = 0;
    std::string problems;
};

// Opens `path` as a container and reads every file member to its end,
// handing each one's bytes and name to `check`.
template <typename Check>
decoded decode_all(const std::string &path, Check check)
{
    decoded result;
    byte_source *source = host_source(open(path.c_str(), O_RDONLY), 1);
    uint8_t head[4096];
    long got = source_read_at(source, 0, head, sizeof head);
    const container_format *format =
        got > 0 ? container_recognise(source, head, (size_t)got) : nullptr;
    if (format == nullptr) {
        source_close(source);
        result.problems = "not recognised";
        return result;
    }
    const char *reason = nullptr;
    container *box = container_open(source, format, &reason);
    if (box == nullptr) {
        result.problems = reason ? reason : "not opened";
        return result;
    }
    if (box->damage)
        result.problems += std::string("listing: ") + box->damage + "; ";
    for (uint32_t i = 0; i < box->count; ++i) {
        const container_member &member = box->members[i];
        if (member.directory)
            continue;
        std::string name(box->names + member.name, member.name_length);
        byte_source *bytes = container_open_member(box, i, &reason);
        if (bytes == nullptr) {
            result.problems += name + ": " + (reason ? reason : "?") + "; ";
            continue;
        }
        std::vector<uint8_t> whole;
        uint8_t block[65536];
        long n;
        while ((n = source_read_at(bytes, whole.size(), block, sizeof block)) > 0)
            whole.insert(whole.end(), block, block + n);
        if (n < 0)
            result.problems += name + ": read error; ";
        else if (whole.size() != member.size)
            result.problems += name + ": " + std::to_string(whole.size()) + " bytes of " +
                               std::to_string(member.size) + "; ";
        else if (!check(member, whole, name))
            result.problems += name + ": CRC differs; ";
        source_close(bytes);
        ++result.members;
    }
    container_close(box);
    return result;
}

TEST(SampleArchives, EveryLhaFamilyMemberDecodesWholeToItsCrc)
{
    std::string folder = samples_folder();
    if (folder.empty())
        GTEST_SKIP() << "no sample archives beside the checkout (shared/archives)";
    int archives = 0;
    for (const std::string &writer : files_in(folder + "/lha")) {
        for (const std::string &path : files_in(writer)) {
            SCOPED_TRACE(path);
            std::vector<int> crcs = lha_crcs(path);
            decoded result = decode_all(path, [&](const container_member &member,
                                                  const std::vector<uint8_t> &bytes,
                                                  const std::string &) {
                return member.index < crcs.size() &&
                       crc16(0, bytes.data(), bytes.size()) == crcs[member.index];
            });
            EXPECT_EQ(result.problems, "");
            EXPECT_GT(result.members, 0);
            ++archives;
        }
    }
    EXPECT_GE(archives, 10);
}

// What `command` writes on its standard output.
std::vector<uint8_t> output_of(const std::string &command)
{
    std::vector<uint8_t> bytes;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return bytes;
    uint8_t block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, pipe)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    pclose(pipe);
    return bytes;
}

TEST(SampleArchives, CabinetZooAndRarMembersDecodeWholeOrAreTold)
{
    std::string folder = samples_folder();
    if (folder.empty())
        GTEST_SKIP() << "no sample archives beside the checkout (shared/archives)";
    // Every folder of the cabinet (MSZIP, LZX, Quantum) and every ZOO method
    // is read, each member the bytes the reference tool extracts. Debian 12's
    // libarchive reads no RAR 2.0 data (it would decode them as RAR 2.9's):
    // that member never delivers bytes, and is told as a method not read
    // when opened.
    struct {
        const char *path;
        // The reference's command: the archive's path, the member's name and
        // its index are its arguments 1, 2 and 3.
        const char *extract;
        int members;
        const char *problems;
    } cases[] = {
        {"/cab/mixed.cab", "7zz x -so '%1$s' '%2$s' 2>/dev/null", 3, ""},
        {"/zoo/lzw.zoo", "unar -q -o - -i '%1$s' %3$u 2>/dev/null", 1, ""},
        {"/zoo/lh5.zoo", "unar -q -o - -i '%1$s' %3$u 2>/dev/null", 1, ""},
        {"/zoo/stored.zoo", "unar -q -o - -i '%1$s' %3$u 2>/dev/null", 1, ""},
        {"/rar/rar2_v20.rar", nullptr, 0, "clam.exe: format non lu (données RAR 1.5/2.0); "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = folder + c.path;
        decoded result = decode_all(path, [&](const container_member &member,
                                              const std::vector<uint8_t> &bytes,
                                              const std::string &name) {
            if (c.extract == nullptr)
                return true;  // libarchive checks what the format stores
            char command[1024];
            snprintf(command, sizeof command, c.extract, path.c_str(), name.c_str(),
                     member.index);
            return output_of(command) == bytes;
        });
        EXPECT_EQ(result.problems, c.problems);
        EXPECT_EQ(result.members, c.members);
    }
}

}  // namespace
