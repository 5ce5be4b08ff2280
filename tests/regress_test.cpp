// Hostile inputs: tables whose headers lie or push the format to its limits,
// and the inputs the fuzzers (fuzz/) found, each kept here once its cause is
// fixed. The binary runs on the tables as a user runs it; every case must end
// with status 0 or 1 and its one message, leave the inputs as they were, and
// leave an output that is either absent, one zero byte, or a table whose
// header describes its records exactly.
#include "dbf_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using fixture::Parsed;
using fixture::Table;
using fixture::keyed;
using fixture::many_records;

using Result = fixture::RunResult;

struct Hostile : ::testing::Test {
    fixture::TempDir dir;

    std::string put(const std::string &name, const std::string &bytes)
    {
        fixture::write_file(dir / name, bytes);
        return bytes;
    }

    // Runs the binary in the temporary folder; standard output must stay empty.
    Result run(const std::vector<std::string> &args)
    {
        Result r = fixture::run_program(TABWELD_BINARY, dir.path, args);
        EXPECT_EQ(r.out, "");
        return r;
    }

    // Joins m.dbf and d.dbf (written from the given bytes) on ID into out.dbf;
    // checks that both inputs are unchanged.
    Result join(const std::string &main, const std::string &data)
    {
        put("m.dbf", main);
        put("d.dbf", data);
        Result r = run({"ID", "ID", "m", "d", "out"});
        EXPECT_EQ(fixture::read_file(dir / "m.dbf"), main);
        EXPECT_EQ(fixture::read_file(dir / "d.dbf"), data);
        return r;
    }

    // The output as a table whose header describes its records exactly.
    Parsed output()
    {
        Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.header_length, 32 + 32 * p.fields.size() + 1);
        unsigned record_length = 1;
        for (const fixture::Field &f : p.fields)
            record_length += fixture::width_of(f);
        EXPECT_EQ(p.record_length, record_length);
        EXPECT_EQ(p.file_size, p.header_length + (size_t)p.record_count * p.record_length + 1);
        EXPECT_TRUE(p.end_mark);
        return p;
    }
};

// ------------------------------------------------------------------------
// Headers that promise what the file does not hold. Each run stops at the
// first record it cannot read, so it takes the time and memory of the file,
// not of the header.

TEST_F(Hostile, TwoToTheThirtyOneRecordsOfFullLengthOnATinyFile)
{
    // One character field of 65534 bytes: records of 65535, the most a
    // header can declare; 2^32 - 1 records declared, of which the library
    // counts 2^31 - 1; no record in the file.
    Table huge;
    huge.fields = {{"ID", 'C', 0xfe, 0xff}};
    huge.record_count = 0xffffffffL;
    std::string bytes = huge.bytes();
    ASSERT_LT(bytes.size(), 100u);

    Result r = join(bytes, keyed({"a"}).bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fread(65535) failed on DBF file.\nCannot read main table: m\n");
    Parsed p = output();
    EXPECT_EQ(p.record_count, 0u);
    ASSERT_EQ(p.fields.size(), 1u);
    EXPECT_EQ(fixture::width_of(p.fields[0]), 65534u);

    r = join(keyed({"a"}).bytes(), bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fread(65535) failed on DBF file.\nCannot read data table: d\n");
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), std::string(1, '\0'));
}

