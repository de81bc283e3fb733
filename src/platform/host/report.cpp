// report.cpp: the core's report messages taken as events: JSON Lines, the detections alone, the
// progress line's counts.
//
// Each message is known by its format's own text, with the conversions
// left out and the blanks around it trimmed ("ok", "FICHIER CONTAMINE !",
// "Répertoire :" ...), never by its exact bytes, so that a change of width
// or of line ends leaves it recognised. A file's object waits until the
// next message, which tells whether a removal followed its verdict and what
// the error stream said of it; a container's waits until the walk leaves
// it, so that it says whether all it holds was examined (its damages, why
// it was not walked, the members and directories in it that were not).
//
// Paths are the directory of the last header, its separator and the name:
// what the operator can type again. Strings hold every byte of a name: a
// valid UTF-8 character as it is (C0 and C1 controls, DEL, " and \ escaped
// as JSON requires), a byte that is not part of valid UTF-8 as \udcXX, the
// lone surrogate U+DC00 + byte that Python's "surrogateescape" decodes back
// to that byte; where names are UTF-16 (Windows), an unpaired surrogate as
// that very unit. No raw control byte ever reaches the output.
#include "report.h"

#include <stdio.h>
#include <string.h>

#include "../../run/run.h"
#include "../platform.h"
#include "console_sink.h"
#include "operations.h"
#include "options.h"
#include "progress.h"

size_t utf8_sequence(const char *text, size_t length, uint32_t *code, int surrogates)
{
    const unsigned char *bytes = (const unsigned char *)text;
    unsigned first = bytes[0];
    size_t needed = first < 0x80                    ? 1
                    : first >= 0xC2 && first < 0xE0 ? 2
                    : first >= 0xE0 && first < 0xF0 ? 3
                    : first >= 0xF0 && first < 0xF5 ? 4
                                                    : 0;
    if (needed == 0 || needed > length)
        return 0;
    uint32_t value = needed == 1 ? first : first & (0x7Fu >> needed);
    for (size_t i = 1; i < needed; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (bytes[i] & 0x3F);
    }
    static const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < lowest[needed] || value > 0x10FFFF ||
        (!surrogates && value >= 0xD800 && value < 0xE000))
        return 0;
    *code = value;
    return needed;
}

