/*
 * dbftable.cpp - the join's only door to the DBF library.
 *
 * The library does the file work: it parses the header, fetches and writes
 * whole records, and writes the header and record count of an output table.
 * Everything the join relies on beyond that is settled here, so that it holds
 * on every release of the library:
 *   - field names, type letters, widths and decimals come from the stored
 *     descriptors (16-bit widths for fields other than N and F, when they fit
 *     the record length; the length byte alone otherwise);
 *   - the name rule and the key field lookup are this module's own;
 *   - all I/O goes through the hooks of hookfile.h, which buffer each file,
 *     record any failed write, flush, seek or close and pass on only the
 *     library's lines for unreadable records;
 *   - a created table's file holds one zero byte until its header is
 *     written, whichever release made it;
 *   - a character field wider than 255 keeps its width in the output.
 * Values are never read or written through the library's per-field calls:
 * records travel as whole byte strings and fieldvalue.h gives their fields
 * meaning.
 */
#include "dbftable.h"
#include "fieldvalue.h"
#include "heap.h"
#include "hookfile.h"
#include "os.h"

#include <shapefil.h>

/* The build names the width of SAOffset in the library it links: a header
 * that disagrees (under mingw, one read without the library's 64-bit
 * definition gives 32 bits) would pass the file hooks the wrong types. */
#ifdef TABWELD_SHAPELIB_OFFSET_BITS
static_assert(sizeof(SAOffset) * 8 == TABWELD_SHAPELIB_OFFSET_BITS,
              "SAOffset in shapefil.h as compiled here is not as wide as in the shapelib linked: "
              "compile with the library's definition of SAOffset (its pkg-config Cflags)");
#endif

#include <stdio.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

struct dbftable {
    DBFHandle handle;  /* the library's table */
    DbfField *fields;  /* field descriptions, fields_used of them */
    int fields_used;   /* number of entries in fields */
    int fields_alloc;  /* allocated entries in fields */
    char *pending;     /* an output's last appended record, not yet handed on; null before one */
    int pending_index; /* its record number; -1 when there is none */
    int created;       /* made by dbftable_create: its file is written */
    char ldid[16];     /* "LDID/n", the code page its language driver byte declares */
};

/* ------------------------------------------------------------------------ */
/* Names.                                                                   */

void dbftable_file_name(const char *name, char *out)
{
    size_t n = strlen(name);
    size_t base = n;
    for (size_t i = n; i > 0; i--) {
        char c = name[i - 1];
        if (c == '/' || c == '\\')
            break;
        if (c == '.') {
            base = i - 1;
            break;
        }
    }
    memcpy(out, name, base);
    memcpy(out + base, ".dbf", 5);
}

/* The name handed to the library, which cuts its own extension off again and
 * appends ".dbf" (or ".DBF" when opening fails). It never takes a "." in the
 * first position for an extension, so an empty base goes in as "./.dbf". */
static char *library_name(const char *name)
{
    char *file = (char *)heap_malloc(strlen(name) + 7);
    if (file == NULL)
        return NULL;
    dbftable_file_name(name, file + 2);
    if (file[2] == '.') {
        file[0] = '.';
        file[1] = '/';
        return file;
    }
    memmove(file, file + 2, strlen(file + 2) + 1);
    return file;
}

static int ascii_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int dbftable_field_index(const dbftable *t, const char *name)
{
    size_t n = strnlen(name, 10);
    for (int i = 0; i < t->fields_used; i++) {
        const char *field = t->fields[i].name;
        if (strnlen(field, 10) != n)
            continue;
        size_t k = 0;
        while (k < n && ascii_upper((unsigned char)name[k]) == ascii_upper((unsigned char)field[k]))
            k++;
        if (k == n)
            return i;
    }
    return -1;
}

/* ------------------------------------------------------------------------ */
/* Fields.                                                                  */

