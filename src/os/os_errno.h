/*
 * os_errno.h - what the systems of descriptors and errno codes (os_posix.cpp,
 * os_web.cpp) do alike: the failure kept for --verbose, its reason in the
 * tool's own words (so that a reason reads the same wherever it is given),
 * and the calls that are the same on both: files, standard output and
 * error, the clock. Private to the OS module: each of those rooms includes
 * it once, after os.h.
 */
#ifndef TABWELD_OS_ERRNO_H
#define TABWELD_OS_ERRNO_H

#include "os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Whether code says that a file or a folder of its path is not there. */
static inline int errno_is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

/* The reason for code, for --verbose. */
static inline const char *errno_reason(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return "no such file or folder";
    case EACCES:
    case EPERM:
        return "access denied";
    case EROFS:
        return "the file system is read-only";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return "no space left on the device";
    case EFBIG:
        return "the file would exceed the size limit";
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return "in use by another program";
    case EISDIR:
    case ENOTEMPTY:
        return "a folder, not a file";
    case ENAMETOOLONG:
        return "the name is too long";
    case EMFILE:
    case ENFILE:
        return "too many open files";
    case EIO:
        return "an input/output error";
    default:
        return strerror(code);
    }
}


/* ------------------------------------------------------------------------ */
/* The failure kept.                                                        */

/* The failure kept since os_clear_failure, while failures are noted: the
 * first one, unless it said "no such file" and a later one says more. */
static int noting_failures;
static thread_local int quiet_thread; /* a thread of os_thread_start: its failures are not the run's */
static int failure_code;
static char failure_name[4096];

void os_note_failures(int on) { noting_failures = on; }

void os_clear_failure(void)
{
    failure_code = 0;
    failure_name[0] = '\0';
}

static int is_not_found(int code) { return errno_is_not_found(code); }

static void note_failure(const char *name, int code)
{
    if (!noting_failures || quiet_thread || code == 0 || (failure_code != 0 && !(is_not_found(failure_code) && !is_not_found(code))))
        return;
    failure_code = code;
    failure_name[0] = '\0';
    if (name != NULL)
        snprintf(failure_name, sizeof failure_name, "%s", name);
}

int os_failure(const char **name, const char **reason, int *not_found)
{
    if (failure_code == 0)
        return 0;
    *name = failure_name[0] != '\0' ? failure_name : NULL;
    *not_found = is_not_found(failure_code);
    *reason = errno_reason(failure_code);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Files: the calls alike on both (only on Unix can a signal interrupt a
 * read or a write; the retry costs the page nothing).                      */

/* The open flags of a mode of os_open. */
static inline int open_flags(int mode)
{
    int flags = (mode & OS_READ) && (mode & OS_WRITE) ? O_RDWR : (mode & OS_WRITE) ? O_WRONLY : O_RDONLY;
    if (mode & OS_CREATE)
        flags |= O_CREAT;
    if (mode & OS_TRUNCATE)
        flags |= O_TRUNC;
    if (mode & OS_APPEND)
        flags |= O_APPEND;
    return flags;
}

int os_close(OsFile f)
{
    if (close((int)f) == 0)
        return 1;
    note_failure(NULL, errno);
    return 0;
}

size_t os_read_at(OsFile f, void *p, size_t n, long long offset)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread((int)f, (char *)p + got, n - got, (off_t)(offset + (long long)got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            note_failure(NULL, errno);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

int os_write_at(OsFile f, const void *p, size_t n, long long offset)
{
    const char *from = (const char *)p;
    while (n > 0) {
        ssize_t w = pwrite((int)f, from, n, (off_t)offset);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            note_failure(NULL, w < 0 ? errno : ENOSPC);
            return 0;
        }
        from += w;
        n -= (size_t)w;
        offset += w;
    }
    return 1;
}

int os_size(OsFile f, long long *size)
{
    struct stat st;
    if (fstat((int)f, &st) != 0)
        return 0;
    *size = (long long)st.st_size;
    return 1;
}

int os_truncate(OsFile f, long long size)
{
    if (ftruncate((int)f, (off_t)size) == 0)
        return 1;
    note_failure(NULL, errno);
    return 0;
}

OsRemoval os_remove(const char *name)
{
    if (remove(name) == 0)
        return OsRemoved;
    if (errno == ENOENT)
        return OsNotThere;
    note_failure(name, errno);
    return OsNotRemoved;
}

/* ------------------------------------------------------------------------ */
/* Standard output and error, through stdio, and the clock.                 */

void os_error_text(const char *text, size_t length)
{
    fwrite(text, 1, length, stderr);
    fflush(stderr);
}

int os_output_line(const OsText *parts, int count)
{
    for (int i = 0; i < count; i++)
        fwrite(parts[i].text, 1, parts[i].length, stdout);
    fputc('\n', stdout);
    return fflush(stdout) == 0 && !ferror(stdout);
}

long long os_clock_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

#endif
