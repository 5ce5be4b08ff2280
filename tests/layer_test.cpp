// The layer options as a GIS user runs them: a shapefile layer as the main
// table, built byte by byte, joined with each option alone and together;
// every output record and shape checked against a model of what the options
// ask, the refusals, and the three files of a layer agreeing after a stop
// and a full disk.
#include "dbf_fixture.h"
#include "shp_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using fixture::Parsed;
using fixture::Table;
using Result = fixture::RunResult;

struct Layers : ::testing::Test {
    fixture::TempDir dir;

    Result run(const std::vector<std::string> &args, long file_size_limit = 0)
    {
        return fixture::run_program(TABWELD_BINARY, dir.path, args, "tabweld", file_size_limit);
    }

    void put_layer(const std::string &name, const Table &t, const shpfix::Layer &l)
    {
        fixture::write_file(dir / (name + ".dbf"), t.bytes());
        fixture::write_file(dir / (name + ".shp"), l.shp());
        fixture::write_file(dir / (name + ".shx"), l.shx());
        if (!l.prj.empty())
            fixture::write_file(dir / (name + ".prj"), l.prj);
    }

    shpfix::Parsed layer(const std::string &name)
    {
        return shpfix::parse(fixture::read_file(dir / (name + ".shp")), fixture::read_file(dir / (name + ".shx")));
    }

    std::set<std::string> files() { return fixture::file_names(dir.path); }
};

// The main layer: six towns, C marked deleted, F without a shape.
struct Town {
    std::string id, name;
    bool deleted;
};
const std::vector<Town> towns = {{"A", "alpha", false}, {"B", "beta", false},  {"C", "gamma", true},
                                 {"D", "delta", false}, {"E", "eps", false},   {"F", "phi", false}};

// The data table: A twice (the second deleted), B only deleted, E deleted
// first, a key no town has.
struct Stat {
    std::string id, val;
    bool deleted;
};
const std::vector<Stat> stats = {{"A", "1", false}, {"C", "3", false},  {"X", "9", false},
                                 {"A", "11", true}, {"E", "5", true},   {"E", "55", false}, {"B", "2", true}};

Table town_table()
{
    Table t;
    t.fields = {{"ID", 'C', 4, 0}, {"NAME", 'C', 6, 0}};
    for (const Town &w : towns)
        t.row({w.id, w.name}, w.deleted ? '*' : ' ');
    return t;
}

Table stat_table()
{
    Table t;
    t.fields = {{"ID", 'C', 4, 0}, {"VAL", 'C', 4, 0}};
    for (const Stat &s : stats)
        t.row({s.id, s.val}, s.deleted ? '*' : ' ');
    return t;
}

std::string padded(std::string s, size_t n)
{
    s.resize(n, ' ');
    return s;
}

// The six shapes of a layer of type, the last one null.
shpfix::Layer town_shapes(int type)
{
    shpfix::Layer l;
    l.type = type;
    l.prj = "GEOGCS[\"WGS 84\"]";
    for (int i = 0; i < 5; i++) {
        double x = i * 10 - 17.5, y = 40 - i * 3.25;
        shpfix::Points pts = {{x, y}, {x + 1 + i, y}, {x + 1, y + 2 + i}, {x, y}};
        switch (type) {
        case 1: l.shapes.push_back(shpfix::point(x, y)); break;
        case 11: l.shapes.push_back(shpfix::point_zm(x, y, 100.0 - i, i * 0.5)); break;
        case 8: l.shapes.push_back(shpfix::multipoint(pts)); break;
        default: l.shapes.push_back(shpfix::parted(type, {pts, {{x - 1, y - 1}, {x - 2, y - 1}}})); break;
        }
    }
    l.shapes.push_back(shpfix::null_shape());
    return l;
}

struct Want {
    std::vector<std::pair<int, int>> out;  // (town, stat or -1), in output order
    std::vector<int> lost;                 // towns without a match
};

