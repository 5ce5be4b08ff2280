/*
 * report.cpp - the report's counts and keys, written as "name: value"
 * lines or as one JSON object, and the progress lines.
 *
 * Key texts are bytes in a table's code page. They are written as UTF-8:
 * UTF-8 checked here, a single-byte code page by the project's own tables
 * (codepage.h), so every system shows the same texts; a byte the code page
 * leaves undefined is the character of its own number. A text that is no
 * valid UTF-8 under a UTF-8 declaration, or a table that declares no code
 * page, or a multi-byte one (932, 936, 949, 950) or one not carried, has each
 * byte above 127 written as the character of that number, and the report
 * says "bytes" for its encoding.
 */
#include "report.h"

#include "codepage.h"
#include "heap.h"
#include "os.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>


#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

int report_reserve(ReportKeys *list, size_t form_size, size_t text_size)
{
    list->form_size = form_size;
    list->text_size = text_size;
    list->room = (char *)heap_malloc(REPORT_KEYS * (form_size + text_size));
    return list->room != NULL;
}

int report_wants(const ReportKeys *list, const char *form)
{
    if (list->count >= REPORT_KEYS)
        return 0;
    for (int i = 0; i < list->count; i++)
        if (strcmp(list->form[i], form) == 0)
            return 0;
    return 1;
}

void report_key(ReportKeys *list, const char *form, const char *text, size_t length)
{
    if (!report_wants(list, form))
        return;
    size_t form_length = strlen(form);
    char *f = list->room + (size_t)list->count * (list->form_size + list->text_size);
    char *t = f + list->form_size;
    if (form_length >= list->form_size)
        form_length = list->form_size - 1;
    if (length >= list->text_size)
        length = list->text_size - 1;
    memcpy(f, form, form_length);
    f[form_length] = '\0';
    memcpy(t, text, length);
    t[length] = '\0';
    list->form[list->count] = f;
    list->text[list->count] = t;
    list->text_length[list->count] = length;
    list->count++;
}

static void release_keys(ReportKeys *list)
{
    heap_free(list->room);
    list->room = NULL;
    list->count = 0;
}

void report_release(Report *r)
{
    release_keys(&r->unmatched);
    release_keys(&r->duplicates);
}

/* ------------------------------------------------------------------------ */
/* Code pages.                                                              */

typedef struct {
    // The longest name from_windows makes, "ISO-8859-15", takes 12 bytes with its end.
    char name[16];    /* as the report names it: "UTF-8", "CP1252", "ISO-8859-1" */
    unsigned windows; /* the Windows code page number; 0 for none */
} CodePage;

/* Language driver bytes and the code pages they stand for. */
static const struct {
    // Several driver bytes may share one code page, so the table is searched by ldid and cannot be
    // read backwards.
    int ldid;
    unsigned cp;
} drivers[] = {
    {1, 437},     {2, 850},     {3, 1252},    {8, 865},     {9, 437},     {10, 850},   {11, 437},
    {13, 437},    {14, 850},    {15, 437},    {16, 850},    {17, 437},    {18, 850},   {19, 932},
    {20, 850},    {21, 437},    {22, 850},    {23, 865},    {24, 437},    {25, 437},   {26, 850},
    {27, 437},    {28, 863},    {29, 850},    {31, 852},    {34, 852},    {35, 852},   {36, 860},
    {37, 850},    {38, 866},    {55, 850},    {64, 852},    {77, 936},    {78, 949},   {79, 950},
    {80, 874},    {87, 28591},  {88, 1252},   {89, 1252},   {100, 852},   {101, 866},  {102, 865},
    {103, 861},   {104, 895},   {105, 620},   {106, 737},   {107, 857},   {108, 863},  {120, 950},
    {121, 949},   {122, 936},   {123, 932},   {124, 874},   {125, 1255},  {126, 1256}, {134, 737},
    {135, 852},   {136, 857},   {150, 10007}, {151, 10029}, {152, 10006}, {200, 1250}, {201, 1251},
    {202, 1254},  {203, 1253},  {204, 1257},
};

