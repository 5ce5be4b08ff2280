"""tabweld:join against QGIS's own join (native:joinattributestable) on the
same inputs and parameters: a table of cases, each compared feature by
feature (values with their types, NULLs, field names and types, geometry
with every vertex, CRS, order, count), with the route the log names."""

import os

import pytest
from qgis.core import (
    QgsCoordinateReferenceSystem, QgsFeature, QgsField, QgsGeometry, QgsProcessingFeatureSourceDefinition,
    QgsProject, QgsVectorLayer, NULL,
)
from qgis.PyQt.QtCore import QDate, QDateTime, QTime, Qt, QVariant

import processing
from conftest import Feedback, open_layer, write_dbf, write_layer

S, I, L, R, D, DT, B = (QVariant.String, QVariant.Int, QVariant.LongLong, QVariant.Double, QVariant.Date,
                        QVariant.DateTime, QVariant.Bool)


def normal(v):
    """A value with its type, so that 12, 12.0 and '12' stay apart."""
    if v is None or v == NULL or (isinstance(v, QVariant) and v.isNull()):
        return None
    if isinstance(v, QDate):
        return ('date', v.toString(Qt.ISODate))
    if isinstance(v, QDateTime):
        return ('datetime', v.toMSecsSinceEpoch())
    if isinstance(v, QTime):
        return ('time', v.toString(Qt.ISODateWithMs))
    return (type(v).__name__, v)


def features(layer):
    return [([normal(v) for v in f.attributes()], f.geometry().asWkt() if f.hasGeometry() else '')
            for f in layer.getFeatures()]


def as_layer(result):
    if isinstance(result, QgsVectorLayer):
        return result
    layer = QgsProject.instance().mapLayer(result) if isinstance(result, str) else None
    if layer is None and not os.path.exists(result):
        # QGIS's own join names a file its writer did not make: a shapefile
        # without shapes is a .dbf, and the writer spells .SHP in lower case.
        stem, ext = os.path.splitext(result)
        result = next((p for p in (stem + ext.lower(), stem + '.dbf', result + '.dbf') if os.path.exists(p)), result)
    return layer or open_layer(result)


def documented_names(native_names, main_count):
    """QGIS's own names with tabweld's one difference: a joined field whose
    name is taken ends in _1, _2... where QGIS's own has _2, _3..."""
    names = list(native_names[:main_count])
    taken = {x.lower() for x in names}
    for name in native_names[main_count:]:
        base, _, n = name.rpartition('_')
        if n == '2' and base.lower() in taken:
            name = base + '_1'
        names.append(name)
    return names


def assert_same(ours, native, main_count, table=False):
    """table: the output is a dBase table, which holds no shapes (QGIS's own
    join writes NAME.dbf.shp beside NAME.dbf.dbf there)."""
    assert ours.featureCount() == native.featureCount()
    if table:
        assert not ours.isSpatial()
        assert [f.name() for f in ours.fields()] == documented_names([f.name() for f in native.fields()], main_count)
        assert [f.type() for f in ours.fields()] == [f.type() for f in native.fields()]
        assert [attrs for attrs, _ in features(ours)] == [attrs for attrs, _ in features(native)]
        return
    assert ours.wkbType() == native.wkbType()
    assert ours.crs() == native.crs()
    assert [f.name() for f in ours.fields()] == documented_names([f.name() for f in native.fields()], main_count)
    assert [f.type() for f in ours.fields()] == [f.type() for f in native.fields()]
    assert features(ours) == features(native)


# The inputs, made in a test's folder by name ------------------------------

def _points(n):
    return [(2600000 + 1000 * i, 1200000 + 500 * i) for i in range(n)]


TOWNS = [['T1', 'Zürich', 421878], ['T2', 'Genève', 203856], ['T3', 'Bern', 134794],
         ['T4', 'Łódź', 658444], ['T5', 'Malmö', 357377]]
TOWN_FIELDS = [('TOWN_ID', S, 8, 0), ('NAME', S, 20, 0), ('POP', I, 9, 0)]


def towns_shp(tmp):
    return write_layer(str(tmp / 'towns.shp'), TOWN_FIELDS, TOWNS, points=_points(5))


def stats_dbf(tmp):
    return write_layer(str(tmp / 'stats.dbf'),
                       [('ID', S, 6, 0), ('REGION', S, 20, 0), ('AREA', R, 10, 2), ('SINCE', D, 8, 0)],
                       [['T3', 'Bern', 51.62, QDate(1191, 1, 1)], ['T1', 'Zürich', 87.88, QDate(1218, 1, 1)],
                        ['T5', 'Skåne', 156.87, QDate(1658, 2, 26)], ['T1', 'duplicate', 0.0, QDate(2000, 1, 1)]])


