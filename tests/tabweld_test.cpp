// The tool as its users run it: the binary on small tables, its output read
// back byte by byte, its status and its one line on standard error.
#include "dbf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using fixture::Field;
using fixture::Parsed;
using fixture::Table;
using fixture::keyed;

const std::string Z(1, '\0');

using Result = fixture::RunResult;

struct Tool : ::testing::Test {
    fixture::TempDir dir;

    std::string put(const std::string &name, const Table &t)
    {
        fixture::write_file(dir / name, t.bytes());
        return dir / name;
    }

    // Runs the binary in the temporary folder with args after argv[0]. A
    // file_size_limit above 0 caps the size of files it writes.
    Result run(const std::vector<std::string> &args, const std::string &argv0 = "tabweld",
               long file_size_limit = 0)
    {
        return fixture::run_program(TABWELD_BINARY, dir.path, args, argv0, file_size_limit);
    }

    // Joins main.dbf and data.dbf on the given keys into out.dbf and parses it.
    Parsed join(const Table &main, const Table &data, const std::string &mainKey = "ID",
                const std::string &dataKey = "ID")
    {
        put("main.dbf", main);
        put("data.dbf", data);
        Result r = run({mainKey, dataKey, "main", "data", "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
        EXPECT_TRUE(p.ok);
        return p;
    }

    std::set<std::string> files() { return fixture::file_names(dir.path); }
};

// ------------------------------------------------------------------------
// Command line and messages.

TEST_F(Tool, WrongArgumentCountGivesUsageOnly)
{
    put("m.dbf", keyed({"a"}));
    std::set<std::string> before = files();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"ID", "ID", "m", "m"}, {"ID", "ID", "m", "m", "o", "extra"}}) {
        Result r = run(args, "./my-tabweld");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: ./my-tabweld main_key data_key main_table data_table output_table\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before);
    }
}

// Each early failure names the argument as typed, the first failure wins, and
// nothing is created or changed.
TEST_F(Tool, EarlyFailuresInOrder)
{
    put("m.dbf", keyed({"a"}, "MK"));
    put("d.dbf", keyed({"a"}, "DK"));
    fixture::write_file(dir / "junk.dbf", "not a table");
    std::set<std::string> before = files();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"X", "Y", "nomain.shp", "nodata", "o"}, "Cannot open main table: nomain.shp\n"},
        {{"X", "Y", "junk", "d", "o"}, "Cannot open main table: junk\n"},
        {{"X", "Y", "m", "nodata.dbf", "o"}, "Cannot open data table: nodata.dbf\n"},
        {{"X", "Y", "m", "d", "o"}, "Cannot locate main key field: X\n"},
        {{"mk", "Y", "m", "d", "o"}, "Cannot locate data key field: Y\n"},
        {{"mk", "dk", "m", "d", "nodir/o"}, "Cannot create output table.\n"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before) << c.err;
    }
}

