// json_test.cpp: the report's messages as JSON Lines (and as the detections-only report),
// whatever their widths and line ends, with what the error stream says of them.
//
// Each case runs in a child process (the mode lasts the process) with
// standard output a pipe, and compares the whole output.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/options.h"
#include "platform/host/report.h"
#include "platform/platform.h"
#include "posix.h"

namespace {

#define SCHEMA "{\"schema\": 2, \"program\": \"brasquel 1.0\"}\n"

std::string read_all(int descriptor)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)got);
    close(descriptor);
    return text;
}

enum mode { JSON, JSON_UTF16, DETECTIONS_JSON, DETECTIONS };

// Runs `report` with the console in `kind`'s mode; what standard output
// got, and in *errors what the error stream got.
std::string json_of(void (*report)(void), std::string *errors = 0, mode kind = JSON)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        console_start();
        settings.json = kind != DETECTIONS;
        settings.detections_only = kind == DETECTIONS_JSON || kind == DETECTIONS;
        if (kind == JSON_UTF16)
            report_names_are_utf16();
        report_start(0);
        report();
        console_flush();
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    std::string printed = read_all(out[0]);  // both are small: no pipe fills
    std::string told = read_all(err[0]);
    if (errors != 0)
        *errors = told;
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return printed;
}

TEST(JsonLines, VerdictsKnownByTheirTextWhateverTheirField)
{
    std::string errors;
    std::string out = json_of([] {
        con_printf("\nBRASQUEL  V 1.0\n");
        con_printf("\n\nOption suppression activée.");
        con_printf("\n\nRépertoire : %s", "d");
        con_printf("\n%s", "a");
        con_printf("%*sok", 14, "");
        con_printf("\n%s", "b");
        con_printf("%-*sok", 1, "");  // one blank after a long name
        con_printf("\n%s", "c");
        con_printf(" FICHIER CONTAMINE !");
        con_printf("   Voulez-vous l'effacer  O/N ");
        con_printf("   Détruit !");
        con_printf("\n%s", "e");
        con_printf("\t\terreur de lecture !");
        con_printf("\n%s", "f");
        con_printf("\t\terreur d'ouverture !");
        con_printf("\n%s", "g");
        con_printf("%*sFICHIER CONTAMINE !", 14, "");
        con_printf("   Voulez-vous l'effacer  O/N ");
        con_printf("\n\tATTENTION ! PROBLEME de DESTRUCTION du fichier : %s\n", "g");
        con_printf("\n%s", "h");
        con_printf("%*sFICHIER CONTAMINE !", 14, "");
        con_printf("   Voulez-vous l'effacer  O/N ");
        con_printf("\n%s", "i");
        con_printf("%*sFICHIER CONTAMINE !", 14, "");
        con_printf("   suppression impossible");
        con_printf("\n\nRépertoire : %s%s%s", "d", "/", "long");
        con_printf("\n\t%s, répertoire non exploré", "chemin trop long");
        con_printf("\n\tmémoire insuffisante, sous-répertoire %s non exploré", "s");
        con_printf("\n\nNombre de fichiers contrôlés : %4d", 7);
        con_printf(" dont %4d fichier(s) contaminé(s)\n", 3);
        con_printf("\nFin de recherche.\n");
        report_finish(7, 3, 0);
    }, &errors);
    EXPECT_EQ(out,
              SCHEMA
              "{\"path\": \"d/a\", \"verdict\": \"ok\"}\n"
              "{\"path\": \"d/b\", \"verdict\": \"ok\"}\n"
              "{\"path\": \"d/c\", \"verdict\": \"detected\", \"removal\": \"destroyed\"}\n"
              "{\"path\": \"d/e\", \"verdict\": \"read_error\", \"message\": \"erreur de lecture\"}\n"
              "{\"path\": \"d/f\", \"verdict\": \"open_error\", "
              "\"message\": \"erreur d'ouverture\"}\n"
              "{\"path\": \"d/g\", \"verdict\": \"detected\", \"removal\": \"failed\"}\n"
              "{\"path\": \"d/h\", \"verdict\": \"detected\", \"removal\": \"kept\"}\n"
              "{\"path\": \"d/i\", \"verdict\": \"detected\", \"removal\": \"impossible\"}\n"
              "{\"directory\": \"d/long\", \"verdict\": \"not_walked\", "
              "\"reason\": \"chemin trop long\"}\n"
              "{\"directory\": \"d/long/s\", \"verdict\": \"not_walked\", "
              "\"reason\": \"mémoire insuffisante\"}\n"
              "{\"summary\": {\"files_checked\": 7, \"files_contaminated\": 3, "
              "\"complete\": false}}\n");
    // The dialogue, each question with its file's path, on the error stream.
    EXPECT_EQ(errors,
              "brasquel: d/c : FICHIER CONTAMINE !   Voulez-vous l'effacer  O/N    Détruit !\n"
              "brasquel: d/g : FICHIER CONTAMINE !   Voulez-vous l'effacer  O/N \n"
              "brasquel: ATTENTION ! PROBLEME de DESTRUCTION du fichier : d/g\n"
              "brasquel: d/h : FICHIER CONTAMINE !   Voulez-vous l'effacer  O/N \n");
}

