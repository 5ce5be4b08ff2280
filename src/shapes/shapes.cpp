/*
 * shapes.cpp - a layer's shapes moved as stored bytes.
 *
 * A .shp is a 100-byte header and records of an 8-byte header (record
 * number and content length, big-endian, the length in 16-bit words) and
 * the content; its .shx is the same header and one entry per record (the
 * record's offset and content length, in words). Both headers give the file
 * length in words, big-endian, and the bounding box of the shapes,
 * little-endian doubles: X and Y minimum and maximum at 36, then Z, then M.
 *
 * The source's headers are checked (file code 9994, version 1000, a shape
 * type of the format, an index as long as its header says); its index
 * entries, when its shapes are to be read, are read once, checked to lie
 * within its .shp, and kept (8 bytes a record); its shapes are read through a window of the
 * file that a read in order moves on. An output layer writes its records
 * through a buffer per file and learns at its close how many shapes it
 * keeps: its headers are written last, so that after any failure both files
 * can be cut to the same shapes. While every shape appended is the source's
 * of the same number, the box is left to the close (the source's own, or
 * that of the shapes kept, read back); from the first that is not, it is
 * kept as shapes are appended. A layer that will hold every source shape in
 * order is a copy of the source's files, made by the system, cut at the
 * close when the run wrote fewer records.
 */
#include "shapes.h"

#include "dbftable.h"
#include "heap.h"
#include "os.h"

#include <stdint.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

enum {
    HEADER_LENGTH = 100,
    ENTRY_LENGTH = 8,
    WINDOW = 1 << 20,       /* bytes of the source's read window, at least */
    SHP_BUFFER = 1 << 20,   /* bytes an output's .shp buffer holds */
    SHX_BUFFER = 1 << 16    /* and its .shx buffer */
};

/* The largest .shp: its length in 16-bit words is a signed 32-bit number. */
static const long long SHP_MAX = 0x7fffffffLL * 2;