def memory(uri, rows, geometries=None, name='memory'):
    layer = QgsVectorLayer(uri, name, 'memory')
    assert layer.isValid(), uri
    added = []
    for i, row in enumerate(rows):
        f = QgsFeature(layer.fields())
        f.setAttributes(list(row))
        if geometries:
            f.setGeometry(QgsGeometry.fromWkt(geometries[i]))
        added.append(f)
    assert layer.dataProvider().addFeatures(added)
    return layer


def keep(layer):
    """The layer in the project (a selection, edits or a filter live there)."""
    QgsProject.instance().addMapLayer(layer)
    return layer


def rich_memory(tmp):
    """Types a dBase table cannot hold: DateTime, Boolean, Integer64 beyond a
    double's precision, text beyond 254 bytes, '' beside NULL, long names."""
    return memory('NoGeometry?field=key:string&field=when_it_happened:datetime&field=flag:boolean'
                  '&field=big:long&field=note:string&field=empty_or_null:string',
                  [['T1', QDateTime(QDate(2024, 1, 31), QTime(12, 30, 15, 250)), True, 9007199254740993,
                    'x' * 300, ''],
                   ['T2', None, False, -9007199254740993, 'ß' * 200, None],
                   ['T9', QDateTime(QDate(1999, 12, 31), QTime(23, 59)), None, None, '', 'a']], name='rich')


def cp1252_dbf(tmp):
    """A dBase table in CP1252 that says nothing of its code page."""
    path = write_dbf(str(tmp / 'latin.dbf'), [('ID', 'C', 4), ('TOWN', 'C', 12)],
                     [['T1', 'Zürich'], ['T4', 'Malmö']], encoding='cp1252')
    layer = open_layer(path, 'latin')
    layer.setProviderEncoding('CP1252')
    return layer


def with_deleted(tmp, name, fields, rows, deleted):
    path = write_dbf(str(tmp / name), fields, rows)
    data = bytearray(open(path, 'rb').read())
    header, length = int.from_bytes(data[8:10], 'little'), int.from_bytes(data[10:12], 'little')
    for i in deleted:
        data[header + i * length] = ord('*')
    open(path, 'wb').write(bytes(data))
    return path


def deleted_towns(tmp):
    """A shapefile whose second record is marked deleted: QGIS shows four."""
    path = towns_shp(tmp)
    dbf = path[:-4] + '.dbf'
    data = bytearray(open(dbf, 'rb').read())
    header, length = int.from_bytes(data[8:10], 'little'), int.from_bytes(data[10:12], 'little')
    data[header + length] = ord('*')
    open(dbf, 'wb').write(bytes(data))
    return path


def no_prj_with_crs(tmp):
    path = towns_shp(tmp)
    os.remove(path[:-4] + '.prj')
    layer = open_layer(path, 'towns')
    layer.setCrs(QgsCoordinateReferenceSystem('EPSG:4326'))
    return layer


def selection(tmp):
    layer = keep(open_layer(towns_shp(tmp), 'towns'))
    layer.selectByIds([f.id() for f in layer.getFeatures() if f['TOWN_ID'] in ('T1', 'T4')])
    return QgsProcessingFeatureSourceDefinition(layer.id(), True)


def edited(tmp):
    layer = keep(open_layer(towns_shp(tmp), 'towns'))
    layer.startEditing()
    ids = {f['TOWN_ID']: f.id() for f in layer.getFeatures()}
    layer.changeAttributeValue(ids['T2'], layer.fields().indexOf('TOWN_ID'), 'T5')
    added = QgsFeature(layer.fields())
    added.setAttributes(['T3', 'Thun', 43000])
    layer.addFeature(added)
    return layer


def filtered(tmp):
    layer = keep(open_layer(towns_shp(tmp), 'towns'))
    layer.setSubsetString('"POP" > 200000')
    return layer


def virtual_key(tmp):
    layer = keep(open_layer(towns_shp(tmp), 'towns'))
    layer.addExpressionField('lower("TOWN_ID")', QgsField('VKEY', S, len=8))
    return layer


def towns_gpkg(tmp):
    return write_layer(str(tmp / 'towns.gpkg'), TOWN_FIELDS, TOWNS, points=_points(5))


def latin1_dbf(tmp, name, fields, rows):
    """A dBase table whose language driver byte says ISO-8859-1 (QGIS reads
    it so), its texts stored in that code page."""
    return write_dbf(str(tmp / name), fields, rows, encoding='latin-1', driver=0x57)


def latin1_ascii_data(tmp):
    """Key and joined fields in ASCII; a field not joined holds more."""
    return latin1_dbf(tmp, 'latin_ascii.dbf', [('ID', 'C', 4), ('REGION', 'C', 8), ('NOTE', 'C', 8)],
                      [['T3', 'Bern', 'Aare'], ['T1', 'Zurich', 'Zürich']])


