// fuzz_tabweld.cpp - the whole tool on hostile tables, in-process, under
// libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// One input becomes a main table and a data table (and the two key names) in
// a private temporary folder; tabweld_main runs on them as a user would run
// the tool, and then everything it left behind is checked against a model of
// the tool's documented behaviour written here, independently of src/:
//   - the status is 0 or 1, and it is the one the model predicts;
//   - standard error holds, at most, the library's lines for unreadable
//     records, with --progress the lines "progress 0", "progress 1", ...
//     (up to 100 after a join that succeeds), with --verbose one line
//     "tabweld: NAME: REASON" right before a failure's message, and then
//     exactly the predicted message (checked when the fuzzer runs with
//     -close_fd_mask=2 or 3, which frees standard error for this); a refused
//     command line gives its line and the usage line alone;
//   - standard output holds nothing, or with --report after status 0 the
//     report, whose counts (and key lists, where their texts are plain
//     ASCII) are the model's;
//   - after status 0 the output's header (record count, header length,
//     record length, descriptors) agrees with the file size and with the
//     input field lists: the carried fields in order, the data key field left
//     out, fields of width 0 dropped; and every record holds what the join
//     rules give, field by field (numbers by the value rules written out
//     plainly with atof and printf, whatever shortcuts src/ takes; with
//     --verbatim the stored bytes, the type letters kept); keys compare as
//     the key options say, by a key form written out here;
//   - after status 1 the output is untouched, or exactly one zero byte, or a
//     table whose header describes its records exactly, as the message says;
//   - with the layer options, the output's records are the model's sequence
//     (which main records, in which order, how often, with which data
//     record), the unmatched table holds the main records without a match
//     under the output's main fields, and with --with-shapes the output's
//     (and the unmatched table's) .shp and .shx hold the main's shape of each
//     record byte for byte, numbered from 1, with consistent index entries,
//     headers whose lengths are the files' sizes and whose box is that of the
//     shapes written (copies of the main's files when every main record is
//     written once, in order); the .prj is the main's; a damaged main layer
//     is refused with its message, and after any failure the .dbf, .shp and
//     .shx hold the same number of records;
//   - both inputs (and a code page file and the shape files beside the main
//     table) are unchanged byte for byte, and no other file appeared in the
//     folder.
// Any violation prints one line and traps.
//
// Input layout (offsets in bytes):
//   0     flags: bit 0 the data table is the main table's own file;
//         bit 1 an output file exists before the run (and must survive every
//         failure before the output is created); bit 2 the output is named
//         like the main table (must be refused; bits 5-6 then say how, see
//         below); bits 3-4 a code page file
//         beside the main table (none, "UTF-8\r\n", an empty line, 600
//         bytes); bits 5-6 how the output name is spelt ("o", "o.dbf",
//         "o.DBF", "o.shp": all give o.dbf); bit 7 the bytes after each
//         header repeated past 70 KB (files larger than a 64 KB I/O buffer)
//   1     main key: the name of main field (byte % fields); 255 a name that
//         no field of an ordinary table has
//   2     data key, the same for the data table
//   3, 4  main and data control: bit 0 header length set from the
//         descriptors up to their terminator, bit 1 record length set from
//         them, bit 2 record count set from the file size, bit 3 record count
//         then raised by 1 + (control >> 4) (a header that promises more)
//   5, 6  length of the main table's bytes, little endian (cut to what is
//         there)
//   7     options: bit 0 --verbatim, bit 1 --ignore-case, bit 2
//         --numeric-keys, bits 3-4 --report (none, plain, json, json), bit 5
//         --progress, bit 6 --verbose, bit 7 "--" before the arguments
//   8     more options: bit 0 --prefix=P_, bit 1 --unique-names, bit 2
//         --fields, naming 1 + bits 3-4 data fields from field bits 5-7 on
//         (see chosen_fields); 7 there ends the list with a name no field has
//   9...  the main table's bytes, then the data table's bytes (the rest but
//         the last four bytes)
//   last 4: the layer bytes. First: bit 0 --with-shapes, bit 1
//         --matched-only, bit 2 --unmatched, named by bits 5-6 ("u", "O"
//         like the output, "m" like the main table, "u.shp"), bit 3
//         --all-matches, bit 4 --skip-deleted, bit 7 a .prj beside the main
//         table. Second: the main layer's shape type (bits 0-2: null, point,
//         polyline, polygon, multipoint, point Z, point M, polygon Z) and
//         which records have null shapes (bits 3-7); when it is 0 and
//         --with-shapes is off, no layer is written. Third: the damage done
//         to the layer (see make_layer). Fourth: the coordinates' seed.
// The control bytes keep a mutated descriptor area consistent with its
// header, so that most inputs reach the join; clearing them lets every lie
// through.
#include "tabweld.h"

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------------
// Process state: the private folder, and where reports go.

std::string folder;       // private temporary folder of this process
int report_fd = 2;        // the real standard error, for violation reports
bool check_stderr = false; // the fuzzer runs with standard error closed to the target

void remove_folder()
{
    if (folder.empty())
        return;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
}

[[noreturn]] void violation(const char *format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    dprintf(report_fd, "fuzz_tabweld: VIOLATION: %s\n", line);
    __builtin_trap();
}

#define CHECK(cond, ...)            \
    do {                            \
        if (!(cond))                \
            violation(__VA_ARGS__); \
    } while (0)

std::string read_file(const std::string &path, bool *exists)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    *exists = fd >= 0;
    if (fd < 0)
        return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

void write_file(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0, "cannot create %s", path.c_str());
    CHECK(write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size(), "cannot write %s", path.c_str());
    close(fd);
}

unsigned u8(const std::string &b, size_t i) { return (unsigned char)b[i]; }
unsigned le16(const std::string &b, size_t i) { return u8(b, i) | u8(b, i + 1) << 8; }
uint32_t le32(const std::string &b, size_t i)
{
    return u8(b, i) | u8(b, i + 1) << 8 | u8(b, i + 2) << 16 | (uint32_t)u8(b, i + 3) << 24;
}
void put16(std::string &b, size_t i, unsigned v)
{
    b[i] = (char)(v & 0xff);
    b[i + 1] = (char)((v >> 8) & 0xff);
}
void put32(std::string &b, size_t i, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[i + k] = (char)((v >> (8 * k)) & 0xff);
}

// ------------------------------------------------------------------------
// The model of an input table, from its bytes.

enum Class { Text, Integer, Double, Logical };

struct Field {
    std::string name;  // as the field-information call gives it
    unsigned char type;
    unsigned width, decimals, offset;
    Class cls;
};

struct Table {
    bool opens = false;
    const std::string *bytes = nullptr;
    uint32_t records = 0;  // declared
    unsigned header_length = 0, record_length = 0;
    std::vector<Field> fields;

    bool readable(uint32_t r) const
    {
        return (uint64_t)header_length + ((uint64_t)r + 1) * record_length <= bytes->size();
    }
    const char *record(uint32_t r) const
    {
        return bytes->data() + header_length + (size_t)r * record_length;
    }
};

Class class_of(unsigned char type, unsigned decimals)
{
    if (type == 'N' || type == 'F')
        return decimals > 0 ? Double : Integer;
    if (type == 'D')
        return Integer;
    if (type == 'L')
        return Logical;
    return Text;
}

// What opening the table gives: the library reads the 32-byte header (record
// count without its top bit, header and record length), refuses a record
// length of 0 or a header shorter than 33 bytes or longer than the file,
// takes descriptors up to the terminator byte, and refuses fields that do
// not fit the record with their length bytes. The tool then takes 16-bit
// widths for types other than N and F when they fit the record length.
Table model_table(const std::string &b)
{
    Table t;
    t.bytes = &b;
    if (b.size() < 32)
        return t;
    t.records = le32(b, 4) & 0x7fffffffu;
    t.header_length = le16(b, 8);
    t.record_length = le16(b, 10);
    if (t.record_length == 0 || t.header_length <= 32 || b.size() < t.header_length)
        return t;
    unsigned slots = (t.header_length - 32) / 32;
    unsigned long wide_end = 1, narrow_end = 1;
    for (unsigned i = 0; i < slots; i++) {
        size_t d = 32 + 32 * (size_t)i;
        if (u8(b, d) == 0x0d)
            break;
        Field f;
        char name[12];
        memcpy(name, b.data() + d, 11);
        name[11] = '\0';
        size_t len = strlen(name);
        if (len == 11)
            while (len > 0 && name[len - 1] == ' ')
                len--;
        f.name.assign(name, len);
        f.type = (unsigned char)u8(b, d + 11);
        if (f.type == 'N' || f.type == 'F') {
            f.width = u8(b, d + 16);
            f.decimals = u8(b, d + 17);
        } else {
            f.width = u8(b, d + 16) | u8(b, d + 17) << 8;
            f.decimals = 0;
        }
        wide_end += f.width;
        narrow_end += u8(b, d + 16);
        f.cls = class_of(f.type, f.decimals);
        t.fields.push_back(f);
    }
    if (narrow_end > t.record_length)
        return t;
    bool narrow = wide_end > t.record_length;
    unsigned offset = 1;
    for (size_t i = 0; i < t.fields.size(); i++) {
        if (narrow)
            t.fields[i].width = u8(b, 32 + 32 * i + 16);
        t.fields[i].offset = offset;
        offset += t.fields[i].width;
    }
    t.opens = true;
    return t;
}