// What the options ask, worked out from the two tables alone.
Want model(bool matched_only, bool all, bool skip)
{
    Want w;
    for (int i = 0; i < (int)towns.size(); i++) {
        if (skip && towns[i].deleted)
            continue;
        std::vector<int> m;
        for (int j = 0; j < (int)stats.size(); j++)
            if (stats[j].id == towns[i].id && !(skip && stats[j].deleted))
                m.push_back(j);
        if (!all && m.size() > 1)
            m.resize(1);
        if (m.empty()) {
            w.lost.push_back(i);
            if (!matched_only)
                w.out.push_back({i, -1});
        }
        for (int j : m)
            w.out.push_back({i, j});
    }
    return w;
}

// The box a layer of shapes (in order) must carry: X and Y of the shapes
// not null; with Z and M (type 11) their ranges too.
void expect_box(const shpfix::Parsed &p, const std::vector<std::string> &shapes, const std::string &what)
{
    double want[8] = {0, 0, 0, 0, 0, 0, 0, 0}, b[4];
    bool any = false;
    for (const std::string &s : shapes) {
        if (!shpfix::shape_box(s, b))
            continue;
        double z = p.type == 11 ? shpfix::get_le64(s, 20) : 0, m = p.type == 11 ? shpfix::get_le64(s, 28) : 0;
        double v[8] = {b[0], b[1], b[2], b[3], z, z, m, m};
        for (int i = 0; i < 8; i++)
            want[i] = !any ? v[i] : (i == 0 || i == 1 || i == 4 || i == 6) ? std::min(want[i], v[i]) : std::max(want[i], v[i]);
        any = true;
    }
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p.box[i], want[i]) << what << " box " << i;
}