def latin1_accented_data(tmp):
    return latin1_dbf(tmp, 'latin_more.dbf', [('ID', 'C', 4), ('REGION', 'C', 8)],
                      [['T3', 'Bern'], ['T1', 'Zürich']])


def stats_gpkg(tmp):
    return write_layer(str(tmp / 'stats.gpkg'), [('ID', S, 6, 0), ('REGION', S, 20, 0)],
                       [['T4', 'Łódzkie'], ['T2', 'Genève'], ['T2', 'again']], points=_points(3))


def stats_csv(tmp):
    path = write_layer(str(tmp / 'regions.csv'), [('town_identifier', S, 0, 0), ('region_name', S, 0, 0),
                                                   ('share', R, 0, 0)],
                       [['T4', 'Łódzkie', 0.25], ['T2', 'Genève', 1.5], ['T9', 'nowhere', 2.0]])
    layer = QgsVectorLayer('file://{}?delimiter=,'.format(path), 'regions', 'delimitedtext')
    assert layer.isValid()
    return layer


def selected_data(tmp):
    layer = keep(open_layer(stats_dbf(tmp), 'stats'))
    layer.selectByIds([f.id() for f in layer.getFeatures() if f['REGION'] != 'Zürich'])
    return QgsProcessingFeatureSourceDefinition(layer.id(), True)


def csv_texts(tmp, rows=(('T4', 'Łódzkie'), ('T2', 'Genève'), ('T2', 'again'), ('T9', 'nowhere'), ('T3', ''))):
    """A CSV file read through GDAL: every field a text."""
    return write_layer(str(tmp / 'regions.csv'), [('ID', S, 0, 0), ('REGION', S, 0, 0)], [list(r) for r in rows])


def latin1_towns(tmp):
    return latin1_dbf(tmp, 'towns_latin.dbf', [('TOWN_ID', 'C', 4), ('NAME', 'C', 10)],
                      [['T2', 'Genève'], ['T5', 'Malmö'], ['T9', 'Zug']])


def typed_gpkg(tmp):
    return write_layer(str(tmp / 'typed.gpkg'), [('ID', S, 6, 0), ('N', I, 0, 0), ('BIG', L, 0, 0), ('AREA', R, 10, 2),
                                                 ('SINCE', D, 0, 0), ('NOTE', S, 0, 0)],
                       [['T2', 7, 9007199254740993, 12.5, QDate(1848, 9, 12), 'Genève'],
                        ['T4', None, -3, None, None, None], ['T2', 1, 1, 1.0, QDate(2000, 1, 1), 'again']])


def many_matches(tmp):
    return write_dbf(str(tmp / 'many.dbf'), [('ID', 'C', 4), ('V', 'C', 6)],
                     [['T1', 'a'], ['T3', 'b'], ['T1', 'c'], ['T1', 'd'], ['T3', 'e']])


def alike_main(tmp):
    """Main records alike in every byte, side by side and apart."""
    return write_dbf(str(tmp / 'alike.dbf'), [('ID', 'C', 4), ('N', 'C', 4)],
                     [['T1', 'x'], ['T1', 'x'], ['T2', 'y'], ['T3', 'z'], ['T1', 'x'], ['T1', 'w']])


def selected_texts(tmp):
    layer = keep(open_layer(csv_texts(tmp), 'regions'))
    layer.selectByIds([f.id() for f in layer.getFeatures() if f['REGION'] != 'Genève'])
    return QgsProcessingFeatureSourceDefinition(layer.id(), True)


def text_keys(tmp):
    return memory('NoGeometry?field=k:string&field=n:integer',
                  [['  lead', 1], ['lead', 2], ['', 3], [None, 4], ['12', 5], ['lead  ', 6], ['Lead', 7]], name='texts')


# QGIS's own join finds a key's matches in a hash table that also takes a
# value equal to it but of another hash: NULL and 0, NULL and ''. Where a data
# key holds both, what a NULL or 0 main key gets there changes with Qt's hash
# seed from run to run, so the data tables hold NULL apart from 0 and ''.
def blank_keys(tmp):
    """Keys that a dBase table would not give back as they are."""
    return memory('Point?crs=EPSG:2056&field=TOWN_ID:string&field=n:integer',
                  [['T1', 1], [' T3', 2], ['T5 ', 3], ['', 4], [None, 5], ['T3', 6]],
                  ['Point ({} {})'.format(x, y) for x, y in _points(6)], name='blanks')


def text_data(tmp):
    return memory('NoGeometry?field=k:string&field=v:string',
                  [['lead', 'L'], ['', 'E'], ['  lead', 'spaced'], ['lead  ', 'trailing']], name='tdata')


def text_null_data(tmp):
    return memory('NoGeometry?field=k:string&field=v:string', [['lead', 'L'], [None, 'N'], ['x', 'X']], name='tnull')


def number_data(tmp):
    return memory('NoGeometry?field=k:integer&field=v:string', [[12, 'twelve'], [None, 'null']], name='ndata')


