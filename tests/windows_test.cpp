// The tool's behaviour in its Windows forms: names in any script through
// the wide API, messages as UTF-8 lines ending in CRLF, the same-file check
// by volume serial number and file index, one code page file where case
// does not count, files other programs hold open, the mapped data table
// that Windows keeps from being shortened, a main table shortened during
// the run, and the stops of a console (Ctrl-C, Ctrl-Break, the window
// closing), the value rules giving the Unix build's bytes, names beyond
// 260 characters, the console window a double-click opens, and the
// program's version and manifest. Built for Windows only.
//
// The console's stops are raised in a child process of this program, which
// runs the tool in-process and calls the system's own dispatch routine
// (CtrlRoutine, what the console runs in a process on Ctrl-C) from a thread
// of its own: under Wine, GenerateConsoleCtrlEvent reaches no process that
// has no console, as a test's children have none.
#include "dbf_fixture.h"

#include "dbftable.h"
#include "os.h"
#include "tabweld.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fixture::Parsed;
using fixture::Table;
using fixture::keyed;
using Result = fixture::RunResult;

const unsigned STOPPED = 0xC000013A; // STATUS_CONTROL_C_EXIT

Result run(const fixture::TempDir &dir, const std::vector<std::string> &args)
{
    return fixture::run_program(TABWELD_BINARY, dir.path, args);
}

std::wstring wide(const std::string &utf8) { return fixture::widen(utf8); }

// The folder's path with "\" between its parts, as a Windows user types it.
std::string backslashed(std::string path)
{
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A small pair: main keys A to C, data keys C and A.
void write_pair(const fixture::TempDir &dir, const std::string &main, const std::string &data)
{
    Table m = keyed({"A", "B", "C"});
    Table d;
    d.fields = {{"ID", 'C', 4, 0}, {"V", 'C', 6, 0}};
    d.row({"C", "three"}).row({"A", "one"});
    fixture::write_file(dir / (main + ".dbf"), m.bytes());
    fixture::write_file(dir / (data + ".dbf"), d.bytes());
}

// The output of the small pair, as every run writes it.
void expect_pair_output(const std::string &bytes)
{
    Parsed p = fixture::parse(bytes);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.record_count, 3u);
    EXPECT_EQ(p.value(0, 1), "one   ");
    EXPECT_EQ(p.value(1, 1), std::string(6, '\0'));
    EXPECT_EQ(p.value(2, 1), "three ");
}

// ------------------------------------------------------------------------
// Names.

