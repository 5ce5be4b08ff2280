// The run gives back the signal dispositions it found: after tabweld_main
// returns, in-process, SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ (and
// SIGBUS, which the data table's mapping takes) are as they were before it,
// handler, flags and mask, after a success and after failures, whether the
// caller left them at their defaults, caught them or ignored some.

#include "dbf_fixture.h"
#include "tabweld.h"

#include <gtest/gtest.h>

#if !TESTS_ON_WINDOWS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGBUS};

void callers_handler(int) {}
void callers_action(int, siginfo_t *, void *) {}

// A disposition as sigaction reports it.
struct Disposition {
    bool info;          // SA_SIGINFO: the handler is sa_sigaction
    void *handler;
    int flags;
    std::vector<int> masked;  // the signals of sa_mask

    bool operator==(const Disposition &o) const
    {
        return info == o.info && handler == o.handler && flags == o.flags && masked == o.masked;
    }
};

std::ostream &operator<<(std::ostream &os, const Disposition &d)
{
    os << (d.info ? "action " : "handler ") << d.handler << " flags " << d.flags << " mask";
    for (int s : d.masked)
        os << " " << s;
    return os;
}

Disposition disposition_of(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    Disposition d;
    d.info = (sa.sa_flags & SA_SIGINFO) != 0;
    d.handler = d.info ? (void *)sa.sa_sigaction : (void *)sa.sa_handler;
    d.flags = sa.sa_flags;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&sa.sa_mask, s) == 1)
            d.masked.push_back(s);
    return d;
}

void set_disposition(int sig, void (*handler)(int), int flags = 0, int masked = 0)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    if (masked != 0)
        sigaddset(&sa.sa_mask, masked);
    sigaction(sig, &sa, nullptr);
}

void set_action(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = callers_action;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaction(sig, &sa, nullptr);
}

// The dispositions a caller may leave before a run.
struct Setting {
    const char *label;
    void (*apply)();
};

void all_default()
{
    for (int s : kSignals)
        set_disposition(s, SIG_DFL);
}

void all_caught()
{
    set_disposition(SIGINT, callers_handler, SA_RESTART, SIGTERM);
    set_action(SIGTERM);
    set_disposition(SIGHUP, callers_handler, SA_NODEFER);
    set_disposition(SIGPIPE, callers_handler, 0, SIGUSR2);
    set_action(SIGXFSZ);
    set_action(SIGBUS);
}

void some_ignored()
{
    set_disposition(SIGINT, SIG_IGN);
    set_disposition(SIGTERM, callers_handler, SA_RESTART);
    set_disposition(SIGHUP, SIG_IGN);
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGXFSZ, SIG_DFL);
    set_disposition(SIGBUS, SIG_DFL);
}

const Setting kSettings[] = {
    {"all at their defaults", all_default},
    {"all caught by the caller", all_caught},
    {"some ignored", some_ignored},
};

// One in-process run with args after the tool's name, standard error discarded.
int run_in_process(std::vector<std::string> args)
{
    args.insert(args.begin(), "tabweld");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    int status = tabweld_main((int)args.size(), argv.data());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return status;
}

TEST(Dispositions, EveryRunGivesBackWhatItFound)
{
    fixture::TempDir dir;
    fixture::write_file(dir / "main.dbf", fixture::keyed({"a", "b", "c", "d"}).bytes());
    fixture::Table data = fixture::keyed({"d", "b", "x"});
    data.fields.push_back({"V", 'C', 3, 0});
    data.records = {};
    data.row({"d", "4"}).row({"b", "2"}).row({"x", "0"});
    fixture::write_file(dir / "data.dbf", data.bytes());
    // A data table whose header promises a record the file lacks: its lookup
    // build fails after the output was created.
    std::string short_data = fixture::keyed({"a", "b"}).bytes();
    short_data[4] = 3;
    fixture::write_file(dir / "short.dbf", short_data);

    struct Run {
        const char *label;
        std::vector<std::string> args;
        int status;
    };
    const Run runs[] = {
        {"a join", {"ID", "ID", dir / "main", dir / "data", dir / "out"}, 0},
        {"usage", {"ID"}, 1},
        {"no main table", {"ID", "ID", dir / "absent", dir / "data", dir / "out"}, 1},
        {"unreadable data table", {"ID", "ID", dir / "main", dir / "short", dir / "out"}, 1},
    };
    for (const Setting &setting : kSettings) {
        for (const Run &run : runs) {
            SCOPED_TRACE(std::string(setting.label) + ", " + run.label);
            setting.apply();
            std::vector<Disposition> before;
            for (int s : kSignals)
                before.push_back(disposition_of(s));
            EXPECT_EQ(run.status, run_in_process(run.args));
            for (size_t i = 0; i < before.size(); i++)
                EXPECT_EQ(before[i], disposition_of(kSignals[i])) << "signal " << kSignals[i];
        }
    }
    all_default();
}

}  // namespace

#else

UNIX_ONLY_TEST_NO_FIXTURE(Dispositions, EveryRunGivesBackWhatItFound, "signal dispositions (sigaction)")

#endif