static FieldClass class_of(char type, int decimals)
{
    switch (type) {
    case 'N':
    case 'F':
        return decimals > 0 ? FieldDouble : FieldInteger;
    case 'D':
        return FieldInteger;
    case 'L':
        return FieldLogical;
    default:
        return FieldString;
    }
}

static int reserve_fields(dbftable *t, int count)
{
    if (count <= t->fields_alloc)
        return 1;
    int alloc = t->fields_alloc ? t->fields_alloc * 2 : 16;
    while (alloc < count)
        alloc *= 2;
    DbfField *f = (DbfField *)heap_realloc(t->fields, (size_t)alloc * sizeof(DbfField));
    if (f == NULL)
        return 0;
    t->fields = f;
    t->fields_alloc = alloc;
    return 1;
}

/* Reads the field list from the stored descriptors. The library's own field
 * information takes only the length byte as the width of a character field
 * and sorts fields into classes of its own, differently between releases;
 * the descriptor bytes themselves (DBFInfo.pszHeader) say the same on all. */
static int load_fields(dbftable *t)
{
    DBFHandle h = t->handle;
    int n = DBFGetFieldCount(h);
    if (n < 0 || !reserve_fields(t, n > 0 ? n : 1))
        return 0;
    long wide_end = 1, narrow_end = 1;
    for (int i = 0; i < n; i++) {
        const unsigned char *d = (const unsigned char *)h->pszHeader + 32 * (size_t)i;
        DbfField *f = &t->fields[i];
        memcpy(f->name, d, 11);
        f->name[11] = '\0';
        size_t len = strlen(f->name);
        if (len == 11)
            while (len > 0 && f->name[len - 1] == ' ')
                f->name[--len] = '\0';
        f->type = DBFGetNativeFieldType(h, i);
        if (f->type == 'N' || f->type == 'F') {
            f->width = d[16];
            f->decimals = d[17];
            wide_end += d[16];
        } else {
            f->width = d[16] | (d[17] << 8);
            f->decimals = 0;
            wide_end += f->width;
        }
        narrow_end += d[16];
        f->cls = class_of(f->type, f->decimals);
    }
    /* Files that use the decimal byte of a character field for something
     * else would read past the record with 16-bit widths: those get the
     * length byte alone, and a table whose fields fit neither way is refused. */
    int narrow = 0;
    if (wide_end > h->nRecordLength) {
        if (narrow_end > h->nRecordLength)
            return 0;
        narrow = 1;
    }
    int offset = 1;
    for (int i = 0; i < n; i++) {
        DbfField *f = &t->fields[i];
        if (narrow)
            f->width = ((const unsigned char *)h->pszHeader)[32 * (size_t)i + 16];
        f->offset = offset;
        offset += f->width;
    }
    t->fields_used = n;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Tables.                                                                  */

static dbftable *new_table(DBFHandle h)
{
    dbftable *t = (dbftable *)heap_malloc(sizeof(dbftable));
    if (t == NULL)
        return NULL;
    memset(t, 0, sizeof *t);
    t->handle = h;
    t->pending_index = -1;
    return t;
}

static void free_table(dbftable *t)
{
    heap_free(t->fields);
    heap_free(t->pending);
    heap_free(t);
}

dbftable *dbftable_open(const char *name)
{
    char *file = library_name(name);
    if (file == NULL)
        return NULL;
    SAHooks hooks;
    hookfile_setup(&hooks, 0);
    DBFHandle h = DBFOpenLL(file, "rb", &hooks);
    heap_free(file);
    if (h == NULL)
        return NULL;
    dbftable *t = new_table(h);
    if (t == NULL || !load_fields(t)) {
        if (t != NULL)
            free_table(t);
        DBFClose(h);
        return NULL;
    }
    return t;
}

/* 1 when the file at path holds exactly text. */
static int file_holds(const char *path, const char *text)
{
    OsFile f = os_open(path, OS_READ);
    if (f == OS_NO_FILE)
        return 0;
    size_t n = strlen(text);
    char *buf = (char *)heap_malloc(n + 1);
    int same = buf != NULL && os_read_at(f, buf, n + 1, 0) == n && memcmp(buf, text, n) == 0;
    heap_free(buf);
    os_close(f);
    return same;
}

/* Checks the code page files beside a new table. Readers take "<base>.cpg"
 * for the table's code page, or "<base>.CPG" when there is none. The library
 * writes "<base>.cpg" when the table declares its code page by name and
 * removes one left by an earlier table otherwise, without checking that the
 * removal worked; an upper-case one it leaves. So a "<base>.cpg" that does
 * not hold the new table's code page means a stale file stayed, and a stale
 * "<base>.CPG" is removed here when there is no "<base>.cpg". Returns 0 when
 * a stale file is left beside the table. */
static int code_page_files_fit(const char *name, const char *codepage)
{
    size_t n = strlen(name) + 5;
    char *lower = (char *)heap_malloc(n);
    char *upper = (char *)heap_malloc(n);
    int ok = lower != NULL && upper != NULL;
    if (ok) {
        dbftable_file_name(name, lower);
        size_t ext = strlen(lower) - 4;
        memcpy(lower + ext, ".cpg", 5);
        memcpy(upper, lower, ext);
        memcpy(upper + ext, ".CPG", 5);
        OsFileId id;
        int there = os_name_id(lower, &id);
        if (there != 0)
            ok = there > 0 && codepage != NULL && file_holds(lower, codepage);
        else if (os_remove(upper) == OsNotRemoved)
            ok = 0;
    }
    heap_free(lower);
    heap_free(upper);
    return ok;
}

dbftable *dbftable_create(const char *name, const dbftable *codepage_from)
{
    char *file = library_name(name);
    if (file == NULL)
        return NULL;
    const char *codepage = codepage_from != NULL ? DBFGetCodePage(codepage_from->handle) : NULL;
    /* A code page file whose first line is empty declares nothing, and the
     * library then overlooks the language driver byte as well; the byte
     * still declares the code page. */
    char ldid[16];
    if (codepage == NULL && codepage_from != NULL && codepage_from->handle->iLanguageDriver != 0) {
        snprintf(ldid, sizeof ldid, "LDID/%d", codepage_from->handle->iLanguageDriver);
        codepage = ldid;
    }
    SAHooks hooks;
    hookfile_setup(&hooks, 1);
    hookfile_clear_close_failure();
    DBFHandle h = DBFCreateLL(file, codepage, &hooks);
    heap_free(file);
    if (h == NULL)
        return NULL;
    /* The table keeps the plain hooks. Its file holds one zero byte whatever
     * follows; a failed write while creating it (the code page file
     * included) or a stale code page file fails the creation. */
    hookfile_setup(&h->sHooks, 0);
    int settled = hookfile_settle_new(h->fp);
    int created = settled && !hookfile_close_failed() && code_page_files_fit(name, codepage);
    dbftable *t = created ? new_table(h) : NULL;
    if (t != NULL)
        t->created = 1;
    if (t == NULL || !reserve_fields(t, 1)) {
        if (t != NULL)
            free_table(t);
        hookfile_discard(h->fp);
        DBFClose(h);
        return NULL;
    }
    return t;
}

/* The type letter a field of class cls gets when its letter is not kept. */
static char letter_of(FieldClass cls) { return cls == FieldString ? 'C' : cls == FieldLogical ? 'L' : 'N'; }

static int add_field(dbftable *t, const char *name, char letter, FieldClass cls, int width, int decimals);

int dbftable_add_field(dbftable *t, const char *name, FieldClass cls, int width, int decimals)
{
    return add_field(t, name, letter_of(cls), cls, width, decimals);
}

int dbftable_add_typed_field(dbftable *t, const char *name, char type, int width, int decimals)
{
    if (type != 'N' && type != 'F' && type != 'D' && type != 'L')
        type = 'C';
    return add_field(t, name, type, class_of(type, decimals), width, decimals);
}

static int add_field(dbftable *t, const char *name, char letter, FieldClass cls, int width, int decimals)
{
    DBFHandle h = t->handle;
    int limit = cls == FieldString ? DBF_MAX_RECORD_LENGTH : DBF_MAX_NARROW_WIDTH;
    if (width < 1 || width > limit || decimals < 0 || decimals > DBF_MAX_NARROW_WIDTH)
        return -1;
    if (cls != FieldDouble)
        decimals = 0;
    if (t->fields_used >= DBF_MAX_FIELDS || (long)h->nRecordLength + width > DBF_MAX_RECORD_LENGTH)
        return -1;
    if (!reserve_fields(t, t->fields_used + 1))
        return -1;
    DBFFieldType type = cls == FieldString    ? FTString
                        : cls == FieldInteger ? FTInteger
                        : cls == FieldDouble  ? FTDouble
                                              : FTLogical;
    int record_length = h->nRecordLength;
    int narrow_width = width > DBF_MAX_NARROW_WIDTH ? DBF_MAX_NARROW_WIDTH : width;
    int i = letter == letter_of(cls) ? DBFAddField(h, name, type, narrow_width, decimals)
                                     : DBFAddNativeFieldType(h, name, letter, narrow_width, decimals);
    if (i < 0)
        return -1;
    if (width > DBF_MAX_NARROW_WIDTH) {
        /* The library cuts a character field to 255 bytes; the stored width
         * is 16 bits (length byte low, decimal byte high), so it is set here
         * in the descriptor, the field sizes and the record buffer
         * (DBFInfo), the way the library itself lays out a field. */
        char *record = (char *)heap_realloc(h->pszCurrentRecord, (size_t)record_length + width);
        if (record == NULL) {
            DBFDeleteField(h, i);
            return -1;
        }
        h->pszCurrentRecord = record;
        h->nRecordLength = record_length + width;
        h->panFieldSize[i] = width;
        h->pszHeader[32 * i + 16] = (char)(width & 0xff);
        h->pszHeader[32 * i + 17] = (char)(width >> 8);
    }
    DbfField *f = &t->fields[t->fields_used];
    memset(f->name, 0, sizeof f->name);
    strncpy(f->name, name, 10);
    f->type = letter;
    f->cls = cls;
    f->width = width;
    f->decimals = decimals;
    f->offset = record_length;
    t->fields_used++;
    return i;
}

int dbftable_field_count(const dbftable *t) { return t->fields_used; }

const char *dbftable_code_page(const dbftable *t)
{
    const char *codepage = DBFGetCodePage(t->handle);
    if ((codepage == NULL || *codepage == '\0') && t->handle->iLanguageDriver != 0) {
        snprintf(((dbftable *)t)->ldid, sizeof t->ldid, "LDID/%d", t->handle->iLanguageDriver);
        return t->ldid;
    }
    return codepage != NULL && *codepage != '\0' ? codepage : NULL;
}

int dbftable_record_count(const dbftable *t) { return DBFGetRecordCount(t->handle); }

int dbftable_record_length(const dbftable *t) { return t->handle->nRecordLength; }

const DbfField *dbftable_field(const dbftable *t, int field) { return &t->fields[field]; }

int dbftable_records_in_file(const dbftable *t)
{
    long long size;
    const DBFInfo *info = t->handle;
    if (!hookfile_size(info->fp, &size) || info->nRecordLength <= 0 || size < (long long)info->nHeaderLength)
        return 0;
    long long whole = (size - info->nHeaderLength) / info->nRecordLength;
    return whole < info->nRecords ? (int)whole : info->nRecords;
}

const char *dbftable_read_record(dbftable *t, int record)
{
    return DBFReadTuple(t->handle, record);
}

void dbftable_prefetch_record(const dbftable *t, int record)
{
    const DBFInfo *h = t->handle;
    hookfile_prefetch(h->fp, (long long)h->nHeaderLength + (long long)record * h->nRecordLength,
                      (size_t)h->nRecordLength);
}

size_t dbftable_key_text(const dbftable *t, const char *record, int field, const char **start)
{
    const DbfField *f = &t->fields[field];
    return field_text(record + f->offset, f->width, start);
}

/* Appended records. The library blanks its record buffer byte by byte before
 * it copies in each new record, and writes each record only when the next
 * one begins. So an output keeps its last appended record itself and writes
 * the one before through the file's hooks, at the place the library would;
 * the last one goes to the library (hand_on_pending) when anything else is
 * asked of the table, which then writes it, its end mark, the header and the
 * record count as always. */
static int hand_on_pending(dbftable *t)
{
    if (t->pending_index < 0)
        return 1;
    DBFHandle h = t->handle;
    h->nRecords = t->pending_index;
    int ok = DBFWriteTuple(h, t->pending_index, t->pending);
    t->pending_index = -1;
    return ok;
}

int dbftable_reserve_appends(dbftable *t)
{
    if (t->pending == NULL)
        t->pending = (char *)heap_malloc((size_t)t->handle->nRecordLength);
    return t->pending != NULL;
}

int dbftable_write_record(dbftable *t, int record, const char *bytes)
{
    DBFHandle h = t->handle;
    int length = h->nRecordLength;
    if (record != h->nRecords) {
        int ok = hand_on_pending(t) && DBFWriteTuple(h, record, (void *)bytes);
        return ok && !hookfile_failed(h->fp);
    }
    if (!dbftable_reserve_appends(t))
        return 0;
    if (t->pending_index >= 0) {
        long long at = (long long)h->nHeaderLength + (long long)t->pending_index * length;
        if (!hookfile_write_at(h->fp, at, t->pending, (size_t)length))
            return 0;
    }
    memcpy(t->pending, bytes, (size_t)length);
    t->pending_index = record;
    h->nRecords = record + 1;
    return !hookfile_failed(h->fp);
}

int dbftable_close(dbftable *t)
{
    DBFHandle h = t->handle;
    OsFile held = t->created ? hookfile_hold(h->fp) : OS_NO_FILE;
    long long header_length = h->nHeaderLength, record_length = h->nRecordLength;
    hookfile_clear_close_failure();
    int ok = hand_on_pending(t) && !hookfile_failed(h->fp);
    DBFClose(h);
    ok = ok && !hookfile_close_failed();
    if (held != OS_NO_FILE) {
        if (!ok)
            hookfile_trim_table(held, header_length, record_length);
        os_close(held);
    }
    free_table(t);
    return ok;
}

void dbftable_discard(dbftable *t)
{
    hookfile_discard(t->handle->fp);
    DBFClose(t->handle);
    free_table(t);
}

int dbftable_shrunk(const dbftable *t) { return hookfile_shrunk(t->handle->fp); }

int dbftable_abandon(dbftable *t)
{
    int reset = hookfile_reset_new(t->handle->fp);
    DBFClose(t->handle);
    free_table(t);
    return reset;
}

/* 1 when path names the file of identity open_file, 0 when it does not, -1
 * when that cannot be told. */
static int is_open_file(const char *path, const OsFileId *open_file)
{
    OsFileId id;
    int known = os_name_id(path, &id);
    return known <= 0 ? known : os_same_file(&id, open_file);
}

int dbftable_is_same_file(const dbftable *t, const char *output_name)
{
    OsFileId in;
    if (!hookfile_identity(t->handle->fp, &in))
        return -1;
    char *file = (char *)heap_malloc(strlen(output_name) + 5);
    if (file == NULL)
        return -1;
    dbftable_file_name(output_name, file);
    int same = is_open_file(file, &in);
    /* A table opened as "<base>.DBF" shares its code page files with an
     * output "<base>.dbf", which the library rewrites or removes while it
     * creates the output: that output counts as the same file. */
    memcpy(file + strlen(file) - 4, ".DBF", 5);
    if (same == 0)
        same = is_open_file(file, &in);
    heap_free(file);
    return same;
}
