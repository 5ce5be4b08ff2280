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
 * The options (options.h) come in as one settings record; without any, the
 * run is the plain join above. They choose the data fields and their names,
 * copy values as stored, compare keys by a key rule (fieldvalue.h), and ask
 * for a report, progress lines and the system's reason for a failure. The
 * layer options (see Layering) choose which records are written: matched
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
#include "hashtable.h"
#include "heap.h"
#include "keyhash.h"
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

/* The join layout, set once per run by CreateOutputTable. */
static int mainFieldCount = 0;               /* fields of the main table */
static int dataFieldCount = 0;               /* fields of the data table, its key field included */
static FieldClass *outputFieldTypes = NULL;  /* class of each output field, in output field order */

/* A field of width 0 holds no bytes: it gets no output field and no layout
 * entry, and the join passes over it. */
static int carried(const dbftable *t, int field) { return dbftable_field(t, field)->width > 0; }

/* The data fields a run carries: every one but the data key, or the ones
 * --fields names, in its order (chosen, count of them). */
typedef struct {
    int dataKey;
    const int *chosen; /* data field indexes; null for every field but the key */
    int count;
} DataFields;

/* The walk over the fields the output carries, in output order: every main
 * field, then the data fields carried, each of width above 0. The field
 * check, the output's creation and the copy plan all take this walk. */
typedef struct {
    const dbftable *main, *data;
    const DataFields *carry;
    int in_data;           /* the current field is a data field */
    const dbftable *table; /* the current field's table */
    int field;             /* its index there; -1 before the first */
    int chosen;            /* with a chosen list: the place in it */
} CarriedFields;

static CarriedFields carried_fields(const dbftable *main, const dbftable *data, const DataFields *carry)
{
    CarriedFields w = {main, data, carry, 0, main, -1, -1};
    return w;
}

