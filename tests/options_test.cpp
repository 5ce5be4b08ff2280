// The options as their users run them: the binary on small tables, with
// each option's output read back byte by byte, its report and its lines.
#include "dbf_fixture.h"
#include "shp_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using fixture::Field;
using fixture::Parsed;
using fixture::Table;
using fixture::keyed;
using Result = fixture::RunResult;

// One zero byte, built by count because the literal "\0" alone would convert to an empty string.
// It serves as stored text in a table and as the expected value of a one-byte C field left without
// a match.
const std::string Z(1, '\0');
const std::string USAGE = "Usage: tabweld main_key data_key main_table data_table output_table\n";

// Each test gets its own object and so its own folder. The usual path is put() to write tables
// there, run() to start the program on names relative to that folder, then a check of the output
// file, the two output streams and the exit status.
struct Options : ::testing::Test {
    fixture::TempDir dir;

    void put(const std::string &name, const Table &t) { fixture::write_file(dir / name, t.bytes()); }

    // The arguments may name tables without a folder or the .dbf ending: "m" stands for m.dbf in
    // this test's folder. A failing status is returned and not judged here, so tests of failures
    // call this directly, while join() insists on success.
    Result run(const std::vector<std::string> &args, long file_size_limit = 0)
    {
        return fixture::run_program(TABWELD_BINARY, dir.path, args, "tabweld", file_size_limit);
    }

    // Joins main.dbf and data.dbf on ID with the options given into out.dbf.
    Parsed join(const Table &main, const Table &data, std::vector<std::string> options, Result *result = nullptr)
    {
        // A second join in the same test replaces both tables and out.dbf but leaves other files
        // alone, so a main.cpg or data.cpg written earlier still applies.
        put("main.dbf", main);
        put("data.dbf", data);
        // The five arguments go behind the options because the program refuses an option that
        // follows an argument.
        for (const char *a : {"ID", "ID", "main", "data", "out"})
            options.push_back(a);
        Result r = run(options);
        // These are EXPECT checks since gtest's ASSERT macros return without a value and so cannot
        // stand in a function that returns one. After a failed run the code goes on to parse, and
        // the caller's own checks on the records follow.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // A caller that passes no result has asked for no report, so standard output must be
        // empty. One that passes a result takes over the check of what was printed.
        if (result != nullptr)
            *result = r;
        else
            EXPECT_EQ(r.out, "");
        Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
        EXPECT_TRUE(p.ok);
        return p;
    }

    std::set<std::string> files() { return fixture::file_names(dir.path); }
};

// The names and types of a table's fields, as "NAME:T".
std::vector<std::string> field_list(const Parsed &p)
{
    std::vector<std::string> names;
    // The type is a single character, so adding it to the string appends that character: a field
    // ID of type 'C' gives "ID:C".
    for (const Field &f : p.fields)
        names.push_back(f.name + ":" + f.type);
    return names;
}

// ------------------------------------------------------------------------
// The command line.

TEST_F(Options, BadOptionsAreNamedAndTouchNothing)
{
    put("m.dbf", keyed({"a"}));
    std::set<std::string> before = files();
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--frobnicate", "ID", "ID", "m", "m", "o"}, "Unknown option: --frobnicate"},
        {{"--frobnicate=3", "ID", "ID", "m", "m", "o"}, "Unknown option: --frobnicate"},
        {{"--prefix=a b", "ID", "ID", "m", "m", "o"}, "Bad value for --prefix: a b"},
        {{"--prefix=ABCDEFGHIJ", "ID", "ID", "m", "m", "o"}, "Bad value for --prefix: ABCDEFGHIJ"},
        {{"--prefix=", "ID", "ID", "m", "m", "o"}, "Bad value for --prefix: "},
        {{"--prefix", "ID", "ID", "m", "m", "o"}, "Missing value for --prefix"},
        {{"--fields", "ID", "ID", "m", "m", "o"}, "Missing value for --fields"},
        {{"--fields=A,,B", "ID", "ID", "m", "m", "o"}, "Bad value for --fields: A,,B"},
        {{"--fields=A,", "ID", "ID", "m", "m", "o"}, "Bad value for --fields: A,"},
        {{"--fields=A,A", "ID", "ID", "m", "m", "o"}, "Bad value for --fields: A,A"},
        {{"--fields=id,B,ID", "ID", "ID", "m", "m", "o"}, "Bad value for --fields: id,B,ID"},
        {{"--fields=ABCDEFGHIJK,abcdefghijX", "ID", "ID", "m", "m", "o"},
         "Bad value for --fields: ABCDEFGHIJK,abcdefghijX"},
        {{"--report=xml", "ID", "ID", "m", "m", "o"}, "Bad value for --report: xml"},
        {{"--verbatim=yes", "ID", "ID", "m", "m", "o"}, "Bad value for --verbatim: yes"},
        {{"--threads=0", "ID", "ID", "m", "m", "o"}, "Bad value for --threads: 0"},
        {{"--threads=", "ID", "ID", "m", "m", "o"}, "Bad value for --threads: "},
        {{"--threads=2x", "ID", "ID", "m", "m", "o"}, "Bad value for --threads: 2x"},
        {{"--threads=-1", "ID", "ID", "m", "m", "o"}, "Bad value for --threads: -1"},
        {{"--threads=1025", "ID", "ID", "m", "m", "o"}, "Bad value for --threads: 1025"},
        {{"--threads", "ID", "ID", "m", "m", "o"}, "Missing value for --threads"},
        {{"ID", "ID", "m", "m", "o", "--report"}, "Options come before the arguments: --report"},
        {{"--verbatim", "ID", "ID", "m", "--report", "o"}, "Options come before the arguments: --report"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_EQ(r.err, c.line + "\n" + USAGE);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files(), before);
    }
    // With options but not five arguments: the usage line alone, as without.
    Result r = run({"--verbatim", "ID", "ID", "m", "m"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);
}

