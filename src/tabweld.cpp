/*
 * tabweld.cpp - joins two DBF tables on a key field.
 *
 * A run: open the main and the data table, find both key fields, create the
 * output table with the main fields followed by the data fields (the data
 * key field left out), index the data table's key texts in a hash table
 * (first occurrence wins), then write one output record per main record:
 * its own fields, then the fields of the data record its key text maps to,
 * or NULL markers when none does. The output's fields and the copy plan
 * are the layout module's (layout.h), the lookup and the record loop the
 * join module's (join.h); this file runs the steps, closes the tables and
 * turns the outcome into a message and a status.
 *
 * The options (options.h) come in as one settings record; without any, the
 * run is the plain join above. They choose the data fields and their names,
 * copy values as stored, compare keys by a key rule (fieldvalue.h), and ask
 * for a report, progress lines and the system's reason for a failure. The
 * layer options (see Layering, join.h) choose which records are written: matched
 * ones only, one per matching data record, none marked deleted, the
 * unmatched ones to a table of their own, each with its shape (shapes.h).
 *
 * Only tabweld_main prints: one line per failed run (after the system's
 * reason, with --verbose), and the report after one that succeeded; the
 * progress lines come from the report module. The other functions return
 * their outcome.
 *
 * A stop request (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break
 * and the console closing; with --stop-on-eof the end of standard input)
 * stops a run at the next record boundary: the output is closed with a
 * header that counts the records written, the inputs are closed, and the
 * run then ends the way the request asks (os.h).
 */
#include "tabweld.h"

#include "dbftable.h"
#include "fieldvalue.h"
#include "heap.h"
#include "join.h"
#include "layout.h"
#include "options.h"
#include "os.h"
#include "report.h"
#include "shapes.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* ------------------------------------------------------------------------ */
/* The run.                                                                 */

/* What a run holds. Its tables are closed first (output, data, main), so
 * that every file is final before anything else happens; its memory (lookup
 * table, the join's memory, layout) is released after that. */
typedef struct {
    const Settings *settings;
    dbftable *main;
    dbftable *data;
    dbftable *out;
    JoinLayout layout; /* the output's fields and their classes */
    Lookup lookup;
    Join join;
    int *chosen;       /* --fields: the data fields named */
    Report report;
    Progress progress;
    Extras extras;
    Layering layering;  /* the layer options' tables, shapes and counts */
    char main_codepage[64], data_codepage[64]; /* what the tables declare, for the report */
    char shared_name[11]; /* an output name that --prefix gives two fields */
} Run;

/* What closing the run's tables does to the output file. */
typedef enum {
    OutputAsItIs,   /* keep what it holds on disk (one zero byte before any record) */
    OutputComplete, /* write what is pending: the records so far, under their header */
    OutputEmptied   /* back to one zero byte: the records joined may be wrong */
} OutputEnd;

/* Which file a failure concerns, for --verbose. */
typedef enum { ConcernsNone, ConcernsMain, ConcernsData, ConcernsOutput } Concerns;

/* How a run ended: its message (a format whose %s, if any, is arg, of
 * arg_length bytes; null for none), its exit status, what becomes of the
 * output, and for --verbose the file it concerns and the tool's own reason
 * when the system gives none. */
typedef struct {
    const char *format;
    const char *arg;
    size_t arg_length;
    int status;
    OutputEnd output;
    Concerns concerns;
    const char *reason;
} Outcome;

static Outcome ended(const char *format, const char *arg, OutputEnd output)
{
    Outcome o = {format, arg, arg != NULL ? strlen(arg) : 0, 1, output, ConcernsNone, NULL};
    return o;
}

static Outcome ended_on(Concerns concerns, const char *reason, Outcome o)
{
    o.concerns = concerns;
    o.reason = reason;
    return o;
}

/* The data fields --fields names, found as key fields are, into chosen.
 * Returns -1 when all are found, else the index in list of the first name
 * that finds none (its length in *length). */
