/*
 * os_posix.cpp - the operating system's services on Unix systems: plain
 * descriptors, pread and pwrite, mmap with a SIGBUS handler, getentropy,
 * signals, and standard error through stdio.
 */
#include "os.h"
#define TABWELD_OS_STAT_IDS
#include "os_shared.h"
#include "os_errno.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h> /* getentropy: glibc 2.25 and later, musl, the BSDs */
#if defined(__APPLE__)
#include <sys/random.h> /* getentropy on macOS */
#endif

/* ------------------------------------------------------------------------ */
/* Files (the calls alike in the page's room are in os_errno.h).            */

OsFile os_open(const char *name, int mode)
{
    int fd = open(name, open_flags(mode) | O_CLOEXEC, 0666);
    if (fd < 0)
        note_failure(name, errno);
    return fd < 0 ? OS_NO_FILE : (OsFile)fd;
}


/* The copy never takes descriptors 0 to 2, which a closed standard stream
 * would otherwise hand to it. */
OsFile os_duplicate(OsFile f)
{
    int fd = fcntl((int)f, F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? OS_NO_FILE : (OsFile)fd;
}






int os_copy_range(OsFile from, long long from_offset, OsFile to, long long to_offset, long long n)
{
#if defined(__linux__)
    /* copy_file_range keeps the bytes in the kernel; where it cannot copy
     * (another file system, an old kernel) the copy goes through the process. */
    while (n > 0) {
        off_t in = (off_t)from_offset, out = (off_t)to_offset;
        size_t chunk = n < (1LL << 30) ? (size_t)n : (size_t)1 << 30;
        ssize_t c = copy_file_range((int)from, &in, (int)to, &out, chunk, 0);
        if (c < 0 && errno == EINTR)
            continue;
        if (c < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT || errno == EIO)) {
            note_failure(NULL, errno);
            return 0;
        }
        if (c <= 0)
            break;
        from_offset += c;
        to_offset += c;
        n -= c;
    }
#endif
    return copy_through(from, from_offset, to, to_offset, n);
}


/* ------------------------------------------------------------------------ */
/* Threads.                                                                 */

int os_processors(void)
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

static void *thread_main(void *p)
{
    OsThread *t = (OsThread *)p;
    quiet_thread = 1;
    t->run(t->arg);
    return NULL;
}

int os_thread_start(OsThread *t, void (*run)(void *arg), void *arg)
{
    t->run = run;
    t->arg = arg;
    /* The new thread inherits a mask that blocks the stop signals, so that
     * they reach the thread that took them. */
    sigset_t block, before;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    pthread_t thread;
    int r = pthread_create(&thread, NULL, thread_main, t);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (r != 0)
        return 0;
    t->handle = (uintptr_t)thread;
    return 1;
}

void os_thread_join(OsThread *t) { pthread_join((pthread_t)t->handle, NULL); }

typedef struct {
    pthread_mutex_t lock;
    pthread_cond_t condition[2];
} PosixGate;

static_assert(sizeof(PosixGate) <= sizeof(OsGate), "a gate's lock and conditions fit its record");

int os_gate_init(OsGate *g)
{
    PosixGate *p = (PosixGate *)g->opaque;
    if (pthread_mutex_init(&p->lock, NULL) != 0)
        return 0;
    if (pthread_cond_init(&p->condition[0], NULL) != 0) {
        pthread_mutex_destroy(&p->lock);
        return 0;
    }
    if (pthread_cond_init(&p->condition[1], NULL) != 0) {
        pthread_cond_destroy(&p->condition[0]);
        pthread_mutex_destroy(&p->lock);
        return 0;
    }
    return 1;
}

void os_gate_release(OsGate *g)
{
    PosixGate *p = (PosixGate *)g->opaque;
    pthread_cond_destroy(&p->condition[1]);
    pthread_cond_destroy(&p->condition[0]);
    pthread_mutex_destroy(&p->lock);
}

