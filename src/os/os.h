/*
 * os.h - everything the tool takes from the operating system, behind one
 * interface: files opened by UTF-8 name, their identity, positioned reads
 * and writes, size and truncation, the read-only mapping for reads out of
 * order, page memory, the run's random key, stop requests, standard error
 * and the lines written to it, and the console window a double-click opens.
 *
 * os_posix.cpp implements it on Unix systems and os_windows.cpp on Windows;
 * the build compiles the one for its system, so no other file asks which
 * system it runs on. Names are UTF-8 everywhere; on Windows this module
 * turns them into UTF-16 for the system and back.
 *
 * Every function returns its outcome and none prints, but for
 * os_message_line.
 */
#ifndef TABWELD_OS_H
#define TABWELD_OS_H

#include <atomic>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------ */
/* Files.                                                                   */

/* An open file: a descriptor on Unix, a handle on Windows. */
typedef intptr_t OsFile;
#define OS_NO_FILE ((OsFile)-1)

/* How os_open opens a file: any of these, OS_READ or OS_WRITE at least. */
enum {
    OS_READ = 1,     /* for reading */
    OS_WRITE = 2,    /* for writing */
    OS_CREATE = 4,   /* made when it is not there */
    OS_TRUNCATE = 8, /* emptied when it is there */
    OS_APPEND = 16   /* every write goes to the end of the file */
};

/* Opens the file of UTF-8 name name. A file opened only for reading can be
 * opened while other programs hold it open, even for writing, and lets them
 * go on reading and writing it; a file opened for writing lets others read
 * it only, and cannot be opened while another program holds it without
 * allowing others to write (its bytes then stay as they are). The handle is
 * not inherited by programs the process starts. OS_NO_FILE on failure. */
OsFile os_open(const char *name, int mode);

/* Closes the file. 1 when it closed cleanly. */
int os_close(OsFile f);

/* A second handle of the open file, which stays open when the first is
 * closed (the caller closes it), or OS_NO_FILE. */
OsFile os_duplicate(OsFile f);

/* Reads up to n bytes at offset; returns how many it got (fewer at the end
 * of the file or on an error). */
size_t os_read_at(OsFile f, void *p, size_t n, long long offset);

/* Writes n bytes at offset; 1 when all of them reached the file. */
int os_write_at(OsFile f, const void *p, size_t n, long long offset);

/* The file's size now, into *size; 0 when it cannot be told. */
int os_size(OsFile f, long long *size);

/* Cuts or extends the file to size bytes; 1 when done. */
int os_truncate(OsFile f, long long size);

/* Copies n bytes of from at from_offset to to at to_offset, within the
 * system where it can (no bytes through the process); 1 when all of them
 * reached to, 0 when from ended first or a write failed. */
int os_copy_range(OsFile from, long long from_offset, OsFile to, long long to_offset, long long n);

/* What makes a file the file it is, whatever name leads to it: the device
 * and inode on Unix, the volume serial number and file index on Windows. */
typedef struct {
    uint64_t volume;
    uint64_t index;
} OsFileId;

/* The identity of an open file; 0 when it cannot be told. */
int os_file_id(OsFile f, OsFileId *id);

/* The identity of the file a name leads to (through links): 1, or 0 when
 * there is no such file or the system cannot tell, or -1 when memory for the
 * name runs out. */
int os_name_id(const char *name, OsFileId *id);

inline int os_same_file(const OsFileId *a, const OsFileId *b)
{
    return a->volume == b->volume && a->index == b->index;
}

/* What os_remove did. */
typedef enum {
    OsRemoved,   /* the file was there and is gone */
    OsNotThere,  /* no file of that name */
    OsNotRemoved /* it is there, and stays */
} OsRemoval;

OsRemoval os_remove(const char *name);

/* ------------------------------------------------------------------------ */
/* The read-only mapping.                                                   */

/* A file's first length bytes mapped read-only. faulted becomes 1 when a
 * read of the mapping met a page that the file no longer holds (another
 * process shrank it): that read then gave zeros, and the mapping should not
 * be read again. */
typedef struct {
    const char *bytes;
    size_t length;
    volatile sig_atomic_t faulted;
} OsMapping;

/* Maps the first length bytes of f (at most its size) into *m. The record
 * must stay where it is until os_unmap. 0 when the file cannot be mapped; m
 * then maps nothing. */
int os_map(OsFile f, size_t length, OsMapping *m);

/* Gives back a mapping made by os_map; does nothing for one that maps
 * nothing. */
void os_unmap(OsMapping *m);

/* ------------------------------------------------------------------------ */
/* Memory.                                                                  */

/* n bytes of zeroed memory of pages of their own, or null. */
void *os_pages(size_t n);
void os_free_pages(void *p, size_t n);

/* How many bytes a file buffer takes in one read or write: enough that the
 * cost of the call itself is small beside the copying. */
size_t os_io_block(void);

/* ------------------------------------------------------------------------ */
/* Randomness.                                                              */

/* Fills key with n bytes from the system's random source; 0 when it gives
 * none. */
int os_random(void *key, size_t n);

/* What stands in for the random source when it fails: the clock in seconds
 * and in finer units, and the process number. */
