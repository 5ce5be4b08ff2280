/*
 * numforms.cpp - writes a pair of tables whose numeric fields hold every
 * stored form a number may take in a real file: plain and odd numbers, lone
 * signs and points, signs before letters, exponents, hexadecimal, infinity,
 * not-a-number, blanks, asterisks, zero bytes, texts wider than the field.
 * Two builds of the tool must join them to the same bytes.
 *
 *   numforms MAIN.dbf DATA.dbf RECORDS SEED
 *
 * Both tables: a C(6) key, then N and F fields of many widths and decimal
 * counts. Every other main record's key is a data record's. The same
 * arguments always give the same bytes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tablegen.h"


static const Field fields[] = {
    {"KEY", 'C', 6, 0},  {"N8_2", 'N', 8, 2},   {"F8_2", 'F', 8, 2},   {"N5_0", 'N', 5, 0},
    {"F10_3", 'F', 10, 3}, {"N12_4", 'N', 12, 4}, {"N3_1", 'N', 3, 1},   {"F20_0", 'F', 20, 0},
    {"N1_0", 'N', 1, 0},  {"N19_5", 'N', 19, 5}, {"F4_3", 'F', 4, 3},   {"N11_0", 'N', 11, 0},
    {"N24_15", 'N', 24, 15},
};
enum { FIELD_COUNT = sizeof fields / sizeof fields[0] };

static const char *forms[] = {
    "-", "+", "-.", "+.", ".", "-abc", "+x", "- 5", "-e5", "e5", "1e", "1e+", "-1e-", "-0", "-0.0",
    "+0", "0", "+12", "0012.50", ".5", "-.5", "5.", "-5.", "1e3", "-1E-2", "2.5e+3", "0x1A", "-0x",
    "0X", "0x", "-0x1p3", "inf", "-inf", "INF", "infinity", "-Infinity", "nan", "-nan", "NAN(123)",
    "nan(", "*", "****", "", "1,5", "12abc", "1e308", "-1e309", "1e-400", "9999999999999999999999",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296", "1.7976931348623157e308",
    "4.9e-324", "0.000000000000000000001", "\t5", "\n-3", "5\t", "12.345678901234567", "0.125",
    "0.375", "-0.005", "99.995", "123456789012345", "-000", "00000.000", "  -  ", "--5", "+-5",
    "1..2", "1.2.3", "1e5e5", ".e", "-.0e0",
};
enum { FORM_COUNT = sizeof forms / sizeof forms[0] };


/* A stored text for a numeric field: one of the forms, or a random number
 * printed with a random number of places; placed right-aligned, left-aligned
 * or anywhere, cut to the width, sometimes with a zero byte after it. */
static void put_form(char *dst, int width)
{
    char text[64];
    if (below(3) == 0) {
        double v = ((double)(int64_t)(next_random() >> 20) / 1e6) * (below(2) ? 1 : -1);
        snprintf(text, sizeof text, "%.*f", (int)below(8), v / (double)(1u << below(20)));
    } else {
        snprintf(text, sizeof text, "%s", forms[below(FORM_COUNT)]);
    }
    int len = (int)strlen(text);
    if (len > width)
        len = width;
    int at = 0;
    switch (below(3)) {
    case 0: at = width - len; break;
    case 1: at = 0; break;
    default: at = (int)below((uint32_t)(width - len + 1)); break;
    }
    memset(dst, ' ', (size_t)width);
    memcpy(dst + at, text, (size_t)len);
    if (at + len < width && below(8) == 0)
        dst[at + len] = '\0';
}

static int write_table(const char *path, uint32_t records, int main)
{
    FILE *fp = fopen(path, "wb");
    if (fp == NULL)
        return 0;
    int record_length = write_dbf_header(fp, fields, FIELD_COUNT, records, 0);
    std::vector<char> record((size_t)record_length, ' ');
    for (uint32_t r = 0; r < records; r++) {
        char key[16];
        snprintf(key, sizeof key, "%c%05u", main && r % 2 ? 'X' : 'K', main ? r / 2 : r);
        memcpy(&record[1], key, 6);
        int offset = 1 + fields[0].width;
        for (int i = 1; i < FIELD_COUNT; i++) {
            put_form(&record[(size_t)offset], fields[i].width);
            offset += fields[i].width;
        }
        fwrite(record.data(), 1, record.size(), fp);
    }
    fputc(0x1a, fp);
    return fclose(fp) == 0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s MAIN.dbf DATA.dbf RECORDS SEED\n", argv[0]);
        return 2;
    }
    uint32_t n = (uint32_t)strtoul(argv[3], NULL, 10);
    rng_state = strtoull(argv[4], NULL, 10) * 0x9E3779B97F4A7C15ULL + 1;
    if (!write_table(argv[2], n, 0) || !write_table(argv[1], n, 1)) {
        perror(argv[0]);
        return 1;
    }
    return 0;
}
