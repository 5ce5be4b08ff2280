// Shapefile layers built byte by byte (the .shp and .shx beside a table made
// with dbf_fixture.h), and a reader of a written layer that does not use the
// library: every header, length, record number and index entry checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace shpfix {

inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (24 - 8 * i));
    return s;
}

inline std::string le32(int32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)((uint32_t)v >> (8 * i));
    return s;
}

inline std::string le64(double d)
{
    uint64_t v;
    std::memcpy(&v, &d, 8);
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

inline uint32_t get_be32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | (unsigned char)s[at + i];
    return v;
}

inline double get_le64(const std::string &s, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | (unsigned char)s[at + i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

typedef std::vector<std::pair<double, double>> Points;

// Shape contents (the bytes after a record header), each with its type first.
inline std::string null_shape() { return le32(0); }

inline std::string point(double x, double y) { return le32(1) + le64(x) + le64(y); }

inline std::string point_zm(double x, double y, double z, double m) { return le32(11) + le64(x) + le64(y) + le64(z) + le64(m); }

inline std::string box_of(const Points &pts)
{
    double x0 = pts[0].first, y0 = pts[0].second, x1 = x0, y1 = y0;
    for (const auto &p : pts) {
        x0 = std::min(x0, p.first), x1 = std::max(x1, p.first);
        y0 = std::min(y0, p.second), y1 = std::max(y1, p.second);
    }
    return le64(x0) + le64(y0) + le64(x1) + le64(y1);
}

inline std::string multipoint(const Points &pts)
{
    std::string s = le32(8) + box_of(pts) + le32((int32_t)pts.size());
    for (const auto &p : pts)
        s += le64(p.first) + le64(p.second);
    return s;
}

// A polyline (type 3) or polygon (type 5) of one part per entry of parts.
inline std::string parted(int type, const std::vector<Points> &parts)
{
    Points all;
    std::string starts;
    for (const Points &p : parts) {
        starts += le32((int32_t)all.size());
        all.insert(all.end(), p.begin(), p.end());
    }
    std::string s = le32(type) + box_of(all) + le32((int32_t)parts.size()) + le32((int32_t)all.size()) + starts;
    for (const auto &p : all)
        s += le64(p.first) + le64(p.second);
    return s;
}

// The XY box of a shape as a reader takes it; false for a null shape.
inline bool shape_box(const std::string &c, double box[4])
{
    int type = (int)(unsigned char)c[0];
    if (type == 0)
        return false;
    if (type == 1 || type == 11) {
        box[0] = box[2] = get_le64(c, 4);
        box[1] = box[3] = get_le64(c, 12);
        return true;
    }
    for (int i = 0; i < 4; i++)
        box[i] = get_le64(c, 4 + 8 * i);
    return true;
}

// A layer of one shape type; its header's box that of its shapes.
struct Layer {
    int type = 1;
    std::vector<std::string> shapes;
    std::string prj;  // written as NAME.prj unless empty

    std::string header(uint32_t file_bytes) const
    {
        std::string h = be32(9994) + std::string(20, '\0') + be32(file_bytes / 2) + le32(1000) + le32(type);
        double box[4] = {0, 0, 0, 0}, b[4];
        bool any = false;
        for (const std::string &s : shapes)
            if (shape_box(s, b)) {
                for (int i = 0; i < 2; i++)
                    box[i] = any ? std::min(box[i], b[i]) : b[i];
                for (int i = 2; i < 4; i++)
                    box[i] = any ? std::max(box[i], b[i]) : b[i];
                any = true;
            }
        for (double v : box)
            h += le64(v);
        return h + std::string(32, '\0');
    }
    std::string shp() const
    {
        std::string body;
        for (size_t i = 0; i < shapes.size(); i++)
            body += be32((uint32_t)i + 1) + be32((uint32_t)shapes[i].size() / 2) + shapes[i];
        return header(100 + (uint32_t)body.size()) + body;
    }
    std::string shx() const
    {
        std::string body;
        uint32_t at = 100;
        for (const std::string &s : shapes) {
            body += be32(at / 2) + be32((uint32_t)s.size() / 2);
            at += 8 + (uint32_t)s.size();
        }
        return header(100 + (uint32_t)body.size()) + body;
    }
};

// A written layer as it stands on disk.
struct Parsed {
    bool ok = false;          // headers, lengths, numbers and entries all agree
    std::string why;          // what disagrees, when not ok
    int type = 0;
    std::vector<std::string> shapes;  // contents, in order
    double box[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

inline Parsed parse(const std::string &shp, const std::string &shx)
{
    Parsed p;
    auto fail = [&](const std::string &why) {
        p.why = why;
        return p;
    };
    if (shp.size() < 100 || shx.size() < 100)
        return fail("short header");
    if (get_be32(shp, 0) != 9994 || get_be32(shx, 0) != 9994)
        return fail("file code");
    if ((size_t)get_be32(shp, 24) * 2 != shp.size())
        return fail(".shp length " + std::to_string(get_be32(shp, 24) * 2) + " of " + std::to_string(shp.size()));
    if ((size_t)get_be32(shx, 24) * 2 != shx.size() || (shx.size() - 100) % 8 != 0)
        return fail(".shx length");
    if (shp.substr(28, 72) != shx.substr(28, 72))
        return fail("headers differ");
    p.type = (int)(unsigned char)shp[32];
    for (int i = 0; i < 8; i++)
        p.box[i] = get_le64(shp, 36 + 8 * i);
    size_t at = 100;
    for (size_t i = 0; i < (shx.size() - 100) / 8; i++) {
        uint32_t offset = get_be32(shx, 100 + 8 * i) * 2, length = get_be32(shx, 104 + 8 * i) * 2;
        if (offset != at || at + 8 > shp.size() || get_be32(shp, at) != i + 1 || get_be32(shp, at + 4) * 2 != length ||
            at + 8 + length > shp.size())
            return fail("record " + std::to_string(i));
        p.shapes.push_back(shp.substr(at + 8, length));
        at += 8 + length;
    }
    if (at != shp.size())
        return fail("bytes after the last record");
    p.ok = true;
    return p;
}

}  // namespace shpfix
