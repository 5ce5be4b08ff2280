/*
 * join.cpp - the data key lookup table and the record loop.
 *
 * The lookup maps each distinct key text of the data table to the first
 * data record that carries it, built on the run's thread or in parts on
 * several; the join then reads the main table in batches, copies each
 * record's main fields and the fields of the data record its key text maps
 * to (or NULL markers) by the copy plan (layout.h), and writes the output
 * record, on the run's thread or in chunks on worker threads. The layer
 * options (see Layering) take loops of their own.
 */
#include "join.h"

#include "dbftable.h"
#include "fieldvalue.h"
#include "hashtable.h"
#include "heap.h"
#include "keyhash.h"
#include "layout.h"
#include "options.h"
#include "os.h"
#include "report.h"
#include "shapes.h"

#include <stdint.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* ------------------------------------------------------------------------ */
/* Data key lookup table.                                                   */

/* Two key texts match when their bytes are equal. */
static int equalkeys(void *probe, void *stored)
{
    return strcmp((const char *)probe, (const char *)stored) == 0;
}

/* Without a key rule, and with the data table mapped, a stored key is no
 * copy: it points at the key field of its record in the mapping, whose key
 * text (field_text) is compared. The context is the lookup's record of the
 * field's width (Lookup's mappedKeyWidth). */
static int equal_mapped_keys(const void *context, void *probe, void *stored)
{
    const char *start;
    size_t len = field_text((const char *)stored, *(const int *)context, &start);
    const char *p = (const char *)probe;
    return strncmp(p, start, len) == 0 && p[len] == '\0';
}

/* The lookup's value for data record r, and back: the record number itself,
 * one up so that no value is null. */
static inline void *record_value(int r) { return (void *)((uintptr_t)r + 1); }
static inline int value_record(const void *v) { return (int)((uintptr_t)v - 1); }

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

uint32_t lookup_count(const Lookup *l)
{
    uint32_t n = 0;
    for (int i = 0; i < l->parts; i++)
        n += hashtable_count(l->part[i]);
    return n;
}

/* A pooled table's keys and values are pieces of its pool: they go back
 * with it, and are never freed on their own. */
void lookup_release(Lookup *l)
{
    for (int i = 0; i < l->parts; i++)
        hashtable_destroy(l->part[i], 0);
    l->parts = 0;
}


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
void CreateLookupTable(Lookup *lookup, dbftable *data, int dataKey, int key_rule, Extras *extras,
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
        lookup->mappedKeyWidth = dbftable_field(data, dataKey)->width;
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
        uint32_t size = hashtable_min_size_holding(room);
        lookup->part[i] = place.keys != NULL
                              ? create_hashtable_pooled_with(size, keyhash, equal_mapped_keys, &lookup->mappedKeyWidth)
                              : create_hashtable_pooled(size, keyhash, equalkeys);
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

static int start_workers(Join *join, int threads);
static void release_workers(Join *join);

/* Takes the join's memory, the output table's memory for its appends and
 * with a report the room of its key lists. Returns 0 when memory runs out;
 * release_join (and report_release) free what was allocated either way. */
int start_join(Join *join, dbftable *main, int mainKey, dbftable *data, int dataKey, dbftable *out,
               int key_rule, Report *report, int threads)
{
    join->data = data;
    join->out = out;
    join->report = report;
    join->workers = NULL;
    join->length = (size_t)dbftable_record_length(out);
    join->records = (char *)heap_malloc(BATCH_LENGTH * join->length);
    join->plan.steps = (CopyStep *)heap_malloc(2 * (size_t)dbftable_field_count(out) * sizeof(CopyStep));
    int have_keys = start_reader(&join->main, main, mainKey, key_rule, report != NULL);
    int have_room = 1;
    if (report != NULL) {
        size_t main_width = (size_t)dbftable_field(main, mainKey)->width;
        size_t data_width = (size_t)dbftable_field(data, dataKey)->width;
        have_room = report_reserve(&report->unmatched, join->main.key_size, main_width + 1) &&
                    report_reserve(&report->duplicates, data_width + 2, data_width + 1);
    }
    return join->records != NULL && join->plan.steps != NULL && have_keys && have_room &&
           dbftable_reserve_appends(out) && start_workers(join, threads);
}

void release_join(Join *join)
{
    release_workers(join);
    heap_free(join->records);
    release_reader(&join->main);
    heap_free(join->plan.steps);
    join->records = NULL;
    join->plan.steps = NULL;
}

/* Starts output record k of the batch from main record source, read as the
 * batch's k-th record: its main fields. Every output field is written in
 * full, here or in join_record; only the deletion flag is set besides. */
static int take_main_record(void *context, int k, const char *source)
{
    const Join *join = (const Join *)context;
    const CopyStep *steps = join->plan.steps;
    int main_steps = join->plan.main_steps, ok = 1;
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
    char *record = join->records + (size_t)k * join->length;
    if (cell != NULL) {
        const char *match = dbftable_read_record(join->data, value_record(cell));
        if (match == NULL)
            return JoinDataUnreadable;
        if (!copy_data_fields(&join->plan, record, match))
            return JoinOutOfMemory;
    } else {
        put_null_data_fields(&join->plan, record);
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
        put_null_data_fields(&join->plan, record);
        return write_layered(join, r, record, shape, shape_length);
    }
    for (int32_t d = lay->plain ? value_record(cell) : *cell; d >= 0; d = lay->all_matches ? lay->next[d] : -1) {
        const char *match = dbftable_read_record(join->data, d);
        if (match == NULL)
            return JoinDataUnreadable;
        if (!copy_data_fields(&join->plan, record, match))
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
int thread_count_of(const Settings *s)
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
    const CopyStep *steps = join->plan.steps;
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
            for (int s = 0; s < join->plan.main_steps; s++)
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
                ok = copy_data_fields(&join->plan, record, match);
                matched++;
            } else {
                put_null_data_fields(&join->plan, record);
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
JoinResult PopulateOutputTable(Join *join, const DataFields *carry, int verbatim, const JoinLayout *layout,
                               const Lookup *lookup, Extras *extras)
{
    plan_steps(&join->plan, join->main.table, join->data, join->out, carry, verbatim, layout);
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

template JoinResult PopulateOutputTable<false>(Join *, const DataFields *, int, const JoinLayout *, const Lookup *,
                                               Extras *);
template JoinResult PopulateOutputTable<true>(Join *, const DataFields *, int, const JoinLayout *, const Lookup *,
                                              Extras *);
