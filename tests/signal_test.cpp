// Runs that end early, as users meet them: a signal from the terminal, the
// system or a job manager (SIGINT, SIGTERM, SIGHUP), a standard error nobody
// reads, and a memory limit. The binary runs on real tables; what counts is
// its status, its standard error and what it leaves on disk: an output whose
// header counts exactly the records it holds, each one the record a whole
// run writes, and inputs unchanged.
#include "dbf_fixture.h"

#include <gtest/gtest.h>

#if !TESTS_ON_WINDOWS
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using fixture::Parsed;
using fixture::Table;
using fixture::keyed;
using fixture::many_records;

using Result = fixture::RunResult;

// The program's signals as a shell that runs it in the foreground leaves
// them: every one at its default action, none blocked.
void default_signals()
{
    sigset_t all;
    sigemptyset(&all);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        signal(sig, SIG_DFL);
        sigaddset(&all, sig);
    }
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

struct EarlyEnd : ::testing::Test {
    fixture::TempDir dir;

    template <typename Setup> pid_t start(const std::vector<std::string> &args, Setup setup)
    {
        return fixture::start_program(TABWELD_BINARY, dir.path, args, "tabweld", [&] {
            default_signals();
            setup();
        });
    }

    Result run(const std::vector<std::string> &args)
    {
        return fixture::finish_program(start(args, [] {}), dir.path);
    }
};

// ------------------------------------------------------------------------
// Signals.

// The join the signals meet (fixture::scattered_main_table and its data
// table); the instrumented build takes some ten times as long per record.
#if TESTS_UNDER_ADDRESS_SANITIZER
const long kRecords = 30000;
#else
const long kRecords = 200000;
#endif

// When a signal goes: after a delay, and then (output_bytes of 0 or more)
// once the output file holds that many bytes. The output exists with one
// byte from its creation until the lookup build ends; the join then makes
// it grow.
struct When {
    const char *what;
    long delay_us;
    long output_bytes;
};

// Waits for w in the run of program pid, or until the program has ended
// before the output reached its size.
void wait_for(pid_t pid, const When &w, const std::string &output)
{
    usleep((useconds_t)w.delay_us);
    while (w.output_bytes >= 0) {
        struct stat st;
        if (stat(output.c_str(), &st) == 0 && st.st_size >= w.output_bytes)
            break;
        siginfo_t info = {};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        usleep(100);
    }
}

// Sends sig to the running program pid at w.
void signal_at(pid_t pid, const When &w, int sig, const std::string &output)
{
    wait_for(pid, w, output);
    kill(pid, sig);
}

struct Interrupted : EarlyEnd {
    // The inputs, and the output of a whole run, made once for all tests.
    static std::string main, data, full;

    static void SetUpTestSuite()
    {
        main = fixture::scattered_main_table(kRecords);
        data = fixture::scattered_data_table(kRecords);
        fixture::TempDir once;
        fixture::write_file(once / "m.dbf", main);
        fixture::write_file(once / "d.dbf", data);
        Result r = fixture::run_program(TABWELD_BINARY, once.path, {"PLACE_ID", "ID", "m", "d", "full"});
        if (r.status == 0)
            full = fixture::read_file(once / "full.dbf");
    }

    void SetUp() override
    {
        ASSERT_EQ(fixture::parse(full).record_count, (uint32_t)kRecords) << "a whole run failed";
        fixture::write_file(dir / "m.dbf", main);
        fixture::write_file(dir / "d.dbf", data);
    }

