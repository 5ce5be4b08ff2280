// Differential test: tabweld's output against the join made of the DBF
// library's own per-field calls (tests/reference/straightforward_join.h, bridged over
// the installed release's known departures), byte for byte, on randomized
// tables. Whatever shortcuts the tool takes in reading, formatting and
// writing, its bytes must be the ones those calls produce.
//
// The tables mix every field class (C and other text letters, N and F with
// and without decimals, D, L), widths 1 to 255 and a few wider character
// fields, decimals 0 to 15, and numeric texts chosen to hit the edges of
// reading and printing: rounding ties, negative zero, exponents, values cut
// to their width, values beyond the 32-bit range, infinities, hexadecimal,
// blanks and bytes that are no number at all. Keys repeat, differ only by
// blanks, are empty or miss.
#include "dbf_fixture.h"
#include "straightforward_join.h"
#include "tabweld.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using fixture::Field;
using fixture::Table;

// Number texts at the edges of atof and of %d / %.*f.
const char *const special_numbers[] = {
    "0", "-0", "-0.0", "-0.000", "+0", "0.5", "1.5", "2.5", "-2.5", "0.125", "0.375", "2.675",
    "1.005", "1e5", "1E5", "-2.5e-3", "1e-7", "5e-324", "1e308", "1e309", "-1e400", "1e", "1e+",
    "1.e2", ".5", "-.5", "5.", "007.25", "-000.5", "0000", "+7", "12345", "99999.995", "0.0000000000000005", "0.000000000000000000000012", "1.50000000000000000000000", "123.456789012345678",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296", "12345678901",
    "-1234567890123456789", "00000000000000000001", "-00000000000012345678901", "3e10", "-3.7e12",
    "9007199254740993", "1234567890123456789012345", "inf", "-inf", "INFINITY", "nan", "-nan",
    "0x1A", "0x1p3", "-0X10", "abc", "***", "", "  ", "1 2", "12abc", "\t42", "4\t2", "1,5",
};

struct Random {
    std::mt19937 gen;
    explicit Random(unsigned seed) : gen(seed) {}
    int below(int n) { return (int)(gen() % (unsigned)n); }
    bool chance(int percent) { return below(100) < percent; }
};

// A field's bytes: text placed left, right or centered in the width, cut to
// it, sometimes with a zero byte inside.
std::string place(Random &r, std::string text, unsigned width)
{
    if (r.chance(5) && !text.empty())
        text.insert((size_t)r.below((int)text.size() + 1), 1, '\0');
    if (text.size() > width)
        text.resize(width);
    size_t pad = width - text.size();
    size_t left = r.chance(50) ? pad : r.chance(50) ? 0 : (size_t)r.below((int)pad + 1);
    return std::string(left, ' ') + text + std::string(pad - left, ' ');
}

std::string random_number(Random &r)
{
    if (r.chance(45))
        return special_numbers[r.below((int)(sizeof special_numbers / sizeof special_numbers[0]))];
    // Values with some digits after the point, ties at the last of them.
    long long whole = (long long)(r.gen() % 2000000) - 1000000;
    if (r.chance(10))
        whole *= 100000000LL;
    std::string t = std::to_string(whole);
    if (r.chance(70)) {
        t += '.';
        int digits = 1 + r.below(17);
        for (int i = 0; i < digits; i++)
            t += (char)('0' + r.below(10));
        if (r.chance(30))
            t += '5';
    }
    if (r.chance(10))
        t += (r.chance(50) ? "e" : "E") + std::to_string(r.below(40) - 20);
    return t;
}

std::string random_text(Random &r, unsigned width)
{
    std::string t;
    // Mostly short texts; some fill their field, wide ones included.
    int n = r.chance(20) ? (int)width - r.below(3) : r.below((int)(width < 40 ? width : 40) + 1);
    for (int i = 0; i < n; i++) {
        int k = r.below(20);
        t += k == 0 ? ' ' : k == 1 ? (char)(0x80 + r.below(128)) : (char)('a' + r.below(26));
    }
    return t;
}

const char *const key_pool[] = {"A", "B", "ab", "AB", "12", "12.0", "012", "", "key 7", "Z"};

std::string random_key(Random &r, bool data)
{
    // Main keys also miss.
    if (!data && r.chance(25))
        return "miss" + std::to_string(r.below(5));
    return key_pool[r.below((int)(sizeof key_pool / sizeof key_pool[0]))];
}