static long find_chosen(const dbftable *data, const char *list, int *chosen, int *count, size_t *length)
{
    *count = 0;
    char name[12];
    for (const char *p = list;;) {
        const char *comma = strchr(p, ',');
        size_t n = comma != NULL ? (size_t)(comma - p) : strlen(p);
        /* Names compare over their first 10 characters, as key names do. */
        size_t cut = n > 10 ? 10 : n;
        memcpy(name, p, cut);
        name[cut] = '\0';
        int field = dbftable_field_index(data, name);
        if (field < 0) {
            *length = n;
            return p - list;
        }
        chosen[(*count)++] = field;
        if (comma == NULL)
            return -1;
        p = comma + 1;
    }
}

/* The key rule the settings ask for (fieldvalue.h). */
static int key_rule_of(const Settings *s)
{
    return (s->ignore_case ? KEY_IGNORE_CASE : 0) | (s->numeric_keys ? KEY_NUMERIC : 0);
}

static void keep_code_page(char *to, size_t size, const dbftable *t)
{
    const char *cp = dbftable_code_page(t);
    to[0] = '\0';
    if (cp != NULL)
        snprintf(to, size, "%s", cp);
}

/* Whether any layer option is given: the run then takes the layered paths. */
static int layered_run(const Settings *s)
{
    return s->with_shapes || s->matched_only || s->all_matches || s->skip_deleted || s->unmatched != NULL;
}

/* The companions a layer of table name writes, in both cases. */
static const char *const layer_files[] = {".shp", ".SHP", ".shx", ".SHX", ".prj", ".PRJ"};

/* 1 when the file of path is one of the run's inputs (the tables, the main
 * layer's shapes), 0 when it is none, -1 when that cannot be told. */
static int is_input_file(const Run *run, const char *path)
{
    int a = dbftable_is_file(run->main, path), b = dbftable_is_file(run->data, path);
    int c = run->layering.shapes != NULL ? shapes_is_source_file(run->layering.shapes, path) : 0;
    return a > 0 || b > 0 || c > 0 ? 1 : a < 0 || b < 0 || c < 0 ? -1 : 0;
}

/* The same for any of the shape companions of the layer of table name. */
static int layer_is_input(const Run *run, const char *name)
{
    int same = 0;
    for (const char *ext : layer_files) {
        char *path = shapes_file_name(name, ext);
        int one = path != NULL ? is_input_file(run, path) : -1;
        heap_free(path);
        if (one > 0)
            return 1;
        if (one < 0)
            same = -1;
    }
    return same;
}

/* 1 when the tables (layers, with shapes) named a and b would share a file:
 * the same base in either case, or a file of one that is a file of the
 * other by identity; -1 when that cannot be told. */
static int same_output(const char *a, const char *b, int with_shapes)
{
    size_t n = strlen(a) + 5, m = strlen(b) + 5;
    char *fa = (char *)heap_malloc(n), *fb = (char *)heap_malloc(m);
    int same = fa != NULL && fb != NULL ? 0 : -1;
    if (same == 0) {
        dbftable_file_name(a, fa);
        dbftable_file_name(b, fb);
        if (strlen(fa) == strlen(fb)) {
            size_t i = 0;
            while (fa[i] != '\0' && (fa[i] == fb[i] || ((fa[i] | 0x20) == (fb[i] | 0x20) && (fa[i] | 0x20) >= 'a' &&
                                                          (fa[i] | 0x20) <= 'z')))
                i++;
            same = fa[i] == '\0';
        }
    }
    heap_free(fa);
    heap_free(fb);
    static const char *const exts[] = {".dbf", ".DBF", ".shp", ".SHP", ".shx", ".SHX", ".prj", ".PRJ"};
    int count = with_shapes ? 8 : 2;
    for (int i = 0; same == 0 && i < count; i++) {
        char *pa = shapes_file_name(a, exts[i]);
        OsFileId ia;
        int there = pa != NULL ? os_name_id(pa, &ia) : -1;
        heap_free(pa);
        if (there < 0)
            same = -1;
        for (int j = 0; there > 0 && same == 0 && j < count; j++) {
            char *pb = shapes_file_name(b, exts[j]);
            OsFileId ib;
            int other = pb != NULL ? os_name_id(pb, &ib) : -1;
            heap_free(pb);
            same = other < 0 ? -1 : other > 0 && os_same_file(&ia, &ib);
        }
    }
    return same;
}


