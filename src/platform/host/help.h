// help.h: --help, -h and --version, the words every user of a host program tries first.
//
// The host programs give the same help, each with the paths, examples and
// manual of its own system; the MS-DOS program has none.
#ifndef BRASQUEL_HELP_H
#define BRASQUEL_HELP_H

// What differs between the hosts. Each text is printed as it is (it is a
// format without any "%"), line feeds included.
struct host_help {
    const char *syntax;     // more "Syntaxe" lines (the options' form); "" where none
    const char *paths;      // the "CHEMIN" lines: paths as typed on the system
    const char *options;    // the block of options before the path; "" where none
    const char *images;     // the paragraph on disk images; "" where there is none
    const char *examples;   // the "Exemples" lines
    const char *notes;      // the lines after "Sans aucun mot" (what is refused or left out)
    const char *words;      // the lines that name the words of the help and the version
    const char *manual;     // where the manual is to be found
    const char *slash_word; // one more word for the help ("/?"), or null
    const char *pointer;    // the line under a refusal that points to the help
    const char *root;       // what the operator types for the root ("/", "\\")
};

// Prints the help, then the version, on standard output.
void print_host_help(const host_help *help);
void print_version(void);


#endif