namespace {

int active;          // the messages are taken as events
int json;            // standard output holds JSON Lines
int detections_only; // only what is not clean
int utf16_names;

// ---- The pieces of the message being formatted --------------------------

// A value may be a path, its names converted from a disk's code page (up
// to three bytes each); a header of a path too long adds one name.
enum { TEXT_SIZE = 3 * (PATH_BUFFER_SIZE + NAME_SIZE) + 16, REASON_SIZE = 512 };

struct captured {
    char bytes[TEXT_SIZE];
    size_t length;
};

int capturing;
int passing;       // the message goes out as it is, too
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

void set(captured *text, const char *bytes, size_t length)
{
    text->length = 0;
    text->bytes[0] = '\0';
    append(text, bytes, length);
}

void copy_reason(char *to, const char *reason)
{
    snprintf(to, REASON_SIZE, "%s", reason);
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
    char words[64];            // the report's words for an error verdict
    char reason[REASON_SIZE];  // what the error stream said of the file
    int removal;
    char removal_reason[REASON_SIZE];
};

pending_file file;
int32_t files_told;  // file records finished: the summary of a run cut short

enum container_state { WALKED, INCOMPLETE, NOT_WALKED };

// A container the walk is in. Its record waits until the walk leaves it, so
// that it can say whether everything it holds was examined.
struct open_container {
    captured path;
    char format[32];         // "" when the walk did not say
    int state;
    int own;                 // its state is its own (not only what it holds)
    char reasons[2048];      // each reason, zero-terminated, one after the other
    size_t reasons_length;
    uint32_t more;           // the reasons that did not fit
};

// Outermost first: 16 containers deep, with the drives and partitions
// between them.
enum { OPEN_CONTAINERS = 40 };
open_container boxes[OPEN_CONTAINERS];
int open_count;

// ---- Output ---------------------------------------------------------------

void put_text(const char *text) { console_put(text, strlen(text)); }

void put_string(const char *text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    console_put("\"", 1);
    const char *plain = text;  // start of the bytes not yet put
    size_t as_bytes = 0;       // bytes to keep one by one whatever they spell
    while (length > 0) {
        uint32_t code = (unsigned char)text[0];
        size_t piece = as_bytes > 0 ? 0 : utf8_sequence(text, length, &code, utf16_names);
        uint32_t next;
        if (piece == 3 && code >= 0xD800 && code < 0xDC00 &&
            utf8_sequence(text + 3, length - 3, &next, 1) == 3 && next >= 0xDC00 &&
            next < 0xE000) {
            // Two halves of a pair, written apart: no UTF-16 name holds
            // them so (it holds the character), so they are bytes.
            as_bytes = 6;
            piece = 0;
        }
        if (as_bytes > 0)
            --as_bytes;
        char escape[8] = {'\\', 0, 0, 0, 0, 0, 0, 0};
        size_t escape_length = 0;
        if (piece == 0) {
            code = 0xDC00 + (unsigned char)text[0];  // not UTF-8: the byte kept reversibly
            piece = 1;
            escape_length = 6;
        } else if (code < 0x20 && code != 0 && strchr("\b\f\n\r\t", (int)code) != 0) {
            escape[1] = "bfnrt"[strchr("\b\f\n\r\t", (int)code) - "\b\f\n\r\t"];
            escape_length = 2;
        } else if (code < 0x20 || (code >= 0x7F && code < 0xA0) ||
                   (code >= 0xD800 && code < 0xE000)) {
            escape_length = 6;  // controls, and a name's unpaired UTF-16 unit
        } else if (code == '"' || code == '\\') {
            escape[1] = (char)code;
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
            plain = text + piece;
        }
        text += piece;
        length -= piece;
    }
    console_put(plain, (size_t)(text - plain));
    console_put("\"", 1);
}

void put_field(const char *name, const char *value)
{
    put_text(", \"");
    put_text(name);
    put_text("\": ");
    put_string(value, strlen(value));
}

void end_object(void)
{
    put_text("}\n");
    console_line_done();
}

// A line of the detections-only report: the whole path, then what it says.
void put_line(const char *path, size_t length, const char *between, const char *said)
{
    console_text("\n", 1);
    console_value(path, length);
    console_text(between, strlen(between));
    console_text(said, strlen(said));
    console_line_done();
}

// The blanks that put a verdict after `path` at the report's column.
const char *verdict_blanks(const char *path)
{
    static const char blanks[] = "               ";
    size_t columns = host_operations.text_columns(path);
    return columns < 15 ? blanks + columns : blanks + 14;
}

const char *error_value(const char *words)
{
    static const struct {
        const char *words;
        const char *value;
    } errors[] = {
        {"erreur d'ouverture", "open_error"},
        {"erreur de lecture", "read_error"},
        {"chemin trop long", "path_too_long"},
    };
    for (const auto &error : errors)
        if (strcmp(words, error.words) == 0)
            return error.value;
    return "error";
}

// The object of the file met last, once nothing more can be said of it.
void emit_file(void)
{
    if (!file.present)
        return;
    file.present = 0;
    if (file.removal == ASKED)
        tell_line_end();  // the question's line, answered with no outcome
    if (file.verdict != NO_VERDICT)
        ++files_told;
    if (!json || file.verdict == NO_VERDICT || (detections_only && file.verdict == VERDICT_OK))
        return;
    put_text("{\"path\": ");
    put_string(file.path.bytes, file.path.length);
    put_text(", \"verdict\": ");
    if (file.verdict == VERDICT_OK)
        put_text("\"ok\"");
    else if (file.verdict == VERDICT_DETECTED)
        put_text("\"detected\"");
    else
        put_string(error_value(file.words), strlen(error_value(file.words)));
    if (file.verdict == VERDICT_ERROR)
        put_field("message", file.words);
    if (file.reason[0] != '\0')
        put_field("reason", file.reason);
    static const char *const removals[] = {0, "kept", "destroyed", "failed", "impossible"};
    if (file.removal != NOT_ASKED)
        put_field("removal", removals[file.removal]);
    if (file.removal != NOT_ASKED && file.removal_reason[0] != '\0')
        put_field("removal_reason", file.removal_reason);
    end_object();
}

void emit_box(const open_container *box)
{
    if (!json || (detections_only && box->state == WALKED))
        return;
    static const char *const states[] = {"walked", "incomplete", "not_walked"};
    put_text("{\"container\": ");
    put_string(box->path.bytes, box->path.length);
    if (box->format[0] != '\0')
        put_field("format", box->format);
    put_field("verdict", states[box->state]);
    if (box->reasons_length > 0) {
        put_text(", \"reasons\": [");
        for (size_t at = 0; at < box->reasons_length; at += strlen(box->reasons + at) + 1) {
            if (at > 0)
                put_text(", ");
            put_string(box->reasons + at, strlen(box->reasons + at));
        }
        if (box->more > 0) {
            char more[64];
            snprintf(more, sizeof more, "et %lu autres", (unsigned long)box->more);
            put_text(", ");
            put_string(more, strlen(more));
        }
        put_text("]");
    }
    end_object();
}

void mark_enclosing(const char *path, size_t length, const char *reason);

// The file met last, once the next thing begins; what could not be read of
// it leaves the containers that hold it not complete.
void emit_pending(void)
{
    int failed = file.present && file.verdict == VERDICT_ERROR;
    emit_file();
    if (failed)
        mark_enclosing(file.path.bytes, file.path.length,
                       file.reason[0] != '\0' ? file.reason : file.words);
}

void emit_directory(const char *path, size_t length, const char *verdict, const char *reason,
                    size_t reason_length)
{
    emit_pending();
    mark_enclosing(path, length, reason);
    if (!json)
        return;
    put_text("{\"directory\": ");
    put_string(path, length);
    put_text(", \"verdict\": \"");
    put_text(verdict);
    put_text("\", \"reason\": ");
    put_string(reason, reason_length);
    end_object();
}

// The path of `name` in the directory of the last header.
void join(captured *path, const char *name, size_t length)
{
    set(path, directory.bytes, directory.length);
    append(path, &separator, 1);
    append(path, name, length);
}

// ---- Containers ---------------------------------------------------------

int same_path(const captured *text, const char *path)
{
    return text->length == strlen(path) && memcmp(text->bytes, path, text->length) == 0;
}


// 1 when `path` lies inside the container `outer`.
int encloses(const captured *outer, const char *path, size_t length)
{
    return length > outer->length && memcmp(path, outer->bytes, outer->length) == 0 &&
           (path[outer->length] == '\\' || path[outer->length] == '/');
}

void add_reason(open_container *box, const char *reason)
{
    size_t length = strlen(reason) + 1;
    if (box->reasons_length + length > sizeof box->reasons) {
        ++box->more;
        return;
    }
    memcpy(box->reasons + box->reasons_length, reason, length);
    box->reasons_length += length;
}

// Something at `path` could not be examined, for `reason`: each open
// container that holds it is not complete, and names it.
void mark_enclosing(const char *path, size_t length, const char *reason)
{
    for (int i = 0; i < open_count; ++i) {
        open_container *box = &boxes[i];
        if (!encloses(&box->path, path, length))
            continue;
        if (box->state == WALKED)
            box->state = INCOMPLETE;
        char said[REASON_SIZE];
        size_t inside = box->path.length + 1;
        snprintf(said, sizeof said, "%.*s : %s", (int)(length - inside), path + inside, reason);
        add_reason(box, said);
    }
}

// The walk is at `path` (null: at its end): each container that does not
// hold it is left, and gets its record.
void leave_containers(const char *path, size_t length)
{
    while (open_count > 0) {
        open_container *box = &boxes[open_count - 1];
        if (path != 0 && ((box->path.length == length &&
                           memcmp(box->path.bytes, path, length) == 0) ||
                          encloses(&box->path, path, length)))
            return;
        --open_count;
        emit_box(box);
        // What it holds was said to those around it already, when it was met.
        if (box->own)
            mark_enclosing(box->path.bytes, box->path.length,
                           box->reasons_length > 0 ? box->reasons : "non exploré");
    }
}

// The open container `path`, begun when it is not open yet; null when too
// many are.
open_container *container_at(const char *path, const char *format)
{
    size_t length = strlen(path);
    for (int i = open_count - 1; i >= 0; --i)
        if (same_path(&boxes[i].path, path)) {
            if (format != 0 && boxes[i].format[0] == '\0')
                snprintf(boxes[i].format, sizeof boxes[i].format, "%s", format);
            return &boxes[i];
        }
    leave_containers(path, length);
    if (open_count == OPEN_CONTAINERS)
        return 0;
    open_container *box = &boxes[open_count++];
    set(&box->path, path, length);
    snprintf(box->format, sizeof box->format, "%s", format ? format : "");
    box->state = WALKED;
    box->own = 0;
    box->reasons_length = 0;
    box->more = 0;
    return box;
}

// What the error stream says of the container `path`.
void container_told(const char *path, int state, const char *reason)
{
    open_container *box = container_at(path, 0);
    if (box == 0)
        return;
    if (box->state < state)
        box->state = state;
    if (!box->own)
        box->own = 1;
    add_reason(box, reason);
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

// What the detections-only report prints as the core printed it: the
// banner, the option line, the summary and the dialogue of /DEL.
int passes_in_detections(const char *literal)
{
    return is_quiet(literal) || (starts_with(literal, "Option") && ends_with(literal, "non reconnue")) ||
           strstr(literal, "Voulez-vous l'effacer") != 0 || strcmp(literal, "Détruit !") == 0 ||
           strcmp(literal, "suppression impossible") == 0 ||
           strstr(literal, "PROBLEME de DESTRUCTION") != 0;
}

void take_removal_question(void)
{
    if (!file.present || !json)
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
    if (!json)
        return;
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
    if (length >= sizeof file.words)
        length = sizeof file.words - 1;
    memcpy(file.words, literal, length);
    file.words[length] = '\0';
    if (detections_only && !json)
        put_line(file.path.bytes, file.path.length, "\t\t", literal);
}

// A message that none of the others is: said on the error stream, so that
// nothing the report would have told is lost.
void take_other(void)
{
    if (!json)
        return;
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

// A directory the report says it did not explore: "REASON, répertoire non
// exploré" of `path`.
void take_not_explored(const captured *path, const char *reason, size_t reason_length)
{
    emit_directory(path->bytes, path->length, "not_walked", reason, reason_length);
    if (detections_only && !json) {
        char said[REASON_SIZE];
        snprintf(said, sizeof said, "%.*s, répertoire non exploré", (int)reason_length, reason);
        put_line(path->bytes, path->length, "\t\t", said);
    }
}

void take(const char *format, const char *literal, int conversions, const char *raw_first)
{
    if (starts_with(literal, "Répertoire :")) {
        emit_pending();
        set(&directory, values.bytes, values.length);
        leave_containers(directory.bytes, directory.length);
        if (raw_first != 0)
            separator = path_separator(raw_first);
        progress_directory(directory.bytes, directory.length);
    } else if (literal[0] == '\0' && conversions == 1 && format[0] == '\n') {
        emit_pending();
        file.present = 1;
        file.verdict = NO_VERDICT;
        file.removal = NOT_ASKED;
        file.reason[0] = file.removal_reason[0] = '\0';
        join(&file.path, values.bytes, values.length);
        progress_file();
    } else if (strcmp(literal, "ok") == 0) {
        if (file.present)
            file.verdict = VERDICT_OK;
    } else if (strcmp(literal, "FICHIER CONTAMINE !") == 0) {
        if (file.present) {
            file.verdict = VERDICT_DETECTED;
            if (detections_only && !json)
                put_line(file.path.bytes, file.path.length, verdict_blanks(file.path.bytes),
                         literal);
        }
        progress_detection();
    } else if (strstr(literal, "Voulez-vous l'effacer") != 0) {
        take_removal_question();
    } else if (strcmp(literal, "Détruit !") == 0) {
        if (file.present)
            file.removal = DESTROYED;
        if (json) {
            tell_text(message.bytes, message.length, 0);
            tell_line_end();
        }
    } else if (strcmp(literal, "suppression impossible") == 0) {
        if (file.present)
            file.removal = IMPOSSIBLE;  // no question: the reason is told already
    } else if (strstr(literal, "PROBLEME de DESTRUCTION") != 0) {
        take_removal_failure();
    } else if (strstr(literal, "sous-répertoire") != 0 && ends_with(literal, "non exploré")) {
        // "REASON, sous-répertoire NAME non exploré"
        emit_pending();
        const char *comma = strstr(literal, ", sous-répertoire");
        captured *path = &message;  // its words are taken already: reused
        join(path, values.bytes, values.length);
        take_not_explored(path, literal, comma != 0 ? (size_t)(comma - literal) : strlen(literal));
    } else if (ends_with(literal, "répertoire non exploré")) {
        take_not_explored(&directory, values.bytes, values.length);  // of the last header
    } else if (starts_with(literal, "Option") && ends_with(literal, "non reconnue")) {
        if (json)
            tell_message("option", values.bytes, "non reconnue, suppression désactivée");
    } else if (is_quiet(literal)) {
    } else if (ends_with(literal, " !")) {
        take_error_verdict(literal);  // "erreur d'ouverture !", "chemin trop long !" ...
    } else {
        take_other();
    }
}

// What an error stream's message says of a directory or a container: a
// line of the detections-only report, "PATH		WHAT : REASON".
void say_in_detections(const char *what, const char *path, const char *reason)
{
    if (!detections_only || json)
        return;
    char said[REASON_SIZE + 64];
    snprintf(said, sizeof said, "%s : %s", what, reason);
    put_line(path, strlen(path), "\t\t", said);
}

}  // namespace

void report_names_are_utf16(void) { utf16_names = 1; }

int report_active(void) { return active; }

int report_json(void) { return json; }

int report_capturing(void) { return capturing; }

int report_passing(void) { return passing; }

void report_take(const char *bytes, size_t length, int literal)
{
    append(&message, bytes, length);
    if (!literal)
        append(&values, bytes, length);
}

void report_format(format_sink sink, const char *format, va_list arguments)
{
    char literal[256];
    int conversions = literal_text(format, literal, sizeof literal);
    const char *raw_first = first_text_argument(format, arguments);
    message.length = values.length = 0;
    message.bytes[0] = values.bytes[0] = '\0';
    capturing = 1;
    passing = !json && (!detections_only || passes_in_detections(literal));
    format_text(sink, 0, format, arguments);
    capturing = 0;
    passing = 0;
    take(format, literal, conversions, raw_first);
}

void report_container(const char *path, const char *format)
{
    if (!active)
        return;
    container_at(path, format);
    progress_container();
}

void report_told(const char *what, const char *path, const char *reason)
{
    if (!active)
        return;
    progress_pause();
    if (path == 0)
        path = directory.bytes;  // a directory's reading, told without its name
    if (strcmp(what, "impossible d'explorer") == 0) {
        if (open_count > 0 && same_path(&boxes[open_count - 1].path, path))
            container_told(path, NOT_WALKED, reason);
        else
            emit_directory(path, strlen(path), "not_walked", reason, strlen(reason));
        say_in_detections(what, path, reason);
    } else if (strcmp(what, "archive endommagée") == 0) {
        container_told(path, INCOMPLETE, reason);
        say_in_detections(what, path, reason);
    } else if (strcmp(what, "conteneur non exploré") == 0 ||
               strcmp(what, "conteneur non examiné") == 0) {
        container_told(path, NOT_WALKED, reason);
        say_in_detections(what, path, reason);
    } else if (strcmp(what, "limite de décompression atteinte dans") == 0) {
        // Told at a container's top, at a directory inside one, or at a file
        // then not known to be plain (a container not walked).
        if (open_count > 0 && same_path(&boxes[open_count - 1].path, path))
            container_told(path, INCOMPLETE, reason);
        else if (file.present && same_path(&file.path, path))
            container_told(path, NOT_WALKED, reason);
        else
            mark_enclosing(path, strlen(path), reason);
        say_in_detections("limite de décompression atteinte", path, reason);
    } else if (starts_with(what, "membre non examiné")) {
        char said[REASON_SIZE];
        snprintf(said, sizeof said, "membre non examiné (nom trop long) : %s", reason);
        container_told(path, INCOMPLETE, said);
        say_in_detections("membre non examiné (nom trop long)", path, reason);
    } else if (strcmp(what, "lecture interrompue du répertoire") == 0) {
        emit_directory(path, strlen(path), "incomplete", reason, strlen(reason));
        say_in_detections(what, path, reason);
    } else if (strcmp(what, "impossible d'examiner") == 0) {
        emit_pending();
        if (json) {
            put_text("{\"path\": ");
            put_string(path, strlen(path));
            put_text(", \"verdict\": \"not_examined\"");
            put_field("reason", reason);
            end_object();
        }
        say_in_detections(what, path, reason);
    } else if (strcmp(what, "impossible de lire") == 0) {
        if (file.present && same_path(&file.path, path))
            copy_reason(file.reason, reason);
    } else if (strcmp(what, "suppression impossible de") == 0 ||
               strcmp(what, "suppression refusée de") == 0 ||
               strcmp(what, "archive réécrite sans") == 0) {
        if (file.present && same_path(&file.path, path))
            copy_reason(file.removal_reason, reason);
    } else if (what[0] == '\0' && path[0] != '\0') {
        emit_directory(path, strlen(path), "left_out", reason, strlen(reason));
    }
}

void report_start(int removal)
{
    json = settings.json;
    detections_only = settings.detections_only;
    // With /DEL and the French report elsewhere, the terminal holds the echo
    // of each answer, which the line would be drawn over.
    progress_start(!settings.progress_off && host_errors_on_terminal() &&
                   !host_output_on_terminal() && (json || !removal));
    active = json || detections_only || progress_shown();
    if (json) {
        char first[96];
        snprintf(first, sizeof first, "{\"schema\": %d, \"program\": \"brasquel %s\"",
                 REPORT_SCHEMA_VERSION, BRASQUEL_VERSION);
        put_text(first);
        end_object();
    }
}

void report_interrupted(int in_handler)
{
    if (in_handler || !json)
        return;  // a handler can do only what is safe there
    emit_pending();
    // What the walk was in was not walked to its end.
    for (int i = 0; i < open_count; ++i) {
        if (boxes[i].state == WALKED)
            boxes[i].state = INCOMPLETE;
        add_reason(&boxes[i], "recherche interrompue");
    }
    leave_containers(0, 0);
    report_finish(files_told, files_contaminated, 0);
}

void report_finish(int32_t checked, int32_t contaminated, int complete)
{
    emit_pending();
    leave_containers(0, 0);
    progress_end();
    if (!json)
        return;
    char summary[160];
    snprintf(summary, sizeof summary,
             "{\"summary\": {\"files_checked\": %ld, \"files_contaminated\": %ld, "
             "\"complete\": %s}",
             (long)checked, (long)contaminated, complete ? "true" : "false");
    put_text(summary);
    end_object();
}
