/*
 * tabweld.cpp - joins two DBF tables on a key field.
 *
 * A run: open the main and the data table, find both key fields, create the
 * output table with the main fields followed by the data fields (the data
 * key field left out), index the data table's key texts in a hash table
 * (first occurrence wins), then write one output record per main record:
 * its own fields, then the fields of the data record its key text maps to,
 * or NULL markers when none does.
 *
 * Only tabweld_main prints, and it prints one line per failed run; the other
 * functions return their outcome.
 *
 * A stop request (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break
 * and the console closing) stops a run at the next record boundary: the
 * output is closed with a header that counts the records written, the inputs
 * are closed, and the run then ends the way the request asks (os.h).
 */
#include "tabweld.h"

#include "dbftable.h"
#include "hashtable.h"
#include "heap.h"
#include "keyhash.h"
#include "os.h"

#include <stdint.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* The join layout, set once per run by CreateOutputTable. */
static int mainFieldCount = 0;               /* fields of the main table */
static int dataFieldCount = 0;               /* fields of the data table, its key field included */
static FieldClass *outputFieldTypes = NULL;  /* class of each output field, in output field order */

/* A field of width 0 holds no bytes: it gets no output field and no layout
 * entry, and the join passes over it. */
static int carried(const dbftable *t, int field) { return dbftable_field(t, field)->width > 0; }

/* The walk over the fields the output carries, in output order: every main
 * field, then every data field but the data key, each of width above 0. The
 * field check, the output's creation and the copy plan all take this walk. */
typedef struct {
    const dbftable *main, *data;
    int dataKey;
    int in_data;           /* the current field is a data field */
    const dbftable *table; /* the current field's table */
    int field;             /* its index there; -1 before the first */
} CarriedFields;

static CarriedFields carried_fields(const dbftable *main, const dbftable *data, int dataKey)
{
    CarriedFields w = {main, data, dataKey, 0, main, -1};
    return w;
}

/* Moves to the next carried field; 0 after the last. */
static int next_carried(CarriedFields *w)
{
    for (;;) {
        w->field++;
        if (w->field >= (w->in_data ? dataFieldCount : mainFieldCount)) {
            if (w->in_data)
                return 0;
            w->in_data = 1;
            w->table = w->data;
            w->field = -1;
            continue;
        }
        if ((w->in_data && w->field == w->dataKey) || !carried(w->table, w->field))
            continue;
        return 1;
    }
}

/* ------------------------------------------------------------------------ */
/* Output table.                                                            */

/* Checks that the joined field list makes a DBF table: at least one field
 * (a table of no fields has no records to write), at most 2046 fields,
 * records of at most 65535 bytes, N and L fields at most 255 wide. Returns
 * the number of output fields, or -1 when it does not fit. */
static int joined_field_count(const dbftable *main, const dbftable *data, int dataKey)
{
    long fields = 0, record_length = 1;
    CarriedFields w = carried_fields(main, data, dataKey);
    while (next_carried(&w)) {
        const DbfField *f = dbftable_field(w.table, w.field);
        if (f->cls != FieldString && f->width > DBF_MAX_NARROW_WIDTH)
            return -1;
        fields++;
        record_length += f->width;
    }
    if (fields == 0 || fields > DBF_MAX_FIELDS || record_length > DBF_MAX_RECORD_LENGTH)
        return -1;
    return (int)fields;
}

/* Adds the output field made from field i of t and records its class.
 * Returns 0 when the output table refuses it. */
static int add_output_field(dbftable *out, const dbftable *t, int i)
{
    const DbfField *f = dbftable_field(t, i);
    int k = dbftable_add_field(out, f->name, f->cls, f->width, f->decimals);
    if (k < 0)
        return 0;
    outputFieldTypes[k] = f->cls;
    return 1;
}

/* Creates the output table named name with the joined field list and fills
 * the join layout. Nothing is created when the field list does not fit a DBF
 * header. Returns the open table (the caller closes it, and release_memory
 * releases outputFieldTypes at the end of the run), or null; on null no
 * table is left open and the layout array is released. */
