/*
 * dbftable.h - everything the join may ask of a DBF table file, through the
 * only door to the DBF library: tables opened, created and closed, their
 * fields, whole records as stored bytes. What a field's bytes mean is
 * fieldvalue.h's, the same on every release of the library.
 *
 * Every function returns its outcome and prints nothing; the library prints
 * one line for a record it cannot read, and nothing else.
 */
#ifndef DBFTABLE_H
#define DBFTABLE_H

#include <stddef.h>
#include <stdint.h>

/* The value rules of the records handed out and taken. */
#include "fieldvalue.h"
#include "os.h"

/* The format's limits: 2046 descriptors in a 16-bit header length, records
 * of a 16-bit length, an N or L field's width in one byte. */
enum {
    DBF_MAX_FIELDS = 2046,
    DBF_MAX_RECORD_LENGTH = 65535,
    DBF_MAX_NARROW_WIDTH = 255
};

/* How a field's values travel into the output (the join's layout stores the
 * numbers). */
typedef enum {
    FieldString = 0,  /* text: C, M and every other type letter */
    FieldInteger = 1, /* N or F without decimals, D */
    FieldDouble = 2,  /* N or F with decimals */
    FieldLogical = 3  /* L: always written as NULL */
} FieldClass;

/* One field of a table, as read from its descriptor. */
typedef struct {
    char name[12];    /* up to 11 characters, zero-terminated */
    char type;        /* native type letter, exactly as stored */
    FieldClass cls;   /* class by type letter and decimals */
    int width;        /* bytes the field takes in a record (0 to 65535) */
    int decimals;     /* 0 unless an N or F field */
    int offset;       /* first byte of the field in a record (byte 0 is the deletion flag) */
} DbfField;

typedef struct dbftable dbftable;

/* Table name to file name: cut at the last "." unless a "/" or "\" follows
 * it, then ".dbf" appended. Writes at most strlen(name) + 5 bytes to out. */
void dbftable_file_name(const char *name, char *out);

/* Opens a table for reading: the name rule's file, else the base with ".DBF".
 * Null when neither opens, the header or descriptors cannot be read, or the
 * fields do not fit the declared record length. Closed with dbftable_close. */
dbftable *dbftable_open(const char *name);

/* Whether the last dbftable_open that failed did so for want of memory (of
 * the tool's own; the library's shortage shows as a table it cannot read). */
int dbftable_open_short_of_memory(void);

/* Creates (or empties) "<base>.dbf", holding one zero byte and no fields,
 * declaring codepage_from's code page (none for null). Null on failure. */
dbftable *dbftable_create(const char *name, const dbftable *codepage_from);

/* Appends a field to a table without records; its index, or -1 with nothing
 * added for a width below 1 or beyond the format's limits (65535 for text,
 * 255 otherwise; decimals 0 to 255) or a record or field list beyond them. */
int dbftable_add_field(dbftable *t, const char *name, FieldClass cls, int width, int decimals);

/* The same for a field that keeps its type letter: C, N, F, D or L (any
 * other letter gives C); its class follows from the letter and decimals. */
int dbftable_add_typed_field(dbftable *t, const char *name, char type, int width, int decimals);

/* The code page the table declares: its code page file's first line, or
 * "LDID/n" for a language driver byte n; null when it declares none. Owned
 * by the table. */
const char *dbftable_code_page(const dbftable *t);

int dbftable_field_count(const dbftable *t);
int dbftable_record_count(const dbftable *t);
int dbftable_record_length(const dbftable *t);
/* The field's description, owned by the table; field must be in range. */
const DbfField *dbftable_field(const dbftable *t, int field);

/* Index of the first field whose name matches over its first 10 characters,
 * ASCII case folded (a shorter name in full); -1 when none does. */
int dbftable_field_index(const dbftable *t, const char *name);

/* Records, from the first on, wholly within the file as it is now (at most
 * the record count); 0 when the file cannot be examined. */
int dbftable_records_in_file(const dbftable *t);

/* A record's stored bytes, deletion flag first, valid until the next read;
 * null when it cannot be read (the library has printed its line). */
const char *dbftable_read_record(dbftable *t, int record);

/* Where a table's records lie, for reads that any thread may make without
 * the library: positioned reads of the file, and the read-only mapping of a
 * table opened for reading. Nothing here changes while the table is open
 * but the mapping's fault mark (dbftable_map_faulted). */
typedef struct {
    OsFile file;             /* for os_read_at */
    long long header_length; /* bytes before the first record */
    size_t record_length;    /* bytes of a record, deletion flag included */
    const char *mapped;      /* record 0 in the mapping; null when not mapped */
    int mapped_records;      /* records wholly within the mapping */
} DbfRecords;

/* Fills *r; with map, first maps a table opened for reading, where it can
 * be and was not yet (as its first read out of order would). */
void dbftable_records(dbftable *t, int map, DbfRecords *r);

/* 1 once a read of the table's mapping met a page the file no longer holds
 * (another process shrank it): that read gave zeros. */
int dbftable_map_faulted(const dbftable *t);

/* Writes count whole records from number first on, first being the record
 * count (appends), as count calls of dbftable_write_record would, the bytes
 * before the last going straight to the file. 0 once anything could not be
 * written. */
int dbftable_write_records(dbftable *t, int first, const char *bytes, int count);

/* Takes records first to first + count - 1, which another thread wrote
 * straight to the file (os_write_at on dbftable_records' file), for
 * appended ones: first is the record count, the count follows, and the
 * last, whose bytes last holds, is kept as an appended record is. */
void dbftable_appended_records(dbftable *t, int first, int count, const char *last);

/* Cuts away what the file holds beyond the records counted (written there
 * by other threads). 0 when it cannot. */
int dbftable_cut_beyond_count(dbftable *t);

/* Starts loading a record read soon, where the file allows; changes nothing. */
void dbftable_prefetch_record(const dbftable *t, int record);

/* The key text of a field of a record this table handed out (field_text):
 * its length, and where it starts within record in *start. */
size_t dbftable_key_text(const dbftable *t, const char *record, int field, const char **start);

/* Takes, once the fields are complete, the memory appends need, so that no
 * append fails for want of it; 0 when memory runs out. */
int dbftable_reserve_appends(dbftable *t);

/* Writes a whole record at number record, the record count (an append) or
 * below; 0 once anything could not be written. */
int dbftable_write_record(dbftable *t, int record, const char *bytes);

/* Writes what is pending (last record, header, record count), closes and
 * releases; 1 when every write reached the file. A table read is released. */
int dbftable_close(dbftable *t);

/* dbftable_close, keeping at most limit records of a created table: those
 * beyond are cut off, as are those a failed write left short. *kept (when
 * not null) gets the records the file holds then. */
int dbftable_close_at_most(dbftable *t, int limit, int *kept);

/* Closes and releases a created table, its file kept exactly as it is now. */
void dbftable_discard(dbftable *t);

/* 1 when another process shrank the file since it was opened: records read
 * since may hold zero bytes in place of lost ones. */
int dbftable_shrunk(const dbftable *t);

/* Closes and releases a created table, its file reset to one zero byte;
 * 0 when it could not be reset. */
int dbftable_abandon(dbftable *t);

/* 1 when the file an output named output_name would replace, or that name
 * with ".DBF" (whose code page files the output's creation touches), is t's
 * file by identity (links and another case count), else 0; -1 when that
 * cannot be told. */
int dbftable_is_same_file(const dbftable *t, const char *output_name);

/* 1 when the file named path is t's file by identity, 0 when it is not, -1
 * when that cannot be told. */
int dbftable_is_file(const dbftable *t, const char *path);

#endif