/* The tool's own reason why a table did not open. */
static const char *open_reason(void)
{
    return dbftable_open_short_of_memory() ? "out of memory" : "not a dBase table, or a damaged one";
}

/* Before a step that may fail for a reason of the system's. */
static void new_step(const Run *run)
{
    if (run->settings->verbose)
        os_clear_failure();
}

/* The run's steps, from the command line to the last output record; returns
 * at the first that fails. A stop request ends the run with no message, the
 * output complete so far once it exists, and nothing created before. */
static Outcome run_steps(Run *run, char **args)
{
    const Settings *settings = run->settings;
    const char *mainKeyName = args[0], *dataKeyName = args[1];
    const char *mainName = args[2], *dataName = args[3], *outputName = args[4];

    new_step(run);
    run->main = dbftable_open(mainName);
    if (run->main == NULL)
        return ended_on(ConcernsMain, open_reason(),
                        ended("Cannot open main table: %s", mainName, OutputAsItIs));
    new_step(run);
    run->data = dbftable_open(dataName);
    if (run->data == NULL)
        return ended_on(ConcernsData, open_reason(),
                        ended("Cannot open data table: %s", dataName, OutputAsItIs));
    int mainKey = dbftable_field_index(run->main, mainKeyName);
    if (mainKey < 0)
        return ended("Cannot locate main key field: %s", mainKeyName, OutputAsItIs);
    int dataKey = dbftable_field_index(run->data, dataKeyName);
    if (dataKey < 0)
        return ended("Cannot locate data key field: %s", dataKeyName, OutputAsItIs);
    DataFields carry = {dataKey, NULL, 0};
    if (settings->fields != NULL) {
        size_t names = 1;
        for (const char *c = settings->fields; *c != '\0'; c++)
            names += *c == ',';
        run->chosen = (int *)heap_malloc(names * sizeof(int));
        if (run->chosen == NULL)
            return ended("Out of memory for the --fields list.", NULL, OutputAsItIs);
        size_t length = 0;
        long missing = find_chosen(run->data, settings->fields, run->chosen, &carry.count, &length);
        if (missing >= 0) {
            Outcome o = ended("Cannot locate data field: %s", settings->fields + missing, OutputAsItIs);
            o.arg_length = length;
            return o;
        }
        carry.chosen = run->chosen;
    }
    if (settings->prefix != NULL && !settings->unique_names &&
        prefix_shares_a_name(run->main, run->data, &carry, settings, run->shared_name))
        return ended("Two output fields would share a name: %s", run->shared_name, OutputAsItIs);
    int same_main = dbftable_is_same_file(run->main, outputName);
    int same_data = same_main == 0 ? dbftable_is_same_file(run->data, outputName) : 0;
    if (same_main > 0 || same_data > 0)
        return ended("Output table would replace an input table: %s", outputName, OutputAsItIs);
    /* Not knowing whether the output is an input, the run must not create it. */
    if (same_main < 0 || same_data < 0)
        return ended("Cannot create output table.", NULL, OutputAsItIs);
    Layering *lay = &run->layering;
    const char *unmatchedName = settings->unmatched;
    /* An output of every main record in order holds a copy of the main's
     * shapes, made by the system: only the unmatched ones are read. */
    lay->copied = !settings->matched_only && !settings->all_matches && !settings->skip_deleted;
    lay->plain = lay->copied && unmatchedName == NULL;
    if (settings->with_shapes) {
        ShapesOpen opened;
        lay->shapes = shapes_open(mainName, dbftable_record_count(run->main), !lay->copied || unmatchedName != NULL,
                                  &opened);
        if (opened == ShapesMismatch)
            return ended("Main shapes do not match main table: %s", mainName, OutputAsItIs);
        if (opened == ShapesNoMemory)
            return ended("Out of memory readying the join.", NULL, OutputAsItIs);
        if (lay->shapes == NULL)
            return ended("Cannot open main shapes: %s", mainName, OutputAsItIs);
        int same = layer_is_input(run, outputName);
        if (same > 0)
            return ended("Output table would replace an input table: %s", outputName, OutputAsItIs);
        if (same < 0)
            return ended("Cannot create output table.", NULL, OutputAsItIs);
    }
    if (unmatchedName != NULL) {
        int same = dbftable_is_same_file(run->main, unmatchedName);
        if (same == 0)
            same = dbftable_is_same_file(run->data, unmatchedName);
        if (same == 0 && settings->with_shapes)
            same = layer_is_input(run, unmatchedName);
        if (same > 0)
            return ended("Output table would replace an input table: %s", unmatchedName, OutputAsItIs);
        int same_out = same == 0 ? same_output(outputName, unmatchedName, settings->with_shapes) : 0;
        if (same_out > 0)
            return ended("Unmatched table would replace the output table: %s", unmatchedName, OutputAsItIs);
        if (same < 0 || same_out < 0)
            return ended("Cannot create output table.", NULL, OutputAsItIs);
    }
    if (settings->stop_on_eof)
        os_poll_input();
    if (os_stop_requested())
        return ended(NULL, NULL, OutputAsItIs);
    if (settings->report != ReportNone) {
        keep_code_page(run->main_codepage, sizeof run->main_codepage, run->main);
        keep_code_page(run->data_codepage, sizeof run->data_codepage, run->data);
        run->report.main_records = dbftable_record_count(run->main);
        run->report.data_records = dbftable_record_count(run->data);
    }
    new_step(run);
    run->out = CreateOutputTable(outputName, run->main, run->data, &carry, settings, &run->layout);
    if (run->out == NULL)
        return ended_on(ConcernsOutput,
                        joined_field_count(run->main, run->data, &carry) < 0
                            ? "the joined fields do not fit a dBase table"
                            : NULL,
                        ended("Cannot create output table.", NULL, OutputAsItIs));
    if (lay->shapes != NULL && (lay->layer = shapes_create(outputName, lay->shapes, lay->copied)) == NULL)
        return ended_on(ConcernsOutput, NULL, ended("Cannot write output shapes: %s", outputName, OutputAsItIs));
    if (unmatchedName != NULL) {
        new_step(run);
        lay->unmatched = create_unmatched_table(unmatchedName, run->main, settings, &run->layout);
        if (lay->unmatched == NULL)
            return ended("Cannot create unmatched table: %s", unmatchedName, OutputAsItIs);
        if (lay->shapes != NULL && (lay->unmatched_layer = shapes_create(unmatchedName, lay->shapes, 0)) == NULL)
            return ended("Cannot write output shapes: %s", unmatchedName, OutputAsItIs);
    }
    int layered = layered_run(settings);
    if (layered) {
        lay->matched_only = settings->matched_only;
        lay->all_matches = settings->all_matches;
        lay->skip_deleted = settings->skip_deleted;
        run->join.layering = lay;
        run->report.layered = 1;
        run->report.unmatched_table = unmatchedName != NULL;
        run->report.skip_deleted = settings->skip_deleted;
    }
    Extras *extras = NULL;
    if (settings->report != ReportNone || settings->progress || settings->stop_on_eof) {
        extras = &run->extras;
        extras->report = settings->report != ReportNone ? &run->report : NULL;
        extras->poll_input = settings->stop_on_eof;
        extras->poll_at = os_clock_ms() + POLL_INPUT_MS;
        if (settings->progress) {
            progress_start(&run->progress, dbftable_record_count(run->data), dbftable_record_count(run->main));
            run->progress.show_output = layered;
            extras->progress = &run->progress;
        }
    }
    int key_rule = key_rule_of(settings);
    LookupResult built = LookupOutOfMemory;
    new_step(run);
    if (!start_join(&run->join, run->main, mainKey, run->data, dataKey, run->out, key_rule,
                    extras != NULL ? extras->report : NULL, layered && !lay->plain ? 1 : thread_count_of(settings)))
        return ended("Out of memory readying the join.", NULL, OutputAsItIs);
    if (settings->all_matches) {
        /* Room for the records the file holds, not the count its header
         * declares (which may promise far more); a batch beyond grows it. */
        int held = dbftable_records_in_file(run->data);
        lay->next_room = held > 0 ? held : 1;
        lay->next = (int32_t *)heap_malloc((size_t)lay->next_room * sizeof(int32_t));
        if (lay->next == NULL)
            return ended("Out of memory readying the join.", NULL, OutputAsItIs);
    }
    CreateLookupTable(&run->lookup, run->data, dataKey, key_rule, extras, layered && !lay->plain ? lay : NULL,
                      thread_count_of(settings), &built);
    if (built == LookupStopped)
        return ended(NULL, NULL, OutputComplete);
    if (built == LookupDataUnreadable)
        return ended_on(ConcernsData, NULL, ended("Cannot read data table: %s", dataName, OutputAsItIs));
    if (built != LookupBuilt)
        return ended("Cannot create data key lookup table.", NULL, OutputAsItIs);
    if (extras != NULL && extras->report != NULL)
        run->report.data_keys = lookup_count(&run->lookup);
    JoinResult result =
        layered ? PopulateOutputTable<true>(&run->join, &carry, settings->verbatim, &run->layout, &run->lookup, extras)
                : PopulateOutputTable<false>(&run->join, &carry, settings->verbatim, &run->layout, &run->lookup, extras);
    if (layered) {
        run->report.output_records = lay->written;
        run->report.unmatched_written = lay->unmatched_written;
        run->report.deleted_main = lay->deleted_main;
        run->report.deleted_data = lay->deleted_data;
    }
    /* A data table that lost bytes during the join may have given zero bytes
     * for them to records already written: none of them is kept. A main
     * table is read in order, each record once, so the records before one it
     * could not read are right. */
    if (result == JoinDataUnreadable || dbftable_shrunk(run->data))
        return ended_on(ConcernsData, NULL, ended("Cannot read data table: %s", dataName, OutputEmptied));
    if (result == JoinStopped)
        return ended(NULL, NULL, OutputComplete);
    /* A value that could not be made for want of memory leaves the output
     * short of a record, as a failed write does; the records before it are
     * whole. */
    if (result == JoinWriteFailed || result == JoinOutOfMemory)
        return ended_on(ConcernsOutput, NULL, ended("Cannot write output table: %s", outputName, OutputComplete));
    if (result == JoinShapesFailed)
        return ended("Cannot write output shapes: %s", outputName, OutputComplete);
    if (result == JoinUnmatchedFailed)
        return ended("Cannot write unmatched table: %s", unmatchedName, OutputComplete);
    if (result == JoinUnmatchedShapesFailed)
        return ended("Cannot write output shapes: %s", unmatchedName, OutputComplete);
    if (result == JoinMainUnreadable || dbftable_shrunk(run->main))
        return ended_on(ConcernsMain, NULL, ended("Cannot read main table: %s", mainName, OutputComplete));
    if (result == JoinShapesUnreadable)
        return ended("Cannot read main shapes: %s", mainName, OutputComplete);
    Outcome done = {NULL, NULL, 0, 0, OutputComplete, ConcernsNone, NULL};
    return done;
}

