/*
 * hookfile.cpp - the files behind the DBF library's I/O hooks.
 *
 * Each file the library opens is a file of the OS module with one buffer of
 * its own (HookFile). The library seeks before every record, nearly always to
 * where the file already is; the buffer survives such seeks, where stdio's
 * is dropped at a system call or two per record:
 *   - reading, it holds file bytes from buf_start on, refilled in one large
 *     block by a read that goes on where the last one ended. A read out of
 *     order (a lookup's record) is copied from a read-only mapping of the
 *     file, or read alone without one.
 *   - writing, it holds bytes not yet in the file, from buf_start on; a seek
 *     into them or to their end only moves the position. They go to the file
 *     when it is full, on a seek elsewhere, a flush, a read and the close.
 * A buffered write fails only when its bytes reach the file, so every failed
 * write, flush, seek or close is recorded (failed) for the table's close.
 */
#include "hookfile.h"
#include "os.h"

#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

/* The largest single read or write of the library, which the buffer holds
 * whole: a header's descriptors or a record, each under a 16-bit length. A
 * larger one is refused, never split. */
enum { HOOK_IO_MAX = 65535 };

typedef enum { BufferEmpty, BufferRead, BufferWrite } BufferMode;

typedef struct {
    OsFile file;         /* the open file */
    int failed;          /* a write, flush, seek or close has failed */
    int discard;         /* writes are dropped: the file keeps what it holds */
    BufferMode mode;     /* what buf holds */
    long long pos;       /* the file position as the library sees it */
    long long read_end;  /* where the previous read ended */
    long long buf_start; /* file offset of buf[0] */
    size_t buf_len;      /* bytes read into buf, or pending in it */
    long long size;      /* the file's size when it was opened */
    OsMapping map;       /* read-only mapping of the file's first map.length bytes, or none;
                            map.faulted: a mapped page lay beyond the file's end, and the
                            mapping is no longer read */
    int mappable;        /* opened for reading only, and not yet tried to map */
    size_t buf_size;     /* bytes buf holds at most */
    char *buf;           /* the buffer, in the pages right after this record */
} HookFile;

/* The buffer's size: the system's I/O block, at least HOOK_IO_MAX. */
static size_t buffer_size(void)
{
    size_t block = os_io_block();
    return block < (size_t)HOOK_IO_MAX ? (size_t)HOOK_IO_MAX : block;
}

/* Set by the close hook when a file could not be written in full. */
static int hook_close_failed;

/* Leaves the file holding one zero byte, as a created table's before its
 * header is written. 0 when it cannot. */
static int hold_one_zero_byte(OsFile file) { return os_truncate(file, 0) && os_write_at(file, "", 1, 0); }

/* Writes the pending bytes (dropping them for a discarded file) and empties
 * the buffer. Returns 0, or -1 when they could not all be written. */
static int flush_pending(HookFile *f)
{
    int r = 0;
    if (f->mode == BufferWrite && f->buf_len > 0 && !f->discard &&
        !os_write_at(f->file, f->buf, f->buf_len, f->buf_start)) {
        f->failed = 1;
        r = -1;
    }
    if (f->mode == BufferWrite) {
        f->mode = BufferEmpty;
        f->buf_len = 0;
    }
    return r;
}

/* Maps the file read-only, if it can be, at its first read out of order; a
 * file that cannot be mapped is read. Should another process shrink the file,
 * the OS module marks the mapping faulted, and the file is read from then on. */
static void map_file(HookFile *f)
{
    if (f->size <= 0 || (unsigned long long)f->size > (size_t)-1)
        return;
    os_map(f->file, (size_t)f->size, &f->map);
}

/* Later releases pass open and remove a user-data pointer and write a const
 * buffer: the hooks that differ are templates, which take the installed
 * header's form when they are assigned. */
template <typename... UserData>
static SAFile hook_open(const char *filename, const char *access, UserData...)
{
    int update = strchr(access, '+') != NULL;
    int mode;
    switch (access[0]) {
    case 'r':
        mode = update ? OS_READ | OS_WRITE : OS_READ;
        break;
    case 'w':
        mode = (update ? OS_READ | OS_WRITE : OS_WRITE) | OS_CREATE | OS_TRUNCATE;
        break;
    case 'a':
        mode = (update ? OS_READ | OS_WRITE : OS_WRITE) | OS_CREATE | OS_APPEND;
        break;
    default:
        return NULL;
    }
    /* Pages of its own, not the heap, which merges every small block freed
     * before it when a block this large goes back: as costly as the whole
     * join's teardown. */
    size_t buf_size = buffer_size();
    HookFile *f = (HookFile *)os_pages(sizeof(HookFile) + buf_size);
    if (f == NULL)
        return NULL;
    f->file = os_open(filename, mode);
    if (f->file == OS_NO_FILE) {
        os_free_pages(f, sizeof(HookFile) + buf_size);
        return NULL;
    }
    f->buf_size = buf_size;
    f->buf = (char *)(f + 1);
    f->failed = 0;
    f->discard = 0;
    f->mode = BufferEmpty;
    f->pos = 0;
    f->read_end = 0;
    f->buf_start = 0;
    f->buf_len = 0;
    f->map.bytes = NULL;
    f->map.length = 0;
    f->map.faulted = 0;
    if (!os_size(f->file, &f->size))
        f->size = -1;
    f->mappable = mode == OS_READ;
    return (SAFile)f;
}

