/*
 * options.cpp - the options, each a table entry: its name, whether it takes
 * a value, and where it goes in the settings record. A word that begins
 * with "--" before the arguments is an option; the first other word, or
 * "--", starts the arguments, and a later word that begins with "--" is an
 * option given too late.
 */
#include "options.h"

#include <stddef.h>
#include <string.h>

#ifndef TABWELD_VERSION
#error "the build defines TABWELD_VERSION"
#endif

// Turns the argument vector into one CommandLine value by a table-driven scan. parse_command_line
// looks up each leading word in options, checks its value by the entry's kind and test, and stores
// it through the entry's member pointer; the command is settled only after the scan. The first
// problem ends the parse through refused. Words and values are kept as pointers into argv, not
// copied, so argv must outlive the result.
const char version_line[] = "tabweld " TABWELD_VERSION;

const char *const option_lines[] = {
    "  --verbatim          keep every value and field type as stored (logicals, dates, empty numbers)",
    "  --ignore-case       keys match whatever the case of their ASCII letters",
    "  --numeric-keys      keys that are decimal numbers match by value: 12, 012, +12 and 12.00",
    "  --fields=NAME,...   carry only these data fields, in this order",
    "  --prefix=TEXT       put TEXT (1 to 9 letters, digits or _) before every data field's name",
    "  --unique-names      rename a data field whose name is taken: NAME_1, NAME_2, ...",
    "  --with-shapes       write the main layer's shapes with the output's records (.shp, .shx, .prj)",
    "  --matched-only      write only the main records that have a match",
    "  --unmatched=NAME    write the main records without a match to the table (or layer) NAME",
    "  --all-matches       one output record for each matching data record, in the data table's order",
    "  --skip-deleted      leave out records marked deleted, in both tables",
    "  --report[=json]     after the join, report matches, misses and repeated keys on standard output",
    "  --progress          show the join's progress on standard error",
    "  --stop-on-eof       stop as on Ctrl-C when standard input ends",
    "  --verbose           before a failure's message, give the system's reason",
    "  --threads=N         join on N threads (default: one per processor the run may use)",
    "  --help              show this help (on Windows also /?)",
    "  --version           show the version",
    NULL,
};

typedef enum { TakesNoValue, TakesValue, TakesOptionalValue } ValueKind;

static int good_prefix(const char *p);
static int good_field_list(const char *p);
static int good_thread_count(const char *p);
static int good_name(const char *p) { return *p != '\0'; }

// An entry with a test must be of kind TakesValue: good is called without a null check, and only
// that kind guarantees a value by then.
typedef struct {
    const char *name;
    ValueKind kind;
    int Settings::*flag;         /* set to 1 by the option, or null */
    const char *Settings::*text; /* takes the option's value, or null */
    int (*good)(const char *);   /* whether a value is one the option takes, or null */
} KnownOption;

static const KnownOption options[] = {
    {"--verbatim", TakesNoValue, &Settings::verbatim, NULL, NULL},
    {"--ignore-case", TakesNoValue, &Settings::ignore_case, NULL, NULL},
    {"--numeric-keys", TakesNoValue, &Settings::numeric_keys, NULL, NULL},
    {"--unique-names", TakesNoValue, &Settings::unique_names, NULL, NULL},
    {"--progress", TakesNoValue, &Settings::progress, NULL, NULL},
    {"--stop-on-eof", TakesNoValue, &Settings::stop_on_eof, NULL, NULL},
    {"--verbose", TakesNoValue, &Settings::verbose, NULL, NULL},
    {"--with-shapes", TakesNoValue, &Settings::with_shapes, NULL, NULL},
    {"--matched-only", TakesNoValue, &Settings::matched_only, NULL, NULL},
    {"--all-matches", TakesNoValue, &Settings::all_matches, NULL, NULL},
    {"--skip-deleted", TakesNoValue, &Settings::skip_deleted, NULL, NULL},
    {"--unmatched", TakesValue, NULL, &Settings::unmatched, good_name},
    {"--fields", TakesValue, NULL, &Settings::fields, good_field_list},
    {"--prefix", TakesValue, NULL, &Settings::prefix, good_prefix},
    {"--report", TakesOptionalValue, NULL, NULL, NULL},
    {"--threads", TakesValue, NULL, NULL, good_thread_count},
    {"--help", TakesNoValue, NULL, NULL, NULL},
    {"--version", TakesNoValue, NULL, NULL, NULL},
};

static int is_name_char(char c)
{
    // Explicit ranges keep the test independent of the locale and refuse every byte outside ASCII.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/* A prefix: 1 to 9 letters, digits or underscores. */
static int good_prefix(const char *p)
{
    size_t n = strlen(p);
    if (n < 1 || n > 9)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!is_name_char(p[i]))
            return 0;
    return 1;
}

