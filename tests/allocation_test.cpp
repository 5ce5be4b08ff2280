// Every allocation of a whole run failed in turn.
//
// The tool runs in-process (tabweld_main) on a build of its libraries whose
// heap calls (heap.h) go to the spy below. A first run of each table pair
// counts its allocations; then the pair is joined again once per allocation,
// with that allocation failed. Each such run must end as the README's
// "Messages and exit status" table promises for the step it failed in: its
// one message, status 1, the files on disk that message leaves, the inputs
// untouched, and every block it took given back. The only allocations a run
// can do without are the hash table's growth to a larger bucket array (it
// then takes the other way to grow, in place): those runs must give the
// whole, exact output.
//
// The C++ library's allocations (operator new, behind its strings and
// containers) cannot be failed without ending the process, so a run must
// make none: the test's own operator new counts those made during a run.
// The DBF library's own allocations are not the project's and are not
// counted: only interposing on the C library could fail them.

#include "dbf_fixture.h"
#include "fieldvalue.h"
#include "heap.h"
#include "shp_fixture.h"
#include "tabweld.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

struct HeapSpy {
    unsigned calls = 0;       // heap_malloc and heap_realloc calls of the run
    unsigned fail_at = 0;     // 1-based call to fail; 0 fails none
    size_t failed_size = 0;   // the size the failed call asked for
    long live = 0;            // blocks taken and not yet given back
    size_t largest = 0;       // the largest block asked for
};

HeapSpy spy;

// Operator new's calls while a run is in progress.
bool in_run = false;
unsigned cxx_allocations = 0;

void *counted_new(size_t size)
{
    if (in_run)
        cxx_allocations++;
    void *p = std::malloc(size > 0 ? size : 1);
    if (p == nullptr)
        std::abort();
    return p;
}

}  // namespace

