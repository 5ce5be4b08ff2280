/*
 * fieldvalue.cpp - field values as stored bytes: numbers are read as strtod
 * reads them and printed as printf prints them, cut to the field's width.
 * This runs for every numeric field of every record, so the common shapes
 * take exact shortcuts (one division, to_chars, the stored digits as they
 * stand) and everything else is read with strtod (which atof is defined
 * as) and printed with to_chars, to printf's digits.
 */
#include "fieldvalue.h"
#include "heap.h"

#include <charconv>
#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <system_error>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* A double printed with %.255f needs at most 1 + 309 + 1 + 255 characters. */
enum { NUMBER_TEXT_MAX = 1024 };

/* The stored text of a numeric field of up to 255 bytes, the widest N field
 * the format holds, is copied on the stack; only a wider source field (the
 * rules take any width) needs the heap for it. */
enum { STORED_TEXT_MAX = 256 };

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

/* Length of the stored text of a field: its bytes up to the first zero. */
static size_t stored_length(const char *src, int width)
{
    const char *zero = (const char *)memchr(src, '\0', (size_t)width);
    return zero != NULL ? (size_t)(zero - src) : (size_t)width;
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* A number as read from its stored text. When the text is plain decimal
 * digits whose value is exactly m / 10^k with m at most 2^53 and k at most
 * 22, both m and 10^k are exact doubles and one division rounds their
 * quotient correctly, as strtod rounds; decimal is then set and the digits are
 * kept, so that printing can often use them as they are. */
typedef struct {
    double value;
    int decimal;    /* value is (negative ? -1 : 1) * m / 10^k, from the digits */
    int negative;   /* a minus sign was stored (also for zero) */
    uint64_t m;     /* the digits without the point */
    int k;          /* digits after the point */
    const char *whole;    /* the stored digits before the point */
    int whole_len;        /* how many there are (leading zeros included) */
    const char *fraction; /* the stored digits after the point, k of them */
} Number;

static const double powers_of_ten[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* The common shape of a stored number: blanks, an optional sign, digits with
 * an optional point (at least one digit), an optional exponent, then
 * anything that cannot continue a number. Sets *n as strtod would read it and
 * returns 1; returns 0 for any other text (other white space, hexadecimal,
 * infinity, not-a-number, no digits, out of range), which strtod must read. */
static int read_simple_number(const char *p, const char *end, Number *n)
{
    while (p < end && *p == ' ')
        p++;
    n->negative = 0;
    if (p < end && (*p == '+' || *p == '-'))
        n->negative = *p++ == '-';
    const char *start = p;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return 0;
    /* m takes the digits (up to 19 fit); when there are more, or m passes
     * 2^53, from_chars reads the text. */
    uint64_t m = 0;
    const char *first = p;
    while (p < end && (unsigned)(*p - '0') < 10)
        m = m * 10 + (uint64_t)(*p++ - '0');
    int digits = (int)(p - first), k = 0;
    n->whole = first;
    n->whole_len = digits;
    n->fraction = p;
    if (p < end && *p == '.') {
        const char *point = ++p;
        n->fraction = point;
        while (p < end && (unsigned)(*p - '0') < 10)
            m = m * 10 + (uint64_t)(*p++ - '0');
        k = (int)(p - point);
        digits += k;
    }
    const uint64_t m_limit = (uint64_t)1 << 53;
    int exact = digits <= 19;
    if (digits == 0)
        return 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char *q = p + 1;
        if (q < end && (*q == '+' || *q == '-'))
            q++;
        if (q < end && is_digit(*q)) {
            while (q < end && is_digit(*q))
                q++;
            p = q;
            exact = 0;
        }
    }
    n->decimal = exact && m <= m_limit && k <= 22;
    if (n->decimal) {
        n->m = m;
        n->k = k;
        double v = (double)m / powers_of_ten[k];
        n->value = n->negative ? -v : v;
        return 1;
    }
#if defined(__cpp_lib_to_chars)
    double v;
    std::from_chars_result r = std::from_chars(start, p, v);
    if (r.ec != std::errc() || r.ptr != p)
        return 0;
    n->value = n->negative ? -v : v;
    return 1;
#else
    /* A standard library without floating-point from_chars: strtod reads the
     * text instead, to the same correctly rounded value. */
    (void)start;
    return 0;
#endif
}

/* Copies the stored text (len bytes) zero-terminated into text, or, when it
 * does not fit there, into *heap, which the caller frees. Returns the copy,
 * or null when the heap has no room for it. */
static const char *stored_copy(const char *src, size_t len, char *text, size_t text_size, char **heap)
{
    char *buf = text;
    *heap = NULL;
    if (len + 1 > text_size) {
        *heap = (char *)heap_malloc(len + 1);
        if (*heap == NULL)
            return NULL;
        buf = *heap;
    }
    memcpy(buf, src, len);
    buf[len] = '\0';
    return buf;
}

/* The value of a numeric source field's stored text as strtod reads it.
 * Returns 0 when memory for a copy of the text runs out. */
static int read_number(const char *src, int width, Number *n)
{
    size_t len = stored_length(src, width);
    if (read_simple_number(src, src + len, n))
        return 1;
    char text[STORED_TEXT_MAX], *heap;
    const char *stored = stored_copy(src, len, text, sizeof text, &heap);
    if (stored == NULL)
        return 0;
    /* C defines atof(s) as strtod(s, NULL); strtod itself is called, since
     * not every C library keeps to that: the Windows runtime's atof reads no
     * hexadecimal, infinity or not-a-number, where its C99 strtod does. A
     * text that converts nothing ("-", "-.", "-x") is 0, never a negative
     * zero, which the Windows runtime gives for a lone sign. */
    char *end;
    n->value = strtod(stored, &end);
    if (end == stored)
        n->value = 0.0;
    /* Not-a-number keeps the sign written before it, which some C
     * libraries' strtod drops. */
    if (isnan(n->value)) {
        const char *s = stored;
        while (isspace((unsigned char)*s))
            s++;
        n->value = copysign(n->value, *s == '-' ? -1.0 : 1.0);
    }
    n->decimal = 0;
    heap_free(heap);
    return 1;
}

/* Prints value as %.*f prints it; returns the length. Infinity and
 * not-a-number are spelled as the GNU C library spells them ("inf", "nan",
 * after a minus sign when the sign bit is set), whatever the C library's
 * printf would write (the Windows runtime's writes "-1.#INF00", others drop
 * the sign of not-a-number). */
static size_t print_fixed(char *out, double value, int decimals)
{
    if (!isfinite(value)) {
        size_t o = 0;
        if (signbit(value))
            out[o++] = '-';
        memcpy(out + o, isnan(value) ? "nan" : "inf", 3);
        return o + 3;
    }
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 14000
    /* libc++ before release 14 has no floating-point to_chars: the C
     * library's printf writes the same exact digits. */
    int len = snprintf(out, NUMBER_TEXT_MAX, "%.*f", decimals, value);
    return len > 0 && len < NUMBER_TEXT_MAX ? (size_t)len : 0;
#else
    std::to_chars_result r = std::to_chars(out, out + NUMBER_TEXT_MAX, value, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? (size_t)(r.ptr - out) : 0;
#endif
}

/* Prints a number read from decimal digits as %.*f prints its value; returns
 * the length. When the digits have no more places than asked for and the
 * whole text has at most 15 significant places, the double lies closer to
 * the written value than half a unit of the last printed place, so %.*f
 * prints the written digits themselves, padded with zeros; only other
 * numbers need the general conversion. */
static size_t print_number(char *out, const Number *n, int decimals)
{
    if (!n->decimal || n->k > decimals)
        return print_fixed(out, n->value, decimals);
    const char *whole = n->whole;
    size_t whole_len = (size_t)n->whole_len;
    while (whole_len > 0 && *whole == '0') {
        whole++;
        whole_len--;
    }
    if (whole_len + (size_t)decimals > 15)
        return print_fixed(out, n->value, decimals);
    size_t o = 0;
    if (n->negative)
        out[o++] = '-';
    if (whole_len == 0)
        out[o++] = '0';
    memcpy(out + o, whole, whole_len);
    o += whole_len;
    if (decimals > 0) {
        out[o++] = '.';
        memcpy(out + o, n->fraction, (size_t)n->k);
        o += (size_t)n->k;
        memset(out + o, '0', (size_t)(decimals - n->k));
        o += (size_t)(decimals - n->k);
    }
    return o;
}

/* A plain decimal integer: white space as strtod skips it, an optional sign,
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
    /* A text of the output's width that starts with no blank and holds no
     * zero byte is its own key text, padded back to where it was. */
    if (src_width == width && width > 0 && src[0] != ' ' && memchr(src, '\0', (size_t)width) == NULL) {
        memcpy(dst, src, (size_t)width);
        return;
    }
    const char *start;
    size_t len = field_text(src, src_width, &start);
    if (len > (size_t)width)
        len = (size_t)width;
    memcpy(dst, start, len);
    memset(dst + len, ' ', (size_t)width - len);
}

/* Whether a numeric field's stored bytes are already what its copy writes:
 * blanks, an optional minus sign, digits without a leading zero (a lone 0
 * allowed), and, for decimals > 0, a point and exactly that many digits, up
 * to the field's last byte. An integer of at most 9 digits fits 32 bits; a
 * number of at most 15 significant places prints as its written digits (see
 * print_number). Such a field is copied as it stands. */
static int is_canonical(const char *src, int width, int decimals)
{
    int i = 0;
    while (i < width && src[i] == ' ')
        i++;
    int negative = i < width && src[i] == '-';
    i += negative;
    int first = i;
    while (i < width && (unsigned)(src[i] - '0') < 10)
        i++;
    int whole = i - first;
    if (whole == 0 || (whole > 1 && src[first] == '0'))
        return 0;
    if (decimals == 0)
        return i == width && whole <= 9 && !(negative && src[first] == '0');
    if (src[first] == '0')
        whole = 0;
    if (i >= width || src[i] != '.' || width - i - 1 != decimals || whole + decimals > 15)
        return 0;
    for (i++; i < width; i++)
        if ((unsigned)(src[i] - '0') >= 10)
            return 0;
    return 1;
}

int field_put_integer(char *dst, int width, const char *src, int src_width)
{
    if (src_width == width && is_canonical(src, width, 0)) {
        memcpy(dst, src, (size_t)width);
        return 1;
    }
    char out[NUMBER_TEXT_MAX];
    Number n;
    if (!read_number(src, src_width, &n))
        return 0;
    double value = n.value;
    if (!isfinite(value)) {
        field_put_null(dst, width, 'N');
        return 1;
    }
    double whole = trunc(value);
    size_t len;
    if (whole >= -2147483648.0 && whole <= 2147483647.0) {
        len = (size_t)(std::to_chars(out, out + sizeof out, (int)whole).ptr - out);
    } else {
        char text[STORED_TEXT_MAX], *heap;
        const char *stored = stored_copy(src, stored_length(src, src_width), text, sizeof text, &heap);
        if (stored == NULL)
            return 0;
        len = strlen(stored) < sizeof out ? plain_integer(stored, out) : 0;
        heap_free(heap);
        if (len == 0)
            len = print_fixed(out, whole, 0);
    }
    put_right(dst, width, out, len);
    return 1;
}

int field_put_double(char *dst, int width, int decimals, const char *src, int src_width)
{
    if (src_width == width && is_canonical(src, width, decimals)) {
        memcpy(dst, src, (size_t)width);
        return 1;
    }
    char out[NUMBER_TEXT_MAX];
    Number n;
    if (!read_number(src, src_width, &n))
        return 0;
    put_right(dst, width, out, print_number(out, &n, decimals));
    return 1;
}

void field_put_null(char *dst, int width, char type)
{
    int marker = type == 'N' || type == 'F' ? '*' : type == 'L' ? '?' : type == 'D' ? '0' : '\0';
    memset(dst, marker, (size_t)width);
}

/* The canonical text of a decimal number, or 0 when text is none. */
static size_t numeric_form(const char *text, size_t len, char *out)
{
    const char *p = text, *end = text + len;
    int negative = 0;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    const char *whole = p;
    while (p < end && is_digit(*p))
        p++;
    const char *whole_end = p, *fraction = p, *fraction_end = p;
    if (p < end && *p == '.') {
        fraction = ++p;
        while (p < end && is_digit(*p))
            p++;
        fraction_end = p;
    }
    if (p != end || (whole_end == whole && fraction_end == fraction))
        return 0;
    while (whole < whole_end && *whole == '0')
        whole++;
    while (fraction_end > fraction && fraction_end[-1] == '0')
        fraction_end--;
    size_t o = 0;
    if (negative && (whole < whole_end || fraction < fraction_end))
        out[o++] = '-';
    if (whole == whole_end)
        out[o++] = '0';
    memcpy(out + o, whole, (size_t)(whole_end - whole));
    o += (size_t)(whole_end - whole);
    if (fraction < fraction_end) {
        out[o++] = '.';
        memcpy(out + o, fraction, (size_t)(fraction_end - fraction));
        o += (size_t)(fraction_end - fraction);
    }
    return o;
}

size_t field_key_form(const char *text, size_t len, int rule, char *out)
{
    if (rule & KEY_NUMERIC) {
        size_t n = numeric_form(text, len, out);
        if (n > 0)
            return n;
    }
    if (rule & KEY_IGNORE_CASE) {
        for (size_t i = 0; i < len; i++) {
            char c = text[i];
            out[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
        }
    } else {
        memcpy(out, text, len);
    }
    return len;
}