void os_gate_lock(OsGate *g) { pthread_mutex_lock(&((PosixGate *)g->opaque)->lock); }
void os_gate_unlock(OsGate *g) { pthread_mutex_unlock(&((PosixGate *)g->opaque)->lock); }
void os_gate_wait(OsGate *g, int condition)
{
    PosixGate *p = (PosixGate *)g->opaque;
    pthread_cond_wait(&p->condition[condition], &p->lock);
}
void os_gate_wake_one(OsGate *g, int condition)
{
    pthread_cond_signal(&((PosixGate *)g->opaque)->condition[condition]);
}
void os_gate_wake_all(OsGate *g, int condition)
{
    pthread_cond_broadcast(&((PosixGate *)g->opaque)->condition[condition]);
}

/* ------------------------------------------------------------------------ */
/* The read-only mapping.                                                   */

/* Should another process shrink a mapped file, a read from a page beyond
 * its new end raises SIGBUS: the handler puts a page of zeros there and
 * marks the mapping, which its owner then stops reading. (A shrink to within
 * a page reads zeros without a fault; the owner compares sizes for that.) A
 * SIGBUS at any other address takes the path it would have taken without
 * the handler, which is installed while any file is mapped. */
enum { MAPPINGS_MAX = 8 };
static OsMapping *volatile mappings[MAPPINGS_MAX];
static int mapping_count;
static struct sigaction sigbus_before;
static uintptr_t page_size; /* read as the handler is installed: sysconf is not safe in a handler */

/* The page of zeros in place of a lost one. Other threads may read the page
 * at that moment, and get the file's bytes, zeros or a fault of their own
 * (which maps zeros again): ThreadSanitizer would take its interceptor's
 * view of the mapping for a write racing with those reads, so its build
 * asks the system directly. */
#if defined(__SANITIZE_THREAD__) && defined(__linux__)
#include <sys/syscall.h>
static int map_zeros(void *start, size_t n)
{
    return syscall(SYS_mmap, start, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1;
}
#else
static int map_zeros(void *start, size_t n)
{
    return mmap(start, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}
#endif

static void on_sigbus(int sig, siginfo_t *info, void *context)
{
    const char *at = (const char *)info->si_addr;
    for (int i = 0; i < MAPPINGS_MAX; i++) {
        OsMapping *m = mappings[i];
        if (m == NULL || at < m->bytes || at >= m->bytes + m->length)
            continue;
        void *start = (void *)((uintptr_t)at & ~(page_size - 1));
        if (!map_zeros(start, page_size))
            break;
        m->faulted = 1;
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

int os_map(OsFile f, size_t length, OsMapping *m)
{
    m->bytes = NULL;
    m->length = 0;
    m->faulted = 0;
    if (length == 0 || mapping_count == MAPPINGS_MAX)
        return 0;
    void *p = mmap(NULL, length, PROT_READ, MAP_SHARED, (int)f, 0);
    if (p == MAP_FAILED)
        return 0;
    if (mapping_count == 0) {
        page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGBUS, &sa, &sigbus_before) != 0) {
            munmap(p, length);
            return 0;
        }
    }
    m->bytes = (const char *)p;
    m->length = length;
    for (int i = 0; i < MAPPINGS_MAX; i++)
        if (mappings[i] == NULL) {
            mappings[i] = m;
            break;
        }
    mapping_count++;
    return 1;
}

void os_unmap(OsMapping *m)
{
    if (m->bytes == NULL)
        return;
    for (int i = 0; i < MAPPINGS_MAX; i++)
        if (mappings[i] == m)
            mappings[i] = NULL;
    munmap((void *)m->bytes, m->length);
    m->bytes = NULL;
    m->length = 0;
    if (--mapping_count == 0)
        sigaction(SIGBUS, &sigbus_before, NULL);
}

/* ------------------------------------------------------------------------ */
/* Memory.                                                                  */

void *os_pages(size_t n)
{
    void *p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

void os_free_pages(void *p, size_t n) { munmap(p, n); }

/* A read or write is a system call into the page cache: beyond 64 KiB a
 * larger block saves little and costs private memory per open file. */
size_t os_io_block(void) { return (size_t)1 << 16; }

/* ------------------------------------------------------------------------ */
/* Randomness.                                                              */

int os_random(void *key, size_t n) { return getentropy(key, n) == 0; }

void os_weak_seed(uint64_t facts[3])
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    facts[0] = (uint64_t)t.tv_sec;
    facts[1] = (uint64_t)t.tv_nsec;
    facts[2] = (uint64_t)getpid();
}

/* ------------------------------------------------------------------------ */
/* Stop requests.                                                           */

std::atomic<int> os_stop_request(0);

/* The signals that stop a run. */
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
enum { STOP_SIGNALS = sizeof stop_signals / sizeof stop_signals[0] };

/* The dispositions the run found, given back by os_give_back_stops. */
static struct sigaction stop_before[STOP_SIGNALS];
static int stop_caught[STOP_SIGNALS]; /* the run's handler was installed for it */
static struct sigaction broken_pipe_before, file_size_before;

static void note_stop_signal(int sig)
{
    int none = 0;
    os_stop_request.compare_exchange_strong(none, sig, std::memory_order_relaxed);
}

/* A stop signal is caught unless it is ignored (nohup, a background job). */
void os_take_stops(void)
{
    os_stop_request.store(0, std::memory_order_relaxed);
    struct sigaction stop, ignore;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = note_stop_signal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int k = 0; k < STOP_SIGNALS; k++)
        sigaddset(&stop.sa_mask, stop_signals[k]);
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int k = 0; k < STOP_SIGNALS; k++) {
        sigaction(stop_signals[k], NULL, &stop_before[k]);
        stop_caught[k] = (stop_before[k].sa_flags & SA_SIGINFO) != 0 || stop_before[k].sa_handler != SIG_IGN;
        if (stop_caught[k])
            sigaction(stop_signals[k], &stop, NULL);
    }
    sigaction(SIGPIPE, &ignore, &broken_pipe_before);
    sigaction(SIGXFSZ, &ignore, &file_size_before);
}

