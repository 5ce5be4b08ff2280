// make_seeds.cpp - writes the fuzzers' seed inputs, built from the tables of
// the test suite (tests/dbf_fixture.h), so that no binary corpus is kept in
// the repository.
//
//   make_seeds DIR    writes DIR/tabweld/* and DIR/hashtable/*
//
// A tabweld seed is laid out as fuzz_tabweld.cpp reads it: flags, the two key
// selectors, the two control bytes, the main table's length, the two option
// bytes, the main table, the data table, the four layer bytes. Each pair of tables is written twice: with control bytes 0
// (the bytes as built) and 7 (header kept consistent with mutated
// descriptors).
#include "dbf_fixture.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using fixture::Table;
using fixture::keyed;

const std::string Z(1, '\0');

int written = 0;

void put(const std::string &dir, const std::string &bytes)
{
    char name[32];
    snprintf(name, sizeof name, "/seed-%03d", written++);
    fixture::write_file(dir + name, bytes);
}

// Option bits, as fuzz_tabweld.cpp reads them.
enum : unsigned {
    VERBATIM = 1,
    IGNORE_CASE = 2,
    NUMERIC_KEYS = 4,
    REPORT = 8,
    REPORT_JSON = 16,
    PROGRESS = 32,
    VERBOSE = 64,
    SEPARATOR = 128,
    PREFIX = 256,        // the second option byte's bit 0
    UNIQUE_NAMES = 512,  // its bit 1
    FIELDS = 1024        // its bit 2; FIELD_COUNT and FIELD_START say which
};
constexpr unsigned FIELD_COUNT(unsigned n) { return (n - 1) << 11; }
constexpr unsigned FIELD_START(unsigned i) { return i << 13; }

// A seed: flags, key fields by index, both tables as built, options.
// The layer bytes, as fuzz_tabweld.cpp reads them (the input's last four):
// options, shape type and null shapes, damage, coordinates' seed.
enum : unsigned {
    WITH_SHAPES = 1,
    MATCHED_ONLY = 2,
    UNMATCHED = 4,
    ALL_MATCHES = 8,
    SKIP_DELETED = 16,
    PRJ = 128
};
constexpr uint32_t LAYER(unsigned options, unsigned shapes, unsigned damage = 0, unsigned seed = 0)
{
    return options | shapes << 8 | damage << 16 | seed << 24;
}

void join_seed(const std::string &dir, const Table &main, const Table &data, unsigned mainKey, unsigned dataKey,
               unsigned flags = 0, unsigned options = 0, uint32_t layer = 0)
{
    std::string m = main.bytes(), d = data.bytes();
    if (m.size() + d.size() + 9 + 4 > 4000)
        return;  // beyond the fuzzers' -max_len
    for (unsigned control : {0u, 7u}) {
        std::string s;
        s += (char)flags;
        s += (char)mainKey;
        s += (char)dataKey;
        s += (char)control;
        s += (char)control;
        s += (char)(m.size() & 0xff);
        s += (char)(m.size() >> 8);
        s += (char)(options & 0xff);
        s += (char)(options >> 8);
        s += m;
        s += d;
        for (int i = 0; i < 4; i++)
            s += (char)(layer >> (8 * i));
        put(dir, s);
    }
}