// Key field lookup: the first field whose name matches, ASCII letters
// folded, over at most the first 10 characters of each name.
int field_index(const Table &t, const std::string &name)
{
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    size_t n = strnlen(name.c_str(), 10);
    for (size_t i = 0; i < t.fields.size(); i++) {
        const std::string &f = t.fields[i].name;
        if (strnlen(f.c_str(), 10) != n)
            continue;
        size_t k = 0;
        while (k < n && upper((unsigned char)name[k]) == upper((unsigned char)f[k]))
            k++;
        if (k == n)
            return (int)i;
    }
    return -1;
}

// Key text: the stored bytes up to the first zero byte, blanks trimmed.
std::string key_text(const char *field, unsigned width)
{
    size_t end = 0;
    while (end < width && field[end] != '\0')
        end++;
    size_t begin = 0;
    while (begin < end && field[begin] == ' ')
        begin++;
    while (end > begin && field[end - 1] == ' ')
        end--;
    return std::string(field + begin, end - begin);
}

// What the key options do to a key text before it is compared: with
// numeric, a text that is a decimal number (a sign, digits with at most one
// point, at least one digit) becomes the digits of its value: no sign for
// zero, no leading zeros before the point (but "0" for none), no trailing
// zeros after it, no point without digits after it; with ignore_case every
// other text has a to z in upper case.
std::string key_form(const std::string &text, bool ignore_case, bool numeric)
{
    if (numeric) {
        size_t p = 0;
        bool negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-'))
            negative = text[p++] == '-';
        std::string whole, fraction;
        bool point = false, number = true;
        for (; p < text.size(); p++) {
            char c = text[p];
            if (c >= '0' && c <= '9')
                (point ? fraction : whole) += c;
            else if (c == '.' && !point)
                point = true;
            else
                number = false;
        }
        if (number && !(whole.empty() && fraction.empty())) {
            while (!whole.empty() && whole[0] == '0')
                whole.erase(0, 1);
            while (!fraction.empty() && fraction.back() == '0')
                fraction.pop_back();
            std::string form = negative && !(whole.empty() && fraction.empty()) ? "-" : "";
            form += whole.empty() ? "0" : whole;
            if (!fraction.empty())
                form += "." + fraction;
            return form;
        }
    }
    std::string form = text;
    if (ignore_case)
        for (char &c : form)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
    return form;
}

// A key text as the report's JSON form writes it, for texts of plain ASCII.
std::string json_text(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Whether every key text of a list reads the same in every ASCII-based code
// page (no byte above 127, no backslash or tilde, which some replace).
bool plain_ascii(const std::vector<std::string> &texts)
{
    for (const std::string &t : texts)
        for (unsigned char c : t)
            if (c > 127 || c == '\\' || c == '~')
                return false;
    return true;
}

// The digits of a plain decimal integer (white space as atof skips it, a
// sign, digits, then blanks only) without leading zeros, or "" for any other
// text.
std::string plain_integer(const std::string &text)
{
    size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r')))
        p++;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-'))
        negative = text[p++] == '-';
    size_t digits = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9')
        p++;
    size_t digits_end = p;
    if (digits_end == digits)
        return "";
    while (p < text.size() && text[p] == ' ')
        p++;
    if (p != text.size())
        return "";
    while (digits < digits_end - 1 && text[digits] == '0')
        digits++;
    std::string out = text.substr(digits, digits_end - digits);
    if (negative && out != "0")
        out = "-" + out;
    return out;
}

// A number placed in a field: right-aligned, or its first width characters.
std::string right_aligned(const std::string &text, unsigned width)
{
    if (text.size() >= width)
        return text.substr(0, width);
    return std::string(width - text.size(), ' ') + text;
}

// What a numeric field of the output holds for a source field of the given
// class, by the value rules written out plainly with atof and printf: the
// stored text (up to its first zero byte) read by atof; an integer truncated
// toward zero, printed by %d within the signed 32-bit range and beyond it as
// its own digits when it is a plain decimal integer, else by %.0f; infinity
// and not-a-number as the NULL marker; a double printed by %.*f.
std::string numeric_value(const char *src, unsigned width, Class cls, unsigned decimals)
{
    std::string stored(src, strnlen(src, width));
    double value = atof(stored.c_str());
    char out[1100];
    if (cls == Double) {
        snprintf(out, sizeof out, "%.*f", (int)decimals, value);
        return right_aligned(out, width);
    }
    if (!std::isfinite(value))
        return std::string(width, '*');
    double whole = std::trunc(value);
    if (whole >= -2147483648.0 && whole <= 2147483647.0) {
        snprintf(out, sizeof out, "%d", (int)whole);
        return right_aligned(out, width);
    }
    std::string plain = plain_integer(stored);
    if (!plain.empty())
        return right_aligned(plain, width);
    snprintf(out, sizeof out, "%.0f", whole);
    return right_aligned(out, width);
}

// The type letter of a field's output field: by its class, or with
// --verbatim its own letter when it is one of C, N, F, D and L.
char out_type(const Field &f, bool verbatim)
{
    if (verbatim)
        return strchr("CNFDL", f.type) != nullptr && f.type != '\0' ? (char)f.type : 'C';
    return f.cls == Text ? 'C' : f.cls == Logical ? 'L' : 'N';
}

// Whether a name is among names, ASCII letters in either case.
bool name_taken(const std::vector<std::string> &names, const std::string &name)
{
    auto upper = [](const std::string &s) {
        std::string u = s;
        for (char &c : u)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
        return u;
    };
    for (const std::string &n : names)
        if (upper(n) == upper(name))
            return true;
    return false;
}

// The --fields list of an input: 1 + bits 3-4 of the option byte names of
// data fields, from the field of bits 5-7 on, going back and forth; a start
// of 7 puts a name that no field has last.
std::string chosen_fields(const Table &t, unsigned options2)
{
    const unsigned count = 1 + ((options2 >> 3) & 3), start = options2 >> 5;
    std::string list;
    for (unsigned j = 0; j < count && !t.fields.empty(); j++) {
        const size_t n = t.fields.size(), i = (start + (j % 2 ? 4 * n - j : j)) % n;
        list += (j > 0 ? "," : "") + t.fields[i].name;
    }
    if (start == 7 || t.fields.empty())
        list += list.empty() ? "NO_SUCH_FIELD" : ",NO_SUCH_FIELD";
    return list;
}

// One output field, with where its values come from.
struct OutField {
    const Field *from;
    bool from_data;
};

// ------------------------------------------------------------------------
// Turning an input into files.

const char kJunk[] = "an older output, to be replaced only by a new one\n";

// Applies a control byte to a table image (see the input layout); with
// repeat, the bytes after the header are repeated past 70 KB, so that the
// file is larger than any buffer the I/O layer keeps.
std::string controlled(std::string b, unsigned control, bool repeat)
{
    if (b.size() < 32)
        return b;
    if (control & 1) {
        size_t n = 0;
        while (32 + 32 * n < b.size() && u8(b, 32 + 32 * n) != 0x0d && 32 + 32 * (n + 1) <= b.size())
            n++;
        if (32 + 32 * n + 1 <= 65535)
            put16(b, 8, (unsigned)(32 + 32 * n + 1));
    }
    unsigned hlen = le16(b, 8);
    if (repeat && b.size() > hlen) {
        const std::string body = b.substr(hlen);
        while (b.size() < 70000)
            b += body;
    }
    if (control & 2) {
        unsigned long length = 1;
        for (size_t d = 32; d + 32 <= hlen && d + 32 <= b.size() && u8(b, d) != 0x0d; d += 32) {
            unsigned char type = (unsigned char)u8(b, d + 11);
            length += (type == 'N' || type == 'F') ? u8(b, d + 16) : u8(b, d + 16) | u8(b, d + 17) << 8;
        }
        if (length <= 65535)
            put16(b, 10, (unsigned)length);
    }
    unsigned rlen = le16(b, 10);
    if ((control & 4) && rlen > 0)
        put32(b, 4, b.size() > hlen ? (uint32_t)((b.size() - hlen) / rlen) : 0);
    if (control & 8)
        put32(b, 4, le32(b, 4) + 1 + (control >> 4));
    return b;
}

std::string key_name(const Table &t, unsigned selector)
{
    if (selector == 255 || t.fields.empty())
        return "NO_SUCH_KEY";
    return t.fields[selector % t.fields.size()].name;
}

struct Outcome {
    int status = 1;
    std::string message;       // the last line of standard error, without its newline
    enum { Untouched, OneZeroByte, Table } output = Untouched;
    uint32_t output_records = 0;  // for a table
    // For the report of a join that succeeds:
    uint32_t joined = 0;
    std::vector<std::string> unmatched_keys, duplicate_keys;
};

// ------------------------------------------------------------------------
// A main layer's shapes beside the main table, made from the layer bytes,
// and the layers the model expects the run to write.

// The bounding box of shapes: X, Y, Z, M, each seen or not.
struct Box {
    double low[4] = {0, 0, 0, 0}, high[4] = {0, 0, 0, 0};
    bool seen[4] = {false, false, false, false};
    void add(int axis, double v)
    {
        if (!seen[axis] || v < low[axis])
            low[axis] = v;
        if (!seen[axis] || v > high[axis])
            high[axis] = v;
        seen[axis] = true;
    }
    void add(const Box &b)
    {
        for (int a = 0; a < 4; a++)
            if (b.seen[a]) {
                add(a, b.low[a]);
                add(a, b.high[a]);
            }
    }
};

bool type_has_z(int t) { return t == 11 || t == 13 || t == 15 || t == 18 || t == 31; }
bool type_has_m(int t) { return type_has_z(t) || t == 21 || t == 23 || t == 25 || t == 28; }

std::string be_bytes(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (24 - 8 * i));
    return s;
}
std::string le_bytes(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}
std::string dbl_bytes(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}
uint32_t be32(const std::string &b, size_t i)
{
    return (uint32_t)u8(b, i) << 24 | u8(b, i + 1) << 16 | u8(b, i + 2) << 8 | u8(b, i + 3);
}
void put_be32(std::string &b, size_t i, uint32_t v) { b.replace(i, 4, be_bytes(v)); }

