/*
 * codepage_tables.h - the layout of the generated code page tables
 * (codepage_tables.cpp, written by scripts/codepages.py).
 */
#ifndef TABWELD_CODEPAGE_TABLES_H
#define TABWELD_CODEPAGE_TABLES_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
    unsigned number;         /* the Windows code page number */
    const uint16_t *table;   /* the characters of bytes 0x80 to 0xFF, UTF-16 units */
} CodePageTable;

extern const CodePageTable codepage_tables[];
extern const size_t codepage_table_count;

#endif