/* Closes a created table as end says, with its shapes when it has them:
 * both cut to the records both hold in full. *shaped is 0 when the shapes
 * could not be written in full. Returns 0 when the table could not. */
static int close_output(dbftable *t, ShapeLayer *layer, OutputEnd end, int *shaped)
{
    int written = 1, kept = 0, limit = 0x7fffffff;
    *shaped = 1;
    if (layer != NULL) {
        *shaped = shapes_flush(layer);
        limit = shapes_whole(layer);
    }
    if (end == OutputComplete)
        written = layer != NULL ? dbftable_close_at_most(t, limit, &kept) : dbftable_close(t);
    else if (end == OutputEmptied)
        written = dbftable_abandon(t);
    else
        dbftable_discard(t);
    if (layer != NULL)
        *shaped = shapes_close(layer, kept) && *shaped;
    return written;
}

/* Closes the run's tables, the output as outcome says; an output that could
 * not be written in full then fails the run, whatever else did. */
static void close_tables(Run *run, Outcome *outcome, const char *outputName)
{
    Layering *lay = &run->layering;
    const char *unmatchedName = run->settings->unmatched;
    if (run->out != NULL) {
        int shaped;
        int written = close_output(run->out, lay->layer, outcome->output, &shaped);
        if (!written && !os_stop_requested())
            *outcome = ended_on(ConcernsOutput, NULL,
                                ended("Cannot write output table: %s", outputName, outcome->output));
        else if (!shaped && outcome->status == 0)
            *outcome = ended("Cannot write output shapes: %s", outputName, outcome->output);
    }
    if (lay->unmatched != NULL) {
        int shaped;
        int written = close_output(lay->unmatched, lay->unmatched_layer, outcome->output, &shaped);
        if (!written && outcome->status == 0 && !os_stop_requested())
            *outcome = ended("Cannot write unmatched table: %s", unmatchedName, outcome->output);
        else if (!shaped && outcome->status == 0)
            *outcome = ended("Cannot write output shapes: %s", unmatchedName, outcome->output);
    }
    lay->unmatched = NULL;
    lay->layer = lay->unmatched_layer = NULL;
    if (run->data != NULL)
        dbftable_close(run->data);
    if (run->main != NULL)
        dbftable_close(run->main);
    shapes_release(lay->shapes);
    lay->shapes = NULL;
    run->out = run->data = run->main = NULL;
}

