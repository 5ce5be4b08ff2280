/*
 * pointlayer.cpp - writes the shapes of a point layer of RECORDS points,
 * NAME.shp and NAME.shx, to stand beside a generated main table NAME.dbf
 * of as many records (the benchmark's --with-shapes runs).
 *
 *   pointlayer NAME RECORDS
 *
 * The points lie on a grid over the whole globe; the same arguments always
 * give the same bytes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static void put_big(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (24 - 8 * i));
}

static void put_little(unsigned char *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

static void put_double(unsigned char *p, double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    put_little(p, v, 8);
}

static double x_of(uint32_t i) { return (double)(i % 3600) / 10.0 - 180.0; }
static double y_of(uint32_t i) { return (double)(i / 3600 % 1800) / 10.0 - 90.0; }

static void header(unsigned char *h, uint32_t file_bytes, uint32_t n)
{
    memset(h, 0, 100);
    put_big(h, 9994);
    put_big(h + 24, file_bytes / 2);
    put_little(h + 28, 1000, 4);
    put_little(h + 32, 1, 4);
    double box[4] = {180, 90, -180, -90};
    for (uint32_t i = 0; i < n && i < 3600 * 1800; i++) {
        double x = x_of(i), y = y_of(i);
        box[0] = x < box[0] ? x : box[0];
        box[1] = y < box[1] ? y : box[1];
        box[2] = x > box[2] ? x : box[2];
        box[3] = y > box[3] ? y : box[3];
    }
    for (int k = 0; k < 4; k++)
        put_double(h + 36 + 8 * k, n > 0 ? box[k] : 0.0);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s NAME RECORDS\n", argv[0]);
        return 2;
    }
    uint32_t n = (uint32_t)strtoul(argv[2], NULL, 10);
    std::string name = argv[1];
    FILE *shp = fopen((name + ".shp").c_str(), "wb"), *shx = fopen((name + ".shx").c_str(), "wb");
    if (shp == NULL || shx == NULL) {
        perror(argv[1]);
        return 1;
    }
    unsigned char h[100];
    header(h, 100 + 28 * n, n);
    fwrite(h, 1, 100, shp);
    header(h, 100 + 8 * n, n);
    fwrite(h, 1, 100, shx);
    for (uint32_t i = 0; i < n; i++) {
        unsigned char r[28], e[8];
        put_big(r, i + 1);
        put_big(r + 4, 10);
        put_little(r + 8, 1, 4);
        put_double(r + 12, x_of(i));
        put_double(r + 20, y_of(i));
        fwrite(r, 1, 28, shp);
        put_big(e, (100 + 28 * i) / 2);
        put_big(e + 4, 10);
        fwrite(e, 1, 8, shx);
    }
    if (fclose(shp) != 0 || fclose(shx) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
