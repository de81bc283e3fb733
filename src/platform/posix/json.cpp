// json.cpp (POSIX): the core's report messages turned into JSON Lines.
//
// Each message is known by its format's own text, with the conversions
// left out and the blanks around it trimmed ("ok", "FICHIER CONTAMINE !",
// "Répertoire :" ...), never by its exact bytes, so that a change of width
// or of line ends leaves it recognised. A file's object waits until the
// next message, which tells whether a removal followed its verdict.
//
// Paths are the directory of the last header, its separator and the name:
// what the operator can type again. Strings hold every byte of a name: a
// valid UTF-8 character as it is (C0 and C1 controls, DEL, " and \ escaped
// as JSON requires), a byte that is not part of valid UTF-8 as \udcXX, the
// lone surrogate U+DC00 + byte that Python's "surrogateescape" decodes back
// to that byte. No raw control byte ever reaches the output.
#include "json.h"

#include <stdio.h>
#include <string.h>

#include "../platform.h"
#include "posix.h"

namespace {

int active;

// ---- The pieces of the message being formatted --------------------------

// A value may be a path, its names converted from a disk's code page (up
// to three bytes each); a header of a path too long adds one name.
enum { TEXT_SIZE = 3 * (PATH_BUFFER_SIZE + NAME_SIZE) + 16 };

struct captured {
    char bytes[TEXT_SIZE];
    size_t length;
};

int capturing;
captured message;  // everything the message prints
captured values;   // its inserted values alone

void append(captured *text, const char *bytes, size_t length)
{
    size_t room = sizeof text->bytes - 1 - text->length;
    if (length > room)
        length = room;  // beyond any path the walk can hold: cannot happen
    memcpy(text->bytes + text->length, bytes, length);
    text->length += length;
    text->bytes[text->length] = '\0';
}

void copy(captured *to, const captured *from)
{
    memcpy(to->bytes, from->bytes, from->length + 1);
    to->length = from->length;
}

// ---- What the report has said so far -------------------------------------

captured directory;     // the last header's path
char separator = '/';   // the one that joins it to a name

enum verdict_kind { NO_VERDICT, VERDICT_OK, VERDICT_DETECTED, VERDICT_ERROR };
enum removal_kind { NOT_ASKED, ASKED, DESTROYED, FAILED, IMPOSSIBLE };

struct pending_file {
    int present;
    captured path;
    int verdict;
    char error[64];  // the error's words, for VERDICT_ERROR
    int removal;
};

pending_file file;
int32_t files_written;  // file objects written: the summary of a run cut short

// ---- Output ---------------------------------------------------------------

void put_text(const char *text) { console_put(text, strlen(text)); }

void put_string(const char *text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    console_put("\"", 1);
    const char *plain = text;  // start of the bytes not yet put
    while (length > 0) {
        text_piece piece = next_piece(text, length, 1);
        int escaped = piece.form == SHOWN_AS_BYTES;  // the other forms are valid UTF-8
        unsigned char byte = (unsigned char)text[0];
        char escape[8] = {'\\', 0, 0, 0, 0, 0, 0, 0};
        size_t escape_length = 0;
        unsigned code = byte;
        if (escaped && piece.length == 1 && byte >= 0x80) {
            code = 0xDC00 + byte;  // not UTF-8: the byte kept reversibly
            escape_length = 6;
        } else if (escaped && piece.length == 2) {
            code = (unsigned)(byte & 0x1F) << 6 | ((unsigned char)text[1] & 0x3F);  // C1
            escape_length = 6;
        } else if (escaped) {
            const char *shorts = strchr("\b\f\n\r\t", byte);
            if (byte != 0 && shorts != 0) {
                escape[1] = "bfnrt"[shorts - "\b\f\n\r\t"];
                escape_length = 2;
            } else {
                escape_length = 6;
            }
        } else if (byte == '"' || byte == '\\') {
            escape[1] = (char)byte;
            escape_length = 2;
        }
        if (escape_length == 6) {
            escape[1] = 'u';
            for (int i = 0; i < 4; ++i)
                escape[2 + i] = digits[(code >> (12 - 4 * i)) & 0x0F];
        }
        if (escape_length > 0) {
            console_put(plain, (size_t)(text - plain));
            console_put(escape, escape_length);
            plain = text + piece.length;
        }
        text += piece.length;
        length -= piece.length;
    }
    console_put(plain, (size_t)(text - plain));
    console_put("\"", 1);
}

void end_object(void)
{
    put_text("}\n");
    console_line_done();
}

// The object of the file met last, once nothing more can be said of it.
void emit_file(void)
{
    if (!file.present)
        return;
    file.present = 0;
    if (file.removal == ASKED)
        tell_line_end();  // the question's line, answered with no outcome
    if (file.verdict == NO_VERDICT)
        return;
    ++files_written;
    put_text("{\"path\": ");
    put_string(file.path.bytes, file.path.length);
    put_text(", \"verdict\": ");
    if (file.verdict == VERDICT_OK)
        put_text("\"ok\"");
    else if (file.verdict == VERDICT_DETECTED)
        put_text("\"detected\"");
    else
        put_string(file.error, strlen(file.error));
    static const char *const removals[] = {0, "kept", "destroyed", "failed", "impossible"};
    if (file.removal != NOT_ASKED) {
        put_text(", \"removal\": \"");
        put_text(removals[file.removal]);
        put_text("\"");
    }
    end_object();
}

void emit_directory(const captured *path, const char *reason, size_t reason_length)
{
    put_text("{\"directory\": ");
    put_string(path->bytes, path->length);
    put_text(", \"explored\": false, \"reason\": ");
    put_string(reason, reason_length);
    end_object();
}

// The path of `name` in the directory of the last header.
void join(captured *path, const char *name, size_t length)
{
    copy(path, &directory);
    append(path, &separator, 1);
    append(path, name, length);
}

// ---- Telling the messages apart -----------------------------------------

// The format's own text without its conversions, blanks and line ends
// trimmed at both ends, into `literal`; the number of conversions.
int literal_text(const char *format, char *literal, size_t size)
{
    size_t length = 0;
    int conversions = 0;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p == '%' && p[1] != '%') {
            ++p;
            while (*p == '-' || *p == '*' || (*p >= '0' && *p <= '9'))
                ++p;
            ++conversions;
            if (*p == '\0')
                break;
            continue;
        }
        if (*p == '%')
            ++p;
        if (length + 1 < size)
            literal[length++] = *p;
    }
    literal[length] = '\0';
    size_t start = 0;
    while (start < length && strchr(" \t\n", literal[start]) != 0)
        ++start;
    while (length > start && strchr(" \t\n", literal[length - 1]) != 0)
        --length;
    memmove(literal, literal + start, length - start);
    literal[length - start] = '\0';
    return conversions;
}