/* The number that text holds from at on, all digits; 0 for none. */
static unsigned number_at(const char *text, size_t at)
{
    const char *p = text + at;
    // Five digits at most keep the value at 99999 or below, so the conversion cannot overflow. A
    // text of "0" gives 0 too and so counts as no number.
    if (*p == '\0' || strlen(p) > 5)
        return 0;
    for (const char *c = p; *c != '\0'; c++)
        if (*c < '0' || *c > '9')
            return 0;
    return (unsigned)strtoul(p, NULL, 10);
}

// Page 0 keeps the empty name. The ISO pages are numbered from 28591, so 28605 - 28590 gives
// "ISO-8859-15".
static CodePage from_windows(unsigned cp)
{
    CodePage c = {"", cp};
    if (cp == 65001)
        snprintf(c.name, sizeof c.name, "UTF-8");
    else if (cp >= 28591 && cp <= 28605)
        snprintf(c.name, sizeof c.name, "ISO-8859-%u", cp - 28590);
    else if (cp != 0)
        snprintf(c.name, sizeof c.name, "CP%u", cp);
    return c;
}

/* The code page a table's declaration names ("UTF-8", "ISO-8859-1",
 * "ISO8859_15", "CP1252", "ANSI 1252", "1252", "LDID/87"...), or one with
 * no name. The declaration is read as its letters, in upper case, and its
 * digits alone. */
static CodePage code_page(const char *declared)
{
    CodePage none = {"", 0};
    if (declared == NULL)
        return none;
    char key[32];
    size_t n = 0;
    for (const char *c = declared; *c != '\0'; c++) {
        // Only ASCII letters are raised, whatever the locale.
        char u = *c >= 'a' && *c <= 'z' ? (char)(*c - 32) : *c;
        if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            // One byte is kept for the end, so a declaration with more than 31 letters and digits
            // names no code page.
            if (n + 1 >= sizeof key)
                return none;
            key[n++] = u;
        } else if (u != ' ' && u != '-' && u != '_' && u != '/' && u != '\r' && u != '\n') {
            // One character outside the accepted separators, such as a dot, rejects the whole
            // declaration instead of being skipped.
            return none;
        }
    }
    key[n] = '\0';
    unsigned v;
    // "LDID/87" has become "LDID87" here, gives 87, and the table turns that into 28591, named
    // "ISO-8859-1". A missing or unreadable number gives 0, which no driver has.
    if (strncmp(key, "LDID", 4) == 0) {
        v = number_at(key, 4);
        for (const auto &d : drivers)
            if ((unsigned)d.ldid == v)
                return from_windows(d.cp);
        return none;
    }
    if (strcmp(key, "UTF8") == 0)
        return from_windows(65001);
    if (strcmp(key, "LATIN1") == 0)
        return from_windows(28591);
    // This must come before the plain numbers: "8859-1" is "88591" by now and would otherwise be
    // read as one number out of range. "ISO8859_15" gives 15 and so page 28605.
    size_t iso = strncmp(key, "ISO8859", 7) == 0 ? 7 : strncmp(key, "8859", 4) == 0 ? 4 : 0;
    if (iso > 0)
        return (v = number_at(key, iso)) >= 1 && v <= 15 ? from_windows(28590 + v) : none;
    // The empty prefix matches everything, so it stands last and takes declarations that are
    // digits alone. A prefix followed by something other than a number moves on to the next one.
    for (const char *prefix : {"CP", "WINDOWS", "ANSI", "OEM", "IBM", ""}) {
        size_t p = strlen(prefix);
        if (strncmp(key, prefix, p) != 0 || (v = number_at(key, p)) == 0)
            continue;
        // The first number found settles the matter, and one outside these ranges gives no code
        // page. Being in range does not promise a conversion; decode still finds that out for each
        // text.
        return v == 65001 || (v >= 28591 && v <= 28605) || (v >= 37 && v <= 1258) || v == 10000 ||
                       (v >= 10006 && v <= 10029)
                   ? from_windows(v)
                   : none;
    }
    return none;
}

