/*
 * hookfile.cpp - the files behind the DBF library's I/O hooks.
 *
 * Each file the library opens is a plain descriptor with one buffer of its
 * own (HookFile), which keeps the library's many seeks free of system calls
 * and records every failed write, flush, seek or close, so that a table's
 * failures are known when it is closed.
 */
#include "hookfile.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* One open file as the hooks see it: a plain descriptor and one buffer.
 *
 * The library seeks before every record it reads or writes, nearly always
 * to where the file already is (and, writing, one byte back over the end
 * mark it put after the previous record). stdio drops its buffer on every
 * seek, which costs a system call or two per record; this buffer survives
 * such seeks:
 *   - reading, it holds file bytes from buf_start on. A read that goes on
 *     where the previous one ended (records in order) refills it in one
 *     large block. Any other read (a record elsewhere, as the join's lookups
 *     are) is copied from a read-only mapping of the file, which spares a
 *     system call per lookup, or, without one, read on its own.
 *   - writing, it holds bytes not yet in the file, from buf_start on. A seek
 *     into them or to their end only moves the position; they go to the file
 *     when the buffer is full, on a seek elsewhere, on a flush, before a read
 *     and on close.
 * Every failed write, flush, seek or close is recorded in failed, since a
 * buffered write only fails later, when its bytes reach the file. */
enum { HOOK_BUFFER = 1 << 16 };

/* The buffer holds any single read or write of the library whole: the
 * largest are a header's field descriptors (read at once, all but the first
 * 32 bytes of a header whose 16-bit length allows at most 65535; written at
 * once, 32 bytes for each of at most 2046 fields) and a record (whose 16-bit
 * length allows at most 65535 bytes). A larger one is refused, never split. */
enum { HOOK_IO_MAX = 65535 };
static_assert((int)HOOK_IO_MAX <= (int)HOOK_BUFFER, "one read or write fits the buffer");

typedef enum { BufferEmpty, BufferRead, BufferWrite } BufferMode;

typedef struct {
    int fd;              /* the open file */
    int failed;          /* a write, flush, seek or close has failed */
    int discard;         /* writes are dropped: the file keeps what it holds */
    BufferMode mode;     /* what buf holds */
    long long pos;       /* the file position as the library sees it */
    long long read_end;  /* where the previous read ended */
    long long buf_start; /* file offset of buf[0] */
    size_t buf_len;      /* bytes read into buf, or pending in it */
    long long size;      /* the file's size when it was opened */
    const char *map;     /* read-only mapping of the file's first map_len bytes, or null */
    size_t map_len;      /* bytes mapped */
    volatile sig_atomic_t map_faulted; /* a mapped page lay beyond the file's end: the mapping is no longer read */
    int mappable;        /* opened for reading only, and not yet tried to map */
    char buf[HOOK_BUFFER];
} HookFile;

/* Set by the close hook when a file could not be written in full. */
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

/* Leaves the file holding exactly one zero byte, as a created table's file
 * holds it before its header is written. 0 when it cannot. */
static int hold_one_zero_byte(int fd) { return ftruncate(fd, 0) == 0 && write_at(fd, "", 1, 0); }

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

/* Read-only files are mapped. Should another process shrink a mapped file,
 * a copy from a page beyond its new end raises SIGBUS: the handler puts a
 * page of zeros there and marks the file, which from then on is read rather
 * than copied from the mapping.
 * (A shrink to within a page reads zeros without a fault; hookfile_shrunk
 * compares sizes for that.) A SIGBUS at any other address takes the path it
 * would have taken without the handler, which is installed while any file
 * is mapped. */
enum { MAPPED_FILES_MAX = 8 };
static HookFile *volatile mapped_files[MAPPED_FILES_MAX];
static int mapped_count;
static struct sigaction sigbus_before;
static uintptr_t page_size; /* read as the handler is installed: sysconf is not safe in a handler */