int starts_with(const char *text, const char *start)
{
    return strncmp(text, start, strlen(start)) == 0;
}

int ends_with(const char *text, const char *end)
{
    size_t length = strlen(text), end_length = strlen(end);
    return length >= end_length && strcmp(text + length - end_length, end) == 0;
}

// The first argument, when the first conversion is a plain %s.
const char *first_text_argument(const char *format, va_list arguments)
{
    const char *conversion = strchr(format, '%');
    if (conversion == 0 || conversion[1] != 's')
        return 0;
    va_list copied;
    va_copy(copied, arguments);
    const char *text = va_arg(copied, const char *);
    va_end(copied);
    return text;
}

// The messages that say nothing of the files: the banner, the option line,
// the summary's text (the summary object says it), the usage text.
const char *const quiet_starts[] = {
    "BRASQUEL", "Programme de recherche", "Option /DEL absente", "Option suppression",
    "Nombre de fichiers", "dont", "Fin de recherche", "Syntaxe", "drive:", "chemin =",
    "/DEL =", "Exemple",
};

int is_quiet(const char *literal)
{
    for (const char *start : quiet_starts)
        if (starts_with(literal, start))
            return 1;
    return 0;
}

void take_removal_question(void)
{
    if (!file.present)
        return;
    file.removal = ASKED;
    tell_text("brasquel: ", 10, 0);
    tell_text(file.path.bytes, file.path.length, 1);
    tell_text(" : FICHIER CONTAMINE !", 22, 0);
    tell_text(message.bytes, message.length, 0);
}

void take_removal_failure(void)
{
    if (file.present)
        file.removal = FAILED;
    tell_line_end();
    static const char warning[] = "brasquel: ATTENTION ! PROBLEME de DESTRUCTION du fichier : ";
    tell_text(warning, sizeof warning - 1, 0);
    tell_text(file.path.bytes, file.path.length, 1);
    tell_line_end();
}

