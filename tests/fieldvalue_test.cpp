// Field values: what a reader of the output finds for each stored text.
#include "fieldvalue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum Kind { Text, Integer, Double, Null };

struct Case {
    Kind kind;
    std::string stored;  // source field bytes (its width is their length)
    int width;           // output width
    int decimals;
    char type;           // output type letter, for NULL
    std::string expected;
};

std::string put(const Case &c)
{
    std::string out(c.width, '#');
    switch (c.kind) {
    case Text:
        field_put_text(&out[0], c.width, c.stored.data(), (int)c.stored.size());
        break;
    case Integer:
        field_put_integer(&out[0], c.width, c.stored.data(), (int)c.stored.size());
        break;
    case Double:
        field_put_double(&out[0], c.width, c.decimals, c.stored.data(), (int)c.stored.size());
        break;
    case Null:
        field_put_null(&out[0], c.width, c.type);
        break;
    }
    return out;
}

const std::string Z(1, '\0');

TEST(FieldValue, CopyRuleByClass)
{
    const Case cases[] = {
        // Text: trimmed, left-aligned, nothing from a zero byte on.
        {Text, "  ab", 4, 0, 'C', "ab  "},
        {Text, "    ", 4, 0, 'C', "    "},
        {Text, Z + Z + Z, 3, 0, 'C', "   "},
        {Text, "AB" + Z + "C", 4, 0, 'C', "AB  "},
        {Text, "\tx\t", 3, 0, 'C', "\tx\t"},
        {Text, "Zürich", 7, 0, 'C', "Zürich"},
        // Integer: atof, truncated toward zero, right-aligned, cut to width.
        {Integer, "12.7", 4, 0, 'N', "  12"},
        {Integer, "-12.7", 5, 0, 'N', "  -12"},
        {Integer, "    ", 4, 0, 'N', "   0"},
        {Integer, "****", 4, 0, 'N', "   0"},
        {Integer, "abc1", 4, 0, 'N', "   0"},
        {Integer, "20240131", 8, 0, 'N', "20240131"},
        {Integer, "        ", 8, 0, 'N', "       0"},
        {Integer, "1e5", 3, 0, 'N', "100"},
        {Integer, "-0.5", 3, 0, 'N', "  0"},
        {Integer, " 0x1A", 5, 0, 'N', "   26"},
        {Integer, "2147483647", 10, 0, 'N', "2147483647"},
        {Integer, "-2147483648", 11, 0, 'N', "-2147483648"},
        {Integer, "12" + Z + "34", 4, 0, 'N', "  12"},
        // Stored as the copy writes it: kept as it stands; near misses are
        // converted.
        {Integer, "  -5", 4, 0, 'N', "  -5"},
        {Integer, " -0", 3, 0, 'N', "  0"},
        {Integer, "  007", 5, 0, 'N', "    7"},
        {Integer, "7  ", 3, 0, 'N', "  7"},
        // Integer beyond 32 bits: a plain integer keeps its digits...
        {Integer, "12345678901", 11, 0, 'N', "12345678901"},
        {Integer, " -1234567890123456789", 21, 0, 'N', " -1234567890123456789"},
        {Integer, "99999999999999999999", 20, 0, 'N', "99999999999999999999"},
        {Integer, "  +002147483648", 15, 0, 'N', "     2147483648"},
        {Integer, "2147483648", 10, 0, 'N', "2147483648"},
        // ... any other number its value truncated; inf and nan are NULL.
        {Integer, "1e10", 11, 0, 'N', "10000000000"},
        {Integer, "-3000000000.9", 13, 0, 'N', "  -3000000000"},
        {Integer, "inf", 4, 0, 'N', "****"},
        {Integer, "-nan", 4, 0, 'N', "****"},
        // Double: printf's %.*f, right-aligned, cut to width.
        {Double, "  3.1416", 8, 2, 'N', "    3.14"},
        {Double, "        ", 8, 2, 'N', "    0.00"},
        {Double, "12345", 5, 2, 'N', "12345"},
        {Double, "0.125", 6, 2, 'N', "  0.12"},
        {Double, "0.375", 6, 2, 'N', "  0.38"},
        {Double, "-0", 6, 1, 'N', "  -0.0"},
        {Double, "2.5e-3", 7, 4, 'N', " 0.0025"},
        {Double, " -0.00", 6, 2, 'N', " -0.00"},
        {Double, "  1.5", 5, 2, 'N', " 1.50"},
        {Double, "  00.50", 7, 2, 'N', "   0.50"},
        {Double, "1234567890123.45", 16, 2, 'N', "1234567890123.45"},
        // Texts that convert nothing are zero, never a negative zero; a
        // partly converted one keeps what it converted.
        {Double, "-       ", 8, 2, 'N', "    0.00"},
        {Double, "+", 4, 1, 'N', " 0.0"},
        {Double, "-.", 5, 2, 'N', " 0.00"},
        {Double, "-abc", 6, 2, 'N', "  0.00"},
        {Double, "- 5", 6, 2, 'N', "  0.00"},
        {Double, "-.e5", 6, 2, 'N', "  0.00"},
        {Double, "-0x", 6, 2, 'N', " -0.00"},
        {Double, "-1e", 6, 2, 'N', " -1.00"},
        {Double, "-.5x", 6, 2, 'N', " -0.50"},
        {Integer, "-", 3, 0, 'N', "  0"},
        {Integer, "-x", 3, 0, 'N', "  0"},
        {Double, "0.12345678901234567", 19, 17, 'N', "0.12345678901234566"},
        // NULL markers by output type.
        {Null, "", 3, 0, 'N', "***"},
        {Null, "", 2, 0, 'L', "??"},
        {Null, "", 3, 0, 'C', Z + Z + Z},
    };
    for (const Case &c : cases)
        EXPECT_EQ(put(c), c.expected) << "stored '" << c.stored << "' width " << c.width;
}

// A numeric field of the largest width takes the value right up to its last byte.
TEST(FieldValue, WidestNumericFieldIsFilledToItsEdge)
{
    std::string out(255, '#');
    field_put_double(&out[0], 255, 2, "1.5", 3);
    EXPECT_EQ(out, std::string(251, ' ') + "1.50");
    field_put_integer(&out[0], 255, "-7", 2);
    EXPECT_EQ(out, std::string(253, ' ') + "-7");
}

// The longest printf output (the largest double with 255 decimals) is cut, not overrun.
TEST(FieldValue, HugeNumbersAreCutToTheField)
{
    std::string out(255, '#');
    field_put_double(&out[0], 255, 255, "1e308", 5);
    EXPECT_EQ(out.substr(0, 3), "100");
    EXPECT_EQ(out.size(), 255u);
    std::string wide(300, '9');
    field_put_integer(&out[0], 20, wide.data(), (int)wide.size());
    EXPECT_EQ(out.substr(0, 20), std::string(20, '9'));
}

// The text of a key field; the length is taken before the start is read
// (the order of a call's arguments is unspecified).
static std::string key_text(const char *field, int width)
{
    const char *start;
    size_t len = field_text(field, width, &start);
    return std::string(start, len);
}

TEST(FieldValue, KeyText)
{
    const char *start;
    EXPECT_EQ(field_text("  X", 3, &start), 1u);
    EXPECT_EQ(*start, 'X');
    EXPECT_EQ(field_text("   ", 3, &start), 0u);
    std::string s = "AB" + Z + "C ";
    EXPECT_EQ(key_text(s.data(), 4), "AB");
    EXPECT_EQ(field_text(Z.data(), 1, &start), 0u);
    EXPECT_EQ(key_text("  12.0", 6), "12.0");
}

}  // namespace