    // Runs the join into out.dbf, sends sig at w, and checks what is left.
    // Returns whether the signal stopped the join with some records written.
    bool interrupt(const When &w, int sig, const char *threads = "--threads=1")
    {
        SCOPED_TRACE(std::string(w.what) + ", signal " + std::to_string(sig) + ", " + threads);
        unlink((dir / "out.dbf").c_str());
        pid_t pid = start({threads, "PLACE_ID", "ID", "m", "d", "out"}, [] {});
        signal_at(pid, w, sig, dir / "out.dbf");
        Result r = fixture::finish_program(pid, dir.path);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fixture::read_file(dir / "m.dbf"), main);
        EXPECT_EQ(fixture::read_file(dir / "d.dbf"), data);
        if (!fixture::exists(dir / "out.dbf")) {
            // Stopped before the output was created: nothing was.
            EXPECT_EQ(r.status, 128 + sig);
            return false;
        }
        std::string got = fixture::read_file(dir / "out.dbf");
        Parsed p = fixture::parse(got);
        if (!p.ok) {
            ADD_FAILURE() << "the header counts " << p.record_count << " records, the file holds "
                          << p.records.size();
            return false;
        }
        size_t held = p.header_length + (size_t)p.record_count * p.record_length;
        EXPECT_TRUE(got.size() == held || (got.size() == held + 1 && got.back() == '\x1a'))
            << got.size() << " bytes for " << p.record_count << " records";
        // The signal ends the run, unless the run had ended before it came.
        if (r.status == 0)
            EXPECT_EQ(p.record_count, (uint32_t)kRecords);
        else
            EXPECT_EQ(r.status, 128 + sig);
        // Header (but for the date and the record count) and records: those of a whole run.
        EXPECT_EQ(got[0], full[0]);
        if (full.size() < held) {
            ADD_FAILURE() << "the output holds more than a whole run's";
            return false;
        }
        EXPECT_EQ(got.compare(8, p.header_length - 8, full, 8, p.header_length - 8), 0);
        for (size_t i = 0; i < p.record_count; i++)
            if (got.compare(p.header_length + i * p.record_length, p.record_length, full,
                            p.header_length + i * p.record_length, p.record_length) != 0) {
                ADD_FAILURE() << "record " << i << " differs from a whole run's";
                break;
            }
        return r.status == 128 + sig && p.record_count > 0 && p.record_count < (uint32_t)kRecords;
    }
};

// Wherever the signal lands (before the output exists, in the lookup build,
// in the join, in the close), the output is a table whose header counts the
// records it holds, each as a whole run writes it, and the run ends by the
// signal. What each run leaves does not depend on when its signal lands;
// at least one of them must have stopped the join part way, so that the
// path that cuts an output short is taken whatever the machine's speed.
// So on one thread and on several, whose chunks are written out of order
// and cut off beyond the last one counted.
TEST_F(Interrupted, AnySignalAtAnyPointLeavesAnHonestOutput)
{
    const long record = 1 + 12 + 40 + 10 + 14 + 30 + 12;
    const long whole = 32 * 7 + 1 + kRecords * record;
    const When points[] = {
        {"at once", 0, -1},
        {"after 0.2 ms", 200, -1},
        {"after 1 ms", 1000, -1},
        {"after 3 ms", 3000, -1},
        {"after 10 ms", 10000, -1},
        {"after 30 ms", 30000, -1},
        {"after 100 ms", 100000, -1},
        {"after 300 ms", 300000, -1},
        {"once the output exists", 0, 1},
        {"once the join has written 1 MB", 0, 1 << 20},
        {"half way through the join", 0, whole / 2},
        {"once the join is all but done", 0, whole - (256 << 10)},
        {"once the output is whole", 0, whole},
    };
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const char *threads : {"--threads=1", "--threads=4"}) {
        int k = 0, mid_join = 0;
        for (const When &w : points)
            mid_join += interrupt(w, signals[k++ % 3], threads);
        for (int sig : signals) {
            mid_join += interrupt(points[8], sig, threads);
            mid_join += interrupt(points[10], sig, threads);
        }
        EXPECT_GT(mid_join, 0) << "no signal stopped the join part way, " << threads;
    }
}

// A signal that was ignored when the run began (nohup, a background job)
// stays ignored: the run goes on to its end.
TEST_F(Interrupted, IgnoredSignalsStayIgnored)
{
    pid_t pid = start({"PLACE_ID", "ID", "m", "d", "out"}, [] {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
    });
    When during_join = {"during the join", 0, 1 << 20};
    signal_at(pid, during_join, SIGHUP, dir / "out.dbf");
    kill(pid, SIGINT);
    Result r = fixture::finish_program(pid, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), full);
}

