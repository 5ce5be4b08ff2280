/*
 * shapes.h - a layer's shapes kept in step with its table's records: the
 * main layer's .shp and .shx read, an output layer's .shp, .shx and .prj
 * written. Shapes travel as stored bytes.
 *
 * A layer's files are named after its table: the table name's base (the
 * table module's rule, dbftable_file_name) with ".shp", ".shx" and ".prj".
 * Every function returns its outcome and prints nothing.
 */
#ifndef TABWELD_SHAPES_H
#define TABWELD_SHAPES_H

#include "os.h"

#include <stddef.h>

typedef struct ShapeSource ShapeSource;
typedef struct ShapeLayer ShapeLayer;

typedef enum {
    ShapesOpened,
    ShapesUnusable, /* no .shp or .shx, not shapefile files, or an index entry outside the .shp */
    ShapesMismatch, /* the index counts another number of shapes than the table has records */
    ShapesNoMemory
} ShapesOpen;

/* Opens the shapes beside the main table name, whose table has records
 * records: NAME.shp (else NAME.SHP), NAME.shx (else NAME.SHX), and NAME.prj
 * (else NAME.PRJ) when there is one. With read_shapes, its index entries
 * are read (shapes_read needs them), each checked to lie within the .shp.
 * Null unless *result is ShapesOpened; released with shapes_release. */
ShapeSource *shapes_open(const char *name, int records, int read_shapes, ShapesOpen *result);
void shapes_release(ShapeSource *s);

/* 1 when the file named path is one of the source's files (.shp, .shx,
 * .prj) by identity, 0 when it is not, -1 when that cannot be told. */
int shapes_is_source_file(const ShapeSource *s, const char *path);

/* The file name of the layer of table name with extension ext (".shp" and
 * the like); the caller frees it with heap_free. Null when memory runs out. */
char *shapes_file_name(const char *name, const char *ext);

/* Record record's shape content (its bytes after the record header), valid
 * until the next read; 0 when it cannot be read in full. */
int shapes_read(ShapeSource *s, int record, const char **content, size_t *length);

/* Creates the layer of table name, beside a table created already: empty
 * .shp and .shx (headers of no shapes, the source's shape type), the .prj a
 * copy of the source's (a stale one removed when the source has none), and
 * stale spatial indexes (.qix, .sbn, .sbx) removed. With copy, the layer
 * will be given every source shape in order: its .shp and .shx are copies
 * of the source's, and appends only count (a copy that could not be made
 * fails the first append and the close). Null on failure. */
ShapeLayer *shapes_create(const char *name, const ShapeSource *from, int copy);

/* Appends source record record's shape, just read as content (length
 * bytes), as the layer's next shape. 0 once anything could not be written,
 * or the .shp would outgrow the format (4 GiB). */
int shapes_append(ShapeLayer *l, int record, const char *content, size_t length);

/* Writes what is pending; 1 when every write reached the files. Then
 * shapes_whole tells how many shapes both files hold in full. */
int shapes_flush(ShapeLayer *l);
int shapes_whole(const ShapeLayer *l);

/* Cuts the layer to its first keep shapes (at most those whole), writes
 * both headers (file lengths, the bounding box of the shapes kept, the
 * source's own when every source shape was written once, in order) and
 * closes and releases it. 1 when it all reached the files. */
int shapes_close(ShapeLayer *l, int keep);

#endif
