// The output's code page, as readers see it: the output declares what the
// main table declares (its code page file, else its language driver byte) or
// nothing, whatever files an earlier output left beside it, and its text
// bytes are the stored bytes, never converted.
#include "dbf_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

using fixture::Parsed;
using fixture::Table;

using Result = fixture::RunResult;

// Runs the binary in folder dir with args after argv[0].
Result run(const std::string &dir, const std::vector<std::string> &args)
{
    return fixture::run_program(TABWELD_BINARY, dir, args);
}

// Text in no single encoding: UTF-8 letters, a Latin-1 byte, a control byte.
const std::string kMainText = "Z\xc3\xbcrich \xe9\x01";
const std::string kDataText = "\xc5\x81\xc3\xb3" "d\xc5\xba \xff";

Table main_table(unsigned char language_driver)
{
    Table t;
    t.fields = {{"ID", 'C', 4, 0}, {"NAME", 'C', 12, 0}};
    t.language_driver = language_driver;
    t.row({"1", kMainText}).row({"2", "plain"});
    return t;
}

// The data table declares a code page of its own, which the output never takes.
Table data_table()
{
    Table t;
    t.fields = {{"ID", 'C', 4, 0}, {"REGION", 'C', 12, 0}};
    t.language_driver = 0x57;
    t.row({"1", kDataText});
    return t;
}

std::string padded(std::string s, size_t width)
{
    s.resize(width, ' ');
    return s;
}

struct Case {
    const char *what;
    unsigned char language_driver;  // byte 29 of the main table
    const char *cpg_file;           // code page file beside the main table, or none
    const char *cpg_text;
    unsigned char want_byte;        // byte 29 of the output
    const char *want_cpg;           // text of out.cpg, or null: no code page file
};