TEST_F(Hostile, FullDescriptorAreaOfWideFields)
{
    // 2046 descriptors (a header of 65505 bytes) of width 65535 each: no
    // record length can hold them, with 16-bit widths or with length bytes.
    Table wide;
    for (int i = 0; i < 2046; i++)
        wide.fields.push_back({"F" + std::to_string(i), 'C', 0xff, 0xff});
    wide.record_length = 65535;
    wide.fields[0].name = "ID";
    std::string bytes = wide.bytes();
    Result r = join(bytes, keyed({"a"}).bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open main table: m\n");
    EXPECT_FALSE(fixture::exists(dir / "out.dbf"));

    // The same header on a file cut after 100 bytes.
    r = join(bytes.substr(0, 100), keyed({"a"}).bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open main table: m\n");
    EXPECT_FALSE(fixture::exists(dir / "out.dbf"));

    // 2046 fields that do fit (32 bytes each, records of 65473 bytes) join.
    Table full;
    for (int i = 0; i < 2046; i++)
        full.fields.push_back({"F" + std::to_string(i), 'C', 32, 0});
    full.fields[0].name = "ID";
    full.row({"a", "x"}).row({"b"});
    r = join(full.bytes(), keyed({"a"}).bytes());
    EXPECT_EQ(r.status, 0) << r.err;
    Parsed p = output();
    EXPECT_EQ(p.fields.size(), 2046u);
    EXPECT_EQ(p.record_count, 2u);
    EXPECT_EQ(p.value(0, 1), "x" + std::string(31, ' '));
}

TEST_F(Hostile, AMillionIdenticalKeys)
{
    // The lookup table holds one entry however often a key repeats: the
    // build does one search per record and allocates nothing for repeats.
    std::string data = many_records({{"ID", 'C', 4, 0}, {"N", 'N', 7, 0}}, 1000000, [](long i) {
        char r[13];
        snprintf(r, sizeof r, " same%7ld", i);
        return std::string(r, 12);
    });
    std::string main = keyed({"same", "diff"}).bytes();
    Result r = join(main, data);
    EXPECT_EQ(r.status, 0) << r.err;
    Parsed p = output();
    ASSERT_EQ(p.record_count, 2u);
    EXPECT_EQ(p.value(0, 1), "      0");  // the first record carrying the key
    EXPECT_EQ(p.value(1, 1), "*******");
}

TEST_F(Hostile, KeysBuiltToShareOneHash)
{
    // 16384 distinct 28-byte keys of "Ez"/"FY" blocks, which a multiply-
    // and-add string hash maps to one value: with such a hash the build
    // compared each new key with every earlier one, a time that grows with
    // the square of the table. Each key must still find its own record.
    auto key = [](long bits) {
        std::string k;
        for (int b = 0; b < 14; b++)
            k += (bits >> b & 1) ? "FY" : "Ez";
        return k;
    };
    std::string data = many_records({{"ID", 'C', 28, 0}, {"N", 'N', 6, 0}}, 16384, [&](long i) {
        char n[7];
        snprintf(n, sizeof n, "%6ld", i);
        return " " + key(i) + n;
    });
    std::string main = keyed({key(0), key(12345), key(16383), "EzEz"}, "ID", 28).bytes();
    Result r = join(main, data);
    EXPECT_EQ(r.status, 0) << r.err;
    Parsed p = output();
    ASSERT_EQ(p.record_count, 4u);
    EXPECT_EQ(p.value(0, 1), "     0");
    EXPECT_EQ(p.value(1, 1), " 12345");
    EXPECT_EQ(p.value(2, 1), " 16383");
    EXPECT_EQ(p.value(3, 1), "******");
}

// ------------------------------------------------------------------------
// Found by fuzz_tabweld.

// An input stored as "<base>.DBF" with a code page file "<base>.CPG", and an
// output named like it: creating "<base>.dbf" made the library remove the
// input's code page file (when its first line is empty, so that the
// language driver byte declares the code page) or put a "<base>.cpg" of the
// output's beside it, which readers take first. Such an output is refused.
TEST_F(Hostile, OutputBesideAnUpperCaseInputKeepsItsCodePageFile)
{
    Table upper = keyed({"a"});
    upper.language_driver = 87;
    const std::string bytes = upper.bytes(), other = keyed({"a"}).bytes();
    const struct {
        const char *table, *cpg, *args[3], *output;
    } cases[] = {
        {"m", "\n", {"m", "d", "m"}, "m"},
        {"m", "UTF-8", {"m", "d", "m.shp"}, "m.shp"},
        {"d", "\n", {"m", "d", "d"}, "d"},
    };
    for (const auto &c : cases) {
        std::string table = c.table;
        put(table + ".DBF", bytes);
        put(table + ".CPG", c.cpg);
        put(table == "m" ? "d.dbf" : "m.dbf", other);
        Result r = run({"ID", "ID", c.args[0], c.args[1], c.args[2]});
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_EQ(r.err, std::string("Output table would replace an input table: ") + c.output + "\n");
        EXPECT_EQ(fixture::read_file(dir / (table + ".DBF")), bytes);
        EXPECT_EQ(fixture::read_file(dir / (table + ".CPG")), c.cpg);
        // By their names as stored, where the file system ignores case too.
        std::set<std::string> names = fixture::file_names(dir.path);
        EXPECT_EQ(names.count(table + ".CPG"), 1u) << c.output;
        EXPECT_EQ(names.count(table + ".dbf"), 0u);
        EXPECT_EQ(names.count(table + ".cpg"), 0u);
        for (const char *f : {"m.DBF", "m.CPG", "m.dbf", "d.DBF", "d.CPG", "d.dbf"})
            fixture::remove_file(dir / f);
    }
}

}  // namespace
