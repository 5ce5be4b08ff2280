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
 *   - all I/O goes through hooks of our own, which record any failed write,
 *     flush, seek or close of a file and pass on only the library's lines for
 *     unreadable records;
 *   - a character field wider than 255 keeps its width in the output.
 * Values are never read or written through the library's per-field calls:
 * records travel as whole byte strings and fieldvalue.h gives their fields
 * meaning.
 */
#include "dbftable.h"
#include "fieldvalue.h"

#include <shapefil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

struct dbftable {
    DBFHandle handle;  /* the library's table */
    DbfField *fields;  /* field descriptions, fields_used of them */
    int fields_used;   /* number of entries in fields */
    int fields_alloc;  /* allocated entries in fields */
    char *text;        /* key text buffer, text_size bytes */
    size_t text_size;  /* longest field width + 1 */
    int writable;      /* 1 for a created table */
};

/* ------------------------------------------------------------------------ */
/* I/O hooks.                                                               */

/* One open file as the hooks see it. */
typedef struct {
    FILE *fp;    /* the stdio stream */
    int failed;  /* a write, flush or seek has failed */
    int discard; /* writes are dropped: the file keeps what it holds */
} HookFile;

/* Set by the close hook when a file could not be written in full; read by
 * dbftable_close right after the library has closed the file. */
static int hook_close_failed;

#ifdef TABWELD_SAHOOKS_USERDATA
static SAFile hook_open(const char *filename, const char *access, void *)
#else
static SAFile hook_open(const char *filename, const char *access)
#endif
{
    FILE *fp = fopen(filename, access);
    if (fp == NULL)
        return NULL;
    HookFile *f = (HookFile *)malloc(sizeof(HookFile));
    if (f == NULL) {
        fclose(fp);
        return NULL;
    }
    f->fp = fp;
    f->failed = 0;
    f->discard = 0;
    return (SAFile)f;
}

static SAOffset hook_read(void *p, SAOffset size, SAOffset nmemb, SAFile file)
{
    return fread(p, size, nmemb, ((HookFile *)file)->fp);
}

static SAOffset hook_write(void *p, SAOffset size, SAOffset nmemb, SAFile file)
{
    HookFile *f = (HookFile *)file;
    if (f->discard)
        return nmemb;
    SAOffset n = fwrite(p, size, nmemb, f->fp);
    if (n != nmemb)
        f->failed = 1;
    return n;
}

static SAOffset hook_seek(SAFile file, SAOffset offset, int whence)
{
    HookFile *f = (HookFile *)file;
    /* A seek flushes what stdio holds for the file, so a failed seek can be a
     * failed write. */
    if (fseek(f->fp, (long)offset, whence) != 0) {
        f->failed = 1;
        return (SAOffset)-1;
    }
    return 0;
}

static SAOffset hook_tell(SAFile file) { return (SAOffset)ftell(((HookFile *)file)->fp); }

static int hook_flush(SAFile file)
{
    HookFile *f = (HookFile *)file;
    int r = fflush(f->fp);
    if (r != 0)
        f->failed = 1;
    return r;
}

static int hook_close(SAFile file)
{
    HookFile *f = (HookFile *)file;
    int r = fclose(f->fp);
    if (r != 0 || f->failed)
        hook_close_failed = 1;
    free(f);
    return r;
}

#ifdef TABWELD_SAHOOKS_USERDATA
static int hook_remove(const char *filename, void *)
#else
static int hook_remove(const char *filename)
#endif
{
    return remove(filename);
}

/* The library reports refused fields and failed record writes in its own
 * words; the tool reports those itself. Only the lines for a record that
 * cannot be read reach standard error. */
static void hook_error(const char *message)
{
    if (strncmp(message, "fseek(", 6) != 0 && strncmp(message, "fread(", 6) != 0)
        return;
    size_t n = strlen(message);
    while (n > 0 && message[n - 1] == '\n')
        n--;
    fprintf(stderr, "%.*s\n", (int)n, message);
}

static double hook_atof(const char *s) { return atof(s); }