def int_keys(tmp):
    return memory('NoGeometry?field=k:integer&field=n:string', [[1, 'a'], [None, 'b'], [-1, 'c'], [0, 'd'], [7, 'e']],
                  name='ints')


def long_data(tmp):
    return memory('NoGeometry?field=k:long&field=v:string&field=r:double',
                  [[1, 'one', 1.5], [-1, 'minus', -1.0], [0, 'zero', 0.0]], name='longs')


def long_null_data(tmp):
    return memory('NoGeometry?field=k:long&field=v:string', [[1, 'one'], [None, 'null'], [-1, 'minus']], name='lnull')


def real_data(tmp):
    return memory('NoGeometry?field=k:double&field=v:string',
                  [[1.0, 'one'], [-0.0, 'zero'], [7.5, 'x']], name='reals')


def real_null_data(tmp):
    return memory('NoGeometry?field=k:double&field=v:string', [[1.0, 'one'], [None, 'null'], [7.5, 'x']], name='rnull')


def long_text_data(tmp):
    return memory('NoGeometry?field=k:string&field=v:string',
                  [['x' * 299 + 'y', 'near'], ['x' * 300, 'long'], ['ß' * 200, 'sharp'], ['x' * 300, 'again']],
                  name='long')


def bool_keys(tmp):
    return memory('NoGeometry?field=k:boolean&field=n:string', [[True, 'yes'], [False, 'no'], [None, 'none']],
                  name='bools')


def date_keys(tmp):
    return memory('NoGeometry?field=k:date&field=t:datetime&field=n:string',
                  [[QDate(2024, 1, 31), QDateTime(QDate(2024, 1, 31), QTime(8, 0)), 'a'],
                   [QDate(1999, 12, 31), None, 'b'], [None, QDateTime(QDate(2000, 1, 1), QTime(0, 0)), 'c']],
                  name='dates')


def date_data(tmp):
    return memory('NoGeometry?field=k:date&field=t:datetime&field=s:string&field=v:string',
                  [[QDate(1999, 12, 31), QDateTime(QDate(2000, 1, 1), QTime(0, 0)), '2024-01-31', 'x'],
                   [None, None, None, 'null'],
                   [QDate(2024, 1, 31), QDateTime(QDate(2024, 1, 31), QTime(8, 0)), '1999-12-31', 'y']],
                  name='ddata')


def logical_data(tmp):
    return write_dbf(str(tmp / 'flags.dbf'), [('ID', 'C', 4), ('OK', 'L', 1), ('N', 'N', 4)],
                     [['T1', 'T', '1'], ['T3', 'F', '3']])


def logical_unknown_data(tmp):
    """A stored '?' reads '?' in QGIS; a logical without a match reads NULL."""
    return write_dbf(str(tmp / 'unknown.dbf'), [('ID', 'C', 4), ('OK', 'L', 1), ('N', 'N', 4)],
                     [['T1', '?', '1'], ['T3', 'F', '3']])


def curved(tmp):
    return memory('CurvePolygon?crs=EPSG:2056&field=k:string',
                  [['T1'], ['T2']], ['CurvePolygon(CircularString(0 0, 1 1, 2 0, 1 -1, 0 0))',
                                     'CurvePolygon(CircularString(5 5, 6 6, 7 5, 6 4, 5 5))'], name='curves')


def polygons(tmp):
    return memory('Polygon?crs=EPSG:2056&field=k:string', [['T1'], ['T3']],
                  ['Polygon((0 0, 1 0, 1 1, 0 0))', 'Polygon((5 5, 6 5, 6 6, 5 5))'], name='polygons')


def mixed_gpkg(tmp):
    """Points and a line in one GeoPackage layer of type Geometry."""
    from qgis.core import QgsCoordinateTransformContext, QgsFields, QgsVectorFileWriter, QgsWkbTypes
    fields = QgsFields()
    fields.append(QgsField('k', S))
    options = QgsVectorFileWriter.SaveVectorOptions()
    options.driverName = 'GPKG'
    path = str(tmp / 'mixed.gpkg')
    writer = QgsVectorFileWriter.create(path, fields, QgsWkbTypes.Unknown, QgsCoordinateReferenceSystem('EPSG:2056'),
                                        QgsCoordinateTransformContext(), options)
    for key, wkt in (('T1', 'Point(1 2)'), ('T2', 'LineString(0 0, 3 4)'), ('T3', 'Polygon((0 0, 1 0, 1 1, 0 0))')):
        f = QgsFeature(fields)
        f.setAttributes([key])
        f.setGeometry(QgsGeometry.fromWkt(wkt))
        writer.addFeature(f)
    del writer
    return path


def existing_gpkg(tmp):
    """A GeoPackage holding a layer already, to which the output is added."""
    path = write_layer(str(tmp / 'project.gpkg'), [('ID', S, 4, 0)], [['x']], points=[(0, 0)])
    return "ogr:dbname='{}' table=\"joined\" (geom)".format(path)