/* Whether the names at a and b (each ended by a comma or the end) are one
 * to the field lookup: their first 10 characters, ASCII letters in either
 * case. */
static int same_listed_name(const char *a, const char *b)
{
    for (int i = 0; i < 10; i++) {
        char x = a[i] == ',' ? '\0' : a[i] >= 'a' && a[i] <= 'z' ? (char)(a[i] - 32) : a[i];
        char y = b[i] == ',' ? '\0' : b[i] >= 'a' && b[i] <= 'z' ? (char)(b[i] - 32) : b[i];
        if (x != y)
            return 0;
        if (x == '\0')
            return 1;
    }
    return 1;
}

/* A field list: names separated by commas, none empty, none twice. */
static int good_field_list(const char *p)
{
    if (*p == '\0')
        return 0;
    for (const char *c = p;; c++) {
        if (*c == ',' && (c == p || c[-1] == ',' || c[1] == '\0'))
            return 0;
        if (*c == '\0')
            break;
    }
    for (const char *a = p; a != NULL; a = strchr(a, ',') != NULL ? strchr(a, ',') + 1 : NULL)
        for (const char *b = strchr(a, ','); b != NULL; b = strchr(b + 1, ','))
            if (same_listed_name(a, b + 1))
                return 0;
    return 1;
}

/* The most threads --threads takes. */
enum { THREADS_MOST = 1024 };

/* The value of a thread count: 1 to THREADS_MOST in decimal digits; 0 when
 * it is none. */
static int thread_count(const char *p)
{
    int n = 0;
    if (*p == '\0')
        return 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (*p - '0');
        if (n > THREADS_MOST)
            return 0;
    }
    return n;
}

static int good_thread_count(const char *p) { return thread_count(p) > 0; }

// Takes the record by value, so settings stored before the refusal stay in the result.
static CommandLine refused(CommandLine cl, Problem problem, const char *word, size_t name_len, const char *value)
{
    cl.command = CommandRefused;
    cl.problem = problem;
    cl.word = word;
    cl.name_length = (int)name_len;
    cl.value = value;
    return cl;
}

CommandLine parse_command_line(int argc, char **argv)
{
    CommandLine cl;
    memset(&cl, 0, sizeof cl);
    cl.command = CommandJoin;
    int help = 0, version = 0, i = 1;
    for (; i < argc; i++) {
        const char *word = argv[i];
        if (strncmp(word, "--", 2) != 0)
            break;
        if (word[2] == '\0') {
            i++;
            break;
        }
        const char *eq = strchr(word, '=');
        size_t name_len = eq != NULL ? (size_t)(eq - word) : strlen(word);
        const char *value = eq != NULL ? eq + 1 : NULL;
        const KnownOption *option = NULL;
        for (const KnownOption &o : options)
            if (strlen(o.name) == name_len && strncmp(o.name, word, name_len) == 0)
                option = &o;
        if (option == NULL)
            return refused(cl, ProblemUnknown, word, name_len, NULL);
        if (option->kind == TakesNoValue && value != NULL)
            return refused(cl, ProblemBadValue, word, name_len, value);
        if (option->kind == TakesValue && value == NULL)
            return refused(cl, ProblemNoValue, word, name_len, NULL);
        if (option->good != NULL && !option->good(value))
            return refused(cl, ProblemBadValue, word, name_len, value);
        if (option->flag != NULL)
            cl.settings.*option->flag = 1;
        if (option->text != NULL)
            cl.settings.*option->text = value;
        if (strcmp(option->name, "--help") == 0)
            help = 1;
        else if (strcmp(option->name, "--version") == 0)
            version = 1;
        else if (strcmp(option->name, "--threads") == 0)
            cl.settings.threads = thread_count(value);
        else if (strcmp(option->name, "--report") == 0) {
            if (value == NULL)
                cl.settings.report = ReportPlain;
            else if (strcmp(value, "json") == 0)
                cl.settings.report = ReportJson;
            else
                return refused(cl, ProblemBadValue, word, name_len, value);
        }
    }
    cl.args = argv + i;
    cl.arg_count = argc > i ? argc - i : 0;
    /* Among the arguments, a word that begins with "--" is an option given
     * too late, unless "--" ended the options. */
    int options_ended = i > 1 && strcmp(argv[i - 1], "--") == 0;
    for (int k = 0; !options_ended && k < cl.arg_count; k++)
        if (strncmp(cl.args[k], "--", 2) == 0)
            return refused(cl, ProblemLate, cl.args[k], strlen(cl.args[k]), NULL);
    if (help)
        cl.command = CommandHelp;
    else if (version)
        cl.command = CommandVersion;
    else if (cl.arg_count != 5)
        cl.command = CommandUsage;
    return cl;
}
