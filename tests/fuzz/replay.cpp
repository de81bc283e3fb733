// replay.cpp: runs a fuzz target once on every file of the given directories,
// so that CTest replays the seed corpora without a fuzzing engine.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        DIR *directory = opendir(argv[i]);
        if (directory == nullptr) {
            fprintf(stderr, "replay: cannot open %s\n", argv[i]);
            return 1;
        }
        while (dirent *entry = readdir(directory)) {
            if (entry->d_name[0] == '.')
                continue;
            std::string path = std::string(argv[i]) + "/" + entry->d_name;
            FILE *file = fopen(path.c_str(), "rb");
            if (file == nullptr)
                continue;
            std::vector<uint8_t> data;
            int c;
            while ((c = fgetc(file)) != EOF)
                data.push_back((uint8_t)c);
            fclose(file);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++replayed;
        }
        closedir(directory);
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
