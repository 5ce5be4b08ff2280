// straightforward_join.h - the join made of nothing but the DBF library's
// per-field calls, one read and one write per field, as the copy rule names
// them. The benchmark times it against tabweld; the differential test uses
// it, bridged, as the reference that tabweld's output must equal byte for
// byte.
//
// Unbridged, it makes exactly the library's calls: DBFReadStringAttribute
// into DBFWriteStringAttribute, DBFReadIntegerAttribute into
// DBFWriteIntegerAttribute, DBFReadDoubleAttribute into
// DBFWriteDoubleAttribute, DBFWriteNULLAttribute for logicals and misses.
//
// Bridged, it corrects the ways the installed library release departs from
// what the tool promises, still through the library's own calls and its
// DBFInfo record:
//   - character (and other non-N/F) fields use 16-bit widths (length byte
//     low, decimal byte high) when those fit the declared record length, on
//     input and output;
//   - fields are classed by native type letter and decimals alone;
//   - a NULL character field holds zero bytes, not blanks;
//   - integers are read as atof reads the stored text, truncated toward
//     zero; beyond the signed 32-bit range a plain decimal integer keeps its
//     digits, any other finite value prints as %.0f, and infinity or
//     not-a-number gives the numeric NULL marker;
//   - numbers in an N field of width 255 are right-aligned in the full width;
//   - not-a-number with its sign bit set prints as "-nan", whose sign some C
//     libraries' printf drops (mingw-w64's);
//   - a number whose text converts nothing ("-", "-.") is 0, where some C
//     libraries' atof gives a negative zero (the Windows runtime's).
#ifndef STRAIGHTFORWARD_JOIN_H
#define STRAIGHTFORWARD_JOIN_H

#include <shapefil.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace straightforward {

enum Class { String = 0, Integer = 1, Double = 2, Logical = 3 };

struct Field {
    char name[12];
    char type;
    int width;
    int decimals;
    Class cls;
};

inline Class class_of(char type, int decimals)
{
    if (type == 'N' || type == 'F')
        return decimals > 0 ? Double : Integer;
    if (type == 'D')
        return Integer;
    if (type == 'L')
        return Logical;
    return String;
}

// The fields of an open table, from its stored descriptors. Bridged, the
// library's own field sizes and offsets are set to the 16-bit widths when
// those fit the record length.
inline std::vector<Field> fields_of(DBFHandle h, bool bridged)
{
    std::vector<Field> fields;
    int n = DBFGetFieldCount(h);
    long wide = 1;
    for (int i = 0; i < n; i++) {
        Field f;
        int width = 0, decimals = 0;
        DBFGetFieldInfo(h, i, f.name, &width, &decimals);
        const unsigned char *d = (const unsigned char *)h->pszHeader + 32 * i;
        f.type = DBFGetNativeFieldType(h, i);
        f.width = width;
        f.decimals = (f.type == 'N' || f.type == 'F') ? d[17] : 0;
        if (bridged && f.type != 'N' && f.type != 'F')
            f.width = d[16] | (d[17] << 8);
        f.cls = class_of(f.type, f.decimals);
        wide += f.width;
        fields.push_back(f);
    }
    if (bridged && wide <= h->nRecordLength) {
        int offset = 1;
        for (int i = 0; i < n; i++) {
            h->panFieldSize[i] = fields[i].width;
            h->panFieldOffset[i] = offset;
            offset += fields[i].width;
        }
    } else {
        for (int i = 0; i < n; i++)
            fields[i].width = h->panFieldSize[i];
    }
    return fields;
}

// Adds an output field; a character field wider than the library's 255 gets
// its full width set in the descriptor and the library's record layout.
inline bool add_field(DBFHandle out, const Field &f)
{
    DBFFieldType type = f.cls == String    ? FTString
                        : f.cls == Integer ? FTInteger
                        : f.cls == Double  ? FTDouble
                                           : FTLogical;
    int record_length = out->nRecordLength;
    int i = DBFAddField(out, f.name, type, f.width > 255 ? 255 : f.width,
                        f.cls == Double ? f.decimals : 0);
    if (i < 0)
        return false;
    if (f.width > 255) {
        out->pszCurrentRecord = (char *)realloc(out->pszCurrentRecord, (size_t)record_length + f.width);
        out->nRecordLength = record_length + f.width;
        out->panFieldSize[i] = f.width;
        out->pszHeader[32 * i + 16] = (char)(f.width & 0xff);
        out->pszHeader[32 * i + 17] = (char)(f.width >> 8);
    }
    return true;
}

// Writes text right-aligned (or its first width characters) into a numeric
// output field.
inline void write_number_text(DBFHandle out, int i, int j, int width, const std::string &text)
{
    std::string field;
    if ((int)text.size() >= width)
        field = text.substr(0, (size_t)width);
    else
        field = std::string((size_t)width - text.size(), ' ') + text;
    DBFWriteAttributeDirectly(out, i, j, &field[0]);
}

