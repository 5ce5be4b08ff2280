/*
 * hookfile.h - the file I/O that the DBF library runs on: the hooks a table
 * is opened or created with, and what the table module may ask of a file
 * opened through them (its SAFile).
 */
#ifndef TABWELD_HOOKFILE_H
#define TABWELD_HOOKFILE_H

#include "os.h"

#include <shapefil.h>

/* Fills hooks with this module's I/O. for_create: the hooks to create a
 * table with, under which a code page file that cannot be opened counts as
 * a failed write instead of reaching the library as a null file. */
void hookfile_setup(SAHooks *hooks, int for_create);

/* Whether a file closed since hookfile_clear_close_failure could not be
 * written in full (or, while creating, a code page file not at all). */
void hookfile_clear_close_failure(void);
int hookfile_close_failed(void);

/* The file's size now, into *size; 0 when it cannot be told. */
int hookfile_size(SAFile file, long long *size);

/* The identity of the open file; 0 when it cannot be told. */
int hookfile_identity(SAFile file, OsFileId *id);

/* 1 once a write, flush, seek or close of the file has failed. */
int hookfile_failed(SAFile file);

/* From now on the file's writes are dropped: it keeps what it holds now. */
void hookfile_discard(SAFile file);

/* Writes n bytes at offset through the file's buffer, as the library's own
 * writes go. 0 once a write to the file has failed. */
int hookfile_write_at(SAFile file, long long offset, const char *bytes, size_t n);

/* Starts loading n bytes at offset of a mapped file into the cache; does
 * nothing for a file that is not mapped. */
void hookfile_prefetch(SAFile file, long long offset, size_t n);

/* Maps a file opened for reading only, where it can be and has not been yet
 * (as its first read out of order would), and gives the mapping's bytes and
 * length; null and 0 when it is not mapped. */
const char *hookfile_map(SAFile file, size_t *length);

/* 1 once a read of the file's mapping met a page the file no longer holds. */
int hookfile_map_faulted(SAFile file);

/* The file of the OS module behind the hooks, for positioned reads and
 * writes that do not go through the buffer. */
OsFile hookfile_os_file(SAFile file);

/* Writes n bytes at offset straight to the file, after the buffer's pending
 * bytes; recorded as the buffered writes are. 0 once a write has failed. */
int hookfile_write_direct(SAFile file, long long offset, const char *bytes, size_t n);

/* Cuts the file to size bytes where it holds more; 0 when it cannot. */
int hookfile_cut(SAFile file, long long size);

/* A handle of the file that outlives its closing (the caller closes it with
 * os_close), or OS_NO_FILE. */
OsFile hookfile_hold(SAFile file);

/* Makes the file of a table that could not be written in full tell the
 * truth: cut to its whole records, at most limit of them, under a header
 * that counts exactly those (and an end mark where a cut record stood), or
 * one zero byte when not even the header is there. Returns the records it
 * holds then, or -1 when it could not be cut. */
long long hookfile_trim_table(OsFile file, long long header_length, long long record_length, long long limit);

/* 1 when the file holds less than it held when it was opened: another
 * process shrank it, and reads may have given zeros for its lost bytes. */
int hookfile_shrunk(SAFile file);

/* Empties a created table's file back to its one zero byte and drops every
 * later write. 0 when the file could not be reset. */
int hookfile_reset_new(SAFile file);

/* Makes a new, empty file hold the one zero byte that a created table's file
 * holds until its header is written: some releases of the library write
 * that byte themselves, others leave the file empty. 0 when it cannot. */
int hookfile_settle_new(SAFile file);

#endif
