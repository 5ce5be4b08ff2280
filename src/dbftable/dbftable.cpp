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
 *   - all I/O goes through hooks of our own, which buffer each file so that
 *     the library's seek before every record costs no system call, record
 *     any failed write, flush, seek or close of a file and pass on only the
 *     library's lines for unreadable records;
 *   - a character field wider than 255 keeps its width in the output.
 * Values are never read or written through the library's per-field calls:
 * records travel as whole byte strings and fieldvalue.h gives their fields
 * meaning.
 */
#include "dbftable.h"
#include "fieldvalue.h"

#include <shapefil.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct dbftable {
    DBFHandle handle;  /* the library's table */
    DbfField *fields;  /* field descriptions, fields_used of them */
    int fields_used;   /* number of entries in fields */
    int fields_alloc;  /* allocated entries in fields */
    char *text;        /* key text buffer, text_size bytes */
    size_t text_size;  /* longest field width + 1 */
};

/* ------------------------------------------------------------------------ */
/* I/O hooks.                                                               */

/* One open file as the hooks see it: a plain descriptor and one buffer.
 *
 * The library seeks before every record it reads or writes, nearly always
 * to where the file already is (and, writing, one byte back over the end
 * mark it put after the previous record). stdio drops its buffer on every
 * seek, which costs a system call or two per record; this buffer survives
 * such seeks:
 *   - reading, it holds file bytes from buf_start on. A read that goes on
 *     where the buffer ends (records in order) refills it in one large
 *     block; any other read (a record elsewhere, as the join's lookups are)
 *     fetches only the bytes asked for.
 *   - writing, it holds bytes not yet in the file, from buf_start on. A seek
 *     into them or to their end only moves the position; they go to the file
 *     when the buffer is full, on a seek elsewhere, on a flush, before a read
 *     and on close.
 * Every failed write, flush, seek or close is recorded in failed, since a
 * buffered write only fails later, when its bytes reach the file. */
enum { HOOK_BUFFER = 1 << 16 };

typedef enum { BufferEmpty, BufferRead, BufferWrite } BufferMode;

typedef struct {
    int fd;              /* the open file */
    int failed;          /* a write, flush, seek or close has failed */
    int discard;         /* writes are dropped: the file keeps what it holds */
    BufferMode mode;     /* what buf holds */
    long long pos;       /* the file position as the library sees it */
    long long buf_start; /* file offset of buf[0] */
    size_t buf_len;      /* bytes read into buf, or pending in it */
    char buf[HOOK_BUFFER];
} HookFile;

/* Set by the close hook when a file could not be written in full; read by
 * dbftable_close right after the library has closed the file. */
static int hook_close_failed;

/* Writes n bytes at offset; 0 when not all of them reach the file. */
static int write_at(int fd, const char *p, size_t n, long long offset)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= (size_t)w;
        offset += w;
    }
    return 1;
}

/* Reads up to n bytes at offset; returns how many it got (fewer at the end
 * of the file or on an error). */