static dbftable *CreateOutputTable(const char *name, dbftable *main, dbftable *data, int dataKey)
{
    mainFieldCount = dbftable_field_count(main);
    dataFieldCount = dbftable_field_count(data);
    int fields = joined_field_count(main, data, dataKey);
    if (fields < 0)
        return NULL;
    dbftable *out = dbftable_create(name, main);
    if (out == NULL)
        return NULL;
    outputFieldTypes = (FieldClass *)heap_malloc((size_t)fields * sizeof(FieldClass));
    int ok = outputFieldTypes != NULL;
    CarriedFields w = carried_fields(main, data, dataKey);
    while (ok && next_carried(&w))
        ok = add_output_field(out, w.table, w.field);
    if (!ok) {
        dbftable_discard(out);
        heap_free(outputFieldTypes);
        outputFieldTypes = NULL;
        return NULL;
    }
    return out;
}

/* ------------------------------------------------------------------------ */
/* Data key lookup table.                                                   */

/* Two key texts match when their bytes are equal. */
static int equalkeys(void *probe, void *stored)
{
    return strcmp((const char *)probe, (const char *)stored) == 0;
}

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
    size_t key_size; /* key field width + 1 */
    void *keys[BATCH_LENGTH];
    uint32_t hashes[BATCH_LENGTH]; /* each key's hash in the lookup table */
} BatchReader;

/* Takes the key text slots of a reader of field keyField of t. Returns 0
 * when memory runs out; release_reader frees what was taken either way. */
static int start_reader(BatchReader *b, dbftable *t, int keyField)
{
    b->table = t;
    b->keyField = keyField;
    b->key_size = (size_t)dbftable_field(t, keyField)->width + 1;
    b->texts = (char *)heap_malloc(BATCH_LENGTH * b->key_size);
    if (b->texts == NULL)
        return 0;
    for (int k = 0; k < BATCH_LENGTH; k++)
        b->keys[k] = b->texts + k * b->key_size;
    return 1;
}

static void release_reader(BatchReader *b)
{
    heap_free(b->texts);
    b->texts = NULL;
}

/* Starts the reading at the first record, with the file as it is now. */
static void begin_batches(BatchReader *b)
{
    b->records = dbftable_record_count(b->table);
    b->in_file = dbftable_records_in_file(b->table);
    b->first = b->wanted = b->got = b->refused = 0;
}

/* How many records the batch starting at record r takes: up to BATCH_LENGTH,
 * up to n, and only records the file holds in full (in_file), but always
 * record r itself. */
static int batch_length(int r, int n, int in_file)
{
    int end = n - r > BATCH_LENGTH ? r + BATCH_LENGTH : n;
    if (end > in_file)
        end = in_file > r ? in_file : r + 1;
    return end - r;
}

/* Keeps the key text of record, a record of the reader's table, as key k of
 * the batch, with its hash in the lookup table. */
static inline void keep_key(BatchReader *b, int k, const char *record, struct hashtable *lookup)
{
    const char *start;
    size_t len = dbftable_key_text(b->table, record, b->keyField, &start);
    char *slot = (char *)b->keys[k];
    memcpy(slot, start, len);
    slot[len] = '\0';
    b->hashes[k] = hashtable_key_hash(lookup, slot);
}

typedef enum {
    BatchRead,   /* a batch was read: got of its wanted records */
    BatchEnd,    /* every record has been read */
    BatchStopped /* a stop request arrived: nothing was read */
} BatchStep;

/* Reads the next batch. Each record read is handed to take, with its place
 * in the batch, while the library's buffer still holds it, and its key text
 * is kept; the reading stops at the first record that cannot be read, or
 * that take refuses (returning 0: memory ran out). Then the lookup table is
 * readied for the batch's keys. take is a template argument, so that each
 * reader's loop is compiled with its own step in place. */
template <int (*take)(void *context, int k, const char *record)>
static BatchStep read_batch(BatchReader *b, struct hashtable *lookup, void *context)
{
    int first = b->first + b->wanted;
    b->first = first;
    b->wanted = b->got = 0;
    if (first >= b->records)
        return BatchEnd;
    if (os_stop_requested())
        return BatchStopped;
    dbftable *t = b->table;
    int wanted = batch_length(first, b->records, b->in_file), got = 0;
    b->wanted = wanted;
    for (; got < wanted; got++) {
        const char *record = dbftable_read_record(t, first + got);
        if (record == NULL)
            break;
        if (!take(context, got, record)) {
            b->refused = 1;
            break;
        }
        keep_key(b, got, record, lookup);
    }
    b->got = got;
    hashtable_prefetch_hashed(lookup, b->hashes, (uint32_t)got);
    return BatchRead;
}

