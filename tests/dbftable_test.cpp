// The DBF module against the installed library: every statement the join
// relies on, checked on files built byte by byte.
#include "dbftable.h"

#include "dbf_fixture.h"

#include <gtest/gtest.h>
#if !TESTS_ON_WINDOWS
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

namespace {

using fixture::Field;
using fixture::Table;

// The key text of a field of record r, taken from the record as the join
// takes it; kUnreadable when the record cannot be read.
const std::string kUnreadable = "(record unreadable)";
std::string read_key(dbftable *t, int r, int field)
{
    const char *record = dbftable_read_record(t, r);
    if (record == nullptr)
        return kUnreadable;
    const char *start;
    size_t len = dbftable_key_text(t, record, field, &start);
    return std::string(start, len);
}

struct DbfTable : ::testing::Test {
    fixture::TempDir dir;
    std::string put(const std::string &name, const Table &t)
    {
        fixture::write_file(dir / name, t.bytes());
        return dir / name;
    }
};

TEST_F(DbfTable, FieldClassesFollowTypeLetterAndDecimals)
{
    Table t;
    t.fields = {{"C1", 'C', 5, 0},  {"N0", 'N', 12, 0}, {"N2", 'N', 9, 2}, {"F0", 'F', 4, 0},
                {"F3", 'F', 8, 3},  {"D", 'D', 8, 0},   {"L", 'L', 1, 0},  {"M", 'M', 10, 0},
                {"n", 'n', 3, 0},   {"X", 'X', 2, 0}};
    dbftable *d = dbftable_open(put("t.dbf", t).c_str());
    ASSERT_NE(d, nullptr);
    const FieldClass expected[] = {FieldString, FieldInteger, FieldDouble, FieldInteger, FieldDouble,
                                   FieldInteger, FieldLogical, FieldString, FieldString, FieldString};
    ASSERT_EQ(dbftable_field_count(d), 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(dbftable_field(d, i)->cls, expected[i]) << dbftable_field(d, i)->name;
    EXPECT_EQ(dbftable_field(d, 2)->decimals, 2);
    EXPECT_EQ(dbftable_field(d, 5)->decimals, 0);
    dbftable_close(d);
}

// Fields other than N and F are 16 bits wide (length byte low, decimal byte
// high) when that fits the record length; else the length byte alone; else
// the table cannot be opened.
TEST_F(DbfTable, SixteenBitWidthsOnlyWhereTheyFit)
{
    Table wide;
    wide.fields = {{"A", 'C', 4, 1}, {"B", 'C', 2, 0}};  // A is 260 wide
    wide.row({std::string(259, 'a') + "z", "bb"});
    dbftable *d = dbftable_open(put("wide.dbf", wide).c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dbftable_field(d, 0)->width, 260);
    EXPECT_EQ(dbftable_field(d, 1)->offset, 261);
    EXPECT_EQ(read_key(d, 0, 1), "bb");
    EXPECT_EQ(read_key(d, 0, 0).size(), 260u);
    dbftable_close(d);

    Table narrow;  // decimal byte used for something else: record is 1 + 4 + 2
    narrow.fields = {{"A", 'C', 4, 1}, {"B", 'C', 2, 0}};
    narrow.record_length = 7;
    narrow.records = {" abcdbb"};
    d = dbftable_open(put("narrow.dbf", narrow).c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dbftable_field(d, 0)->width, 4);
    EXPECT_EQ(read_key(d, 0, 1), "bb");
    dbftable_close(d);

    Table neither = narrow;
    neither.record_length = 5;
    neither.records = {" abcd"};
    EXPECT_EQ(dbftable_open(put("neither.dbf", neither).c_str()), nullptr);
}

TEST_F(DbfTable, FieldNamesAsStored)
{
    Table t;
    t.fields = {{"ELEVENCHARS", 'C', 1, 0}, {"PAD        ", 'C', 1, 0}, {"AB  ", 'C', 1, 0}};
    dbftable *d = dbftable_open(put("t.dbf", t).c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(dbftable_field(d, 0)->name, "ELEVENCHARS");
    EXPECT_STREQ(dbftable_field(d, 1)->name, "PAD");   // blanks to the end of the area go
    EXPECT_STREQ(dbftable_field(d, 2)->name, "AB  ");  // blanks before a zero byte stay
    dbftable_close(d);
}

TEST_F(DbfTable, KeyFieldLookup)
{
    Table t;
    t.fields = {{"IDX", 'C', 1, 0},        {"NAME", 'C', 1, 0},       {"name2", 'C', 1, 0},
                {"POPULATION", 'C', 1, 0}, {"POPULATIONX", 'C', 1, 0}, {"ID", 'C', 1, 0},
                {"\xe9t\xe9", 'C', 1, 0}};
    dbftable *d = dbftable_open(put("t.dbf", t).c_str());
    ASSERT_NE(d, nullptr);
    const struct {
        const char *name;
        int index;
    } cases[] = {
        {"name", 1},  {"Name", 1}, {"NAME2", 2}, {"population_total", 3}, {"POPULATIONX", 3},
        {"ID", 5},    {"id", 5},   {"ID ", -1},  {"I", -1},               {"", -1},
        {"\xc9T\xc9", -1},         {"\xe9T\xe9", 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dbftable_field_index(d, c.name), c.index) << "'" << c.name << "'";
    dbftable_close(d);
}

TEST(DbfNames, NameRule)
{
    const struct {
        const char *name, *file;
    } cases[] = {
        {"roads", "roads.dbf"},         {"roads.dbf", "roads.dbf"},  {"roads.shp", "roads.dbf"},
        {"roads.DBF", "roads.dbf"},     {"old.maps/roads", "old.maps/roads.dbf"},
        {"a.b.c", "a.b.dbf"},           {".x", ".dbf"},              {"d/.x", "d/.dbf"},
        {"w\\in.x", "w\\in.dbf"},       {"x.", "x.dbf"},             {"", ".dbf"},
    };
    for (const auto &c : cases) {
        char out[64];
        dbftable_file_name(c.name, out);
        EXPECT_STREQ(out, c.file) << c.name;
    }
}

TEST_F(DbfTable, OpenFallsBackToUpperCaseExtension)
{
    Table t;
    t.fields = {{"K", 'C', 1, 0}};
    put("roads.DBF", t);
    dbftable *d = dbftable_open((dir / "roads.shp").c_str());
    ASSERT_NE(d, nullptr);
    dbftable_close(d);
    put(".dbf", t);
    d = dbftable_open((dir / ".x").c_str());
    ASSERT_NE(d, nullptr);
    dbftable_close(d);
}

// A created table holds one zero byte until its first record or close.
TEST_F(DbfTable, CreateWritesOneZeroByteAndDiscardKeepsIt)
{
    dbftable *out = dbftable_create((dir / "o.DBF").c_str(), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(fixture::read_file(dir / "o.dbf"), std::string(1, '\0'));
    ASSERT_GE(dbftable_add_field(out, "A", FieldString, 3, 0), 0);
    dbftable_discard(out);
    EXPECT_EQ(fixture::read_file(dir / "o.dbf"), std::string(1, '\0'));
}

TEST_F(DbfTable, OutputFieldsAsAdded)
{
    dbftable *out = dbftable_create((dir / "o").c_str(), nullptr);
    ASSERT_NE(out, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dbftable_add_field(out, "WIDE_TEXT_X", FieldString, 300, 0), 0);
    EXPECT_EQ(dbftable_add_field(out, "NUM", FieldDouble, 255, 3), 1);
    EXPECT_EQ(dbftable_add_field(out, "INT", FieldInteger, 10, 0), 2);
    EXPECT_EQ(dbftable_add_field(out, "FLAG", FieldLogical, 1, 0), 3);
    // Refused, and nothing added: width 0, N or L over 255, record over 65535.
    EXPECT_EQ(dbftable_add_field(out, "Z", FieldString, 0, 0), -1);
    EXPECT_EQ(dbftable_add_field(out, "Z", FieldInteger, 256, 0), -1);
    EXPECT_EQ(dbftable_add_field(out, "Z", FieldLogical, 256, 0), -1);
    EXPECT_EQ(dbftable_add_field(out, "Z", FieldString, 65535, 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the library is never asked for a field it refuses";
    EXPECT_EQ(dbftable_field_count(out), 4);
    EXPECT_EQ(dbftable_record_length(out), 1 + 300 + 255 + 10 + 1);
    std::string rec(567, ' ');
    rec.replace(1, 5, "hello");
    rec[300] = 'e';
    ASSERT_EQ(dbftable_write_record(out, 0, rec.data()), 1);
    ASSERT_EQ(dbftable_close(out), 1);

    fixture::Parsed p = fixture::parse(fixture::read_file(dir / "o.dbf"));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.fields.size(), 4u);
    EXPECT_EQ(p.fields[0].name, "WIDE_TEXT_");
    EXPECT_EQ(p.fields[0].type, 'C');
    EXPECT_EQ(fixture::width_of(p.fields[0]), 300u);
    EXPECT_EQ(p.fields[1].type, 'N');
    EXPECT_EQ(p.fields[1].length, 255u);
    EXPECT_EQ(p.fields[1].decimal, 3u);
    EXPECT_EQ(p.fields[2].type, 'N');
    EXPECT_EQ(p.fields[3].type, 'L');
    EXPECT_EQ(p.record_length, 567u);
    EXPECT_EQ(p.header_length, 32u * 5 + 1);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0], rec);
    EXPECT_EQ(p.file_size, p.header_length + 567u + 1);
}

// A record past the end of the file cannot be read: null, and the library's
// one line on standard error.
TEST_F(DbfTable, UnreadableRecord)
{
    Table t;
    t.fields = {{"K", 'C', 2, 0}};
    t.row({"a"}).row({"b"});
    t.record_count = 3;
    dbftable *d = dbftable_open(put("t.dbf", t).c_str());
    ASSERT_NE(d, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_key(d, 1, 0), "b");
    EXPECT_EQ(dbftable_read_record(d, 2), nullptr);
    EXPECT_EQ(read_key(d, 2, 0), kUnreadable);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "fread(3) failed on DBF file.\nfread(3) failed on DBF file.\n");
    dbftable_close(d);
}

#if !TESTS_ON_WINDOWS
// A table read out of order is read through a mapping of its file. Shrunk
// by another process meanwhile, the file must never crash the reader: a
// record past the new end cannot be read, one before it still reads as it
// was, and the table tells that it shrank.
TEST_F(DbfTable, TableShrunkWhileOpen)
{
    const long header = 32 + 32 + 1, length = 100, records = 3000;
    std::vector<std::string> keys;
    for (int i = 0; i < records; i++)
        keys.push_back("k" + std::to_string(i));
    const std::string path = put("t.dbf", fixture::keyed(keys, "ID", length - 1));
    struct Case {
        const char *what;
        long cut;
    };
    const Case cases[] = {
        {"to nothing", 0},
        {"at a page boundary", 16 * 4096},
        {"between records, mid-page", header + length * 1500},
        {"mid-record", header + length * 2000 + 37},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::write_file(path, fixture::keyed(keys, "ID", length - 1).bytes());
        dbftable *t = dbftable_open(path.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(read_key(t, records - 1, 0), "k2999");
        EXPECT_EQ(dbftable_shrunk(t), 0);
        ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(dbftable_read_record(t, records - 2), nullptr);
        if (c.cut > header + length * 11) {
            EXPECT_EQ(read_key(t, 10, 0), "k10");
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("fread(100) failed on DBF file.\n", 0), 0u) << err;
        EXPECT_EQ(dbftable_shrunk(t), 1);
        dbftable_close(t);
    }
}

// A SIGBUS that is not about a table's mapping keeps its ordinary effect
// while a table is open: here the process's own mapping of a file that then
// shrinks.
TEST_F(DbfTable, ForeignBusErrorsStayFatal)
{
    const std::string table = put("t.dbf", fixture::keyed({"a", "b"}));
    const std::string other = dir / "other";
    fixture::write_file(other, std::string(3 * 4096, 'x'));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dbftable *t = dbftable_open(table.c_str());
        int fd = open(other.c_str(), O_RDONLY);
        volatile const char *m = (const char *)mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (t == nullptr || m == MAP_FAILED || truncate(other.c_str(), 0) != 0)
            _exit(2);
        char c = m[2 * 4096];
        _exit(c == 'x' ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
        << "the fault was swallowed";
#if !TESTS_UNDER_ADDRESS_SANITIZER
    // Without a sanitizer (which reports the fault and exits) the process
    // dies by the signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
#endif
}
#else
UNIX_ONLY_TEST(DbfTable, TableShrunkWhileOpen,
               "Windows refuses to shorten a file while a view of it is mapped")
UNIX_ONLY_TEST(DbfTable, ForeignBusErrorsStayFatal, "SIGBUS and fork")
#endif

TEST_F(DbfTable, SameFileThroughLinks)
{
    Table t;
    t.fields = {{"K", 'C', 1, 0}};
    put("in.dbf", t);
    ASSERT_TRUE(fixture::link_file(dir / "in.dbf", dir / "hard.dbf", false));
    put("other.dbf", t);
    dbftable *d = dbftable_open((dir / "in").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(1, dbftable_is_same_file(d, (dir / "in.shp").c_str()));
    if (fixture::kSymbolicLinks) {
        ASSERT_TRUE(fixture::link_file(dir / "in.dbf", dir / "sym.dbf", true));
        EXPECT_EQ(1, dbftable_is_same_file(d, (dir / "sym").c_str()));
    }
    EXPECT_EQ(1, dbftable_is_same_file(d, (dir / "hard.DBF").c_str()));
    EXPECT_EQ(0, dbftable_is_same_file(d, (dir / "other").c_str()));
    EXPECT_EQ(0, dbftable_is_same_file(d, (dir / "absent").c_str()));
    dbftable_close(d);
}

#if !TESTS_ON_WINDOWS
// Runs fn in a child whose files may not grow past limit bytes (the signal
// for that ignored, so writes fail instead); returns the child's exit code.
template <class Fn> int with_file_size_limit(rlim_t limit, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A write that does not reach the file is reported, by the record write or
// at the latest by the close; a run that fits reports success.
TEST_F(DbfTable, WriteFailuresAreReported)
{
    std::string name = dir / "o";
    auto write = [&](int records) {
        dbftable *out = dbftable_create(name.c_str(), nullptr);
        if (out == nullptr || dbftable_add_field(out, "T", FieldString, 99, 0) < 0)
            return 10;
        std::string rec(100, 'x');
        int ok = 1;
        for (int i = 0; ok && i < records; i++)
            ok = dbftable_write_record(out, i, rec.data());
        int closed = dbftable_close(out);
        return ok && closed ? 0 : ok ? 1 : 2;
    };
    EXPECT_EQ(with_file_size_limit(1 << 16, [&] { return write(100); }), 0);
    int failed = with_file_size_limit(1 << 16, [&] { return write(10000); });
    EXPECT_EQ(failed, 2) << "a record past the limit must fail its write";
    EXPECT_EQ(with_file_size_limit(1 << 16, [&] { return write(655); }), 1)
        << "a failure in the last flush must show in the close";
}
#else
UNIX_ONLY_TEST(DbfTable, WriteFailuresAreReported, "a file size limit (setrlimit) and fork")
#endif

}  // namespace
