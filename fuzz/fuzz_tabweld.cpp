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
//   - both inputs (and a code page file beside the main table) are unchanged
//     byte for byte, and no other file appeared in the folder.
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
//   9...  the main table's bytes, then the data table's bytes (the rest)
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
    if (size < 9)
        return -1;
    const unsigned flags = data[0], main_sel = data[1], data_sel = data[2];
    const unsigned main_ctl = data[3], data_ctl = data[4];
    size_t main_len = data[5] | (size_t)data[6] << 8;
    const unsigned options = data[7], options2 = data[8];
    const uint8_t *p = data + 9;
    size_t rest = size - 9;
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
    if (old_output)
        write_file(out_file, kJunk);

    // For reproducing by hand: TABWELD_FUZZ_DUMP=DIR keeps a copy of the
    // tables and the command line there.
    if (const char *dump = getenv("TABWELD_FUZZ_DUMP")) {
        mkdir(dump, 0755);
        write_file(std::string(dump) + "/" + main_file, main_bytes);
        write_file(std::string(dump) + "/d.dbf", data_bytes);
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
                                                    "--version"};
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
        if (!fits)
            expect.message = "Cannot create output table.";
        else if (unreadable < dt.records) {
            expect.message = "Cannot read data table: " + d;
            expect.output = Outcome::OneZeroByte;
        } else {
            std::set<std::string> duplicate_forms;
            for (uint32_t r = 0; r < dt.records; r++) {
                const std::string form = form_of(dt, dt.fields[dk], r);
                if (first.emplace(form, r).second)
                    continue;
                if (expect.duplicate_keys.size() < 10 && duplicate_forms.insert(form).second)
                    expect.duplicate_keys.push_back(
                        key_text(dt.record(first[form]) + dt.fields[dk].offset, dt.fields[dk].width));
            }
            expect.output = Outcome::Table;
            uint32_t i = 0;
            while (i < mt.records && mt.readable(i))
                i++;
            expect.output_records = i;
            if (i < mt.records)
                expect.message = "Cannot read main table: " + m;
            else
                expect.status = 0;
            std::set<std::string> unmatched_forms;
            for (uint32_t r = 0; r < i; r++) {
                const std::string form = form_of(mt, mt.fields[mk], r);
                if (first.count(form))
                    expect.joined++;
                else if (expect.unmatched_keys.size() < 10 && unmatched_forms.insert(form).second)
                    expect.unmatched_keys.push_back(key_text(mt.record(r) + mt.fields[mk].offset, mt.fields[mk].width));
            }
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
                              expect.message.compare(0, 10, "Two output") != 0,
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
                if (expect.output == Outcome::Untouched)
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
        const std::pair<const char *, uint64_t> counts[] = {
            {"main_records", mt.records},
            {"data_records", dt.records},
            {"joined", expect.joined},
            {"unmatched", mt.records - expect.joined},
            {"data_keys", data_keys},
            {"duplicate_data_records", dt.records - data_keys},
        };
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
    std::set<std::string> allowed = {main_file, main_cpg, data_file, "o.dbf", "o.cpg"};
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
        return 0;
    }
    if (expect.output == Outcome::OneZeroByte) {
        CHECK(exists && o == std::string(1, '\0'), "the output is not one zero byte (%zu bytes)", o.size());
        return 0;
    }

    // A table whose header describes its records exactly.
    CHECK(exists && o.size() >= 33, "the output is no table (%zu bytes)", o.size());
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
    for (uint32_t i = 0; i < records; i++) {
        const char *rec = o.data() + hlen + (size_t)i * rlen;
        CHECK(rec[0] == ' ', "output record %u is marked deleted", i);
        const char *src = mt.record(i);
        auto hit = first.find(form_of(mt, mt.fields[mk], i));
        const char *match = hit != first.end() ? dt.record(hit->second) : nullptr;
        for (size_t k = 0; k < out_fields.size(); k++) {
            const Field &f = *out_fields[k].from;
            const char *got = rec + offsets[k];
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
                expected = numeric_value((out_fields[k].from_data ? match : src) + f.offset, f.width, f.cls,
                                         f.decimals);
            CHECK(memcmp(got, expected.data(), f.width) == 0, "output record %u field %zu ('%s') is '%s', expected '%s'",
                  i, k, f.name.c_str(), std::string(got, f.width).c_str(), expected.c_str());
        }
    }
    return 0;
}
