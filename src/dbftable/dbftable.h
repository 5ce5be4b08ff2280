/*
 * dbftable.h - everything the join may ask of a DBF table file.
 *
 * This module is the only door to the DBF library. It opens, creates and
 * closes tables, describes their fields, hands out whole records as stored
 * bytes and writes whole output records. What a field's bytes mean (key text,
 * numbers, NULL markers) is decided in fieldvalue.h, not by the library, so
 * the output is the same whichever release of the library is installed.
 *
 * Every function returns its outcome; none prints. The library itself prints
 * one line for a record it cannot read ("fseek(...)"/"fread(...) failed on
 * DBF file."), and nothing else.
 */
#ifndef DBFTABLE_H
#define DBFTABLE_H

#include <stddef.h>
#include <stdint.h>

/* The value rules for the fields of the records this module hands out and
 * takes: part of what the join may ask of a table. */
#include "fieldvalue.h"

/* What a DBF header can describe: its 16-bit header length holds at most
 * 2046 field descriptors, its 16-bit record length records of at most 65535
 * bytes, and an N or L field keeps its width in one byte. */
enum {
    DBF_MAX_FIELDS = 2046,
    DBF_MAX_RECORD_LENGTH = 65535,
    DBF_MAX_NARROW_WIDTH = 255
};

/* How a field's values travel into the output. The numbers are the ones the
 * join's layout stores, one per output field. */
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

/* Table name to file name: if the last of ".", "/" and "\" in the name is a
 * ".", the name is cut there (a "." in the first position too); then ".dbf"
 * is appended. Writes at most strlen(name) + 5 bytes to out. */
void dbftable_file_name(const char *name, char *out);

/* Opens a table for reading only: the file name from the name rule, or the
 * same base with ".DBF" when that cannot be opened. Null when neither opens,
 * when the header or field descriptors cannot be read, or when the fields do
 * not fit the record length the header declares. The caller owns the handle
 * and gives it back with dbftable_close. */
dbftable *dbftable_open(const char *name);

/* Creates (or empties) "<base>.dbf" holding one zero byte, open for reading
 * and writing, with no fields. The new table declares the code page that
 * codepage_from declares (none when it declares none or is null). Null on
 * failure. The caller owns the handle. */
dbftable *dbftable_create(const char *name, const dbftable *codepage_from);

/* Appends a field to a table that has no records yet. Returns its index, or
 * -1 when the width is below 1, a C field is wider than 65535, an N or L
 * field wider than 255, the record would exceed 65535 bytes or the table
 * would exceed 2046 fields; nothing is added then. */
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
/* The field's description; field must be in range. Owned by the table. */
const DbfField *dbftable_field(const dbftable *t, int field);

/* Index of the first field whose name matches: ASCII letters folded to
 * upper case, over at most the first 10 characters of each name (a shorter
 * name must match in full). -1 when none matches. */
int dbftable_field_index(const dbftable *t, const char *name);

/* How many records, from the first on, lie wholly within the file as it is
 * now (at most the record count): those a read can be expected to fetch.
 * 0 when the file cannot be examined. */
int dbftable_records_in_file(const dbftable *t);

/* The stored bytes of a record (record length bytes, deletion flag first),
 * valid until the next read of this table. Null when the record cannot be
 * read; the library has then written its line to standard error. */
const char *dbftable_read_record(dbftable *t, int record);

/* A hint that record will be read soon: starts loading its bytes where the
 * file allows (a table read out of order before). Changes nothing. */
void dbftable_prefetch_record(const dbftable *t, int record);

/* The key text of a field of record, a record this table handed out: its
 * stored bytes up to the first zero byte, with leading and trailing blanks
 * removed. Returns the text's length and stores where it starts in *start
 * (within record; not zero-terminated). */
size_t dbftable_key_text(const dbftable *t, const char *record, int field, const char **start);

/* Takes the memory that appending records to a created table needs, once its
 * fields are complete, so that no append fails for want of memory. Returns
 * 0 when memory runs out. */
int dbftable_reserve_appends(dbftable *t);

/* Writes a whole record (record length bytes) at record number record, which
 * must be the table's record count (append) or an earlier record. Returns 1,
 * or 0 once anything could not be written to the file. */
int dbftable_write_record(dbftable *t, int record, const char *bytes);

/* Writes what is pending (header, last record, record count), closes the file
 * and releases the handle. Returns 1 when every write reached the file, 0
 * otherwise. For a table opened for reading it only releases. */
int dbftable_close(dbftable *t);

/* Closes a created table without writing anything more to its file, so that
 * the file keeps exactly what it holds now (one zero byte before any record).
 * Releases the handle. */
void dbftable_discard(dbftable *t);

/* 1 when the table's file holds less than it held when the table was opened
 * (another process shrank it): records read since may hold zero bytes in
 * place of the ones it lost. */
int dbftable_shrunk(const dbftable *t);

/* Closes a created table and leaves its file holding exactly one zero byte,
 * as before its first record, whatever was written to it. Releases the
 * handle. Returns 0 when the file could not be reset. */
int dbftable_abandon(dbftable *t);

/* 1 when the file that a table created under output_name would replace, or
 * the same name with ".DBF" (whose code page files the output's creation
 * rewrites or removes), exists and is the very file t was opened from (the same
 * file by identity, so hard and symbolic links count, and on a file system
 * that does not tell case apart another case of the name), else 0; -1 when
 * that cannot be told (t's file cannot be examined, or memory ran out). */
int dbftable_is_same_file(const dbftable *t, const char *output_name);

#endif
