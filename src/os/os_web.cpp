/*
 * os_web.cpp - the operating system's services in a web page, where the
 * tool runs as WebAssembly in a worker of the page: its files are in memory
 * (the page writes the tables into the runtime's in-memory file system and
 * takes the outputs from there), there is no terminal and no standard input,
 * and no signal reaches the run: the page's Cancel stands for the end of
 * standard input (--stop-on-eof), and the page ends the worker besides.
 * Standard output and standard error are lines the page receives.
 */
#include "os.h"
#define TABWELD_OS_STAT_IDS
#include "os_shared.h"
#include "os_errno.h"

#include "heap.h"

#include <emscripten.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* Files: the in-memory file system's descriptors (and os_errno.h's calls). */

OsFile os_open(const char *name, int mode)
{
    int fd = open(name, open_flags(mode), 0666);
    if (fd < 0)
        note_failure(name, errno);
    return fd < 0 ? OS_NO_FILE : (OsFile)fd;
}


OsFile os_duplicate(OsFile f)
{
    int fd = dup((int)f);
    return fd < 0 ? OS_NO_FILE : (OsFile)fd;
}





int os_copy_range(OsFile from, long long from_offset, OsFile to, long long to_offset, long long n)
{
    return copy_through(from, from_offset, to, to_offset, n);
}


/* ------------------------------------------------------------------------ */
/* The read-only mapping: a copy of the file in the heap, read once. No     */
/* other program shares the in-memory files, so the copy never goes stale.  */

int os_map(OsFile f, size_t length, OsMapping *m)
{
    m->bytes = NULL;
    m->length = 0;
    m->faulted = 0;
    if (length == 0)
        return 0;
    char *p = (char *)heap_malloc(length);
    if (p == NULL)
        return 0;
    if (os_read_at(f, p, length, 0) != length) {
        heap_free(p);
        return 0;
    }
    m->bytes = p;
    m->length = length;
    return 1;
}

void os_unmap(OsMapping *m)
{
    heap_free((void *)m->bytes);
    m->bytes = NULL;
    m->length = 0;
}

/* ------------------------------------------------------------------------ */
/* Memory.                                                                  */

void *os_pages(size_t n)
{
    void *p = heap_malloc(n);
    if (p != NULL)
        memset(p, 0, n);
    return p;
}

void os_free_pages(void *p, size_t) { heap_free(p); }

/* A read or write is a copy between the heap and the in-memory file. */
size_t os_io_block(void) { return (size_t)1 << 16; }

/* ------------------------------------------------------------------------ */
/* Threads: the page's build has none (threads in a page need a policy of   */
/* the server the page cannot count on), so the join runs on one.           */

int os_processors(void) { return 1; }

int os_thread_start(OsThread *, void (*)(void *), void *) { return 0; }

void os_thread_join(OsThread *) {}

/* With one thread a gate has no one to wait for or wake. */
int os_gate_init(OsGate *) { return 1; }
void os_gate_release(OsGate *) {}
void os_gate_lock(OsGate *) {}
void os_gate_unlock(OsGate *) {}
void os_gate_wait(OsGate *, int) {}
void os_gate_wake_one(OsGate *, int) {}
void os_gate_wake_all(OsGate *, int) {}

/* ------------------------------------------------------------------------ */
/* Randomness: the browser's cryptographic source.                          */

int os_random(void *key, size_t n) { return getentropy(key, n) == 0; }

void os_weak_seed(uint64_t facts[3])
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    facts[0] = (uint64_t)t.tv_sec;
    facts[1] = (uint64_t)t.tv_nsec;
    facts[2] = 0;
}

/* ------------------------------------------------------------------------ */
/* Stop requests: none reach the run; the page ends its worker instead.     */

std::atomic<int> os_stop_request(0);

void os_take_stops(void) { os_stop_request.store(0, std::memory_order_relaxed); }

void os_give_back_stops(void) {}

void os_end_by_stop(void) {}

int os_input_stop_status(void) { return 130; }

/* ------------------------------------------------------------------------ */
/* Standard input: there is none; its end is the page's Cancel.             */

/* Whether the page asked the run to stop: the worker's stopAsked, when it
 * has one (a look costs the worker a request of its own, so it is made at
 * most every 100 ms). */
EM_JS(int, web_stop_asked, (), { return Module["stopAsked"] ? Module["stopAsked"]() : 0; });

int os_hold_standard_input(void) { return 0; }

void os_release_standard_input(int) {}

void os_poll_input(void)
{
    static long long looked_at = -1;
    long long now = os_clock_ms();
    if (looked_at >= 0 && now - looked_at < 100)
        return;
    looked_at = now;
    if (web_stop_asked()) {
        int none = 0;
        os_stop_request.compare_exchange_strong(none, OS_STOP_INPUT, std::memory_order_relaxed);
    }
}

/* ------------------------------------------------------------------------ */
/* Standard error and output: lines handed to the page.                     */

int os_hold_standard_error(void) { return 0; }

void os_release_standard_error(int) {}

void os_message_line(const OsText *parts, int count)
{
    for (int i = 0; i < count; i++)
        fwrite(parts[i].text, 1, parts[i].length, stderr);
    fputc('\n', stderr);
}

/* The page is no terminal: progress comes as "progress N" lines. */
int os_error_is_terminal(void) { return 0; }

/* ------------------------------------------------------------------------ */
/* The console window: a page has none.                                     */

int os_window_is_own(unsigned long, int) { return 0; }

void os_hold_own_window(const char *) {}