Field random_field(Random &r, int index)
{
    Field f;
    f.name = "F" + std::to_string(index) + (char)('A' + r.below(26));
    switch (r.below(9)) {
    case 0:
    case 1: // character, sometimes wider than 255 (16-bit width)
        f.type = r.chance(85) ? 'C' : r.chance(50) ? 'M' : 'X';
        if (r.chance(8)) {
            unsigned w = 256 + (unsigned)r.below(400);
            f.length = w & 0xff;
            f.decimal = w >> 8;
        } else {
            f.length = 1 + (unsigned)r.below(255);
            f.decimal = 0;
        }
        break;
    case 2:
    case 3: // integer class: N or F without decimals
        f.type = r.chance(80) ? 'N' : 'F';
        f.length = r.chance(10) ? 255 : 1 + (unsigned)r.below(r.chance(70) ? 25 : 255);
        f.decimal = 0;
        break;
    case 4:
    case 5:
    case 6: // double class: decimals 1 to 15
        f.type = r.chance(80) ? 'N' : 'F';
        f.length = r.chance(10) ? 255 : 1 + (unsigned)r.below(r.chance(70) ? 30 : 255);
        f.decimal = 1 + (unsigned)r.below(15);
        break;
    case 7:
        f.type = 'D';
        f.length = r.chance(80) ? 8 : 1 + (unsigned)r.below(255);
        f.decimal = 0;
        break;
    default:
        f.type = 'L';
        f.length = 1 + (unsigned)(r.chance(80) ? 0 : r.below(10));
        f.decimal = 0;
        break;
    }
    return f;
}

std::string random_value(Random &r, const Field &f)
{
    unsigned w = fixture::width_of(f);
    switch (f.type) {
    case 'N':
    case 'F':
        return place(r, random_number(r), w);
    case 'D':
        return place(r, r.chance(80) ? std::to_string(19000101 + r.below(1300000)) : random_number(r), w);
    case 'L':
        return place(r, std::string(1, "TFYN? x"[r.below(7)]), w);
    default:
        return place(r, random_text(r, w), w);
    }
}

// A table of random fields with a character or numeric key field at *key.
Table random_table(Random &r, int fields, int records, bool data, int *key)
{
    Table t;
    for (int i = 0; i < fields; i++)
        t.fields.push_back(random_field(r, i));
    *key = r.below(fields);
    Field &k = t.fields[(size_t)*key];
    k.name = data ? "DKEY" : "MKEY";
    k.type = r.chance(80) ? 'C' : 'N';
    k.length = 1 + (unsigned)r.below(12);
    k.decimal = 0;
    for (int n = 0; n < records; n++) {
        std::string rec(1, r.chance(10) ? '*' : ' ');
        for (int i = 0; i < fields; i++) {
            const Field &f = t.fields[(size_t)i];
            rec += i == *key ? place(r, random_key(r, data), fixture::width_of(f)) : random_value(r, f);
        }
        t.records.push_back(rec);
    }
    return t;
}

// The first difference between two outputs, by record and field, for the
// failure message.
std::string first_difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    fixture::Parsed p = fixture::parse(want);
    std::string where = "byte " + std::to_string(i);
    if (p.ok && i >= p.header_length && p.record_length > 0) {
        size_t r = (i - p.header_length) / p.record_length, off = (i - p.header_length) % p.record_length;
        size_t k = 0, start = 1;
        while (k < p.fields.size() && start + fixture::width_of(p.fields[k]) <= off)
            start += fixture::width_of(p.fields[k++]);
        if (r < p.records.size() && k < p.fields.size())
            where += " (record " + std::to_string(r) + ", field " + p.fields[k].name + " " +
                     p.fields[k].type + std::to_string(fixture::width_of(p.fields[k])) + "." +
                     std::to_string(p.fields[k].decimal) + ": tabweld '" +
                     got.substr(p.header_length + r * p.record_length + start, fixture::width_of(p.fields[k])) +
                     "', library '" + p.value(r, k) + "')";
    }
    return where + ", sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

int run_tabweld(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return tabweld_main((int)args.size(), argv.data());
}

TEST(Differential, RandomTablesJoinAsTheLibraryCallsWriteThem)
{
    fixture::TempDir dir;
    for (unsigned seed = 1; seed <= 400; seed++) {
        Random r(seed);
        int mainKey, dataKey;
        int mainRecords = r.chance(3) ? 0 : 1 + r.below(40);
        int dataRecords = r.chance(3) ? 0 : 1 + r.below(40);  // both span batches of 16
        Table main = random_table(r, 1 + r.below(12), mainRecords, false, &mainKey);
        Table data = random_table(r, 1 + r.below(10), dataRecords, true, &dataKey);
        fixture::write_file(dir / "m.dbf", main.bytes());
        fixture::write_file(dir / "d.dbf", data.bytes());

        ASSERT_EQ(run_tabweld({"tabweld", "MKEY", "DKEY", dir / "m", dir / "d", dir / "o"}), 0)
            << "seed " << seed;
        ASSERT_TRUE(straightforward::join((dir / "m.dbf").c_str(), (dir / "d.dbf").c_str(), mainKey,
                                          dataKey, (dir / "r.dbf").c_str(), true))
            << "seed " << seed;
        std::string got = fixture::read_file(dir / "o.dbf"), want = fixture::read_file(dir / "r.dbf");
        ASSERT_EQ(first_difference(got, want), "") << "seed " << seed;
    }
}

}  // namespace
