/*
 * codepage.cpp - single-byte code pages decoded by table.
 *
 * Bytes below 0x80 are ASCII in every page carried; each table
 * (codepage_tables.cpp) gives every byte above one character of the Basic
 * Multilingual Plane, so decoding never fails, never holds a byte
 * back and writes at most three bytes of UTF-8 per byte read.
 */
#include "codepage.h"

#include "codepage_tables.h"

static const CodePageTable *find(unsigned cp)
{
    for (size_t i = 0; i < codepage_table_count; i++)
        if (codepage_tables[i].number == cp)
            return &codepage_tables[i];
    return NULL;
}

long codepage_decode(unsigned cp, const char *in, size_t n, char *out)
{
    const CodePageTable *page = find(cp);
    if (page == NULL)
        return -1;
    char *o = out;
    for (size_t i = 0; i < n; i++) {
        unsigned b = (unsigned char)in[i];
        unsigned c = b < 0x80 ? b : page->table[b - 0x80];
        if (c < 0x80) {
            *o++ = (char)c;
        } else if (c < 0x800) {
            *o++ = (char)(0xc0 | c >> 6);
            *o++ = (char)(0x80 | (c & 0x3f));
        } else {
            *o++ = (char)(0xe0 | c >> 12);
            *o++ = (char)(0x80 | (c >> 6 & 0x3f));
            *o++ = (char)(0x80 | (c & 0x3f));
        }
    }
    return (long)(o - out);
}
