/*
 * fieldvalue.h - what the bytes of a field mean, and how a value is put into
 * an output field.
 *
 * Every function works on stored bytes alone: a source field is `width` bytes
 * of a record, an output field is `width` bytes of the output record. None
 * prints. Numbers are read as strtod reads them and written as printf writes
 * them, in the "C" locale, which the tool never changes. The puts of numbers
 * take heap memory (heap.h) only for a source field wider than 255 bytes, to
 * copy its stored text, and fail only when that memory cannot be had. A join
 * carries no numeric field that wide: an output N field holds at most 255.
 */
#ifndef FIELDVALUE_H
#define FIELDVALUE_H

#include <stddef.h>

/* The key text of a field: its bytes up to the first zero byte, without
 * leading and trailing blanks. Returns the text's length and stores where it
 * starts in *start. */
size_t field_text(const char *src, int width, const char **start);

/* Text: the key text of the source, left-aligned and padded with blanks; a
 * text longer than the output field keeps its first bytes. */
void field_put_text(char *dst, int width, const char *src, int src_width);

/* Integer: the source's stored text read as strtod reads it, truncated toward
 * zero. Within the signed 32-bit range the value as %d prints it; beyond it a
 * plain decimal integer keeps its own digits and any other number its value's
 * digits. Right-aligned; a longer text keeps its first `width` characters.
 * Infinity and not-a-number give the numeric NULL marker. Returns 1, or 0
 * when memory ran out; dst is then as it was. */
int field_put_integer(char *dst, int width, const char *src, int src_width);

/* Double: the source's stored text read as strtod reads it and printed with
 * `decimals` digits after the point, as %.*f rounds; right-aligned, a longer
 * text keeps its first `width` characters. Returns 1, or 0 when memory ran
 * out; dst is then as it was. */
int field_put_double(char *dst, int width, int decimals, const char *src, int src_width);

/* NULL: the marker of the output field's type letter in every byte: '*' for
 * N and F, '?' for L, '0' for D (the NULL date), zero bytes for C and
 * anything else. */
void field_put_null(char *dst, int width, char type);

/* How key texts compare: bytes as stored (0), or any of these. */
enum {
    KEY_IGNORE_CASE = 1, /* ASCII letters in either case */
    KEY_NUMERIC = 2      /* decimal numbers by their value */
};

/* A key text of len bytes in the form under which it is compared: with
 * KEY_NUMERIC, a text that reads as a decimal number (an optional sign,
 * digits with at most one point, at least one digit) becomes its canonical
 * text (no "+", no leading zeros but one before the point, no trailing
 * fractional zeros or point, "-" only before a value other than zero), so
 * that equal values give equal texts; with KEY_IGNORE_CASE, a to z become
 * A to Z. Other texts are left as they are. Writes at most len + 1 bytes to
 * out (no terminating zero) and returns their length. */
size_t field_key_form(const char *text, size_t len, int rule, char *out);

#endif
