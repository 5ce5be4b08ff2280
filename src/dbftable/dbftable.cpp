/*
 * dbftable.cpp - the join's only door to the DBF library.
 *
 * The library parses the header, fetches and writes whole records, and
 * writes an output's header and record count. What the join relies on beyond
 * that is settled here, the same on every release of the library:
 *   - field names, type letters, widths and decimals come from the stored
 *     descriptors (16-bit widths but for N and F, when they fit the record
 *     length; the length byte alone otherwise);
 *   - all I/O goes through the hooks of hookfile.h;
 *   - a created table's file holds one zero byte until its header is written;
 *   - a character field wider than 255 keeps its width in the output.
 * Records travel as whole byte strings, never through the library's
 * per-field calls; fieldvalue.h gives their fields meaning.
 */
#include "dbftable.h"
#include "fieldvalue.h"
#include "heap.h"
#include "hookfile.h"
#include "os.h"

#include <shapefil.h>

/* The width of SAOffset in the library linked, as the build names it: a
 * header that disagrees would pass the file hooks the wrong types. */
#ifdef TABWELD_SHAPELIB_OFFSET_BITS
static_assert(sizeof(SAOffset) * 8 == TABWELD_SHAPELIB_OFFSET_BITS,
              "SAOffset in shapefil.h as compiled here is not as wide as in the shapelib linked: "
              "compile with the library's definition of SAOffset (its pkg-config Cflags)");
#endif

#include <stdio.h>
#include <stdlib.h>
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
/* The library's own table record (DBFInfo, declared in shapefil.h), for    */
/* what its calls do not offer. These are the only places that read or     */
/* write it; each says what it relies on. Checked against releases 1.5.0,   */
/* 1.6.0, 1.6.1 and the development head after 1.6.1 (a2ad7b3): a new      */
/* release is checked here, and `make check-libs` runs the suite on it.     */

/* The table's file, opened through the hooks of hookfile.h (fp). */
static SAFile lib_file(const DBFInfo *h) { return h->fp; }

/* Bytes of a record, deletion flag included (nRecordLength). */
static int lib_record_length(const DBFInfo *h) { return h->nRecordLength; }

/* Bytes before the first record: header and descriptors (nHeaderLength). */
static int lib_header_length(const DBFInfo *h) { return h->nHeaderLength; }

/* The record count, as DBFGetRecordCount reads it (nRecords). */
static int lib_record_count(const DBFInfo *h) { return h->nRecords; }

/* Sets the record count that the library appends at and writes into the
 * header when it closes the table; it takes a record written at the count
 * for an appended one (nRecords). */
static void lib_set_record_count(DBFInfo *h, int count) { h->nRecords = count; }

/* The 32 stored bytes of field i's descriptor, as read from the file or
 * laid out when the field was added (pszHeader: the descriptors in order). */
static const unsigned char *lib_descriptor(const DBFInfo *h, int i)
{
    return (const unsigned char *)h->pszHeader + 32 * (size_t)i;
}

/* The header's language driver byte, 0 for none (iLanguageDriver). */
static int lib_language_driver(const DBFInfo *h) { return h->iLanguageDriver; }

/* The hooks the table's later file work goes through: the library's copy
 * of those it was opened or created with (sHooks). */
static SAHooks *lib_hooks(DBFInfo *h) { return &h->sHooks; }

/* Widens field i, just added as the last field, 255 bytes wide at
 * record_length, to width bytes (a character field): its size
 * (panFieldSize), the record length, the record buffer the library fills
 * (pszCurrentRecord) and the descriptor's 16-bit width, length byte low and
 * decimal byte high, which the library writes into the header as it stands.
 * 0 when memory runs out; the field is then as the library added it. */
static int lib_widen_last_field(DBFInfo *h, int i, int record_length, int width)
{
    char *record = (char *)heap_realloc(h->pszCurrentRecord, (size_t)record_length + width);
    if (record == NULL)
        return 0;
    h->pszCurrentRecord = record;
    h->nRecordLength = record_length + width;
    h->panFieldSize[i] = width;
    h->pszHeader[32 * i + 16] = (char)(width & 0xff);
    h->pszHeader[32 * i + 17] = (char)(width >> 8);
    return 1;
}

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
 * appends ".dbf" (or ".DBF"), but never takes a "." in the first position for
 * one: an empty base goes in as "./.dbf". */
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