/* Whether n bytes are well-formed UTF-8 (no overlong forms, no surrogates). */
static int valid_utf8(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t need;
        // The first byte tells how many bytes follow. 0xc0 and 0xc1 could only begin overlong
        // forms, and 0xf5 and above would pass U+10FFFF, so they are refused with the stray
        // continuation bytes.
        if (c < 0x80)
            need = 0;
        else if (c >= 0xc2 && c < 0xe0)
            need = 1;
        else if (c >= 0xe0 && c < 0xf0)
            need = 2;
        else if (c >= 0xf0 && c < 0xf5)
            need = 3;
        else
            return 0;
        // A sequence cut off by the end of the text fails here, before the loop below reads its
        // bytes: with n = 2, an 0xe2 at 0 needs index 2.
        if (i + need >= n && need > 0)
            return 0;
        for (size_t k = 1; k <= need; k++)
            if ((s[i + k] & 0xc0) != 0x80)
                return 0;
        // After 0xe0 a second byte below 0xa0 would encode less than U+0800, an overlong form;
        // after 0xed one from 0xa0 up would be a surrogate.
        if (need == 2 && ((c == 0xe0 && s[i + 1] < 0xa0) || (c == 0xed && s[i + 1] >= 0xa0)))
            return 0;
        // The same for four bytes: below 0x90 after 0xf0 is overlong, and from 0x90 up after 0xf4
        // lies beyond U+10FFFF.
        if (need == 3 && ((c == 0xf0 && s[i + 1] < 0x90) || (c == 0xf4 && s[i + 1] >= 0x90)))
            return 0;
        i += need + 1;
    }
    return 1;
}

/* Text built on the heap; failed once memory ran out, and then it takes
 * nothing more. */
typedef struct {
    char *p;
    size_t n, cap;
    int failed;
} Text;

/* Room for more bytes after the text's n; 0 when memory ran out. */
static int text_room(Text *t, size_t more)
{
    if (t->failed)
        return 0;
    if (more <= t->cap - t->n)
        return 1;
    size_t cap = t->cap > 0 ? t->cap : 64;
    while (cap - t->n < more)
        cap *= 2;
    char *p = (char *)heap_realloc(t->p, cap);
    if (p == NULL) {
        t->failed = 1;
        return 0;
    }
    t->p = p;
    t->cap = cap;
    return 1;
}

static void put(Text *t, const char *s, size_t n)
{
    if (n > 0 && text_room(t, n)) {
        memcpy(t->p + t->n, s, n);
        t->n += n;
    }
}

static void put_text(Text *t, const char *s) { put(t, s, strlen(s)); }

static void put_char(Text *t, char c) { put(t, &c, 1); }

static void release_text(Text *t)
{
    heap_free(t->p);
    t->p = NULL;
    t->n = t->cap = 0;
    t->failed = 0;
}

/* A text as UTF-8 in cp, appended to out; 0 when cp cannot decode it. */
static int decode(const CodePage *cp, const char *text, size_t n, Text *out)
{
    if (cp->windows == 0)
        return 0;
    if (cp->windows == 65001) {
        if (!valid_utf8((const unsigned char *)text, n))
            return 0;
        put(out, text, n);
        return 1;
    }
    if (!text_room(out, 3 * n))
        return 1;
    long len = codepage_decode(cp->windows, text, n, out->p + out->n);
    if (len < 0)
        return 0;
    out->n += (size_t)len;
    return 1;
}

/* Each byte above 127 as the character of that number, in UTF-8. */
static void bytes_as_characters(const char *text, size_t n, Text *out)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            put_char(out, (char)c);
        } else {
            put_char(out, (char)(0xc0 | c >> 6));
            put_char(out, (char)(0x80 | (c & 0x3f)));
        }
    }
}

/* The list's texts as UTF-8, and the name of the encoding they came from. */
static const char *decode_keys(const ReportKeys *list, const char *declared, Text texts[REPORT_KEYS], CodePage *cp)
{
    *cp = code_page(declared);
    int all = 1;
    for (int i = 0; all && i < list->count; i++)
        all = decode(cp, list->text[i], list->text_length[i], &texts[i]);
    if (all && cp->windows != 0)
        return cp->name;
    for (int i = 0; i < list->count; i++) {
        texts[i].n = 0;
        bytes_as_characters(list->text[i], list->text_length[i], &texts[i]);
    }
    return "bytes";
}

/* ------------------------------------------------------------------------ */
/* Writing.                                                                 */

static void json_string(Text *out, const char *s, size_t n)
{
    put_char(out, '"');
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            put_char(out, '\\');
            put_char(out, (char)c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            put_text(out, esc);
        } else {
            put_char(out, (char)c);
        }
    }
    put_char(out, '"');
}

