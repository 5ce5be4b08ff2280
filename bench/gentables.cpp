/*
 * gentables.cpp - writes a pair of realistic tables to join: a main table and
 * a data table, as DBF bytes written directly (no library, for speed).
 *
 *   gentables MAIN.dbf DATA.dbf MAIN_RECORDS DATA_RECORDS SEED HIT_RATE ORDER
 *
 * Main table, 10 fields: a C(12) key, three text fields (20 to 60 wide),
 * two integers, two decimals, a date and a logical. Data table, 8 fields:
 * a C(12) key, two text fields, a decimal, an integer, a decimal, a date and
 * a logical. Every data record has a distinct 12-character key. A main
 * record's key is, with probability HIT_RATE, the key of a data record
 * (each data key used in turn, so hits spread over the whole data table),
 * otherwise a key no data record has. ORDER "shuffled" puts both tables'
 * keys in random order; "sorted" keeps them in data record order.
 * The same arguments always give the same bytes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tablegen.h"


static const Field main_fields[] = {
    {"PLACE_ID", 'C', 12, 0}, {"NAME", 'C', 40, 0},   {"ADDRESS", 'C', 60, 0},
    {"CITY", 'C', 20, 0},     {"POP", 'N', 10, 0},    {"HOUSES", 'N', 6, 0},
    {"AREA", 'N', 14, 4},     {"DENSITY", 'N', 12, 2}, {"UPDATED", 'D', 8, 0},
    {"ACTIVE", 'L', 1, 0},
};

static const Field data_fields[] = {
    {"ID", 'C', 12, 0},    {"LABEL", 'C', 30, 0}, {"CATEGORY", 'C', 20, 0},
    {"VALUE", 'N', 12, 3}, {"RANK", 'N', 8, 0},   {"SCORE", 'N', 10, 2},
    {"OBSERVED", 'D', 8, 0}, {"FLAG", 'L', 1, 0},
};

static double unit(void) { return (double)(next_random() >> 11) / 9007199254740992.0; }

static const char *words[] = {"north", "river", "old",   "mill",  "green", "street", "lane",
                              "hill",  "park",  "upper", "lower", "bridge", "farm",  "court",
                              "saint", "cross", "west",  "east",  "market", "road",  "view"};

/* Random words separated by blanks, at most width characters, at least
 * about half of it. */
static void put_words(char *dst, int width)
{
    int target = width / 2 + (int)below((uint32_t)(width / 2 + 1));
    int n = 0;
    while (n < target) {
        const char *w = words[below(sizeof words / sizeof words[0])];
        int len = (int)strlen(w);
        if (n > 0) {
            if (n + 1 + len > width)
                break;
            dst[n++] = ' ';
        }
        if (n + len > width)
            len = width - n;
        memcpy(dst + n, w, (size_t)len);
        n += len;
    }
}

/* A number right-aligned in its field, as a DBF writer stores it. */
static void put_number(char *dst, int width, int decimals, double v)
{
    char text[64];
    int len = snprintf(text, sizeof text, "%*.*f", width, decimals, v);
    if (len > width)
        memcpy(dst, text, (size_t)width);
    else
        memcpy(dst, text, (size_t)len);
}

static void put_date(char *dst)
{
    char text[16];
    snprintf(text, sizeof text, "%04u%02u%02u", 1990 + below(35), 1 + below(12), 1 + below(28));
    memcpy(dst, text, 8);
}

static void put_key(char *dst, char prefix, uint32_t n)
{
    char text[16];
    snprintf(text, sizeof text, "%c%011u", prefix, n);
    memcpy(dst, text, 12);
}

struct Writer {
    FILE *fp;
    const Field *fields;
    int count;
    int record_length;
    std::vector<char> record;
};