// The data table shrunk by another process while the run reads it (while it
// is indexed, or while the join reads its records where they lie): never a
// crash, and never an output that holds what the file no longer does. The
// run ends with the data table's message and an output of one zero byte,
// unless it had ended before the cut; on one thread and on several.
TEST_F(Interrupted, DataTableShrunkDuringTheRun)
{
    const long data_record = 1 + 12 + 30 + 12, data_header = 32 * 4 + 1;
    struct Cut {
        const char *what;
        long size;
    };
    const Cut cuts[] = {
        {"to nothing", 0},
        {"to a page boundary", 10 * 4096},
        {"between records", data_header + data_record * (kRecords / 2)},
        {"mid-record", data_header + data_record * (kRecords / 3) + 17},
        {"by its last record", data_header + data_record * (kRecords - 1)},
    };
    const When points[] = {
        {"once the output exists", 0, 1},
        {"once the join has written 64 KB", 0, 64 << 10},
        {"half way through the join", 0, (32 * 7 + 1 + kRecords * 119) / 2},
    };
    for (const char *threads : {"--threads=1", "--threads=4"})
    for (const Cut &c : cuts)
        for (const When &w : points) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.what + ", " + threads);
            fixture::write_file(dir / "d.dbf", data);
            unlink((dir / "out.dbf").c_str());
            pid_t pid = start({threads, "PLACE_ID", "ID", "m", "d", "out"}, [] {});
            wait_for(pid, w, dir / "out.dbf");
            ASSERT_EQ(truncate((dir / "d.dbf").c_str(), c.size), 0);
            Result r = fixture::finish_program(pid, dir.path);
            EXPECT_EQ(fixture::read_file(dir / "m.dbf"), main);
            if (r.status == 0) {
                EXPECT_EQ(fixture::read_file(dir / "out.dbf").substr(32), full.substr(32));
                continue;
            }
            ASSERT_EQ(r.status, 1) << "ended by signal " << r.status - 128;
            const std::string last = "Cannot read data table: d\n";
            ASSERT_GE(r.err.size(), last.size());
            EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
            EXPECT_EQ(fixture::read_file(dir / "out.dbf"), std::string(1, '\0'));
        }
}

std::string Interrupted::main, Interrupted::data, Interrupted::full;

// ------------------------------------------------------------------------
// A standard error nobody reads.

// A pipe whose reader has gone: each line written to it fails, and the run
// still ends with its own status, not by SIGPIPE.
TEST_F(EarlyEnd, BrokenPipeOnStandardErrorKeepsTheStatus)
{
    Table truncated = keyed({"a", "b"});
    truncated.record_count = 5;  // the library reports the missing records
    fixture::write_file(dir / "m.dbf", truncated.bytes());
    fixture::write_file(dir / "d.dbf", keyed({"a"}).bytes());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"ID"}, {"ID", "ID", "absent", "d", "out"}, {"ID", "ID", "m", "d", "out"}}) {
        pid_t pid = start(args, [] {
            int p[2];
            if (pipe(p) == 0) {
                close(p[0]);
                dup2(p[1], 2);
                close(p[1]);
            }
        });
        Result r = fixture::finish_program(pid, dir.path);
        EXPECT_EQ(r.status, 1) << args.size();
    }
    Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.record_count, 2u);
}

// With standard error (and input and output) closed, the tables would take
// those descriptors, and the library's line for an unreadable record would
// land in the output, over its header: the output stays a table.
TEST_F(EarlyEnd, ClosedStandardErrorKeepsLinesOutOfTheTables)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++)
        keys.push_back(std::to_string(i));
    Table main = keyed(keys, "ID", 99);
    main.record_count = 2001;
    fixture::write_file(dir / "m.dbf", main.bytes());
    fixture::write_file(dir / "d.dbf", keyed({"1"}).bytes());
    pid_t pid = start({"ID", "ID", "m", "d", "out"}, [] {
        close(0);
        close(1);
        close(2);
    });
    Result r = fixture::finish_program(pid, dir.path);
    EXPECT_EQ(r.status, 1);
    std::string got = fixture::read_file(dir / "out.dbf");
    Parsed p = fixture::parse(got);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.version, 3);
    EXPECT_EQ(p.record_count, 2000u);
    EXPECT_EQ(p.header_length, 65u);
    EXPECT_EQ(p.record_length, 100u);
    EXPECT_EQ(got.size(), 65 + 2000 * 100 + 1u);
}

// ------------------------------------------------------------------------
// A memory limit.

// The smallest address space limit, in steps of 64 KB, under which the
// program starts at all: below it the loader or the C runtime fails before
// the tool runs (its size differs between builds, standard libraries and
// machines), so the limits tested are counted from it.
long start_floor_kb(EarlyEnd &t)
{
    auto starts = [&t](long kb) {
        pid_t pid = t.start({"--version"}, [kb] {
            struct rlimit rl = {(rlim_t)kb << 10, (rlim_t)kb << 10};
            setrlimit(RLIMIT_AS, &rl);
        });
        return fixture::finish_program(pid, t.dir.path).status == 0;
    };
    long lo = 0, hi = 1L << 20;  // lo fails, hi starts
    if (!starts(hi))
        return -1;
    while (hi - lo > 64) {
        long mid = (lo + hi) / 2 / 64 * 64;
        if (mid <= lo)
            mid = lo + 64;
        (starts(mid) ? hi : lo) = mid;
    }
    // A limit that starts the program once starts it every time.
    for (int i = 0; i < 3; i++)
        while (!starts(hi))
            hi += 64;
    return hi;
}