static void release_memory(Run *run)
{
    lookup_release(&run->lookup);
    release_join(&run->join);
    layout_release(&run->layout);
    heap_free(run->chosen);
    run->chosen = NULL;
    report_release(&run->report);
    heap_free(run->layering.next);
    run->layering.next = NULL;
}

static const char usage_format[] = "Usage: %s main_key data_key main_table data_table output_table";

/* Writes a line to standard error (or with to_output to standard output):
 * format, its %s (if any) standing for arg. 1 when it was written. */
static int write_line(int to_output, const char *format, const char *arg, size_t arg_length)
{
    const char *at = strstr(format, "%s");
    OsText parts[] = {{format, at != NULL ? (size_t)(at - format) : strlen(format)},
                      {arg, arg_length},
                      {at != NULL ? at + 2 : "", at != NULL ? strlen(at + 2) : 0}};
    int count = at != NULL ? 3 : 1;
    if (to_output)
        return os_output_line(parts, count);
    os_message_line(parts, count);
    return 1;
}

static void write_message(const char *format, const char *arg, size_t arg_length)
{
    write_line(0, format, arg, arg_length);
}

/* Whether a file name ends in ".dbf", in any case. */
static int is_table_file(const char *name)
{
    size_t n = strlen(name);
    if (n < 4 || name[n - 4] != '.')
        return 0;
    for (size_t i = 0; i < 3; i++)
        if ((name[n - 3 + i] & ~0x20) != "DBF"[i])
            return 0;
    return 1;
}