static size_t read_at(int fd, char *p, size_t n, long long offset)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, (off_t)(offset + (long long)got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

/* Writes the pending bytes (dropping them for a discarded file) and empties
 * the buffer. Returns 0, or -1 when they could not all be written. */
static int flush_pending(HookFile *f)
{
    int r = 0;
    if (f->mode == BufferWrite && f->buf_len > 0 && !f->discard &&
        !write_at(f->fd, f->buf, f->buf_len, f->buf_start)) {
        f->failed = 1;
        r = -1;
    }
    if (f->mode == BufferWrite) {
        f->mode = BufferEmpty;
        f->buf_len = 0;
    }
    return r;
}

/* The hook signatures differ between releases of the library: later ones
 * pass open and remove a user-data pointer, and write a const buffer. The
 * hooks that differ are templates, which take the form the installed header
 * declares when they are assigned to the hooks record. */
template <typename... UserData>
static SAFile hook_open(const char *filename, const char *access, UserData...)
{
    int update = strchr(access, '+') != NULL;
    int flags;
    switch (access[0]) {
    case 'r':
        flags = update ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return NULL;
    }
    /* The buffer is mapped on its own rather than taken from the heap: the
     * heap merges every small block freed before it when a block this large
     * goes back, which costs as much as the whole join's teardown. */
    HookFile *f = (HookFile *)mmap(NULL, sizeof(HookFile), PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (f == MAP_FAILED)
        return NULL;
    f->fd = open(filename, flags | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        munmap(f, sizeof(HookFile));
        return NULL;
    }
    f->failed = 0;
    f->discard = 0;
    f->mode = BufferEmpty;
    f->pos = 0;
    f->buf_start = 0;
    f->buf_len = 0;
    return (SAFile)f;
}

static SAOffset hook_read(void *p, SAOffset size, SAOffset nmemb, SAFile file)
{
    HookFile *f = (HookFile *)file;
    if (size == 0 || nmemb == 0 || nmemb > (SAOffset)-1 / size)
        return 0;
    size_t want = (size_t)(size * nmemb), got = 0;
    char *out = (char *)p;
    flush_pending(f);
    while (got < want) {
        if (f->mode == BufferRead && f->pos >= f->buf_start &&
            f->pos < f->buf_start + (long long)f->buf_len) {
            size_t from = (size_t)(f->pos - f->buf_start);
            size_t n = f->buf_len - from < want - got ? f->buf_len - from : want - got;
            memcpy(out + got, f->buf + from, n);
            got += n;
            f->pos += (long long)n;
            continue;
        }
        size_t rest = want - got;
        if (rest >= HOOK_BUFFER) {
            size_t n = read_at(f->fd, out + got, rest, f->pos);
            got += n;
            f->pos += (long long)n;
            break;
        }
        int in_order = f->mode == BufferRead && f->pos == f->buf_start + (long long)f->buf_len;
        f->mode = BufferRead;
        f->buf_start = f->pos;
        f->buf_len = read_at(f->fd, f->buf, in_order ? (size_t)HOOK_BUFFER : rest, f->pos);
        if (f->buf_len == 0)
            break;
    }
    return (SAOffset)(got / size);
}

template <typename Buffer>
static SAOffset hook_write(Buffer p, SAOffset size, SAOffset nmemb, SAFile file)
{
    HookFile *f = (HookFile *)file;
    if (f->discard)
        return nmemb;
    if (size == 0 || nmemb == 0 || nmemb > (SAOffset)-1 / size)
        return 0;
    size_t n = (size_t)(size * nmemb);
    if (f->mode == BufferRead) {
        f->mode = BufferEmpty;
        f->buf_len = 0;
    }
    if (f->mode == BufferWrite &&
        (f->pos < f->buf_start || f->pos > f->buf_start + (long long)f->buf_len ||
         (size_t)(f->pos - f->buf_start) + n > HOOK_BUFFER))
        flush_pending(f);
    if (f->mode != BufferWrite) {
        if (n >= HOOK_BUFFER) {
            if (!write_at(f->fd, (const char *)p, n, f->pos)) {
                f->failed = 1;
                return 0;
            }
            f->pos += (long long)n;
            return nmemb;
        }
        f->mode = BufferWrite;
        f->buf_start = f->pos;
        f->buf_len = 0;
    }
    size_t at = (size_t)(f->pos - f->buf_start);
    memcpy(f->buf + at, p, n);
    f->pos += (long long)n;
    if (at + n > f->buf_len)
        f->buf_len = at + n;
    return nmemb;
}

static SAOffset hook_seek(SAFile file, SAOffset offset, int whence)
{
    HookFile *f = (HookFile *)file;
    long long target;
    if (whence == SEEK_SET) {
        target = (long long)offset;
    } else if (whence == SEEK_CUR) {
        target = f->pos + (long long)offset;
    } else {
        struct stat st;
        if (fstat(f->fd, &st) != 0) {
            f->failed = 1;
            return (SAOffset)-1;
        }
        long long end = (long long)st.st_size;
        if (f->mode == BufferWrite && f->buf_start + (long long)f->buf_len > end)
            end = f->buf_start + (long long)f->buf_len;
        target = end + (long long)offset;
    }
    if (target < 0) {
        f->failed = 1;
        return (SAOffset)-1;
    }
    /* A seek away from the pending bytes writes them, so a failed seek can
     * be a failed write. */
    if (f->mode == BufferWrite &&
        (target < f->buf_start || target > f->buf_start + (long long)f->buf_len) &&
        flush_pending(f) != 0)
        return (SAOffset)-1;
    f->pos = target;
    return 0;
}

static SAOffset hook_tell(SAFile file) { return (SAOffset)((HookFile *)file)->pos; }

/* Makes a new, empty file hold the one zero byte that a created table's file
 * holds until its header is written. Some releases of the library write that
 * byte themselves, others leave the file empty. Returns 0 when it cannot. */
static int hook_settle_new_file(SAFile file)
{
    HookFile *f = (HookFile *)file;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return 0;
    return st.st_size != 0 || write_at(f->fd, "", 1, 0);
}

static int hook_flush(SAFile file) { return flush_pending((HookFile *)file) == 0 ? 0 : EOF; }

static int hook_close(SAFile file)
{
    HookFile *f = (HookFile *)file;
    int r = flush_pending(f);
    if (close(f->fd) != 0)
        r = EOF;
    if (r != 0 || f->failed)
        hook_close_failed = 1;
    munmap(f, sizeof(HookFile));
    return r;
}

template <typename... UserData>
static int hook_remove(const char *filename, UserData...)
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

static dbftable *new_table(DBFHandle h)
{
    dbftable *t = (dbftable *)calloc(1, sizeof(dbftable));
    if (t == NULL)
        return NULL;
    t->handle = h;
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
    dbftable *t = new_table(h);
    if (t == NULL || !load_fields(t)) {
        if (t != NULL)
            free_table(t);
        DBFClose(h);
        return NULL;
    }
    return t;
}

/* Code page files. While it creates a table the library writes a code page
 * other than a language driver number to "<base>.cpg", and it writes to and
 * closes that file even when it could not open it. These two hooks stand in
 * for the plain ones during creation only and take a file that is not there
 * for a failed write, so that creation fails rather than the process. */
template <typename Buffer>
static SAOffset create_write(Buffer p, SAOffset size, SAOffset nmemb, SAFile file)
{
    if (file == NULL) {
        hook_close_failed = 1;
        return 0;
    }
    return hook_write(p, size, nmemb, file);
}

static int create_close(SAFile file)
{
    if (file == NULL) {
        hook_close_failed = 1;
        return -1;
    }
    return hook_close(file);
}

/* Readers that find no "<base>.cpg" take "<base>.CPG". The library removes a
 * "<base>.cpg" left by an earlier table when the new one declares no code
 * page file, but not an upper-case one, which would then label the new table
 * with a code page that is not its own; so that one goes too. Returns 0 when
 * it is there and cannot be removed. */
static int remove_stale_upper_cpg(const char *name)
{
    size_t n = strlen(name) + 5;
    char *lower = (char *)malloc(n);
    char *upper = (char *)malloc(n);
    int ok = lower != NULL && upper != NULL;
    if (ok) {
        dbftable_file_name(name, lower);
        size_t ext = strlen(lower) - 4;
        memcpy(lower + ext, ".cpg", 5);
        memcpy(upper, lower, ext);
        memcpy(upper + ext, ".CPG", 5);
        struct stat st;
        if (stat(lower, &st) != 0 && remove(upper) != 0 && errno != ENOENT)
            ok = 0;
    }
    free(lower);
    free(upper);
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
    setup_hooks(&hooks);
    hooks.FWrite = create_write;
    hooks.FClose = create_close;
    hook_close_failed = 0;
    DBFHandle h = DBFCreateLL(file, codepage, &hooks);
    free(file);
    if (h == NULL)
        return NULL;
    /* The table keeps the plain hooks; a failed write while creating it (the
     * code page file included) or a stale code page file fails the creation. */
    setup_hooks(&h->sHooks);
    int created = !hook_close_failed && hook_settle_new_file(h->fp) && remove_stale_upper_cpg(name);
    dbftable *t = created ? new_table(h) : NULL;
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

int dbftable_records_in_file(const dbftable *t)
{
    struct stat st;
    const DBFInfo *info = t->handle;
    if (fstat(((const HookFile *)info->fp)->fd, &st) != 0 || info->nRecordLength <= 0 ||
        (long long)st.st_size < (long long)info->nHeaderLength)
        return 0;
    long long whole = ((long long)st.st_size - info->nHeaderLength) / info->nRecordLength;
    return whole < info->nRecords ? (int)whole : info->nRecords;
}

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

/* 1 when path names the file described by open_file (same device and inode). */
static int is_open_file(const char *path, const struct stat *open_file)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == open_file->st_dev && st.st_ino == open_file->st_ino;
}

int dbftable_is_same_file(const dbftable *t, const char *output_name)
{
    struct stat in;
    if (fstat(((HookFile *)t->handle->fp)->fd, &in) != 0)
        return 0;
    char *file = (char *)malloc(strlen(output_name) + 5);
    if (file == NULL)
        return 0;
    dbftable_file_name(output_name, file);
    int same = is_open_file(file, &in);
    /* A table opened as "<base>.DBF" shares its code page files with an
     * output "<base>.dbf", which the library rewrites or removes while it
     * creates the output: that output counts as the same file. */
    memcpy(file + strlen(file) - 4, ".DBF", 5);
    same = same || is_open_file(file, &in);
    free(file);
    return same;
}