TEST_F(Tool, NameRule)
{
    Table t = keyed({"a"});
    fixture::write_file(dir / "roads.dbf", t.bytes());
    fixture::write_file(dir / "upper.DBF", t.bytes());
    ASSERT_TRUE(fixture::make_dir(dir / "old.maps"));
    fixture::write_file(dir / "old.maps/roads.dbf", t.bytes());
    fixture::write_file(dir / "a.b.dbf", t.bytes());
    fixture::write_file(dir / ".dbf", t.bytes());
    for (const char *name : {"roads", "roads.dbf", "roads.shp", "roads.DBF", "upper", "upper.shp",
                             "old.maps/roads", "a.b.c", ".x"}) {
        Result r = run({"ID", "ID", name, name, "joined"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    // The output always gets ".dbf" and replaces what was there.
    fixture::write_file(dir / "joined.dbf", "old contents");
    Result r = run({"ID", "ID", "roads", "roads", "joined.DBF"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(files().count("joined.DBF"), 0u);
    EXPECT_EQ(files().count("joined.dbf"), 1u);
    EXPECT_TRUE(fixture::parse(fixture::read_file(dir / "joined.dbf")).ok);
}

// ------------------------------------------------------------------------
// The output's field list.

TEST_F(Tool, JoinedFieldList)
{
    Table main;
    main.fields = {{"ID", 'C', 10, 0},     {"POP", 'N', 9, 0},    {"AREA", 'N', 12, 3},
                   {"FOUNDED", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}};
    Table data;
    data.fields = {{"ID", 'C', 10, 0}, {"NAME", 'C', 40, 0}, {"RATE", 'F', 6, 2}};
    Parsed p = join(main, data);
    const struct {
        const char *name;
        char type;
        unsigned width, decimals;
    } expected[] = {{"ID", 'C', 10, 0},     {"POP", 'N', 9, 0},    {"AREA", 'N', 12, 3},
                    {"FOUNDED", 'N', 8, 0}, {"ACTIVE", 'L', 1, 0}, {"NOTES", 'C', 10, 0},
                    {"NAME", 'C', 40, 0},   {"RATE", 'N', 6, 2}};
    ASSERT_EQ(p.fields.size(), 8u);
    for (size_t k = 0; k < 8; k++) {
        EXPECT_EQ(p.fields[k].name, expected[k].name);
        EXPECT_EQ(p.fields[k].type, expected[k].type) << expected[k].name;
        EXPECT_EQ(p.fields[k].length, expected[k].width) << expected[k].name;
        EXPECT_EQ(p.fields[k].decimal, expected[k].decimals) << expected[k].name;
    }
    EXPECT_EQ(p.records.size(), 0u);
    EXPECT_EQ(p.header_length, 32u * 9 + 1);
    EXPECT_EQ(p.record_length, 1u + 10 + 9 + 12 + 8 + 1 + 10 + 40 + 6);
}

// Wherever the data key field stands, every other data field appears once, in
// order; names are not made unique; names are cut to 10 characters; a wide
// character field keeps its width.
TEST_F(Tool, DataKeyPositionsAndNames)
{
    Table main;
    main.fields = {{"ID", 'C', 2, 0}, {"SHARED", 'C', 2, 0}, {"ELEVENCHARA", 'C', 1, 0}};
    main.row({"k", "m1", "x"});
    const struct {
        std::vector<Field> fields;
        std::vector<std::string> values, names;
    } cases[] = {
        {{{"ID", 'C', 2, 0}, {"A", 'C', 1, 0}, {"B", 'C', 1, 0}}, {"k", "a", "b"}, {"A", "B"}},
        {{{"A", 'C', 1, 0}, {"ID", 'C', 2, 0}, {"B", 'C', 1, 0}}, {"a", "k", "b"}, {"A", "B"}},
        {{{"A", 'C', 1, 0}, {"B", 'C', 1, 0}, {"ID", 'C', 2, 0}}, {"a", "b", "k"}, {"A", "B"}},
        {{{"ID", 'C', 2, 0}}, {"k"}, {}},
        {{{"ID", 'C', 2, 0}, {"SHARED", 'C', 2, 0}, {"ELEVENCHARB", 'C', 1, 0}},
         {"k", "d1", "y"},
         {"SHARED", "ELEVENCHAR"}},
    };
    for (const auto &c : cases) {
        Table data;
        data.fields = c.fields;
        data.row(c.values);
        Parsed p = join(main, data);
        ASSERT_EQ(p.fields.size(), 3 + c.names.size());
        EXPECT_EQ(p.fields[2].name, "ELEVENCHAR");
        std::string tail;
        for (size_t k = 0; k < c.names.size(); k++) {
            EXPECT_EQ(p.fields[3 + k].name, c.names[k]);
            tail += p.value(0, 3 + k);
        }
        std::string expect_tail;
        for (size_t f = 0; f < c.fields.size(); f++)
            if (c.fields[f].name != "ID")
                expect_tail += std::string(c.values[f]).append(c.fields[f].length - c.values[f].size(), ' ');
        EXPECT_EQ(tail, expect_tail);
    }

    Table wide;
    wide.fields = {{"ID", 'C', 2, 0}, {"TEXT", 'C', 44, 1}};  // 300 wide
    wide.row({"k", std::string(299, 't') + "!"});
    Parsed p = join(main, wide);
    ASSERT_EQ(p.fields.size(), 4u);
    EXPECT_EQ(fixture::width_of(p.fields[3]), 300u);
    EXPECT_EQ(p.value(0, 3), std::string(299, 't') + "!");
}

// ------------------------------------------------------------------------
// Records.

// What a reader finds, field class by field class, for a hit and a miss.
TEST_F(Tool, ValuesByClassForHitsAndMisses)
{
    Table main;
    main.fields = {{"ID", 'C', 4, 0}, {"T", 'C', 4, 0}, {"I", 'N', 4, 0}, {"I5", 'N', 5, 0},
                   {"R", 'N', 8, 2},  {"D", 'D', 8, 0}, {"L", 'L', 1, 0}, {"F", 'F', 3, 0}};
    main.row({"  k1", "  ab", "12.7", "-12.7", "  3.1416", "20240131", "T", "1e5"});
    main.row({"k2", Z + Z + Z + Z, "    ", "*****", "        ", "        ", "F", "abc"});
    main.row({"k1 ", "", "", "", "", "", "?", ""}, '*');  // marked deleted
    Table data;
    data.fields = {{"T", 'C', 3, 0}, {"ID", 'C', 3, 0}, {"N", 'N', 5, 2}, {"L", 'L', 1, 0},
                   {"C", 'N', 3, 0}};
    data.row({" x ", "k1", "1.005", "T", "7"});
    Parsed p = join(main, data);
    ASSERT_EQ(p.records.size(), 3u);
    const std::vector<std::string> expected[] = {
        {"k1  ", "ab  ", "  12", "  -12", "    3.14", "20240131", "?", "100", "x  ", " 1.00", "?", "  7"},
        {"k2  ", "    ", "   0", "    0", "    0.00", "       0", "?", "  0", Z + Z + Z, "*****", "?",
         "***"},
        {"k1  ", "    ", "   0", "    0", "    0.00", "       0", "?", "  0", "x  ", " 1.00", "?", "  7"},
    };
    for (size_t r = 0; r < 3; r++) {
        EXPECT_EQ(p.records[r][0], ' ') << "no output record is marked deleted";
        for (size_t k = 0; k < expected[r].size(); k++)
            EXPECT_EQ(p.value(r, k), expected[r][k]) << "record " << r << " field " << p.fields[k].name;
    }
    EXPECT_TRUE(p.end_mark);
    EXPECT_EQ(p.file_size, p.header_length + 3 * p.record_length + 1);
}

// Integer fields wider than 32 bits are common (identifiers, counts): their
// values are never wrapped, saturated or rounded.
TEST_F(Tool, WideIntegersKeepTheirValue)
{
    Table main;
    main.fields = {{"ID", 'C', 1, 0}, {"A", 'N', 11, 0}, {"B", 'N', 20, 0}, {"C", 'N', 12, 0},
                   {"D", 'N', 6, 0}};
    main.row({"k", "12345678901", "-1234567890123456789", "  4.2e10", "inf"});
    main.row({"k", "-2147483649", "99999999999999999999", "2147483647", "nan"});
    Parsed p = join(main, keyed({}));
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0], " k12345678901-1234567890123456789 42000000000******");
    EXPECT_EQ(p.records[1], " k-214748364999999999999999999999  2147483647******");
}

// Key texts: trimmed, case kept, numbers as their text, empty keys match,
// a zero byte ends the key, the first data record wins, deleted data records
// count.
TEST_F(Tool, KeyMatching)
{
    const struct {
        std::string mainKey;
        std::string dataKeys[3];
        std::string joined;  // the value joined from the data table, or "" for a miss
    } cases[] = {
        {"  X", {"X  ", "Y", "X"}, "0"},
        {"X", {"Y", "X", "X"}, "1"},
        {"x", {"X", "", ""}, ""},
        {"12", {"12.00", "012", " 12 "}, "2"},
        {"12.0", {"12", "12.0", ""}, "1"},
        {"", {"A", "   ", ""}, "1"},
        {"AB" + Z + "C", {"AB", "", ""}, "0"},
        {"AB", {"AB" + Z + "D", "AB", ""}, "0"},
        {"\t", {" ", "\t ", ""}, "1"},
    };
    for (const auto &c : cases) {
        Table main = keyed({c.mainKey}, "K", 5);
        Table data;
        data.fields = {{"DK", 'C', 5, 0}, {"REC", 'C', 1, 0}};
        for (int i = 0; i < 3; i++)
            data.row({c.dataKeys[i], std::to_string(i)}, i == 0 ? '*' : ' ');
        Parsed p = join(main, data, "K", "DK");
        ASSERT_EQ(p.records.size(), 1u);
        EXPECT_EQ(p.value(0, 1), c.joined.empty() ? Z : c.joined) << "main key '" << c.mainKey << "'";
    }
}

TEST_F(Tool, NumericKeyFieldsJoinByTheirText)
{
    Table main;
    main.fields = {{"CODE", 'N', 4, 0}};
    main.row({"  12"}).row({"12.5"});
    Table data;
    data.fields = {{"CODE", 'N', 6, 1}, {"V", 'C', 1, 0}};
    data.row({"  12.5", "a"}).row({"    12", "b"});
    Parsed p = join(main, data, "code", "Code");
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.value(0, 0), "  12");
    EXPECT_EQ(p.value(0, 1), "b");
    EXPECT_EQ(p.value(1, 0), "  12");  // the key field is copied by its class, 12.5 -> 12
    EXPECT_EQ(p.value(1, 1), "a");
}

TEST_F(Tool, EmptyTablesAndOneTableTwice)
{
    Table data;
    data.fields = {{"ID", 'C', 2, 0}, {"V", 'N', 3, 0}};
    data.row({"a", "1"}).row({"b", "2"});
    Parsed p = join(keyed({}), data);
    EXPECT_EQ(p.records.size(), 0u);
    EXPECT_EQ(p.fields.size(), 2u);

    Table empty_data = data;
    empty_data.records.clear();
    p = join(keyed({"a", "b"}), empty_data);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.value(1, 1), "***");

    put("both.dbf", data);
    Result r = run({"ID", "ID", "both", "both", "self"});
    EXPECT_EQ(r.status, 0) << r.err;
    p = fixture::parse(fixture::read_file(dir / "self.dbf"));
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[1], " b   2  2");
}

