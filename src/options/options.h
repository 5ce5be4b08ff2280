/*
 * options.h - the command line: options first, then the five arguments.
 * It is parsed once, here, into the settings record that the run reads;
 * without options every setting is off and the run is the plain join.
 */
#ifndef TABWELD_OPTIONS_H
#define TABWELD_OPTIONS_H

typedef enum {
    ReportNone,  /* no report */
    ReportPlain, /* --report: one "name: value" line per count */
    ReportJson   /* --report=json: one JSON object */
} ReportForm;

/* What the options ask of a run. */
typedef struct {
    int verbatim;       /* values as stored, field definitions kept */
    int ignore_case;    /* keys: ASCII letters match in either case */
    int numeric_keys;   /* keys: decimal numbers match by value */
    int unique_names;   /* data fields renamed where their names are taken */
    int progress;       /* progress on standard error */
    int stop_on_eof;    /* the run stops when standard input ends */
    int verbose;        /* the system's reason before a failure's message */
    int with_shapes;    /* the output a layer: the main's shapes kept in step */
    int matched_only;   /* only main records with a match are written */
    int all_matches;    /* one output record per matching data record */
    int skip_deleted;   /* records marked deleted take no part */
    ReportForm report;
    const char *fields; /* --fields: data field names, comma-separated; null for all */
    const char *prefix; /* --prefix: put before every data field's name; null for none */
    int threads;        /* --threads: threads that join; 0 for the processors the run may use */
    const char *unmatched; /* --unmatched: the table of main records without a match; null for none */
} Settings;

typedef enum {
    CommandJoin,    /* args holds the five arguments */
    CommandHelp,    /* --help */
    CommandVersion, /* --version */
    CommandUsage,   /* not five arguments: the usage line alone */
    CommandRefused  /* a bad option: problem names it, then the usage line */
} Command;

/* Why a command line was refused. */
typedef enum {
    ProblemNone,
    ProblemUnknown, /* "Unknown option: --name" */
    ProblemBadValue, /* "Bad value for --name: value" */
    ProblemNoValue,  /* "Missing value for --name" */
    ProblemLate      /* "Options come before the arguments: --name" */
} Problem;

typedef struct {
    Command command;
    Settings settings;
    char **args;       /* the arguments after the options */
    int arg_count;
    Problem problem;   /* for CommandRefused */
    const char *word;  /* the word refused */
    int name_length;   /* the option's name: its first name_length bytes */
    const char *value; /* the value refused, or null */
} CommandLine;

/* Parses argv (argc entries). Options are the words before the arguments
 * that begin with "--": "--name" or "--name=value"; "--" ends them. Nothing
 * of argv is copied: the record points into it. */
CommandLine parse_command_line(int argc, char **argv);

/* What --help prints after the usage line, one line per option; null ends it. */
extern const char *const option_lines[];

/* "tabweld VERSION", what --version prints. */
extern const char version_line[];

#endif