// The main layer: its files as written beside the main table, the shapes'
// contents and boxes as made, and the damage done to the files.
struct Layer {
    bool made = false;  // files beside the main table
    int type = 0;
    std::vector<std::string> contents;
    std::vector<Box> boxes;
    std::string shp, shx, prj;
    bool has_shp = true, has_shx = true, has_prj = false;
    unsigned damage = 0;  // 0 none, else the kind (see make_layer)
};

// Shape r of a layer of type type: null when the null mask says so, else
// of a few points whose coordinates follow from seed and r.
std::string make_shape(int type, uint32_t r, unsigned seed, unsigned null_mask, Box *box)
{
    if (type == 0 || (null_mask & (1u << (r % 5))))
        return le_bytes(0);
    auto v = [&](unsigned k) { return (double)((seed * 7 + r * 13 + k * 5) % 41) - 20 + 0.25 * (k % 3); };
    std::string c = le_bytes((uint32_t)type);
    if (type == 1 || type == 11 || type == 21) {
        double x = v(0), y = v(1);
        c += dbl_bytes(x) + dbl_bytes(y);
        box->add(0, x);
        box->add(1, y);
        if (type == 11) {
            c += dbl_bytes(v(2));
            box->add(2, v(2));
        }
        if (type != 1) {
            c += dbl_bytes(v(3));
            box->add(3, v(3));
        }
        return c;
    }
    const unsigned points = 1 + (seed + r) % 4, parts = type == 8 ? 0 : (points >= 2 && r % 2 ? 2 : 1);
    Box own;
    std::string pts;
    for (unsigned k = 0; k < points; k++) {
        pts += dbl_bytes(v(2 * k)) + dbl_bytes(v(2 * k + 1));
        own.add(0, v(2 * k));
        own.add(1, v(2 * k + 1));
    }
    c += dbl_bytes(own.low[0]) + dbl_bytes(own.low[1]) + dbl_bytes(own.high[0]) + dbl_bytes(own.high[1]);
    if (type != 8)
        c += le_bytes(parts);
    c += le_bytes(points);
    for (unsigned p = 0; p < parts; p++)
        c += le_bytes(p == 0 ? 0 : points / 2);
    c += pts;
    if (type_has_z(type)) {
        std::string zs;
        for (unsigned k = 0; k < points; k++) {
            zs += dbl_bytes(v(k + 9));
            own.add(2, v(k + 9));
        }
        c += dbl_bytes(own.low[2]) + dbl_bytes(own.high[2]) + zs;
    }
    if (type_has_m(type)) {
        std::string ms;
        for (unsigned k = 0; k < points; k++) {
            ms += dbl_bytes(v(k + 20));
            own.add(3, v(k + 20));
        }
        c += dbl_bytes(own.low[3]) + dbl_bytes(own.high[3]) + ms;
    }
    box->add(own);
    return c;
}

// A header of a layer of type type, file length bytes, the box given on the
// axes the type carries (0 where none bounds them), fixed values elsewhere.
std::string layer_header(int type, size_t bytes, const Box &box)
{
    std::string h = be_bytes(9994) + std::string(20, '\0') + be_bytes((uint32_t)(bytes / 2)) + le_bytes(1000) +
                    le_bytes((uint32_t)type);
    for (int i = 0; i < 8; i++) {
        const int axis = i < 4 ? i % 2 : 2 + (i - 4) / 2;
        const bool high = i < 4 ? i >= 2 : i % 2 == 1;
        const bool carried = axis < 2 || (axis == 2 && type_has_z(type)) || (axis == 3 && type_has_m(type));
        h += dbl_bytes(!carried ? 1.5 + i : !box.seen[axis] ? 0.0 : high ? box.high[axis] : box.low[axis]);
    }
    return h;
}

// The .shp and .shx of the given shapes of a source, numbered from 1, under
// headers from the source's with their lengths and box set.
void layer_files(const Layer &src, const std::vector<uint32_t> &seq, const std::string &shp_head,
                 const std::string &shx_head, bool own_box, std::string *shp, std::string *shx)
{
    Box box;
    std::string records, entries;
    for (size_t i = 0; i < seq.size(); i++) {
        const std::string &c = src.contents[seq[i]];
        entries += be_bytes((uint32_t)((100 + records.size()) / 2)) + be_bytes((uint32_t)(c.size() / 2));
        records += be_bytes((uint32_t)(i + 1)) + be_bytes((uint32_t)(c.size() / 2)) + c;
        box.add(src.boxes[seq[i]]);
    }
    *shp = shp_head;
    *shx = shx_head;
    put_be32(*shp, 24, (uint32_t)((100 + records.size()) / 2));
    put_be32(*shx, 24, (uint32_t)((100 + entries.size()) / 2));
    if (!own_box) {
        const std::string fresh = layer_header(src.type, 0, box);
        for (int i = 0; i < 8; i++) {
            const int axis = i < 4 ? i % 2 : 2 + (i - 4) / 2;
            if (axis < 2 || (axis == 2 && type_has_z(src.type)) || (axis == 3 && type_has_m(src.type)))
                shp->replace(36 + 8 * i, 8, fresh, 36 + 8 * i, 8);
        }
        shx->replace(28, 72, *shp, 28, 72);
    }
    *shp += records;
    *shx += entries;
}