static int open_table(Writer *w, const char *path, const Field *fields, int count, uint32_t records)
{
    w->fp = fopen(path, "wb");
    if (w->fp == NULL)
        return 0;
    setvbuf(w->fp, NULL, _IOFBF, 1 << 20);
    w->fields = fields;
    w->count = count;
    w->record_length = write_dbf_header(w->fp, fields, count, records, 0x57 /* ANSI code page */);
    w->record.assign((size_t)w->record_length, ' ');
    return 1;
}

/* Fills the record's fields after the key (field 0) with random values. */
static void fill_values(Writer *w)
{
    char *r = w->record.data();
    int offset = 1 + w->fields[0].width;
    memset(r + offset, ' ', (size_t)(w->record_length - offset));
    for (int i = 1; i < w->count; i++) {
        const Field *f = &w->fields[i];
        char *dst = r + offset;
        switch (f->type) {
        case 'C':
            put_words(dst, f->width);
            break;
        case 'N':
            if (f->decimals == 0)
                put_number(dst, f->width, 0, (double)below(f->width >= 10 ? 2000000000u : 99999u));
            else
                put_number(dst, f->width, f->decimals, (unit() - 0.1) * 100000.0);
            break;
        case 'D':
            put_date(dst);
            break;
        case 'L':
            *dst = "TFYN?"[below(5)];
            break;
        }
        offset += f->width;
    }
}

static int write_record(Writer *w) { return fwrite(w->record.data(), 1, w->record.size(), w->fp) == w->record.size(); }

static int close_table(Writer *w)
{
    fputc(0x1a, w->fp);
    return fclose(w->fp) == 0;
}

/* 0..n-1, shuffled when asked. */
static std::vector<uint32_t> order_of(uint32_t n, int shuffled)
{
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = i;
    if (shuffled)
        for (uint32_t i = n; i > 1; i--) {
            uint32_t j = below(i);
            uint32_t t = v[i - 1];
            v[i - 1] = v[j];
            v[j] = t;
        }
    return v;
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s MAIN.dbf DATA.dbf MAIN_RECORDS DATA_RECORDS SEED HIT_RATE sorted|shuffled\n",
                argv[0]);
        return 2;
    }
    uint32_t main_n = (uint32_t)strtoul(argv[3], NULL, 10);
    uint32_t data_n = (uint32_t)strtoul(argv[4], NULL, 10);
    rng_state = strtoull(argv[5], NULL, 10) * 0x9E3779B97F4A7C15ULL + 1;
    double hit_rate = atof(argv[6]);
    int shuffled = strcmp(argv[7], "shuffled") == 0;
    if (!shuffled && strcmp(argv[7], "sorted") != 0) {
        fprintf(stderr, "%s: key order must be sorted or shuffled\n", argv[0]);
        return 2;
    }

    Writer data, main;
    if (!open_table(&data, argv[2], data_fields, 8, data_n)) {
        perror(argv[2]);
        return 1;
    }
    std::vector<uint32_t> data_keys = order_of(data_n, shuffled);
    int ok = 1;
    for (uint32_t j = 0; j < data_n; j++) {
        put_key(data.record.data() + 1, 'K', data_keys[j]);
        fill_values(&data);
        ok &= write_record(&data);
    }
    ok &= close_table(&data);

    if (!open_table(&main, argv[1], main_fields, 10, main_n)) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint32_t> hits = order_of(data_n, shuffled);
    uint32_t next_hit = 0;
    for (uint32_t i = 0; i < main_n; i++) {
        if (data_n > 0 && unit() < hit_rate) {
            put_key(main.record.data() + 1, 'K', hits[next_hit]);
            next_hit = next_hit + 1 == data_n ? 0 : next_hit + 1;
        } else {
            put_key(main.record.data() + 1, 'X', i);
        }
        fill_values(&main);
        ok &= write_record(&main);
    }
    ok &= close_table(&main);
    if (!ok) {
        fprintf(stderr, "%s: write failed\n", argv[0]);
        return 1;
    }
    return 0;
}