static uint32_t big32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_big32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static int32_t little32(const unsigned char *p)
{
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static double little_double(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

static void put_little_double(unsigned char *p, double d)
{
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

char *shapes_file_name(const char *name, const char *ext)
{
    char *file = (char *)heap_malloc(strlen(name) + 5);
    if (file != NULL) {
        dbftable_file_name(name, file);
        memcpy(file + strlen(file) - 4, ext, 4);
    }
    return file;
}

/* A layer's file name (of shapes_file_name) given the extension ext, in
 * lower case as ext is. Each companion's name is made in one buffer, taken
 * before any file is touched. */
static char *with_ext(char *file, const char *ext)
{
    memcpy(file + strlen(file) - 4, ext, 4);
    return file;
}

/* The same name with its extension in upper case. */
static char *upper_case(char *file)
{
    for (char *c = file + strlen(file) - 3; *c != '\0'; c++)
        *c = (char)(*c - 'a' + 'A');
    return file;
}

/* Opens the companion ext of the layer whose name buffer is file (lower
 * case), else with the extension in upper case, for reading. */
static OsFile open_companion(char *file, const char *ext, OsFileId *id)
{
    OsFile f = os_open(with_ext(file, ext), OS_READ);
    if (f == OS_NO_FILE)
        f = os_open(upper_case(file), OS_READ);
    if (f != OS_NO_FILE && !os_file_id(f, id)) {
        os_close(f);
        f = OS_NO_FILE;
    }
    return f;
}

/* ------------------------------------------------------------------------ */
/* The source.                                                              */

struct ShapeSource {
    OsFile shp, shx;
    OsFile prj;                            /* or OS_NO_FILE */
    OsFileId shp_id, shx_id, prj_id;
    unsigned char shp_header[HEADER_LENGTH];
    unsigned char shx_header[HEADER_LENGTH];
    int records;
    uint32_t *entries;                     /* 2 per record: offset and content length, in words */
    char *window;                          /* bytes of the .shp from window_start on */
    size_t window_size, window_length;
    long long window_start;
};

void shapes_release(ShapeSource *s)
{
    if (s == NULL)
        return;
    if (s->shp != OS_NO_FILE)
        os_close(s->shp);
    if (s->shx != OS_NO_FILE)
        os_close(s->shx);
    if (s->prj != OS_NO_FILE)
        os_close(s->prj);
    heap_free(s->entries);
    heap_free(s->window);
    heap_free(s);
}

static ShapeSource *failed_open(ShapeSource *s, ShapesOpen *result, ShapesOpen why)
{
    shapes_release(s);
    *result = why;
    return NULL;
}

/* Whether a 100-byte header is a shapefile's: file code, version, type. */
static int is_header(const unsigned char *h)
{
    static const int types[] = {0, 1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28, 31};
    if (big32(h) != 9994 || little32(h + 28) != 1000)
        return 0;
    for (int t : types)
        if (little32(h + 32) == t)
            return 1;
    return 0;
}

ShapeSource *shapes_open(const char *name, int records, int read_shapes, ShapesOpen *result)
{
    ShapeSource *s = (ShapeSource *)heap_malloc(sizeof(ShapeSource));
    if (s == NULL)
        return failed_open(NULL, result, ShapesNoMemory);
    memset(s, 0, sizeof *s);
    s->shp = s->shx = s->prj = OS_NO_FILE;
    char *file = shapes_file_name(name, ".shp");
    if (file == NULL)
        return failed_open(s, result, ShapesNoMemory);
    OsFileId id;
    s->shp = open_companion(file, ".shp", &s->shp_id);
    OsFile shx = s->shx = open_companion(file, ".shx", &s->shx_id);
    s->prj = open_companion(file, ".prj", &id);
    heap_free(file);
    if (s->prj != OS_NO_FILE)
        s->prj_id = id;
    long long shp_size = 0, shx_size = 0;
    int ok = s->shp != OS_NO_FILE && shx != OS_NO_FILE && os_size(s->shp, &shp_size) && os_size(shx, &shx_size) &&
             os_read_at(s->shp, s->shp_header, HEADER_LENGTH, 0) == HEADER_LENGTH &&
             os_read_at(shx, s->shx_header, HEADER_LENGTH, 0) == HEADER_LENGTH && is_header(s->shp_header) &&
             is_header(s->shx_header) && little32(s->shp_header + 32) == little32(s->shx_header + 32);
    /* The count of shapes: the index's entries, as its header's length says. */
    long long index_bytes = ok ? (long long)(big32(s->shx_header + 24) & 0x7fffffff) * 2 : 0;
    long long count = (index_bytes - HEADER_LENGTH) / ENTRY_LENGTH;
    if (!ok || index_bytes < HEADER_LENGTH || index_bytes > shx_size)
        return failed_open(s, result, ShapesUnusable);
    if (count != records)
        return failed_open(s, result, ShapesMismatch);
    s->records = records;
    *result = ShapesOpened;
    if (!read_shapes)
        return s;
    size_t bytes = (size_t)records * ENTRY_LENGTH;
    s->entries = (uint32_t *)heap_malloc(bytes > 0 ? bytes : 1);
    s->window_size = WINDOW;
    s->window = (char *)heap_malloc(s->window_size);
    if (s->entries == NULL || s->window == NULL)
        return failed_open(s, result, ShapesNoMemory);
    unsigned char *raw = (unsigned char *)s->entries;
    ok = os_read_at(shx, raw, bytes, HEADER_LENGTH) == bytes;
    /* Each entry, in place, into numbers, checked to lie within the .shp. */
    for (int r = 0; ok && r < records; r++) {
        uint32_t offset = big32(raw + 8 * (size_t)r), length = big32(raw + 8 * (size_t)r + 4);
        s->entries[2 * (size_t)r] = offset;
        s->entries[2 * (size_t)r + 1] = length;
        ok = (long long)offset * 2 >= HEADER_LENGTH &&
             (long long)offset * 2 + 8 + (long long)length * 2 <= shp_size;
    }
    if (!ok)
        return failed_open(s, result, ShapesUnusable);
    return s;
}

int shapes_is_source_file(const ShapeSource *s, const char *path)
{
    OsFileId id;
    int known = os_name_id(path, &id);
    if (known <= 0)
        return known;
    return os_same_file(&id, &s->shp_id) || os_same_file(&id, &s->shx_id) ||
           (s->prj != OS_NO_FILE && os_same_file(&id, &s->prj_id));
}

int shapes_read(ShapeSource *s, int record, const char **content, size_t *length)
{
    long long at = (long long)s->entries[2 * (size_t)record] * 2 + 8;
    size_t n = (size_t)s->entries[2 * (size_t)record + 1] * 2;
    if (at < s->window_start || at + (long long)n > s->window_start + (long long)s->window_length) {
        if (n > s->window_size) {
            char *w = (char *)heap_realloc(s->window, n);
            if (w == NULL)
                return 0;
            s->window = w;
            s->window_size = n;
        }
        s->window_start = at;
        s->window_length = os_read_at(s->shp, s->window, s->window_size, at);
        if (s->window_length < n)
            return 0;
    }
    *content = s->window + (at - s->window_start);
    *length = n;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* The bounding box.                                                        */

typedef struct {
    double low[4], high[4]; /* X, Y, Z, M */
    int seen[4];
} Bounds;

static void extend(Bounds *b, int axis, double low, double high)
{
    /* Not a number, or a measure below -10^38 ("no data"), bounds nothing. */
    if (low != low || high != high || (axis == 3 && low < -1e38))
        return;
    if (!b->seen[axis] || low < b->low[axis])
        b->low[axis] = low;
    if (!b->seen[axis] || high > b->high[axis])
        b->high[axis] = high;
    b->seen[axis] = 1;
}

/* A range stored as two doubles at p, when n bytes hold it from offset at. */
static void extend_stored(Bounds *b, int axis, const unsigned char *c, size_t n, unsigned long long at)
{
    if (at + 16 <= n)
        extend(b, axis, little_double(c + at), little_double(c + at + 8));
}

static int has_z(int type) { return type == 11 || type == 13 || type == 15 || type == 18 || type == 31; }
static int has_m(int type) { return has_z(type) || type == 21 || type == 23 || type == 25 || type == 28; }

/* Widens the box by a shape's own: a point's coordinates, or the box and
 * ranges a shape of several points stores. A null shape, or one too short
 * for what its type says, bounds nothing. */
static void add_shape(Bounds *b, const unsigned char *c, size_t n)
{
    if (n < 4)
        return;
    int type = little32(c);
    if (type == 1 || type == 11 || type == 21) {
        if (n < 20)
            return;
        double x = little_double(c + 4), y = little_double(c + 12);
        extend(b, 0, x, x);
        extend(b, 1, y, y);
        if (type == 11 && n >= 28)
            extend(b, 2, little_double(c + 20), little_double(c + 20));
        if ((type == 11 && n >= 36) || (type == 21 && n >= 28)) {
            double m = little_double(c + (type == 11 ? 28 : 20));
            extend(b, 3, m, m);
        }
        return;
    }
    int multipoint = type == 8 || type == 18 || type == 28;
    int parted = type == 3 || type == 5 || type == 13 || type == 15 || type == 23 || type == 25 || type == 31;
    if (!multipoint && !parted)
        return;
    size_t fixed = multipoint ? 40 : 44;
    if (n < fixed)
        return;
    long long points = little32(c + (multipoint ? 36 : 40));
    long long parts = multipoint ? 0 : little32(c + 36);
    if (points <= 0 || parts < 0)
        return;
    extend(b, 0, little_double(c + 4), little_double(c + 20));
    extend(b, 1, little_double(c + 12), little_double(c + 28));
    unsigned long long at = fixed + 4ULL * (unsigned long long)parts * (type == 31 ? 2 : 1) +
                            16ULL * (unsigned long long)points;
    if (has_z(type)) {
        extend_stored(b, 2, c, n, at);
        at += 16 + 8ULL * (unsigned long long)points;
    }
    if (has_m(type))
        extend_stored(b, 3, c, n, at);
}

/* ------------------------------------------------------------------------ */
/* An output layer.                                                         */

typedef struct {
    OsFile file;
    unsigned char *buf;
    size_t size, length; /* bytes buf holds at most, and pending */
    long long start;     /* file offset of buf[0] */
} Writer;

struct ShapeLayer {
    const ShapeSource *from;
    Writer shp, shx;
    int copy;            /* the files are a copy of the source's: appends are counted */
    int count;           /* shapes appended (of a copy: that it holds) */
    int appended;        /* of a copy: the shapes the run has written */
    long long shp_end;   /* bytes of the .shp with them */
    int in_step;         /* every shape so far was the source's of the same number */
    int failed;          /* a write failed: the files hold less than appended */
    Bounds box;          /* of the shapes appended */
};

static int flush_writer(Writer *w)
{
    int ok = w->length == 0 || os_write_at(w->file, w->buf, w->length, w->start);
    w->start += (long long)w->length;
    w->length = 0;
    return ok;
}

static int put(Writer *w, const void *bytes, size_t n)
{
    if (w->length + n > w->size) {
        if (!flush_writer(w))
            return 0;
        if (n > w->size) {
            int ok = os_write_at(w->file, bytes, n, w->start);
            w->start += (long long)n;
            return ok;
        }
    }
    memcpy(w->buf + w->length, bytes, n);
    w->length += n;
    return 1;
}

/* A header of the source's (shp or shx) with file length bytes. */
static void header_for(unsigned char *to, const unsigned char *from, long long bytes)
{
    memcpy(to, from, HEADER_LENGTH);
    put_big32(to + 24, (uint32_t)(bytes / 2));
}

/* Removes a stale companion of the layer in both cases; 0 when one stays. */
static int remove_companion(char *file, const char *ext)
{
    return os_remove(with_ext(file, ext)) != OsNotRemoved && os_remove(upper_case(file)) != OsNotRemoved;
}

/* Creates the companion ext of the layer, emptied, for writing. */
static OsFile create_companion(char *file, const char *ext)
{
    return os_open(with_ext(file, ext), OS_READ | OS_WRITE | OS_CREATE | OS_TRUNCATE);
}

/* Copies the source's .prj to the layer's; 0 when it could not. */
static int copy_prj(char *file, const ShapeSource *from, char *buf, size_t size)
{
    OsFile to = create_companion(file, ".prj");
    if (to == OS_NO_FILE)
        return 0;
    int ok = 1;
    for (long long at = 0; ok;) {
        size_t got = os_read_at(from->prj, buf, size, at);
        if (got == 0)
            break;
        ok = os_write_at(to, buf, got, at);
        at += (long long)got;
    }
    return os_close(to) && ok;
}

static void release_layer(ShapeLayer *l)
{
    if (l->shp.file != OS_NO_FILE)
        os_close(l->shp.file);
    if (l->shx.file != OS_NO_FILE)
        os_close(l->shx.file);
    heap_free(l->shp.buf);
    heap_free(l->shx.buf);
    heap_free(l);
}

/* Copies the source's files into the layer's, a chunk at a time so that a
 * stop request is taken between them; 0 when they are not copied whole. */
static int copy_source(ShapeLayer *l)
{
    const ShapeSource *from = l->from;
    long long shp_size, shx_size;
    if (!os_size(from->shp, &shp_size) || !os_size(from->shx, &shx_size))
        return 0;
    const long long chunk = 64LL << 20;
    struct {
        OsFile from, to;
        long long size;
    } files[] = {{from->shx, l->shx.file, shx_size}, {from->shp, l->shp.file, shp_size}};
    for (const auto &f : files)
        for (long long at = 0; at < f.size; at += chunk) {
            if (os_stop_requested())
                return 0;
            if (!os_copy_range(f.from, at, f.to, at, f.size - at < chunk ? f.size - at : chunk))
                return 0;
        }
    l->shp_end = shp_size;
    return 1;
}

ShapeLayer *shapes_create(const char *name, const ShapeSource *from, int copy)
{
    ShapeLayer *l = (ShapeLayer *)heap_malloc(sizeof(ShapeLayer));
    if (l == NULL)
        return NULL;
    memset(l, 0, sizeof *l);
    l->from = from;
    l->in_step = 1;
    l->shp.file = l->shx.file = OS_NO_FILE;
    l->shp.size = SHP_BUFFER;
    l->shx.size = SHX_BUFFER;
    l->shp.buf = (unsigned char *)heap_malloc(SHP_BUFFER);
    l->shx.buf = (unsigned char *)heap_malloc(SHX_BUFFER);
    char *file = shapes_file_name(name, ".shp");
    /* A stale file in the other case would be read in place of the new one
     * where case counts; where it does not, it is the same file. */
    int ok = l->shp.buf != NULL && l->shx.buf != NULL && file != NULL;
    static const char *const stale[] = {".shp", ".shx", ".prj", ".qix", ".sbn", ".sbx"};
    for (const char *ext : stale)
        ok = ok && remove_companion(file, ext);
    if (ok && from->prj != OS_NO_FILE)
        ok = copy_prj(file, from, (char *)l->shp.buf, SHP_BUFFER);
    if (ok) {
        l->shp.file = create_companion(file, ".shp");
        l->shx.file = create_companion(file, ".shx");
        ok = l->shp.file != OS_NO_FILE && l->shx.file != OS_NO_FILE;
    }
    /* Headers of no shapes until the close writes the true ones. */
    unsigned char header[HEADER_LENGTH];
    if (ok) {
        header_for(header, from->shp_header, HEADER_LENGTH);
        memset(header + 36, 0, HEADER_LENGTH - 36);
        ok = put(&l->shp, header, HEADER_LENGTH) && put(&l->shx, header, HEADER_LENGTH) &&
             flush_writer(&l->shp) && flush_writer(&l->shx);
    }
    l->shp_end = HEADER_LENGTH;
    if (ok && copy) {
        l->copy = 1;
        l->count = from->records;
        /* A copy cut short is a layer of no shapes: the close cuts it so;
         * short of a stop request, the layer could not be written. */
        if (!copy_source(l)) {
            l->count = 0;
            l->failed = !os_stop_requested();
        }
    }
    if (!ok) {
        /* No layer is left half made: what was written of it goes. */
        release_layer(l);
        static const char *const made[] = {".shp", ".shx", ".prj"};
        if (file != NULL)
            for (const char *ext : made)
                os_remove(with_ext(file, ext));
        heap_free(file);
        return NULL;
    }
    heap_free(file);
    return l;
}

static int bounds_of_written(ShapeLayer *l, int keep, long long shp_size, Bounds *b);

int shapes_append(ShapeLayer *l, int record, const char *content, size_t length)
{
    if (l->copy) {
        if (record != l->appended || l->appended >= l->count)
            return 0;
        l->appended++;
        return 1;
    }
    if (l->failed || l->shp_end + 8 + (long long)length > SHP_MAX) {
        l->failed = 1;
        return 0;
    }
    unsigned char head[8], entry[8];
    put_big32(head, (uint32_t)l->count + 1);
    put_big32(head + 4, (uint32_t)(length / 2));
    put_big32(entry, (uint32_t)(l->shp_end / 2));
    memcpy(entry + 4, head + 4, 4);
    if (!put(&l->shp, head, 8) || !put(&l->shp, content, length) || !put(&l->shx, entry, 8)) {
        l->failed = 1;
        return 0;
    }
    if (l->in_step && record != l->count) {
        /* The first shape out of step: the box of those before, read back. */
        l->in_step = 0;
        if (!flush_writer(&l->shp) || !flush_writer(&l->shx) || !bounds_of_written(l, l->count, l->shp_end, &l->box)) {
            l->failed = 1;
            return 0;
        }
    }
    if (!l->in_step)
        add_shape(&l->box, (const unsigned char *)content, length);
    l->count++;
    l->shp_end += 8 + (long long)length;
    return 1;
}

int shapes_flush(ShapeLayer *l)
{
    int ok = flush_writer(&l->shp);
    ok = flush_writer(&l->shx) && ok;
    if (!ok)
        l->failed = 1;
    return !l->failed;
}

/* Entry i of the layer's .shx as written: the end of its shape in the .shp,
 * in bytes; -1 when it cannot be read. */
static long long written_end(const ShapeLayer *l, int i)
{
    unsigned char entry[8];
    if (os_read_at(l->shx.file, entry, 8, HEADER_LENGTH + 8LL * i) != 8)
        return -1;
    return ((long long)big32(entry) + 4 + big32(entry + 4)) * 2;
}

/* Of a copy cut short, how many of its first n shapes lie within its .shp:
 * a copied index may be damaged as its source was, and the records kept
 * are those before the first entry that does not. */
static int copied_within(const ShapeLayer *l, int n)
{
    long long shp_size;
    if (!os_size(l->shp.file, &shp_size))
        return 0;
    enum { ENTRIES = 4096 };
    unsigned char *block = (unsigned char *)heap_malloc(ENTRIES * ENTRY_LENGTH);
    if (block == NULL)
        return 0;
    int i = 0;
    while (i < n) {
        int want = n - i < ENTRIES ? n - i : ENTRIES;
        size_t bytes = (size_t)want * ENTRY_LENGTH;
        if (os_read_at(l->shx.file, block, bytes, HEADER_LENGTH + (long long)i * ENTRY_LENGTH) != bytes)
            break;
        int k = 0;
        for (; k < want; k++) {
            const unsigned char *e = block + (size_t)k * ENTRY_LENGTH;
            long long at = (long long)big32(e) * 2, end = at + 8 + (long long)big32(e + 4) * 2;
            if (at < HEADER_LENGTH || end > shp_size)
                break;
        }
        i += k;
        if (k < want)
            break;
    }
    heap_free(block);
    return i;
}

int shapes_whole(const ShapeLayer *l)
{
    if (l->copy)
        return l->appended < l->from->records ? copied_within(l, l->appended) : l->appended;
    if (!l->failed)
        return l->count;
    long long shp_size, shx_size;
    if (!os_size(l->shp.file, &shp_size) || !os_size(l->shx.file, &shx_size) || shx_size < HEADER_LENGTH)
        return 0;
    long long n = (shx_size - HEADER_LENGTH) / ENTRY_LENGTH;
    if (n > l->count)
        n = l->count;
    while (n > 0) {
        long long end = written_end(l, (int)n - 1);
        if (end >= 0 && end <= shp_size)
            break;
        n--;
    }
    return (int)n;
}

/* The bounding box of the first keep shapes, read back from the .shp, of
 * shp_size bytes. A copied index may be damaged as its source was: an
 * entry whose shape does not lie within the file bounds nothing, and is
 * never read. */
static int bounds_of_written(ShapeLayer *l, int keep, long long shp_size, Bounds *b)
{
    memset(b, 0, sizeof *b);
    unsigned char *buf = l->shp.buf;
    size_t size = l->shp.size;
    for (int i = 0; i < keep; i++) {
        unsigned char entry[8];
        if (os_read_at(l->shx.file, entry, 8, HEADER_LENGTH + 8LL * i) != 8)
            return 0;
        long long at = (long long)big32(entry) * 2 + 8;
        size_t n = (size_t)big32(entry + 4) * 2;
        if (at > shp_size || (long long)n > shp_size - at)
            continue;
        if (n > size) {
            unsigned char *bigger = (unsigned char *)heap_malloc(n);
            if (bigger == NULL) {
                keep = -1;
                break;
            }
            if (buf != l->shp.buf)
                heap_free(buf);
            buf = bigger;
            size = n;
        }
        if (os_read_at(l->shp.file, buf, n, (long long)big32(entry) * 2 + 8) != n) {
            keep = -1;
            break;
        }
        add_shape(b, buf, n);
    }
    if (buf != l->shp.buf)
        heap_free(buf);
    return keep >= 0;
}

static int from_records(const ShapeLayer *l) { return l->from->records; }

/* The header's box: the axes the layer's type carries from the shapes (0
 * when none bounds them), the others as the source has them. */
static void put_bounds(unsigned char *header, const Bounds *b)
{
    int type = little32(header + 32);
    for (int axis = 0; axis < 4; axis++) {
        if ((axis == 2 && !has_z(type)) || (axis == 3 && !has_m(type)))
            continue;
        int low_at = axis < 2 ? 36 + 8 * axis : 68 + 16 * (axis - 2);
        int high_at = axis < 2 ? 52 + 8 * axis : low_at + 8;
        put_little_double(header + low_at, b->seen[axis] ? b->low[axis] : 0.0);
        put_little_double(header + high_at, b->seen[axis] ? b->high[axis] : 0.0);
    }
}

/* Writes the headers of a layer of shp_end and shx_end bytes: the source's,
 * with its box where box is null, else with box. */
static int write_headers(ShapeLayer *l, long long shp_end, long long shx_end, const Bounds *box)
{
    unsigned char shp_header[HEADER_LENGTH], shx_header[HEADER_LENGTH];
    header_for(shp_header, l->from->shp_header, shp_end);
    header_for(shx_header, l->from->shx_header, shx_end);
    if (box != NULL) {
        put_bounds(shp_header, box);
        memcpy(shx_header + 28, shp_header + 28, HEADER_LENGTH - 28);
    }
    return os_write_at(l->shp.file, shp_header, HEADER_LENGTH, 0) &&
           os_write_at(l->shx.file, shx_header, HEADER_LENGTH, 0);
}

/* Closes the layer's files and releases it; ok and'ed with the closing. */
static int close_files(ShapeLayer *l, int ok)
{
    ok = os_close(l->shp.file) && ok;
    ok = os_close(l->shx.file) && ok;
    l->shp.file = l->shx.file = OS_NO_FILE;
    release_layer(l);
    return ok;
}

/* Closes a copy of the source's files: as they are when the run wrote every
 * record, else cut to the first keep shapes, its .shp after the last byte
 * of any of them. */
static int close_copy(ShapeLayer *l, int keep)
{
    const ShapeSource *from = l->from;
    if (keep > l->appended)
        keep = l->appended;
    int ok = 1;
    if (keep < from->records || l->count < from->records) {
        if (keep > l->count)
            keep = l->count;
        long long shp_end = HEADER_LENGTH;
        for (int i = 0; i < keep; i++) {
            long long end = written_end(l, i);
            ok = ok && end >= 0;
            shp_end = end > shp_end ? end : shp_end;
        }
        /* The cut never makes the .shp longer than the copy: an index
         * entry past its end is the source's damage, copied as it was. */
        long long shp_size = 0;
        ok = ok && os_size(l->shp.file, &shp_size);
        if (shp_end > shp_size)
            shp_end = shp_size;
        long long shx_end = HEADER_LENGTH + (long long)keep * ENTRY_LENGTH;
        Bounds box;
        ok = ok && os_truncate(l->shp.file, shp_end) && os_truncate(l->shx.file, shx_end) &&
             bounds_of_written(l, keep, shp_end, &box);
        if (!ok)
            memset(&box, 0, sizeof box);
        ok = write_headers(l, shp_end, shx_end, &box) && ok;
    }
    return close_files(l, ok);
}

int shapes_close(ShapeLayer *l, int keep)
{
    if (l->copy)
        return close_copy(l, keep);
    int ok = shapes_flush(l);
    int whole = shapes_whole(l);
    if (keep > whole)
        keep = whole;
    long long shp_end = keep == l->count ? l->shp_end : keep == 0 ? (long long)HEADER_LENGTH : written_end(l, keep - 1);
    Bounds cut;
    const Bounds *box = &l->box;
    if (l->in_step && keep == l->count && keep < from_records(l)) {
        /* In step but short of the source: the box of the shapes kept. */
        if (!bounds_of_written(l, keep, l->shp_end, &cut))
            ok = 0;
        box = &cut;
    } else if (keep < l->count) {
        if (shp_end < 0 || !bounds_of_written(l, keep, l->shp_end, &cut))
            ok = 0;
        box = &cut;
        if (shp_end < 0)
            shp_end = (long long)HEADER_LENGTH, keep = 0, memset(&cut, 0, sizeof cut);
    }
    long long shx_end = HEADER_LENGTH + (long long)keep * ENTRY_LENGTH;
    /* Every source shape once, in order: the source's own box. */
    if (l->in_step && keep == l->count && keep == l->from->records)
        box = NULL;
    ok = os_truncate(l->shp.file, shp_end) && os_truncate(l->shx.file, shx_end) &&
         write_headers(l, shp_end, shx_end, box) && ok;
    return close_files(l, ok);
}