TEST_F(Options, HelpAndVersionSucceedOnStandardOutput)
{
    Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    ASSERT_EQ(help.out.substr(0, USAGE.size()), USAGE);
    for (const char *name : {"--verbatim", "--ignore-case", "--numeric-keys", "--fields=", "--prefix=", "--unique-names",
                             "--report", "--progress", "--stop-on-eof", "--verbose", "--threads", "--help", "--version"})
        EXPECT_NE(help.out.find("\n  " + std::string(name)), std::string::npos) << name;
    // --help wins wherever it stands among the options, and needs no arguments.
    EXPECT_EQ(run({"--verbatim", "--help", "ID"}).out, help.out);
    // "/?" is the help on Windows, as for any program there; elsewhere a word
    // like any other.
    Result slash = run({"/?"});
    EXPECT_EQ(slash.status, TESTS_ON_WINDOWS ? 0 : 1);
    EXPECT_EQ(slash.out, TESTS_ON_WINDOWS ? help.out : "");
    EXPECT_EQ(slash.err, TESTS_ON_WINDOWS ? "" : USAGE);
    Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tabweld " TABWELD_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// "--" ends the options: the arguments after it may begin with "--".
TEST_F(Options, DoubleDashEndsTheOptions)
{
    put("--m.dbf", keyed({"a"}));
    Result r = run({"--", "ID", "ID", "--m", "--m", "--o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fixture::exists(dir / "--o.dbf"));
    // Options before the "--" still take effect, which the report's line shows. The table is
    // joined with itself, so its single record matches.
    r = run({"--report", "--", "ID", "ID", "--m", "--m", "--p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("joined: 1\n"), std::string::npos);
}

// ------------------------------------------------------------------------
// --verbatim.

Table typed_main()
{
    // A record takes 1 + 3 + 4 + 1 + 8 + 6 = 23 bytes, the first being the deletion flag; the
    // tests cut output records at that offset. The rows hold leading blanks, a zero byte, an empty
    // date and asterisks, and the key "zz" has no partner in typed_data().
    Table t;
    t.fields = {{"ID", 'C', 3, 0}, {"TXT", 'C', 4, 0}, {"FLAG", 'L', 1, 0}, {"DAY", 'D', 8, 0}, {"NUM", 'N', 6, 2}};
    t.row({"a", "  x", "T", "20240131", "  1.50"});
    t.row({"b", Z + "yz", "N", "", "      "});
    t.row({"zz", "w", "?", "20230101", "******"});
    return t;
}

Table typed_data()
{
    // The deletion flag and the three-byte key fill bytes 0 to 3, so the joined values begin at
    // offset 4. Rows a and b stand in the same order as in typed_main(), which lets one index
    // address matching records in both tables. The types M and x are there to show that they come
    // out as C.
    Table t;
    t.fields = {{"ID", 'C', 3, 0}, {"OK", 'L', 1, 0}, {"SEEN", 'D', 8, 0}, {"RATE", 'F', 7, 3},
                {"CNT", 'N', 4, 0}, {"MEMO", 'M', 10, 0}, {"ODD", 'x', 2, 0}};
    t.row({"a", "Y", "19991231", " -0.125", "    ", "        17", "q "});
    t.row({"b", "f", "        ", "       ", "  +7", "          ", " r"});
    return t;
}

TEST_F(Options, VerbatimKeepsEveryValueAndDefinition)
{
    Parsed p = join(typed_main(), typed_data(), {"--verbatim"});
    ASSERT_EQ(field_list(p), (std::vector<std::string>{"ID:C", "TXT:C", "FLAG:L", "DAY:D", "NUM:N", "OK:L", "SEEN:D",
                                                       "RATE:F", "CNT:N", "MEMO:C", "ODD:C"}));
    EXPECT_EQ(p.fields[7].length, 7u);
    EXPECT_EQ(p.fields[7].decimal, 3u);
    EXPECT_EQ(p.fields[4].decimal, 2u);
    ASSERT_EQ(p.records.size(), 3u);
    // Matched records: every byte as stored, blanks and zero bytes included.
    const Table main = typed_main(), data = typed_data();
    // The expected record is the main record followed by the data record without its flag and key:
    // the key field is left out of the output unless --fields asks for it.
    for (int r = 0; r < 2; r++)
        EXPECT_EQ(p.records[r], main.records[r] + data.records[r].substr(4)) << r;
    // No match: the NULL marker of each type, '0' in a date.
    EXPECT_EQ(p.records[2].substr(0, 23), " zz w   ?20230101******");
    // The blocks follow the field order OK, SEEN, RATE, CNT, MEMO, ODD with widths 1, 8, 7, 4, 10
    // and 2. A logical gets "?", a date zeros, a number asterisks and the two fields turned into C
    // get zero bytes.
    EXPECT_EQ(p.records[2].substr(23), "?" + std::string(8, '0') + std::string(7, '*') + std::string(4, '*') +
                                           std::string(10, '\0') + std::string(2, '\0'));
    EXPECT_EQ(p.records[2][0], ' ');
}

// --verbatim with the options that choose and name fields: the bytes still
// come from where the names say.
TEST_F(Options, VerbatimWithChosenAndRenamedFields)
{
    Table data = typed_data();
    data.fields[2].name = "FLAG";  // SEEN is now FLAG, as the main table's logical
    // The names given are matched without regard to case and their order sets the order of the
    // output fields. The prefix already makes D_FLAG and D_ID differ from the main table's names,
    // so --unique-names has nothing to add here.
    Parsed p = join(typed_main(), data, {"--verbatim", "--fields=cnt,flag,ID", "--prefix=D_", "--unique-names"});
    ASSERT_EQ(p.records.size(), 3u);
    ASSERT_EQ(field_list(p), (std::vector<std::string>{"ID:C", "TXT:C", "FLAG:L", "DAY:D", "NUM:N", "D_CNT:N",
                                                       "D_FLAG:D", "D_ID:C"}));
    // After the 23 main bytes come four blanks for CNT, the date 19991231 and the key "a" padded
    // to three. The date proves that the value was taken from the renamed field and not from the
    // main table's FLAG.
    EXPECT_EQ(p.records[0].substr(23), "    19991231a  ");
    EXPECT_EQ(p.records[2].substr(23), "****" + std::string(8, '0') + std::string(3, '\0'));
    // Without a prefix both chosen names clash with main fields, so each gets a suffix. The type D
    // of FLAG_1 tells it apart from the main table's logical.
    p = join(typed_main(), data, {"--verbatim", "--fields=FLAG,ID", "--unique-names"});
    EXPECT_EQ(field_list(p), (std::vector<std::string>{"ID:C", "TXT:C", "FLAG:L", "DAY:D", "NUM:N", "FLAG_1:D",
                                                       "ID_1:C"}));
}

// ------------------------------------------------------------------------
// Keys.

TEST_F(Options, KeysMatchAsTheOptionsSay)
{
    // Numeric keys are compared by their digits: signs of zero, leading zeros and trailing
    // decimals drop out, yet two numbers of twenty digits that differ in the last stay apart,
    // which a double could not tell. Exponents, inner blanks and a lone point are not numbers and
    // compare as text, and an empty key is not zero. Case is ignored for ASCII letters only, so
    // the two UTF-8 accented letters differ.
    const struct {
        std::vector<std::string> options;
        std::string main_key, data_key;
        bool match;
    } cases[] = {
        {{}, "12", "12.00", false},
        {{"--numeric-keys"}, "12", "12.00", true},
        {{"--numeric-keys"}, "12", "012", true},
        {{"--numeric-keys"}, "+12", "12.", true},
        {{"--numeric-keys"}, "-0", "0.000", true},
        {{"--numeric-keys"}, "-.5", "-0.50", true},
        {{"--numeric-keys"}, "-12", "12", false},
        {{"--numeric-keys"}, "12345678901234567890", "12345678901234567891", false},
        {{"--numeric-keys"}, "0012345678901234567890", "12345678901234567890.0", true},
        {{"--numeric-keys"}, "1e2", "100", false},
        {{"--numeric-keys"}, "A12", "A12", true},
        {{"--numeric-keys"}, "A12", "A012", false},
        {{"--numeric-keys"}, "1 2", "12", false},
        {{"--numeric-keys"}, ".", "0", false},
        {{"--numeric-keys"}, "", "", true},
        {{"--numeric-keys"}, "", "0", false},
        {{}, "ab", "AB", false},
        {{"--ignore-case"}, "ab", "AB", true},
        {{"--ignore-case"}, "\xc3\xa9", "\xc3\x89", false},
        {{"--ignore-case", "--numeric-keys"}, "x012", "X012", true},
        {{"--ignore-case", "--numeric-keys"}, "012", "12", true},
    };
    for (const auto &c : cases) {
        // Width 24 leaves room for the longest key texts of the table, which have 22 characters; a
        // narrower field could not hold the digits that decide those cases.
        Table main = keyed({c.main_key}, "ID", 24);
        Table data;
        data.fields = {{"ID", 'C', 24, 0}, {"V", 'C', 1, 0}};
        data.row({c.data_key, "y"});
        Parsed p = join(main, data, c.options);
        ASSERT_EQ(p.records.size(), 1u);
        ASSERT_EQ(p.fields.size(), 2u);
        // Field 0 is the main key and field 1 is V. A match brings "y"; a miss leaves the zero
        // byte that marks NULL in a C field.
        EXPECT_EQ(p.value(0, 1), c.match ? "y" : Z) << c.main_key << " ~ " << c.data_key;
    }
}

// Among data keys that compare equal the first record wins; the key field
// keeps its stored text.
TEST_F(Options, FirstOfEqualKeysWins)
{
    Table data;
    data.fields = {{"ID", 'C', 6, 0}, {"V", 'C', 1, 0}};
    // All three texts equal 7 as numbers, so the second and third are duplicates of the first. V
    // tells which record was used.
    data.row({"007", "1"}).row({"7.0", "2"}).row({"7", "3"});
    Parsed p = join(keyed({"+7", "07"}, "ID", 6), data, {"--numeric-keys", "--fields=ID,V"});
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.value(0, 0), "+7    ");
    // The chosen data key shows the text of the winning data record, "007", beside the main
    // table's own "+7". Comparing keys as numbers must not rewrite either of them.
    EXPECT_EQ(p.value(0, 1), "007   ");
    EXPECT_EQ(p.value(0, 2), "1");
    EXPECT_EQ(p.value(1, 2), "1");
}

// ------------------------------------------------------------------------
// Fields and names.

TEST_F(Options, ChosenFieldsAndNames)
{
    Table main;
    main.fields = {{"ID", 'C', 2, 0}, {"NAME", 'C', 3, 0}, {"NAME_1", 'C', 1, 0}, {"POPULATION", 'N', 5, 0}};
    main.row({"a", "m", "n", "1"});
    Table data;
    data.fields = {{"NAME", 'C', 2, 0}, {"ID", 'C', 2, 0}, {"POPULATION", 'N', 4, 0}, {"name", 'C', 1, 0}};
    data.row({"d", "a", "9", "e"});
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {"NAME", "POPULATION", "name"}},
        {{"--fields=population_total,id"}, {"POPULATION", "ID"}},
        {{"--prefix=X", "--fields=NAME,POPULATION"}, {"XNAME", "XPOPULATIO"}},
        {{"--prefix=ABCDEFGHI", "--fields=NAME,POPULATION"}, {"ABCDEFGHIN", "ABCDEFGHIP"}},
        {{"--unique-names"}, {"NAME_2", "POPULATI_1", "name_3"}},
        {{"--unique-names", "--prefix=N"}, {"NNAME", "NPOPULATIO", "Nname_1"}},
        {{"--unique-names", "--fields=Id,NAME"}, {"ID_1", "NAME_2"}},
    };
    for (const auto &c : cases) {
        Parsed p = join(main, data, c.options);
        ASSERT_GE(p.fields.size(), 4u);
        std::vector<std::string> names;
        for (size_t k = 4; k < p.fields.size(); k++)
            names.push_back(p.fields[k].name);
        EXPECT_EQ(names, c.names) << (c.options.empty() ? "" : c.options[0]);
        EXPECT_EQ(p.fields[2].name, "NAME_1");  // main fields keep their names
    }
    Parsed p = join(main, data, {"--fields=POPULATION,ID,NAME"});
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0], " a m  n    1   9a d ");
}

