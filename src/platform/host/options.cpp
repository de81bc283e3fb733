// options.cpp: the host programs' option words, one line each, read the same on both.
#include "options.h"

#include <string.h>

#include "../../containers/source.h"

host_settings settings;

namespace {

void answer_version(const host_help *) { print_version(); }

// --limite-decompression=N: what decoders may deliver for each file of the
// tree (source.h's decode budget).
int take_decode_limit(const char *value)
{
    uint64_t bytes;
    if (read_byte_count(value, &bytes) != 0)
        return -1;
    decode_budget_set(bytes);
    return 0;
}

const char byte_count_refusal[] =
    "valeur invalide : un nombre d'octets, suivi ou non de K, M, G ou T (512M, 8G)";

// Every option of both host programs, in the order --help lists them.
const option_word option_words[] = {
    {"--help", 0, 0, print_host_help, 0, 0},
    {"-h", 0, 0, print_host_help, 0, 0},
    {"--version", 0, 0, answer_version, 0, 0},
    {"--json", &settings.json, 1, 0, 0, 0},
    {"--sans-archives", &settings.containers_off, 1, 0, 0, 0},
    {"--limite-decompression=", 0, 0, 0, take_decode_limit, byte_count_refusal},
    {"--detections-seules", &settings.detections_only, 1, 0, 0, 0},
    {"--sans-progression", &settings.progress_off, 1, 0, 0, 0},
    {"--son", &settings.tones, TONES_ALWAYS, 0, 0, 0},
    {"--sans-son", &settings.tones, TONES_NEVER, 0, 0, 0},
};

// The entry of `table` that `word` is, with *value the text after its "="
// for an option that takes one; null for none.
const option_word *entry_of(const option_word *table, size_t entries, const char *word,
                            const char **value)
{
    for (size_t i = 0; i < entries; ++i) {
        const char *name = table[i].word;
        size_t length = strlen(name);
        if (length > 0 && name[length - 1] == '=' && strncmp(word, name, length) == 0) {
            *value = word + length;
            return &table[i];
        }
        if (strcmp(word, name) == 0) {
            *value = 0;
            return &table[i];
        }
    }
    return 0;
}

}  // namespace

int read_options(const option_word *table, size_t entries, int count, char **words,
                 int *first, const host_help *help)
{
    int index = 1;
    for (; index < count; ++index) {
        const char *word = words[index];
        if (strcmp(word, "--") == 0) {
            ++index;
            break;
        }
        if (help->slash_word != 0 && strcmp(word, help->slash_word) == 0) {
            print_host_help(help);
            return 0;
        }
        const char *value;
        const option_word *known = entry_of(table, entries, word, &value);
        if (known == 0 && strncmp(word, "--", 2) == 0) {
            tell_refusal(word, "option inconnue", help);
            return 2;
        }
        if (known == 0)
            break;  // the first path
        if (known->answer != 0) {
            known->answer(help);
            return 0;
        }
        if (known->take != 0 && known->take(value) != 0) {
            tell_refusal(word, known->refusal ? known->refusal : "valeur incorrecte", help);
            return 2;
        }
        if (known->setting != 0)
            *known->setting = known->value;
    }
    *first = index;
    return -1;
}

int read_host_options(int count, char **words, int *first, const host_help *help)
{
    return read_options(option_words, sizeof option_words / sizeof option_words[0], count,
                        words, first, help);
}

int read_byte_count(const char *text, uint64_t *bytes)
{
    uint64_t value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        uint64_t digit = (uint64_t)(*c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    if (c == text)
        return -1;
    int shift = 0;
    switch (*c) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case '\0': break;
    default: return -1;
    }
    if (shift != 0 && *++c != '\0')
        return -1;
    if (value == 0 || value > (UINT64_MAX >> shift))
        return -1;
    *bytes = value << shift;
    return 0;
}

int tone_wanted(int report_on_terminal)
{
    if (settings.tones == TONES_NEVER)
        return 0;
    return settings.tones == TONES_ALWAYS || (report_on_terminal && !settings.json);
}