// Each option alone and together, on each kind of shape: the records the
// model asks for, each with its town's shape, byte for byte; the unmatched
// ones in a layer of their own; the .dbf the same with and without the
// shapes; the report's counts.
TEST_F(Layers, EveryOptionKeepsShapesInStep)
{
    struct Case {
        std::vector<std::string> options;
        bool matched_only, all, skip, unmatched;
    };
    const std::vector<Case> cases = {
        {{}, false, false, false, false},
        {{"--matched-only"}, true, false, false, false},
        {{"--unmatched=lost"}, false, false, false, true},
        {{"--all-matches"}, false, true, false, false},
        {{"--skip-deleted"}, false, false, true, false},
        {{"--all-matches", "--skip-deleted"}, false, true, true, false},
        {{"--matched-only", "--all-matches"}, true, true, false, false},
        {{"--unmatched=lost", "--skip-deleted"}, false, false, true, true},
        {{"--matched-only", "--unmatched=lost", "--all-matches", "--skip-deleted"}, true, true, true, true},
    };
    for (int type : {1, 3, 5, 8, 11}) {
        shpfix::Layer shapes = town_shapes(type);
        put_layer("towns", town_table(), shapes);
        fixture::write_file(dir / "stats.dbf", stat_table().bytes());
        for (const Case &c : cases) {
            std::string what = "type " + std::to_string(type);
            for (const std::string &o : c.options)
                what += " " + o;
            std::vector<std::string> args = c.options;
            for (const char *a : {"ID", "ID", "towns", "stats", "plain"})
                args.push_back(a);
            Result plain = run(args);
            ASSERT_EQ(plain.status, 0) << what << plain.err;
            EXPECT_FALSE(fixture::exists(dir / "plain.shp")) << what;
            args = c.options;
            for (const char *a : {"--with-shapes", "--report", "ID", "ID", "towns", "stats", "out"})
                args.push_back(a);
            Result r = run(args);
            ASSERT_EQ(r.status, 0) << what << r.err;
            EXPECT_EQ(r.err, "");
            std::string dbf = fixture::read_file(dir / "out.dbf");
            EXPECT_EQ(dbf, fixture::read_file(dir / "plain.dbf")) << what;
            Want w = model(c.matched_only, c.all, c.skip);
            Parsed p = fixture::parse(dbf);
            ASSERT_TRUE(p.ok) << what;
            ASSERT_EQ(p.records.size(), w.out.size()) << what;
            shpfix::Parsed l = layer("out");
            ASSERT_TRUE(l.ok) << what << ": " << l.why;
            ASSERT_EQ(l.shapes.size(), w.out.size()) << what;
            EXPECT_EQ(l.type, type);
            std::vector<std::string> want_shapes;
            for (size_t k = 0; k < w.out.size(); k++) {
                const Town &t = towns[w.out[k].first];
                std::string val = w.out[k].second >= 0 ? padded(stats[w.out[k].second].val, 4) : std::string(4, '\0');
                EXPECT_EQ(p.records[k], " " + padded(t.id, 4) + padded(t.name, 6) + padded(val, 4)) << what << k;
                EXPECT_EQ(l.shapes[k], shapes.shapes[w.out[k].first]) << what << " shape " << k;
                want_shapes.push_back(shapes.shapes[w.out[k].first]);
            }
            bool every_once = w.out.size() == towns.size();
            for (size_t k = 0; k < w.out.size() && every_once; k++)
                every_once = w.out[k].first == (int)k;
            if (every_once) {
                EXPECT_EQ(fixture::read_file(dir / "out.shp"), shapes.shp()) << what;
                EXPECT_EQ(fixture::read_file(dir / "out.shx"), shapes.shx()) << what;
            } else {
                expect_box(l, want_shapes, what);
            }
            EXPECT_EQ(fixture::read_file(dir / "out.prj"), shapes.prj);
            if (c.unmatched) {
                Parsed u = fixture::parse(fixture::read_file(dir / "lost.dbf"));
                shpfix::Parsed ul = layer("lost");
                ASSERT_TRUE(u.ok && ul.ok) << what << ul.why;
                ASSERT_EQ(u.fields.size(), 2u);
                ASSERT_EQ(u.records.size(), w.lost.size()) << what;
                ASSERT_EQ(ul.shapes.size(), w.lost.size()) << what;
                for (size_t k = 0; k < w.lost.size(); k++) {
                    EXPECT_EQ(u.records[k], " " + padded(towns[w.lost[k]].id, 4) + padded(towns[w.lost[k]].name, 6));
                    EXPECT_EQ(ul.shapes[k], shapes.shapes[w.lost[k]]) << what;
                }
                EXPECT_EQ(fixture::read_file(dir / "lost.prj"), shapes.prj);
            }
            // The report: the counts of the records written and left out.
            std::string counts = "output_records: " + std::to_string(w.out.size()) + "\n";
            if (c.unmatched)
                counts += "unmatched_records_written: " + std::to_string(w.lost.size()) + "\n";
            if (c.skip)
                counts += "deleted_main_skipped: 1\ndeleted_data_skipped: 3\n";
            EXPECT_NE(r.out.find("duplicate_data_records: " + std::string(c.skip ? "0" : "2") + "\n" + counts),
                      std::string::npos)
                << what << "\n"
                << r.out;
            EXPECT_NE(r.out.find("unmatched: " + std::to_string(w.lost.size()) + "\n"), std::string::npos) << what;
            fixture::remove_file(dir / "lost.dbf");
        }
    }
}

// With the other options: --verbatim, the key rules, --fields, --prefix and
// --unique-names shape the fields exactly as without shapes.
TEST_F(Layers, OtherOptionsShapeTheFieldsAlike)
{
    put_layer("towns", town_table(), town_shapes(5));
    fixture::write_file(dir / "stats.dbf", stat_table().bytes());
    for (std::vector<std::string> options : std::vector<std::vector<std::string>>{
             {"--verbatim"}, {"--ignore-case", "--numeric-keys"}, {"--fields=VAL,ID", "--unique-names"},
             {"--prefix=S_", "--all-matches"}}) {
        std::vector<std::string> a = options, b = options;
        for (const char *x : {"ID", "ID", "towns", "stats", "plain"})
            a.push_back(x);
        b.push_back("--with-shapes");
        for (const char *x : {"ID", "ID", "towns", "stats", "out"})
            b.push_back(x);
        ASSERT_EQ(run(a).status, 0);
        Result r = run(b);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixture::read_file(dir / "out.dbf"), fixture::read_file(dir / "plain.dbf")) << options[0];
        EXPECT_TRUE(layer("out").ok) << options[0];
    }
}