/* Reads the field list from the stored descriptors, which say the same on
 * every release; the library's own field information takes the length byte
 * alone as a character field's width and sorts fields into classes that
 * differ between releases. */
static int load_fields(dbftable *t)
{
    DBFHandle h = t->handle;
    int n = DBFGetFieldCount(h);
    if (n < 0)
        return 0;
    if (!reserve_fields(t, n > 0 ? n : 1))
        return -1;
    long wide_end = 1, narrow_end = 1;
    for (int i = 0; i < n; i++) {
        const unsigned char *d = lib_descriptor(h, i);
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
    /* A file that uses a character field's decimal byte for something else
     * would read past the record with 16-bit widths: it gets the length byte
     * alone, and a table whose fields fit neither way is refused. */
    int narrow = 0;
    if (wide_end > lib_record_length(h)) {
        if (narrow_end > lib_record_length(h))
            return 0;
        narrow = 1;
    }
    int offset = 1;
    for (int i = 0; i < n; i++) {
        DbfField *f = &t->fields[i];
        if (narrow)
            f->width = lib_descriptor(h, i)[16];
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

/* Whether the last dbftable_open that failed ran out of memory. */
static int open_short_of_memory = 0;

int dbftable_open_short_of_memory(void) { return open_short_of_memory; }

dbftable *dbftable_open(const char *name)
{
    open_short_of_memory = 1;
    char *file = library_name(name);
    if (file == NULL)
        return NULL;
    open_short_of_memory = 0;
    SAHooks hooks;
    hookfile_setup(&hooks, 0);
    DBFHandle h = DBFOpenLL(file, "rb", &hooks);
    heap_free(file);
    if (h == NULL)
        return NULL;
    dbftable *t = new_table(h);
    int loaded = t != NULL ? load_fields(t) : -1;
    if (loaded <= 0) {
        open_short_of_memory = loaded < 0;
        if (t != NULL)
            free_table(t);
        DBFClose(h);
        return NULL;
    }
    if (lib_language_driver(h) != 0)
        snprintf(t->ldid, sizeof t->ldid, "LDID/%d", lib_language_driver(h));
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

/* Whether the library writes codepage into a code page file: a name, not a
 * language driver number ("LDID/87"), which goes into the header. */
static int code_page_in_file(const char *codepage)
{
    return codepage != NULL && !(strncmp(codepage, "LDID/", 5) == 0 && atoi(codepage + 5) <= 255);
}

/* Readers take "<base>.cpg" for the code page, else "<base>.CPG"; a new
 * table leaves the one of them its code page needs, "<base>.cpg", and no
 * other. Before anything is created, the code page files there are removed:
 * a "<base>.CPG" that is a file of its own (where letter case counts), and a
 * "<base>.cpg", which the library would rewrite or leave as it was; an
 * output file there must open for writing first, so that a run that cannot
 * write it leaves its code page files alone. 0 when one of them stays, or
 * the output cannot be written: nothing has been created then. */
static int clear_code_page_files(const char *file, const char *lower, const char *upper)
{
    OsFileId id, lower_id, upper_id;
    int there = os_name_id(file, &id);
    if (there < 0)
        return 0;
    if (there > 0) {
        OsFile f = os_open(file, OS_WRITE);
        if (f == OS_NO_FILE)
            return 0;
        os_close(f);
    }
    int lower_there = os_name_id(lower, &lower_id);
    int upper_there = os_name_id(upper, &upper_id);
    if (lower_there < 0 || upper_there < 0)
        return 0;
    if (upper_there > 0 && !(lower_there > 0 && os_same_file(&lower_id, &upper_id)) &&
        os_remove(upper) == OsNotRemoved)
        return 0;
    return lower_there == 0 || os_remove(lower) != OsNotRemoved;
}

/* 1 when the code page files beside a new table are as they must be: a
 * "<base>.cpg" holding the code page if it is kept in one, and no other. */
static int code_page_files_fit(const char *lower, const char *upper, const char *codepage)
{
    OsFileId lower_id, upper_id;
    int lower_there = os_name_id(lower, &lower_id);
    int upper_there = os_name_id(upper, &upper_id);
    if (lower_there < 0 || upper_there < 0)
        return 0;
    if (upper_there > 0 && !(lower_there > 0 && os_same_file(&lower_id, &upper_id)))
        return 0;
    return code_page_in_file(codepage) ? lower_there > 0 && file_holds(lower, codepage) : lower_there == 0;
}

/* The creation itself, its code page files named lower and upper. */
static dbftable *create_table(const char *file, const char *lower, const char *upper, const char *codepage)
{
    if (!clear_code_page_files(file, lower, upper))
        return NULL;
    SAHooks hooks;
    hookfile_setup(&hooks, 1);
    hookfile_clear_close_failure();
    DBFHandle h = DBFCreateLL(file, codepage, &hooks);
    if (h == NULL)
        return NULL;
    /* The table keeps the plain hooks, and its file one zero byte; a failed
     * write while creating it (the code page file included) or a code page
     * file that is not as it must be fails the creation, and a code page
     * file written for it goes (a full disk leaves it empty). */
    hookfile_setup(lib_hooks(h), 0);
    int settled = hookfile_settle_new(lib_file(h));
    int created = settled && !hookfile_close_failed() && code_page_files_fit(lower, upper, codepage);
    dbftable *t = created ? new_table(h) : NULL;
    if (t != NULL)
        t->created = 1;
    if (t == NULL || !reserve_fields(t, 1)) {
        if (t != NULL)
            free_table(t);
        hookfile_discard(lib_file(h));
        DBFClose(h);
        if (code_page_in_file(codepage))
            os_remove(lower);
        return NULL;
    }
    return t;
}

dbftable *dbftable_create(const char *name, const dbftable *codepage_from)
{
    const char *codepage = codepage_from != NULL ? dbftable_code_page(codepage_from) : NULL;
    char *file = library_name(name);
    size_t n = strlen(name) + 5;
    char *lower = (char *)heap_malloc(n);
    char *upper = (char *)heap_malloc(n);
    dbftable *t = NULL;
    if (file != NULL && lower != NULL && upper != NULL) {
        dbftable_file_name(name, lower);
        size_t ext = strlen(lower) - 4;
        memcpy(lower + ext, ".cpg", 5);
        memcpy(upper, lower, ext);
        memcpy(upper + ext, ".CPG", 5);
        t = create_table(file, lower, upper, codepage);
    }
    heap_free(file);
    heap_free(lower);
    heap_free(upper);
    return t;
}

/* Appends a field of type letter type and class cls (decimals already 0
 * unless they count): at most 65535 bytes wide for a text field, which the
 * library cuts to 255 and which is widened after it, 255 otherwise. The
 * field's index, or -1 with nothing added. */
static int add_native_field(dbftable *t, const char *name, char type, FieldClass cls, int width, int decimals)
{
    DBFHandle h = t->handle;
    int limit = cls == FieldString ? DBF_MAX_RECORD_LENGTH : DBF_MAX_NARROW_WIDTH;
    int record_length = lib_record_length(h);
    if (width < 1 || width > limit || t->fields_used >= DBF_MAX_FIELDS ||
        (long)record_length + width > DBF_MAX_RECORD_LENGTH || !reserve_fields(t, t->fields_used + 1))
        return -1;
    int i = DBFAddNativeFieldType(h, name, type, width > DBF_MAX_NARROW_WIDTH ? DBF_MAX_NARROW_WIDTH : width,
                                  decimals);
    if (i < 0)
        return -1;
    if (width > DBF_MAX_NARROW_WIDTH && !lib_widen_last_field(h, i, record_length, width)) {
        DBFDeleteField(h, i);
        return -1;
    }
    DbfField *f = &t->fields[t->fields_used];
    memset(f->name, 0, sizeof f->name);
    strncpy(f->name, name, 10);
    f->type = type;
    f->cls = cls;
    f->width = width;
    f->decimals = decimals;
    f->offset = record_length;
    t->fields_used++;
    return i;
}

int dbftable_add_field(dbftable *t, const char *name, FieldClass cls, int width, int decimals)
{
    if (decimals < 0 || decimals > DBF_MAX_NARROW_WIDTH)
        return -1;
    char type = cls == FieldString ? 'C' : cls == FieldLogical ? 'L' : 'N';
    return add_native_field(t, name, type, cls, width, cls == FieldDouble ? decimals : 0);
}

int dbftable_add_typed_field(dbftable *t, const char *name, char type, int width, int decimals)
{
    if (decimals < 0 || decimals > DBF_MAX_NARROW_WIDTH)
        return -1;
    if (type != 'N' && type != 'F' && type != 'D' && type != 'L')
        type = 'C';
    FieldClass cls = class_of(type, decimals);
    return add_native_field(t, name, type, cls, width, cls == FieldDouble ? decimals : 0);
}

int dbftable_field_count(const dbftable *t) { return t->fields_used; }

/* The library overlooks the language driver byte when a code page file with
 * an empty first line is there; the byte still declares the code page. */
const char *dbftable_code_page(const dbftable *t)
{
    const char *codepage = DBFGetCodePage(t->handle);
    return codepage != NULL ? codepage : t->ldid[0] != '\0' ? t->ldid : NULL;
}

int dbftable_record_count(const dbftable *t) { return DBFGetRecordCount(t->handle); }

int dbftable_record_length(const dbftable *t) { return lib_record_length(t->handle); }

const DbfField *dbftable_field(const dbftable *t, int field) { return &t->fields[field]; }

int dbftable_records_in_file(const dbftable *t)
{
    long long size;
    const DBFInfo *h = t->handle;
    long long header_length = lib_header_length(h), record_length = lib_record_length(h);
    if (!hookfile_size(lib_file(h), &size) || record_length <= 0 || size < header_length)
        return 0;
    long long whole = (size - header_length) / record_length;
    return whole < lib_record_count(h) ? (int)whole : lib_record_count(h);
}

const char *dbftable_read_record(dbftable *t, int record)
{
    return DBFReadTuple(t->handle, record);
}

void dbftable_prefetch_record(const dbftable *t, int record)
{
    const DBFInfo *h = t->handle;
    hookfile_prefetch(lib_file(h), (long long)lib_header_length(h) + (long long)record * lib_record_length(h),
                      (size_t)lib_record_length(h));
}

void dbftable_records(dbftable *t, int map, DbfRecords *r)
{
    const DBFInfo *h = t->handle;
    SAFile file = lib_file(h);
    r->file = hookfile_os_file(file);
    r->header_length = lib_header_length(h);
    r->record_length = (size_t)lib_record_length(h);
    r->mapped = NULL;
    r->mapped_records = 0;
    size_t length = 0;
    const char *bytes = map ? hookfile_map(file, &length) : NULL;
    if (bytes == NULL || r->record_length == 0 || length < (unsigned long long)r->header_length)
        return;
    unsigned long long whole = (length - (size_t)r->header_length) / r->record_length;
    r->mapped = bytes + r->header_length;
    r->mapped_records = whole < (unsigned long long)lib_record_count(h) ? (int)whole : lib_record_count(h);
}

int dbftable_map_faulted(const dbftable *t) { return hookfile_map_faulted(lib_file(t->handle)); }

size_t dbftable_key_text(const dbftable *t, const char *record, int field, const char **start)
{
    const DbfField *f = &t->fields[field];
    return field_text(record + f->offset, f->width, start);
}

/* Appended records. The library blanks its record buffer byte by byte before
 * each new record and writes a record only when the next one begins. So an
 * output keeps its last appended record itself and writes the one before
 * through the file's hooks, where the library would; the last one goes to the
 * library when anything else is asked of the table, and the library writes
 * it, the end mark, the header and the record count as always. */
static int hand_on_pending(dbftable *t)
{
    if (t->pending_index < 0)
        return 1;
    DBFHandle h = t->handle;
    lib_set_record_count(h, t->pending_index);
    int ok = DBFWriteTuple(h, t->pending_index, t->pending);
    t->pending_index = -1;
    return ok;
}

int dbftable_reserve_appends(dbftable *t)
{
    if (t->pending == NULL)
        t->pending = (char *)heap_malloc((size_t)lib_record_length(t->handle));
    return t->pending != NULL;
}

int dbftable_write_record(dbftable *t, int record, const char *bytes)
{
    DBFHandle h = t->handle;
    int length = lib_record_length(h);
    if (record != lib_record_count(h)) {
        int ok = hand_on_pending(t) && DBFWriteTuple(h, record, (void *)bytes);
        return ok && !hookfile_failed(lib_file(h));
    }
    if (!dbftable_reserve_appends(t))
        return 0;
    if (t->pending_index >= 0) {
        long long at = (long long)lib_header_length(h) + (long long)t->pending_index * length;
        if (!hookfile_write_at(lib_file(h), at, t->pending, (size_t)length))
            return 0;
    }
    memcpy(t->pending, bytes, (size_t)length);
    t->pending_index = record;
    lib_set_record_count(h, record + 1);
    return !hookfile_failed(lib_file(h));
}

int dbftable_write_records(dbftable *t, int first, const char *bytes, int count)
{
    if (count <= 0)
        return !hookfile_failed(lib_file(t->handle));
    DBFHandle h = t->handle;
    size_t length = (size_t)lib_record_length(h);
    if (first != lib_record_count(h) || count == 1 || !dbftable_reserve_appends(t)) {
        int ok = 1;
        for (int i = 0; ok && i < count; i++)
            ok = dbftable_write_record(t, first + i, bytes + (size_t)i * length);
        return ok;
    }
    SAFile file = lib_file(h);
    if (t->pending_index >= 0) {
        long long at = (long long)lib_header_length(h) + (long long)t->pending_index * (long long)length;
        if (!hookfile_write_at(file, at, t->pending, length))
            return 0;
    }
    /* Every record but the last goes out at once; the last is kept, as an
     * appended record is. */
    long long at = (long long)lib_header_length(h) + (long long)first * (long long)length;
    int ok = hookfile_write_direct(file, at, bytes, (size_t)(count - 1) * length);
    memcpy(t->pending, bytes + (size_t)(count - 1) * length, length);
    t->pending_index = first + count - 1;
    lib_set_record_count(h, first + count);
    return ok;
}

void dbftable_appended_records(dbftable *t, int first, int count, const char *last)
{
    if (count <= 0 || !dbftable_reserve_appends(t))
        return;
    memcpy(t->pending, last, (size_t)lib_record_length(t->handle));
    t->pending_index = first + count - 1;
    lib_set_record_count(t->handle, first + count);
}

int dbftable_cut_beyond_count(dbftable *t)
{
    const DBFInfo *h = t->handle;
    return hookfile_cut(lib_file(h),
                        (long long)lib_header_length(h) + (long long)lib_record_count(h) * lib_record_length(h));
}

int dbftable_close(dbftable *t) { return dbftable_close_at_most(t, 0x7fffffff, NULL); }

int dbftable_close_at_most(dbftable *t, int limit, int *kept)
{
    DBFHandle h = t->handle;
    OsFile held = t->created ? hookfile_hold(lib_file(h)) : OS_NO_FILE;
    long long header_length = lib_header_length(h), record_length = lib_record_length(h);
    hookfile_clear_close_failure();
    int ok = hand_on_pending(t) && !hookfile_failed(lib_file(h));
    long long records = lib_record_count(h);
    DBFClose(h);
    ok = ok && !hookfile_close_failed();
    if (held != OS_NO_FILE) {
        if (!ok || records > limit) {
            records = hookfile_trim_table(held, header_length, record_length, limit);
            if (records < 0) {
                ok = 0;
                records = 0;
            }
        }
        os_close(held);
    }
    if (kept != NULL)
        *kept = (int)records;
    free_table(t);
    return ok;
}

void dbftable_discard(dbftable *t)
{
    hookfile_discard(lib_file(t->handle));
    DBFClose(t->handle);
    free_table(t);
}

int dbftable_shrunk(const dbftable *t) { return hookfile_shrunk(lib_file(t->handle)); }

int dbftable_abandon(dbftable *t)
{
    int reset = hookfile_reset_new(lib_file(t->handle));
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
    if (!hookfile_identity(lib_file(t->handle), &in))
        return -1;
    char *file = (char *)heap_malloc(strlen(output_name) + 5);
    if (file == NULL)
        return -1;
    dbftable_file_name(output_name, file);
    int same = is_open_file(file, &in);
    /* A table opened as "<base>.DBF" shares its code page files with an
     * output "<base>.dbf", whose creation rewrites or removes them: that
     * output counts as the same file. */
    memcpy(file + strlen(file) - 4, ".DBF", 5);
    if (same == 0)
        same = is_open_file(file, &in);
    heap_free(file);
    return same;
}

int dbftable_is_file(const dbftable *t, const char *path)
{
    OsFileId in;
    if (!hookfile_identity(lib_file(t->handle), &in))
        return -1;
    return is_open_file(path, &in);
}