void tabweld_seeds(const std::string &dir)
{
    // The eight-field example join (main ID, POP, AREA, FOUNDED, ACTIVE, NOTES; data ID, NAME, RATE), with records.
    Table main;
    main.fields = {{"ID", 'C', 10, 0},     {"POP", 'N', 9, 0},    {"AREA", 'N', 12, 3},
                   {"FOUNDED", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}};
    main.row({"a", "12", "3.5", "20240131", "T", "1"}).row({"b", "-7", "  1e3", "", "F", ""});
    Table data;
    data.fields = {{"ID", 'C', 10, 0}, {"NAME", 'C', 40, 0}, {"RATE", 'F', 6, 2}};
    data.row({"b", "bee", "1.5"}).row({"a", "ay", "  2.25"}).row({"a", "again", "9"});
    join_seed(dir, main, data, 0, 0);
    join_seed(dir, main, data, 0, 0, 2);   // an older output exists
    join_seed(dir, main, data, 0, 0, 4);   // output named like the main table
    join_seed(dir, main, data, 0, 0, 1);   // one table twice
    join_seed(dir, main, data, 0, 0, 8);   // a code page file
    join_seed(dir, main, data, 0, 0, 96);  // output spelt o.shp
    join_seed(dir, main, data, 0, 0, 128); // files larger than an I/O buffer
    Table ldid = main;
    ldid.language_driver = 87;
    join_seed(dir, ldid, data, 0, 0, 4 | 16 | 32);  // m.DBF, m.CPG (an empty line), output "m"
    join_seed(dir, ldid, data, 0, 0, 4 | 8 | 32 | 64);  // m.DBF, m.CPG, output "m.shp"
    // Options: values as stored, the report in both forms, progress and
    // reasons (with a failure too), the key rules, a prefix after "--".
    join_seed(dir, main, data, 0, 0, 0, VERBATIM);
    join_seed(dir, main, data, 0, 0, 0, REPORT_JSON);
    join_seed(dir, main, data, 0, 0, 8, REPORT | PROGRESS | VERBOSE);
    join_seed(dir, main, data, 0, 0, 4, PROGRESS | VERBOSE);
    join_seed(dir, main, data, 0, 0, 128, VERBATIM | IGNORE_CASE | NUMERIC_KEYS | REPORT_JSON | PROGRESS);
    join_seed(dir, main, data, 0, 0, 0, SEPARATOR | PREFIX | VERBATIM);
    // Fields chosen (the key among them, a name twice, a name no field has),
    // names made unique.
    join_seed(dir, main, data, 0, 0, 0, FIELDS | FIELD_COUNT(3) | FIELD_START(2) | UNIQUE_NAMES);
    join_seed(dir, main, data, 0, 0, 0, FIELDS | FIELD_COUNT(4) | FIELD_START(0) | UNIQUE_NAMES | PREFIX | VERBATIM);
    join_seed(dir, main, data, 0, 0, 0, FIELDS | FIELD_COUNT(1) | FIELD_START(7) | VERBOSE);
    join_seed(dir, main, main, 0, 0, 0, UNIQUE_NAMES);

    // Values by class, hits and misses, a deleted record.
    Table vm;
    vm.fields = {{"ID", 'C', 4, 0}, {"T", 'C', 4, 0}, {"I", 'N', 4, 0}, {"I5", 'N', 5, 0},
                 {"R", 'N', 8, 2},  {"D", 'D', 8, 0}, {"L", 'L', 1, 0}, {"F", 'F', 3, 0}};
    vm.row({"  k1", "  ab", "12.7", "-12.7", "  3.1416", "20240131", "T", "1e5"});
    vm.row({"k2", Z + Z + Z + Z, "    ", "*****", "        ", "        ", "F", "abc"});
    vm.row({"k1 ", "", "", "", "", "", "?", ""}, '*');
    Table vd;
    vd.fields = {{"T", 'C', 3, 0}, {"ID", 'C', 3, 0}, {"N", 'N', 5, 2}, {"L", 'L', 1, 0}, {"C", 'N', 3, 0}};
    vd.row({" x ", "k1", "1.005", "T", "7"});
    join_seed(dir, vm, vd, 0, 1);
    join_seed(dir, vm, vd, 0, 1, 0, VERBATIM | REPORT);
    join_seed(dir, keyed({"k1", "zz"}), vm, 0, 0, 0, VERBATIM);  // every type's NULL marker

    // Key texts.
    Table km = keyed({"  X", "x", "12", "", "AB" + Z + "C", "\t"}, "K", 5);
    Table kd;
    kd.fields = {{"DK", 'C', 5, 0}, {"REC", 'C', 1, 0}};
    kd.row({"X  ", "0"}, '*').row({"12.00", "1"}).row({"   ", "2"}).row({"AB", "3"}).row({"\t ", "4"});
    join_seed(dir, km, kd, 0, 0);
    join_seed(dir, km, kd, 0, 0, 0, IGNORE_CASE | NUMERIC_KEYS | REPORT_JSON);
    // Numbers and letters under the key rules, with repeats for the report.
    Table nkm = keyed({"12", "012", "+12", "12.00", "12.", "-0", ".5", "0.50", "a12", "-", "1e3", "99"}, "K", 6);
    Table nkd;
    nkd.fields = {{"K", 'C', 6, 0}, {"V", 'N', 3, 0}};
    nkd.row({" 12", "1"}).row({"0", "2"}).row({"A12", "3"}).row({"12.0", "4"}).row({"00.5", "5"}).row({"a12", "6"});
    join_seed(dir, nkm, nkd, 0, 0, 0, NUMERIC_KEYS | REPORT_JSON);
    join_seed(dir, nkm, nkd, 0, 0, 0, NUMERIC_KEYS | IGNORE_CASE | REPORT);
    join_seed(dir, nkm, nkd, 0, 0, 0, IGNORE_CASE | REPORT_JSON | VERBATIM);

    // Numeric key fields.
    Table nm;
    nm.fields = {{"CODE", 'N', 4, 0}};
    nm.row({"  12"}).row({"12.5"});
    Table nd;
    nd.fields = {{"CODE", 'N', 6, 1}, {"V", 'C', 1, 0}};
    nd.row({"  12.5", "a"}).row({"    12", "b"});
    join_seed(dir, nm, nd, 0, 0);

    // Empty tables.
    Table ed;
    ed.fields = {{"ID", 'C', 2, 0}, {"V", 'N', 3, 0}};
    ed.row({"a", "1"}).row({"b", "2"});
    join_seed(dir, keyed({}), ed, 0, 0);
    Table none = ed;
    none.records.clear();
    join_seed(dir, keyed({"a", "b"}), none, 0, 0);

    // Many keys: the lookup table grows.
    Table mm, md;
    mm.fields = {{"ID", 'C', 3, 0}};
    md.fields = {{"ID", 'C', 3, 0}, {"N", 'N', 3, 0}};
    for (int i = 0; i < 120; i++) {
        mm.row({std::to_string((i * 7) % 150)});
        md.row({std::to_string(i), std::to_string(i)});
    }
    join_seed(dir, mm, md, 0, 0);
    join_seed(dir, mm, md, 0, 0, 128);
    join_seed(dir, mm, md, 0, 0, 0, NUMERIC_KEYS | REPORT_JSON | PROGRESS);

    // Fields of width 0, and spare descriptor room.
    Table zm;
    zm.fields = {{"A", 'C', 1, 0}, {"Z0", 'N', 0, 3}, {"ID", 'C', 2, 0}, {"Z1", 'C', 0, 0}};
    zm.row({"a", "", "k"});
    Table zd;
    zd.fields = {{"Z2", 'C', 0, 0}, {"ID", 'C', 2, 0}, {"B", 'N', 2, 0}, {"E", 'C', 0, 0}};
    zd.row({"", "k", "5"});
    zd.header_length = 32 + 32 * 4 + 1 + 128;
    join_seed(dir, zm, zd, 2, 1);
    Table blank;
    blank.fields = {{"K", 'C', 0, 0}, {"V", 'C', 1, 0}};
    blank.row({"", "v"});
    join_seed(dir, zm, blank, 3, 0);

    // Headers that promise more records than the file holds.
    Table lying = keyed({"a", "b", "c"});
    lying.record_count = 1000000;
    join_seed(dir, lying, keyed({"b"}), 0, 0);
    Table lying_data = keyed({"a", "b"});
    lying_data.record_count = 3;
    join_seed(dir, keyed({"a"}), lying_data, 0, 0);
    join_seed(dir, keyed({"a"}), lying_data, 0, 0, 0, PROGRESS | VERBOSE | REPORT_JSON);
    join_seed(dir, lying, keyed({"b"}), 0, 0, 0, PROGRESS | VERBOSE | REPORT);
    Table huge = keyed({"a"});
    huge.record_count = 0x7fffffff;
    huge.record_length = 65535;
    join_seed(dir, huge, huge, 0, 0);

    // 16-bit widths, and the length byte alone where they do not fit.
    Table wide;
    wide.fields = {{"ID", 'C', 2, 0}, {"TEXT", 'C', 44, 1}};  // 300 wide
    wide.row({"k", std::string(299, 't') + "!"});
    join_seed(dir, keyed({"k"}, "ID", 2), wide, 0, 0);
    Table narrow;
    narrow.fields = {{"A", 'C', 4, 1}, {"ID", 'C', 2, 0}};
    narrow.record_length = 7;
    narrow.records = {" abcdk ", " efghx "};
    join_seed(dir, keyed({"k", "x"}, "ID", 2), narrow, 0, 1);

    // Field lists a DBF header cannot describe.
    Table wide_date = keyed({"a"});
    wide_date.fields.push_back({"D", 'D', 44, 1});
    wide_date.records.clear();
    wide_date.row({"a"});
    join_seed(dir, wide_date, keyed({"a"}), 0, 0);
    Table wide_logical = keyed({"a"});
    wide_logical.fields.push_back({"L", 'L', 0, 1});
    wide_logical.records.clear();
    wide_logical.row({"a"});
    join_seed(dir, wide_logical, keyed({"a"}), 0, 0);

    // Odd type letters and names.
    Table odd;
    odd.fields = {{"id", 'n', 3, 0}, {"ELEVENCHARA", 'X', 2, 0}, {"SP    ", 'C', 1, 0}, {"", 'M', 2, 0}};
    odd.row({"7", "xy", "s", "10"});
    join_seed(dir, odd, odd, 0, 0);
    // Layers: each option alone and together, shapes of several types with
    // null ones, a .prj, deleted records, repeated and missing keys, and
    // damaged shape files; the unmatched table named like an input and like
    // the output.
    Table lm;
    lm.fields = {{"ID", 'C', 3, 0}, {"POP", 'N', 5, 0}};
    lm.row({"a", "1"}).row({"b", "2"}, '*').row({"c", "3"}).row({"a", "4"}).row({"z", "5"}).row({"b", "6"});
    Table ld;
    ld.fields = {{"ID", 'C', 3, 0}, {"V", 'C', 4, 0}};
    ld.row({"a", "a1"}).row({"b", "b1"}, '*').row({"a", "a2"}).row({"b", "b2"}).row({"c", "c1"});
    const unsigned every_type[] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (unsigned t : every_type)
        join_seed(dir, lm, ld, 0, 0, 0, 0, LAYER(WITH_SHAPES | (t % 2 ? PRJ : 0), t | (t << 4 & 0x30), 0, t * 9));
    for (unsigned o : {(unsigned)MATCHED_ONLY, (unsigned)UNMATCHED, (unsigned)ALL_MATCHES, (unsigned)SKIP_DELETED, MATCHED_ONLY | ALL_MATCHES | SKIP_DELETED,
                       UNMATCHED | ALL_MATCHES | SKIP_DELETED, MATCHED_ONLY | UNMATCHED})
        for (unsigned shapes : {0u, 1u})
            join_seed(dir, lm, ld, 0, 0, shapes ? 2 : 0, 0, LAYER(o | (shapes ? WITH_SHAPES | PRJ : 0), 5 | 8, 0, 3));
    join_seed(dir, lm, ld, 0, 0, 8, REPORT_JSON | PROGRESS | VERBOSE,
              LAYER(WITH_SHAPES | UNMATCHED | ALL_MATCHES | SKIP_DELETED, 7, 0, 1));
    join_seed(dir, lm, ld, 0, 0, 0, REPORT | VERBATIM | FIELDS | FIELD_COUNT(1) | FIELD_START(1),
              LAYER(WITH_SHAPES | MATCHED_ONLY | UNMATCHED | 0x60, 1));
    join_seed(dir, lm, ld, 0, 0, 0, 0, LAYER(UNMATCHED | 0x20, 0));  // named like the output
    join_seed(dir, lm, ld, 0, 0, 0, 0, LAYER(WITH_SHAPES | UNMATCHED | 0x40, 3));  // named like the main
    for (unsigned damage = 7; damage < 16; damage++)
        for (unsigned param : {0u, 1u, 6u})
            join_seed(dir, lm, ld, 0, 0, 0, 0,
                      LAYER(WITH_SHAPES | (param == 6 ? MATCHED_ONLY : 0), 3, damage | param << 4, 5));
    join_seed(dir, lying, keyed({"b"}), 0, 0, 0, 0, LAYER(WITH_SHAPES, 1));
    Table short_main = keyed({"a", "b", "c"});
    short_main.record_count = 5;
    join_seed(dir, short_main, keyed({"b"}), 0, 0, 0, 0, LAYER(WITH_SHAPES, 2));
    join_seed(dir, short_main, keyed({"b"}), 0, 0, 0, 0, LAYER(WITH_SHAPES | UNMATCHED, 2));
    join_seed(dir, short_main, keyed({"b"}), 0, 0, 0, 0, LAYER(WITH_SHAPES | MATCHED_ONLY, 6));
    join_seed(dir, zm, zd, 2, 1, 0, 0, LAYER(WITH_SHAPES | UNMATCHED, 1));  // no main field for the unmatched table
    join_seed(dir, keyed({"a"}), lying_data, 0, 0, 0, 0, LAYER(WITH_SHAPES | UNMATCHED, 1));

    // Key names that read as options unless "--" ends them.
    Table dash = keyed({"a"}, "--K", 2);
    join_seed(dir, dash, keyed({"a"}), 0, 0);
    join_seed(dir, keyed({"a"}), dash, 0, 0);
    join_seed(dir, dash, dash, 0, 0, 0, SEPARATOR | VERBOSE);
}

