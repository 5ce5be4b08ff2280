/*
 * tablegen.h - what the programs that generate tables share: the file
 * header and field descriptors of a dBase III table, written byte by byte,
 * and their random numbers.
 */
#ifndef TABWELD_BENCH_TABLEGEN_H
#define TABWELD_BENCH_TABLEGEN_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct Field {
    const char *name;
    char type;
    int width;
    int decimals;
};

/* Writes the header of a table of records records with the count fields,
 * declaring language_driver, up to its terminator. Returns the record
 * length. */
static inline int write_dbf_header(FILE *fp, const Field *fields, int count, uint32_t records,
                                   unsigned char language_driver)
{
    int record_length = 1;
    for (int i = 0; i < count; i++)
        record_length += fields[i].width;
    unsigned char h[32] = {0};
    int header_length = 32 + 32 * count + 1;
    h[0] = 0x03;
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    for (int i = 0; i < 4; i++)
        h[4 + i] = (unsigned char)(records >> (8 * i));
    h[8] = (unsigned char)(header_length & 0xff);
    h[9] = (unsigned char)(header_length >> 8);
    h[10] = (unsigned char)(record_length & 0xff);
    h[11] = (unsigned char)(record_length >> 8);
    h[29] = language_driver;
    fwrite(h, 1, 32, fp);
    for (int i = 0; i < count; i++) {
        unsigned char d[32] = {0};
        strncpy((char *)d, fields[i].name, 10);
        d[11] = (unsigned char)fields[i].type;
        d[16] = (unsigned char)fields[i].width;
        d[17] = (unsigned char)fields[i].decimals;
        fwrite(d, 1, 32, fp);
    }
    fputc('\r', fp);
    return record_length;
}

/* xorshift64*: small, fast, and the same on every machine. */
static uint64_t rng_state; /* seeded by the program */
static inline uint64_t next_random(void)
{
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 2685821657736338717ULL;
}
static inline uint32_t below(uint32_t n) { return (uint32_t)((next_random() >> 32) % n); }

#endif
