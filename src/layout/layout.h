#ifndef TABWELD_LAYOUT_H
#define TABWELD_LAYOUT_H

/* The output's fields and the copy plan: which fields the output carries,
 * in which order and under which names, the output table made from them,
 * and, per output field, where its bytes come from and how they are put
 * (the value rules, fieldvalue.h). */

#include "dbftable.h"
#include "fieldvalue.h"
#include "options.h"

#include <string.h>

/* The join layout, filled once per run by CreateOutputTable; the run owns
 * it and releases it (layout_release). */
typedef struct {
    int mainFieldCount;           /* fields of the main table */
    int dataFieldCount;           /* fields of the data table, its key field included */
    FieldClass *outputFieldTypes; /* class of each output field, in output field order */
} JoinLayout;

/* Releases the layout's memory; the layout may be released again. */
void layout_release(JoinLayout *layout);

/* The data fields a run carries: every one but the data key, or the ones
 * --fields names, in its order (chosen, count of them). */
typedef struct {
    int dataKey;
    const int *chosen; /* data field indexes; null for every field but the key */
    int count;
} DataFields;

/* The number of output fields the joined field list makes, or -1 when it
 * does not fit a DBF table. */
int joined_field_count(const dbftable *main, const dbftable *data, const DataFields *carry);

/* With --prefix and without --unique-names: whether two output fields would
 * share a name; the first such name into name. */
int prefix_shares_a_name(const dbftable *main, const dbftable *data, const DataFields *carry,
                         const Settings *settings, char name[11]);

/* Creates the output table named name with the joined field list and fills
 * the layout; null when it cannot (nothing left open, the layout's array
 * released). */
dbftable *CreateOutputTable(const char *name, dbftable *main, dbftable *data, const DataFields *carry,
                            const Settings *settings, JoinLayout *layout);

/* Creates the unmatched table named name, of the output's main fields; null
 * on failure, nothing left open. */
dbftable *create_unmatched_table(const char *name, dbftable *main, const Settings *settings,
                                 const JoinLayout *layout);

/* How a copy step copies: by the class of its output field (the values of
 * FieldClass), or its bytes as stored (--verbatim). */
enum { COPY_STORED = 4 };

/* One output field's share of the copy rule, worked out once per run from
 * the join layout: where its bytes come from in the source record, where
 * they go in the output record, and how. With --verbatim, neighbouring
 * fields copied from one record are one step. */
typedef struct {
    int op;         /* the output field's class in the join layout, or COPY_STORED */
    int from;       /* offset of the source field in its record */
    int from_width; /* width of the source field */
    int to;         /* offset of the output field in the output record */
    int width;      /* width of the output field */
    int decimals;   /* decimals of the output field */
    char type;      /* type letter of the output field, for its NULL marker */
} CopyStep;

/* The copy plan: a step per output field, in output order (with --verbatim
 * the copies merged where fields follow each other in both records). */
typedef struct {
    CopyStep *steps;        /* up to two per output field */
    int main_steps;         /* steps 0 to main_steps - 1 copy from the main record */
    int data_from, data_to; /* the steps that copy from a matched data record */
    int null_from, null_to; /* the steps that put NULL in the data fields, one per field */
} CopyPlan;

/* Fills the plan, whose steps hold two per output field of out, from the
 * layout. */
void plan_steps(CopyPlan *plan, const dbftable *main, const dbftable *data, const dbftable *out,
                const DataFields *carry, int verbatim, const JoinLayout *layout);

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

/* Copies a matched data record's fields into the output record, by the
 * plan's data steps. Returns 0 when a value could not be made for want of
 * memory. */
static inline int copy_data_fields(const CopyPlan *p, char *record, const char *match)
{
    const CopyStep *steps = p->steps;
    int ok = 1;
    for (int s = p->data_from, to = p->data_to; s < to; s++)
        ok &= copy_field(record, &steps[s], match);
    return ok;
}

/* Puts the NULL marker of its type in every data field of the output
 * record: a main record without a match. */
static inline void put_null_data_fields(const CopyPlan *p, char *record)
{
    const CopyStep *steps = p->steps;
    for (int s = p->null_from, to = p->null_to; s < to; s++)
        field_put_null(record + steps[s].to, steps[s].width, steps[s].type);
}

#endif