void os_give_back_stops(void)
{
    for (int k = 0; k < STOP_SIGNALS; k++)
        if (stop_caught[k])
            sigaction(stop_signals[k], &stop_before[k], NULL);
    sigaction(SIGPIPE, &broken_pipe_before, NULL);
    sigaction(SIGXFSZ, &file_size_before, NULL);
}

/* In the tool the signal's default action ends the process; a signal from
 * here on meets its own disposition. */
void os_end_by_stop(void)
{
    int sig = os_stop_requested();
    if (sig > 0)
        raise(sig);
}

int os_input_stop_status(void) { return 130; }

/* Puts /dev/null, opened with flags, in the place of descriptor fd when fd
 * is closed. 1 when it did so. */
static int stand_in(int fd, int flags)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return 0;
    int null = open("/dev/null", flags);
    if (null < 0 || null == fd)
        return null == fd;
    int held = dup2(null, fd) == fd;
    close(null);
    return held;
}

int os_hold_standard_input(void) { return stand_in(0, O_RDONLY); }

void os_release_standard_input(int held)
{
    if (held)
        close(0);
}

/* Reads what standard input holds now, without waiting: a stop once it is
 * at its end or fails. */
void os_poll_input(void)
{
    struct pollfd p = {0, POLLIN, 0};
    int ready;
    do
        ready = poll(&p, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return;
    ssize_t got = -1;
    if (ready > 0 && !(p.revents & POLLNVAL)) {
        char buf[512];
        do
            got = read(0, buf, sizeof buf);
        while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
    }
    if (got <= 0) {
        int none = 0;
        os_stop_request.compare_exchange_strong(none, OS_STOP_INPUT, std::memory_order_relaxed);
    }
}

/* ------------------------------------------------------------------------ */
/* Standard error.                                                          */

/* A closed standard error would go to the first file opened, and every line
 * meant for it (the library's too) into that table: /dev/null stands in for
 * it during the run. */
int os_hold_standard_error(void) { return stand_in(2, O_WRONLY); }

void os_release_standard_error(int held)
{
    if (held)
        close(2);
}

void os_message_line(const OsText *parts, int count)
{
    flockfile(stderr);
    for (int i = 0; i < count; i++)
        fwrite(parts[i].text, 1, parts[i].length, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
}

int os_error_is_terminal(void) { return isatty(2); }

/* ------------------------------------------------------------------------ */
/* The console window.                                                      */

/* A terminal's window belongs to its shell, never to the run. */
int os_window_is_own(unsigned long, int) { return 0; }

void os_hold_own_window(const char *) {}