// The main layer of a main table of records records, from the layer bytes:
// the shape type and null mask (shape_sel), the damage (damage_sel: kinds
// 1-8 from its low nibble 7-14, 15 none of the files; its high nibble says
// where and how much) and the coordinates' seed.
Layer make_layer(uint32_t records, unsigned shape_sel, unsigned damage_sel, unsigned seed, bool prj)
{
    static const int types[] = {0, 1, 3, 5, 8, 11, 21, 15};
    Layer l;
    l.made = true;
    l.type = types[shape_sel & 7];
    const unsigned kind = (damage_sel & 15) < 7 ? 0 : (damage_sel & 15) - 6, param = damage_sel >> 4;
    l.damage = kind;
    uint32_t n = records < 400 ? records : 400;
    Box box;
    for (uint32_t r = 0; r < n; r++) {
        Box b;
        l.contents.push_back(make_shape(l.type, r, seed, shape_sel >> 3, &b));
        l.boxes.push_back(b);
        box.add(b);
    }
    std::vector<uint32_t> all;
    for (uint32_t r = 0; r < n; r++)
        all.push_back(r);
    const std::string head = layer_header(l.type, 0, box);
    layer_files(l, all, head, head, true, &l.shp, &l.shx);
    switch (kind) {
    case 1:  // another file code, in the .shp or the .shx
        put_be32(param % 2 ? l.shx : l.shp, 0, 9995 + param);
        break;
    case 2:  // a short .shp
        l.shp.resize(l.shp.size() - std::min(l.shp.size(), (size_t)(1 + 3 * param)));
        break;
    case 3:  // a short .shx: shorter than its header says
        l.shx.resize(l.shx.size() - std::min(l.shx.size(), (size_t)(1 + param)));
        break;
    case 4:  // an index that counts another number of shapes
        if (param % 2 && n > 0) {
            l.shx.resize(l.shx.size() - 8);
        } else {
            l.shx += l.shx.substr(l.shx.size() - 8 >= 100 ? l.shx.size() - 8 : 0, 8);
            l.shx.resize(100 + (l.shx.size() - 100) / 8 * 8);
        }
        put_be32(l.shx, 24, (uint32_t)(l.shx.size() / 2));
        break;
    case 5:  // an entry pointing outside the .shp
        if (n > 0)
            put_be32(l.shx, 100 + 8 * (param % n), (uint32_t)(l.shp.size() / 2 + param * 1000));
        break;
    case 6:  // an entry whose length or offset overflows
        if (n > 0)
            put_be32(l.shx, 100 + 8 * (param % n) + (param & 8 ? 0 : 4), param & 4 ? 0xffffffffu : 0x7fffffffu);
        break;
    case 7:  // another shape type in the .shx, or one the format lacks
        l.shx[32] = param % 2 ? (char)(l.type == 5 ? 3 : 5) : (char)2;
        break;
    case 8:  // no .shp, or no .shx
        (param % 2 ? l.has_shx : l.has_shp) = false;
        break;
    case 9:  // nothing beside the main table
        l.has_shp = l.has_shx = false;
        break;
    }
    if (prj) {
        l.has_prj = true;
        l.prj = "GEOGCS[\"fuzz\"," + std::to_string(seed) + "]\n";
    }
    return l;
}

// What opening the main layer gives: "" when it opens, else the message's
// first words. The headers' file code, version and type (one of the
// format's, the same in both); the index as long as its header says at most;
// as many entries as the table has records; with read_shapes, every entry
// within the .shp.
std::string layer_open(const Layer &l, uint32_t records, bool read_shapes)
{
    static const std::set<uint32_t> types = {0, 1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28, 31};
    auto header_ok = [&](const std::string &h) {
        return h.size() >= 100 && be32(h, 0) == 9994 && le32(h, 28) == 1000 && types.count(le32(h, 32));
    };
    if (!l.has_shp || !l.has_shx || !header_ok(l.shp) || !header_ok(l.shx) || le32(l.shp, 32) != le32(l.shx, 32))
        return "Cannot open main shapes: ";
    const uint64_t index = (uint64_t)(be32(l.shx, 24) & 0x7fffffffu) * 2;
    if (index < 100 || index > l.shx.size())
        return "Cannot open main shapes: ";
    if ((index - 100) / 8 != records)
        return "Main shapes do not match main table: ";
    for (uint32_t r = 0; read_shapes && r < records; r++) {
        const uint64_t offset = (uint64_t)be32(l.shx, 100 + 8 * r) * 2, length = (uint64_t)be32(l.shx, 104 + 8 * r) * 2;
        if (offset < 100 || offset + 8 + length > l.shp.size())
            return "Cannot open main shapes: ";
    }
    return "";
}

// An output layer (base "o" or "u") against the shapes of seq: with exact,
// copies of the main's files; from a main layer as made, byte for byte the
// shapes of seq renumbered from 1, the box theirs (the main's own when seq
// is every main shape in order); from a damaged one, files that agree with
// the records (headers' lengths their sizes, one entry per record).
void check_layer(const std::string &dir, const std::string &base, const Layer &src, const std::vector<uint32_t> &seq,
                 bool exact)
{
    bool shp_there, shx_there, prj_there;
    const std::string shp = read_file(dir + "/" + base + ".shp", &shp_there);
    const std::string shx = read_file(dir + "/" + base + ".shx", &shx_there);
    const std::string prj = read_file(dir + "/" + base + ".prj", &prj_there);
    CHECK(shp_there && shx_there, "%s.shp or %s.shx was not written", base.c_str(), base.c_str());
    if (src.has_prj)
        CHECK(prj_there && prj == src.prj, "%s.prj is not a copy of the main's", base.c_str());
    else
        CHECK(!prj_there, "%s.prj is left where the main has none", base.c_str());
    if (exact) {
        CHECK(shp == src.shp && shx == src.shx, "%s.shp (%zu bytes) and %s.shx (%zu bytes) are not copies of the main's",
              base.c_str(), shp.size(), base.c_str(), shx.size());
        return;
    }
    CHECK(shp.size() >= 100 && shx.size() >= 100, "%s: %zu-byte .shp, %zu-byte .shx", base.c_str(), shp.size(),
          shx.size());
    CHECK((uint64_t)be32(shp, 24) * 2 == shp.size(), "%s.shp: header length %u words, file %zu bytes", base.c_str(),
          be32(shp, 24), shp.size());
    CHECK((uint64_t)be32(shx, 24) * 2 == shx.size(), "%s.shx: header length %u words, file %zu bytes", base.c_str(),
          be32(shx, 24), shx.size());
    CHECK(shx.size() == 100 + 8 * seq.size(), "%s.shx holds %zu entries, expected %zu", base.c_str(),
          (shx.size() - 100) / 8, seq.size());
    if (src.damage != 0) {
        for (size_t i = 0; i < seq.size(); i++) {
            const uint64_t offset = (uint64_t)be32(shx, 100 + 8 * i) * 2, length = (uint64_t)be32(shx, 104 + 8 * i) * 2;
            CHECK(offset >= 100 && offset + 8 + length <= shp.size(), "%s.shx entry %zu lies outside the .shp",
                  base.c_str(), i);
        }
        return;
    }
    bool own = seq.size() == src.contents.size();
    for (size_t i = 0; own && i < seq.size(); i++)
        own = seq[i] == i;
    std::string want_shp, want_shx;
    layer_files(src, seq, src.shp.substr(0, 100), src.shx.substr(0, 100), own, &want_shp, &want_shx);
    for (const auto &f : {std::make_pair(&shp, &want_shp), std::make_pair(&shx, &want_shx)}) {
        const char *ext = f.first == &shp ? "shp" : "shx";
        size_t at = 0;
        while (at < f.first->size() && at < f.second->size() && (*f.first)[at] == (*f.second)[at])
            at++;
        CHECK(*f.first == *f.second, "%s.%s (%zu bytes, expected %zu) differs from byte %zu (%s)", base.c_str(), ext,
              f.first->size(), f.second->size(), at, at < 100 ? "header" : "records");
    }
}

}  // namespace