static void on_sigbus(int sig, siginfo_t *info, void *context)
{
    const char *at = (const char *)info->si_addr;
    for (int i = 0; i < MAPPED_FILES_MAX; i++) {
        HookFile *f = mapped_files[i];
        if (f == NULL || at < f->map || at >= f->map + f->map_len)
            continue;
        void *start = (void *)((uintptr_t)at & ~(page_size - 1));
        if (mmap(start, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            break;
        f->map_faulted = 1;
        return;
    }
    if (sigbus_before.sa_flags & SA_SIGINFO) {
        sigbus_before.sa_sigaction(sig, info, context);
    } else if (sigbus_before.sa_handler != SIG_DFL && sigbus_before.sa_handler != SIG_IGN) {
        sigbus_before.sa_handler(sig);
    } else {
        /* Back to the disposition the tool found; the fault repeats on return. */
        sigaction(SIGBUS, &sigbus_before, NULL);
    }
}

/* Maps the file read-only when it can be, at its first read out of order
 * (the header and records in order never need it), and registers the
 * mapping; a file that cannot be mapped is simply read. */
static void map_file(HookFile *f)
{
    if (f->size <= 0 || (unsigned long long)f->size > (size_t)-1 || mapped_count == MAPPED_FILES_MAX)
        return;
    void *m = mmap(NULL, (size_t)f->size, PROT_READ, MAP_SHARED, f->fd, 0);
    if (m == MAP_FAILED)
        return;
    if (mapped_count == 0) {
        page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGBUS, &sa, &sigbus_before) != 0) {
            munmap(m, (size_t)f->size);
            return;
        }
    }
    f->map = (const char *)m;
    f->map_len = (size_t)f->size;
    for (int i = 0; i < MAPPED_FILES_MAX; i++)
        if (mapped_files[i] == NULL) {
            mapped_files[i] = f;
            break;
        }
    mapped_count++;
}

static void unmap_file(HookFile *f)
{
    if (f->map == NULL)
        return;
    for (int i = 0; i < MAPPED_FILES_MAX; i++)
        if (mapped_files[i] == f)
            mapped_files[i] = NULL;
    munmap((void *)f->map, f->map_len);
    f->map = NULL;
    if (--mapped_count == 0)
        sigaction(SIGBUS, &sigbus_before, NULL);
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
    f->read_end = 0;
    f->buf_start = 0;
    f->buf_len = 0;
    f->map = NULL;
    f->map_len = 0;
    f->map_faulted = 0;
    struct stat st;
    f->size = fstat(f->fd, &st) == 0 ? (long long)st.st_size : -1;
    f->mappable = flags == O_RDONLY;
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
    if (!in_order && f->map != NULL && !f->map_faulted && f->pos >= 0 &&
        (unsigned long long)f->pos + want <= f->map_len) {
        memcpy(out, f->map + f->pos, want);
        if (!f->map_faulted) {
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
        f->buf_len = read_at(f->fd, f->buf, in_order ? (size_t)HOOK_BUFFER : want - got, f->pos);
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
         (size_t)(f->pos - f->buf_start) + n > HOOK_BUFFER))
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
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return 0;
    return st.st_size != 0 || hold_one_zero_byte(f->fd);
}

static int hook_flush(SAFile file) { return flush_pending((HookFile *)file) == 0 ? 0 : EOF; }

static int hook_close(SAFile file)
{
    HookFile *f = (HookFile *)file;
    int r = flush_pending(f);
    unmap_file(f);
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

int hookfile_stat(SAFile file, struct stat *st) { return fstat(((HookFile *)file)->fd, st); }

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
    if (f->map == NULL || f->map_faulted || offset < 0 || (unsigned long long)offset + n > f->map_len)
        return;
    for (size_t at = 0; at < n; at += 64)
        __builtin_prefetch(f->map + offset + at);
}

int hookfile_hold(SAFile file) { return fcntl(((HookFile *)file)->fd, F_DUPFD_CLOEXEC, 3); }

void hookfile_trim_table(int fd, long long header_length, long long record_length)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || record_length <= 0)
        return;
    long long size = (long long)st.st_size;
    if (size < header_length) {
        hold_one_zero_byte(fd);
        return;
    }
    long long whole = (size - header_length) / record_length;
    if (whole > 0x7fffffffLL)
        whole = 0x7fffffffLL;
    long long end = header_length + whole * record_length;
    unsigned char count[4];
    for (int i = 0; i < 4; i++)
        count[i] = (unsigned char)((unsigned long long)whole >> (8 * i));
    if (!write_at(fd, (const char *)count, 4, 4) || ftruncate(fd, (off_t)end) != 0)
        return;
    /* The end mark fits where a partial record stood. */
    if (size > end)
        write_at(fd, "\x1a", 1, end);
}

int hookfile_shrunk(SAFile file)
{
    HookFile *f = (HookFile *)file;
    struct stat st;
    return f->map_faulted || fstat(f->fd, &st) != 0 || (long long)st.st_size < f->size;
}

int hookfile_reset_new(SAFile file)
{
    HookFile *f = (HookFile *)file;
    f->mode = BufferEmpty;
    f->buf_len = 0;
    f->discard = 1;
    return hold_one_zero_byte(f->fd);
}