/* The lookup build's step: the key text alone is kept. */
static int take_key_only(void *, int, const char *) { return 1; }

/* Enters key text key (of hash hash) of data record r unless an earlier
 * record carries it. The key copy and the record-number cell are pieces of
 * the lookup table's pool, which owns them whatever happens. Returns 0 when
 * memory runs out. */
static int enter_key(struct hashtable *lookup, const char *key, uint32_t hash, int r)
{
    if (hashtable_search_hashed(lookup, (void *)key, hash) != NULL)
        return 1;
    size_t len = strlen(key);
    int32_t *cell = (int32_t *)hashtable_pool_alloc(lookup, sizeof(int32_t), alignof(int32_t));
    char *copy = (char *)hashtable_pool_alloc(lookup, len + 1, 1);
    if (cell == NULL || copy == NULL)
        return 0;
    memcpy(copy, key, len + 1);
    *cell = r;
    return hashtable_insert_hashed(lookup, copy, cell, hash) != 0;
}

typedef enum {
    LookupBuilt,
    LookupOutOfMemory,    /* memory ran out */
    LookupDataUnreadable, /* a data record could not be read */
    LookupStopped         /* a stop request arrived */
} LookupResult;

/* Maps each distinct key text of the data table to the number of the first
 * data record that carries it. Returns the table, complete when *result is
 * LookupBuilt, else holding the key texts entered before the build stopped;
 * null (with LookupOutOfMemory) when not even an empty table could be made.
 * The caller destroys the table in every case; it owns its keys and values
 * (pieces of its pool). */
static struct hashtable *CreateLookupTable(dbftable *data, int dataKey, LookupResult *result)
{
    *result = LookupOutOfMemory;
    keyhash_seed();
    struct hashtable *lookup = create_hashtable_pooled(16, keyhash, equalkeys);
    BatchReader reader;
    if (!start_reader(&reader, data, dataKey) || lookup == NULL) {
        release_reader(&reader);
        return lookup;
    }
    *result = LookupBuilt;
    begin_batches(&reader);
    BatchStep step = BatchEnd;
    while (*result == LookupBuilt && (step = read_batch<take_key_only>(&reader, lookup, NULL)) == BatchRead) {
        int ok = 1;
        for (int k = 0; ok && k < reader.got; k++)
            ok = enter_key(lookup, (const char *)reader.keys[k], reader.hashes[k], reader.first + k);
        if (!ok)
            *result = LookupOutOfMemory;
        else if (reader.got < reader.wanted)
            *result = LookupDataUnreadable;
    }
    if (*result == LookupBuilt && step == BatchStopped)
        *result = LookupStopped;
    release_reader(&reader);
    return lookup;
}

/* ------------------------------------------------------------------------ */
/* The join.                                                                */

typedef enum {
    JoinDone,
    JoinMainUnreadable, /* a main record could not be read */
    JoinDataUnreadable, /* a matched data record could not be read */
    JoinWriteFailed,    /* an output record could not be written */
    JoinOutOfMemory,    /* a value of an output record could not be made */
    JoinStopped         /* a stop request arrived */
} JoinResult;

/* One output field's share of the copy rule, worked out once per run from
 * the join layout: where its bytes come from in the source record, where
 * they go in the output record, and by which class. */
typedef struct {
    FieldClass cls; /* the output field's entry of outputFieldTypes */
    int from;       /* offset of the source field in its record */
    int from_width; /* width of the source field */
    int to;         /* offset of the output field in the output record */
    int width;      /* width of the output field */
    int decimals;   /* decimals of the output field */
    char type;      /* type letter of the output field, for its NULL marker */
} CopyStep;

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
    CopyStep *steps;  /* one per output field */
    int main_steps;   /* steps 0 to main_steps - 1 copy from the main record, the rest from the data record */
    int fields;       /* output fields */
} Join;