void take_error_verdict(const char *literal)
{
    if (!file.present)
        return;
    file.verdict = VERDICT_ERROR;
    size_t length = strlen(literal) - 2;  // without " !"
    if (length >= sizeof file.error)
        length = sizeof file.error - 1;
    memcpy(file.error, literal, length);
    file.error[length] = '\0';
}

// A message that none of the others is: said on the error stream, so that
// nothing the report would have told is lost.
void take_other(void)
{
    size_t start = 0, end = message.length;
    while (start < end && strchr(" \t\n", message.bytes[start]) != 0)
        ++start;
    while (end > start && strchr(" \t\n", message.bytes[end - 1]) != 0)
        --end;
    if (end == start)
        return;
    tell_line_end();
    tell_text("brasquel: ", 10, 0);
    tell_text(message.bytes + start, end - start, 1);
    tell_line_end();
}

void take(const char *format, const char *literal, int conversions, const char *raw_first)
{
    if (starts_with(literal, "Répertoire :")) {
        emit_file();
        copy(&directory, &values);
        if (raw_first != 0)
            separator = path_separator(raw_first);
    } else if (literal[0] == '\0' && conversions == 1 && format[0] == '\n') {
        emit_file();
        file.present = 1;
        file.verdict = NO_VERDICT;
        file.removal = NOT_ASKED;
        join(&file.path, values.bytes, values.length);
    } else if (strcmp(literal, "ok") == 0) {
        if (file.present)
            file.verdict = VERDICT_OK;
    } else if (strcmp(literal, "FICHIER CONTAMINE !") == 0) {
        if (file.present)
            file.verdict = VERDICT_DETECTED;
    } else if (strstr(literal, "Voulez-vous l'effacer") != 0) {
        take_removal_question();
    } else if (strcmp(literal, "Détruit !") == 0) {
        if (file.present)
            file.removal = DESTROYED;
        tell_text(message.bytes, message.length, 0);
        tell_line_end();
    } else if (strcmp(literal, "suppression impossible") == 0) {
        if (file.present)
            file.removal = IMPOSSIBLE;  // no question: the reason is told already
    } else if (strstr(literal, "PROBLEME de DESTRUCTION") != 0) {
        take_removal_failure();
    } else if (strstr(literal, "sous-répertoire") != 0 && ends_with(literal, "non exploré")) {
        // "REASON, sous-répertoire NAME non exploré"
        emit_file();
        const char *comma = strstr(literal, ", sous-répertoire");
        captured path;
        join(&path, values.bytes, values.length);
        emit_directory(&path, literal, comma != 0 ? (size_t)(comma - literal) : strlen(literal));
    } else if (ends_with(literal, "répertoire non exploré")) {
        emit_file();  // "REASON, répertoire non exploré", of the last header
        emit_directory(&directory, values.bytes, values.length);
    } else if (starts_with(literal, "Option") && ends_with(literal, "non reconnue")) {
        tell_message("option", values.bytes, "non reconnue, suppression désactivée");
    } else if (is_quiet(literal)) {
    } else if (ends_with(literal, " !")) {
        take_error_verdict(literal);  // "erreur d'ouverture !", "chemin trop long !" ...
    } else {
        take_other();
    }
}

}  // namespace

void json_start(void) { active = 1; }

int json_active(void) { return active; }

int json_capturing(void) { return capturing; }

void json_take(const char *bytes, size_t length, int literal)
{
    append(&message, bytes, length);
    if (!literal)
        append(&values, bytes, length);
}

void json_format(format_sink sink, const char *format, va_list arguments)
{
    char literal[256];
    int conversions = literal_text(format, literal, sizeof literal);
    const char *raw_first = first_text_argument(format, arguments);
    message.length = values.length = 0;
    message.bytes[0] = values.bytes[0] = '\0';
    capturing = 1;
    format_text(sink, 0, format, arguments);
    capturing = 0;
    take(format, literal, conversions, raw_first);
}

void json_finish_interrupted(int32_t files_contaminated)
{
    emit_file();
    json_finish(files_written, files_contaminated, 0);
}

void json_finish(int32_t files_checked, int32_t files_contaminated, int complete)
{
    emit_file();
    char summary[160];
    snprintf(summary, sizeof summary,
             "{\"summary\": {\"files_checked\": %ld, \"files_contaminated\": %ld, "
             "\"complete\": %s}",
             (long)files_checked, (long)files_contaminated, complete ? "true" : "false");
    put_text(summary);
    end_object();
}