/* The report's lines, built whole before the first is written: at most the
 * counts, each list's name and keys, and the encodings. */
enum { REPORT_LINES = 10 + 2 * (1 + REPORT_KEYS) + 2 };

int report_write(const Report *r, ReportForm form, const char *main_codepage, const char *data_codepage)
{
    Text unmatched[REPORT_KEYS] = {}, duplicates[REPORT_KEYS] = {};
    CodePage main_cp, data_cp;
    const char *main_enc = decode_keys(&r->unmatched, main_codepage, unmatched, &main_cp);
    const char *data_enc = decode_keys(&r->duplicates, data_codepage, duplicates, &data_cp);
    const struct {
        const char *name;
        long long value;
        int shown;
    } all_counts[] = {
        {"main_records", r->main_records, 1},
        {"data_records", r->data_records, 1},
        {"joined", r->joined, 1},
        {"unmatched", r->main_records - r->deleted_main - r->joined, 1},
        {"data_keys", r->data_keys, 1},
        {"duplicate_data_records", r->duplicate_data_records, 1},
        {"output_records", r->output_records, r->layered},
        {"unmatched_records_written", r->unmatched_written, r->unmatched_table},
        {"deleted_main_skipped", r->deleted_main, r->skip_deleted},
        {"deleted_data_skipped", r->deleted_data, r->skip_deleted},
    };
    struct {
        const char *name;
        long long value;
    } counts[sizeof all_counts / sizeof all_counts[0]];
    size_t shown = 0;
    for (const auto &c : all_counts)
        if (c.shown) {
            counts[shown].name = c.name;
            counts[shown++].value = c.value;
        }
    const struct {
        const char *name;
        const Text *texts;
        int count;
    } lists[] = {
        {"unmatched_keys", unmatched, r->unmatched.count},
        {"duplicate_keys", duplicates, r->duplicates.count},
    };
    const struct {
        const char *name;
        const char *value;
    } encodings[] = {{"key_encoding", main_enc}, {"data_key_encoding", data_enc}};
    Text all = {};
    size_t ends[REPORT_LINES];
    int lines = 0, failed = 0;
    char number[24];
    if (form == ReportJson) {
        put_char(&all, '{');
        for (size_t i = 0; i < shown; i++) {
            const auto &c = counts[i];
            snprintf(number, sizeof number, "%lld", c.value);
            json_string(&all, c.name, strlen(c.name));
            put_char(&all, ':');
            put_text(&all, number);
            put_char(&all, ',');
        }
        for (const auto &l : lists) {
            json_string(&all, l.name, strlen(l.name));
            put_text(&all, ":[");
            for (int i = 0; i < l.count; i++) {
                if (i > 0)
                    put_char(&all, ',');
                json_string(&all, l.texts[i].p, l.texts[i].n);
            }
            put_text(&all, "],");
        }
        for (const auto &e : encodings) {
            json_string(&all, e.name, strlen(e.name));
            put_char(&all, ':');
            json_string(&all, e.value, strlen(e.value));
            put_char(&all, ',');
        }
        if (!all.failed)
            all.p[all.n - 1] = '}';
        ends[lines++] = all.n;
    } else {
        for (size_t i = 0; i < shown; i++) {
            const auto &c = counts[i];
            snprintf(number, sizeof number, "%lld", c.value);
            put_text(&all, c.name);
            put_text(&all, ": ");
            put_text(&all, number);
            ends[lines++] = all.n;
        }
        for (const auto &l : lists) {
            put_text(&all, l.name);
            put_char(&all, ':');
            ends[lines++] = all.n;
            for (int i = 0; i < l.count; i++) {
                put_text(&all, "  ");
                put(&all, l.texts[i].p, l.texts[i].n);
                ends[lines++] = all.n;
            }
        }
        for (const auto &e : encodings) {
            put_text(&all, e.name);
            put_text(&all, ": ");
            put_text(&all, e.value);
            ends[lines++] = all.n;
        }
    }
    failed = all.failed;
    for (int i = 0; i < REPORT_KEYS; i++) {
        failed |= unmatched[i].failed | duplicates[i].failed;
        release_text(&unmatched[i]);
        release_text(&duplicates[i]);
    }
    int ok = failed ? -1 : 1;
    size_t from = 0;
    for (int i = 0; !failed && i < lines; from = ends[i++]) {
        OsText t = {all.p + from, ends[i] - from};
        if (!os_output_line(&t, 1))
            ok = 0;
    }
    release_text(&all);
    return ok;
}

