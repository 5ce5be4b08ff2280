/*
 * layergen.cpp - writes a shapefile layer and a data table to join onto it,
 * for the comparisons of builds (scripts/join-set.sh) and the readers'
 * check: shapes of one type (points, lines, polygons, multipoints), every
 * ninth one null, every seventh main record and every fifth data record
 * marked deleted, keys met once, twice or not at all.
 *
 *   layergen MAIN DATA RECORDS TYPE SEED
 *
 * MAIN names the layer (MAIN.dbf, .shp, .shx, .prj), DATA the table
 * (DATA.dbf). The same arguments always give the same bytes.
 */
#include "dbf_fixture.h"
#include "shp_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

static uint64_t state;

static unsigned next_number(unsigned below)
{
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (unsigned)((state >> 33) % below);
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MAIN DATA RECORDS TYPE SEED\n", argv[0]);
        return 2;
    }
    std::string main_name = argv[1], data_name = argv[2];
    long n = std::atol(argv[3]);
    int type = std::atoi(argv[4]);
    state = std::strtoull(argv[5], nullptr, 10) + 1;
    fixture::Table main, data;
    main.fields = {{"ID", 'C', 8, 0}, {"NAME", 'C', 12, 0}, {"AREA", 'N', 12, 3}};
    data.fields = {{"ID", 'C', 8, 0}, {"VAL", 'N', 9, 0}, {"TXT", 'C', 6, 0}};
    shpfix::Layer layer;
    layer.type = type;
    layer.prj = "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
                "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
    for (long i = 0; i < n; i++) {
        std::string id = "K" + std::to_string(i);
        main.row({id, "place" + std::to_string(i % 1000), std::to_string(i * 0.25)}, i % 7 == 3 ? '*' : ' ');
        double x = next_number(36000) / 100.0 - 180, y = next_number(18000) / 100.0 - 90;
        shpfix::Points pts = {{x, y}, {x + 0.5, y}, {x + 0.5, y + 0.25}, {x, y}};
        if (i % 9 == 4)
            layer.shapes.push_back(shpfix::null_shape());
        else if (type == 1)
            layer.shapes.push_back(shpfix::point(x, y));
        else if (type == 8)
            layer.shapes.push_back(shpfix::multipoint(pts));
        else
            layer.shapes.push_back(shpfix::parted(type, {pts}));
        /* A third of the keys once, a third twice, a third never. */
        for (unsigned k = 0, times = i % 3; k < times; k++)
            data.row({id, std::to_string(i * 10 + k), "t" + std::to_string(k)}, next_number(5) == 0 ? '*' : ' ');
    }
    fixture::write_file(main_name + ".dbf", main.bytes());
    fixture::write_file(main_name + ".shp", layer.shp());
    fixture::write_file(main_name + ".shx", layer.shx());
    fixture::write_file(main_name + ".prj", layer.prj);
    fixture::write_file(data_name + ".dbf", data.bytes());
    return 0;
}
