#ifndef TABWELD_JOIN_H
#define TABWELD_JOIN_H

/* The data key lookup table and the join: the lookup built from the data
 * table (on several threads when it pays), then every main record joined
 * into the output by the copy plan (on worker threads when it pays), as the
 * layer options ask. Outcomes come back as values; nothing is printed. */

#include "dbftable.h"
#include "layout.h"
#include "options.h"
#include "report.h"
#include "shapes.h"

#include <stddef.h>
#include <stdint.h>

struct hashtable;

/* Most parts of a lookup built on several threads. */
enum { LOOKUP_PARTS_MOST = 64 };

/* The lookup: one hash table, or parts of it, each holding the keys whose
 * hash falls in its share of the hash values, all of one hash function. */
typedef struct {
    int parts;
    struct hashtable *part[LOOKUP_PARTS_MOST];
    int mappedKeyWidth; /* with its keys in the data table's mapping: the key field's width */
} Lookup;

/* Records are read in batches of up to BATCH_LENGTH, and the lookup table is
 * readied for all key texts of a batch before the first of them is searched
 * for (hashtable_prefetch): a search in a large table waits for memory, and
 * so the waits of a batch overlap. A batch stays within the records the file
 * holds in full, so that a record the file lacks is read in its own turn,
 * after everything before it has been done, as without batches. */
enum { BATCH_LENGTH = 16 };

/* A table read in batches, the lookup build's data table or the join's main
 * table, with the key texts of the batch at hand: each copied out of the
 * library's buffer into a slot of key_size bytes, with its hash in the lookup
 * table, which then serves the batch's prefetch, search and insert alike. */
typedef struct {
    dbftable *table;
    int keyField;
    int records;     /* the table's record count */
    int in_file;     /* records the file holds in full, when the reading began */
    int first;       /* the batch's first record */
    int wanted;      /* records the batch takes */
    int got;         /* records of the batch read, from first on */
    int refused;     /* the record after them was read but could not be taken */
    char *texts;     /* BATCH_LENGTH slots */
    size_t key_size; /* key field width + 1 (+ 2 for numeric keys, whose form may be a byte longer) */
    void *keys[BATCH_LENGTH];
    uint32_t hashes[BATCH_LENGTH]; /* each key's hash in the lookup table */
    int key_rule;    /* how keys compare (fieldvalue.h): the slots hold their forms */
    char *stored;    /* with a key rule and a report: the key texts as stored, BATCH_LENGTH slots */
    size_t stored_length[BATCH_LENGTH];
} BatchReader;

/* What the layer options ask of the lookup and the join, and what they
 * counted. A run without them takes the plain paths, which never read this. */
typedef struct {
    int matched_only;             /* main records without a match are not written */
    int all_matches;              /* one output record per matching data record */
    int skip_deleted;             /* records marked deleted take no part */
    int32_t *next;                /* --all-matches: each data record's next of the same key, -1 after the last */
    int next_room;                /* the records next has room for */
    dbftable *unmatched;          /* --unmatched's table, or null */
    ShapeSource *shapes;          /* --with-shapes: the main layer's */
    ShapeLayer *layer;            /* the output's shapes, or null */
    ShapeLayer *unmatched_layer;  /* the unmatched table's shapes, or null */
    int copied;                   /* the output layer is a copy of the main's: its shapes need no reading */
    int plain;                    /* --with-shapes alone, copied: the lookup and the threads of a plain run */
    long long written;            /* output records written */
    long long unmatched_written;  /* unmatched records written */
    long long deleted_main;       /* main records passed over as deleted */
    long long deleted_data;       /* data records never entered as deleted */
} Layering;

/* What a run does besides the join when its options ask: the report's
 * counts, and a look at the progress and at standard input after every
 * batch. */
typedef struct {
    Report *report;     /* null without --report */
    Progress *progress; /* null without --progress */
    int poll_input;     /* --stop-on-eof */
    long long poll_at;  /* the clock's time of the next look at standard input */
} Extras;

/* Milliseconds between two looks at standard input: a look costs a system
 * call (several under Wine), a stop lands well within a second. */
enum { POLL_INPUT_MS = 25 };

typedef enum {
    LookupBuilt,
    LookupOutOfMemory,    /* memory ran out */
    LookupDataUnreadable, /* a data record could not be read */
    LookupStopped         /* a stop request arrived */
} LookupResult;

typedef enum {
    JoinDone,
    JoinMainUnreadable, /* a main record could not be read */
    JoinDataUnreadable, /* a matched data record could not be read */
    JoinWriteFailed,    /* an output record could not be written */
    JoinOutOfMemory,    /* a value of an output record could not be made */
    JoinStopped,        /* a stop request arrived */
    JoinShapesUnreadable,     /* a main shape could not be read */
    JoinShapesFailed,         /* an output shape could not be written */
    JoinUnmatchedFailed,      /* an unmatched record could not be written */
    JoinUnmatchedShapesFailed /* an unmatched shape could not be written */
} JoinResult;

/* What the join needs: the main table read in batches, the data table read
 * at the lookup's answers, the output table, a batch of output records and
 * the copy plan. Its memory is taken with the lookup table (start_join), so
 * that a shortage of memory shows as one before the join begins. */
typedef struct {
    BatchReader main; /* the main table and the batch's main key texts */
    dbftable *data;
    dbftable *out;
    char *records;    /* BATCH_LENGTH output records, one per record of the batch */
    size_t length;    /* bytes of an output record */
    CopyPlan plan;    /* the copy plan (layout.h) */
    Report *report;   /* null without --report */
    Layering *layering; /* null without the layer options */
    char deleted[BATCH_LENGTH]; /* with them: which main records of the batch are marked deleted */
    struct Workers *workers; /* the join on several threads; null for one */
} Join;

/* The keys the lookup holds. */
uint32_t lookup_count(const Lookup *l);

/* Releases the lookup's parts, with their keys and values. */
void lookup_release(Lookup *l);

/* Builds the lookup of the data table's key field dataKey into *lookup (see
 * join.cpp); the caller releases it in every case. */
void CreateLookupTable(Lookup *lookup, dbftable *data, int dataKey, int key_rule, Extras *extras,
                       Layering *lay, int threads, LookupResult *result);

/* Takes the join's memory; 0 when memory runs out. release_join frees what
 * was taken either way. */
int start_join(Join *join, dbftable *main, int mainKey, dbftable *data, int dataKey, dbftable *out,
               int key_rule, Report *report, int threads);
void release_join(Join *join);

/* The threads a run joins on. */
int thread_count_of(const Settings *s);

/* Writes the output records; with layered, as the layer options ask. */
template <bool layered>
JoinResult PopulateOutputTable(Join *join, const DataFields *carry, int verbatim, const JoinLayout *layout,
                               const Lookup *lookup, Extras *extras);

#endif