void *operator new(size_t size) { return counted_new(size); }
void *operator new[](size_t size) { return counted_new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return counted_new(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return counted_new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

extern "C" {

void *heap_malloc(size_t size)
{
    spy.largest = std::max(spy.largest, size);
    if (++spy.calls == spy.fail_at) {
        spy.failed_size = size;
        return nullptr;
    }
    void *p = std::malloc(size);
    if (p != nullptr)
        spy.live++;
    return p;
}

void *heap_realloc(void *ptr, size_t size)
{
    spy.largest = std::max(spy.largest, size);
    if (++spy.calls == spy.fail_at) {
        spy.failed_size = size;
        return nullptr;
    }
    void *p = std::realloc(ptr, size);
    if (p != nullptr && ptr == nullptr)
        spy.live++;
    return p;
}

void heap_free(void *ptr)
{
    if (ptr != nullptr)
        spy.live--;
    std::free(ptr);
}

}  // extern "C"

namespace {

using fixture::Field;
using fixture::Table;
using fixture::read_file;
using fixture::write_file;

// The files of a folder that a run may touch, by name; absent ones are left out.
using Files = std::map<std::string, std::string>;

// A table pair and the files beside the output before each run.
struct Pair {
    const char *label;
    std::vector<std::string> args;  // main_key data_key main data output, names within the folder
    Files inputs;                   // written once
    Files beside_output;            // written before every run: an earlier output, stale code page files
    std::vector<std::string> options = {};  // before the arguments
};

struct Run {
    int status;
    std::string err;       // the message lines, the progress lines left out
    std::string progress;  // the "progress N" lines
    std::string out;       // standard output: the report
    Files files;
};

// Standard stream fd caught in a file of dir while a run goes on.
struct Caught {
    int fd, saved;
    std::string path;
};

Caught catch_stream(int fd, const std::string &path)
{
    int saved = dup(fd);
    int to = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(to, fd);
    close(to);
    return {fd, saved, path};
}

std::string release_stream(const Caught &c)
{
    dup2(c.saved, c.fd);
    close(c.saved);
    std::string text = fixture::lines_as_unix(read_file(c.path));
    unlink(c.path.c_str());
    return text;
}

const char *const kOutputFiles[] = {"out.dbf", "out.cpg", "out.CPG"};

Files output_files(const fixture::TempDir &dir)
{
    Files f;
    for (const char *name : kOutputFiles)
        if (fixture::exists(dir / name))
            f[name] = read_file(dir / name);
    return f;
}

// One in-process run in dir, standard error caught in a file.
Run run_pair(const fixture::TempDir &dir, const Pair &pair)
{
    for (const char *name : kOutputFiles)
        unlink((dir / name).c_str());
    for (const auto &f : pair.beside_output)
        write_file(dir / f.first, f.second);
    std::vector<std::string> args = {"tabweld"};
    args.insert(args.end(), pair.options.begin(), pair.options.end());
    for (size_t i = 0; i < pair.args.size(); i++)
        args.push_back(i < 2 ? pair.args[i] : dir / pair.args[i]);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    fflush(stdout);
    fflush(stderr);
    Caught err = catch_stream(2, dir / "stderr");
    Caught out = catch_stream(1, dir / "stdout");
    Run r;
    in_run = true;
    r.status = tabweld_main((int)args.size(), argv.data());
    in_run = false;
    fflush(stdout);
    fflush(stderr);
    r.out = release_stream(out);
    std::string lines = release_stream(err);
    for (size_t at = 0, end; at < lines.size(); at = end) {
        end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        std::string line = lines.substr(at, end - at);
        (line.compare(0, 9, "progress ") == 0 ? r.progress : r.err) += line;
    }
    r.files = output_files(dir);
    return r;
}

// A growth of the hash table to the next bucket array: 97, 193, ... entries.
bool is_bucket_array_growth(size_t size)
{
    for (size_t buckets : {97u, 193u, 389u, 769u, 1543u, 3079u})
        if (size == buckets * sizeof(void *))
            return true;
    return false;
}

// What a failed run's message leaves on disk, by the README's table.
enum class Step { OpenMain, OpenData, FieldList, CreateOutput, Join, Lookup, Report };

const char *step_name(Step s)
{
    switch (s) {
    case Step::OpenMain:
        return "Cannot open main table";
    case Step::OpenData:
        return "Cannot open data table";
    case Step::FieldList:
        return "Out of memory for the --fields list.";
    case Step::CreateOutput:
        return "Cannot create output table.";
    case Step::Join:
        return "Out of memory readying the join.";
    case Step::Report:
        return "Out of memory writing the report.";
    default:
        return "Cannot create data key lookup table.";
    }
}

void check_pair(const Pair &pair)
{
    fixture::TempDir dir;
    for (const auto &f : pair.inputs)
        write_file(dir / f.first, f.second);

    spy = HeapSpy();
    cxx_allocations = 0;
    Run whole = run_pair(dir, pair);
    unsigned total = spy.calls;
    ASSERT_EQ(0, whole.status) << whole.err;
    ASSERT_EQ("", whole.err);
    ASSERT_EQ(0u, cxx_allocations) << "the run allocates through operator new";
    ASSERT_EQ(0, spy.live);
    ASSERT_GT(total, 0u);
    Files before = pair.beside_output;

    std::map<std::string, Step> messages = {
        {"Cannot open main table: " + (dir / pair.args[2]) + "\n", Step::OpenMain},
        {"Cannot open data table: " + (dir / pair.args[3]) + "\n", Step::OpenData},
        {"Out of memory for the --fields list.\n", Step::FieldList},
        {"Cannot create output table.\n", Step::CreateOutput},
        {"Out of memory readying the join.\n", Step::Join},
        {"Cannot create data key lookup table.\n", Step::Lookup},
        {"Out of memory writing the report.\n", Step::Report},
    };
    std::map<std::string, unsigned> ended;  // how the runs ended, for the record
    for (unsigned n = 1; n <= total; n++) {
        SCOPED_TRACE(std::string(pair.label) + ": allocation " + std::to_string(n) + " of " +
                     std::to_string(total) + " failed");
        spy = HeapSpy();
        spy.fail_at = n;
        cxx_allocations = 0;
        Run r = run_pair(dir, pair);
        EXPECT_EQ(0u, cxx_allocations) << "the run allocates through operator new";
        EXPECT_GE(spy.calls, n);
        EXPECT_EQ(0, spy.live) << "blocks not given back";
        for (const auto &f : pair.inputs)
            EXPECT_EQ(f.second, read_file(dir / f.first)) << f.first << " changed";
        if (r.status == 0 && is_bucket_array_growth(spy.failed_size)) {
            EXPECT_EQ("", r.err);
            EXPECT_EQ(whole.out, r.out);
            EXPECT_EQ(whole.files, r.files);
            ended["grew in place, whole output"]++;
            continue;
        }
        EXPECT_EQ(1, r.status);
        // With --verbose, a table that did not open gets the reason line
        // "out of memory" before the message; nothing else gets one.
        size_t last = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
        std::string reason = last == std::string::npos ? "" : r.err.substr(0, last + 1);
        std::string message = last == std::string::npos ? r.err : r.err.substr(last + 1);
        auto m = messages.find(message);
        if (m == messages.end()) {
            ADD_FAILURE() << "message: " << r.err;
            continue;
        }
        ended[step_name(m->second)]++;
        bool verbose = std::find(pair.options.begin(), pair.options.end(), "--verbose") != pair.options.end();
        std::string table = m->second == Step::OpenMain ? pair.args[2] : pair.args[3];
        EXPECT_EQ(verbose && (m->second == Step::OpenMain || m->second == Step::OpenData)
                      ? "tabweld: " + (dir / table) + ".dbf: out of memory\n"
                      : "",
                  reason);
        EXPECT_EQ("", r.out) << "a report after a failure";
        switch (m->second) {
        case Step::OpenMain:
        case Step::OpenData:
        case Step::FieldList:
            EXPECT_EQ(before, r.files) << "nothing touched";
            break;
        case Step::CreateOutput: {
            // Nothing written, or an existing output emptied to one zero byte.
            auto out = r.files.find("out.dbf");
            auto was = before.find("out.dbf");
            bool untouched = (out == r.files.end() && was == before.end()) ||
                             (out != r.files.end() && was != before.end() && out->second == was->second);
            EXPECT_TRUE(untouched || (out != r.files.end() && out->second == std::string(1, '\0')));
            break;
        }
        case Step::Join:
        case Step::Lookup: {
            // The output created, with its code page files, and one zero byte.
            Files expected = whole.files;
            expected["out.dbf"] = std::string(1, '\0');
            EXPECT_EQ(expected, r.files);
            break;
        }
        case Step::Report:
            EXPECT_EQ(whole.files, r.files) << "the whole output";
            break;
        }
    }
    spy = HeapSpy();
    spy.fail_at = total + 1;
    Run again = run_pair(dir, pair);
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(whole.out, again.out);
    EXPECT_EQ(whole.files, again.files);

    std::string summary;
    for (const auto &e : ended)
        summary += "; " + e.first + ": " + std::to_string(e.second);
    std::printf("[ allocations ] %s: %u allocations, each failed in one run%s\n", pair.label, total,
                summary.c_str());
    testing::Test::RecordProperty(std::string(pair.label) + "_allocations", (int)total);
}

std::string example(const char *name)
{
    return read_file(std::string(TABWELD_EXAMPLES) + "/" + name);
}

TEST(EveryAllocationFailed, TheExamplesWithTheirCodePageFile)
{
    check_pair({"examples",
                {"PLACE_ID", "ID", "places", "stats", "out"},
                {{"places.dbf", example("places.dbf")},
                 {"places.cpg", example("places.cpg")},
                 {"stats.dbf", example("stats.dbf")}},
                {{"out.dbf", "an earlier output"}}});
}

TEST(EveryAllocationFailed, WideTextFields)
{
    Table main;
    main.fields = {{"KEY", 'C', 6, 0}, {"NOTE", 'C', 300 & 0xff, 300 >> 8}, {"N", 'N', 12, 3}};
    main.row({"k1", std::string(300, 'a'), "  12.500"}).row({"k2", "b", "-1"}).row({"k9", "", ""});
    Table data;
    data.fields = {{"TEXT", 'C', 1000 & 0xff, 1000 >> 8}, {"KEY", 'C', 6, 0}, {"WHEN", 'D', 8, 0},
                   {"OK", 'L', 1, 0}, {"BIG", 'N', 20, 0}};
    data.row({std::string(1000, 'x'), "k1", "20240131", "T", "12345678901234"})
        .row({"short", "k2", "", "F", "-7"});
    check_pair({"wide text fields",
                {"KEY", "KEY", "main", "data", "out"},
                {{"main.dbf", main.bytes()}, {"data.dbf", data.bytes()}},
                {}});
}

TEST(EveryAllocationFailed, CodePageByLanguageDriverWithStaleCodePageFiles)
{
    Table main = fixture::keyed({"a", "b", "c"});
    main.language_driver = 0x57;
    Table data = fixture::keyed({"c", "a"});
    data.fields.push_back({"V", 'N', 5, 1});
    data.records = {};
    data.row({"c", "1.5"}).row({"a", "2"});
    check_pair({"code page by language driver",
                {"ID", "ID", "main", "data", "out"},
                {{"main.dbf", main.bytes()}, {"data.dbf", data.bytes()}},
                {{"out.dbf", "an earlier output"}, {"out.cpg", "UTF-8"}, {"out.CPG", "UTF-8"}}});
}

TEST(EveryAllocationFailed, ManyKeys)
{
    std::vector<std::string> data_keys, main_keys;
    for (int i = 0; i < 600; i++)
        data_keys.push_back("d" + std::to_string(i));
    for (int i = 0; i < 700; i++)
        main_keys.push_back("d" + std::to_string(i * 7 % 800));
    check_pair({"many keys",
                {"ID", "ID", "main", "data", "out"},
                {{"main.dbf", fixture::keyed(main_keys, "ID", 6).bytes()},
                 {"data.dbf", fixture::keyed(data_keys, "ID", 6).bytes()}},
                {}});
}

// A join on four threads: the workers' memory is taken with the rest, before
// the lookup build, so that each failure is a failure of the same step as
// on one thread.
TEST(EveryAllocationFailed, FourThreads)
{
    std::vector<std::string> data_keys, main_keys;
    for (int i = 0; i < 600; i++)
        data_keys.push_back("d" + std::to_string(i));
    for (int i = 0; i < 40000; i++)
        main_keys.push_back("d" + std::to_string(i * 7 % 800));
    Table data = fixture::keyed(data_keys, "ID", 6);
    data.fields.push_back({"V", 'N', 5, 1});
    data.records = {};
    for (int i = 0; i < 600; i++)
        data.row({data_keys[(size_t)i], std::to_string(i % 97) + ".5"});
    check_pair({"four threads",
                {"ID", "ID", "main", "data", "out"},
                {{"main.dbf", fixture::keyed(main_keys, "ID", 6).bytes()}, {"data.dbf", data.bytes()}},
                {},
                {"--threads=4"}});
}

// Option runs: the report (both forms, with repeated and unmatched keys under
// the key options), progress lines, chosen and renamed fields, values as
// stored and the reason line.
TEST(EveryAllocationFailed, OptionRuns)
{
    const Pair pairs[] = {
        {"report=json, unique names, numeric keys, progress",
         {"PLACE_ID", "ID", "places", "stats", "out"},
         {{"places.dbf", example("places.dbf")},
          {"places.cpg", example("places.cpg")},
          {"stats.dbf", example("stats.dbf")}},
         {{"out.dbf", "an earlier output"}},
         {"--report=json", "--unique-names", "--numeric-keys", "--progress"}},
        {"report, fields, prefix, ignore case, verbatim, verbose",
         {"PLACE_ID", "ID", "places", "stats", "out"},
         {{"places.dbf", example("places.dbf")},
          {"places.cpg", example("places.cpg")},
          {"stats.dbf", example("stats.dbf")}},
         {},
         {"--report", "--fields=GDP_BN,region,ID", "--prefix=S_", "--ignore-case", "--verbatim", "--verbose"}},
    };
    for (const Pair &pair : pairs)
        check_pair(pair);
}

// No field of a join is wide enough, but the value rules take any width: a
// numeric text longer than their stack copy is copied to the heap, and when
// that copy cannot be had the put fails and leaves the field as it was,
// instead of writing the value of an empty text.
TEST(EveryAllocationFailed, ANumberTooLongForTheStackCopy)
{
    struct Case {
        const char *label;
        std::string stored;  // other white space first: atof reads it, from a copy
        int decimals;        // -1: an integer field
        unsigned copies;     // heap copies the put takes
        std::string written;
    };
    const Case cases[] = {
        {"integer", "\t42" + std::string(297, ' '), -1, 1, "        42"},
        {"integer beyond 32 bits", "\t12345678901" + std::string(288, ' '), -1, 2, "12345678901"},
        {"decimals", "\t42" + std::string(297, ' '), 2, 1, "     42.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (unsigned fail = 0; fail <= c.copies; fail++) {
            spy = HeapSpy();
            spy.fail_at = fail;
            std::string out(c.written.size(), '#');
            const char *src = c.stored.data();
            int width = (int)out.size(), src_width = (int)c.stored.size();
            int ok = c.decimals < 0 ? field_put_integer(&out[0], width, src, src_width)
                                    : field_put_double(&out[0], width, c.decimals, src, src_width);
            EXPECT_EQ(fail == 0 ? c.copies : fail, spy.calls);  // a failed copy ends the put
            EXPECT_EQ(0, spy.live);
            if (fail == 0) {
                EXPECT_EQ(1, ok);
                EXPECT_EQ(c.written, out);
            } else {
                EXPECT_EQ(0, ok);
                EXPECT_EQ(std::string(c.written.size(), '#'), out);
            }
        }
    }
}

// The layer options, every allocation failed in turn: a run that fails
// names the step, gives back every block and leaves an output layer (and an
// unmatched one) whose .dbf, .shp and .shx agree; the inputs stay as they
// were. Streamed shapes, and a copy of the main's.
TEST(EveryAllocationFailed, LayerRuns)
{
    Table towns, visits;
    towns.fields = {{"ID", 'C', 4, 0}, {"NAME", 'C', 8, 0}};
    visits.fields = {{"ID", 'C', 4, 0}, {"VAL", 'N', 6, 0}};
    shpfix::Layer shapes;
    shapes.type = 5;
    shapes.prj = "GEOGCS[\"WGS 84\"]";
    for (int i = 0; i < 40; i++) {
        towns.row({"K" + std::to_string(i), "town" + std::to_string(i)}, i % 7 == 3 ? '*' : ' ');
        for (int k = 0; k < i % 3; k++)
            visits.row({"K" + std::to_string(i), std::to_string(i * 10 + k)}, k == 1 && i % 2 ? '*' : ' ');
        double x = i;
        shapes.shapes.push_back(i % 9 == 4 ? shpfix::null_shape()
                                           : shpfix::parted(5, {{{x, 0}, {x + 1, 0}, {x + 1, 1}, {x, 0}}}));
    }
    const std::vector<std::vector<std::string>> option_sets = {
        {"--with-shapes", "--matched-only", "--unmatched=", "--all-matches", "--skip-deleted", "--report"},
        {"--with-shapes", "--unmatched=", "--report=json"},
    };
    for (auto options : option_sets) {
        fixture::TempDir dir;
        for (std::string &o : options)
            if (o == "--unmatched=")
                o += dir / "lost";
        Pair pair = {"layer", {"ID", "ID", "towns", "visits", "out"},
                     {{"towns.dbf", towns.bytes()}, {"towns.shp", shapes.shp()}, {"towns.shx", shapes.shx()},
                      {"towns.prj", shapes.prj}, {"visits.dbf", visits.bytes()}},
                     {}, options};
        SCOPED_TRACE(options[1]);
        for (const auto &f : pair.inputs)
            write_file(dir / f.first, f.second);
        auto layer_run = [&]() {
            for (const char *stem : {"out", "lost"})
                for (const char *ext : {".dbf", ".shp", ".shx", ".prj"})
                    unlink((dir / (std::string(stem) + ext)).c_str());
            return run_pair(dir, pair);
        };
        spy = HeapSpy();
        ::Run whole = layer_run();
        unsigned total = spy.calls;
        ASSERT_EQ(0, whole.status) << whole.err;
        ASSERT_EQ(0, spy.live);
        std::string out_shp = read_file(dir / "out.shp"), lost_shp = read_file(dir / "lost.shp");
        const std::set<std::string> messages = {
            "Cannot create output table.\n",
            "Out of memory readying the join.\n",
            "Cannot create data key lookup table.\n",
            "Out of memory writing the report.\n",
            "Cannot create unmatched table: " + (dir / "lost") + "\n",
            "Cannot write output shapes: " + (dir / "out") + "\n",
            "Cannot write output shapes: " + (dir / "lost") + "\n",
            "Cannot open main table: " + (dir / "towns") + "\n",
            "Cannot open data table: " + (dir / "visits") + "\n",
        };
        for (unsigned n = 1; n <= total; n++) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " failed");
            spy = HeapSpy();
            spy.fail_at = n;
            ::Run r = layer_run();
            EXPECT_EQ(0, spy.live) << "blocks not given back";
            for (const auto &f : pair.inputs)
                EXPECT_EQ(f.second, read_file(dir / f.first)) << f.first << " changed";
            if (r.status == 0) {
                EXPECT_TRUE(is_bucket_array_growth(spy.failed_size)) << r.err;
                EXPECT_EQ(out_shp, read_file(dir / "out.shp"));
                EXPECT_EQ(lost_shp, read_file(dir / "lost.shp"));
                continue;
            }
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(1u, messages.count(r.err)) << r.err;
            for (const char *stem : {"out", "lost"}) {
                std::string dbf = dir / (std::string(stem) + ".dbf"), shp = dir / (std::string(stem) + ".shp");
                if (!fixture::exists(shp))
                    continue;
                std::string bytes = read_file(dbf);
                fixture::Parsed p = fixture::parse(bytes);
                shpfix::Parsed l = shpfix::parse(read_file(shp), read_file(dir / (std::string(stem) + ".shx")));
                EXPECT_TRUE(l.ok) << stem << ": " << l.why;
                EXPECT_TRUE(bytes.size() == 1 || p.ok) << stem;
                EXPECT_EQ(bytes.size() == 1 ? 0u : p.records.size(), l.shapes.size()) << stem;
            }
        }
    }
}

}  // namespace

// --all-matches keeps a link per data record: it takes room for the records
// the data file holds, not for the count a lying header declares (2^31 - 1
// here, 8 GB of links), and the run stops at the first record it cannot
// read, as every run does.
TEST(Memory, AllMatchesTakesTheRoomOfTheFileNotOfItsHeader)
{
    fixture::TempDir dir;
    Table lying = fixture::keyed({"a", "b"});
    lying.record_count = 0x7fffffff;
    write_file(dir / "m.dbf", fixture::keyed({"a", "b"}).bytes());
    write_file(dir / "d.dbf", lying.bytes());
    Pair pair = {"lying", {"ID", "ID", "m", "d", "out"}, {}, {}, {"--all-matches"}};
    spy = HeapSpy();
    ::Run r = run_pair(dir, pair);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Cannot read data table: " + (dir / "d") + "\n")) << r.err;
    EXPECT_LT(spy.largest, (size_t)16 << 20);
    EXPECT_EQ(0, spy.live);
}