// Many distinct keys: the lookup table grows through several sizes and every
// key still finds its first record.
TEST_F(Tool, ManyKeys)
{
    Table main, data;
    main.fields = {{"ID", 'C', 6, 0}};
    data.fields = {{"ID", 'C', 6, 0}, {"N", 'N', 6, 0}};
    for (int i = 0; i < 3000; i++) {
        main.row({std::to_string((i * 7919) % 4000)});
        data.row({std::to_string(i), std::to_string(i)});
    }
    data.row({"17", "999999"});
    Parsed p = join(main, data);
    ASSERT_EQ(p.records.size(), 3000u);
    for (int i = 0; i < 3000; i++) {
        int key = (i * 7919) % 4000;
        std::string expect = key < 3000 ? std::string(6 - std::to_string(key).size(), ' ') + std::to_string(key)
                                        : "******";
        ASSERT_EQ(p.value(i, 1), expect) << i;
    }
}

// ------------------------------------------------------------------------
// Inputs are never harmed; failures are never reported as success.

TEST_F(Tool, OutputThatWouldReplaceAnInputIsRefused)
{
    put("m.dbf", keyed({"a"}));
    put("d.dbf", keyed({"a"}));
    ASSERT_TRUE(fixture::link_file(dir / "d.dbf", dir / "hard.dbf", false));
    std::vector<std::string> outputs = {"m", "m.shp", "d.dbf", "hard"};
    if (fixture::kSymbolicLinks) {
        ASSERT_TRUE(fixture::link_file("m.dbf", dir / "sym.dbf", true));
        outputs.push_back("sym");
    }
    std::string m = fixture::read_file(dir / "m.dbf"), d = fixture::read_file(dir / "d.dbf");
    for (const std::string &out : outputs) {
        Result r = run({"ID", "ID", "m", "d", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Output table would replace an input table: ") + out + "\n");
        EXPECT_EQ(fixture::read_file(dir / "m.dbf"), m);
        EXPECT_EQ(fixture::read_file(dir / "d.dbf"), d);
    }
}

// A field list that a DBF header cannot describe is refused before any file
// is created.
TEST_F(Tool, FieldListsBeyondTheFormatAreRefused)
{
    Table many_main = keyed({"a"}), many_data = keyed({"a"});  // 1500 + 548 - 1 fields
    for (int i = 0; i < 1499; i++)
        many_main.fields.push_back({"M" + std::to_string(i), 'C', 1, 0});
    for (int i = 0; i < 547; i++)
        many_data.fields.push_back({"D" + std::to_string(i), 'C', 1, 0});
    Table long_main = keyed({"a"}), long_data = keyed({"a"});
    for (int i = 0; i < 2; i++)
        long_main.fields.push_back({"W" + std::to_string(i), 'C', 0, 100});  // 25600 each
    long_data.fields.push_back({"W", 'C', 0, 100});
    Table wide_date = keyed({"a"});
    wide_date.fields.push_back({"D", 'D', 44, 1});  // 300 wide
    Table wide_logical = keyed({"a"});
    wide_logical.fields.push_back({"L", 'L', 0, 1});  // 256 wide
    for (Table *t : {&many_main, &many_data, &long_main, &long_data, &wide_date, &wide_logical}) {
        t->records.clear();
        t->row({"a"});
    }
    Table nothing;  // only fields of width 0: no field would carry a byte
    nothing.fields = {{"ID", 'C', 0, 0}};
    nothing.row({""});
    const std::pair<Table, Table> cases[] = {
        {nothing, nothing},
        {many_main, many_data}, {long_main, long_data}, {wide_date, keyed({"a"})}, {wide_logical, keyed({"a"})}};
    for (const auto &c : cases) {
        put("m.dbf", c.first);
        put("d.dbf", c.second);
        Result r = run({"ID", "ID", "m", "d", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot create output table.\n");
        EXPECT_FALSE(fixture::exists(dir / "out.dbf"));
    }
    // Exactly at the limits it works: 2046 fields.
    many_data.fields.pop_back();
    many_data.records.clear();
    many_data.row({"a"});
    put("m.dbf", many_main);
    put("d.dbf", many_data);
    Result r = run({"ID", "ID", "m", "d", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::parse(fixture::read_file(dir / "out.dbf")).fields.size(), 2046u);
}

// Fields of width 0 carry nothing: no output field, and every other field
// keeps its order and value. A key field of width 0 has the empty key.
TEST_F(Tool, FieldsOfWidthZero)
{
    Table main;
    main.fields = {{"A", 'C', 1, 0}, {"Z0", 'N', 0, 3}, {"ID", 'C', 2, 0}, {"Z1", 'C', 0, 0}};
    main.row({"a", "", "k"});
    Table data;
    data.fields = {{"Z2", 'C', 0, 0}, {"ID", 'C', 2, 0}, {"B", 'N', 2, 0}, {"E", 'C', 0, 0}};
    data.row({"", "k", "5"});
    data.header_length = 32 + 32 * 4 + 1 + 128;  // spare zero-filled descriptor room
    Parsed p = join(main, data);
    ASSERT_EQ(p.fields.size(), 3u);
    EXPECT_EQ(p.fields[0].name, "A");
    EXPECT_EQ(p.fields[1].name, "ID");
    EXPECT_EQ(p.fields[2].name, "B");
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0], " ak  5");

    Table blank;
    blank.fields = {{"K", 'C', 0, 0}, {"V", 'C', 1, 0}};
    blank.row({"", "v"});
    p = join(main, blank, "Z1", "K");
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.value(0, 2), "v");
}

// A main table whose header promises more records than its file holds: the
// output keeps the records before the first unreadable one, with a header
// that says so, and the run fails.
TEST_F(Tool, UnreadableMainRecordStopsTheJoin)
{
    // The header declares a million records; the file holds `held` of them,
    // the last one possibly cut short. Records before it are all joined.
    struct {
        int held;
        bool cut;  // part of one more record follows
    } cases[] = {{3, false}, {16, false}, {17, true}, {40, false}, {47, true}};
    for (const auto &c : cases) {
        std::vector<std::string> keys;
        for (int i = 0; i < c.held; i++)
            keys.push_back(i % 2 ? "b" : "a");
        Table main = keyed(keys);
        main.record_count = 1000000;
        std::string bytes = main.bytes();
        bytes.pop_back();  // the end mark
        if (c.cut)
            bytes += " a";
        fixture::write_file(dir / "m.dbf", bytes);
        put("d.dbf", keyed({"b"}));
        Result r = run({"ID", "ID", "m", "d", "out"});
        EXPECT_EQ(r.status, 1) << c.held;
        EXPECT_EQ(r.err, "fread(5) failed on DBF file.\nCannot read main table: m\n") << c.held;
        Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.record_count, (size_t)c.held);
        EXPECT_EQ(p.file_size, p.header_length + c.held * p.record_length + 1) << c.held;
        EXPECT_EQ(p.value(c.held - 1, 0), keys.back() + "   ");
    }
}

TEST_F(Tool, UnreadableDataRecordStopsTheRun)
{
    put("m.dbf", keyed({"a"}));
    Table data = keyed({"a", "b"});
    data.record_count = 3;
    put("d.dbf", data);
    Result r = run({"ID", "ID", "m", "d", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fread(5) failed on DBF file.\nCannot read data table: d\n");
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), Z);
}

#if !TESTS_ON_WINDOWS
// An output that cannot be written in full (here a shell's file size limit,
// whose signal would end the process) fails the run, whether the failure
// shows at a record or at the final close, and what it leaves tells the
// truth: the records written whole, under a header that counts exactly
// those, each the record a complete run writes.
TEST_F(Tool, WriteFailuresFailTheRun)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++)
        keys.push_back(std::to_string(i));
    Table main = keyed(keys, "ID", 99);
    put("m.dbf", main);
    put("d.dbf", keyed({"1"}));
    const std::string m = fixture::read_file(dir / "m.dbf"), d = fixture::read_file(dir / "d.dbf");
    // The output takes 65 + 2000 * 100 + 1 bytes; 200065 loses only its end mark.
    Result full = run({"ID", "ID", "m", "d", "out"}, "tabweld", 200066);
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string whole = fixture::read_file(dir / "out.dbf");
    const fixture::Parsed want = fixture::parse(whole);
    ASSERT_TRUE(want.ok);
    for (long limit : {100L, 4096L, 150000L, 199900L, 200065L}) {
        SCOPED_TRACE(limit);
        Result r = run({"ID", "ID", "m", "d", "out"}, "tabweld", limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write output table: out\n");
        const std::string bytes = fixture::read_file(dir / "out.dbf");
        EXPECT_LE(bytes.size(), (size_t)limit);
        const fixture::Parsed got = fixture::parse(bytes);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.header_length, want.header_length);
        EXPECT_EQ(got.record_length, want.record_length);
        EXPECT_EQ(got.file_size, got.header_length + got.record_count * got.record_length + got.end_mark);
        EXPECT_EQ(got.record_count, (uint32_t)((std::min(limit, 200065L) - 65) / 100));
        EXPECT_EQ(bytes.substr(32, 33), whole.substr(32, 33));
        for (size_t i = 0; i < got.records.size(); i++)
            ASSERT_EQ(got.records[i], want.records[i]) << "record " << i;
        EXPECT_EQ(fixture::read_file(dir / "m.dbf"), m);
        EXPECT_EQ(fixture::read_file(dir / "d.dbf"), d);
    }
}