// Names in scripts beyond any one code page open, are created under their
// own name and are named in messages as typed: UTF-8 bytes to a file, and a
// Windows line end.
TEST(WindowsNames, AnyScriptOpensIsCreatedAndIsNamedAsTyped)
{
    for (std::string name : {"Zürich", "Łódź", "東京"}) {
        SCOPED_TRACE(name);
        fixture::TempDir dir;
        write_pair(dir, name, name + "-data");
        Result r = run(dir, {"ID", "ID", name, name + "-data", name + "-joined"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err_bytes, "");
        EXPECT_EQ(fixture::file_names(dir.path).count(name + "-joined.dbf"), 1u);
        expect_pair_output(fixture::read_file(dir / (name + "-joined.dbf")));

        r = run(dir, {"ID", "ID", name + "-missing", name + "-data", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err_bytes, "Cannot open main table: " + name + "-missing\r\n");
        r = run(dir, {"ID", "NONE", name, name + "-data", "out"});
        EXPECT_EQ(r.err_bytes, "Cannot locate data key field: NONE\r\n");
        EXPECT_FALSE(fixture::exists(dir / "out.dbf"));
    }
}

// The name rule as on Unix: "\" ends a folder as "/" does, so a "." before
// it is no extension; an input falls back to ".DBF", which on a file system
// that ignores case is the same file anyway.
TEST(WindowsNames, BackslashEndsAFolder)
{
    fixture::TempDir dir;
    ASSERT_TRUE(fixture::make_dir(dir / "old.maps"));
    write_pair(dir, "old.maps/roads", "old.maps/STATS");
    Result r = run(dir, {"ID", "ID", "old.maps\\roads", "old.maps\\stats.DBF", "old.maps\\joined.DBF"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_pair_output(fixture::read_file(dir / "old.maps/joined.dbf"));
    EXPECT_EQ(fixture::file_names(dir / "old.maps").count("joined.dbf"), 1u);
}

// ------------------------------------------------------------------------
// The same file.

// The path of the folder through another drive letter: Wine's Z: drive, which
// shows the whole Unix file system, or else a drive letter defined for the
// folder (as `subst` makes one). Empty when neither can be had.
std::string other_drive_path(const std::string &dir)
{
    typedef char *(CDECL * UnixName)(const WCHAR *);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    UnixName unix_name = kernel ? (UnixName)(void *)GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (unix_name != nullptr) {
        char *u = unix_name(wide(dir).c_str());
        if (u == nullptr)
            return "";
        std::string z = "Z:" + backslashed(u);
        HeapFree(GetProcessHeap(), 0, u);
        return z;
    }
    for (wchar_t letter = L'T'; letter <= L'Y'; letter++) {
        wchar_t drive[3] = {letter, L':', 0};
        if (DefineDosDeviceW(0, drive, wide(backslashed(dir)).c_str()))
            return std::string(1, (char)letter) + ":";
    }
    return "";
}

// The output is refused when it is an input by identity, however the name
// leads there: another case, a hard link, a relative or full path, another
// drive. Nothing is written and the input stays as it was.
TEST(WindowsSameFile, RefusedWhateverNameLeadsToIt)
{
    fixture::TempDir dir;
    write_pair(dir, "m", "d");
    ASSERT_TRUE(fixture::link_file(dir / "m.dbf", dir / "hard.dbf", false));
    std::string drive = other_drive_path(dir.path);
    ASSERT_NE(drive, "") << "no other drive leads to the test folder";
    const std::string main = fixture::read_file(dir / "m.dbf");
    const std::string outputs[] = {
        "M.DBF", "M", "hard", ".\\m", "..\\" + dir.path.substr(dir.path.rfind('/') + 1) + "\\m",
        backslashed(dir.path) + "\\m", dir.path + "/M.dbf", drive + "\\m", "D",
    };
    for (const std::string &out : outputs) {
        SCOPED_TRACE(out);
        Result r = run(dir, {"ID", "ID", "m", "d", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err_bytes, "Output table would replace an input table: " + out + "\r\n");
        EXPECT_EQ(fixture::read_file(dir / "m.dbf"), main);
    }
    // A file of the same contents elsewhere is another file.
    fixture::write_file(dir / "copy.dbf", main);
    EXPECT_EQ(run(dir, {"ID", "ID", "m", "d", "copy"}).status, 0);
}

// ------------------------------------------------------------------------
// Code page files.

// Where case does not count, "out.cpg" and "out.CPG" are one file: the
// stale one goes in one removal (the second finds nothing, which is no
// failure), and a new code page file takes its place when there is one.
TEST(WindowsCodePage, StaleFileOfEitherCaseIsOneFile)
{
    struct Case {
        const char *what;
        const char *main_cpg; // null: the main table declares none
        const char *stale_name;
    };
    const Case cases[] = {
        {"no code page", nullptr, "out.CPG"},
        {"a code page", "UTF-8", "out.CPG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        write_pair(dir, "m", "d");
        if (c.main_cpg != nullptr)
            fixture::write_file(dir / "m.cpg", c.main_cpg);
        fixture::write_file(dir / c.stale_name, "LATIN1");
        Result r = run(dir, {"ID", "ID", "m", "d", "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_pair_output(fixture::read_file(dir / "out.dbf"));
        int code_page_files = 0;
        for (const std::string &name : fixture::file_names(dir.path))
            code_page_files += _stricmp(name.c_str(), "out.cpg") == 0;
        EXPECT_EQ(code_page_files, c.main_cpg == nullptr ? 0 : 1);
        if (c.main_cpg != nullptr) {
            EXPECT_EQ(fixture::read_file(dir / "out.cpg"), c.main_cpg);
        }
    }
}

// ------------------------------------------------------------------------
// Files other programs hold open.

// A file held open by this process, as another program (a spreadsheet, a
// GIS) holds it, until the end of the scope.
struct Held {
    HANDLE h;
    Held(const std::string &path, DWORD access, DWORD share)
        : h(CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~Held()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// An existing output beside its code page file, and the main table of the
// small pair with a code page file of its own.
const std::string kOldOutput = keyed({"OLD"}).bytes();

void write_old_output(const fixture::TempDir &dir)
{
    write_pair(dir, "m", "d");
    fixture::write_file(dir / "m.cpg", "UTF-8");
    fixture::write_file(dir / "out.dbf", kOldOutput);
    fixture::write_file(dir / "out.cpg", "LATIN1");
}

// A run refused its output: the message, and that file and its code page
// file as they were.
void expect_output_untouched(const fixture::TempDir &dir, const Result &r)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_bytes, "Cannot create output table.\r\n");
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), kOldOutput);
    EXPECT_EQ(fixture::read_file(dir / "out.cpg"), "LATIN1");
}

// An output that another program holds without letting others write fails
// cleanly. One held with write sharing is replaced.
TEST(WindowsLockedFiles, OutputHeldByAnotherProgram)
{
    struct Case {
        const char *what;
        DWORD access, share; // how the other program holds it
        bool replaced;
    };
    const Case cases[] = {
        {"read by a program that lets others only read", GENERIC_READ, FILE_SHARE_READ, false},
        {"edited by a program that lets others only read", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, false},
        {"held exclusively", GENERIC_READ, 0, false},
        {"read by a program that lets others write", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        write_old_output(dir);
        Result r;
        {
            Held held(dir / "out.dbf", c.access, c.share);
            ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
            r = run(dir, {"ID", "ID", "m", "d", "out"});
        }
        if (c.replaced) {
            EXPECT_EQ(r.status, 0) << r.err;
            expect_pair_output(fixture::read_file(dir / "out.dbf"));
        } else {
            expect_output_untouched(dir, r);
        }
    }
}

// --verbose says why: a file another program holds, a device's name.
TEST(WindowsLockedFiles, VerboseNamesTheReason)
{
    fixture::TempDir dir;
    write_old_output(dir);
    {
        Held held(dir / "out.dbf", GENERIC_READ, 0);
        ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
        Result r = run(dir, {"--verbose", "ID", "ID", "m", "d", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err_bytes, "tabweld: out.dbf: in use by another program\r\nCannot create output table.\r\n");
        Held input(dir / "d.dbf", GENERIC_READ, 0);
        r = run(dir, {"--verbose", "ID", "ID", "m", "d", "other"});
        EXPECT_EQ(r.err_bytes, "tabweld: d.dbf: in use by another program\r\nCannot open data table: d\r\n");
    }
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), kOldOutput);
    Result r = run(dir, {"--verbose", "ID", "ID", "m", "d", "nul"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_bytes, "tabweld: nul.dbf: a reserved device name\r\nCannot create output table.\r\n");
}

// A read-only output file fails the same clean way, where the system keeps
// the user from writing it (Wine run as root lets root write it, as Unix
// does).
TEST(WindowsLockedFiles, ReadOnlyOutput)
{
    fixture::TempDir dir;
    write_old_output(dir);
    ASSERT_TRUE(SetFileAttributesW(wide(dir / "out.dbf").c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE probe = CreateFileW(wide(dir / "out.dbf").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        GTEST_SKIP() << "this system lets this user write a read-only file (Wine run as root)";
    }
    expect_output_untouched(dir, run(dir, {"ID", "ID", "m", "d", "out"}));
}

// An input that another program holds open is still read when its sharing
// allows reading, even while that program may write it; one held
// exclusively cannot be opened.
TEST(WindowsLockedFiles, InputHeldByAnotherProgram)
{
    struct Case {
        const char *what;
        DWORD access, share;
        bool read;
    };
    const Case cases[] = {
        {"read, others may read", GENERIC_READ, FILE_SHARE_READ, true},
        {"edited, others may read and write", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"edited, others may read and write and delete", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {"held exclusively", GENERIC_READ, 0, false},
    };
    for (const Case &c : cases)
        for (const char *input : {"m", "d"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + input);
            fixture::TempDir dir;
            write_pair(dir, "m", "d");
            Held held(dir / (std::string(input) + ".dbf"), c.access, c.share);
            ASSERT_NE(held.h, INVALID_HANDLE_VALUE);
            Result r = run(dir, {"ID", "ID", "m", "d", "out"});
            if (c.read) {
                EXPECT_EQ(r.status, 0) << r.err;
                expect_pair_output(fixture::read_file(dir / "out.dbf"));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err_bytes, std::string("Cannot open ") + (input[0] == 'm' ? "main" : "data") +
                                           " table: " + input + "\r\n");
            }
        }
}

// ------------------------------------------------------------------------
// Tables changed by another program during the run.

// The join another program acts on (fixture::scattered_main_table and its
// data table).
const long kRecords = 300000;

const long kMainRecord = 77, kMainHeader = 32 * 5 + 1, kDataRecord = 55, kDataHeader = 32 * 4 + 1;
const long kOutputRecord = 1 + 12 + 40 + 10 + 14 + 30 + 12, kOutputHeader = 32 * 7 + 1;

long long file_size(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &a))
        return -1;
    return (long long)a.nFileSizeHigh << 32 | a.nFileSizeLow;
}

// Waits until the file holds at least bytes, or the process has ended.
// Returns true when the process still runs.
bool wait_for_size(HANDLE process, const std::string &path, long long bytes)
{
    while (file_size(path) < bytes)
        if (WaitForSingleObject(process, 1) != WAIT_TIMEOUT)
            return false;
    return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Cuts the file at path to size bytes through a handle of this process.
// Returns 0, or the error that refused it.
DWORD shorten(const std::string &path, long long size)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    LARGE_INTEGER at;
    at.QuadPart = size;
    DWORD error = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) ? 0 : GetLastError();
    CloseHandle(h);
    return error;
}

struct LongJoin : ::testing::Test {
    static std::string main, data, full;
    fixture::TempDir dir;

    static void SetUpTestSuite()
    {
        main = fixture::scattered_main_table(kRecords);
        data = fixture::scattered_data_table(kRecords);
        fixture::TempDir once;
        fixture::write_file(once / "m.dbf", main);
        fixture::write_file(once / "d.dbf", data);
        if (run(once, {"PLACE_ID", "ID", "m", "d", "full"}).status == 0)
            full = fixture::read_file(once / "full.dbf");
    }

    void SetUp() override
    {
        ASSERT_EQ(fixture::parse(full).record_count, (uint32_t)kRecords) << "a whole run failed";
        fixture::write_file(dir / "m.dbf", main);
        fixture::write_file(dir / "d.dbf", data);
    }

    fixture::Process start()
    {
        return fixture::start_program(TABWELD_BINARY, dir.path, {"PLACE_ID", "ID", "m", "d", "out"}, "tabweld",
                                      [] {});
    }

    // What a stopped or failed run left: a table whose header counts the
    // records it holds, each as a whole run writes it. Returns its count.
    uint32_t expect_honest_output()
    {
        std::string got = fixture::read_file(dir / "out.dbf");
        Parsed p = fixture::parse(got);
        EXPECT_TRUE(p.ok) << "the header counts " << p.record_count << " records, the file holds "
                          << p.records.size();
        if (!p.ok)
            return 0;
        size_t held = p.header_length + (size_t)p.record_count * p.record_length;
        EXPECT_TRUE(got.size() == held || (got.size() == held + 1 && got.back() == '\x1a'));
        EXPECT_EQ(got.compare(8, p.header_length - 8, full, 8, p.header_length - 8), 0);
        EXPECT_EQ(got.compare(p.header_length, (size_t)p.record_count * p.record_length, full, p.header_length,
                              (size_t)p.record_count * p.record_length),
                  0)
            << "records differ from a whole run's";
        return p.record_count;
    }
};

std::string LongJoin::main, LongJoin::data, LongJoin::full;

// While the join reads the data table's records through its mapping,
// another program cannot shorten that table: Windows refuses, and the join
// goes on to the whole output.
TEST_F(LongJoin, MappedDataTableCannotBeShortened)
{
    fixture::Process p = start();
    ASSERT_TRUE(wait_for_size(p, dir / "out.dbf", 64 << 10)) << "the join ended before the attempt";
    DWORD refused = shorten(dir / "d.dbf", kDataHeader + kDataRecord * (kRecords / 2));
    bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    Result r = fixture::finish_program(p, dir.path);
    ASSERT_TRUE(running) << "the join ended before the attempt could be seen";
    EXPECT_EQ(refused, (DWORD)ERROR_USER_MAPPED_FILE);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::read_file(dir / "d.dbf"), data);
    EXPECT_TRUE(fixture::read_file(dir / "out.dbf") == full) << "the output differs from a whole run's";
}

// The main table, read in order and not mapped, shortened by another program
// during the join: the main table's message, and the records joined before
// the cut under a header that counts them.
TEST_F(LongJoin, MainTableShortenedDuringTheJoin)
{
    const long kept = kRecords / 2;
    fixture::Process p = start();
    ASSERT_TRUE(wait_for_size(p, dir / "out.dbf", 64 << 10)) << "the join ended before the cut";
    EXPECT_EQ(shorten(dir / "m.dbf", kMainHeader + kMainRecord * kept + 30), 0u);
    Result r = fixture::finish_program(p, dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string last = "Cannot read main table: m\r\n";
    ASSERT_GE(r.err_bytes.size(), last.size()) << r.err;
    EXPECT_EQ(r.err_bytes.substr(r.err_bytes.size() - last.size()), last);
    EXPECT_LE(expect_honest_output(), (uint32_t)kept);
}

// ------------------------------------------------------------------------
// Stopping.

// A console's stop (Ctrl-C, Ctrl-Break, the window closing) raised in the
// run at a chosen point: the run stops at a record boundary, prints
// nothing, leaves an honest output and ends with STATUS_CONTROL_C_EXIT.
TEST_F(LongJoin, ConsoleStopsEndTheRunAtARecordBoundary)
{
    struct Event {
        const char *what;
        DWORD event;
    };
    const Event events[] = {
        {"Ctrl-C", CTRL_C_EVENT}, {"Ctrl-Break", CTRL_BREAK_EVENT}, {"console closed", CTRL_CLOSE_EVENT}};
    struct Point {
        const char *what;
        long long output_bytes;
    };
    const Point points[] = {
        {"once the output exists", 1},
        {"once the join has written 64 KB", 64 << 10},
        {"half way through the join", (kOutputHeader + kRecords * kOutputRecord) / 2},
    };
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    char self_utf8[4 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, self, -1, self_utf8, sizeof self_utf8, nullptr, nullptr);
    for (const Event &e : events)
        for (const Point &at : points) {
            SCOPED_TRACE(std::string(e.what) + ", " + at.what);
            fixture::remove_file(dir / "out.dbf");
            Result r = fixture::run_program(
                self_utf8, dir.path,
                {"--stopped-run", std::to_string(e.event), std::to_string(at.output_bytes)}, "windows_test");
            EXPECT_EQ((unsigned)r.status, STOPPED) << r.err;
            EXPECT_EQ(r.err_bytes, "");
            EXPECT_EQ(r.out_bytes, "");
            EXPECT_EQ(fixture::read_file(dir / "m.dbf"), main);
            EXPECT_EQ(fixture::read_file(dir / "d.dbf"), data);
            uint32_t records = expect_honest_output();
            EXPECT_LT(records, (uint32_t)kRecords);
        }
}

// ------------------------------------------------------------------------
// The value rules in-process.

// Numbers the Windows runtime's atof does not read (hexadecimal, infinity,
// not-a-number) and values its printf spells otherwise: the bytes of the
// Unix build, as a double field of width 8 with 2 decimals and an integer
// field of width 6.
TEST(WindowsValues, NumbersAsOnUnix)
{
    struct Case {
        const char *stored, *as_double, *as_integer;
    };
    const Case cases[] = {
        {" 0x1A", "   26.00", "    26"},    {"0x1p-3", "    0.12", "     0"},
        {"inf", "     inf", "******"},     {" INFINITY", "     inf", "******"},
        {"-inf", "    -inf", "******"},    {"1e999", "     inf", "******"},
        {"-1e999", "    -inf", "******"},  {"nan", "     nan", "******"},
        {"-nan", "    -nan", "******"},    {"nan(7)", "     nan", "******"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        char d[8], n[6];
        field_put_double(d, 8, 2, c.stored, (int)strlen(c.stored));
        field_put_integer(n, 6, c.stored, (int)strlen(c.stored));
        EXPECT_EQ(std::string(d, 8), c.as_double);
        EXPECT_EQ(std::string(n, 6), c.as_integer);
    }
}

// ------------------------------------------------------------------------
// The table module in-process: a mapped table.

// Reading a table out of order maps it; Windows then refuses to shorten it
// through any other handle, so every record reads exact and the table does
// not count as shrunk.
TEST(WindowsMapping, MappedTableKeepsItsSize)
{
    fixture::TempDir dir;
    Table t;
    t.fields = {{"ID", 'C', 8, 0}, {"N", 'N', 6, 0}};
    for (int i = 0; i < 2000; i++)
        t.row({"K" + std::to_string(i), std::to_string(i)});
    const std::string bytes = t.bytes();
    fixture::write_file(dir / "t.dbf", bytes);
    dbftable *table = dbftable_open((dir / "t").c_str());
    ASSERT_NE(table, nullptr);
    ASSERT_NE(dbftable_read_record(table, 1999), nullptr);
    ASSERT_NE(dbftable_read_record(table, 3), nullptr); // out of order: mapped
    EXPECT_EQ(shorten(dir / "t.dbf", 32), (DWORD)ERROR_USER_MAPPED_FILE);
    for (int i : {1500, 7, 1999, 0}) {
        const char *r = dbftable_read_record(table, i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r, 15), t.records[(size_t)i]);
    }
    EXPECT_EQ(dbftable_shrunk(table), 0);
    dbftable_close(table);
    EXPECT_EQ(fixture::read_file(dir / "t.dbf"), bytes);
}

// ------------------------------------------------------------------------
// Long names.

std::wstring system_name(const std::string &name)
{
    wchar_t local[OS_NAME_LOCAL];
    wchar_t *w = os_system_name(name.c_str(), local);
    if (w == nullptr)
        return L"<no memory>";
    std::wstring got(w);
    os_release_system_name(w, local);
    return got;
}

std::wstring current_folder()
{
    wchar_t here[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, here);
    std::wstring w(here, n);
    if (!w.empty() && w.back() == L'\\')
        w.pop_back();
    return w;
}

// Every name reaches the system full and marked: relative names from the
// current folder, "/" as "\", "." and ".." resolved, a share as
// \\?\UNC\...; devices and marked names as the system reads them; a name far
// beyond the caller's buffer whole.
TEST(WindowsLongNames, SystemNameIsFullAndMarked)
{
    const std::wstring here = current_folder(), up = here.substr(0, here.rfind(L'\\'));
    const std::string long_part(3000, 'x');
    struct Case {
        std::string typed;
        std::wstring system;
    };
    const Case cases[] = {
        {"C:\\data\\places.dbf", L"\\\\?\\C:\\data\\places.dbf"},
        {"C:/data/./old/../places.dbf", L"\\\\?\\C:\\data\\places.dbf"},
        {"places", L"\\\\?\\" + here + L"\\places"},
        {".\\sub/Zürich.dbf", L"\\\\?\\" + here + L"\\sub\\Z\u00fcrich.dbf"},
        {"..\\places.dbf", L"\\\\?\\" + up + L"\\places.dbf"},
        {"\\\\server\\share\\maps/places.dbf", L"\\\\?\\UNC\\server\\share\\maps\\places.dbf"},
        {"//server/share/places.dbf", L"\\\\?\\UNC\\server\\share\\places.dbf"},
        {"\\\\?\\C:\\data\\places.dbf", L"\\\\?\\C:\\data\\places.dbf"},
        {"NUL", L"\\\\.\\NUL"},
        {"", L""},
        {"C:\\" + long_part + "\\places.dbf", L"\\\\?\\C:\\" + std::wstring(long_part.begin(), long_part.end()) + L"\\places.dbf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.substr(0, 60));
        EXPECT_TRUE(system_name(c.typed) == c.system) << system_name(c.typed).size();
    }
}

// A folder whose path is over 400 characters: tables in it are read, the
// output is written, a stale code page file removed, and an output that is
// an input by another spelling refused, by full and by relative names, with
// "\" or "/", with "." and "..".
TEST(WindowsLongNames, JoinInAFolderBeyond400Characters)
{
    fixture::TempDir dir;
    std::string relative;
    for (char part : {'a', 'b', 'c', 'd'}) {
        relative += (relative.empty() ? "" : "/") + std::string(100, part);
        ASSERT_TRUE(CreateDirectoryW(system_name(dir / relative).c_str(), nullptr)) << GetLastError();
    }
    const std::string deep = dir / relative;
    ASSERT_GT(deep.size(), 400u);
    write_pair(dir, relative + "/m", relative + "/d");
    const std::string full = backslashed(deep) + "\\", rel = backslashed(relative) + "\\";
    struct Case {
        std::string main, data, output;
    };
    const Case cases[] = {
        {full + "m", full + "d", full + "out"},
        {deep + "/m.dbf", deep + "/./d", deep + "/../" + std::string(100, 'd') + "/out"},
        {rel + "m", rel + "d", rel + "out"},
    };
    for (size_t i = 0; i < 3; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.output.substr(0, 40) + "..." + c.output.substr(c.output.size() - 20));
        fixture::write_file(deep + "/out.cpg", "LATIN1");
        Result r = run(dir, {"ID", "ID", c.main, c.data, c.output});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_pair_output(fixture::read_file(deep + "/out.dbf"));
        EXPECT_FALSE(fixture::exists(deep + "/out.cpg"));
        fixture::remove_file(deep + "/out.dbf");
        const std::string &other = cases[(i + 1) % 3].main;
        r = run(dir, {"ID", "ID", c.main, c.data, other});
        EXPECT_EQ(r.err_bytes, "Output table would replace an input table: " + other + "\r\n");
    }
}

// ------------------------------------------------------------------------
// The console window.

// The window is the run's own only when the console holds this process
// alone (a double-click) and input comes from it: not beside a prompt, a
// script or another program in the console, not without a console (the
// QGIS plugin starts the tool with none), not with input redirected.
TEST(WindowsConsole, WindowIsOwnOnlyWhenAloneInIt)
{
    struct Case {
        const char *what;
        unsigned long processes;
        int input_is_console;
        int own;
    };
    const Case cases[] = {
        {"double-clicked", 1, 1, 1},
        {"from a prompt", 2, 1, 0},
        {"from a batch file in a prompt", 3, 1, 0},
        {"without a console", 0, 0, 0},
        {"alone in a console, input from a pipe", 1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(os_window_is_own(c.processes, c.input_is_console), c.own) << c.what;
}

// Started by another program, in a console of its own as a double-click
// gives it (which the system counts as holding the tool alone) or with
// none, with a pipe as input: the usage line alone, and the tool ends
// without waiting for a key.
TEST(WindowsConsole, NoWaitWhenStartedByAProgram)
{
    for (DWORD flags : {(DWORD)CREATE_NEW_CONSOLE, (DWORD)CREATE_NO_WINDOW, (DWORD)DETACHED_PROCESS}) {
        SCOPED_TRACE(flags);
        fixture::TempDir dir;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE read_end, write_end;
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
        SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        HANDLE err = CreateFileW(wide(dir / "err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = read_end;
        si.hStdOutput = err;
        si.hStdError = err;
        std::wstring command = L"tabweld";
        PROCESS_INFORMATION pi = {};
        BOOL started = CreateProcessW(wide(TABWELD_BINARY).c_str(), &command[0], nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &si, &pi);
        CloseHandle(read_end);
        CloseHandle(err);
        ASSERT_TRUE(started) << GetLastError();
        DWORD waited = WaitForSingleObject(pi.hProcess, 20000), status = 0;
        if (waited == WAIT_TIMEOUT)
            TerminateProcess(pi.hProcess, 99);
        GetExitCodeProcess(pi.hProcess, &status);
        CloseHandle(write_end);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(waited, WAIT_OBJECT_0) << "the tool waited for a key";
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(fixture::read_file(dir / "err"),
                  "Usage: tabweld main_key data_key main_table data_table output_table\r\n");
    }
}

// ------------------------------------------------------------------------
// The program's resources.

// What Explorer's Properties and the system's loader read from the built
// program: the version of the project, its name and licence, and a
// manifest declaring long names and the systems it is written for.
TEST(WindowsProgram, VersionAndManifest)
{
    std::wstring exe = wide(TABWELD_BINARY);
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", (void **)&fixed, &length));
    char numbers[64];
    snprintf(numbers, sizeof numbers, "%lu.%lu.%lu", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffff,
             fixed->dwFileVersionLS >> 16);
    EXPECT_EQ(std::string(numbers), TABWELD_VERSION);
    auto text = [&](const wchar_t *name) {
        wchar_t *value = nullptr;
        UINT n = 0;
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(info.data(), key.c_str(), (void **)&value, &n) || value == nullptr)
            return std::wstring(L"<none>");
        return std::wstring(value);
    };
    EXPECT_TRUE(text(L"ProductName") == L"tabweld");
    EXPECT_TRUE(text(L"ProductVersion") == wide(TABWELD_VERSION));
    EXPECT_TRUE(text(L"FileVersion") == wide(TABWELD_VERSION));
    EXPECT_NE(text(L"LegalCopyright").find(L"MIT License"), std::wstring::npos);

    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(found, nullptr) << "no manifest";
    const char *bytes = (const char *)LockResource(LoadResource(image, found));
    std::string manifest(bytes, SizeofResource(image, found));
    FreeLibrary(image);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                            "</longPathAware>"),
              std::string::npos);
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"" TABWELD_VERSION ".0\""), std::string::npos);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
}

// ------------------------------------------------------------------------
// The child of ConsoleStopsEndTheRunAtARecordBoundary.

DWORD stop_event;
long long stop_at_bytes;

// Waits for the output to reach its size, then dispatches the console event
// as the console does: CtrlRoutine on a thread of the process.
DWORD WINAPI raise_stop(void *)
{
    while (file_size("out.dbf") < stop_at_bytes)
        Sleep(0);
    typedef DWORD(WINAPI * Routine)(void *);
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    Routine dispatch = kernelbase ? (Routine)(void *)GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (dispatch == nullptr) {
        fprintf(stderr, "no CtrlRoutine in kernelbase.dll\n");
        ExitProcess(3);
    }
    return dispatch((void *)(uintptr_t)stop_event);
}

// Runs the join of m and d into out in the current folder, with the stop
// raised once out.dbf holds the given number of bytes. A stopped run ends the
// process; a run that returns ends it with 100 + its status.
int stopped_run(const char *event, const char *bytes)
{
    stop_event = (DWORD)strtoul(event, nullptr, 10);
    stop_at_bytes = strtoll(bytes, nullptr, 10);
    HANDLE thread = CreateThread(nullptr, 0, raise_stop, nullptr, 0, nullptr);
    if (thread == nullptr)
        return 2;
    char *args[] = {(char *)"tabweld", (char *)"PLACE_ID", (char *)"ID", (char *)"m",
                    (char *)"d",       (char *)"out",      nullptr};
    return 100 + tabweld_main(6, args);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--stopped-run") == 0)
        return stopped_run(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