// The refusals come before anything is created or touched.
TEST_F(Layers, RefusalsTouchNothing)
{
    shpfix::Layer shapes = town_shapes(1);
    put_layer("towns", town_table(), shapes);
    fixture::write_file(dir / "stats.dbf", stat_table().bytes());
    fixture::write_file(dir / "bare.dbf", town_table().bytes());
    fixture::write_file(dir / "junk.dbf", town_table().bytes());
    fixture::write_file(dir / "junk.shp", std::string(300, 'x'));
    fixture::write_file(dir / "junk.shx", std::string(300, 'x'));
    shpfix::Layer fewer = shapes;
    fewer.shapes.pop_back();
    put_layer("fewer", town_table(), fewer);
    fixture::write_file(dir / "noshx.dbf", town_table().bytes());
    fixture::write_file(dir / "noshx.shp", shapes.shp());
    ASSERT_TRUE(fixture::link_file(dir / "towns.shp", dir / "linked.shp", false));
    fixture::write_file(dir / "keep.dbf", "keep");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--with-shapes", "ID", "ID", "bare", "stats", "o"}, "Cannot open main shapes: bare\n"},
        {{"--with-shapes", "ID", "ID", "junk", "stats", "o"}, "Cannot open main shapes: junk\n"},
        {{"--with-shapes", "ID", "ID", "noshx", "stats", "o"}, "Cannot open main shapes: noshx\n"},
        {{"--with-shapes", "ID", "ID", "fewer", "stats", "o"}, "Main shapes do not match main table: fewer\n"},
        {{"--with-shapes", "ID", "ID", "towns", "stats", "linked"}, "Output table would replace an input table: linked\n"},
        {{"--with-shapes", "ID", "ID", "towns", "stats", "towns.shp"}, "Output table would replace an input table: towns.shp\n"},
        {{"--unmatched=towns", "ID", "ID", "towns", "stats", "o"}, "Output table would replace an input table: towns\n"},
        {{"--unmatched=stats.DBF", "ID", "ID", "towns", "stats", "o"}, "Output table would replace an input table: stats.DBF\n"},
        {{"--with-shapes", "--unmatched=linked", "ID", "ID", "towns", "stats", "o"},
         "Output table would replace an input table: linked\n"},
        {{"--unmatched=keep", "ID", "ID", "towns", "stats", "keep.dbf"}, "Unmatched table would replace the output table: keep\n"},
        {{"--unmatched=KEEP", "ID", "ID", "towns", "stats", "keep"}, "Unmatched table would replace the output table: KEEP\n"},
        {{"--unmatched=", "ID", "ID", "towns", "stats", "o"},
         "Bad value for --unmatched: \nUsage: tabweld main_key data_key main_table data_table output_table\n"},
    };
    std::set<std::string> before = files();
    std::string towns_shp = fixture::read_file(dir / "towns.shp");
    for (const Case &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files(), before) << c.err;
        EXPECT_EQ(fixture::read_file(dir / "keep.dbf"), "keep");
        EXPECT_EQ(fixture::read_file(dir / "towns.shp"), towns_shp);
    }
}

