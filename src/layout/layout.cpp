/*
 * layout.cpp - the output's fields and the copy plan.
 *
 * The output carries every main field, then the data fields (all but the
 * data key, or the ones --fields names), each of width above 0, named as
 * the settings ask. The join layout notes each output field's class; the
 * copy plan says, per output field, where its bytes come from and how they
 * are put (copy_field, in layout.h).
 */
#include "layout.h"

#include "dbftable.h"
#include "fieldvalue.h"
#include "heap.h"
#include "options.h"

#include <stdio.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

void layout_release(JoinLayout *layout)
{
    heap_free(layout->outputFieldTypes);
    layout->outputFieldTypes = NULL;
}

/* A field of width 0 holds no bytes: it gets no output field and no layout
 * entry, and the join passes over it. */
static int carried(const dbftable *t, int field) { return dbftable_field(t, field)->width > 0; }

/* The walk over the fields the output carries, in output order: every main
 * field, then the data fields carried, each of width above 0. The field
 * check, the output's creation and the copy plan all take this walk. */
typedef struct {
    const dbftable *main, *data;
    const DataFields *carry;
    int mainFieldCount, dataFieldCount; /* the tables' fields */
    int in_data;           /* the current field is a data field */
    const dbftable *table; /* the current field's table */
    int field;             /* its index there; -1 before the first */
    int chosen;            /* with a chosen list: the place in it */
} CarriedFields;

static CarriedFields carried_fields(const dbftable *main, const dbftable *data, const DataFields *carry)
{
    CarriedFields w = {main, data, carry, dbftable_field_count(main), dbftable_field_count(data), 0, main, -1, -1};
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
        if (w->field >= (w->in_data ? w->dataFieldCount : w->mainFieldCount)) {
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
int joined_field_count(const dbftable *main, const dbftable *data, const DataFields *carry)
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
int prefix_shares_a_name(const dbftable *main, const dbftable *data, const DataFields *carry,
                         const Settings *settings, char name[11])
{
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
static int add_output_field(dbftable *out, const dbftable *t, int i, int is_data, const Settings *settings,
                            FieldClass *outputFieldTypes)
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
 * header. Returns the open table (the caller closes it, and the run releases
 * the layout at its end), or null; on null no table is left open and the
 * layout's array is released. */
dbftable *CreateOutputTable(const char *name, dbftable *main, dbftable *data, const DataFields *carry,
                            const Settings *settings, JoinLayout *layout)
{
    layout->mainFieldCount = dbftable_field_count(main);
    layout->dataFieldCount = dbftable_field_count(data);
    int fields = joined_field_count(main, data, carry);
    if (fields < 0)
        return NULL;
    dbftable *out = dbftable_create(name, main);
    if (out == NULL)
        return NULL;
    layout->outputFieldTypes = (FieldClass *)heap_malloc((size_t)fields * sizeof(FieldClass));
    int ok = layout->outputFieldTypes != NULL;
    CarriedFields w = carried_fields(main, data, carry);
    while (ok && next_carried(&w))
        ok = add_output_field(out, w.table, w.field, w.in_data, settings, layout->outputFieldTypes);
    if (!ok) {
        dbftable_discard(out);
        layout_release(layout);
        return NULL;
    }
    return out;
}

/* Creates the unmatched table named name: the output's main fields. Null on
 * failure, nothing left open. */
dbftable *create_unmatched_table(const char *name, dbftable *main, const Settings *settings,
                                 const JoinLayout *layout)
{
    dbftable *t = dbftable_create(name, main);
    if (t == NULL)
        return NULL;
    int fields = 0, ok = 1;
    for (int i = 0; ok && i < layout->mainFieldCount; i++) {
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
void plan_steps(CopyPlan *plan, const dbftable *main, const dbftable *data, const dbftable *out,
                const DataFields *carry, int verbatim, const JoinLayout *layout)
{
    int j = 0, main_fields = 0;
    CarriedFields w = carried_fields(main, data, carry);
    while (next_carried(&w)) {
        const DbfField *src = dbftable_field(w.table, w.field), *dst = dbftable_field(out, j);
        CopyStep *s = &plan->steps[j];
        s->op = verbatim ? (int)COPY_STORED : (int)layout->outputFieldTypes[j];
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
    plan->main_steps = main_fields;
    plan->data_from = plan->null_from = main_fields;
    plan->data_to = plan->null_to = j;
    if (!verbatim)
        return;
    /* The data fields' own steps move behind the merged ones, where they
     * serve the NULL markers. */
    int fields = j;
    memcpy(&plan->steps[fields], &plan->steps[main_fields], (size_t)(fields - main_fields) * sizeof(CopyStep));
    plan->main_steps = merge_stored(plan->steps, 0, main_fields, 0);
    plan->data_from = plan->main_steps;
    plan->data_to = merge_stored(plan->steps, fields, 2 * fields - main_fields, plan->data_from);
    plan->null_from = fields;
    plan->null_to = 2 * fields - main_fields;
}