/* --verbose: "tabweld: NAME: REASON" for the file a failure concerns, the
 * system's reason first, else the tool's own; nothing when neither has one. */
static void write_reason(const Outcome *o, char **args)
{
    const char *name = NULL, *reason = NULL;
    int not_found = 0;
    if (o->concerns == ConcernsNone)
        return;
    /* A companion file that is not there (a table's code page file) is no
     * reason: only a table file's own absence is. */
    if (!os_failure(&name, &reason, &not_found) || (not_found && name != NULL && !is_table_file(name))) {
        name = NULL;
        reason = o->reason;
    }
    if (reason == NULL)
        return;
    char *file = NULL;
    if (name == NULL) {
        const char *arg = args[o->concerns == ConcernsMain ? 2 : o->concerns == ConcernsData ? 3 : 4];
        file = (char *)heap_malloc(strlen(arg) + 5);
        if (file == NULL)
            return;
        dbftable_file_name(arg, file);
        name = file;
    }
    OsText parts[] = {{"tabweld: ", 9}, {name, strlen(name)}, {": ", 2}, {reason, strlen(reason)}};
    os_message_line(parts, 4);
    heap_free(file);
}

/* The program's name as invoked, for the usage line. */
static const char *program_name(const char *argv0) { return argv0 != NULL ? argv0 : "tabweld"; }