/* ------------------------------------------------------------------------ */
/* Progress.                                                                */

static void write_percent(int percent)
{
    char line[32];
    int n = snprintf(line, sizeof line, "progress %d", percent);
    OsText t = {line, (size_t)n};
    os_message_line(&t, 1);
}

/* Records between two looks at the clock, or at the percent. */
static long long step_of(const Progress *p)
{
    // A thousandth of the total on a terminal, a hundredth otherwise. A total of 50 gives 0 by
    // division and is raised to 1, so next_at always moves forward.
    long long step = p->terminal ? p->total / 1000 : p->total / 100;
    return step > 0 ? step : 1;
}

void progress_start(Progress *p, long long data_records, long long main_records)
{
    memset(p, 0, sizeof *p);
    p->terminal = os_error_is_terminal();
    p->data_records = data_records;
    p->main_records = main_records;
    p->total = data_records + main_records;
    // -1 means that no percent has been written yet, which differs from having written 0.
    p->percent = -1;
    // Far enough back that the first line is shown even if the clock starts at 0, since 100 ms
    // must have passed.
    p->shown_at = -1000;
    // Shows the starting state at once. It needs the totals set above, and next_at at 0 from the
    // memset lets it through.
    progress_advance(p, 0, 0);
}

/* The terminal line, "tabweld: data read N/M, main joined N/M": at most 75
 * characters for counts of 10 digits, so it never wraps. A shorter line than
 * the last is padded with blanks over the rest of it. */
static void show_line(Progress *p)
{
    char text[1 + 2 * PROGRESS_WIDTH + 1];
    /* With the layer options the records written too, in words short
     * enough for the same width. */
    int n = p->show_output
                ? snprintf(text, PROGRESS_WIDTH + 2, "\rtabweld: data %lld/%lld, main %lld/%lld, out %lld", p->data_read,
                           p->data_records, p->main_joined, p->main_records, p->output_records)
                : snprintf(text, PROGRESS_WIDTH + 2, "\rtabweld: data read %lld/%lld, main joined %lld/%lld",
                           p->data_read, p->data_records, p->main_joined, p->main_records);
    size_t len = n < 1 ? 0 : n > PROGRESS_WIDTH + 1 ? (size_t)PROGRESS_WIDTH : (size_t)n - 1;
    size_t end = 1 + len;
    if (len < p->shown) {
        memset(text + end, ' ', p->shown - len);
        end += p->shown - len;
    }
    os_error_text(text, end);
    p->shown = len;
}

void progress_advance(Progress *p, long long data_read, long long main_joined)
{
    p->data_read = data_read;
    p->main_joined = main_joined;
    long long done = data_read + main_joined;
    // Most calls end here, without asking the clock or dividing. Reaching the total always passes,
    // so the final state is shown.
    if (done < p->next_at && done < p->total)
        return;
    p->next_at = done + step_of(p);
    if (p->terminal) {
        long long now = os_clock_ms();
        // At most one line in 100 ms, except for the last. When it is too early, next_at has still
        // moved, so the clock is not asked again before the next step.
        if (now - p->shown_at >= 100 || done == p->total) {
            p->shown_at = now;
            show_line(p);
        }
        return;
    }
    // Rounded down: 7 of 30 gives 23. With no records at all the work counts as finished.
    int percent = p->total > 0 ? (int)(done * 100 / p->total) : 100;
    // A first call that is already past 0 still writes 0 first; with a total of 0 the output runs
    // from 0 to 100.
    if (p->percent < 0 && percent > 0)
        write_percent(p->percent = 0);
    // Writes each number in between when one step spans several percent: from 0 to 3 gives 1, 2
    // and 3.
    while (p->percent < percent)
        write_percent(++p->percent);
    if (p->percent < 0)
        write_percent(p->percent = 0);
}

void progress_end(Progress *p)
{
    if (!p->terminal || p->shown == 0)
        return;
    char text[PROGRESS_WIDTH + 2];
    text[0] = '\r';
    memset(text + 1, ' ', p->shown);
    text[1 + p->shown] = '\r';
    os_error_text(text, p->shown + 2);
    p->shown = 0;
}