// Under a limit on its address space, a run either completes or fails with
// exactly one line that tells what is on disk. Memory that runs out while
// the data table is indexed, or while the join's buffers are taken (wide
// records), is reported as such, with the output left as one zero byte.
// Every limit tested lets the program start.
TEST_F(EarlyEnd, MemoryLimits)
{
#if TESTS_UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "not under AddressSanitizer, whose shadow memory needs more address space than these limits leave; the plain build runs it";
#endif
    const long floor_kb = start_floor_kb(*this);
    ASSERT_GT(floor_kb, 0) << "the program does not start even under a limit of 1 GB";
    struct Case {
        const char *what;
        std::string main, data;
        std::vector<long> limits_kb;
    };
    std::vector<long> fine;
    for (long kb = 0; kb <= 12288; kb += 256)
        fine.push_back(floor_kb + kb);
    std::vector<long> coarse;
    for (long kb : {0, 4096, 8192, 12288, 20480, 28672, 45056})
        coarse.push_back(floor_kb + kb);
    Table wide = keyed({"a", "b", "c"});
    wide.fields.push_back({"TEXT", 'C', 0xe8, 0xfd});  // 65000 wide
    wide.records.clear();
    wide.row({"a", "x"}).row({"b"}).row({"c"});
    const Case cases[] = {
        {"400000 distinct data keys", keyed({"K00000000007", "none"}, "ID", 12).bytes(),
         many_records({{"ID", 'C', 12, 0}, {"N", 'N', 3, 0}}, 400000,
                      [](long j) { return " " + fixture::scattered_key(j) + "  1"; }),
         coarse},
        {"records of 65005 bytes", wide.bytes(), keyed({"a", "b"}).bytes(), fine},
    };
    SCOPED_TRACE("the program starts under " + std::to_string(floor_kb) + " KB");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::write_file(dir / "m.dbf", c.main);
        fixture::write_file(dir / "d.dbf", c.data);
        int lookup_failures = 0;
        for (long kb : c.limits_kb) {
            SCOPED_TRACE(std::to_string(kb) + " KB");
            unlink((dir / "out.dbf").c_str());
            pid_t pid = start({"ID", "ID", "m", "d", "out"}, [kb] {
                struct rlimit rl = {(rlim_t)kb << 10, (rlim_t)kb << 10};
                setrlimit(RLIMIT_AS, &rl);
            });
            Result r = fixture::finish_program(pid, dir.path);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(fixture::read_file(dir / "m.dbf"), c.main);
            EXPECT_EQ(fixture::read_file(dir / "d.dbf"), c.data);
            bool output = fixture::exists(dir / "out.dbf");
            std::string got = fixture::read_file(dir / "out.dbf");
            if (r.status == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(fixture::parse(got).ok);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            if (r.err == "Cannot create data key lookup table.\n" || r.err == "Out of memory readying the join.\n") {
                lookup_failures++;
                EXPECT_EQ(got, std::string(1, '\0'));
            } else if (r.err == "Cannot open main table: m\n" || r.err == "Cannot open data table: d\n") {
                EXPECT_FALSE(output);
            } else if (r.err == "Cannot create output table.\n") {
                EXPECT_TRUE(!output || got == std::string(1, '\0'));
            } else {
                ADD_FAILURE() << "status " << r.status << ", standard error: " << r.err;
            }
        }
        EXPECT_GT(lookup_failures, 0) << "no limit left the lookup table without memory";
    }
}

}  // namespace

#else

// Stopping, a closed standard error and the mapped data table have their
// Windows forms in windows_test.cpp.
UNIX_ONLY_TEST_NO_FIXTURE(Interrupted, AnySignalAtAnyPointLeavesAnHonestOutput, "SIGINT, SIGTERM and SIGHUP by number")
UNIX_ONLY_TEST_NO_FIXTURE(Interrupted, IgnoredSignalsStayIgnored, "signals ignored across exec")
UNIX_ONLY_TEST_NO_FIXTURE(Interrupted, DataTableShrunkDuringTheRun,
                          "Windows refuses to shorten a file while a view of it is mapped")
UNIX_ONLY_TEST_NO_FIXTURE(EarlyEnd, BrokenPipeOnStandardErrorKeepsTheStatus, "SIGPIPE")
UNIX_ONLY_TEST_NO_FIXTURE(EarlyEnd, ClosedStandardErrorKeepsLinesOutOfTheTables, "closed descriptors 0, 1 and 2 across fork")
UNIX_ONLY_TEST_NO_FIXTURE(EarlyEnd, MemoryLimits, "an address space limit (setrlimit)")

#endif