/* Moves to the next carried field; 0 after the last. */
static int next_carried(CarriedFields *w)
{
    for (;;) {
        if (w->in_data && w->carry->chosen != NULL) {
            if (++w->chosen >= w->carry->count)
                return 0;
            w->field = w->carry->chosen[w->chosen];
            if (carried(w->table, w->field))
                return 1;
            continue;
        }
        w->field++;
        if (w->field >= (w->in_data ? dataFieldCount : mainFieldCount)) {
            if (w->in_data)
                return 0;
            w->in_data = 1;
            w->table = w->data;
            w->field = -1;
            continue;
        }
        if ((w->in_data && w->field == w->carry->dataKey) || !carried(w->table, w->field))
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
static int joined_field_count(const dbftable *main, const dbftable *data, const DataFields *carry)
{
    long fields = 0, record_length = 1;
    CarriedFields w = carried_fields(main, data, carry);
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

/* Whether an output field of out is named name (of at most 10 characters),
 * ASCII letters in either case: the key field lookup's rule. */
static int name_taken(const dbftable *out, const char *name) { return dbftable_field_index(out, name) >= 0; }

/* The output name of a data field: --prefix before its name, cut to 10
 * characters; with --unique-names, a name taken already gets the smallest
 * suffix _1, _2, ... that frees it, the name cut to make room. */
static void data_field_name(const Settings *settings, const dbftable *out, const char *input, char name[11])
{
    size_t p = settings->prefix != NULL ? strlen(settings->prefix) : 0;
    if (p > 0)
        memcpy(name, settings->prefix, p);
    size_t n = strnlen(input, 10 - p);
    memcpy(name + p, input, n);
    name[p + n] = '\0';
    if (!settings->unique_names || !name_taken(out, name))
        return;
    char base[11];
    memcpy(base, name, p + n + 1);
    for (int suffix = 1;; suffix++) {
        char tail[12];
        int t = snprintf(tail, sizeof tail, "_%d", suffix);
        size_t keep = p + n + (size_t)t <= 10 ? p + n : 10 - (size_t)t;
        memcpy(name, base, keep);
        memcpy(name + keep, tail, (size_t)t + 1);
        if (!name_taken(out, name))
            return;
    }
}

/* Whether two names are one to the key field lookup: their first 10
 * characters, ASCII letters in either case. */
static int same_name(const char *a, const char *b)
{
    for (int i = 0; i < 10; i++) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? (char)(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? (char)(b[i] - 32) : b[i];
        if (x != y)
            return 0;
        if (x == '\0')
            return 1;
    }
    return 1;
}

/* The output name of the carried field w is at, without --unique-names. */
static void carried_name(const Settings *settings, const CarriedFields *w, char name[11])
{
    const char *own = dbftable_field(w->table, w->field)->name;
    if (w->in_data && settings->prefix != NULL) {
        data_field_name(settings, NULL, own, name);
        return;
    }
    size_t n = strnlen(own, 10);
    memcpy(name, own, n);
    name[n] = '\0';
}

/* With --prefix and without --unique-names: whether a data field's output
 * name is that of an earlier output field, a main field's or another's the
 * prefix made it equal to; the first such name into name. */
static int prefix_shares_a_name(const dbftable *main, const dbftable *data, const DataFields *carry,
                                const Settings *settings, char name[11])
{
    mainFieldCount = dbftable_field_count(main);
    dataFieldCount = dbftable_field_count(data);
    CarriedFields w = carried_fields(main, data, carry);
    for (int j = 0; next_carried(&w); j++) {
        if (!w.in_data)
            continue;
        carried_name(settings, &w, name);
        CarriedFields v = carried_fields(main, data, carry);
        char earlier[11];
        for (int i = 0; i < j && next_carried(&v); i++) {
            carried_name(settings, &v, earlier);
            if (same_name(name, earlier))
                return 1;
        }
    }
    return 0;
}

/* Adds the output field made from field i of t and records its class: a
 * data field under the name the settings give it, and with --verbatim under
 * its own type letter. Returns 0 when the output table refuses it. */
static int add_output_field(dbftable *out, const dbftable *t, int i, int is_data, const Settings *settings)
{
    const DbfField *f = dbftable_field(t, i);
    char renamed[11];
    const char *name = f->name;
    if (is_data && (settings->prefix != NULL || settings->unique_names)) {
        data_field_name(settings, out, f->name, renamed);
        name = renamed;
    }
    int k = settings->verbatim ? dbftable_add_typed_field(out, name, f->type, f->width, f->decimals)
                               : dbftable_add_field(out, name, f->cls, f->width, f->decimals);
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
static dbftable *CreateOutputTable(const char *name, dbftable *main, dbftable *data, const DataFields *carry,
                                   const Settings *settings)
{
    mainFieldCount = dbftable_field_count(main);
    dataFieldCount = dbftable_field_count(data);
    int fields = joined_field_count(main, data, carry);
    if (fields < 0)
        return NULL;
    dbftable *out = dbftable_create(name, main);
    if (out == NULL)
        return NULL;
    outputFieldTypes = (FieldClass *)heap_malloc((size_t)fields * sizeof(FieldClass));
    int ok = outputFieldTypes != NULL;
    CarriedFields w = carried_fields(main, data, carry);
    while (ok && next_carried(&w))
        ok = add_output_field(out, w.table, w.field, w.in_data, settings);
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

/* Without a key rule, and with the data table mapped, a stored key is no
 * copy: it points at the key field of its record in the mapping, whose key
 * text (field_text) is compared. The field's width, set once per run. */
static int mappedKeyWidth = 0;

static int equal_mapped_keys(void *probe, void *stored)
{
    const char *start;
    size_t len = field_text((const char *)stored, mappedKeyWidth, &start);
    const char *p = (const char *)probe;
    return strncmp(p, start, len) == 0 && p[len] == '\0';
}

/* The lookup's value for data record r, and back: the record number itself,
 * one up so that no value is null. */
static inline void *record_value(int r) { return (void *)((uintptr_t)r + 1); }
static inline int value_record(const void *v) { return (int)((uintptr_t)v - 1); }

/* Most parts of a lookup built on several threads. */
enum { LOOKUP_PARTS_MOST = 64 };

/* The lookup: one hash table, or parts of it, each holding the keys whose
 * hash falls in its share of the hash values, all of one hash function. */
typedef struct {
    int parts;
    struct hashtable *part[LOOKUP_PARTS_MOST];
} Lookup;

static inline struct hashtable *part_of(const Lookup *l, uint32_t hash)
{
    return l->part[l->parts == 1 ? 0 : (int)(((uint64_t)hash * (uint32_t)l->parts) >> 32)];
}

static inline void *lookup_search(const Lookup *l, void *key, uint32_t hash)
{
    return hashtable_search_hashed(part_of(l, hash), key, hash);
}

/* Readies the searches for count keys of these hashes. */
static void lookup_prefetch(const Lookup *l, const uint32_t *hashes, int count)
{
    if (l->parts == 1) {
        hashtable_prefetch_hashed(l->part[0], hashes, (uint32_t)count);
        return;
    }
    struct hashtable *tables[16];
    for (int i = 0; i < count; i += 16) {
        int n = count - i < 16 ? count - i : 16;
        for (int k = 0; k < n; k++)
            tables[k] = part_of(l, hashes[i + k]);
        hashtable_prefetch_each(tables, hashes + i, (uint32_t)n);
    }
}

static uint32_t lookup_count(const Lookup *l)
{
    uint32_t n = 0;
    for (int i = 0; i < l->parts; i++)
        n += hashtable_count(l->part[i]);
    return n;
}

/* A pooled table's keys and values are pieces of its pool: they go back
 * with it, and are never freed on their own. */
static void lookup_release(Lookup *l)
{
    for (int i = 0; i < l->parts; i++)
        hashtable_destroy(l->part[i], 0);
    l->parts = 0;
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
    size_t key_size; /* key field width + 1 (+ 2 for numeric keys, whose form may be a byte longer) */
    void *keys[BATCH_LENGTH];
    uint32_t hashes[BATCH_LENGTH]; /* each key's hash in the lookup table */
    int key_rule;    /* how keys compare (fieldvalue.h): the slots hold their forms */
    char *stored;    /* with a key rule and a report: the key texts as stored, BATCH_LENGTH slots */
    size_t stored_length[BATCH_LENGTH];
} BatchReader;

/* Takes the key text slots of a reader of field keyField of t, whose keys
 * compare by key_rule; with keep_stored, room for the key texts as stored
 * too. Returns 0 when memory runs out; release_reader frees what was taken
 * either way. */
static int start_reader(BatchReader *b, dbftable *t, int keyField, int key_rule, int keep_stored)
{
    b->table = t;
    b->keyField = keyField;
    b->key_rule = key_rule;
    b->key_size = (size_t)dbftable_field(t, keyField)->width + ((key_rule & KEY_NUMERIC) ? 2 : 1);
    /* Without a key rule the slots hold the stored texts themselves. */
    keep_stored = keep_stored && key_rule != 0;
    b->texts = (char *)heap_malloc(BATCH_LENGTH * b->key_size);
    b->stored = keep_stored ? (char *)heap_malloc(BATCH_LENGTH * b->key_size) : NULL;
    if (b->texts == NULL || (keep_stored && b->stored == NULL))
        return 0;
    for (int k = 0; k < BATCH_LENGTH; k++)
        b->keys[k] = b->texts + k * b->key_size;
    return 1;
}

static void release_reader(BatchReader *b)
{
    heap_free(b->texts);
    heap_free(b->stored);
    b->texts = NULL;
    b->stored = NULL;
}

/* Key k of the batch as stored (trimmed), and its length. */
static const char *stored_key(const BatchReader *b, int k, size_t *length)
{
    if (b->stored == NULL) {
        *length = strlen((const char *)b->keys[k]);
        return (const char *)b->keys[k];
    }
    *length = b->stored_length[k];
    return b->stored + k * b->key_size;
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
static inline void keep_key(BatchReader *b, int k, const char *record, const Lookup *lookup)
{
    const char *start;
    size_t len = dbftable_key_text(b->table, record, b->keyField, &start);
    char *slot = (char *)b->keys[k];
    if (b->key_rule != 0) {
        if (b->stored != NULL) {
            memcpy(b->stored + k * b->key_size, start, len);
            b->stored_length[k] = len;
        }
        len = field_key_form(start, len, b->key_rule, slot);
    } else {
        memcpy(slot, start, len);
    }
    slot[len] = '\0';
    b->hashes[k] = hashtable_key_hash(lookup->part[0], slot);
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
static BatchStep read_batch(BatchReader *b, const Lookup *lookup, void *context)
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
    lookup_prefetch(lookup, b->hashes, got);
    return BatchRead;
}

/* The lookup build's step: the key text alone is kept. */
static int take_key_only(void *, int, const char *) { return 1; }

/* The lookup build's step under --skip-deleted: the key text kept, and the
 * record's deletion flag noted in the context's slot k. */
static int take_deletion_flag(void *context, int k, const char *record)
{
    ((char *)context)[k] = record[0] == '*';
    return 1;
}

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

/* After a batch: standard input looked at once its time has come, the
 * progress advanced. */
static void after_batch(Extras *x, long long data_read, long long main_joined)
{
    if (x->poll_input) {
        long long now = os_clock_ms();
        if (now >= x->poll_at) {
            x->poll_at = now + POLL_INPUT_MS;
            os_poll_input();
        }
    }
    if (x->progress != NULL)
        progress_advance(x->progress, data_read, main_joined);
}

/* A data record passed over for key k of the batch, which data record kept
 * carries first. The report lists the key as kept: under a key rule the
 * repeat's text may differ (`p01` for `P01`), so the kept record's text is
 * read again. 0 when that record cannot be read. */
static int note_duplicate(Report *report, const BatchReader *b, int k, int32_t kept)
{
    report->duplicate_data_records++;
    const char *form = (const char *)b->keys[k];
    if (!report_wants(&report->duplicates, form))
        return 1;
    const char *text = form;
    size_t length = strlen(form);
    if (b->key_rule != 0) {
        const char *record = dbftable_read_record(b->table, kept);
        if (record == NULL)
            return 0;
        length = dbftable_key_text(b->table, record, b->keyField, &text);
    }
    report_key(&report->duplicates, form, text, length);
    return 1;
}

typedef enum { KeyEntered, KeyOutOfMemory, KeyUnreadable } KeyEntry;

/* Where the lookup's stored keys lie: in the data table's mapping (keys
 * null: copies), the key field's offset in a record. */
typedef struct {
    const DbfRecords *keys;
    int key_offset;
} KeyPlace;

/* Enters key k of the batch (of data record r) unless an earlier record
 * carries it. Without the layer options the value is the record number
 * itself, and the key the key field in the mapping (place) or a copy, a
 * piece of the lookup table's pool, which owns it whatever happens. With
 * them the value is a record-number cell of the pool too; with next
 * (--all-matches) the cell holds the key's first and last record, and a
 * later record of the key is chained behind the last. */
template <bool layered>
static KeyEntry enter_key(const Lookup *l, const BatchReader *b, int k, int r, Report *report, int32_t *next,
                          const KeyPlace *place)
{
    const char *key = (const char *)b->keys[k];
    uint32_t hash = b->hashes[k];
    struct hashtable *lookup = part_of(l, hash);
    void *found = hashtable_search_hashed(lookup, (void *)key, hash);
    if (found != NULL) {
        int32_t *kept = (int32_t *)found;
        if (layered && next != NULL) {
            next[kept[1]] = r;
            next[r] = -1;
            kept[1] = r;
        }
        int32_t first = layered ? *kept : value_record(found);
        return report == NULL || note_duplicate(report, b, k, first) ? KeyEntered : KeyUnreadable;
    }
    if (!layered) {
        const char *stored;
        if (place->keys != NULL) {
            stored = place->keys->mapped + (size_t)r * place->keys->record_length + place->key_offset;
        } else {
            size_t len = strlen(key);
            char *copy = (char *)hashtable_pool_alloc(lookup, len + 1, 1);
            if (copy == NULL)
                return KeyOutOfMemory;
            memcpy(copy, key, len + 1);
            stored = copy;
        }
        return hashtable_insert_hashed(lookup, (void *)stored, record_value(r), hash) != 0 ? KeyEntered
                                                                                          : KeyOutOfMemory;
    }
    size_t len = strlen(key);
    int cells = next != NULL ? 2 : 1;
    int32_t *cell = (int32_t *)hashtable_pool_alloc(lookup, cells * sizeof(int32_t), alignof(int32_t));
    char *copy = (char *)hashtable_pool_alloc(lookup, len + 1, 1);
    if (cell == NULL || copy == NULL)
        return KeyOutOfMemory;
    memcpy(copy, key, len + 1);
    *cell = r;
    if (next != NULL) {
        cell[1] = r;
        next[r] = -1;
    }
    return hashtable_insert_hashed(lookup, copy, cell, hash) != 0 ? KeyEntered : KeyOutOfMemory;
}

typedef enum {
    LookupBuilt,
    LookupOutOfMemory,    /* memory ran out */
    LookupDataUnreadable, /* a data record could not be read */
    LookupStopped         /* a stop request arrived */
} LookupResult;

/* The build's batches, each key entered; with layered, as the layer
 * options ask (lay). */
template <bool layered>
static void enter_batches(const Lookup *lookup, BatchReader *reader, Extras *extras, Report *report,
                          Layering *lay, const KeyPlace *place, LookupResult *result)
{
    char deleted[BATCH_LENGTH];
    int skip = layered && lay->skip_deleted;
    BatchStep step = BatchEnd;
    while (*result == LookupBuilt &&
           (step = skip ? read_batch<take_deletion_flag>(reader, lookup, deleted)
                        : read_batch<take_key_only>(reader, lookup, NULL)) == BatchRead) {
        KeyEntry entry = KeyEntered;
        if (layered && lay->next != NULL && reader->first + reader->got > lay->next_room) {
            /* A file grown since the room was taken. */
            int room = reader->first + reader->got;
            int32_t *grown = (int32_t *)heap_realloc(lay->next, (size_t)room * sizeof(int32_t));
            if (grown == NULL)
                entry = KeyOutOfMemory;
            else
                lay->next = grown, lay->next_room = room;
        }
        for (int k = 0; entry == KeyEntered && k < reader->got; k++) {
            if (skip && deleted[k]) {
                lay->deleted_data++;
                continue;
            }
            entry = enter_key<layered>(lookup, reader, k, reader->first + k, report, layered ? lay->next : NULL, place);
        }
        if (entry == KeyOutOfMemory)
            *result = LookupOutOfMemory;
        else if (entry == KeyUnreadable || reader->got < reader->wanted)
            *result = LookupDataUnreadable;
        if (extras != NULL)
            after_batch(extras, reader->first + reader->got, 0);
    }
    if (*result == LookupBuilt && step == BatchStopped)
        *result = LookupStopped;
}

/* The lookup built on several threads, in two steps: each thread hashes the
 * keys of a range of the records the mapping holds (first to end), into
 * hashes; then each enters, in record order, the records whose hash falls
 * in its part, in batches whose searches are readied at once. */
typedef struct {
    Lookup *lookup;
    int part;
    const DbfRecords *records;
    const KeyPlace *place;
    uint32_t *hashes;  /* one per record read */
    int first, end;    /* the records this thread hashes */
    int records_read;  /* records 0 to records_read - 1 are read */
    int key_width, key_rule;
    size_t key_size;
    char *texts;       /* BATCH_LENGTH key slots of key_size bytes */
    int ok;            /* 0 once memory ran out */
    int poll_input;    /* --stop-on-eof: standard input looked at now and then */
    long long repeats; /* records passed over for an earlier one's key */
    int listed;        /* the first repeats of distinct keys, for the report: */
    int repeat[REPORT_KEYS], kept[REPORT_KEYS]; /* the record, and the record kept */
    OsThread thread;
} PartBuild;

/* The key text (or form) of record r into slot; its length. */
static size_t part_key(const PartBuild *b, int r, char *slot)
{
    const char *start;
    const DbfRecords *records = b->records;
    size_t len = field_text(records->mapped + (size_t)r * records->record_length + b->place->key_offset,
                            b->key_width, &start);
    if (b->key_rule != 0)
        len = field_key_form(start, len, b->key_rule, slot);
    else
        memcpy(slot, start, len);
    slot[len] = '\0';
    return len;
}

static void hash_range(void *arg)
{
    PartBuild *b = (PartBuild *)arg;
    struct hashtable *t = b->lookup->part[0];
    for (int r = b->first; r < b->end; r++) {
        if ((r & 4095) == 0 && b->poll_input)
            os_poll_input();
        if ((r & 4095) == 0 && os_stop_requested())
            return;
        part_key(b, r, b->texts);
        b->hashes[r] = hashtable_key_hash(t, b->texts);
    }
}

static void build_part(void *arg)
{
    PartBuild *b = (PartBuild *)arg;
    const Lookup *l = b->lookup;
    struct hashtable *t = l->part[b->part];
    const DbfRecords *records = b->records;
    const KeyPlace *place = b->place;
    uint32_t hashes[BATCH_LENGTH];
    int numbers[BATCH_LENGTH], n = 0;
    for (int r = 0; b->ok; r++) {
        if (r < b->records_read) {
            if ((r & 65535) == 0 && b->poll_input)
                os_poll_input();
            if ((r & 65535) == 0 && os_stop_requested())
                break;
            uint32_t hash = b->hashes[r];
            if (part_of(l, hash) != t)
                continue;
            part_key(b, r, b->texts + (size_t)n * b->key_size);
            hashes[n] = hash;
            numbers[n++] = r;
            if (n < BATCH_LENGTH)
                continue;
        }
        hashtable_prefetch_hashed(t, hashes, (uint32_t)n);
        for (int k = 0; b->ok && k < n; k++) {
            const char *key = b->texts + (size_t)k * b->key_size;
            void *found = hashtable_search_hashed(t, (void *)key, hashes[k]);
            if (found != NULL) {
                /* Keys of other records kept are other keys. */
                int kept = value_record(found), seen = 0;
                b->repeats++;
                for (int i = 0; i < b->listed; i++)
                    seen |= b->kept[i] == kept;
                if (!seen && b->listed < REPORT_KEYS) {
                    b->repeat[b->listed] = numbers[k];
                    b->kept[b->listed++] = kept;
                }
                continue;
            }
            const char *stored;
            if (place->keys != NULL) {
                stored = records->mapped + (size_t)numbers[k] * records->record_length + place->key_offset;
            } else {
                size_t len = strlen(key);
                char *copy = (char *)hashtable_pool_alloc(t, len + 1, 1);
                if (copy != NULL)
                    memcpy(copy, key, len + 1);
                stored = copy;
            }
            b->ok = stored != NULL && hashtable_insert_hashed(t, (void *)stored, record_value(numbers[k]), hashes[k]);
        }
        n = 0;
        if (r >= b->records_read)
            break;
    }
}

/* The report's repeated keys from the parts: their count, and the first
 * distinct keys in record order, each listed as the record kept stores it
 * (as one thread lists them). */
static void report_parts(Report *report, PartBuild *builds, int parts)
{
    int taken[LOOKUP_PARTS_MOST] = {0};
    for (int i = 0; i < parts; i++)
        report->duplicate_data_records += builds[i].repeats;
    for (;;) {
        int best = -1;
        for (int i = 0; i < parts; i++)
            if (taken[i] < builds[i].listed &&
                (best < 0 || builds[i].repeat[taken[i]] < builds[best].repeat[taken[best]]))
                best = i;
        if (best < 0)
            return;
        PartBuild *b = &builds[best];
        int r = b->repeat[taken[best]], kept = b->kept[taken[best]];
        taken[best]++;
        char *form = b->texts;
        part_key(b, r, form);
        if (!report_wants(&report->duplicates, form))
            continue;
        const char *text = form;
        size_t length = strlen(form);
        if (b->key_rule != 0)
            length = field_text(b->records->mapped + (size_t)kept * b->records->record_length + b->place->key_offset,
                                b->key_width, &text);
        report_key(&report->duplicates, form, text, length);
    }
}

/* Runs step on every build's thread and waits for them; 0 when a thread
 * could not be started (those that were are waited for). */
static int run_builds(PartBuild *builds, int count, void (*step)(void *))
{
    int started = 0;
    while (started < count && os_thread_start(&builds[started].thread, step, &builds[started]))
        started++;
    for (int i = 0; i < started; i++)
        os_thread_join(&builds[i].thread);
    return started == count;
}

/* Builds the parts of the lookup from the records 0 to records_read - 1 of
 * the mapping; 0 when memory or a thread ran out. */
static int build_parts(Lookup *lookup, const DbfRecords *records, const KeyPlace *place, int records_read,
                       int key_width, int key_rule, size_t key_size, Report *report, int poll_input)
{
    int parts = lookup->parts, ok = 1;
    PartBuild builds[LOOKUP_PARTS_MOST];
    uint32_t *hashes = (uint32_t *)heap_malloc((size_t)records_read * sizeof(uint32_t));
    for (int i = 0; i < parts; i++) {
        PartBuild *b = &builds[i];
        b->lookup = lookup;
        b->part = i;
        b->records = records;
        b->place = place;
        b->hashes = hashes;
        b->first = (int)((long long)records_read * i / parts);
        b->end = (int)((long long)records_read * (i + 1) / parts);
        b->records_read = records_read;
        b->key_width = key_width;
        b->key_rule = key_rule;
        b->key_size = key_size;
        b->ok = 1;
        b->poll_input = poll_input && i == 0;
        b->repeats = 0;
        b->listed = 0;
        b->texts = (char *)heap_malloc(BATCH_LENGTH * key_size);
        ok &= b->texts != NULL;
    }
    ok = ok && hashes != NULL && run_builds(builds, parts, hash_range) && !os_stop_requested() &&
         run_builds(builds, parts, build_part);
    if (ok && report != NULL)
        report_parts(report, builds, parts);
    for (int i = 0; i < parts; i++) {
        ok &= builds[i].ok;
        heap_free(builds[i].texts);
    }
    heap_free(hashes);
    return ok;
}

/* The buckets a table made for entries takes. */
static uint64_t buckets_for(uint32_t entries) { return (uint64_t)hashtable_min_size_holding(entries) + 1; }

/* How many parts, at most threads, the lookup of a data table of records
 * records is built in: the most whose tables together take at most a
 * twentieth more buckets than one table (each made for its share and some
 * room for chance), so that the parts cost no more memory; 1 for none. */
static int lookup_parts(int records, int threads)
{
    uint64_t one = buckets_for((uint32_t)records);
    int best = 1;
    for (int parts = 2; parts <= threads && parts <= LOOKUP_PARTS_MOST; parts++) {
        uint32_t share = (uint32_t)(records / parts), root = 1;
        while ((uint64_t)root * root < share)
            root++;
        if ((uint64_t)parts * buckets_for(share + 4 * root + 64) <= one + one / 20)
            best = parts;
    }
    return best;
}

/* Fewest data records for a lookup built on several threads. */
enum { PARTS_FEWEST_RECORDS = 1 << 14 };

/* Maps each distinct key text of the data table to the number of the first
 * data record that carries it (with lay, as the layer options ask), into
 * *lookup: complete when *result is
 * LookupBuilt, else holding the key texts entered before the build stopped;
 * no part (with LookupOutOfMemory) when not even an empty table could be
 * made. Without options, on several threads and with the data table
 * mapped, the lookup is built in parts, one per thread, from the records the
 * mapping holds; the records after them are entered on the run's own
 * thread, as every record is otherwise. The caller releases the lookup in
 * every case; it owns its keys and values (pieces of its pools). */
static void CreateLookupTable(Lookup *lookup, dbftable *data, int dataKey, int key_rule, Extras *extras,
                              Layering *lay, int threads, LookupResult *result)
{
    *result = LookupOutOfMemory;
    lookup->parts = 0;
    keyhash_seed();
    /* Made for every record the file holds, so that it never grows; keys
     * stay in the mapping when their texts are compared as stored. */
    int in_file = dbftable_records_in_file(data);
    DbfRecords records;
    dbftable_records(data, 1, &records);
    int mapped = records.mapped != NULL && records.mapped_records >= in_file;
    KeyPlace place = {NULL, dbftable_field(data, dataKey)->offset};
    if (mapped && key_rule == 0 && lay == NULL) {
        place.keys = &records;
        mappedKeyWidth = dbftable_field(data, dataKey)->width;
    }
    int parts = lay == NULL && mapped && in_file >= PARTS_FEWEST_RECORDS
                    ? lookup_parts(in_file, threads)
                    : 1;
    uint32_t share = parts == 1 ? (uint32_t)in_file : (uint32_t)(in_file / parts);
    uint32_t root = 1;
    while (parts > 1 && (uint64_t)root * root < share)
        root++;
    uint32_t room = parts == 1 ? share : share + 4 * root + 64;
    for (int i = 0; i < parts; i++) {
        lookup->part[i] = create_hashtable_pooled(hashtable_min_size_holding(room), keyhash,
                                                  place.keys != NULL ? equal_mapped_keys : equalkeys);
        if (lookup->part[i] == NULL)
            return;
        lookup->parts = i + 1;
    }
    BatchReader reader;
    Report *report = extras != NULL ? extras->report : NULL;
    if (!start_reader(&reader, data, dataKey, key_rule, 0)) {
        release_reader(&reader);
        return;
    }
    *result = LookupBuilt;
    begin_batches(&reader);
    if (parts > 1) {
        if (!build_parts(lookup, &records, &place, in_file, dbftable_field(data, dataKey)->width, key_rule,
                         reader.key_size, report, extras != NULL && extras->poll_input) &&
            !os_stop_requested()) {
            /* Memory or a thread ran out: one thread builds it afresh. */
            lookup_release(lookup);
            release_reader(&reader);
            CreateLookupTable(lookup, data, dataKey, key_rule, extras, lay, 1, result);
            return;
        }
        if (os_stop_requested())
            *result = LookupStopped;
        else if (dbftable_map_faulted(data))
            *result = LookupDataUnreadable;
        reader.first = in_file;
        if (extras != NULL && *result == LookupBuilt)
            after_batch(extras, in_file, 0);
    }
    if (*result == LookupBuilt) {
        if (lay != NULL)
            enter_batches<true>(lookup, &reader, extras, report, lay, &place, result);
        else
            enter_batches<false>(lookup, &reader, extras, report, NULL, &place, result);
    }
    release_reader(&reader);
}

/* ------------------------------------------------------------------------ */
/* The join.                                                                */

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

/* How a copy step copies: by the class of its output field (the values of
 * FieldClass), or its bytes as stored (--verbatim). */
enum { COPY_STORED = 4 };

/* One output field's share of the copy rule, worked out once per run from
 * the join layout: where its bytes come from in the source record, where
 * they go in the output record, and how. With --verbatim, neighbouring
 * fields copied from one record are one step. */
typedef struct {
    int op;         /* the output field's entry of outputFieldTypes, or COPY_STORED */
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
    CopyStep *steps;  /* up to two per output field */
    int main_steps;   /* steps 0 to main_steps - 1 copy from the main record */
    int data_from, data_to; /* the steps that copy from a matched data record */
    int null_from, null_to; /* the steps that put NULL in the data fields, one per field */
    Report *report;   /* null without --report */
    Layering *layering; /* null without the layer options */
    char deleted[BATCH_LENGTH]; /* with them: which main records of the batch are marked deleted */
    struct Workers *workers; /* the join on several threads; null for one */
} Join;

static int start_workers(Join *join, int threads);
static void release_workers(Join *join);

/* Takes the join's memory, the output table's memory for its appends and
 * with a report the room of its key lists. Returns 0 when memory runs out;
 * release_join (and report_release) free what was allocated either way. */
static int start_join(Join *join, dbftable *main, int mainKey, dbftable *data, int dataKey, dbftable *out,
                      int key_rule, Report *report, int threads)
{
    join->data = data;
    join->out = out;
    join->report = report;
    join->workers = NULL;
    join->length = (size_t)dbftable_record_length(out);
    join->records = (char *)heap_malloc(BATCH_LENGTH * join->length);
    join->steps = (CopyStep *)heap_malloc(2 * (size_t)dbftable_field_count(out) * sizeof(CopyStep));
    int have_keys = start_reader(&join->main, main, mainKey, key_rule, report != NULL);
    int have_room = 1;
    if (report != NULL) {
        size_t main_width = (size_t)dbftable_field(main, mainKey)->width;
        size_t data_width = (size_t)dbftable_field(data, dataKey)->width;
        have_room = report_reserve(&report->unmatched, join->main.key_size, main_width + 1) &&
                    report_reserve(&report->duplicates, data_width + 2, data_width + 1);
    }
    return join->records != NULL && join->steps != NULL && have_keys && have_room && dbftable_reserve_appends(out) &&
           start_workers(join, threads);
}

static void release_join(Join *join)
{
    release_workers(join);
    heap_free(join->records);
    release_reader(&join->main);
    heap_free(join->steps);
    join->records = NULL;
    join->steps = NULL;
}

/* Whether step b continues step a's bytes in both records. */
static int continues(const CopyStep *a, const CopyStep *b)
{
    return a->from + a->from_width == b->from && a->to + a->width == b->to;
}

/* Merges the stored copies of steps from to to - 1 that continue each other
 * into steps written from at on; returns where they end. */
static int merge_stored(CopyStep *steps, int from, int to, int at)
{
    for (int s = from; s < to; s++) {
        if (at > 0 && s > from && continues(&steps[at - 1], &steps[s])) {
            steps[at - 1].from_width += steps[s].from_width;
            steps[at - 1].width += steps[s].width;
        } else {
            steps[at++] = steps[s];
        }
    }
    return at;
}

/* Fills the copy plan: a step per carried field, in output order; with
 * verbatim, the copies merged where fields follow each other in both
 * records, and the NULL steps of the data fields kept one per field. */
static void plan_steps(Join *join, const DataFields *carry, int verbatim)
{
    int j = 0, main_fields = 0;
    CarriedFields w = carried_fields(join->main.table, join->data, carry);
    while (next_carried(&w)) {
        const DbfField *src = dbftable_field(w.table, w.field), *dst = dbftable_field(join->out, j);
        CopyStep *s = &join->steps[j];
        s->op = verbatim ? (int)COPY_STORED : (int)outputFieldTypes[j];
        s->from = src->offset;
        s->from_width = src->width;
        s->to = dst->offset;
        s->width = dst->width;
        s->decimals = dst->decimals;
        s->type = dst->type;
        j++;
        if (!w.in_data)
            main_fields = j;
    }
    join->main_steps = main_fields;
    join->data_from = join->null_from = main_fields;
    join->data_to = join->null_to = j;
    if (!verbatim)
        return;
    /* The data fields' own steps move behind the merged ones, where they
     * serve the NULL markers. */
    int fields = j;
    memcpy(&join->steps[fields], &join->steps[main_fields], (size_t)(fields - main_fields) * sizeof(CopyStep));
    join->main_steps = merge_stored(join->steps, 0, main_fields, 0);
    join->data_from = join->main_steps;
    join->data_to = merge_stored(join->steps, fields, 2 * fields - main_fields, join->data_from);
    join->null_from = fields;
    join->null_to = 2 * fields - main_fields;
}

/* Copy rule: one field of a source record into the output record, by the
 * class of its output field. Returns 0 when the value could not be made for
 * want of memory (see fieldvalue.h). */
static inline int copy_field(char *record, const CopyStep *s, const char *source)
{
    char *to = record + s->to;
    const char *from = source + s->from;
    switch (s->op) {
    case FieldString:
        field_put_text(to, s->width, from, s->from_width);
        return 1;
    case FieldInteger:
        return field_put_integer(to, s->width, from, s->from_width);
    case FieldDouble:
        return field_put_double(to, s->width, s->decimals, from, s->from_width);
    case COPY_STORED:
        memcpy(to, from, (size_t)s->width);
        return 1;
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

/* take_main_record, with the record's deletion flag noted. */
static int take_main_flagged(void *context, int k, const char *source)
{
    ((Join *)context)->deleted[k] = source[0] == '*';
    return take_main_record(context, k, source);
}

/* Completes output record k of the batch, whose main fields are in place:
 * the data fields from the data record of cell (the lookup's answer for its
 * key text), or NULL markers when there is none; then writes it. */
static JoinResult join_record(const Join *join, int k, const void *cell)
{
    const CopyStep *steps = join->steps;
    char *record = join->records + (size_t)k * join->length;
    if (cell != NULL) {
        const char *match = dbftable_read_record(join->data, value_record(cell));
        if (match == NULL)
            return JoinDataUnreadable;
        int ok = 1;
        for (int s = join->data_from, to = join->data_to; s < to; s++)
            ok &= copy_field(record, &steps[s], match);
        if (!ok)
            return JoinOutOfMemory;
    } else {
        for (int s = join->null_from, to = join->null_to; s < to; s++)
            field_put_null(record + steps[s].to, steps[s].width, steps[s].type);
    }
    return dbftable_write_record(join->out, join->main.first + k, record) ? JoinDone : JoinWriteFailed;
}

/* Writes record as the output's next, with main record r's shape. */
static JoinResult write_layered(const Join *join, int r, const char *record, const char *shape, size_t shape_length)
{
    Layering *lay = join->layering;
    if (lay->written >= 0x7fffffff || !dbftable_write_record(join->out, (int)lay->written, record))
        return JoinWriteFailed;
    if (lay->layer != NULL && !shapes_append(lay->layer, r, shape, shape_length))
        return JoinShapesFailed;
    lay->written++;
    return JoinDone;
}

/* join_record under the layer options: a main record marked deleted passed
 * over (--skip-deleted); one without a match written to the unmatched table
 * (--unmatched) and to the output unless --matched-only; one with a match
 * written once per matching data record with --all-matches, else once; and
 * each time with the main record's shape (--with-shapes). */
static JoinResult join_layered(const Join *join, int k, const int32_t *cell)
{
    Layering *lay = join->layering;
    if (lay->skip_deleted && join->deleted[k]) {
        lay->deleted_main++;
        return JoinDone;
    }
    int r = join->main.first + k;
    const CopyStep *steps = join->steps;
    char *record = join->records + (size_t)k * join->length;
    const char *shape = NULL;
    size_t shape_length = 0;
    if (lay->shapes != NULL && (!lay->copied || (cell == NULL && lay->unmatched_layer != NULL)) &&
        !shapes_read(lay->shapes, r, &shape, &shape_length))
        return JoinShapesUnreadable;
    if (cell == NULL) {
        if (lay->unmatched != NULL) {
            /* The unmatched table's fields are the output's main fields:
             * its records are the output records' first bytes. */
            if (lay->unmatched_written >= 0x7fffffff ||
                !dbftable_write_record(lay->unmatched, (int)lay->unmatched_written, record))
                return JoinUnmatchedFailed;
            if (lay->unmatched_layer != NULL && !shapes_append(lay->unmatched_layer, r, shape, shape_length))
                return JoinUnmatchedShapesFailed;
            lay->unmatched_written++;
        }
        if (lay->matched_only)
            return JoinDone;
        for (int s = join->null_from, to = join->null_to; s < to; s++)
            field_put_null(record + steps[s].to, steps[s].width, steps[s].type);
        return write_layered(join, r, record, shape, shape_length);
    }
    for (int32_t d = lay->plain ? value_record(cell) : *cell; d >= 0; d = lay->all_matches ? lay->next[d] : -1) {
        const char *match = dbftable_read_record(join->data, d);
        if (match == NULL)
            return JoinDataUnreadable;
        int ok = 1;
        for (int s = join->data_from, to = join->data_to; s < to; s++)
            ok &= copy_field(record, &steps[s], match);
        if (!ok)
            return JoinOutOfMemory;
        JoinResult written = write_layered(join, r, record, shape, shape_length);
        if (written != JoinDone)
            return written;
    }
    return JoinDone;
}

/* The report's share of a batch's searches: matches counted, unmatched
 * keys noted (in the room start_join took), the records deleted (null:
 * none) passed over. */
static void report_batch(Report *report, const BatchReader *batch, const void *const *cells, const char *deleted)
{
    for (int k = 0; k < batch->got; k++) {
        if (deleted != NULL && deleted[k]) {
            continue;
        } else if (cells[k] != NULL) {
            report->joined++;
        } else if (report->unmatched.count < REPORT_KEYS) {
            size_t length;
            const char *text = stored_key(batch, k, &length);
            report_key(&report->unmatched, (const char *)batch->keys[k], text, length);
        }
    }
}

/* ------------------------------------------------------------------------ */
/* The join on several threads.                                             */

/* The main records that the file holds in full when the join begins are
 * joined in chunks, each by one of the worker threads into an output buffer
 * of its own and written at its own place in the file, while the thread
 * that runs the join takes the finished chunks strictly in order into the
 * output's count; what lies beyond the chunks taken is cut off at the end. A worker reads its main records with positioned
 * reads and its matched data records in the data table's mapping, never
 * through the library. A chunk ends early at its first record that cannot
 * be read or made; the records before it are written, and the join goes on
 * from that record on one thread, which meets the failure as it would have
 * from the start (or gets past it). So a stop, a failure or the end leaves
 * exactly the records from the first on, as one thread writes them. */

/* Output bytes a chunk aims at, and its bounds in records. */
enum { CHUNK_BYTES = 256 << 10, CHUNK_FEWEST = 64, CHUNK_MOST = 8192 };

/* Workers at most, whatever the processors or --threads say. */
enum { WORKERS_MOST = 64 };

typedef struct {
    int chunk;          /* the chunk it holds, finished; -1 for none */
    int first;          /* its first main record */
    int count;          /* main records it takes */
    int done;           /* records joined, from first on */
    int matched;        /* of those, the ones with a data record */
    int written;        /* they all reached the output file */
    char *in;           /* its main records as read */
    char *out;          /* their output records */
    unsigned char *hit; /* per record: whether it matched (for the report) */
} Chunk;

typedef struct {
    struct Workers *all;
    BatchReader keys; /* the batch's key texts and hashes */
    OsThread thread;
} Worker;

struct Workers {
    const Join *join;
    const Lookup *lookup; /* only searched while the workers run */
    DbfRecords main_records, data_records, out_records;
    int records;        /* main records joined in chunks: those in the file at the start */
    int chunk_records;  /* records per chunk */
    int chunks;
    int slot_count;     /* chunks finished or in the making at once */
    Chunk *slots;       /* chunk c in slots[c % slot_count] */
    int worker_count;
    Worker *workers;
    OsGate gate;
    int gate_made;
    /* Under the gate: */
    int next;    /* the next chunk to take */
    int written; /* chunks written */
    int quit;    /* the workers take no further chunk */
    int awaited; /* the chunk the writer waits for; -1 while it does not */
};

/* The gate's conditions: a chunk's slot free for a worker, the chunk the
 * writer waits for finished. */
enum { SLOT_FREE = 0, CHUNK_FINISHED = 1 };

/* The threads a run joins on: --threads, else the processors it may use;
 * at most WORKERS_MOST. */
static int thread_count_of(const Settings *s)
{
    int n = s->threads > 0 ? s->threads : os_processors();
    return n < 1 ? 1 : n > WORKERS_MOST ? WORKERS_MOST : n;
}

/* Takes the memory of the workers and their chunks when the run joins on
 * several threads and the main table holds more than one chunk's records;
 * 0 when memory runs out. */
static int start_workers(Join *join, int threads)
{
    dbftable *main = join->main.table;
    int records = dbftable_records_in_file(main);
    size_t in_length = (size_t)dbftable_record_length(main), out_length = join->length;
    long long per_chunk = (long long)CHUNK_BYTES / (long long)out_length;
    int chunk_records = per_chunk < CHUNK_FEWEST ? CHUNK_FEWEST : per_chunk > CHUNK_MOST ? CHUNK_MOST : (int)per_chunk;
    /* Whole batches, so that a chunk's batches are those of one thread. */
    chunk_records -= chunk_records % BATCH_LENGTH;
    if (threads < 2 || records <= chunk_records)
        return 1;
    int chunks = (int)(((long long)records + chunk_records - 1) / chunk_records);
    if (threads > chunks)
        threads = chunks;
    struct Workers *w = (struct Workers *)heap_malloc(sizeof(struct Workers));
    if (w == NULL)
        return 0;
    memset(w, 0, sizeof *w);
    join->workers = w;
    w->join = join;
    w->records = records;
    w->chunk_records = chunk_records;
    w->chunks = chunks;
    w->slot_count = threads + 2 < chunks ? threads + 2 : chunks;
    w->worker_count = threads;
    w->slots = (Chunk *)heap_malloc((size_t)w->slot_count * sizeof(Chunk));
    if (w->slots != NULL)
        memset(w->slots, 0, (size_t)w->slot_count * sizeof(Chunk));
    w->workers = (Worker *)heap_malloc((size_t)threads * sizeof(Worker));
    if (w->workers != NULL)
        memset(w->workers, 0, (size_t)threads * sizeof(Worker));
    if (w->slots == NULL || w->workers == NULL)
        return 0;
    int ok = 1;
    for (int i = 0; ok && i < w->slot_count; i++) {
        Chunk *c = &w->slots[i];
        c->in = (char *)heap_malloc((size_t)chunk_records * in_length);
        c->out = (char *)heap_malloc((size_t)chunk_records * out_length);
        c->hit = (unsigned char *)heap_malloc((size_t)chunk_records);
        ok = c->in != NULL && c->out != NULL && c->hit != NULL;
    }
    for (int i = 0; ok && i < threads; i++) {
        w->workers[i].all = w;
        ok = start_reader(&w->workers[i].keys, main, join->main.keyField, join->main.key_rule, 0);
    }
    if (ok)
        w->gate_made = os_gate_init(&w->gate);
    return ok && w->gate_made;
}

static void release_workers(Join *join)
{
    struct Workers *w = join->workers;
    if (w == NULL)
        return;
    for (int i = 0; w->slots != NULL && i < w->slot_count; i++) {
        heap_free(w->slots[i].in);
        heap_free(w->slots[i].out);
        heap_free(w->slots[i].hit);
    }
    for (int i = 0; w->workers != NULL && i < w->worker_count; i++)
        release_reader(&w->workers[i].keys);
    if (w->gate_made)
        os_gate_release(&w->gate);
    heap_free(w->slots);
    heap_free(w->workers);
    heap_free(w);
    join->workers = NULL;
}

/* Joins the chunk's main records, read at once, in batches as one thread
 * does: main fields and key texts, the lookup readied, the searches, the
 * matched data records readied, the data fields. Stops at the first record
 * that cannot be read or made. */
static void join_chunk(struct Workers *w, BatchReader *b, Chunk *c)
{
    const Join *join = w->join;
    const CopyStep *steps = join->steps;
    size_t in_length = w->main_records.record_length, out_length = join->length;
    const DbfRecords *data = &w->data_records;
    size_t got = os_read_at(w->main_records.file, c->in, (size_t)c->count * in_length,
                            w->main_records.header_length + (long long)c->first * (long long)in_length);
    int whole = (int)(got / in_length), done = 0, matched = 0;
    if (whole > c->count)
        whole = c->count;
    while (done < whole) {
        int n = whole - done < BATCH_LENGTH ? whole - done : BATCH_LENGTH, k;
        for (k = 0; k < n; k++) {
            const char *source = c->in + (size_t)(done + k) * in_length;
            char *record = c->out + (size_t)(done + k) * out_length;
            int ok = 1;
            record[0] = ' ';
            for (int s = 0; s < join->main_steps; s++)
                ok &= copy_field(record, &steps[s], source);
            if (!ok)
                break;
            keep_key(b, k, source, w->lookup);
        }
        int stop = k < n;
        n = k;
        lookup_prefetch(w->lookup, b->hashes, n);
        const void *cells[BATCH_LENGTH];
        for (k = 0; k < n; k++) {
            cells[k] = lookup_search(w->lookup, b->keys[k], b->hashes[k]);
            if (cells[k] == NULL)
                continue;
            int r = value_record(cells[k]);
            if (r >= data->mapped_records)
                break;
            const char *match = data->mapped + (size_t)r * data->record_length;
            for (size_t at = 0; at < data->record_length; at += 64)
                __builtin_prefetch(match + at);
        }
        stop |= k < n;
        n = k;
        for (k = 0; k < n; k++) {
            char *record = c->out + (size_t)(done + k) * out_length;
            int ok = 1;
            if (cells[k] != NULL) {
                const char *match = data->mapped + (size_t)value_record(cells[k]) * data->record_length;
                for (int s = join->data_from, to = join->data_to; s < to; s++)
                    ok &= copy_field(record, &steps[s], match);
                matched++;
            } else {
                for (int s = join->null_from, to = join->null_to; s < to; s++)
                    field_put_null(record + steps[s].to, steps[s].width, steps[s].type);
            }
            if (!ok)
                break;
            c->hit[done + k] = cells[k] != NULL;
        }
        stop |= k < n;
        done += k;
        if (stop)
            break;
    }
    /* Records made from a mapping that lost pages may hold zeros: none of
     * the chunk's is kept, and one thread takes it on from its first. */
    if (dbftable_map_faulted(join->data))
        done = 0;
    c->done = done;
    c->matched = matched;
}

static void run_worker(void *arg)
{
    Worker *me = (Worker *)arg;
    struct Workers *w = me->all;
    os_gate_lock(&w->gate);
    for (;;) {
        while (!w->quit && w->next < w->chunks && w->next >= w->written + w->slot_count)
            os_gate_wait(&w->gate, SLOT_FREE);
        if (w->quit || w->next >= w->chunks)
            break;
        int chunk = w->next++;
        Chunk *c = &w->slots[chunk % w->slot_count];
        c->first = chunk * w->chunk_records;
        c->count = w->records - c->first < w->chunk_records ? w->records - c->first : w->chunk_records;
        os_gate_unlock(&w->gate);
        join_chunk(w, &me->keys, c);
        size_t length = w->join->length;
        c->written = c->done == 0 ||
                     os_write_at(w->out_records.file, c->out, (size_t)c->done * length,
                                 w->out_records.header_length + (long long)c->first * (long long)length);
        os_gate_lock(&w->gate);
        c->chunk = chunk;
        if (w->awaited == chunk)
            os_gate_wake_one(&w->gate, CHUNK_FINISHED);
    }
    os_gate_unlock(&w->gate);
}

/* The report's share of a chunk: its matches counted, and while the list
 * has room its unmatched keys noted (in the room start_join took), their
 * texts taken from the main records again. */
static void report_chunk(Join *join, const Lookup *lookup, const Chunk *c)
{
    Report *report = join->report;
    size_t in_length = join->workers->main_records.record_length;
    report->joined += c->matched;
    for (int k = 0; k < c->done && report->unmatched.count < REPORT_KEYS; k++) {
        if (c->hit[k])
            continue;
        keep_key(&join->main, 0, c->in + (size_t)k * in_length, lookup);
        size_t length;
        const char *text = stored_key(&join->main, 0, &length);
        report_key(&report->unmatched, (const char *)join->main.keys[0], text, length);
    }
}

/* Joins the main records in chunks on the workers, from the first on, and
 * writes the chunks in order. Returns how the join ended; *resume is where
 * one thread goes on (the record after the last written) when it ended
 * JoinDone. Without any thread started, nothing is joined. */
static JoinResult join_in_chunks(Join *join, const Lookup *lookup, Extras *extras, int *resume)
{
    struct Workers *w = join->workers;
    *resume = 0;
    w->lookup = lookup;
    dbftable_records(join->main.table, 0, &w->main_records);
    dbftable_records(join->data, 1, &w->data_records);
    dbftable_records(join->out, 0, &w->out_records);
    if (w->data_records.mapped == NULL)
        return JoinDone;
    for (int i = 0; i < w->slot_count; i++)
        w->slots[i].chunk = -1;
    w->next = w->written = w->quit = 0;
    w->awaited = -1;
    /* As many as start; without one, one thread joins every record. */
    int started = 0;
    while (started < w->worker_count &&
           os_thread_start(&w->workers[started].thread, run_worker, &w->workers[started]))
        started++;
    JoinResult result = JoinDone;
    long long data_records = dbftable_record_count(join->data);
    for (int chunk = 0; started > 0 && chunk < w->chunks; chunk++) {
        Chunk *c = &w->slots[chunk % w->slot_count];
        os_gate_lock(&w->gate);
        while (c->chunk != chunk) {
            w->awaited = chunk;
            os_gate_wait(&w->gate, CHUNK_FINISHED);
        }
        w->awaited = -1;
        os_gate_unlock(&w->gate);
        if (os_stop_requested()) {
            result = JoinStopped;
            break;
        }
        if (join->report != NULL)
            report_chunk(join, lookup, c);
        /* A chunk its worker could not write is written again here, where
         * the failure's reason is noted. */
        if (c->written && c->done > 0)
            dbftable_appended_records(join->out, c->first, c->done, c->out + (size_t)(c->done - 1) * join->length);
        else if (!dbftable_write_records(join->out, c->first, c->out, c->done) && result == JoinDone)
            result = JoinWriteFailed;
        *resume = c->first + c->done;
        /* --with-shapes, the layer a copy of the main's: the shapes of the
         * records taken follow, counted, also of those whose writes failed,
         * as on one thread (the close keeps what both files hold). */
        Layering *lay = join->layering;
        if (lay != NULL && (result == JoinDone || result == JoinWriteFailed)) {
            int k = 0;
            while (k < c->done && shapes_append(lay->layer, c->first + k, NULL, 0))
                k++;
            lay->written += k;
            if (k < c->done && result == JoinDone)
                result = JoinShapesFailed;
            if (extras != NULL && extras->progress != NULL)
                extras->progress->output_records = lay->written;
        }
        if (result != JoinDone || c->done < c->count)
            break;
        os_gate_lock(&w->gate);
        c->chunk = -1;
        w->written++;
        os_gate_wake_one(&w->gate, SLOT_FREE);
        os_gate_unlock(&w->gate);
        if (extras != NULL)
            after_batch(extras, data_records, *resume);
    }
    os_gate_lock(&w->gate);
    w->quit = 1;
    os_gate_wake_all(&w->gate, SLOT_FREE);
    os_gate_unlock(&w->gate);
    for (int i = 0; i < started; i++)
        os_thread_join(&w->workers[i].thread);
    /* Workers may have written chunks after the last one taken. */
    if (!dbftable_cut_beyond_count(join->out) && result == JoinDone)
        result = JoinWriteFailed;
    return result;
}

/* Writes output record i for every main record i. Main records are taken in
 * batches: each record of a batch gets its main fields copied into an output
 * record of its own and its key text kept, and then the batch's records are
 * completed and written in order. Stops at the first record that cannot be
 * read or written, or at the first batch after a stop request; the output then
 * holds the records before it. With layered, each record is written as the
 * layer options ask (join_layered). */
template <bool layered>
static JoinResult PopulateOutputTable(Join *join, const DataFields *carry, int verbatim, const Lookup *lookup,
                                      Extras *extras)
{
    plan_steps(join, carry, verbatim);
    BatchReader *batch = &join->main;
    int resume = 0;
    JoinResult result = join->workers != NULL ? join_in_chunks(join, lookup, extras, &resume) : JoinDone;
    if (result != JoinDone)
        return result;
    begin_batches(batch);
    batch->first = resume;
    long long data_records = dbftable_record_count(join->data);
    BatchStep step = BatchEnd;
    int flag = layered && join->layering->skip_deleted;
    while (result == JoinDone && (step = flag ? read_batch<take_main_flagged>(batch, lookup, join)
                                              : read_batch<take_main_record>(batch, lookup, join)) == BatchRead) {
        /* The batch's searches, then its matched data records readied, then
         * its records completed: each step's waits for memory overlap. */
        const void *cells[BATCH_LENGTH];
        int got = batch->got;
        for (int k = 0; k < got; k++) {
            cells[k] = lookup_search(lookup, batch->keys[k], batch->hashes[k]);
            if (cells[k] != NULL)
                dbftable_prefetch_record(join->data, layered && !join->layering->plain ? *(const int32_t *)cells[k]
                                                                                       : value_record(cells[k]));
        }
        if (join->report != NULL)
            report_batch(join->report, batch, cells, flag ? join->deleted : NULL);
        for (int k = 0; result == JoinDone && k < got; k++)
            result = layered ? join_layered(join, k, (const int32_t *)cells[k]) : join_record(join, k, cells[k]);
        if (result == JoinDone && got < batch->wanted)
            result = batch->refused ? JoinOutOfMemory : JoinMainUnreadable;
        if (layered && extras != NULL && extras->progress != NULL)
            extras->progress->output_records = join->layering->written;
        if (extras != NULL)
            after_batch(extras, data_records, batch->first + got);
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
    const Settings *settings;
    dbftable *main;
    dbftable *data;
    dbftable *out;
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

/* Creates the unmatched table named name: the output's main fields. Null on
 * failure, nothing left open. */
static dbftable *create_unmatched_table(const char *name, dbftable *main, const Settings *settings)
{
    dbftable *t = dbftable_create(name, main);
    if (t == NULL)
        return NULL;
    int fields = 0, ok = 1;
    for (int i = 0; ok && i < mainFieldCount; i++) {
        if (!carried(main, i))
            continue;
        const DbfField *f = dbftable_field(main, i);
        ok = (settings->verbatim ? dbftable_add_typed_field(t, f->name, f->type, f->width, f->decimals)
                                 : dbftable_add_field(t, f->name, f->cls, f->width, f->decimals)) >= 0;
        fields++;
    }
    if (!ok || fields == 0 || !dbftable_reserve_appends(t)) {
        dbftable_discard(t);
        return NULL;
    }
    return t;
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
    run->out = CreateOutputTable(outputName, run->main, run->data, &carry, settings);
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
        lay->unmatched = create_unmatched_table(unmatchedName, run->main, settings);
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
    JoinResult result = layered ? PopulateOutputTable<true>(&run->join, &carry, settings->verbatim, &run->lookup, extras)
                                : PopulateOutputTable<false>(&run->join, &carry, settings->verbatim, &run->lookup, extras);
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
    heap_free(outputFieldTypes);
    outputFieldTypes = NULL;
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
    mainFieldCount = 0;
    dataFieldCount = 0;
    outputFieldTypes = NULL;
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