// Stale companions of the output's name go: spatial indexes always, a .prj
// when the main layer has none; and without --with-shapes no shape file is
// written or touched.
TEST_F(Layers, StaleCompanionsAreRemoved)
{
    shpfix::Layer shapes = town_shapes(1);
    shapes.prj.clear();
    put_layer("towns", town_table(), shapes);
    fixture::write_file(dir / "stats.dbf", stat_table().bytes());
    for (const char *ext : {".prj", ".qix", ".sbn", ".sbx", ".shp"})
        fixture::write_file(dir / (std::string("out") + ext), "stale");
    ASSERT_EQ(run({"ID", "ID", "towns", "stats", "out"}).status, 0);
    EXPECT_EQ(fixture::read_file(dir / "out.qix"), "stale");
    EXPECT_EQ(fixture::read_file(dir / "out.shp"), "stale");
    ASSERT_EQ(run({"--with-shapes", "ID", "ID", "towns", "stats", "out"}).status, 0);
    for (const char *ext : {".prj", ".qix", ".sbn", ".sbx"})
        EXPECT_FALSE(fixture::exists(dir / (std::string("out") + ext))) << ext;
    EXPECT_EQ(fixture::read_file(dir / "out.shp"), shapes.shp());
}

// Checks that the layer NAME's three files agree: the .dbf header counts
// the records it holds, the .shx as many entries, the .shp those shapes,
// each header's length its file's size; and that they are the first of the
// whole join's. Returns the records kept.
size_t expect_agreeing(const fixture::TempDir &dir, const std::string &name, const Parsed &all_dbf,
                       const shpfix::Parsed &all_shapes, const std::string &what)
{
    std::string bytes = fixture::read_file(dir / (name + ".dbf"));
    Parsed p = fixture::parse(bytes);
    size_t n = bytes.size() == 1 ? 0 : p.records.size();
    EXPECT_TRUE(bytes.size() == 1 || (p.ok && p.file_size == p.header_length + (size_t)p.record_count * p.record_length + 1))
        << what;
    shpfix::Parsed l =
        shpfix::parse(fixture::read_file(dir / (name + ".shp")), fixture::read_file(dir / (name + ".shx")));
    EXPECT_TRUE(l.ok) << what << ": " << l.why;
    EXPECT_EQ(l.shapes.size(), n) << what;
    for (size_t i = 0; i < n && i < l.shapes.size(); i++) {
        EXPECT_EQ(p.records[i], all_dbf.records[i]) << what << i;
        EXPECT_EQ(l.shapes[i], all_shapes.shapes[i]) << what << i;
    }
    return n;
}

// A large point layer: n towns, every third with a match.
void put_large(const fixture::TempDir &dir, long n, size_t shape_bytes, unsigned pad = 40)
{
    Table main, data;
    main.fields = {{"ID", 'C', 8, 0}, {"PAD", 'C', pad, 0}};
    data.fields = {{"ID", 'C', 8, 0}, {"VAL", 'C', 8, 0}};
    shpfix::Layer l;
    l.type = 8;
    for (long i = 0; i < n; i++) {
        main.row({std::to_string(i), "x"});
        if (i % 3 == 0)
            data.row({std::to_string(i), std::to_string(i * 7)});
        shpfix::Points pts;
        for (size_t k = 0; k < shape_bytes / 16; k++)
            pts.push_back({(double)i, (double)k});
        l.shapes.push_back(shpfix::multipoint(pts));
    }
    fixture::write_file(dir / "big.dbf", main.bytes());
    fixture::write_file(dir / "big.shp", l.shp());
    fixture::write_file(dir / "big.shx", l.shx());
    fixture::write_file(dir / "bigdata.dbf", data.bytes());
}