// A run that fails twice over reports the failure it meets first: here the
// output stops taking bytes at its second 64 KB block, which records of 99
// bytes fill at record 1323, and the main table's file ends a few records
// later. No main record is read before its turn, so the library never
// reports the missing one.
TEST_F(Tool, AWriteFailureBeforeAMissingRecordIsReportedAlone)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++)
        keys.push_back(std::to_string(i));
    std::string bytes = keyed(keys, "ID", 98).bytes();
    put("d.dbf", keyed({"1"}));
    for (int held : {1324, 1325, 1327, 1335, 1343}) {
        fixture::write_file(dir / "m.dbf", bytes.substr(0, 65 + 99 * (size_t)held));
        Result r = run({"ID", "ID", "m", "d", "out"}, "tabweld", 131072 - 1000);
        EXPECT_EQ(r.status, 1) << held;
        EXPECT_EQ(r.err, "Cannot write output table: out\n") << held;
    }
}
#else
UNIX_ONLY_TEST(Tool, WriteFailuresFailTheRun, "a file size limit (ulimit -f)")
UNIX_ONLY_TEST(Tool, AWriteFailureBeforeAMissingRecordIsReportedAlone, "a file size limit (ulimit -f)")
#endif

TEST_F(Tool, SameInputsSameBytes)
{
    Table main;
    main.fields = {{"ID", 'C', 3, 0}, {"X", 'N', 6, 2}};
    main.row({"a", "1.5"}).row({"b", "2"});
    put("m.dbf", main);
    put("d.dbf", keyed({"a"}));
    ASSERT_EQ(run({"ID", "ID", "m", "d", "one"}).status, 0);
    ASSERT_EQ(run({"ID", "ID", "m", "d", "two"}).status, 0);
    EXPECT_EQ(fixture::read_file(dir / "one.dbf"), fixture::read_file(dir / "two.dbf"));
}

}  // namespace