void os_weak_seed(uint64_t facts[3]);

/* ------------------------------------------------------------------------ */
/* Stop requests.                                                           */

/* Non-zero once a stop was asked for since os_take_stops (on Unix the
 * signal's number). Only the system's handler sets it; the run looks at it
 * at record boundaries. */
extern std::atomic<int> os_stop_request;

inline int os_stop_requested(void) { return os_stop_request.load(std::memory_order_relaxed); }

/* Takes the stop requests for the run, clearing os_stop_request: on Unix
 * SIGINT, SIGTERM and SIGHUP are caught (those not ignored), and SIGPIPE
 * and SIGXFSZ are ignored, so that writes to a pipe nobody reads or past a
 * file size limit fail as writes; on Windows Ctrl-C, Ctrl-Break and the
 * console window closing are caught. */
void os_take_stops(void);

/* Gives back what os_take_stops found; os_stop_request keeps its value. */
void os_give_back_stops(void);

/* Ends the process the way the stop asked for, after os_give_back_stops:
 * on Unix by raising the signal again under the disposition found at the
 * start, on Windows with status STATUS_CONTROL_C_EXIT. Returns only when a
 * caller's handler lets the process go on. */
void os_end_by_stop(void);

/* ------------------------------------------------------------------------ */
/* Standard error.                                                          */

/* Keeps a closed standard error from being taken by a file the run opens
 * (something stands in for it). Returns 1 when it did so;
 * os_release_standard_error then closes the stand-in. */
int os_hold_standard_error(void);
void os_release_standard_error(int held);

/* A piece of a line: length bytes of UTF-8 text from text on. */
typedef struct {
    const char *text;
    size_t length;
} OsText;

/* Writes one line to standard error: the count pieces in turn, then the
 * line end of the system's text files. On Windows a console gets it as
 * UTF-16, so that every name reads right; a file or pipe gets the UTF-8
 * bytes. */
void os_message_line(const OsText *parts, int count);

/* Writes one line to standard output, as os_message_line does to standard
 * error. 1 when it was written. */
int os_output_line(const OsText *parts, int count);

/* Whether standard error is a terminal (a console on Windows); text for one
 * written as it is, with no line end. */
int os_error_is_terminal(void);
void os_error_text(const char *text, size_t length);

/* A clock in milliseconds that only goes forward. */
long long os_clock_ms(void);

/* ------------------------------------------------------------------------ */
/* Standard input as a stop request.                                        */

/* The stop request that standard input's end makes. */
enum { OS_STOP_INPUT = -1 };

/* Reads what standard input holds, without waiting; makes the stop request
 * OS_STOP_INPUT when it is at its end or cannot be read. */
void os_poll_input(void);

/* Keeps a closed standard input from being taken by a file the run opens,
 * which os_poll_input would then read: something at its end stands in, so
 * the first poll stops the run. Returns 1 when it did so;
 * os_release_standard_input then closes the stand-in. */
int os_hold_standard_input(void);
void os_release_standard_input(int held);

/* The exit status of a run stopped by OS_STOP_INPUT (on Windows
 * os_end_by_stop ends such a run as any other stop). */
int os_input_stop_status(void);

/* ------------------------------------------------------------------------ */
/* Failure reasons.                                                         */

/* While on, the file calls keep the system's reason for a failure: the
 * first since os_clear_failure (a later one replaces "no such file"). */
void os_note_failures(int on);
void os_clear_failure(void);

/* The reason kept, in words, the file name it concerns (null when the call
 * had none) and whether it said "no such file"; 0 when none was kept. */
int os_failure(const char **name, const char **reason, int *not_found);

/* ------------------------------------------------------------------------ */
/* The console window.                                                      */

/* Whether the window the run shows in closes as the run ends: the console
 * holds this process alone (console_processes, as the system counts them;
 * none without a console), as when a double-click started it, and standard
 * input reads from that console. Not when a prompt, a script or another
 * program shares the console, nor with standard input redirected. */
int os_window_is_own(unsigned long console_processes, int input_is_console);

/* In a window of its own (os_window_is_own, for the console the process
 * runs in), writes line to standard error and waits for a key, so that what
 * the run wrote can be read before the window closes; otherwise does
 * nothing. Unix has no such window: nothing there. */
void os_hold_own_window(const char *line);

#ifdef _WIN32
/* The command line as UTF-8, from the UTF-16 one that wmain receives: argc
 * strings and a null, or null when memory runs out. */
char **os_utf8_arguments(int argc, wchar_t **argv);

/* The name every file call gives the system for a UTF-8 name: in UTF-16,
 * made full as the system makes it (from the current folder, "/" as "\",
 * "." and ".." resolved) and marked "\\?\" ("\\?\UNC\" for a network
 * share), so that a name beyond 260 units works whatever the system's
 * long-path setting; a device name (NUL, COM1) and a marked name stay as
 * the system reads them. In local when it fits, else on the heap; null when
 * that memory runs out. os_release_system_name gives it back. */
enum { OS_NAME_LOCAL = 1024 };
wchar_t *os_system_name(const char *name, wchar_t local[OS_NAME_LOCAL]);
void os_release_system_name(wchar_t *w, const wchar_t *local);
#endif

#endif