/* Takes the join's memory and the output table's memory for its appends.
 * Returns 0 when memory runs out; release_join frees what was allocated
 * either way. */
static int start_join(Join *join, dbftable *main, int mainKey, dbftable *data, dbftable *out)
{
    join->data = data;
    join->out = out;
    join->length = (size_t)dbftable_record_length(out);
    join->records = (char *)heap_malloc(BATCH_LENGTH * join->length);
    join->steps = (CopyStep *)heap_malloc((size_t)dbftable_field_count(out) * sizeof(CopyStep));
    int have_keys = start_reader(&join->main, main, mainKey);
    return join->records != NULL && join->steps != NULL && have_keys && dbftable_reserve_appends(out);
}

static void release_join(Join *join)
{
    heap_free(join->records);
    release_reader(&join->main);
    heap_free(join->steps);
    join->records = NULL;
    join->steps = NULL;
}

/* Fills the copy plan: a step per carried field, in output order. */
static void plan_steps(Join *join, int dataKey)
{
    int j = 0;
    join->main_steps = 0;
    CarriedFields w = carried_fields(join->main.table, join->data, dataKey);
    while (next_carried(&w)) {
        const DbfField *src = dbftable_field(w.table, w.field), *dst = dbftable_field(join->out, j);
        CopyStep *s = &join->steps[j];
        s->cls = outputFieldTypes[j];
        s->from = src->offset;
        s->from_width = src->width;
        s->to = dst->offset;
        s->width = dst->width;
        s->decimals = dst->decimals;
        s->type = dst->type;
        j++;
        if (!w.in_data)
            join->main_steps = j;
    }
    join->fields = j;
}

/* Copy rule: one field of a source record into the output record, by the
 * class of its output field. Returns 0 when the value could not be made for
 * want of memory (see fieldvalue.h). */
static inline int copy_field(char *record, const CopyStep *s, const char *source)
{
    char *to = record + s->to;
    const char *from = source + s->from;
    switch (s->cls) {
    case FieldString:
        field_put_text(to, s->width, from, s->from_width);
        return 1;
    case FieldInteger:
        return field_put_integer(to, s->width, from, s->from_width);
    case FieldDouble:
        return field_put_double(to, s->width, s->decimals, from, s->from_width);
    default:
        field_put_null(to, s->width, s->type);
        return 1;
    }
}

/* Starts output record k of the batch from main record source, read as the
 * batch's k-th record: its main fields. Every output field is written in
 * full, here or in join_record; only the deletion flag is set besides. */
static int take_main_record(void *context, int k, const char *source)
{
    const Join *join = (const Join *)context;
    const CopyStep *steps = join->steps;
    int main_steps = join->main_steps, ok = 1;
    char *record = join->records + (size_t)k * join->length;
    record[0] = ' ';
    for (int s = 0; s < main_steps; s++)
        ok &= copy_field(record, &steps[s], source);
    return ok;
}

/* Completes output record k of the batch, whose main fields are in place:
 * the data fields from the data record of cell (the lookup's answer for its
 * key text), or NULL markers when there is none; then writes it. */
static JoinResult join_record(const Join *join, int k, const int32_t *cell)
{
    const CopyStep *steps = join->steps;
    int from = join->main_steps, to = join->fields;
    char *record = join->records + (size_t)k * join->length;
    if (cell != NULL) {
        const char *match = dbftable_read_record(join->data, *cell);
        if (match == NULL)
            return JoinDataUnreadable;
        int ok = 1;
        for (int s = from; s < to; s++)
            ok &= copy_field(record, &steps[s], match);
        if (!ok)
            return JoinOutOfMemory;
    } else {
        for (int s = from; s < to; s++)
            field_put_null(record + steps[s].to, steps[s].width, steps[s].type);
    }
    return dbftable_write_record(join->out, join->main.first + k, record) ? JoinDone : JoinWriteFailed;
}

/* Writes output record i for every main record i. Main records are taken in
 * batches: each record of a batch gets its main fields copied into an output
 * record of its own and its key text kept, and then the batch's records are
 * completed and written in order. Stops at the first record that cannot be
 * read or written, or at the first batch after a stop request; the output then
 * holds the records before it. */