/* --help and --version, on standard output; status 0 once written. */
static int write_help(const char *argv0, int help)
{
    if (!help)
        return write_line(1, version_line, NULL, 0) ? 0 : 1;
    const char *name = program_name(argv0);
    int ok = write_line(1, usage_format, name, strlen(name));
    for (int i = 0; option_lines[i] != NULL; i++)
        ok &= write_line(1, option_lines[i], NULL, 0);
    return ok ? 0 : 1;
}

/* A refused option: its line ("Bad value for --name: value" and the like),
 * then the usage line. */
static void write_refusal(const CommandLine *cl, const char *argv0)
{
    const char *lead = cl->problem == ProblemBadValue  ? "Bad value for "
                       : cl->problem == ProblemNoValue ? "Missing value for "
                       : cl->problem == ProblemLate    ? "Options come before the arguments: "
                                                       : "Unknown option: ";
    const char *value = cl->value != NULL ? cl->value : "";
    OsText parts[] = {{lead, strlen(lead)}, {cl->word, (size_t)cl->name_length}, {": ", 2}, {value, strlen(value)}};
    os_message_line(parts, cl->problem == ProblemBadValue ? 4 : 2);
    const char *name = program_name(argv0);
    write_message(usage_format, name, strlen(name));
}

int tabweld_main(int argc, char **argv)
{
    const char *argv0 = argc > 0 ? argv[0] : NULL;
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.command == CommandHelp || cl.command == CommandVersion)
        return write_help(argv0, cl.command == CommandHelp);
    if (cl.command == CommandRefused) {
        write_refusal(&cl, argv0);
        return 1;
    }
    int held = os_hold_standard_error();
    int input_held = cl.settings.stop_on_eof ? os_hold_standard_input() : 0;
    os_take_stops();
    os_note_failures(cl.settings.verbose);
    Run run = {};
    run.settings = &cl.settings;
    Outcome outcome = cl.command == CommandUsage ? ended(usage_format, program_name(argv0), OutputAsItIs)
                                                 : run_steps(&run, cl.args);
    close_tables(&run, &outcome, cl.command == CommandJoin ? cl.args[4] : NULL);
    if (run.extras.progress != NULL)
        progress_end(run.extras.progress);
    /* The report, after a join that succeeded, its tables closed. */
    if (outcome.status == 0 && cl.settings.report != ReportNone && !os_stop_requested()) {
        int written = report_write(&run.report, cl.settings.report, run.main_codepage[0] ? run.main_codepage : NULL,
                                   run.data_codepage[0] ? run.data_codepage : NULL);
        if (written < 0)
            outcome = ended("Out of memory writing the report.", NULL, OutputComplete);
        else if (written == 0)
            outcome = ended("Cannot write the report to standard output.", NULL, OutputComplete);
    }
    /* The run's line, while a broken pipe still cannot end the process;
     * a stopped run writes none: the user asked for the stop. */
    if (!os_stop_requested() && outcome.format != NULL) {
        if (cl.settings.verbose)
            write_reason(&outcome, cl.args);
        write_message(outcome.format, outcome.arg, outcome.arg_length);
    }
    os_give_back_stops();
    os_note_failures(0);
    /* The tables are closed: a stopped run now ends as the request asks,
     * without waiting for the memory to be released. */
    if (os_stop_requested()) {
        os_end_by_stop();
        /* A stop by standard input's end, or a caller's handler let the
         * process go on. */
        outcome.status = os_stop_requested() == OS_STOP_INPUT ? os_input_stop_status() : 1;
    }
    release_memory(&run);
    os_release_standard_input(input_held);
    os_release_standard_error(held);
    return outcome.status;
}
