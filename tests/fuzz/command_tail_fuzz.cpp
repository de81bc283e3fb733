// command_tail_fuzz.cpp: the DOS command-tail splitter on arbitrary tails,
// against a second, plainer statement of its rules.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/dos/command_tail.h"

namespace {

std::vector<std::string> reference_split(const std::string &tail)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    auto finish = [&] {
        if (!word.empty())
            words.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == '\r' || tail[i] == '\0')
            break;  // the end of the tail
        if (tail[i] == '\\' && i + 1 < tail.size() && tail[i + 1] == '"') {
            word += '"';
            ++i;
        } else if (tail[i] == '"') {
            finish();
            quoted = !quoted;
        } else if (!quoted && (tail[i] == ' ' || tail[i] == '\t')) {
            finish();
        } else {
            word += tail[i];
        }
    }
    finish();
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 127)  // the program segment prefix holds no more
        size = 127;
    std::string tail((const char *)data, size);
    char text[256];
    const char *words[65];
    int count = split_command_tail(tail.data(), tail.size(), text, sizeof text, words, 64);

    std::vector<std::string> expected = reference_split(tail);
    if (words[count] != nullptr || (size_t)count != expected.size())
        __builtin_trap();
    for (int i = 0; i < count; ++i)
        if (words[i][0] == '\0' || expected[(size_t)i] != words[i])
            __builtin_trap();
    return 0;
}