static JoinResult PopulateOutputTable(Join *join, int dataKey, struct hashtable *lookup)
{
    plan_steps(join, dataKey);
    BatchReader *batch = &join->main;
    begin_batches(batch);
    JoinResult result = JoinDone;
    BatchStep step = BatchEnd;
    while (result == JoinDone && (step = read_batch<take_main_record>(batch, lookup, join)) == BatchRead) {
        /* The batch's searches, then its matched data records readied, then
         * its records completed: each step's waits for memory overlap. */
        const int32_t *cells[BATCH_LENGTH];
        int got = batch->got;
        for (int k = 0; k < got; k++) {
            cells[k] = (const int32_t *)hashtable_search_hashed(lookup, batch->keys[k], batch->hashes[k]);
            if (cells[k] != NULL)
                dbftable_prefetch_record(join->data, *cells[k]);
        }
        for (int k = 0; result == JoinDone && k < got; k++)
            result = join_record(join, k, cells[k]);
        if (result == JoinDone && got < batch->wanted)
            result = batch->refused ? JoinOutOfMemory : JoinMainUnreadable;
    }
    if (result == JoinDone && step == BatchStopped)
        result = JoinStopped;
    return result;
}

/* ------------------------------------------------------------------------ */
/* The run.                                                                 */

/* What a run holds. Its tables are closed first (output, data, main), so
 * that every file is final before anything else happens; its memory (lookup
 * table, the join's memory, layout) is released after that. */
typedef struct {
    dbftable *main;
    dbftable *data;
    dbftable *out;
    struct hashtable *lookup;
    Join join;
} Run;

/* What closing the run's tables does to the output file. */
typedef enum {
    OutputAsItIs,   /* keep what it holds on disk (one zero byte before any record) */
    OutputComplete, /* write what is pending: the records so far, under their header */
    OutputEmptied   /* back to one zero byte: the records joined may be wrong */
} OutputEnd;

/* How a run ended: its message (a format whose %s, if any, is arg; null for
 * none), its exit status and what becomes of the output. */
typedef struct {
    const char *format;
    const char *arg;
    int status;
    OutputEnd output;
} Outcome;

static Outcome ended(const char *format, const char *arg, OutputEnd output)
{
    Outcome o = {format, arg, 1, output};
    return o;
}

/* The run's steps, from the command line to the last output record; returns
 * at the first that fails. A stop request ends the run with no message, the
 * output complete so far once it exists, and nothing created before. */
static Outcome run_steps(Run *run, int argc, char **argv)
{
    if (argc != 6)
        return ended("Usage: %s main_key data_key main_table data_table output_table",
                     argc > 0 && argv[0] != NULL ? argv[0] : "tabweld", OutputAsItIs);
    const char *mainKeyName = argv[1], *dataKeyName = argv[2];
    const char *mainName = argv[3], *dataName = argv[4], *outputName = argv[5];

    run->main = dbftable_open(mainName);
    if (run->main == NULL)
        return ended("Cannot open main table: %s", mainName, OutputAsItIs);
    run->data = dbftable_open(dataName);
    if (run->data == NULL)
        return ended("Cannot open data table: %s", dataName, OutputAsItIs);
    int mainKey = dbftable_field_index(run->main, mainKeyName);
    if (mainKey < 0)
        return ended("Cannot locate main key field: %s", mainKeyName, OutputAsItIs);
    int dataKey = dbftable_field_index(run->data, dataKeyName);
    if (dataKey < 0)
        return ended("Cannot locate data key field: %s", dataKeyName, OutputAsItIs);
    int same_main = dbftable_is_same_file(run->main, outputName);
    int same_data = same_main == 0 ? dbftable_is_same_file(run->data, outputName) : 0;
    if (same_main > 0 || same_data > 0)
        return ended("Output table would replace an input table: %s", outputName, OutputAsItIs);
    /* Not knowing whether the output is an input, the run must not create it. */
    if (same_main < 0 || same_data < 0)
        return ended("Cannot create output table.", NULL, OutputAsItIs);
    if (os_stop_requested())
        return ended(NULL, NULL, OutputAsItIs);
    run->out = CreateOutputTable(outputName, run->main, run->data, dataKey);
    if (run->out == NULL)
        return ended("Cannot create output table.", NULL, OutputAsItIs);
    LookupResult built = LookupOutOfMemory;
    if (start_join(&run->join, run->main, mainKey, run->data, run->out))
        run->lookup = CreateLookupTable(run->data, dataKey, &built);
    if (built == LookupStopped)
        return ended(NULL, NULL, OutputComplete);
    if (built == LookupDataUnreadable)
        return ended("Cannot read data table: %s", dataName, OutputAsItIs);
    if (built != LookupBuilt)
        return ended("Cannot create data key lookup table.", NULL, OutputAsItIs);
    JoinResult result = PopulateOutputTable(&run->join, dataKey, run->lookup);
    /* A data table that lost bytes during the join may have given zero bytes
     * for them to records already written: none of them is kept. A main
     * table is read in order, each record once, so the records before one it
     * could not read are right. */
    if (result == JoinDataUnreadable || dbftable_shrunk(run->data))
        return ended("Cannot read data table: %s", dataName, OutputEmptied);
    if (result == JoinStopped)
        return ended(NULL, NULL, OutputComplete);
    /* A value that could not be made for want of memory leaves the output
     * short of a record, as a failed write does; the records before it are
     * whole. */
    if (result == JoinWriteFailed || result == JoinOutOfMemory)
        return ended("Cannot write output table: %s", outputName, OutputComplete);
    if (result == JoinMainUnreadable || dbftable_shrunk(run->main))
        return ended("Cannot read main table: %s", mainName, OutputComplete);
    Outcome done = {NULL, NULL, 0, OutputComplete};
    return done;
}

