// archive_tools.h: what the archive reader tests share: a scratch folder
// where Debian's archivers run, the inputs they pack, and a byte source
// over a file's bytes held in memory.
#ifndef BRASQUEL_TESTS_ARCHIVE_TOOLS_H
#define BRASQUEL_TESTS_ARCHIVE_TOOLS_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "containers/byte_reader.h"

using Bytes = std::vector<uint8_t>;

inline long memory_read(void *context, uint64_t offset, uint8_t *buffer, size_t length)
{
    const Bytes *bytes = static_cast<const Bytes *>(context);
    if (offset > bytes->size())
        return -1;
    size_t n = std::min(length, (size_t)(bytes->size() - offset));
    std::copy(bytes->begin() + (long)offset, bytes->begin() + (long)(offset + n), buffer);
    return (long)n;
}

inline ByteSource memory_source(const Bytes &bytes)
{
    return ByteSource{const_cast<Bytes *>(&bytes), memory_read, bytes.size()};
}

// The bytes of the file at `path`; none when it cannot be read.
inline Bytes file_bytes(const std::string &path)
{
    Bytes bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    int c;
    while ((c = fgetc(file)) != EOF)
        bytes.push_back((uint8_t)c);
    fclose(file);
    return bytes;
}

inline bool tool_present(const char *name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// A scratch folder, removed afterwards, where the archivers run.
struct Scratch {
    std::string path;
    Scratch()
    {
        char name[] = "/tmp/brasquel-archive-XXXXXX";
        path = mkdtemp(name);
    }
    ~Scratch() { run("rm -rf " + path); }
    static int run(const std::string &command) { return system(command.c_str()); }
    // Runs COMMAND inside the folder, its output dropped.
    int in(const std::string &command) const
    {
        return run("cd " + path + " && " + command + " >/dev/null 2>&1");
    }
    void put(const std::string &name, const Bytes &bytes) const
    {
        std::string full = path + "/" + name;
        run("mkdir -p \"$(dirname " + full + ")\"");
        FILE *file = fopen(full.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        }
        fclose(file);
    }
    Bytes get(const std::string &name) const
    {
        if (getenv("ARCHIVE_TESTS_KEEP") != nullptr)
            run("cp " + path + "/" + name + " /tmp/kept-" + name);
        return file_bytes(path + "/" + name);
    }
};

// Inputs that the archivers treat differently.
inline Bytes random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto &b : bytes)
        b = (uint8_t)generator();
    return bytes;
}

inline Bytes text_lines(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += "ligne " + std::to_string(i * 7919 % 1000) + " du fichier de test\r\n";
    return Bytes(text.begin(), text.end());
}

// Random bytes with long runs between them: runs alone shrink it.
inline Bytes runs_between_noise(unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j < 200; ++j)
            bytes.push_back((uint8_t)generator());
        bytes.insert(bytes.end(), 100 + generator() % 150, (uint8_t)generator());
    }
    return bytes;
}

// Runs of every byte value and of every length up to 50, 0x90 among them.
inline Bytes skewed_runs()
{
    Bytes bytes;
    for (int i = 0; i < 3000; ++i)
        bytes.insert(bytes.end(), (size_t)(i % 50 + 1), (uint8_t)i);
    bytes.insert(bytes.end(), 300, 0x90);
    for (int i = 0; i < 100; ++i)
        bytes.insert(bytes.end(), {'a', 'b', 0x90, 0x90, 'c'});
    return bytes;
}

#endif