// A plain decimal integer (white space, optional sign, digits) as sign and
// digits without leading zeros; empty when the text is not one.
inline std::string plain_integer(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    const char *digits = s;
    while (*s >= '0' && *s <= '9')
        s++;
    if (s == digits || *s != '\0')
        return std::string();
    while (digits < s - 1 && *digits == '0')
        digits++;
    std::string r(digits, s);
    return negative && r != "0" ? "-" + r : r;
}

// Whether field k of record r holds a text of which no number is read: a
// lone sign, a sign and a point, nothing but blanks.
inline bool read_nothing(DBFHandle src, int r, int k)
{
    const char *text = DBFReadStringAttribute(src, r, k);
    char *end;
    strtod(text, &end);
    return end == text;
}

inline void null_field(DBFHandle out, int i, int j, const Field &f, bool bridged)
{
    DBFWriteNULLAttribute(out, i, j);
    if (bridged && f.cls == String)
        memset(out->pszCurrentRecord + out->panFieldOffset[j], 0, (size_t)f.width);
}

// Field k of record r of src into output field j of output record i.
inline void copy_field(DBFHandle src, int r, int k, DBFHandle out, int i, int j, const Field &f,
                       bool bridged)
{
    switch (f.cls) {
    case String:
        DBFWriteStringAttribute(out, i, j, DBFReadStringAttribute(src, r, k));
        break;
    case Integer:
        if (!bridged) {
            DBFWriteIntegerAttribute(out, i, j, DBFReadIntegerAttribute(src, r, k));
        } else {
            double whole = std::trunc(DBFReadDoubleAttribute(src, r, k));
            if (whole >= -2147483648.0 && whole <= 2147483647.0) {
                if (f.width < 255)
                    DBFWriteIntegerAttribute(out, i, j, (int)whole);
                else
                    write_number_text(out, i, j, f.width, std::to_string((int)whole));
                break;
            }
            std::string digits = plain_integer(DBFReadStringAttribute(src, r, k));
            if (digits.empty() && !std::isfinite(whole)) {
                DBFWriteNULLAttribute(out, i, j);
            } else if (digits.empty()) {
                char text[400];
                snprintf(text, sizeof text, "%.0f", whole);
                write_number_text(out, i, j, f.width, text);
            } else {
                write_number_text(out, i, j, f.width, digits);
            }
        }
        break;
    case Double: {
        double value = bridged && read_nothing(src, r, k) ? 0.0 : DBFReadDoubleAttribute(src, r, k);
        if (bridged && std::isnan(value) && std::signbit(value)) {
            write_number_text(out, i, j, f.width, "-nan");
        } else if (bridged && f.width >= 255) {
            char text[1024];
            snprintf(text, sizeof text, "%.*f", f.decimals, value);
            write_number_text(out, i, j, f.width, text);
        } else {
            DBFWriteDoubleAttribute(out, i, j, value);
        }
        break;
    }
    default:
        DBFWriteNULLAttribute(out, i, j);
        break;
    }
}

// Joins main and data on the given key fields into a new table at out_path
// (a ".dbf" path). Returns false when a table cannot be opened or created.
inline bool join(const char *main_path, const char *data_path, int main_key, int data_key,
                 const char *out_path, bool bridged)
{
    DBFHandle main = DBFOpen(main_path, "rb");
    DBFHandle data = DBFOpen(data_path, "rb");
    if (main == nullptr || data == nullptr)
        return false;
    std::vector<Field> mf = fields_of(main, bridged), df = fields_of(data, bridged);
    DBFHandle out = DBFCreateEx(out_path, DBFGetCodePage(main));
    if (out == nullptr)
        return false;
    std::vector<Field> of;
    for (const Field &f : mf)
        of.push_back(f);
    for (int k = 0; k < (int)df.size(); k++)
        if (k != data_key)
            of.push_back(df[k]);
    for (const Field &f : of)
        if (!add_field(out, f))
            return false;

    std::unordered_map<std::string, int> lookup;
    int n = DBFGetRecordCount(data);
    for (int r = 0; r < n; r++)
        lookup.emplace(DBFReadStringAttribute(data, r, data_key), r);

    int m = DBFGetRecordCount(main);
    for (int i = 0; i < m; i++) {
        int j = 0;
        for (int k = 0; k < (int)mf.size(); k++, j++)
            copy_field(main, i, k, out, i, j, of[j], bridged);
        auto hit = lookup.find(DBFReadStringAttribute(main, i, main_key));
        if (hit != lookup.end()) {
            for (int k = 0; k < (int)df.size(); k++)
                if (k != data_key) {
                    copy_field(data, hit->second, k, out, i, j, of[j], bridged);
                    j++;
                }
        } else {
            for (; j < (int)of.size(); j++)
                null_field(out, i, j, of[j], bridged);
        }
    }
    DBFClose(out);
    DBFClose(data);
    DBFClose(main);
    return true;
}

}  // namespace straightforward

#endif
