/*
 * fieldvalue.cpp - reading and writing field values as stored bytes.
 *
 * Numbers are parsed from a zero-terminated copy of the stored text (up to
 * its first zero byte) and formatted into a buffer large enough for any
 * double with up to 255 decimals, then placed into the field. A number never
 * spills into the next field: it is cut to the field's width.
 */
#include "fieldvalue.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A double printed with %.255f needs at most 1 + 309 + 1 + 255 characters. */
enum { NUMBER_TEXT_MAX = 1024 };

size_t field_text(const char *src, int width, const char **start)
{
    const char *zero = (const char *)memchr(src, '\0', (size_t)width);
    size_t end = zero != NULL ? (size_t)(zero - src) : (size_t)width;
    size_t begin = 0;
    while (begin < end && src[begin] == ' ')
        begin++;
    while (end > begin && src[end - 1] == ' ')
        end--;
    *start = src + begin;
    return end - begin;
}

/* Places text right-aligned, padded with blanks on the left, or cut to its
 * first `width` characters when it is longer. */
static void put_right(char *dst, int width, const char *text, size_t len)
{
    if (len >= (size_t)width) {
        memcpy(dst, text, (size_t)width);
        return;
    }
    memset(dst, ' ', (size_t)width - len);
    memcpy(dst + (width - len), text, len);
}

/* Reads the stored text of a numeric source field (up to its first zero
 * byte) as atof does, from a zero-terminated copy in text. Numeric sources
 * are at most 255 bytes wide; a wider text is copied to *heap instead, which
 * the caller frees, and read as empty if even that cannot be had. */
static double read_number(const char *src, int width, char *text, size_t text_size, char **heap)
{
    const char *zero = (const char *)memchr(src, '\0', (size_t)width);
    size_t len = zero != NULL ? (size_t)(zero - src) : (size_t)width;
    char *buf = text;
    *heap = NULL;
    if (len + 1 > text_size) {
        *heap = (char *)malloc(len + 1);
        if (*heap == NULL)
            len = 0;
        else
            buf = *heap;
    }
    memcpy(buf, src, len);
    buf[len] = '\0';
    return atof(buf);
}

/* A plain decimal integer: white space as atof skips it, an optional sign,
 * digits, then nothing but blanks. Writes sign and digits without leading
 * zeros to out and returns their length, or 0 when the text is not one. */
static size_t plain_integer(const char *text, char *out)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    const char *digits_end = p;
    if (digits_end == digits)
        return 0;
    while (*p == ' ')
        p++;
    if (*p != '\0')
        return 0;
    while (digits < digits_end - 1 && *digits == '0')
        digits++;
    size_t n = 0;
    if (negative && !(digits_end - digits == 1 && *digits == '0'))
        out[n++] = '-';
    memcpy(out + n, digits, (size_t)(digits_end - digits));
    return n + (size_t)(digits_end - digits);
}

void field_put_text(char *dst, int width, const char *src, int src_width)
{
    const char *start;
    size_t len = field_text(src, src_width, &start);
    if (len > (size_t)width)
        len = (size_t)width;
    memcpy(dst, start, len);
    memset(dst + len, ' ', (size_t)width - len);
}

void field_put_integer(char *dst, int width, const char *src, int src_width)
{
    char text[256], out[NUMBER_TEXT_MAX];
    char *heap;
    double value = read_number(src, src_width, text, sizeof text, &heap);
    if (!isfinite(value)) {
        free(heap);
        field_put_null(dst, width, 'N');
        return;
    }
    double whole = trunc(value);
    size_t len;
    if (whole >= -2147483648.0 && whole <= 2147483647.0)
        len = (size_t)snprintf(out, sizeof out, "%d", (int)whole);
    else {
        const char *stored = heap != NULL ? heap : text;
        len = strlen(stored) < sizeof out ? plain_integer(stored, out) : 0;
        if (len == 0)
            len = (size_t)snprintf(out, sizeof out, "%.0f", whole);
    }
    free(heap);
    put_right(dst, width, out, len);
}

void field_put_double(char *dst, int width, int decimals, const char *src, int src_width)
{
    char text[256], out[NUMBER_TEXT_MAX];
    char *heap;
    double value = read_number(src, src_width, text, sizeof text, &heap);
    free(heap);
    int len = snprintf(out, sizeof out, "%.*f", decimals, value);
    put_right(dst, width, out, len < 0 ? 0 : (size_t)len);
}

void field_put_null(char *dst, int width, char type)
{
    int marker = type == 'N' ? '*' : type == 'L' ? '?' : '\0';
    memset(dst, marker, (size_t)width);
}