// A main table shorter than its header says, and a data table likewise: the
// records before the one missing, or none (a data record missing may have
// spoilt any), and layers that agree.
TEST_F(Layers, UnreadableRecordsLeaveLayersThatAgree)
{
    const long n = 3000;
    put_large(dir, n, 16);
    fixture::write_file(dir / "bigdata_whole.dbf", fixture::read_file(dir / "bigdata.dbf"));
    ASSERT_EQ(run({"--with-shapes", "--matched-only", "ID", "ID", "big", "bigdata", "matched"}).status, 0);
    ASSERT_EQ(run({"--with-shapes", "ID", "ID", "big", "bigdata", "all"}).status, 0);
    Parsed all_dbf = fixture::parse(fixture::read_file(dir / "all.dbf"));
    Parsed matched_dbf = fixture::parse(fixture::read_file(dir / "matched.dbf"));
    shpfix::Parsed all_shapes = layer("all"), matched_shapes = layer("matched");
    std::string main = fixture::read_file(dir / "big.dbf");
    Parsed m = fixture::parse(main);
    fixture::write_file(dir / "big.dbf", main.substr(0, m.header_length + 1000 * m.record_length + 7));
    for (const char *option : {"--with-shapes", "--matched-only"}) {
        std::vector<std::string> args = {"--with-shapes", option, "ID", "ID", "big", "bigdata", "o"};
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Cannot read main table: big\n");
        bool every = std::string(option) == "--with-shapes";
        size_t kept = expect_agreeing(dir, "o", every ? all_dbf : matched_dbf, every ? all_shapes : matched_shapes, option);
        EXPECT_EQ(kept, every ? 1000u : 334u) << option;
    }
    fixture::write_file(dir / "big.dbf", main);
    std::string data = fixture::read_file(dir / "bigdata_whole.dbf");
    fixture::write_file(dir / "bigdata.dbf", data.substr(0, data.size() / 2));
    Result r = run({"--with-shapes", "--unmatched=lost", "ID", "ID", "big", "bigdata", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Cannot read data table: bigdata\n");
    EXPECT_EQ(expect_agreeing(dir, "o", all_dbf, all_shapes, "emptied"), 0u);
    EXPECT_EQ(fixture::read_file(dir / "o.dbf"), std::string(1, '\0'));
    EXPECT_EQ(fixture::read_file(dir / "o.shp").size(), 100u);
}

// A main layer whose index is damaged (the third entry claims a shape of
// 4 GB) is copied as it is when the join would write every record; cut
// short by an unreadable main record, the copy keeps the records before the
// damaged entry, in all three files, and never grows beyond the main's.
TEST_F(Layers, ADamagedCopyCutShortKeepsWhatLiesWithinIt)
{
    shpfix::Layer shapes = town_shapes(1);
    std::string shx = shapes.shx();
    shx.replace(100 + 8 * 2 + 4, 4, shpfix::be32(0x7fffffff));
    put_layer("towns", town_table(), shapes);
    fixture::write_file(dir / "towns.shx", shx);
    fixture::write_file(dir / "stats.dbf", stat_table().bytes());
    std::string main = fixture::read_file(dir / "towns.dbf");
    Parsed m = fixture::parse(main);
    fixture::write_file(dir / "towns.dbf", main.substr(0, m.header_length + 4 * m.record_length + 2));
    Result r = run({"--with-shapes", "ID", "ID", "towns", "stats", "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Cannot read main table: towns\n");
    Parsed out = fixture::parse(fixture::read_file(dir / "o.dbf"));
    EXPECT_EQ(out.record_count, 2u);
    shpfix::Parsed l = layer("o");
    EXPECT_TRUE(l.ok) << l.why;
    EXPECT_EQ(l.shapes.size(), 2u);
    EXPECT_LE(fixture::read_file(dir / "o.shp").size(), shapes.shp().size());
}

#if !TESTS_ON_WINDOWS
// A disk that fills up, the .dbf first or the shapes first: status 1, the
// message of the file that failed, and three files that agree.
TEST_F(Layers, AFullDiskLeavesLayersThatAgree)
{
    const long n = 3000;
    struct Case {
        size_t shape_bytes;
        unsigned pad;
        const char *fills;  // the file that fills the disk, cut to 60 %
        std::string err;
    };
    // Shapes of 64 bytes against records of 217: the .dbf fills first; of
    // 688 bytes against 57, the .shp.
    for (const Case &c : std::vector<Case>{{16, 200, "whole.dbf", "Cannot write output table: o\n"},
                                           {640, 40, "whole.shp", "Cannot write output shapes: o\n"}}) {
        put_large(dir, n, c.shape_bytes, c.pad);
        ASSERT_EQ(run({"--with-shapes", "ID", "ID", "big", "bigdata", "all"}).status, 0);
        Parsed all_dbf = fixture::parse(fixture::read_file(dir / "all.dbf"));
        shpfix::Parsed all_shapes = layer("all");
        ASSERT_TRUE(all_shapes.ok);
        for (std::vector<std::string> options : std::vector<std::vector<std::string>>{{}, {"--matched-only"}}) {
            std::vector<std::string> args = options, whole = options;
            for (const char *a : {"--with-shapes", "ID", "ID", "big", "bigdata", "o"})
                args.push_back(a);
            for (const char *a : {"--with-shapes", "ID", "ID", "big", "bigdata", "whole"})
                whole.push_back(a);
            ASSERT_EQ(run(whole).status, 0);
            Parsed w = fixture::parse(fixture::read_file(dir / "whole.dbf"));
            shpfix::Parsed wl = layer("whole");
            Result r = run(args, (long)fixture::read_file(dir / c.fills).size() * 6 / 10);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            size_t kept = expect_agreeing(dir, "o", w, wl, c.err);
            // A layer of every record is a copy of the main's shapes, made
            // before the join: a .shp that does not fit fails at once.
            if (!options.empty() || c.fills == std::string("whole.dbf")) {
                EXPECT_GT(kept, 0u) << c.err;
            }
            EXPECT_LT(kept, w.records.size());
        }
    }
}
#else
UNIX_ONLY_TEST(Layers, AFullDiskLeavesLayersThatAgree, "file size limits")
#endif

#if !TESTS_ON_WINDOWS

// A stop (the end of standard input, here) during the join: status 130 and
// an output layer and an unmatched layer whose files agree.
TEST_F(Layers, AStopLeavesLayersThatAgree)
{
    const long n = 200000;
    put_large(dir, n, 16);
    ASSERT_EQ(run({"--with-shapes", "--unmatched=alllost", "ID", "ID", "big", "bigdata", "all"}).status, 0);
    Parsed all_dbf = fixture::parse(fixture::read_file(dir / "all.dbf"));
    Parsed lost_dbf = fixture::parse(fixture::read_file(dir / "alllost.dbf"));
    shpfix::Parsed all_shapes = layer("all"), lost_shapes = layer("alllost");
    // The input is looked at by the clock, and this side reads the progress
    // lines when the system lets it: a run may finish before its input is
    // closed, or before the stop is seen. Every run must leave layers that
    // agree, whatever its end; the rounds go on until one stopped mid-join.
    int mid = 0;
    for (int round = 0; round < 5 && mid == 0; round++) {
        for (int at : {0, 30, 55, 80}) {
            Result r = fixture::run_with_input(TABWELD_BINARY, dir.path,
                                 {"--progress", "--with-shapes", "--unmatched=lost", "--stop-on-eof", "ID", "ID",
                                  "big", "bigdata", "o"},
                                 at);
            EXPECT_TRUE(r.status == 130 || r.status == 0) << at << ": " << r.status << r.err;
            size_t kept = expect_agreeing(dir, "o", all_dbf, all_shapes, "output");
            size_t lost = expect_agreeing(dir, "lost", lost_dbf, lost_shapes, "unmatched");
            EXPECT_LE(lost, kept);
            if (r.status == 0) {
                EXPECT_EQ(kept, (size_t)all_dbf.record_count) << at;
            }
            mid += r.status == 130 && kept > 0 && kept < (size_t)n;
        }
    }
    EXPECT_GT(mid, 0);
}
#else
UNIX_ONLY_TEST(Layers, AStopLeavesLayersThatAgree, "the pipes of this test are made with fork")
#endif

}  // namespace