# Each case: main, main key, data, data key, fields to copy, output, extra
# parameters, the route. Inputs are functions of the test's folder.
CASES = {
    'shapefile, .shp output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'shapefile, .dbf output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.dbf', {}, 'File'),
    'shapefile, upper-case .SHP output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.SHP', {}, 'File'),
    'shapefile, GeoPackage output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.gpkg', {}, 'File'),
    'shapefile, memory output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'memory:', {}, 'File'),
    'shapefile, new layer in a GeoPackage': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, existing_gpkg, {}, 'File'),
    'CRS set in QGIS, no .prj': (no_prj_with_crs, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'encoding set in QGIS, no .cpg': (towns_shp, 'TOWN_ID', cp1252_dbf, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'main of CP1252 set in QGIS': (cp1252_dbf, 'ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'deleted main records': (
        lambda tmp: with_deleted(tmp, 'del.dbf', [('ID', 'C', 4), ('V', 'C', 4)],
                                 [['T1', 'a'], ['T2', 'b'], ['T3', 'c'], ['T4', 'd'], ['T5', 'e'], ['T3', 'gone']],
                                 [5]), 'ID', stats_dbf, 'ID', None, 'out.dbf', {}, ('File', '--skip-deleted')),
    'deleted data record': (
        towns_shp, 'TOWN_ID', lambda tmp: with_deleted(tmp, 'ddel.dbf', [('ID', 'C', 4), ('V', 'C', 6)],
                                                       [['T1', 'gone'], ['T1', 'kept']], [0]),
        'ID', None, 'out.shp', {}, ('File', '--skip-deleted')),
    'deleted main records of a shapefile': (
        lambda tmp: deleted_towns(tmp), 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {},
        ('File', '--skip-deleted', '--with-shapes')),
    'selection': (selection, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'unsaved edits': (edited, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'filter': (filtered, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'virtual key': (virtual_key, 'VKEY', lambda tmp: write_dbf(str(tmp / 'lower.dbf'), [('ID', 'C', 6), ('R', 'C', 8)],
                                                              [['t3', 'Bern'], ['t5', 'Skane']]),
                    'ID', None, 'out.shp', {}, 'File'),
    'GeoPackage main and output': (towns_gpkg, 'TOWN_ID', stats_dbf, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'GeoPackage main, shapefile output': (towns_gpkg, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'data in ISO-8859-1, joined fields in ASCII': (towns_shp, 'TOWN_ID', latin1_ascii_data, 'ID', ['REGION'],
                                                  'out.shp', {}, 'File'),
    'data in ISO-8859-1, joined fields beyond ASCII': (towns_shp, 'TOWN_ID', latin1_accented_data, 'ID', None,
                                                       'out.shp', {}, 'QGIS'),
    'GeoPackage main, data in ISO-8859-1 in ASCII': (towns_gpkg, 'TOWN_ID', latin1_ascii_data, 'ID', ['REGION'],
                                                     'out.shp', {}, 'File'),
    'CSV data of texts, to a shapefile': (towns_shp, 'TOWN_ID', csv_texts, 'ID', None, 'out.shp', {}, 'File'),
    'CSV data of texts, DISCARD_NONMATCHING': (towns_shp, 'TOWN_ID', csv_texts, 'ID', None, 'out.shp',
                                               {'DISCARD_NONMATCHING': True}, ('File', '--matched-only', '--with-shapes')),
    'GeoPackage main, CSV data of texts': (towns_gpkg, 'TOWN_ID', csv_texts, 'ID', None, 'out.shp', {}, 'File'),
    'selected data features, all texts': (towns_shp, 'TOWN_ID', selected_texts, 'ID', None, 'out.dbf', {}, 'File'),
    'ISO-8859-1 main, CSV data in that code page': (latin1_towns, 'TOWN_ID', lambda tmp: csv_texts(
        tmp, [('T2', 'Genève'), ('T5', 'Skåne')]), 'ID', None, 'out.dbf', {}, 'File'),
    'ISO-8859-1 main, CSV data beyond that code page': (latin1_towns, 'TOWN_ID', csv_texts, 'ID', None, 'out.dbf',
                                                        {}, 'QGIS'),
    'CSV data of texts without records': (towns_shp, 'TOWN_ID', lambda tmp: csv_texts(tmp, []), 'ID', None,
                                          'out.shp', {}, 'File'),
    'CSV data, a key with a blank at its end': (towns_shp, 'TOWN_ID', lambda tmp: csv_texts(tmp, [('T4 ', 'x'),
                                                                                                   ('T2', 'y')]),
                                                'ID', None, 'out.shp', {}, 'QGIS'),
    'GeoPackage data, all its fields': (towns_shp, 'TOWN_ID', stats_gpkg, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'CSV data': (towns_shp, 'TOWN_ID', stats_csv, 'town_identifier', None, 'out.gpkg', {}, 'QGIS'),
    'selected data features': (towns_shp, 'TOWN_ID', selected_data, 'ID', None, 'out.shp', {}, 'File'),
    'GeoPackage data of many types, to a shapefile': (towns_shp, 'TOWN_ID', typed_gpkg, 'ID', None, 'out.shp', {},
                                                      'File'),
    'GeoPackage main and data of many types, to a table': (towns_gpkg, 'TOWN_ID', typed_gpkg, 'ID', None,
                                                           'out.dbf', {}, 'File'),
    'typed CSV data, a name over 10 characters': (towns_shp, 'TOWN_ID', stats_csv, 'town_identifier', None,
                                                  'out.shp', {}, 'QGIS'),
    'types a dBase table cannot hold': (rich_memory, 'key', stats_dbf, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'types a dBase table cannot hold, to a shapefile': (rich_memory, 'key', stats_dbf, 'ID', None, 'out.shp', {},
                                                        'File'),
    'main keys a table would change, to a shapefile': (blank_keys, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {},
                                                       'QGIS'),
    'text keys: blanks and empty': (text_keys, 'k', text_data, 'k', None, 'memory:', {}, 'QGIS'),
    'text keys: NULL': (text_keys, 'k', text_null_data, 'k', None, 'memory:', {'METHOD': 0}, 'QGIS'),
    'text key against a number key': (text_keys, 'k', number_data, 'k', None, 'memory:', {}, 'QGIS'),
    'Integer keys against Integer64': (int_keys, 'k', long_data, 'k', None, 'memory:', {}, 'QGIS'),
    'Integer keys against Integer64: NULL': (int_keys, 'k', long_null_data, 'k', None, 'memory:', {}, 'QGIS'),
    'Integer keys against Real': (int_keys, 'k', real_data, 'k', None, 'memory:', {}, 'QGIS'),
    'Integer keys against Real: NULL': (int_keys, 'k', real_null_data, 'k', None, 'memory:', {}, 'QGIS'),
    'Boolean keys against Integer64': (bool_keys, 'k', long_data, 'k', None, 'memory:', {}, 'QGIS'),
    'long text keys': (rich_memory, 'note', long_text_data, 'k', None, 'memory:', {'METHOD': 0}, 'QGIS'),
    'date keys': (date_keys, 'k', date_data, 'k', None, 'memory:', {}, 'QGIS'),
    'date-time keys': (date_keys, 't', date_data, 't', None, 'memory:', {}, 'QGIS'),
    'date keys against text': (date_keys, 'k', date_data, 's', None, 'memory:', {}, 'QGIS'),
    'logical data field without a match': (towns_shp, 'TOWN_ID', logical_data, 'ID', None, 'out.shp', {}, 'File'),
    'logical data field holding ?': (towns_shp, 'TOWN_ID', logical_unknown_data, 'ID', None, 'out.shp', {}, 'File'),
    'curved polygons to GeoPackage': (curved, 'k', stats_dbf, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'curved polygons to shapefile': (curved, 'k', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'polygons to shapefile': (polygons, 'k', stats_dbf, 'ID', None, 'out.shp', {}, 'File'),
    'mixed geometry to GeoPackage': (mixed_gpkg, 'k', stats_dbf, 'ID', None, 'out.gpkg', {}, 'QGIS'),
    'a taken name gets _1': (towns_shp, 'TOWN_ID', lambda tmp: write_dbf(str(tmp / 'names.dbf'),
                             [('ID', 'C', 4), ('NAME', 'C', 8), ('pop', 'N', 4)], [['T1', 'x', '7']]),
                             'ID', None, 'out.gpkg', {}, 'File'),
    'METHOD 0, one feature for each match': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.gpkg',
                                             {'METHOD': 0}, 'QGIS'),
    'METHOD 0, file route, .shp output': (towns_shp, 'TOWN_ID', many_matches, 'ID', None, 'out.shp', {'METHOD': 0},
                                          ('File', '--all-matches', '--with-shapes')),
    'METHOD 0, file route, alike main records': (alike_main, 'ID', many_matches, 'ID', None, 'out.dbf',
                                                 {'METHOD': 0}, ('File', '--all-matches')),
    'METHOD 0 and DISCARD_NONMATCHING, file route': (alike_main, 'ID', many_matches, 'ID', None, 'out.dbf',
                                                     {'METHOD': 0, 'DISCARD_NONMATCHING': True},
                                                     ('File', '--all-matches', '--matched-only')),
    'METHOD 0 to a shapefile': (text_keys, 'k', text_data, 'k', None, 'out.shp', {'METHOD': 0}, 'QGIS'),
    'DISCARD_NONMATCHING': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp',
                            {'DISCARD_NONMATCHING': True}, ('File', '--matched-only', '--with-shapes')),
    'DISCARD_NONMATCHING, table output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.dbf',
                                          {'DISCARD_NONMATCHING': True}, ('File', '--matched-only')),
    'METHOD 0 and DISCARD_NONMATCHING': (int_keys, 'k', long_data, 'k', None, 'memory:',
                                         {'METHOD': 0, 'DISCARD_NONMATCHING': True}, 'QGIS'),
    'a prefix QGIS takes, GeoPackage output': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.gpkg',
                                               {'PREFIX': 'data of '}, 'QGIS'),
    'a dBase prefix, file route': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', None, 'out.shp', {'PREFIX': 's_'}, 'File'),
    'chosen fields': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', ['SINCE'], 'out.shp', {}, 'File'),
    'the data key when named': (towns_shp, 'TOWN_ID', stats_dbf, 'ID', ['ID', 'REGION'], 'out.shp', {}, 'File'),
    'the data key when named, QGIS route': (towns_gpkg, 'TOWN_ID', stats_dbf, 'ID', ['ID', 'REGION'], 'memory:', {},
                                            'QGIS'),
}


def data_fields_but_key(data, key):
    layer = data if isinstance(data, QgsVectorLayer) else None
    if isinstance(data, QgsProcessingFeatureSourceDefinition):
        layer = QgsProject.instance().mapLayer(data.source.staticValue())
    layer = layer or open_layer(data)
    return [f.name() for f in layer.fields() if f.name() != key]


def destination(output, tmp, side):
    if callable(output):
        return output(tmp / side)
    if output == 'memory:':
        return output
    (tmp / side).mkdir(exist_ok=True)
    return str(tmp / side / output)


def expected_route(route, exe):
    """'File' or 'QGIS'; ('File', OPTION...) is the file route where the
    tool has those options, else the QGIS route."""
    if isinstance(route, str):
        return route
    from tabweld import runner
    return 'File' if set(route[1:]) <= runner.tool_options(exe) else 'QGIS'


@pytest.mark.parametrize('case', CASES)
def test_the_same_as_qgiss_own_join(executable, tmp_path, case):
    make_main, main_key, make_data, data_key, fields, output, extra, route = CASES[case]
    route = expected_route(route, executable)
    before = set(QgsProject.instance().mapLayers())
    try:
        (tmp_path / 'ours').mkdir()
        (tmp_path / 'native').mkdir()
        main, data = make_main(tmp_path), make_data(tmp_path)
        copied = fields or data_fields_but_key(data, data_key)
        feedback = Feedback()
        params = {'MAIN': main, 'MAIN_KEY': main_key, 'DATA': data, 'DATA_KEY': data_key,
                  'OUTPUT': destination(output, tmp_path, 'ours')}
        if fields:
            params['FIELDS_TO_COPY'] = fields
        params.update(extra)
        ours = processing.run('tabweld:join', params, feedback=feedback)
        native = processing.run('native:joinattributestable', {
            'INPUT': main, 'FIELD': main_key, 'INPUT_2': data, 'FIELD_2': data_key, 'FIELDS_TO_COPY': copied,
            'METHOD': extra.get('METHOD', 1), 'DISCARD_NONMATCHING': extra.get('DISCARD_NONMATCHING', False),
            'PREFIX': extra.get('PREFIX', ''), 'OUTPUT': destination(output, tmp_path, 'native')})
        ours_layer, native_layer = as_layer(ours['OUTPUT']), as_layer(native['OUTPUT'])
        main_count = native_layer.fields().count() - len(copied)
        assert_same(ours_layer, native_layer, main_count, table=str(output).endswith('.dbf'))
        assert (ours['JOINED_COUNT'], ours['UNJOINABLE_COUNT']) == (native['JOINED_COUNT'], native['UNJOINABLE_COUNT'])
        assert feedback.infos[0].startswith(route + ' route'), feedback.log()
    finally:
        for layer_id in set(QgsProject.instance().mapLayers()) - before:
            layer = QgsProject.instance().mapLayer(layer_id)
            if layer.isEditable():
                layer.rollBack()
            QgsProject.instance().removeMapLayer(layer_id)


@pytest.mark.parametrize('output, route', [('memory:', 'QGIS'), ('out.shp', ('File', '--unmatched', '--with-shapes')),
                                           ('out.dbf', ('File', '--unmatched'))])
def test_unjoinable_features_as_qgiss_own(executable, tmp_path, output, route):
    main, data = towns_shp(tmp_path), stats_dbf(tmp_path)
    targets = {}
    for side in ('ours', 'native'):
        (tmp_path / side).mkdir()
        targets[side] = [destination(name, tmp_path, side) for name in (output, 'un_' + output.replace(':', ''))]
        if output == 'memory:':
            targets[side][1] = 'memory:'
    feedback = Feedback()
    ours = processing.run('tabweld:join', {'MAIN': main, 'MAIN_KEY': 'TOWN_ID', 'DATA': data, 'DATA_KEY': 'ID',
                                           'OUTPUT': targets['ours'][0], 'NON_MATCHING': targets['ours'][1]},
                          feedback=feedback)
    native = processing.run('native:joinattributestable', {
        'INPUT': main, 'FIELD': 'TOWN_ID', 'INPUT_2': data, 'FIELD_2': 'ID', 'METHOD': 1,
        'FIELDS_TO_COPY': ['REGION', 'AREA', 'SINCE'],
        'OUTPUT': targets['native'][0], 'NON_MATCHING': targets['native'][1]})
    table = output.endswith('.dbf')
    assert_same(as_layer(ours['NON_MATCHING']), as_layer(native['NON_MATCHING']), 3, table=table)
    assert_same(as_layer(ours['OUTPUT']), as_layer(native['OUTPUT']), 3, table=table)
    assert [f['TOWN_ID'] for f in as_layer(ours['NON_MATCHING']).getFeatures()] == ['T2', 'T4']
    assert feedback.infos[0].startswith(expected_route(route, executable) + ' route'), feedback.log()


def test_a_new_layer_leaves_the_geopackages_other_layers(executable, tmp_path):
    main, data = towns_shp(tmp_path), stats_dbf(tmp_path)
    target = existing_gpkg(tmp_path)
    processing.run('tabweld:join', {'MAIN': main, 'MAIN_KEY': 'TOWN_ID', 'DATA': data, 'DATA_KEY': 'ID',
                                    'OUTPUT': target}, feedback=Feedback())
    path = str(tmp_path / 'project.gpkg')
    assert open_layer(path + '|layername=project').featureCount() == 1
    assert open_layer(path + '|layername=joined').featureCount() == 5


def test_a_dbase_output_refuses_a_prefix_it_cannot_hold_before_anything_runs(executable, tmp_path):
    from qgis.core import QgsProcessingException
    feedback = Feedback()
    with pytest.raises(QgsProcessingException) as error:
        processing.run('tabweld:join', {'MAIN': rich_memory(tmp_path), 'MAIN_KEY': 'key', 'DATA': stats_dbf(tmp_path),
                                        'DATA_KEY': 'ID', 'PREFIX': 'a b', 'OUTPUT': str(tmp_path / 'o.shp')},
                       feedback=feedback)
    assert str(error.value).startswith('The joined field prefix "a b" cannot be used in a shapefile or dBase table')
    assert 'Usage' not in str(error.value)
    assert not any('route' in i for i in feedback.infos)
    assert not (tmp_path / 'o.dbf').exists()


def test_the_file_routes_logical_without_a_match_reads_null(executable, tmp_path):
    out = str(tmp_path / 'flags_out.shp')
    processing.run('tabweld:join', {'MAIN': towns_shp(tmp_path), 'MAIN_KEY': 'TOWN_ID',
                                    'DATA': logical_data(tmp_path), 'DATA_KEY': 'ID', 'OUTPUT': out},
                   feedback=Feedback())
    assert [f['OK'] for f in open_layer(out).getFeatures()] == ['T', NULL, 'F', NULL, NULL]


@pytest.mark.parametrize('make_data', [stats_gpkg, csv_texts])
def test_a_data_table_of_texts_written_first_keeps_qgiss_widths_where_its_fields_have_one(executable, tmp_path,
                                                                                          make_data):
    """A text field of a length is as wide as QGIS's own join makes it; one
    without (a CSV file's, 254 in QGIS's own) as wide as its longest text."""
    data = make_data(tmp_path)
    widths = {}
    for side, algorithm, params in (('ours', 'tabweld:join', {'MAIN': towns_shp(tmp_path), 'MAIN_KEY': 'TOWN_ID',
                                                              'DATA': data, 'DATA_KEY': 'ID'}),
                                    ('native', 'native:joinattributestable', {
                                        'INPUT': towns_shp(tmp_path), 'FIELD': 'TOWN_ID', 'INPUT_2': data,
                                        'FIELD_2': 'ID', 'FIELDS_TO_COPY': ['REGION'], 'METHOD': 1})):
        (tmp_path / side).mkdir()
        feedback = Feedback()
        result = processing.run(algorithm, dict(params, OUTPUT=str(tmp_path / side / 'out.shp')), feedback=feedback)
        if side == 'ours':
            assert feedback.infos[0].startswith('File route, the data table written first'), feedback.log()
        layer = as_layer(result['OUTPUT'])
        widths[side] = layer.fields().at(layer.fields().lookupField('REGION')).length()
    longest = max(len((f['REGION'] or '').encode()) for f in open_layer(data).getFeatures())
    assert widths['ours'] == (widths['native'] if make_data is stats_gpkg else longest)
    assert make_data is stats_gpkg or widths['native'] == 254