static SAOffset hook_read(void *p, SAOffset size, SAOffset nmemb, SAFile file)
{
    HookFile *f = (HookFile *)file;
    if (size == 0 || nmemb == 0 || nmemb > HOOK_IO_MAX / size)
        return 0;
    size_t want = (size_t)(size * nmemb), got = 0;
    char *out = (char *)p;
    flush_pending(f);
    int in_order = f->pos == f->read_end;
    if (!in_order && f->mappable) {
        f->mappable = 0;
        map_file(f);
    }
    if (!in_order && f->map.bytes != NULL && !f->map.faulted && f->pos >= 0 &&
        (unsigned long long)f->pos + want <= f->map.length) {
        memcpy(out, f->map.bytes + f->pos, want);
        if (!f->map.faulted) {
            f->pos += (long long)want;
            f->read_end = f->pos;
            return nmemb;
        }
        /* The file shrank under the mapping: from now on it is read. */
    }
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
        f->mode = BufferRead;
        f->buf_start = f->pos;
        f->buf_len = os_read_at(f->file, f->buf, in_order ? f->buf_size : want - got, f->pos);
        if (f->buf_len == 0)
            break;
    }
    f->read_end = f->pos;
    return (SAOffset)(got / size);
}

template <typename Buffer>
static SAOffset hook_write(Buffer p, SAOffset size, SAOffset nmemb, SAFile file)
{
    HookFile *f = (HookFile *)file;
    if (f->discard)
        return nmemb;
    if (size == 0 || nmemb == 0)
        return 0;
    if (nmemb > HOOK_IO_MAX / size) {
        f->failed = 1;
        return 0;
    }
    size_t n = (size_t)(size * nmemb);
    if (f->mode == BufferRead) {
        f->mode = BufferEmpty;
        f->buf_len = 0;
    }
    if (f->mode == BufferWrite &&
        (f->pos < f->buf_start || f->pos > f->buf_start + (long long)f->buf_len ||
         (size_t)(f->pos - f->buf_start) + n > f->buf_size))
        flush_pending(f);
    if (f->mode != BufferWrite) {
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
        long long end;
        if (!os_size(f->file, &end)) {
            f->failed = 1;
            return (SAOffset)-1;
        }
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
    int flushed = 0;
    if (f->mode == BufferWrite &&
        (target < f->buf_start || target > f->buf_start + (long long)f->buf_len))
        flushed = flush_pending(f);
    /* The position moves even when the pending bytes could not be written,
     * so that what is written next (the header, say) lands where it belongs. */
    f->pos = target;
    return flushed == 0 ? 0 : (SAOffset)-1;
}

static SAOffset hook_tell(SAFile file) { return (SAOffset)((HookFile *)file)->pos; }

int hookfile_settle_new(SAFile file)
{
    HookFile *f = (HookFile *)file;
    long long size;
    if (!os_size(f->file, &size))
        return 0;
    return size != 0 || hold_one_zero_byte(f->file);
}

static int hook_flush(SAFile file) { return flush_pending((HookFile *)file) == 0 ? 0 : EOF; }

static int hook_close(SAFile file)
{
    HookFile *f = (HookFile *)file;
    int r = flush_pending(f);
    os_unmap(&f->map);
    if (!os_close(f->file))
        r = EOF;
    if (r != 0 || f->failed)
        hook_close_failed = 1;
    os_free_pages(f, sizeof(HookFile) + f->buf_size);
    return r;
}

template <typename... UserData>
static int hook_remove(const char *filename, UserData...)
{
    return os_remove(filename) == OsRemoved ? 0 : -1;
}

/* Of the library's own lines only those for a record that cannot be read
 * reach standard error; the tool reports the rest in its words. */
static void hook_error(const char *message)
{
    if (strncmp(message, "fseek(", 6) != 0 && strncmp(message, "fread(", 6) != 0)
        return;
    size_t n = strlen(message);
    while (n > 0 && message[n - 1] == '\n')
        n--;
    /* The line end is the system's own. */
    OsText line = {message, n};
    os_message_line(&line, 1);
}

static double hook_atof(const char *s) { return atof(s); }

static void setup_plain(SAHooks *h)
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

/* While it creates a table the library writes a code page given by name to
 * "<base>.cpg", and writes to and closes that file even when it could not
 * open it. During creation these hooks take a missing file for a failed
 * write, so that the creation fails rather than the process. */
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

void hookfile_setup(SAHooks *hooks, int for_create)
{
    setup_plain(hooks);
    if (for_create) {
        hooks->FWrite = create_write;
        hooks->FClose = create_close;
    }
}

void hookfile_clear_close_failure(void) { hook_close_failed = 0; }

int hookfile_close_failed(void) { return hook_close_failed; }

int hookfile_size(SAFile file, long long *size) { return os_size(((HookFile *)file)->file, size); }

int hookfile_identity(SAFile file, OsFileId *id) { return os_file_id(((HookFile *)file)->file, id); }

int hookfile_failed(SAFile file) { return ((HookFile *)file)->failed; }

void hookfile_discard(SAFile file) { ((HookFile *)file)->discard = 1; }

int hookfile_write_at(SAFile file, long long offset, const char *bytes, size_t n)
{
    HookFile *f = (HookFile *)file;
    f->pos = offset;
    return hook_write(bytes, (SAOffset)n, 1, file) == 1 && !f->failed;
}

void hookfile_prefetch(SAFile file, long long offset, size_t n)
{
    const HookFile *f = (const HookFile *)file;
    if (f->map.bytes == NULL || f->map.faulted || offset < 0 || (unsigned long long)offset + n > f->map.length)
        return;
    for (size_t at = 0; at < n; at += 64)
        __builtin_prefetch(f->map.bytes + offset + at);
}

const char *hookfile_map(SAFile file, size_t *length)
{
    HookFile *f = (HookFile *)file;
    if (f->mappable) {
        f->mappable = 0;
        map_file(f);
    }
    *length = f->map.bytes != NULL ? f->map.length : 0;
    return f->map.bytes;
}

int hookfile_map_faulted(SAFile file) { return ((const HookFile *)file)->map.faulted != 0; }

OsFile hookfile_os_file(SAFile file) { return ((const HookFile *)file)->file; }

int hookfile_write_direct(SAFile file, long long offset, const char *bytes, size_t n)
{
    HookFile *f = (HookFile *)file;
    if (f->discard)
        return !f->failed;
    flush_pending(f);
    if (f->mode == BufferRead) {
        f->mode = BufferEmpty;
        f->buf_len = 0;
    }
    if (!f->failed && n > 0 && !os_write_at(f->file, bytes, n, offset))
        f->failed = 1;
    return !f->failed;
}

int hookfile_cut(SAFile file, long long size)
{
    HookFile *f = (HookFile *)file;
    long long now;
    flush_pending(f);
    if (!os_size(f->file, &now))
        return 0;
    return now <= size || os_truncate(f->file, size);
}

OsFile hookfile_hold(SAFile file) { return os_duplicate(((HookFile *)file)->file); }

long long hookfile_trim_table(OsFile file, long long header_length, long long record_length, long long limit)
{
    long long size;
    if (!os_size(file, &size) || record_length <= 0)
        return -1;
    if (size < header_length)
        return hold_one_zero_byte(file) ? 0 : -1;
    long long whole = (size - header_length) / record_length;
    if (whole > 0x7fffffffLL)
        whole = 0x7fffffffLL;
    if (whole > limit)
        whole = limit;
    long long end = header_length + whole * record_length;
    unsigned char count[4];
    for (int i = 0; i < 4; i++)
        count[i] = (unsigned char)((unsigned long long)whole >> (8 * i));
    if (!os_write_at(file, count, 4, 4) || !os_truncate(file, end))
        return -1;
    /* The end mark fits where a cut record stood. */
    if (size > end && !os_write_at(file, "\x1a", 1, end))
        return -1;
    return whole;
}

int hookfile_shrunk(SAFile file)
{
    HookFile *f = (HookFile *)file;
    long long size;
    return f->map.faulted || !os_size(f->file, &size) || size < f->size;
}

int hookfile_reset_new(SAFile file)
{
    HookFile *f = (HookFile *)file;
    f->mode = BufferEmpty;
    f->buf_len = 0;
    f->discard = 1;
    return hold_one_zero_byte(f->file);
}