// --prefix never gives two output fields one name: a prefixed name that an
// earlier output field has (a main field, or a data field the prefix's cut or
// the table's own names make equal) stops the run before anything is
// created, unless --unique-names renames it. Names as the tables give them,
// without --prefix, may still be shared.
TEST_F(Options, APrefixedNameTakenTwiceIsRefused)
{
    Table main;
    main.fields = {{"ID", 'C', 2, 0}, {"XNAME", 'C', 1, 0}};
    main.row({"a", "m"});
    Table data;
    data.fields = {{"ID", 'C', 2, 0}, {"NAME", 'C', 1, 0}, {"NUMBER", 'N', 2, 0}, {"name", 'C', 1, 0}};
    data.row({"a", "n", "1", "o"});
    put("m.dbf", main);
    put("d.dbf", data);
    const struct {
        std::vector<std::string> options;
        std::string err;                 // empty: the join succeeds
        std::vector<std::string> names;  // its data fields' names
    } cases[] = {
        {{"--prefix=X"}, "Two output fields would share a name: XNAME", {}},
        {{"--prefix=ABCDEFGHI", "--fields=NAME,NUMBER"}, "Two output fields would share a name: ABCDEFGHIN", {}},
        {{"--prefix=Y"}, "Two output fields would share a name: Yname", {}},
        {{"--prefix=ABCDEFGHI", "--fields=NAME,NUMBER", "--unique-names"}, "", {"ABCDEFGHIN", "ABCDEFGH_1"}},
        {{"--prefix=X", "--unique-names"}, "", {"XNAME_1", "XNUMBER", "Xname_2"}},
        {{"--prefix=Y", "--fields=NAME,NUMBER"}, "", {"YNAME", "YNUMBER"}},
        {{"--fields=ID,NAME"}, "", {"ID", "NAME"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
        std::set<std::string> before = files();
        std::vector<std::string> args = c.options;
        for (const char *a : {"ID", "ID", "m", "d", "o"})
            args.push_back(a);
        Result r = run(args);
        if (!c.err.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err + "\n");
            EXPECT_EQ(files(), before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        fixture::Parsed p = fixture::parse(fixture::read_file(dir / "o.dbf"));
        std::vector<std::string> names;
        for (size_t k = 2; k < p.fields.size(); k++)
            names.push_back(p.fields[k].name);
        EXPECT_EQ(names, c.names);
        unlink((dir / "o.dbf").c_str());
    }
}

TEST_F(Options, AFieldThatIsNotThereStopsTheRun)
{
    put("m.dbf", keyed({"a"}));
    put("d.dbf", keyed({"a"}));
    std::set<std::string> before = files();
    // Two of the names do not exist, and the message gives only the first of them. The unchanged
    // file list shows that the check comes before the output table is made.
    Result r = run({"--fields=ID,NOSUCH,OTHER", "ID", "ID", "m", "d", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot locate data field: NOSUCH\n");
    EXPECT_EQ(files(), before);
}

// ------------------------------------------------------------------------
// --report.

// A pair with misses and repeated keys: 12 distinct main keys that miss
// (some of them twice), data keys repeated.
void report_pair(Table *main, Table *data)
{
    // There are 15 main records: k1 and k2 match and 13 miss, m1 twice. That makes 12 distinct
    // missing keys, two more than the ten a report lists. The seven data records hold four
    // distinct keys, so three are duplicates: two of k1 and one of k2.
    std::vector<std::string> keys = {"k1", "m1", "m2", "m1", "k2"};
    for (int i = 3; i <= 12; i++)
        keys.push_back("m" + std::to_string(i));
    *main = keyed(keys);
    *data = keyed({"k1", "k2", "k1", "k3", "k2", "k1", "\"q\\"});
}

TEST_F(Options, ReportCountsTheJoin)
{
    Table main, data;
    report_pair(&main, &data);
    Result r;
    join(main, data, {"--report"}, &r);
    EXPECT_EQ(r.out, "main_records: 15\n"
                     "data_records: 7\n"
                     "joined: 2\n"
                     "unmatched: 13\n"
                     "data_keys: 4\n"
                     "duplicate_data_records: 3\n"
                     "unmatched_keys:\n"
                     "  m1\n  m2\n  m3\n  m4\n  m5\n  m6\n  m7\n  m8\n  m9\n  m10\n"
                     "duplicate_keys:\n"
                     "  k1\n  k2\n"
                     "key_encoding: bytes\n"
                     "data_key_encoding: bytes\n");
    // The same join and the same numbers, written as a single line of JSON. A change to
    // report_pair() has to be carried into both expected texts.
    join(main, data, {"--report=json"}, &r);
    EXPECT_EQ(r.out, "{\"main_records\":15,\"data_records\":7,\"joined\":2,\"unmatched\":13,\"data_keys\":4,"
                     "\"duplicate_data_records\":3,"
                     "\"unmatched_keys\":[\"m1\",\"m2\",\"m3\",\"m4\",\"m5\",\"m6\",\"m7\",\"m8\",\"m9\",\"m10\"],"
                     "\"duplicate_keys\":[\"k1\",\"k2\"],\"key_encoding\":\"bytes\",\"data_key_encoding\":\"bytes\"}\n");
}

// Keys are counted as the options compare them, and shown as stored: a
// repeated data key as the record kept has it, not as its repeat.
TEST_F(Options, ReportUnderKeyOptions)
{
    Table main = keyed({"012", "+12", "x1", "X1", "a"});
    Table data = keyed({"12", "12.0", "A", "a"});
    Result r;
    join(main, data, {"--report=json", "--numeric-keys", "--ignore-case"}, &r);
    EXPECT_EQ(r.out, "{\"main_records\":5,\"data_records\":4,\"joined\":3,\"unmatched\":2,\"data_keys\":2,"
                     "\"duplicate_data_records\":2,\"unmatched_keys\":[\"x1\"],\"duplicate_keys\":[\"12\",\"A\"],"
                     "\"key_encoding\":\"bytes\",\"data_key_encoding\":\"bytes\"}\n");
}

// Key texts decoded from the code page each table declares: a code page
// file, or a language driver byte.
TEST_F(Options, ReportDecodesKeyTexts)
{
    Table main = keyed({"Z\xc3\xbc", "\xff"}, "ID", 4);
    // The key is stored twice so that it shows up among the duplicates, the part of the report
    // that prints data keys.
    Table data = keyed({"\xfc", "\xfc"}, "ID", 4);
    data.language_driver = 87;  // ISO-8859-1
    fixture::write_file(dir / "main.cpg", "UTF-8");
    Result r;
    join(main, data, {"--report=json"}, &r);
    // "\xff" is no UTF-8: the main table's keys go as bytes.
    EXPECT_EQ(r.out.substr(r.out.find("\"unmatched_keys\"")),
              "\"unmatched_keys\":[\"Z\xc3\x83\xc2\xbc\",\"\xc3\xbf\"],\"duplicate_keys\":[\"\xc3\xbc\"],"
              "\"key_encoding\":\"bytes\",\"data_key_encoding\":\"ISO-8859-1\"}\n");
    // With the undecodable key gone, the code page file written earlier takes effect and the same
    // bytes are read as one letter.
    main = keyed({"Z\xc3\xbc"}, "ID", 4);
    join(main, data, {"--report"}, &r);
    EXPECT_NE(r.out.find("unmatched_keys:\n  Z\xc3\xbc\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("key_encoding: UTF-8\n"), std::string::npos);
}

// The spellings of a code page that code page files hold.
TEST_F(Options, ReportReadsCodePageNames)
{
    // The text column is UTF-8, whatever the key's own code page. The bytes are picked to tell
    // pages apart: a4 is the euro sign in ISO-8859-15 but not in ISO-8859-1, and 80 is the euro
    // sign in CP1252. An unknown name falls back to bytes, where fc still gives the same letter as
    // ISO-8859-1.
    const struct {
        std::string declared, key, text, encoding;
    } cases[] = {
        {"UTF-8", "\xc3\xbc", "\xc3\xbc", "UTF-8"},
        {"utf8", "\xc3\xbc", "\xc3\xbc", "UTF-8"},
        {"ISO-8859-1", "\xfc", "\xc3\xbc", "ISO-8859-1"},
        {"ISO8859_1", "\xfc", "\xc3\xbc", "ISO-8859-1"},
        {"8859-15", "\xa4", "\xe2\x82\xac", "ISO-8859-15"},
        {"cp1252", "\x80", "\xe2\x82\xac", "CP1252"},
        {"ANSI 1252", "\x80", "\xe2\x82\xac", "CP1252"},
        {"1252", "\x80", "\xe2\x82\xac", "CP1252"},
        {"CP1251", "\xc6", "\xd0\x96", "CP1251"},
        {"no such page", "\xfc", "\xc3\xbc", "bytes"},
    };
    for (const auto &c : cases) {
        fixture::write_file(dir / "data.cpg", c.declared);
        Result r;
        join(keyed({"a"}), keyed({c.key, c.key}), {"--report=json"}, &r);
        EXPECT_NE(r.out.find("\"duplicate_keys\":[\"" + c.text + "\"],"), std::string::npos) << c.declared << r.out;
        EXPECT_NE(r.out.find("\"data_key_encoding\":\"" + c.encoding + "\"}"), std::string::npos) << c.declared;
    }
}

// The project's own tables decode a key: every byte one character, the last
// one too; a byte the code page leaves undefined as the character of its
// number, the code page still named; a multi-byte code page as bytes.
TEST_F(Options, ReportDecodesByTables)
{
    const struct {
        std::string declared, key, text, encoding;
    } cases[] = {
        {"CP1258", "abc", "abc", "CP1258"},
        {"CP1258", "a\xcc", "a\xcc\x80", "CP1258"},
        {"CP1255", "Hanoi", "Hanoi", "CP1255"},
        {"CP1255", "\xf9", "\xd7\xa9", "CP1255"},
        {"CP1252", "\x81\x80", "\xc2\x81\xe2\x82\xac", "CP1252"},
        {"CP1250", "\x81", "\xc2\x81", "CP1250"},
        {"ISO-8859-7", "\xa1", "\xe2\x80\x98", "ISO-8859-7"},
        {"CP10000", "\x80", "\xc3\x84", "CP10000"},
        {"CP437", "\xdb", "\xe2\x96\x88", "CP437"},
        {"CP932", "\x82\xa0", "\xc2\x82\xc2\xa0", "bytes"},
    };
    for (const auto &c : cases) {
        fixture::write_file(dir / "data.cpg", c.declared);
        Result r;
        join(keyed({"a"}, "ID", 8), keyed({c.key, c.key}, "ID", 8), {"--report=json"}, &r);
        EXPECT_NE(r.out.find("\"duplicate_keys\":[\"" + c.text + "\"],"), std::string::npos) << c.declared << r.out;
        EXPECT_NE(r.out.find("\"data_key_encoding\":\"" + c.encoding + "\"}"), std::string::npos) << c.declared;
    }
}

// A failed run reports nothing: its message is the last word.
TEST_F(Options, NoReportAfterAFailure)
{
    Table main = keyed({"a", "b"});
    // The header promises three records while two are stored, so the failure comes when records
    // are read, after the table has been opened.
    main.record_count = 3;  // a record the file lacks
    put("m.dbf", main);
    put("d.dbf", keyed({"a"}));
    Result r = run({"--report", "ID", "ID", "m", "d", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The search for a line break starts before the final one, so what follows it is the last line
    // alone. Earlier lines on standard error are allowed.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "Cannot read main table: m\n");
}

// ------------------------------------------------------------------------
// --progress, off a terminal.

TEST_F(Options, ProgressLinesEachPercentOnce)
{
    fixture::write_file(dir / "m.dbf", fixture::scattered_main_table(3000));
    fixture::write_file(dir / "d.dbf", fixture::scattered_data_table(1000));
    Result r = run({"--progress", "PLACE_ID", "ID", "m", "d", "o"});
    EXPECT_EQ(r.status, 0);
    std::string expected;
    // Both ends count, which makes 101 lines. The exact comparison rules out a skipped, repeated
    // or misplaced percentage, although 3000 records give many chances for each.
    for (int n = 0; n <= 100; n++)
        expected += "progress " + std::to_string(n) + "\n";
    EXPECT_EQ(r.err, expected);
    // The same join without --progress must give the same bytes, so showing progress has no effect
    // on the output.
    Result plain = run({"PLACE_ID", "ID", "m", "d", "p"});
    EXPECT_EQ(fixture::read_file(dir / "o.dbf"), fixture::read_file(dir / "p.dbf"));
    // A failure's message is the last line.
    std::string bytes = fixture::scattered_main_table(3000);
    // Cutting 77000 bytes off the end leaves the header's record count as it was, so the run
    // starts normally and fails when the records run out.
    fixture::write_file(dir / "m.dbf", bytes.substr(0, bytes.size() - 77 * 1000));
    r = run({"--progress", "PLACE_ID", "ID", "m", "d", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, 11), "progress 0\n");
    // The message with its line break is 26 characters long, so this compares the very end of the
    // output.
    EXPECT_EQ(r.err.substr(r.err.size() - 26), "Cannot read main table: m\n");
    EXPECT_EQ(r.err.find("progress 100\n"), std::string::npos);
}

// ------------------------------------------------------------------------
// --verbose.

TEST_F(Options, VerboseGivesTheReasonBeforeTheMessage)
{
    put("m.dbf", keyed({"a"}));
    fixture::write_file(dir / "bad.dbf", "abc");
    fixture::make_dir(dir / "folder.dbf");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"ID", "ID", "nosuch", "m", "o"}, "tabweld: nosuch.dbf: no such file or folder\nCannot open main table: nosuch\n"},
        {{"ID", "ID", "m", "bad", "o"}, "tabweld: bad.dbf: not a dBase table, or a damaged one\nCannot open data table: bad\n"},
        {{"ID", "ID", "m", "m", "no/such/o"},
         "tabweld: no/such/o.dbf: no such file or folder\nCannot create output table.\n"},
        {{"ID", "ID", "m", "m", "folder"}, "tabweld: folder.dbf: a folder, not a file\nCannot create output table.\n"},
        // No reason of the system's or the tool's: the message alone.
        {{"NOSUCH", "ID", "m", "m", "o"}, "Cannot locate main key field: NOSUCH\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--verbose"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Without the option, the message alone.
        Result plain = run(c.args);
        EXPECT_EQ(plain.err, c.err.substr(c.err.rfind('\n', c.err.size() - 2) + 1));
    }
}

#if !TESTS_ON_WINDOWS
TEST_F(Options, VerboseNamesAFileSizeLimit)
{
    fixture::write_file(dir / "m.dbf", fixture::scattered_main_table(2000));
    fixture::write_file(dir / "d.dbf", fixture::scattered_data_table(1000));
    Result r = run({"--verbose", "PLACE_ID", "ID", "m", "d", "o"}, 50000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabweld: o.dbf: the file would exceed the size limit\nCannot write output table: o\n");
}
#else
UNIX_ONLY_TEST(Options, VerboseNamesAFileSizeLimit, "file size limits")
#endif

// ------------------------------------------------------------------------
// --threads.

// A main table of n records whose key misses a data key every 2500th record
// (so that the report's unmatched keys come from chunk after chunk) and
// whose numbers and texts vary, for a data table of scattered_data_table(n).
std::string threads_main_table(long n)
{
    return fixture::many_records(
        {{"PLACE_ID", 'C', 12, 0}, {"NAME", 'C', 30, 0}, {"POP", 'N', 10, 0}, {"AREA", 'N', 14, 4}}, n,
        [n](long i) {
            std::string key = i % 2500 == 7 ? "miss" + std::to_string(i)
                                            : fixture::scattered_key((long)((long long)i * 13 % n));
            char r[80];
            snprintf(r, sizeof r, " %-12s%-30s%10ld%14.4f", key.substr(0, 12).c_str(),
                     ("place " + std::to_string(i)).c_str(), i * 37 % 100003, i / 7.0);
            return std::string(r, 67);
        });
}

// On any number of threads a run gives the bytes, lines and status of one
// thread: the output, the report and the progress, under the options that
// change what is compared or copied, and when a table holds fewer records
// than its header counts or the output meets a file size limit, and with
// the main's shapes following the records. The data table is long enough
// for a lookup built on several threads.
TEST_F(Options, ThreadsGiveTheOneThreadRun)
{
    const long n = 30000;
    const std::string main = threads_main_table(n), data = fixture::scattered_data_table(n);
    // Every key once but a tenth of them, met again later, some in lower case.
    const std::string repeats = fixture::many_records(
        {{"ID", 'C', 12, 0}, {"LABEL", 'C', 30, 0}, {"VALUE", 'N', 12, 3}}, n, [&](long j) {
            long k = (long)((long long)j * 7919 % n);
            std::string key = fixture::scattered_key(k >= n - n / 10 ? k % 997 * 7 : k);
            if (k >= n - n / 20)
                key[0] = 'k';
            char r[60];
            snprintf(r, sizeof r, " %-12s%-30s%12.3f", key.c_str(), ("label " + std::to_string(j)).c_str(), j / 3.0);
            return std::string(r, 55);
        });
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string main, data;
        long file_size_limit;
    };
    const Case cases[] = {
        {"no option", {}, main, data, 0},
        {"report", {"--report"}, main, data, 0},
        {"report, json, ignore case", {"--report=json", "--ignore-case"}, main, data, 0},
        {"ignore case", {"--ignore-case"}, main, data, 0},
        {"report, repeated keys", {"--report"}, main, repeats, 0},
        {"report, repeated keys, ignore case", {"--report=json", "--ignore-case"}, main, repeats, 0},
        {"progress, stop on end of input", {"--progress", "--stop-on-eof"}, main, data, 0},
        {"numeric keys", {"--numeric-keys"}, main, data, 0},
        {"progress", {"--progress"}, main, data, 0},
        {"verbatim, fields", {"--verbatim", "--fields=VALUE,LABEL"}, main, data, 0},
        {"main table short of its records", {}, main.substr(0, main.size() * 2 / 3), data, 0},
        {"main table short mid-record", {"--report"}, main.substr(0, main.size() / 2 + 7), data, 0},
        {"data table short of its records", {}, main, data.substr(0, data.size() * 2 / 3), 0},
        {"file size limit", {}, main, data, 1000000},
        {"with shapes", {"--with-shapes"}, main, data, 0},
        {"with shapes, report, progress", {"--with-shapes", "--report", "--progress"}, main, data, 0},
        {"with shapes, file size limit", {"--with-shapes"}, main, data, 1000000},
    };
    // The main's points, for --with-shapes.
    shpfix::Layer points;
    for (long i = 0; i < n; i++)
        points.shapes.push_back(i % 1000 == 3 ? shpfix::null_shape() : shpfix::point((double)i, i / 7.0));
    fixture::write_file(dir / "m.shp", points.shp());
    fixture::write_file(dir / "m.shx", points.shx());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::write_file(dir / "m.dbf", c.main);
        fixture::write_file(dir / "d.dbf", c.data);
        std::string one_output;
        Result one;
        for (const char *threads : {"--threads=1", "--threads=2", "--threads=3", "--threads=8"}) {
            SCOPED_TRACE(threads);
            std::vector<std::string> args = {threads};
            args.insert(args.end(), c.options.begin(), c.options.end());
            for (const char *a : {"PLACE_ID", "ID", "m", "d", "o"})
                args.push_back(a);
            for (const char *f : {"o.dbf", "o.shp", "o.shx"})
                unlink((dir / f).c_str());
            if (TESTS_ON_WINDOWS && c.file_size_limit > 0)
                continue;  // no file size limits there
            Result r = run(args, c.file_size_limit);
            std::string output = fixture::read_file(dir / "o.dbf");
            if (fixture::exists(dir / "o.shp"))
                output += "|" + fixture::read_file(dir / "o.shp") + "|" + fixture::read_file(dir / "o.shx");
            if (one_output.empty()) {
                one = r;
                one_output = output;
                ASSERT_TRUE(output.size() > 100000u || r.status != 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, one.status);
            EXPECT_EQ(r.err, one.err);
            EXPECT_EQ(r.out, one.out);
            EXPECT_TRUE(output == one_output) << output.size() << " bytes, one thread's " << one_output.size();
        }
    }
}

// ------------------------------------------------------------------------
// --stop-on-eof.

#if !TESTS_ON_WINDOWS

// Standard input's end stops the run at a record boundary, as Ctrl-C does:
// status 130, nothing printed after the progress, a header that counts the
// records the file holds, each of them the whole join's. The input is looked
// at by the clock, so a run closed near its end may finish first.
TEST_F(Options, EndOfInputStopsTheRunTruthfully)
{
    const long n = 200000;
    fixture::write_file(dir / "m.dbf", fixture::scattered_main_table(n));
    fixture::write_file(dir / "d.dbf", fixture::scattered_data_table(n));
    Result whole = fixture::run_with_input(TABWELD_BINARY, dir.path,
                                           {"--progress", "--stop-on-eof", "PLACE_ID", "ID", "m", "d", "all"}, -1);
    ASSERT_EQ(whole.status, 0) << whole.err;
    Parsed all = fixture::parse(fixture::read_file(dir / "all.dbf"));
    ASSERT_EQ(all.records.size(), (size_t)n);
    int stopped_mid_join = 0;
    for (int at : {0, 30, 60, 90}) {
        // On one thread, so that the join lasts long enough for the input's
        // end to meet it part way.
        Result r = fixture::run_with_input(TABWELD_BINARY, dir.path,
                                           {"--threads=1", "--progress", "--stop-on-eof", "PLACE_ID", "ID", "m", "d", "o"},
                                           at);
        EXPECT_TRUE(r.status == 130 || (at == 90 && r.status == 0)) << at << ": " << r.status;
        std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("progress ", 0), 0u) << r.err;
        std::string bytes = fixture::read_file(dir / "o.dbf");
        Parsed p = fixture::parse(bytes);
        ASSERT_TRUE(p.ok) << at;
        EXPECT_TRUE(p.end_mark);
        EXPECT_EQ(p.file_size, p.header_length + (size_t)p.record_count * p.record_length + 1);
        for (size_t i = 0; i < p.records.size(); i++)
            ASSERT_EQ(p.records[i], all.records[i]) << "record " << i;
        stopped_mid_join += p.record_count > 0 && p.record_count < (uint32_t)n;
    }
    EXPECT_GT(stopped_mid_join, 0);
    // A closed standard input is at its end: the run stops before the
    // output is made, and reads no table in its place.
    pid_t pid = fixture::start_program(TABWELD_BINARY, dir.path, {"--stop-on-eof", "PLACE_ID", "ID", "m", "d", "closed"},
                                       "tabweld", [] { close(0); });
    Result closed = fixture::finish_program(pid, dir.path);
    EXPECT_EQ(closed.status, 130);
    EXPECT_EQ(closed.err, "");
    EXPECT_FALSE(fixture::exists(dir / "closed.dbf"));
    // Without the option, standard input is never read: its end stops nothing.
    Result r = fixture::run_with_input(TABWELD_BINARY, dir.path, {"--progress", "PLACE_ID", "ID", "m", "d", "o"},
                                       0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fixture::parse(fixture::read_file(dir / "o.dbf")).record_count, (uint32_t)n);
}
#else
UNIX_ONLY_TEST(Options, EndOfInputStopsTheRunTruthfully, "the pipes of this test are made with fork")
#endif

}  // namespace
