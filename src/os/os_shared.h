/*
 * os_shared.h - what the OS module's rooms do alike: a copy between two
 * files through the process, and (for the systems of stat) a file's
 * identity (os_file_id and os_name_id, defined here for the room that asks
 * for them with TABWELD_OS_STAT_IDS). Private to the OS module: each room
 * includes it once, after os.h.
 */
#ifndef TABWELD_OS_SHARED_H
#define TABWELD_OS_SHARED_H

#include "os.h"

/* The copy through the process: a megabyte at a time. */
static inline int copy_through(OsFile from, long long from_offset, OsFile to, long long to_offset, long long n)
{
    const size_t size = (size_t)1 << 20;
    char *buf = n > 0 ? (char *)os_pages(size) : NULL;
    if (n > 0 && buf == NULL)
        return 0;
    int ok = 1;
    while (ok && n > 0) {
        size_t want = n < (long long)size ? (size_t)n : size;
        size_t got = os_read_at(from, buf, want, from_offset);
        ok = got == want && os_write_at(to, buf, got, to_offset);
        from_offset += (long long)got;
        to_offset += (long long)got;
        n -= (long long)got;
    }
    if (buf != NULL)
        os_free_pages(buf, size);
    return ok;
}

#ifdef TABWELD_OS_STAT_IDS
#include <sys/stat.h>

/* A file's identity on a system of stat: its device and inode. */
static inline void id_of(const struct stat *st, OsFileId *id)
{
    id->volume = (uint64_t)st->st_dev;
    id->index = (uint64_t)st->st_ino;
}

int os_file_id(OsFile f, OsFileId *id)
{
    struct stat st;
    if (fstat((int)f, &st) != 0)
        return 0;
    id_of(&st, id);
    return 1;
}

int os_name_id(const char *name, OsFileId *id)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return 0;
    id_of(&st, id);
    return 1;
}
#endif

#endif
