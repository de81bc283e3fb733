// options.cpp: the values the host programs' option words carry.
#include "options.h"

const char byte_count_refusal[] =
    "valeur invalide : un nombre d'octets, suivi ou non de K, M, G ou T (512M, 8G)";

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
