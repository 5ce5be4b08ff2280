/*
 * report.h - what a run tells of itself when asked: the counts of a join
 * (--report), with its unmatched and repeated keys, and its progress while
 * it goes (--progress).
 */
#ifndef TABWELD_REPORT_H
#define TABWELD_REPORT_H

#include "options.h"

#include <stddef.h>

/* Up to REPORT_KEYS distinct keys, in the order met. */
enum { REPORT_KEYS = 10 };

typedef struct {
    int count;
    char *form[REPORT_KEYS];          /* each key as the run compares it */
    char *text[REPORT_KEYS];          /* its key text as stored, trimmed */
    size_t text_length[REPORT_KEYS];
    char *room;                       /* the slots of forms and texts, taken by report_reserve */
    size_t form_size, text_size;      /* the bytes of a form's slot and of a text's */
} ReportKeys;

typedef struct {
    long long main_records;
    long long data_records;
    long long joined;                 /* main records with a match */
    long long data_keys;              /* distinct data keys */
    long long duplicate_data_records; /* data records passed over for an earlier one's key */
    int layered;                      /* a layer option was given: output records are counted */
    int unmatched_table;              /* --unmatched */
    int skip_deleted;                 /* --skip-deleted */
    long long output_records;         /* records written to the output */
    long long unmatched_written;      /* records written to the unmatched table */
    long long deleted_main;           /* main records marked deleted, left out */
    long long deleted_data;           /* data records marked deleted, never entered */
    ReportKeys unmatched;             /* main keys without a match */
    ReportKeys duplicates;            /* data keys carried by more than one record */
} Report;

/* Takes the room of a list of keys whose forms take at most form_size
 * bytes with their zero and whose texts at most text_size - 1, so that
 * adding keys later takes no memory. 0 when memory runs out; report_release
 * gives it back either way. */
int report_reserve(ReportKeys *list, size_t form_size, size_t text_size);

/* Whether the list would take a key of this form: it has room and does not
 * hold the form yet. */
int report_wants(const ReportKeys *list, const char *form);

/* Adds a key (form zero-terminated, text of length bytes) unless the list
 * is full or holds its form already, into the room report_reserve took. */
void report_key(ReportKeys *list, const char *form, const char *text, size_t length);

void report_release(Report *r);

/* Writes the report to standard output in the given form, the key texts
 * decoded from the code pages the tables declare (null: none). 1 when
 * written, 0 when standard output could not be written, -1 when memory ran
 * out before anything was written. */
int report_write(const Report *r, ReportForm form, const char *main_codepage, const char *data_codepage);

/* The terminal line's most characters: it fits a terminal of 80 columns
 * without wrapping, so that a carriage return rewrites and erases all of
 * it. */
enum { PROGRESS_WIDTH = 79 };

/* Progress over the records a join reads: the data table's for its lookup
 * table, then the main table's. Off a terminal, a line "progress N" for each
 * whole percent N; on a terminal, one line rewritten at most ten times a
 * second and erased at the end. */
typedef struct {
    int terminal;
    long long data_records, main_records, total;
    long long data_read, main_joined;
    long long output_records; /* shown on a terminal when show_output */
    int show_output;
    long long next_at;  /* records done at which to look again */
    int percent;        /* the last percent written */
    long long shown_at; /* when the terminal line was last written */
    size_t shown;       /* its length, at most PROGRESS_WIDTH */
} Progress;

void progress_start(Progress *p, long long data_records, long long main_records);

void progress_advance(Progress *p, long long data_read, long long main_joined);

/* Ends the progress: erases the terminal line. */
void progress_end(Progress *p);

#endif
