/*
 * codepage.h - text in a table's code page as UTF-8, by tables the project
 * carries, so that every build of the tool decodes a text alike.
 */
#ifndef TABWELD_CODEPAGE_H
#define TABWELD_CODEPAGE_H

#include <stddef.h>

/* Whether cp (a Windows code page number: 1252, 437, 28591 for ISO-8859-1,
 * 10000 for Mac Roman) is a single-byte code page carried here, all of them
 * ASCII below 0x80. Multi-byte code pages (932, 936, 949, 950) and EBCDIC
 * ones are not. */
int codepage_known(unsigned cp);

/* n bytes of text in code page cp into UTF-8 at out, which holds at least
 * 3 * n bytes. Every byte gives one character; a byte the code page leaves
 * undefined gives the character of its own number (0x81 in CP1252 is
 * U+0081). Returns the length written, or -1 when cp is not known here. */
long codepage_decode(unsigned cp, const char *in, size_t n, char *out);

#endif