void hashtable_seeds(const std::string &dir)
{
    auto seq = [&](unsigned char mode, unsigned char min_size, const std::vector<unsigned char> &ops) {
        std::string s;
        s += (char)mode;
        s += (char)min_size;
        for (unsigned char b : ops)
            s += (char)b;
        put(dir, s);
    };
    // Inserts with repeats, searches, removals, counts.
    seq(0, 0, {0, 1, 0, 2, 0, 1, 3, 1, 3, 2, 3, 9, 5, 1, 3, 1, 5, 1, 5, 1, 6, 0});
    // Colliding hashes, all equal hashes, identity.
    seq(1, 0, {0, 1, 0, 5, 0, 9, 0, 13, 3, 9, 5, 5, 3, 13, 6, 0});
    seq(2, 0, {0, 1, 0, 2, 0, 1, 3, 1, 5, 1, 3, 1, 5, 2, 6, 0});
    seq(3, 3, {0, 60, 1, 61, 3, 60, 5, 61, 6, 0});
    // Growth through several sizes, with equal keys across it.
    seq(0, 0, {0, 7, 0, 7, 2, 20, 3, 7, 5, 7, 3, 7, 2, 200, 6, 0, 5, 7, 3, 7});
    // Failed entry allocation, failed growth, failed fallback resize.
    seq(4, 0, {7, 0, 0, 1, 6, 0, 2, 17, 7, 0, 2, 1, 6, 0, 7, 128, 7, 1, 2, 30, 3, 1, 6, 0});
    seq(0, 6, {7, 1, 7, 129, 2, 255, 2, 255, 6, 0, 3, 10});
    // The 36th insert grows the table: its bucket array fails (fallback
    // resize), then, on the next growth, the resize fails too.
    std::vector<unsigned char> grow;
    for (int i = 0; i < 35; i++)
        grow.insert(grow.end(), {0, (unsigned char)i});
    grow.insert(grow.end(), {7, 0, 0, 35, 3, 7, 5, 9});
    for (int i = 0; i < 30; i++)
        grow.insert(grow.end(), {0, (unsigned char)(36 + i)});
    grow.insert(grow.end(), {7, 0, 7, 128, 0, 20, 3, 20, 6, 0});
    seq(0, 0, grow);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s DIR\n", argv[0]);
        return 1;
    }
    std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/tabweld").c_str(), 0755);
    mkdir((dir + "/hashtable").c_str(), 0755);
    tabweld_seeds(dir + "/tabweld");
    int tabweld = written;
    hashtable_seeds(dir + "/hashtable");
    printf("%d tabweld seeds, %d hashtable seeds in %s\n", tabweld, written - tabweld, dir.c_str());
    return 0;
}
