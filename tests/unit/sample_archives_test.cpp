// sample_archives_test.cpp: archives written by the DOS-era programs themselves,
// each member decoded whole through the container layer and checked.
//
// The samples are test equipment kept beside the checkout (shared/archives,
// or where BRASQUEL_SAMPLE_ARCHIVES points), never in the project: the tests
// skip, saying why, where they are absent. LHA members are checked against
// the CRC-16 their headers store; CAB and RAR members are checked by
// libarchive itself, which fails a read whose checksum is wrong.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
// handing each one's bytes to `check`.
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
        else if (!check(member, whole))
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
                                                  const std::vector<uint8_t> &bytes) {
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

TEST(SampleArchives, CabinetAndRarMembersDecodeWholeOrAreTold)
{
    std::string folder = samples_folder();
    if (folder.empty())
        GTEST_SKIP() << "no sample archives beside the checkout (shared/archives)";
    // Debian 12's libarchive reads MSZIP and LZX folders but no Quantum
    // folder, and no RAR 2.0 data (it would decode them as RAR 2.9's): those
    // members never deliver bytes, and are told as methods not read when
    // opened.
    struct {
        const char *path;
        int members;
        const char *problems;
    } cases[] = {
        {"/cab/mixed.cab", 2, "qtm.txt: méthode de compression non prise en charge; "},
        {"/rar/rar2_v20.rar", 0, "clam.exe: format non lu (données RAR 1.5/2.0); "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        decoded result = decode_all(folder + c.path, [](const container_member &,
                                                        const std::vector<uint8_t> &) {
            return true;  // libarchive checks what the format stores
        });
        EXPECT_EQ(result.problems, c.problems);
        EXPECT_EQ(result.members, c.members);
    }
}

}  // namespace
