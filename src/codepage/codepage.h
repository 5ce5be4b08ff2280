/*
 * codepage.h - text in a table's code page as UTF-8, by tables the project
 * carries, so that every build of the tool decodes a text alike.
 */
#ifndef TABWELD_CODEPAGE_H
#define TABWELD_CODEPAGE_H

#include <stddef.h>

/* n bytes of text in code page cp (a Windows code page number: 1252, 437,
 * 28591 for ISO-8859-1, 10000 for Mac Roman) into UTF-8 at out, which holds
 * at least 3 * n bytes. Every byte gives one character; a byte the code page
 * leaves undefined gives the character of its own number (0x81 in CP1252 is
 * U+0081). Returns the length written, or -1 when cp is not carried here:
 * only single-byte pages that are ASCII below 0x80 are, no multi-byte page
 * (932, 936, 949, 950) and no EBCDIC one. */
long codepage_decode(unsigned cp, const char *in, size_t n, char *out);

#endif