TEST(JsonLines, EveryByteOfANameKeptAndNoControlByteRaw)
{
    std::string out = json_of([] {
        con_printf("\n\nRépertoire : %s", "r\xc3\xa9p");
        con_printf("\n%s", "\x1b[2K\"\\\x7f\n\t\x01\xc2\x85\xff\xc3\x28\xed\xa0\x80\xe6\xbc\xa2");
        con_printf("%*sok", 1, "");
        report_finish(1, 0, 1);
    });
    EXPECT_EQ(out,
              SCHEMA
              "{\"path\": \"r\xc3\xa9p/\\u001b[2K\\\"\\\\\\u007f\\n\\t\\u0001\\u0085"
              "\\udcff\\udcc3(\\udced\\udca0\\udc80\xe6\xbc\xa2\", \"verdict\": \"ok\"}\n"
              "{\"summary\": {\"files_checked\": 1, \"files_contaminated\": 0, "
              "\"complete\": true}}\n");
}

// A walk that meets what the error stream tells: a file's read error, a
// directory that cannot be read, a damaged container holding a member that
// cannot be opened and a container not walked, one walked whole.
void walk_with_messages(void)
{
    con_printf("\nBRASQUEL  V 1.0\n");
    con_printf("\n\nOption /DEL absente, suppression désactivée.");
    con_printf("\n\nRépertoire : %s", "d");
    con_printf("\n%s", "z.zip");
    con_printf("%*sok", 10, "");
    con_printf("\n%s", "e");
    con_printf("\t\terreur de lecture !");
    tell_message("impossible de lire", "d/e", "erreur d'entrée/sortie");
    con_printf("\n%s", "p.com");
    con_printf("%*sFICHIER CONTAMINE !", 10, "");
    con_printf("\n\nRépertoire : %s", "d/priv");
    tell_message("impossible d'explorer", "d/priv", "permission refusée");
    con_printf("\n\nRépertoire : %s", "d/z.zip");
    report_container("d/z.zip", "ZIP");
    tell_message("archive endommagée", "d/z.zip", "en-tête endommagé à l'octet 0");
    tell_message("archive endommagée", "d/z.zip", "tronquée à l'octet 90");
    con_printf("\n%s", "m.com");
    con_printf("%*sFICHIER CONTAMINE !", 9, "");
    con_printf("\n\nRépertoire : %s", "d/z.zip/sous");
    con_printf("\n%s", "q");
    con_printf("\t\terreur d'ouverture !");
    con_printf("\n\nRépertoire : %s", "d/z.zip/sous/l.lzh");
    report_container("d/z.zip/sous/l.lzh", "LHA");
    tell_message("impossible d'explorer", "d/z.zip/sous/l.lzh", "fin de l'archive introuvable");
    con_printf("\n\nRépertoire : %s", "d/w.arj");
    report_container("d/w.arj", "ARJ");
    con_printf("\n%s", "k");
    con_printf("%*sok", 14, "");
    con_printf("\n\nNombre de fichiers contrôlés : %4d", 6);
    con_printf(" dont %4d fichier(s) contaminé(s)\n", 2);
    con_printf("\nFin de recherche.\n");
    report_finish(6, 2, 0);
}

// The records of walk_with_messages, each marked when it is of something
// clean (which the detections-only output leaves out).
const struct {
    int clean;
    const char *line;
} walk_records[] = {
    {1, "{\"path\": \"d/z.zip\", \"verdict\": \"ok\"}\n"},
    {0, "{\"path\": \"d/e\", \"verdict\": \"read_error\", \"message\": \"erreur de lecture\", "
        "\"reason\": \"erreur d'entrée/sortie\"}\n"},
    {0, "{\"path\": \"d/p.com\", \"verdict\": \"detected\"}\n"},
    {0, "{\"directory\": \"d/priv\", \"verdict\": \"not_walked\", "
        "\"reason\": \"permission refusée\"}\n"},
    {0, "{\"path\": \"d/z.zip/m.com\", \"verdict\": \"detected\"}\n"},
    {0, "{\"path\": \"d/z.zip/sous/q\", \"verdict\": \"open_error\", "
        "\"message\": \"erreur d'ouverture\"}\n"},
    {0, "{\"container\": \"d/z.zip/sous/l.lzh\", \"format\": \"LHA\", \"verdict\": "
        "\"not_walked\", \"reasons\": [\"fin de l'archive introuvable\"]}\n"},
    {0, "{\"container\": \"d/z.zip\", \"format\": \"ZIP\", \"verdict\": \"incomplete\", "
        "\"reasons\": [\"en-tête endommagé à l'octet 0\", \"tronquée à l'octet 90\", "
        "\"sous/q : erreur d'ouverture\", \"sous/l.lzh : fin de l'archive introuvable\"]}\n"},
    {1, "{\"path\": \"d/w.arj/k\", \"verdict\": \"ok\"}\n"},
    {1, "{\"container\": \"d/w.arj\", \"format\": \"ARJ\", \"verdict\": \"walked\"}\n"},
};