static void setup_hooks(SAHooks *h)
{
    SASetupDefaultHooks(h);
    h->FOpen = hook_open;
    h->FRead = hook_read;
    h->FWrite = hook_write;
    h->FSeek = hook_seek;
    h->FTell = hook_tell;
    h->FFlush = hook_flush;
    h->FClose = hook_close;
    h->Remove = hook_remove;
    h->Error = hook_error;
    h->Atof = hook_atof;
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
 * appends ".dbf" (or ".DBF" when opening fails). It never takes a "." in the
 * first position for an extension, so an empty base goes in as "./.dbf". */
static char *library_name(const char *name)
{
    char *file = (char *)malloc(strlen(name) + 7);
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
    DbfField *f = (DbfField *)realloc(t->fields, (size_t)alloc * sizeof(DbfField));
    if (f == NULL)
        return 0;
    t->fields = f;
    t->fields_alloc = alloc;
    return 1;
}

static int reserve_text(dbftable *t, int width)
{
    if ((size_t)width + 1 <= t->text_size)
        return 1;
    char *text = (char *)realloc(t->text, (size_t)width + 1);
    if (text == NULL)
        return 0;
    t->text = text;
    t->text_size = (size_t)width + 1;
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
        if (!reserve_text(t, f->width))
            return 0;
    }
    t->fields_used = n;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Tables.                                                                  */

static dbftable *new_table(DBFHandle h, int writable)
{
    dbftable *t = (dbftable *)calloc(1, sizeof(dbftable));
    if (t == NULL)
        return NULL;
    t->handle = h;
    t->writable = writable;
    if (!reserve_text(t, 0)) {
        free(t);
        return NULL;
    }
    return t;
}

static void free_table(dbftable *t)
{
    free(t->fields);
    free(t->text);
    free(t);
}

dbftable *dbftable_open(const char *name)
{
    char *file = library_name(name);
    if (file == NULL)
        return NULL;
    SAHooks hooks;
    setup_hooks(&hooks);
    DBFHandle h = DBFOpenLL(file, "rb", &hooks);
    free(file);
    if (h == NULL)
        return NULL;
    dbftable *t = new_table(h, 0);
    if (t == NULL || !load_fields(t)) {
        if (t != NULL)
            free_table(t);
        DBFClose(h);
        return NULL;
    }
    return t;
}

dbftable *dbftable_create(const char *name, const dbftable *codepage_from)
{
    char *file = library_name(name);
    if (file == NULL)
        return NULL;
    const char *codepage = codepage_from != NULL ? DBFGetCodePage(codepage_from->handle) : NULL;
    SAHooks hooks;
    setup_hooks(&hooks);
    DBFHandle h = DBFCreateLL(file, codepage, &hooks);
    free(file);
    if (h == NULL)
        return NULL;
    dbftable *t = new_table(h, 1);
    if (t == NULL || !reserve_fields(t, 1)) {
        if (t != NULL)
            free_table(t);
        ((HookFile *)h->fp)->discard = 1;
        DBFClose(h);
        return NULL;
    }
    return t;
}

int dbftable_add_field(dbftable *t, const char *name, FieldClass cls, int width, int decimals)
{
    DBFHandle h = t->handle;
    int limit = cls == FieldString ? 65535 : 255;
    if (width < 1 || width > limit || decimals < 0 || decimals > 255)
        return -1;
    if (cls != FieldDouble)
        decimals = 0;
    if (t->fields_used >= 2046 || (long)h->nRecordLength + width > 65535)
        return -1;
    if (!reserve_fields(t, t->fields_used + 1))
        return -1;
    DBFFieldType type = cls == FieldString    ? FTString
                        : cls == FieldInteger ? FTInteger
                        : cls == FieldDouble  ? FTDouble
                                              : FTLogical;
    int record_length = h->nRecordLength;
    int i = DBFAddField(h, name, type, width > 255 ? 255 : width, decimals);
    if (i < 0)
        return -1;
    if (width > 255) {
        /* The library cuts a character field to 255 bytes; the stored width
         * is 16 bits (length byte low, decimal byte high), so it is set here
         * in the descriptor, the field sizes and the record buffer
         * (DBFInfo), the way the library itself lays out a field. */
        char *record = (char *)realloc(h->pszCurrentRecord, (size_t)record_length + width);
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
    f->type = cls == FieldString ? 'C' : cls == FieldLogical ? 'L' : 'N';
    f->cls = cls;
    f->width = width;
    f->decimals = decimals;
    f->offset = record_length;
    t->fields_used++;
    return i;
}

int dbftable_field_count(const dbftable *t) { return t->fields_used; }

int dbftable_record_count(const dbftable *t) { return DBFGetRecordCount(t->handle); }

int dbftable_record_length(const dbftable *t) { return t->handle->nRecordLength; }

const DbfField *dbftable_field(const dbftable *t, int field) { return &t->fields[field]; }

const char *dbftable_read_record(dbftable *t, int record)
{
    return DBFReadTuple(t->handle, record);
}

const char *dbftable_read_string(dbftable *t, int record, int field)
{
    const char *r = DBFReadTuple(t->handle, record);
    if (r == NULL)
        return NULL;
    const DbfField *f = &t->fields[field];
    const char *start;
    size_t len = field_text(r + f->offset, f->width, &start);
    memcpy(t->text, start, len);
    t->text[len] = '\0';
    return t->text;
}

int dbftable_write_record(dbftable *t, int record, const char *bytes)
{
    int ok = DBFWriteTuple(t->handle, record, (void *)bytes);
    return ok && !((HookFile *)t->handle->fp)->failed;
}

int dbftable_close(dbftable *t)
{
    hook_close_failed = 0;
    DBFClose(t->handle);
    int ok = !hook_close_failed;
    free_table(t);
    return ok;
}

void dbftable_discard(dbftable *t)
{
    ((HookFile *)t->handle->fp)->discard = 1;
    DBFClose(t->handle);
    free_table(t);
}

int dbftable_is_same_file(const dbftable *t, const char *output_name)
{
    char *file = (char *)malloc(strlen(output_name) + 5);
    if (file == NULL)
        return 0;
    dbftable_file_name(output_name, file);
    struct stat out, in;
    int same = stat(file, &out) == 0 &&
               fstat(fileno(((HookFile *)t->handle->fp)->fp), &in) == 0 &&
               out.st_dev == in.st_dev && out.st_ino == in.st_ino;
    free(file);
    return same;
}