// Every case starts with stale code page files beside the output, as an
// earlier run for another main table leaves them.
TEST(CodePage, OutputDeclaresWhatTheMainTableDeclares)
{
    const Case cases[] = {
        {"UTF-8 code page file", 0, "main.cpg", "UTF-8", 0, "UTF-8"},
        {"code page file ended by a line end", 0, "main.cpg", "UTF-8\r\n", 0, "UTF-8"},
        {"upper-case code page file", 0, "main.CPG", "UTF-8", 0, "UTF-8"},
        {"code page file over a language driver", 0x57, "main.cpg", "UTF-8", 0, "UTF-8"},
        {"code page file naming a language driver", 0, "main.cpg", "LDID/87", 0x57, nullptr},
        {"empty code page file", 0x03, "main.cpg", "", 0x03, nullptr},
        {"language driver 0x57 alone", 0x57, nullptr, nullptr, 0x57, nullptr},
        {"language driver 0x03 alone", 0x03, nullptr, nullptr, 0x03, nullptr},
        {"neither", 0, nullptr, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::TempDir dir;
        fixture::write_file(dir / "main.dbf", main_table(c.language_driver).bytes());
        if (c.cpg_file != nullptr)
            fixture::write_file(dir / c.cpg_file, c.cpg_text);
        fixture::write_file(dir / "data.dbf", data_table().bytes());
        fixture::write_file(dir / "data.cpg", "CP1252");
        fixture::write_file(dir / "out.cpg", "CP1252");
        fixture::write_file(dir / "out.CPG", "ISO-8859-1");

        Result r = run(dir.path, {"ID", "ID", "main", "data", "out"});
        ASSERT_EQ(r.status, 0) << r.err;
        Parsed p = fixture::parse(fixture::read_file(dir / "out.dbf"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.language_driver, c.want_byte);
        if (c.want_cpg != nullptr) {
            EXPECT_EQ(fixture::read_file(dir / "out.cpg"), c.want_cpg);
            // Where letter case counts, the old upper-case file is gone too.
            EXPECT_EQ(fixture::file_names(dir.path).count("out.CPG"), 0u);
        } else {
            EXPECT_FALSE(fixture::exists(dir / "out.cpg"));
            EXPECT_FALSE(fixture::exists(dir / "out.CPG"));
        }
        ASSERT_EQ(p.records.size(), 2u);
        EXPECT_EQ(p.value(0, 1), padded(kMainText, 12));
        EXPECT_EQ(p.value(0, 2), padded(kDataText, 12));
        EXPECT_EQ(p.value(1, 1), padded("plain", 12));
    }
}

// A stale code page file that cannot be removed, or one that cannot be
// rewritten (here folders hold their names), is found before anything is
// created: the run fails like any other output that cannot be created, an
// output file already there and its code page files stay as they were, and
// --verbose names the file and the system's reason.
TEST(CodePage, CodePageFilesThatCannotBeMadeRightFailTheRun)
{
    struct Case {
        const char *main_cpg;  // the main table's code page file; null: none
        const char *folder;    // the name beside the output that a folder holds
    };
    const Case cases[] = {
        {"UTF-8", "out.cpg"},  // the new code page file cannot be written
        {nullptr, "out.cpg"},  // a stale one cannot be removed
        {nullptr, "out.CPG"},  // a stale upper-case one cannot be removed
        {"UTF-8", "out.CPG"},  // nor beside a new one, where letter case counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.main_cpg ? c.main_cpg : "no code page") + ", " + c.folder);
        fixture::TempDir dir;
        fixture::write_file(dir / "main.dbf", main_table(0).bytes());
        if (c.main_cpg != nullptr)
            fixture::write_file(dir / "main.cpg", c.main_cpg);
        fixture::write_file(dir / "data.dbf", data_table().bytes());
        fixture::write_file(dir / "out.dbf", "an earlier output");
        ASSERT_TRUE(fixture::make_dir(dir / c.folder));
        fixture::write_file(dir / c.folder + "/keep", "x");
        std::set<std::string> before = fixture::file_names(dir.path);
        Result r = run(dir.path, {"ID", "ID", "main", "data", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot create output table.\n");
        EXPECT_EQ(fixture::read_file(dir / "out.dbf"), "an earlier output");
        EXPECT_EQ(fixture::file_names(dir.path), before);
        r = run(dir.path, {"--verbose", "ID", "ID", "main", "data", "out"});
        EXPECT_EQ(r.status, 1);
        // Where letter case does not count, the file goes by either name.
        std::string lead = "tabweld: " + std::string(c.folder) + ": ", got = r.err.substr(0, lead.size());
        if (TESTS_ON_WINDOWS)
            for (std::string *t : {&lead, &got})
                for (char &ch : *t)
                    ch = (char)std::tolower((unsigned char)ch);
        EXPECT_EQ(got, lead) << r.err;
        EXPECT_NE(r.err.find("\nCannot create output table.\n"), std::string::npos) << r.err;
        EXPECT_EQ(fixture::read_file(dir / "out.dbf"), "an earlier output");
    }
}

#if !TESTS_ON_WINDOWS
// A code page file that the disk cannot take (here a file size limit of
// 32 bytes: the output's one zero byte and the message fit, the code page's
// 64 characters do not) fails the creation and is removed: no empty or cut
// code page file stays.
TEST(CodePage, ACodePageFileNotWrittenInFullIsRemoved)
{
    fixture::TempDir dir;
    fixture::write_file(dir / "main.dbf", main_table(0).bytes());
    fixture::write_file(dir / "main.cpg", std::string(64, 'C'));
    fixture::write_file(dir / "data.dbf", data_table().bytes());
    fixture::write_file(dir / "out.dbf", "an earlier output");
    fixture::write_file(dir / "out.cpg", "CP1252");
    Result r = fixture::run_program(TABWELD_BINARY, dir.path, {"ID", "ID", "main", "data", "out"}, "tabweld", 32);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot create output table.\n");
    EXPECT_EQ(fixture::read_file(dir / "out.dbf"), std::string(1, '\0'));
    EXPECT_FALSE(fixture::exists(dir / "out.cpg"));
}
#else
UNIX_ONLY_TEST_NO_FIXTURE(CodePage, ACodePageFileNotWrittenInFullIsRemoved, "a file size limit")
#endif

}  // namespace