/* Closes the run's tables, the output as outcome says; an output that could
 * not be written in full then fails the run, whatever else did. */
static void close_tables(Run *run, Outcome *outcome, const char *outputName)
{
    if (run->out != NULL) {
        int written = 1;
        if (outcome->output == OutputComplete)
            written = dbftable_close(run->out);
        else if (outcome->output == OutputEmptied)
            written = dbftable_abandon(run->out);
        else
            dbftable_discard(run->out);
        if (!written && !os_stop_requested())
            *outcome = ended("Cannot write output table: %s", outputName, outcome->output);
    }
    if (run->data != NULL)
        dbftable_close(run->data);
    if (run->main != NULL)
        dbftable_close(run->main);
    run->out = run->data = run->main = NULL;
}

static void release_memory(Run *run)
{
    /* A pooled table's keys and values are pieces of its pool: they go back
     * with it, and are never freed on their own. */
    if (run->lookup != NULL)
        hashtable_destroy(run->lookup, 0);
    run->lookup = NULL;
    release_join(&run->join);
    heap_free(outputFieldTypes);
    outputFieldTypes = NULL;
}

/* Writes the run's line: format, its %s (if any) standing for arg. */
static void write_message(const char *format, const char *arg)
{
    const char *at = strstr(format, "%s");
    if (at == NULL) {
        OsText line = {format, strlen(format)};
        os_message_line(&line, 1);
        return;
    }
    OsText parts[] = {{format, (size_t)(at - format)}, {arg, strlen(arg)}, {at + 2, strlen(at + 2)}};
    os_message_line(parts, 3);
}

int tabweld_main(int argc, char **argv)
{
    int held = os_hold_standard_error();
    os_take_stops();
    mainFieldCount = 0;
    dataFieldCount = 0;
    outputFieldTypes = NULL;
    Run run = {};
    Outcome outcome = run_steps(&run, argc, argv);
    close_tables(&run, &outcome, argc == 6 ? argv[5] : NULL);
    /* The run's one line, while a broken pipe still cannot end the process;
     * a stopped run writes none: the user asked for the stop. */
    if (!os_stop_requested() && outcome.format != NULL)
        write_message(outcome.format, outcome.arg);
    os_give_back_stops();
    /* The tables are closed: a stopped run now ends as the request asks,
     * without waiting for the memory to be released. */
    if (os_stop_requested()) {
        os_end_by_stop();
        outcome.status = 1; /* a caller's handler let the process go on */
    }
    release_memory(&run);
    os_release_standard_error(held);
    return outcome.status;
}