// ------------------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // libFuzzer calls this before it acts on -close_fd_mask, so fd 2 is still
    // the real standard error here.
    report_fd = dup(2);
    if (report_fd < 0)
        report_fd = 2;
    __sanitizer_set_report_fd((void *)(intptr_t)report_fd);
    for (int i = 1; i < *argc; i++)
        if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0 && (atoi((*argv)[i] + 15) & 2))
            check_stderr = true;
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string t = base + "/tabweld-fuzz-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        dprintf(report_fd, "fuzz_tabweld: cannot create a folder in %s\n", base.c_str());
        exit(1);
    }
    folder = buf.data();
    atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9 + 4)
        return -1;
    const unsigned flags = data[0], main_sel = data[1], data_sel = data[2];
    const unsigned main_ctl = data[3], data_ctl = data[4];
    size_t main_len = data[5] | (size_t)data[6] << 8;
    const unsigned options = data[7], options2 = data[8];
    const uint8_t *p = data + 9;
    size_t rest = size - 9 - 4;
    // The layer bytes, the input's last four.
    const unsigned layer_opts = data[size - 4], shape_sel = data[size - 3], damage_sel = data[size - 2],
                   shape_seed = data[size - 1];
    const bool with_shapes = layer_opts & 1, matched_only = layer_opts & 2, unmatched_option = layer_opts & 4,
               all_matches = layer_opts & 8, skip_deleted = layer_opts & 16;
    const bool layered = (layer_opts & 31) != 0;
    static const char *const unmatched_names[] = {"u", "O", "m", "u.shp"};
    const std::string unmatched_name = unmatched_names[(layer_opts >> 5) & 3];
    // Without --matched-only, --all-matches and --skip-deleted the output's
    // shapes are the main's, copied.
    const bool copied = !matched_only && !all_matches && !skip_deleted;
    if (main_len > rest)
        main_len = rest;
    const bool same_file = flags & 1, old_output = flags & 2, output_is_main = flags & 4;
    // With the output named like the main table, bits 5-6 say how: bit 5 the
    // main table (and its code page file) stored with upper-case extensions,
    // bit 6 the output spelt with an extension.
    const bool main_upper = output_is_main && (flags & 0x20);
    const std::string main_file = main_upper ? "m.DBF" : "m.dbf", main_cpg = main_upper ? "m.CPG" : "m.cpg";
    const std::string data_file = same_file ? main_file : "d.dbf";
    const unsigned cpg_kind = (flags >> 3) & 3;

    const bool repeat = flags & 0x80;
    const bool verbatim = options & 1, ignore_case = options & 2, numeric_keys = options & 4;
    const unsigned report = (options >> 3) & 3;  // 0 none, 1 plain, else json
    const bool progress = options & 0x20, verbose = options & 0x40, separator = options & 0x80;
    const std::string prefix = (options2 & 1) ? "P_" : "";
    const bool unique_names = options2 & 2, fields_option = options2 & 4;
    const std::string main_bytes = controlled(std::string((const char *)p, main_len), main_ctl, repeat);
    const std::string data_bytes =
        same_file ? main_bytes
                  : controlled(std::string((const char *)p + main_len, rest - main_len), data_ctl, repeat);

    const std::string m = folder + "/m", d = same_file ? m : folder + "/d";
    static const char *const out_spellings[] = {"o", "o.dbf", "o.DBF", "o.shp"};
    const std::string out = output_is_main ? m + ((flags & 0x40) ? ".shp" : "")
                                           : folder + "/" + out_spellings[(flags >> 5) & 3];
    const std::string out_file = folder + "/o.dbf", out_cpg = folder + "/o.cpg";

    // A join writes every main record with the fields of both tables: a
    // small main table of many records and a data table of wide records give
    // an output of gigabytes, which is right but not worth reading back. Such
    // inputs are left out.
    const Table mt = model_table(main_bytes), dt = model_table(data_bytes);
    if (mt.opens && dt.opens && mt.bytes->size() > mt.header_length) {
        uint64_t readable = (mt.bytes->size() - mt.header_length) / mt.record_length;
        if (readable > mt.records)
            readable = mt.records;
        uint64_t width = 1;
        for (const Field &f : mt.fields)
            width += f.width;
        for (const Field &f : dt.fields)
            width += f.width;
        if (readable * width > (8u << 20))
            return -1;
    }

    // A fresh folder for every run.
    remove_folder();
    CHECK(mkdir(folder.c_str(), 0700) == 0, "cannot recreate %s", folder.c_str());
    write_file(folder + "/" + main_file, main_bytes);
    if (!same_file)
        write_file(folder + "/" + data_file, data_bytes);
    std::string cpg;
    if (cpg_kind == 1)
        cpg = "UTF-8\r\n";
    else if (cpg_kind == 2)
        cpg = "\n";
    else if (cpg_kind == 3)
        cpg = std::string(600, '8');
    if (cpg_kind != 0)
        write_file(folder + "/" + main_cpg, cpg);
    if (old_output) {
        write_file(out_file, kJunk);
        write_file(folder + "/o.prj", kJunk);
        write_file(folder + "/o.qix", kJunk);
    }
    // The main layer's files, with --with-shapes and at times without.
    Layer layer;
    if (with_shapes || shape_sel != 0) {
        layer = make_layer(mt.opens ? mt.records : 0, shape_sel, damage_sel, shape_seed, layer_opts & 128);
        if (layer.has_shp)
            write_file(m + ".shp", layer.shp);
        if (layer.has_shx)
            write_file(m + ".shx", layer.shx);
        if (layer.has_prj)
            write_file(m + ".prj", layer.prj);
    }

    // For reproducing by hand: TABWELD_FUZZ_DUMP=DIR keeps a copy of the
    // tables and the command line there.
    if (const char *dump = getenv("TABWELD_FUZZ_DUMP")) {
        mkdir(dump, 0755);
        write_file(std::string(dump) + "/" + main_file, main_bytes);
        write_file(std::string(dump) + "/d.dbf", data_bytes);
        for (const char *ext : {".shp", ".shx", ".prj"}) {
            bool there;
            const std::string f = read_file(m + ext, &there);
            if (there)
                write_file(std::string(dump) + "/m" + ext, f);
        }
        if (cpg_kind != 0)
            write_file(std::string(dump) + "/" + main_cpg, cpg);
    }

    // The model's prediction, step by step as the run goes.
    const std::string main_key = key_name(mt, main_sel), data_key = key_name(dt, data_sel);
    const std::string field_list = fields_option ? chosen_fields(dt, options2) : "";
    Outcome expect;
    std::vector<OutField> out_fields;
    int mk = -1, dk = -1;
    std::map<std::string, uint32_t> first;  // data key form -> first data record
    std::map<std::string, std::vector<uint32_t>> every;  // data key form -> its data records, in order
    std::vector<std::pair<uint32_t, int64_t>> seq;        // the output's main and data records (-1: none)
    std::vector<uint32_t> unmatched_seq;                  // the unmatched table's main records
    uint32_t deleted_main = 0, deleted_data = 0, entered = 0;
    bool unmatched_made = false;                          // the run creates the unmatched table
    auto form_of = [&](const Table &t, const Field &f, uint32_t r) {
        return key_form(key_text(t.record(r) + f.offset, f.width), ignore_case, numeric_keys);
    };
    // A key that begins with "--" is an option unless "--" ended them: the
    // main key an unknown one (a known one's run is another run, not modelled
    // here), the data key one given after the arguments.
    std::vector<std::string> refusal;
    std::vector<std::string> pieces;  // of the field list
    for (size_t at = 0; fields_option;) {
        size_t comma = field_list.find(',', at);
        pieces.push_back(field_list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    bool empty_piece = false;  // or a name given twice
    for (size_t i = 0; i < pieces.size(); i++) {
        empty_piece |= pieces[i].empty();
        for (size_t j = 0; j < i; j++)
            empty_piece |= name_taken({pieces[j].substr(0, 10)}, pieces[i].substr(0, 10));
    }
    std::string shared;  // with --prefix, an output name two fields would have
    std::vector<int> chosen;  // the data fields the list names
    std::string unnamed;      // the first name that finds none
    if (empty_piece) {
        refusal = {"Bad value for --fields: " + field_list};
    } else if (!separator && main_key.compare(0, 2, "--") == 0) {
        const std::string name = main_key.substr(0, main_key.find('='));
        static const std::set<std::string> known = {"--",          "--verbatim", "--ignore-case", "--numeric-keys",
                                                    "--unique-names", "--progress", "--stop-on-eof", "--verbose",
                                                    "--fields",    "--prefix",   "--report",      "--help",
                                                    "--version", "--with-shapes", "--matched-only", "--unmatched",
                                                    "--all-matches", "--skip-deleted"};
        if (known.count(name))
            return -1;
        refusal = {"Unknown option: " + name};
    } else if (!separator && data_key.compare(0, 2, "--") == 0) {
        refusal = {"Options come before the arguments: " + data_key};
    }
    if (!refusal.empty()) {
        refusal.push_back("Usage: tabweld main_key data_key main_table data_table output_table");
        expect.message = refusal.back();
    } else if (!mt.opens)
        expect.message = "Cannot open main table: " + m;
    else if (!dt.opens)
        expect.message = "Cannot open data table: " + d;
    else if ((mk = field_index(mt, main_key)) < 0)
        expect.message = "Cannot locate main key field: " + main_key;
    else if ((dk = field_index(dt, data_key)) < 0)
        expect.message = "Cannot locate data key field: " + data_key;
    else if ([&] {
                 for (const std::string &piece : pieces) {
                     int i = field_index(dt, piece.substr(0, 10));
                     if (i < 0) {
                         unnamed = piece;
                         return true;
                     }
                     chosen.push_back(i);
                 }
                 return false;
             }())
        expect.message = "Cannot locate data field: " + unnamed;
    else if (!prefix.empty() && !unique_names && [&] {
                 std::vector<std::string> names;
                 for (const Field &f : mt.fields)
                     if (f.width > 0)
                         names.push_back(f.name.substr(0, 10));
                 std::vector<int> data_fields = chosen;
                 if (!fields_option)
                     for (size_t i = 0; i < dt.fields.size(); i++)
                         if ((int)i != dk)
                             data_fields.push_back((int)i);
                 for (int i : data_fields) {
                     if (dt.fields[i].width == 0)
                         continue;
                     const std::string name = (prefix + dt.fields[i].name).substr(0, 10);
                     if (name_taken(names, name)) {
                         shared = name;
                         return true;
                     }
                     names.push_back(name);
                 }
                 return false;
             }())
        expect.message = "Two output fields would share a name: " + shared;
    else if (output_is_main)
        expect.message = "Output table would replace an input table: " + out;
    else {
        unsigned long record_length = 1;
        bool fits = true;
        for (size_t i = 0; i < mt.fields.size(); i++)
            if (mt.fields[i].width > 0)
                out_fields.push_back({&mt.fields[i], false});
        if (fields_option) {
            for (int i : chosen)
                if (dt.fields[i].width > 0)
                    out_fields.push_back({&dt.fields[i], true});
        } else {
            for (size_t i = 0; i < dt.fields.size(); i++)
                if ((int)i != dk && dt.fields[i].width > 0)
                    out_fields.push_back({&dt.fields[i], true});
        }
        for (const OutField &f : out_fields) {
            record_length += f.from->width;
            if (f.from->cls != Text && f.from->width > 255)
                fits = false;
        }
        if (out_fields.empty() || out_fields.size() > 2046 || record_length > 65535)
            fits = false;
        uint32_t unreadable = 0;
        while (unreadable < dt.records && dt.readable(unreadable))
            unreadable++;
        // The layer options' refusals come before the output is created:
        // the main layer's shapes, then the unmatched table's name.
        const std::string uname = folder + "/" + unmatched_name;
        std::string refused;
        if (with_shapes && !(refused = layer_open(layer, mt.records, !copied || unmatched_option)).empty())
            refused += m;
        else if (unmatched_option && (unmatched_name == "m" || (same_file && unmatched_name == "d")))
            refused = "Output table would replace an input table: " + uname;
        else if (unmatched_option && unmatched_name == "O")
            refused = "Unmatched table would replace the output table: " + uname;
        size_t main_carried = 0;
        for (const Field &f : mt.fields)
            main_carried += f.width > 0;
        if (!refused.empty())
            expect.message = refused;
        else if (!fits)
            expect.message = "Cannot create output table.";
        else if (unmatched_option && main_carried == 0) {
            expect.message = "Cannot create unmatched table: " + uname;
            expect.output = Outcome::OneZeroByte;
        } else if (unreadable < dt.records) {
            expect.message = "Cannot read data table: " + d;
            expect.output = Outcome::OneZeroByte;
            unmatched_made = unmatched_option;
        } else {
            std::set<std::string> duplicate_forms;
            for (uint32_t r = 0; r < dt.records; r++) {
                if (skip_deleted && dt.record(r)[0] == '*') {
                    deleted_data++;
                    continue;
                }
                const std::string form = form_of(dt, dt.fields[dk], r);
                every[form].push_back(r);
                entered++;
                if (first.emplace(form, r).second)
                    continue;
                if (expect.duplicate_keys.size() < 10 && duplicate_forms.insert(form).second)
                    expect.duplicate_keys.push_back(
                        key_text(dt.record(first[form]) + dt.fields[dk].offset, dt.fields[dk].width));
            }
            expect.output = Outcome::Table;
            unmatched_made = unmatched_option;
            uint32_t i = 0;
            while (i < mt.records && mt.readable(i))
                i++;
            if (i < mt.records)
                expect.message = "Cannot read main table: " + m;
            else
                expect.status = 0;
            // The output's records: main record and data record (-1 for
            // none) of each, in order; the unmatched table's main records.
            std::set<std::string> unmatched_forms;
            for (uint32_t r = 0; r < i; r++) {
                if (skip_deleted && mt.record(r)[0] == '*') {
                    deleted_main++;
                    continue;
                }
                const std::string form = form_of(mt, mt.fields[mk], r);
                auto hit = every.find(form);
                if (hit != every.end()) {
                    expect.joined++;
                    for (uint32_t dr : hit->second) {
                        seq.push_back({r, (int64_t)dr});
                        if (!all_matches)
                            break;
                    }
                } else {
                    if (unmatched_option)
                        unmatched_seq.push_back(r);
                    if (!matched_only)
                        seq.push_back({r, -1});
                    if (expect.unmatched_keys.size() < 10 && unmatched_forms.insert(form).second)
                        expect.unmatched_keys.push_back(
                            key_text(mt.record(r) + mt.fields[mk].offset, mt.fields[mk].width));
                }
                if (seq.size() * (record_length + 24) > (8u << 20))
                    return -1;  // an output too large to be worth reading back
            }
            // A copy of a damaged layer cut short keeps the records before
            // the first index entry that lies outside the .shp.
            if (with_shapes && copied && !unmatched_option && i < mt.records) {
                size_t within = 0;
                while (within < seq.size() && 108 + 8 * within <= layer.shx.size()) {
                    const uint64_t at = (uint64_t)be32(layer.shx, 100 + 8 * within) * 2,
                                   length = (uint64_t)be32(layer.shx, 104 + 8 * within) * 2;
                    if (at < 100 || at + 8 + length > layer.shp.size())
                        break;
                    within++;
                }
                if (within < seq.size())
                    seq.resize(within);
            }
            expect.output_records = (uint32_t)seq.size();
        }
    }

    // The run, with standard output and (when free) standard error captured.
    std::vector<std::string> args = {"tabweld"};
    if (verbatim)
        args.push_back("--verbatim");
    if (ignore_case)
        args.push_back("--ignore-case");
    if (numeric_keys)
        args.push_back("--numeric-keys");
    if (report == 1)
        args.push_back("--report");
    else if (report != 0)
        args.push_back("--report=json");
    if (progress)
        args.push_back("--progress");
    if (verbose)
        args.push_back("--verbose");
    if (!prefix.empty())
        args.push_back("--prefix=" + prefix);
    if (fields_option)
        args.push_back("--fields=" + field_list);
    if (unique_names)
        args.push_back("--unique-names");
    if (with_shapes)
        args.push_back("--with-shapes");
    if (matched_only)
        args.push_back("--matched-only");
    if (unmatched_option)
        args.push_back("--unmatched=" + folder + "/" + unmatched_name);
    if (all_matches)
        args.push_back("--all-matches");
    if (skip_deleted)
        args.push_back("--skip-deleted");
    if (separator)
        args.push_back("--");
    for (const std::string &a : {main_key, data_key, m, d, out})
        args.push_back(a);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (const char *dump = getenv("TABWELD_FUZZ_DUMP")) {
        std::string line = "tabweld";
        for (size_t i = 1; i + 5 < args.size(); i++)
            line += " " + args[i];
        line += " '" + main_key + "' '" + data_key + "' m " + (same_file ? "m " : "d ") +
                (output_is_main ? out.substr(folder.size() + 1) : out_spellings[(flags >> 5) & 3]) + "\n";
        write_file(std::string(dump) + "/command", line);
    }
    const std::string out_path = folder + "/.stdout", err_path = folder + "/.stderr";
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = -1;
    int cap_out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(saved_out >= 0 && cap_out >= 0, "cannot capture standard output");
    dup2(cap_out, 1);
    close(cap_out);
    if (check_stderr) {
        saved_err = dup(2);
        int cap_err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK(saved_err >= 0 && cap_err >= 0, "cannot capture standard error");
        dup2(cap_err, 2);
        close(cap_err);
    }
    const int status = tabweld_main((int)args.size(), argv.data());
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    close(saved_out);
    if (check_stderr) {
        dup2(saved_err, 2);
        close(saved_err);
    }

    // Status, messages.
    CHECK(status == 0 || status == 1, "status %d", status);
    bool exists;
    const std::string stdout_text = read_file(out_path, &exists);
    unlink(out_path.c_str());
    if (report == 0 || expect.status != 0 || status != 0)
        CHECK(stdout_text.empty(), "something was written to standard output: '%s'", stdout_text.c_str());
    if (check_stderr) {
        std::string err = read_file(err_path, &exists);
        unlink(err_path.c_str());
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < err.size()) {
            size_t nl = err.find('\n', pos);
            if (!refusal.empty())
                break;
            CHECK(nl != std::string::npos, "standard error does not end with a newline: '%s'", err.c_str());
            lines.push_back(err.substr(pos, nl - pos));
            pos = nl + 1;
        }
        if (!refusal.empty()) {
            // Its text whole: a name in it may hold a line break.
            CHECK(err == refusal[0] + "\n" + refusal[1] + "\n",
                  "a refused command line gave '%s', expected '%s' and the usage line", err.c_str(), refusal[0].c_str());
        } else {
            // The message last (none after a join that succeeds); before it,
            // with --verbose, at most one reason line; before that the
            // library's lines, and with --progress the percent lines.
            // A field name in the message may hold line breaks: its lines
            // are one.
            for (size_t breaks = (size_t)std::count(expect.message.begin(), expect.message.end(), '\n');
                 breaks > 0 && lines.size() >= 2; breaks--) {
                lines[lines.size() - 2] += "\n" + lines.back();
                lines.pop_back();
            }
            size_t n = lines.size();
            if (!expect.message.empty()) {
                CHECK(n > 0 && lines[n - 1] == expect.message, "message '%s', expected '%s'",
                      n > 0 ? lines[n - 1].c_str() : "", expect.message.c_str());
                n--;
                if (verbose && n > 0 && lines[n - 1].compare(0, 9, "tabweld: ") == 0) {
                    CHECK(lines[n - 1].find(": ", 9) != std::string::npos, "reason line '%s'", lines[n - 1].c_str());
                    CHECK(expect.message.compare(0, 13, "Cannot locate") != 0 &&
                              expect.message.compare(0, 12, "Output table") != 0 &&
                              expect.message.compare(0, 10, "Two output") != 0 &&
                              expect.message.compare(0, 10, "Main shape") != 0 &&
                              expect.message.compare(0, 10, "Unmatched ") != 0,
                          "a reason line '%s' before '%s'", lines[n - 1].c_str(), expect.message.c_str());
                    n--;
                }
            }
            int percent = -1;
            for (size_t i = 0; i < n; i++) {
                const std::string &line = lines[i];
                if (progress && line.compare(0, 9, "progress ") == 0) {
                    CHECK(line == "progress " + std::to_string(percent + 1), "'%s' after progress %d", line.c_str(),
                          percent);
                    percent++;
                    continue;
                }
                const std::string tail = ") failed on DBF file.";
                bool library_line = (line.compare(0, 6, "fseek(") == 0 || line.compare(0, 6, "fread(") == 0) &&
                                    line.size() > tail.size() &&
                                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
                CHECK(library_line, "unexpected line on standard error: '%s'", line.c_str());
            }
            // Progress begins once the output table exists, and reaches 100
            // when the join succeeds.
            if (progress) {
                // (and the unmatched table with it, when the layer options ask)
                if (expect.output == Outcome::Untouched ||
                    expect.message.compare(0, 29, "Cannot create unmatched table") == 0)
                    CHECK(percent == -1, "progress lines before the output was created");
                else
                    CHECK(percent >= (expect.status == 0 ? 100 : 0) && percent <= 100,
                          "progress ended at %d", percent);
            }
        }
    }
    CHECK(status == expect.status, "status %d, expected %d (expected message '%s')", status, expect.status,
          expect.message.c_str());
    if (report != 0 && status == 0) {
        // The counts first, then the key lists, where their texts read alike
        // in every code page; the encodings' names are not modelled.
        const bool json = report != 1;
        const uint64_t data_keys = first.size();
        std::vector<std::pair<const char *, uint64_t>> counts = {
            {"main_records", mt.records},
            {"data_records", dt.records},
            {"joined", expect.joined},
            {"unmatched", mt.records - deleted_main - expect.joined},
            {"data_keys", data_keys},
            {"duplicate_data_records", entered - data_keys},
        };
        if (layered)
            counts.push_back({"output_records", seq.size()});
        if (unmatched_option)
            counts.push_back({"unmatched_records_written", unmatched_seq.size()});
        if (skip_deleted) {
            counts.push_back({"deleted_main_skipped", deleted_main});
            counts.push_back({"deleted_data_skipped", deleted_data});
        }
        std::string want = json ? "{" : "";
        for (const auto &c : counts)
            want += json ? "\"" + std::string(c.first) + "\":" + std::to_string(c.second) + ","
                         : std::string(c.first) + ": " + std::to_string(c.second) + "\n";
        const std::pair<const char *, const std::vector<std::string> *> lists[] = {
            {"unmatched_keys", &expect.unmatched_keys}, {"duplicate_keys", &expect.duplicate_keys}};
        bool lists_known = true;
        for (const auto &l : lists) {
            if (!lists_known || !plain_ascii(*l.second)) {
                lists_known = false;
                break;
            }
            want += json ? "\"" + std::string(l.first) + "\":[" : std::string(l.first) + ":\n";
            for (size_t i = 0; i < l.second->size(); i++)
                want += json ? (i > 0 ? "," : "") + json_text((*l.second)[i]) : "  " + (*l.second)[i] + "\n";
            if (json)
                want += "],";
        }
        if (lists_known)
            want += json ? "\"key_encoding\":\"" : "key_encoding: ";
        CHECK(stdout_text.compare(0, want.size(), want) == 0, "report '%s', expected it to begin '%s'",
              stdout_text.c_str(), want.c_str());
        if (json)
            CHECK(stdout_text.size() > 2 && stdout_text.compare(stdout_text.size() - 2, 2, "}\n") == 0 &&
                      stdout_text.find('\n') == stdout_text.size() - 1,
                  "the JSON report is not one line holding one object: '%s'", stdout_text.c_str());
        else
            CHECK(stdout_text.find("\ndata_key_encoding: ") != std::string::npos && stdout_text.back() == '\n',
                  "the plain report ends otherwise: '%s'", stdout_text.c_str());
    }

    // Inputs unchanged, and no file but the output.
    CHECK(read_file(folder + "/" + main_file, &exists) == main_bytes && exists, "the main table was changed");
    CHECK(read_file(folder + "/" + data_file, &exists) == data_bytes && exists, "the data table was changed");
    if (cpg_kind != 0)
        CHECK(read_file(folder + "/" + main_cpg, &exists) == cpg && exists,
              "the main table's code page file was changed or removed");
    for (const char *ext : {".shp", ".shx", ".prj"}) {
        const bool made = ext[3] == 'p' ? layer.has_shp : ext[3] == 'x' ? layer.has_shx : layer.has_prj;
        const std::string &bytes = ext[3] == 'p' ? layer.shp : ext[3] == 'x' ? layer.shx : layer.prj;
        const std::string now = read_file(m + ext, &exists);
        CHECK(exists == (layer.made && made) && (!exists || now == bytes), "the main layer's %s was changed", ext);
    }
    std::set<std::string> allowed = {main_file, main_cpg, data_file, "o.dbf", "o.cpg", "m.shp", "m.shx", "m.prj"};
    if (old_output)
        allowed.insert({"o.prj", "o.qix"});
    if (with_shapes && expect.output != Outcome::Untouched)
        allowed.insert({"o.shp", "o.shx", "o.prj"});
    if (unmatched_option && expect.output != Outcome::Untouched) {
        allowed.insert({"u.dbf", "u.cpg"});
        if (with_shapes && unmatched_made)
            allowed.insert({"u.shp", "u.shx", "u.prj"});
    }
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(dir))
            CHECK(e->d_name[0] == '.' || allowed.count(e->d_name), "the run left a file %s", e->d_name);
        closedir(dir);
    }

    // The output.
    const std::string o = read_file(out_file, &exists);
    if (expect.output == Outcome::Untouched) {
        if (old_output)
            CHECK(exists && o == kJunk, "an output that existed before a failed run was changed");
        else
            CHECK(!exists, "a run that failed before creating the output left one (%zu bytes)", o.size());
        CHECK(!read_file(out_cpg, &exists).size() && !exists, "a run that failed before creating the output left a code page file");
        if (old_output)
            for (const char *stale : {"/o.prj", "/o.qix"})
                CHECK(read_file(folder + stale, &exists) == kJunk, "a run that failed before creating the output changed %s",
                      stale + 1);
        return 0;
    }
    // An output's layer, beside the output created.
    const bool output_there = exists;
    if (old_output) {
        const std::string qix = read_file(folder + "/o.qix", &exists);
        CHECK(with_shapes ? !exists : qix == kJunk, with_shapes ? "a stale o.qix was left" : "o.qix was touched");
        if (!with_shapes)
            CHECK(read_file(folder + "/o.prj", &exists) == kJunk, "o.prj was touched without --with-shapes");
    }
    if (!with_shapes)
        for (const char *ext : {"/o.shp", "/o.shx", "/u.shp", "/u.shx"}) {
            read_file(folder + ext, &exists);
            CHECK(!exists, "%s was written without --with-shapes", ext + 1);
        }
    std::vector<uint32_t> shaped;  // the main records of the output's shapes
    for (const auto &rec : seq)
        shaped.push_back(rec.first);
    if (with_shapes) {
        // A copy of the main's files when every main record is written
        // once, in order; else the output's shapes, in step with its records.
        const bool whole = expect.output == Outcome::Table && copied && expect.status == 0;
        check_layer(folder, "o", layer, expect.output == Outcome::Table ? shaped : std::vector<uint32_t>(), whole);
        if (unmatched_made)
            check_layer(folder, "u", layer, expect.output == Outcome::Table ? unmatched_seq : std::vector<uint32_t>(),
                        false);
    }
    if (expect.output == Outcome::OneZeroByte) {
        CHECK(output_there && o == std::string(1, '\0'), "the output is not one zero byte (%zu bytes)", o.size());
        if (unmatched_option) {
            const std::string u = read_file(folder + "/u.dbf", &exists);
            CHECK(!exists || u == std::string(1, '\0'), "the unmatched table is not one zero byte (%zu bytes)",
                  u.size());
        }
        return 0;
    }

    // A table whose header describes its records exactly.
    CHECK(output_there && o.size() >= 33, "the output is no table (%zu bytes)", o.size());
    const uint32_t records = le32(o, 4);
    const unsigned hlen = le16(o, 8), rlen = le16(o, 10);
    CHECK(o[0] == 0x03, "output version byte %u", u8(o, 0));
    CHECK(records == expect.output_records, "output declares %u records, expected %u", records,
          expect.output_records);
    CHECK(hlen == 32 + 32 * out_fields.size() + 1, "output header length %u for %zu fields", hlen,
          out_fields.size());
    unsigned long expect_rlen = 1;
    for (const OutField &f : out_fields)
        expect_rlen += f.from->width;
    CHECK(rlen == expect_rlen, "output record length %u, expected %lu", rlen, expect_rlen);
    CHECK((uint64_t)o.size() == (uint64_t)hlen + (uint64_t)records * rlen + 1,
          "output of %zu bytes for header %u + %u records of %u + end mark", o.size(), hlen, records, rlen);
    CHECK(u8(o, o.size() - 1) == 0x1a, "no end mark after the last record");
    CHECK(u8(o, hlen - 1) == 0x0d, "no terminator after the descriptors");
    if (cpg_kind == 0)
        CHECK(u8(o, 29) == u8(main_bytes, 29), "language driver %u, main table has %u", u8(o, 29),
              u8(main_bytes, 29));
    std::vector<unsigned> offsets;
    unsigned offset = 1;
    std::vector<std::string> names;  // the output fields' names so far
    for (size_t k = 0; k < out_fields.size(); k++) {
        const Field &f = *out_fields[k].from;
        size_t dsc = 32 + 32 * k;
        std::string given = ((out_fields[k].from_data ? prefix : "") + f.name).substr(0, 10);
        if (out_fields[k].from_data && unique_names && name_taken(names, given)) {
            for (int suffix = 1;; suffix++) {
                const std::string tail = "_" + std::to_string(suffix);
                const std::string candidate =
                    given.substr(0, given.size() + tail.size() <= 10 ? given.size() : 10 - tail.size()) + tail;
                if (!name_taken(names, candidate)) {
                    given = candidate;
                    break;
                }
            }
        }
        names.push_back(given);
        std::string name(11, '\0');
        name.replace(0, given.size(), given);
        CHECK(o.compare(dsc, 11, name) == 0, "output field %zu: name differs from '%s'", k, given.c_str());
        const char type = out_type(f, verbatim);
        CHECK(o[dsc + 11] == type, "output field %zu: type %c, expected %c", k, o[dsc + 11], type);
        const unsigned b16 = u8(o, dsc + 16), b17 = u8(o, dsc + 17);
        if (f.cls == Text)
            CHECK((b16 | b17 << 8) == f.width, "output field %zu: width %u, expected %u", k, b16 | b17 << 8,
                  f.width);
        else
            CHECK(b16 == f.width && b17 == (f.cls == Double ? f.decimals : 0),
                  "output field %zu: width %u decimals %u, expected %u %u", k, b16, b17, f.width,
                  f.cls == Double ? f.decimals : 0);
        offsets.push_back(offset);
        offset += f.width;
    }

    // The records: every value by the value rules, or with --verbatim as
    // stored, and the NULL markers of a miss.
    size_t main_fields = 0;  // the output's first fields, the main's
    while (main_fields < out_fields.size() && !out_fields[main_fields].from_data)
        main_fields++;
    auto expected_value = [&](size_t k, const char *src, const char *match) {
        const Field &f = *out_fields[k].from;
        std::string expected;
        const char type = out_type(f, verbatim);
        if (out_fields[k].from_data && match == nullptr)
            expected.assign(f.width, type == 'C' ? '\0' : type == 'L' ? '?' : type == 'D' ? '0' : '*');
        else if (verbatim)
            expected.assign((out_fields[k].from_data ? match : src) + f.offset, f.width);
        else if (f.cls == Logical)
            expected.assign(f.width, '?');
        else if (f.cls == Text) {
            expected = key_text((out_fields[k].from_data ? match : src) + f.offset, f.width);
            expected.resize(f.width, ' ');
        } else
            expected = numeric_value((out_fields[k].from_data ? match : src) + f.offset, f.width, f.cls, f.decimals);
        return expected;
    };
    for (uint32_t i = 0; i < records; i++) {
        const char *rec = o.data() + hlen + (size_t)i * rlen;
        CHECK(rec[0] == ' ', "output record %u is marked deleted", i);
        const char *src = mt.record(seq[i].first);
        const char *match = seq[i].second >= 0 ? dt.record((uint32_t)seq[i].second) : nullptr;
        for (size_t k = 0; k < out_fields.size(); k++) {
            const Field &f = *out_fields[k].from;
            const char *got = rec + offsets[k];
            const std::string expected = expected_value(k, src, match);
            CHECK(memcmp(got, expected.data(), f.width) == 0,
                  "output record %u (main %u, data %lld) field %zu ('%s') is '%s', expected '%s'", i, seq[i].first,
                  (long long)seq[i].second, k, f.name.c_str(), std::string(got, f.width).c_str(), expected.c_str());
        }
    }

    // The unmatched table: the output's main fields, a record for each main
    // record without a match.
    if (unmatched_made) {
        const std::string u = read_file(folder + "/u.dbf", &exists);
        CHECK(exists && u.size() >= 33, "the unmatched table is no table (%zu bytes)", u.size());
        const uint32_t urecords = le32(u, 4);
        const unsigned uhlen = le16(u, 8), urlen = le16(u, 10);
        unsigned long want_rlen = 1;
        for (size_t k = 0; k < main_fields; k++)
            want_rlen += out_fields[k].from->width;
        CHECK(urecords == unmatched_seq.size(), "the unmatched table declares %u records, expected %zu", urecords,
              unmatched_seq.size());
        CHECK(uhlen == 32 + 32 * main_fields + 1 && urlen == want_rlen,
              "unmatched table header length %u, record length %u, for %zu fields of %lu", uhlen, urlen, main_fields,
              want_rlen);
        CHECK((uint64_t)u.size() == (uint64_t)uhlen + (uint64_t)urecords * urlen + 1 && u.back() == 0x1a,
              "unmatched table of %zu bytes for header %u + %u records of %u + end mark", u.size(), uhlen, urecords,
              urlen);
        CHECK(u[0] == o[0] && u[29] == o[29] && u.compare(32, 32 * main_fields, o, 32, 32 * main_fields) == 0 &&
                  u8(u, uhlen - 1) == 0x0d,
              "the unmatched table's header differs from the output's main fields");
        for (uint32_t i = 0; i < urecords; i++) {
            const char *rec = u.data() + uhlen + (size_t)i * urlen;
            CHECK(rec[0] == ' ', "unmatched record %u is marked deleted", i);
            for (size_t k = 0; k < main_fields; k++) {
                const std::string expected = expected_value(k, mt.record(unmatched_seq[i]), nullptr);
                CHECK(memcmp(rec + offsets[k], expected.data(), expected.size()) == 0,
                      "unmatched record %u (main %u) field %zu is '%s', expected '%s'", i, unmatched_seq[i], k,
                      std::string(rec + offsets[k], expected.size()).c_str(), expected.c_str());
            }
        }
    }
    return 0;
}