std::string walk_json(int detections_only)
{
    std::string expected = SCHEMA;
    for (const auto &record : walk_records)
        if (!detections_only || !record.clean)
            expected += record.line;
    return expected + "{\"summary\": {\"files_checked\": 6, \"files_contaminated\": 2, "
                      "\"complete\": false}}\n";
}

TEST(JsonLines, WhatTheErrorStreamSaysReachesTheRecords)
{
    std::string errors;
    std::string out = json_of(walk_with_messages, &errors);
    EXPECT_EQ(out, walk_json(0));
    // The error stream is as it always is.
    EXPECT_EQ(errors,
              "brasquel: impossible de lire d/e : erreur d'entrée/sortie\n"
              "brasquel: impossible d'explorer d/priv : permission refusée\n"
              "brasquel: archive endommagée d/z.zip : en-tête endommagé à l'octet 0\n"
              "brasquel: archive endommagée d/z.zip : tronquée à l'octet 90\n"
              "brasquel: impossible d'explorer d/z.zip/sous/l.lzh : fin de l'archive "
              "introuvable\n");
}

TEST(JsonLines, DetectionsOnlyKeepWhatIsNotClean)
{
    EXPECT_EQ(json_of(walk_with_messages, 0, DETECTIONS_JSON), walk_json(1));

    // The French report: the banner, each line with its whole path, the summary.
    EXPECT_EQ(json_of(walk_with_messages, 0, DETECTIONS),
              "\nBRASQUEL  V 1.0\n"
              "\n\nOption /DEL absente, suppression désactivée."
              "\nd/e\t\terreur de lecture !"
              "\nd/p.com        FICHIER CONTAMINE !"
              "\nd/priv\t\timpossible d'explorer : permission refusée"
              "\nd/z.zip\t\tarchive endommagée : en-tête endommagé à l'octet 0"
              "\nd/z.zip\t\tarchive endommagée : tronquée à l'octet 90"
              "\nd/z.zip/m.com  FICHIER CONTAMINE !"
              "\nd/z.zip/sous/q\t\terreur d'ouverture !"
              "\nd/z.zip/sous/l.lzh\t\timpossible d'explorer : fin de l'archive introuvable"
              "\n\nNombre de fichiers contrôlés :    6 dont    2 fichier(s) contaminé(s)\n"
              "\nFin de recherche.\n");
}

TEST(JsonLines, UnpairedUtf16UnitsKeptAsThemselvesWhereNamesAreUtf16)
{
    static const char *const names[] = {
        "\xed\xa0\x80",          // U+D800 alone, as Windows gives it
        "a\xed\xb2\x80z",        // U+DC80 alone, between letters
        "\xf0\x9f\x98\x80",      // a pair: the character itself
        "\xed\xa0\xbd\xed\xb8\x80",  // a pair's two halves written apart: bytes
        "\xff",                  // no UTF-8 at all: the byte
    };
    static const char *const posix_strings[] = {
        "\\udced\\udca0\\udc80", "a\\udced\\udcb2\\udc80z", "\xf0\x9f\x98\x80",
        "\\udced\\udca0\\udcbd\\udced\\udcb8\\udc80", "\\udcff"};
    static const char *const windows_strings[] = {
        "\\ud800", "a\\udc80z", "\xf0\x9f\x98\x80", "\\udced\\udca0\\udcbd\\udced\\udcb8\\udc80",
        "\\udcff"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        static const char *name;
        name = names[i];
        auto report = [] {
            con_printf("\n\nRépertoire : %s", "d");
            con_printf("\n%s", name);
            con_printf("%*sok", 1, "");
            report_finish(1, 0, 1);
        };
        std::string posix = json_of(report, 0, JSON);
        std::string windows = json_of(report, 0, JSON_UTF16);
        static const char summary[] =
            "{\"summary\": {\"files_checked\": 1, \"files_contaminated\": 0, "
            "\"complete\": true}}\n";
        EXPECT_EQ(posix, std::string(SCHEMA "{\"path\": \"d/") + posix_strings[i] +
                             "\", \"verdict\": \"ok\"}\n" + summary) << i;
        EXPECT_EQ(windows, std::string(SCHEMA "{\"path\": \"d/") + windows_strings[i] +
                               "\", \"verdict\": \"ok\"}\n" + summary) << i;
    }
}

}  // namespace
