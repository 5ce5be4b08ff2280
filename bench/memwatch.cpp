// memwatch.cpp - runs a command and reports its wall time and peak memory.
//
//   memwatch OUTFILE -- command [args...]
//
// Writes one line to OUTFILE: the wall time in seconds, the peaks in kB of
// RssAnon (the private memory: heap, stack and other anonymous pages),
// RssFile (file pages mapped: the program's code and any mapped input) and
// the total resident set, then the number of samples. Exits with the
// command's status, or 128 + the signal that ended it.
//
// The figures come from /proc/PID/status, read every 2 ms while the command
// runs. The kernel keeps no high-water mark of RssAnon or RssFile, so those
// are the highest values sampled; to sample the end too, the command is
// traced and stops once as it exits, its memory still mapped, for a last
// read. The total is VmHWM, the kernel's own high-water mark of the resident
// set. Only the command's own process is watched, not processes it starts.
// Wall time runs from before the fork to the reaping of the command.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct Peaks {
    long anon_kb;
    long file_kb;
    long rss_kb;
    long samples;
};

// The kB figure of a "\nName:" line of a status text, or -1 when it has none.
static long status_kb(const char *text, const char *line_start)
{
    const char *p = strstr(text, line_start);
    return p != nullptr ? strtol(p + strlen(line_start), nullptr, 10) : -1;
}

// Reads the process's status once and raises the peaks. A process that has
// exited has no memory lines; such a read counts for nothing.
static void sample(pid_t pid, Peaks *peaks)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[16384];
    size_t len = 0;
    ssize_t n;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    text[len] = '\0';
    long anon = status_kb(text, "\nRssAnon:");
    long file = status_kb(text, "\nRssFile:");
    long hwm = status_kb(text, "\nVmHWM:");
    if (anon < 0 || file < 0 || hwm < 0)
        return;
    if (anon > peaks->anon_kb)
        peaks->anon_kb = anon;
    if (file > peaks->file_kb)
        peaks->file_kb = file;
    if (hwm > peaks->rss_kb)
        peaks->rss_kb = hwm;
    peaks->samples++;
}

static double seconds_between(const timespec &a, const timespec &b)
{
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: %s OUTFILE -- command [args...]\n", argv[0]);
        return 2;
    }
    // SIGCHLD stays blocked and is waited for with a timeout: the watcher
    // wakes every 2 ms to sample, and at once when the command stops or ends.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);

    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            fprintf(stderr, "memwatch: cannot trace the command (%s); no sample at its exit\n", strerror(errno));
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "memwatch: %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }

    Peaks peaks = {0, 0, 0, 0};
    bool exec_stopped = false;
    int status = 0;
    const timespec tick = {0, 2000000};
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w < 0 && errno != EINTR) {
            perror("waitpid");
            return 1;
        }
        if (w == pid && (WIFEXITED(status) || WIFSIGNALED(status)))
            break;
        if (w == pid && WIFSTOPPED(status)) {
            // A traced stop: after the first exec (set up the event stops),
            // at a later exec or the exit (an event: nothing to pass on), or
            // for a signal (passed on).
            sample(pid, &peaks);
            int sig = WSTOPSIG(status);
            siginfo_t info;
            if (sig == SIGTRAP && !exec_stopped) {
                exec_stopped = true;
                ptrace(PTRACE_SETOPTIONS, pid, nullptr, 
                       (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
                sig = 0;
            } else if ((status >> 16) != 0 || ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0) {
                sig = 0;  // an event stop or a group stop
            }
            ptrace(PTRACE_CONT, pid, nullptr, (void *)(long)sig);
            continue;
        }
        sample(pid, &peaks);
        sigtimedwait(&chld, nullptr, &tick);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);

    FILE *out = fopen(argv[1], "w");
    if (out == nullptr || fprintf(out, "%.6f %ld %ld %ld %ld\n", seconds_between(start, end), peaks.anon_kb,
                                  peaks.file_kb, peaks.rss_kb, peaks.samples) < 0 ||
        fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
