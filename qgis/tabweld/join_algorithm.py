"""The Processing algorithm tabweld:join: the main layer's features, each
with the fields of the data table's matching features, by the tool's join.

Two routes, chosen per run and named in the log. The file route hands the
tool the layers' own dBase tables and copies the main layer's shapes beside
its output: taken only where its result cannot differ from QGIS's own join
(whole dBase or shapefile layers read as their files say, text keys,
a .shp or .dbf output); another main layer is first written as a shapefile
by QGIS's writer where its keys read back from a table as they are, and
another data table of texts, numbers and dates is first written as a dBase
table of them; an
output of another format is the file route's table written by QGIS's writer
where every field reads back as QGIS would write it. The QGIS route, everywhere else, hands the tool
only the keys, each with its feature's position (keys.py), and writes the
output from the layers' own features with QGIS's writer: every type, name,
value, geometry and CRS is then QGIS's own.
"""

import codecs
import glob
import mmap
import os
import re
import shutil
import struct
import tempfile
import uuid

from qgis.core import (
    QgsDataSourceUri,
    QgsFeature,
    QgsFeatureRequest,
    QgsFeatureSink,
    QgsField,
    QgsFields,
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingFeatureSource,
    QgsProcessingFeatureSourceDefinition,
    QgsProcessingOutputLayerDefinition,
    QgsProcessingOutputNumber,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFeatureSink,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterString,
    QgsProcessingUtils,
    QgsProviderRegistry,
    QgsVectorFileWriter,
    QgsVectorLayer,
    QgsVectorLayerUtils,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QUrl, QVariant
from qgis.PyQt.QtGui import QIcon

from . import keys, runner
from .keys import dbf_fields

SETTING_EXECUTABLE = 'TABWELD_EXECUTABLE'
SETTING_LABEL = 'tabweld executable'
PLUGIN_DIR = os.path.dirname(os.path.abspath(__file__))
ICON = os.path.join(PLUGIN_DIR, 'join.svg')
HELP_PAGE = os.path.join(PLUGIN_DIR, 'help', 'index.html')

# The files of a shapefile layer beside its .dbf that must not outlive a
# new table of that name: its shapes, their index and coordinate system.
LAYER_COMPANIONS = ('.shp', '.shx', '.prj', '.qpj', '.qix', '.sbn', '.sbx', '.fix', '.shp.xml')
# What is copied from the main layer beside a joined .shp output.
SHAPE_FILES = ('.shp', '.shx', '.prj', '.qpj')
# A prefix a dBase field name can carry: 1 to 9 letters, digits or _.
DBASE_PREFIX = re.compile(r'[A-Za-z0-9_]{1,9}\Z')
# Why the file route cannot write the output itself.
NOT_DBASE_OUTPUT = 'the output is not a .shp or .dbf file'
# The longest field name a dBase table holds.
DBASE_NAME = 10
# The longest text QGIS's writer stores in a dBase field, in bytes.
DBASE_TEXT = 254
# The field types QGIS's writer writes to a dBase table as its own join
# writes them there, for a data table written first.
WRITTEN_TYPES = (QVariant.String, QVariant.Int, QVariant.LongLong, QVariant.Double, QVariant.Date)
# Features handed to QGIS's writer at once.
BATCH = 2000

METHODS = ('Create separate feature for each matching feature (one-to-many)',
           'Take attributes of the first matching feature only (one-to-one)')

# QVariant types onto the key kinds of keys.py.
KEY_KINDS = {
    QVariant.String: keys.TEXT, QVariant.Int: keys.INTEGER, QVariant.UInt: keys.INTEGER,
    QVariant.LongLong: keys.INTEGER64, QVariant.ULongLong: keys.INTEGER64, QVariant.Double: keys.REAL,
    QVariant.Bool: keys.BOOLEAN, QVariant.Date: keys.DATE, QVariant.DateTime: keys.DATETIME,
    QVariant.Time: keys.TIME, QVariant.ByteArray: keys.BINARY,
}

HELP = """<p>Joins the data table's fields onto every feature of the main layer by a key field, with the tabweld command-line tool, and writes a new layer. With <i>Key matching</i> exact and <i>Keep logicals, dates and empty numbers as stored</i> on, the result is what QGIS's own "Join attributes by field value" gives on the same inputs and parameters, but for two things: a joined field whose name is taken gets _1, _2... (QGIS's own gives _2), and the data key field is joined only when <i>Fields to copy</i> names it.</p>
<p><b>Main layer</b> and <b>Data table</b>: any vector layer or table QGIS reads, each with "Selected features only". Unsaved edits, filters and virtual fields count, as in QGIS.</p>
<p><b>Join type</b> (METHOD): one feature for each matching data feature (in QGIS's own order), or the first matching feature only (the default). <b>Discard records which could not be joined</b> (DISCARD_NONMATCHING). <b>Unjoinable features from first layer</b> (NON_MATCHING): an optional second output of the main features without a match.</p>
<p><b>Fields to copy</b>: the data fields to join, in that order; empty: all but the data key. <b>Joined field prefix</b>: put before every joined field's name; a shapefile or dBase output takes 1 to 9 letters, digits or _.</p>
<p><b>Keep logicals, dates and empty numbers as stored</b> (on by default, as QGIS's own join keeps them). Off: the command line's rules (logicals become NULL, dates become numbers such as 20240131, empty numbers become 0).</p>
<p><b>Key matching</b>: exact, as QGIS matches (type, blanks and letter case count; NULL matches NULL); ignoring the case of letters; as numbers, so that 12 matches 012 and 12.00; or both.</p>
<p><b>Joined layer</b>: any format QGIS writes, a temporary layer or a new layer in an existing GeoPackage. Results: JOINED_COUNT and UNJOINABLE_COUNT.</p>
<p><b>Speed</b>: a whole shapefile or dBase main layer, a dBase data table and a shapefile or dBase output, each read as its file says, are joined from the files themselves, many times faster than any other way; into another format, QGIS then writes the joined table; another main layer is first written as a shapefile by QGIS where its keys and the data table allow, and a data table of texts, numbers and dates (a CSV file, a selection) as a dBase table; everything else is joined by key and written by QGIS. The log says which way was taken and why.</p>
<p><b>Cancel</b> stops every step; the log says where. The executable: the Processing setting "tabweld executable", else tabweld on the PATH, else one shipped in the plugin folder.</p>"""


def executable_setting():
    from processing.core.ProcessingConfig import ProcessingConfig
    return (ProcessingConfig.getSetting(SETTING_EXECUTABLE) or '').strip()


def find_executable():
    """(path, None) or (None, the reason it cannot run, in words)."""
    setting = executable_setting()
    exe, why = runner.find_executable(setting, PLUGIN_DIR)
    if exe is not None:
        return exe, None
    if why == 'setting':
        return None, ('The "{}" setting names {}, which is not an executable file: correct it in '
                      'Settings > Options > Processing > Providers > tabweld.'.format(SETTING_LABEL, setting))
    return None, ('Cannot find the tabweld executable: set "{}" in Settings > Options > Processing > '
                  'Providers > tabweld, or put tabweld on the PATH.'.format(SETTING_LABEL))


def same_encoding(a, b):
    try:
        return codecs.lookup(a).name == codecs.lookup(b).name
    except LookupError:
        return a.upper() == b.upper()


def read_view(path):
    """A read-only mapping of the file, or None where it cannot be mapped
    (an empty file among them)."""
    with open(path, 'rb') as f:
        try:
            return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        except (ValueError, OSError):
            return None


def kept_by_table(key):
    """Whether a key reads back from a dBase text field as it is: a text,
    neither empty nor with blanks at either end (the field pads it)."""
    return isinstance(key, str) and key != '' and key[0] != ' ' and key[-1] != ' '


def shapefile_options(selected, feedback):
    """QGIS's writer's options for a shapefile of UTF-8, as its own join
    writes one, of the selected features alone or of all."""
    options = QgsVectorFileWriter.SaveVectorOptions()
    options.driverName = 'ESRI Shapefile'
    options.fileEncoding = 'UTF-8'
    options.layerOptions = QgsVectorFileWriter.defaultLayerOptions('ESRI Shapefile')
    options.datasourceOptions = QgsVectorFileWriter.defaultDatasetOptions('ESRI Shapefile')
    options.onlySelectedFeatures = selected
    options.feedback = feedback
    return options


def ascii_based(encoding):
    """Whether the code page reads every byte below 0x80 as that ASCII character."""
    try:
        return bytes(range(0x80)).decode(encoding) == bytes(range(0x80)).decode('ascii')
    except (LookupError, UnicodeDecodeError):
        return False


def ascii_fields(path, names, feedback=None):
    """Whether every byte the named fields hold in every record of the dBase
    table is below 0x80: text that reads alike in every ASCII-based code page."""
    info = dbf_fields(path)
    if info is None:
        return False
    header, length, records, fields = info
    by_name = {name.lower(): (offset, width) for name, _, offset, width in fields}
    if any(name.lower() not in by_name for name in names) or records == 0:
        return records == 0
    end = header + records * length
    view = read_view(path)
    if view is None:
        return False
    try:
        if len(view) < end:
            return False
        for name in set(n.lower() for n in names):
            offset, width = by_name[name]
            # One byte of every record at a time: a stride the slice copies in C.
            for k in range(width):
                if not view[header + offset + k:end:length].isascii():
                    return False
            if feedback is not None and feedback.isCanceled():
                raise Canceled('while checking the tables')
    finally:
        view.close()
    return True


def encodings_agree(main_encoding, data_encoding, data_dbf, data_key, fields, feedback=None):
    """Why the data table's text would not read in the main layer's code page
    as QGIS reads it, or None: the code pages are one, or both are based on
    ASCII and the data key and copied fields hold ASCII alone."""
    if same_encoding(main_encoding, data_encoding):
        return None
    why = 'the data table\'s encoding {} is not the main layer\'s, {}'.format(data_encoding, main_encoding)
    if not ascii_based(main_encoding) or not ascii_based(data_encoding):
        return why
    if not data_dbf or not ascii_fields(data_dbf, [data_key] + list(fields), feedback):
        return why + ', and its key or copied fields hold more than ASCII'
    return None


def known_encoding(layer):
    """The code page the layer's provider reads its file in, when it names one."""
    encoding = layer.dataProvider().encoding() if layer.dataProvider() else ''
    if not encoding or encoding.lower() == 'system':
        return None
    return encoding


def file_path(layer):
    """The file an ogr layer reads, or ''."""
    if layer is None or layer.providerType() != 'ogr':
        return ''
    return QgsProviderRegistry.instance().decodeUri('ogr', layer.source()).get('path') or ''


def dbf_beside(path):
    """The dBase table of a shapefile or table path (x.shp -> x.dbf or x.DBF), or None."""
    stem = os.path.splitext(path)[0]
    for ext in ('.dbf', '.DBF', '.Dbf'):
        if os.path.isfile(stem + ext):
            return stem + ext
    return None


def file_beside(path, ext):
    """The file of the same stem with extension ext in either case, or None."""
    stem = os.path.splitext(path)[0]
    for e in (ext.lower(), ext.upper()):
        if os.path.isfile(stem + e):
            return stem + e
    return None


def whole_file_reason(layer, key, selected=False, limit=-1):
    """Why the layer's own dBase table is not what the layer shows, or None
    when it is (a shapefile or dBase file used whole)."""
    if layer is None:
        return 'it is not a layer of a file'
    path = file_path(layer)
    if layer.providerType() != 'ogr':
        return 'it is a {} layer'.format(layer.providerType())
    if os.path.splitext(path)[1].lower() not in ('.shp', '.dbf') or not dbf_beside(path):
        return 'it is not a shapefile or dBase table'
    if selected:
        return 'selected features only'
    if limit is not None and limit > 0:
        return 'a feature limit'
    if layer.subsetString():
        return 'it has a filter'
    if layer.isEditable() and layer.isModified():
        return 'it has unsaved edits'
    fields = layer.fields()
    for i in range(fields.count()):
        if fields.fieldOrigin(i) != QgsFields.OriginProvider:
            kind = 'virtual' if fields.fieldOrigin(i) == QgsFields.OriginExpression else 'joined'
            if fields.at(i).name() == key:
                return 'its key field {} is a {} field'.format(key, kind)
            return 'it has a {} field, {}'.format(kind, fields.at(i).name())
    return None


def replaced_input(outputs, layers):
    """The input file (a layer's own file or its .dbf) that one of the
    output files is, or None."""
    for layer in layers:
        path = file_path(layer)
        for source in (dbf_beside(path) if path else None, path):
            for target in outputs:
                if source and os.path.exists(source) and os.path.exists(target) and os.path.samefile(source, target):
                    return source
    return None


def scan_records(path, info, key_offset, key_width, feedback, deleted=True):
    """Why the table's records are not all taken as QGIS takes them, or None:
    a record marked deleted (QGIS skips it), a key with leading blanks
    before other characters (QGIS keeps them, the file route trims them)."""
    header, length, records, _ = info
    size = header + records * length
    if records == 0:
        return None
    view = read_view(path)
    if view is None:
        return 'its records cannot be read'
    try:
        if len(view) < size:
            return 'it is shorter than its header says'
        if deleted and b'*' in view[header:size:length]:
            return 'it has records marked deleted'
        if feedback.isCanceled():
            raise Canceled('while checking the tables')
        starts = view[header + key_offset:size:length]
        i = starts.find(b' ')
        while i >= 0:
            base = header + i * length + key_offset
            if view[base:base + key_width].strip(b' '):
                return 'a key has leading blanks'
            i = starts.find(b' ', i + 1)
    finally:
        view.close()
    return None


def stored_anywhere(path, info, offset, byte):
    """Whether any record of the table holds byte at offset."""
    header, length, records, _ = info
    view = read_view(path)
    if view is None:
        return True
    try:
        return byte in view[header + offset:header + records * length:length]
    finally:
        view.close()


def last_match_first(path, first_data_field, shapes):
    """Puts the records the tool wrote for each main record, one for each of
    its matches in the data table's order, into QGIS's own order: the last
    match first. A main record's records are a run of records whose main
    fields (and with shapes, whose shape) are the same; main records alike
    in all of that have the same matches, so a run of several of them,
    turned over whole, reads the same as each turned over."""
    info = dbf_fields(path)
    if info is None:
        return
    header, length, records, fields = info
    if records < 2 or first_data_field >= len(fields):
        return
    split = fields[first_data_field][2]
    shape = None
    if shapes:
        stem = os.path.splitext(path)[0]
        with open(stem + '.shx', 'rb') as f:
            index = f.read()
        with open(stem + '.shp', 'rb') as f:
            geometry = f.read()
        # Each record's content, without the header that numbers it.
        shape = [geometry[2 * o + 8:2 * o + 8 + 2 * n]
                 for o, n in struct.iter_unpack('>ii', index[100:100 + 8 * records])]
    with open(path, 'r+b') as f:
        view = mmap.mmap(f.fileno(), 0)
        try:
            start, first = 0, view[header:header + split]
            for r in range(1, records + 1):
                if r < records:
                    base = header + r * length
                    main_part = view[base:base + split]
                    if main_part == first and (shape is None or shape[r] == shape[start]):
                        continue
                if r - start > 1:
                    parts = [view[header + q * length + split:header + (q + 1) * length] for q in range(start, r)]
                    for q, part in zip(range(start, r), reversed(parts)):
                        view[header + q * length + split:header + (q + 1) * length] = part
                if r < records:
                    start, first = r, main_part
        finally:
            view.close()


def blank_unmatched_logicals(path, first_data_field, marker=None):
    """Turns the '?' the tool writes in a logical data field of a record
    without a match into a blank, which QGIS reads as NULL. Without a marker
    every '?' there is such a record's (the data table holds none); with
    one, (j, byte), those records are the ones whose j-th data field starts
    with byte."""
    info = dbf_fields(path)
    if info is None:
        return
    header, length, records, fields = info
    logical = [f for f in fields[first_data_field:] if f[1] == 'L' and f[3] == 1]
    if not logical or records == 0:
        return
    with open(path, 'r+b') as f:
        view = mmap.mmap(f.fileno(), 0)
        try:
            end = header + records * length
            if marker is None:
                for _, _, offset, _ in logical:
                    column = view[header + offset:end:length]
                    if b'?' in column:
                        view[header + offset:end:length] = column.replace(b'?', b' ')
            else:
                told = view[header + fields[first_data_field + marker[0]][2]:end:length]
                offsets = [offset for _, _, offset, _ in logical]
                r = told.find(marker[1])
                while r >= 0:
                    base = header + r * length
                    for offset in offsets:
                        view[base + offset] = 0x20
                    r = told.find(marker[1], r + 1)
            # No flush: the pages go to the file as any write's do, and
            # waiting for the disk here would cost more than the change.
        finally:
            view.close()


def staged_destination(value, wkb_type):
    """Where QGIS's writer writes a file output: in a new folder beside it,
    so that a cancel or failure leaves an older output whole; a .dbf is
    written as the .shp of its stem without shapes (the writer would make
    NAME.dbf.shp and NAME.dbf.dbf of it). Returns the destination to hand
    the writer, the geometry type to write, the final path and the folder
    (None for memory and database outputs), and for a new layer in an
    existing database its (file, name, name written under), else None."""
    definition = value if isinstance(value, QgsProcessingOutputLayerDefinition) else None
    path = definition.sink.staticValue() if definition is not None else value
    table = database_table(path) if isinstance(path, str) else None
    if table is not None:
        # A new layer in an existing database is written under a name of its
        # own and renamed when whole (database_layer_in_place).
        uri = QgsDataSourceUri(path[len('ogr:'):])
        staged = '{}_tabweld_{}'.format(table[1], uuid.uuid4().hex[:12])
        uri.setTable(staged)
        value = 'ogr:' + uri.uri(False)
        if definition is not None:
            changed = QgsProcessingOutputLayerDefinition(definition)
            changed.sink.setStaticValue(value)
            value = changed
        return value, wkb_type, None, None, (table[0], table[1], staged)
    if not isinstance(path, str) or not path or path == QgsProcessing.TEMPORARY_OUTPUT or output_kind(path) == 'other':
        return value, wkb_type, None, None, None
    path = os.path.abspath(path)
    if os.path.splitext(path)[1].lower() == '.dbf':
        wkb_type = QgsWkbTypes.NoGeometry
        path = os.path.splitext(path)[0] + '.dbf'
    folder = tempfile.mkdtemp(prefix='.tabweld-', dir=os.path.dirname(path))
    staged = os.path.join(folder, os.path.basename(path))
    if wkb_type == QgsWkbTypes.NoGeometry and staged.lower().endswith('.dbf'):
        staged = staged[:-4] + '.shp'
    if definition is None:
        return staged, wkb_type, path, folder, None
    changed = QgsProcessingOutputLayerDefinition(definition)
    changed.sink.setStaticValue(staged)
    return changed, wkb_type, path, folder, None


def database_table(destination):
    """(file, table) of an ogr destination naming a table in an existing
    database file (a new layer in a GeoPackage), or None."""
    if not destination.startswith('ogr:'):
        return None
    uri = QgsDataSourceUri(destination[len('ogr:'):])
    if not uri.database() or not uri.table() or not os.path.isfile(uri.database()):
        return None
    return uri.database(), uri.table()


def database_connection(path):
    return QgsProviderRegistry.instance().providerMetadata('ogr').createConnection(path, {})


def quiet_gdal(on):
    """GDAL's messages held back (on) or let through again: a GeoPackage's
    rename reports a missing style table, which it does not need."""
    try:
        from osgeo import gdal
    except ImportError:
        return
    if on:
        gdal.PushErrorHandler('CPLQuietErrorHandler')
    else:
        gdal.PopErrorHandler()


def drop_table(path, table):
    """Removes a table of a database file where it is there; never fails."""
    try:
        connection = database_connection(path)
        if connection.tableExists('', table):
            connection.dropVectorTable('', table)
    except Exception:
        pass


def layer_behind(algorithm, parameters, name, context):
    """The vector layer a source parameter names, with its selection flag
    and feature limit."""
    value = parameters.get(name)
    selected, limit = False, -1
    if isinstance(value, QgsProcessingFeatureSourceDefinition):
        selected, limit = value.selectedFeaturesOnly, value.featureLimit
    layer = algorithm.parameterAsVectorLayer(parameters, name, context)
    if layer is None and isinstance(value, QgsProcessingFeatureSourceDefinition):
        source, _ = value.source.valueAsString(context.expressionContext(), '')
        found = QgsProcessingUtils.mapLayerFromString(source, context)
        layer = found if isinstance(found, QgsVectorLayer) else None
    return layer, selected, limit


def as_read_from_file(layer):
    """Why QGIS reads the layer otherwise than its files say (a CRS or an
    encoding set in QGIS), or None."""
    path = file_path(layer)
    fresh = QgsVectorLayer(path, 'file', 'ogr')
    if not fresh.isValid():
        return 'its file cannot be opened again'
    if layer.crs() != fresh.crs():
        return 'its CRS ({}) is set in QGIS, not in its file'.format(layer.crs().authid() or 'custom')
    if not same_encoding(known_encoding(layer) or 'UTF-8', known_encoding(fresh) or 'UTF-8'):
        return 'its encoding ({}) is set in QGIS, not in its file'.format(known_encoding(layer))
    return None


def same_fields(fields, expected):
    """Whether the fields are the expected ones: names, types, lengths and precisions."""
    if fields.count() != len(expected):
        return False
    for f, e in zip(fields, expected):
        if (f.name(), f.type(), f.subType(), f.typeName().lower(), f.length(), f.precision()) != \
                (e.name(), e.type(), e.subType(), e.typeName().lower(), e.length(), e.precision()):
            return False
    return True


def output_kind(output):
    """'dbase' for a plain .shp or .dbf path (the file route can write it),
    'file' for another file path, 'other' for memory and database layers."""
    if output.startswith('memory:') or output.startswith('ogr:') or output.startswith('postgres:') \
            or output.startswith('spatialite:'):
        return 'other'
    ext = os.path.splitext(output)[1]
    if ext in ('.shp', '.dbf'):
        return 'dbase'
    return 'file'


def joined_names(main_fields, data_names, prefix):
    """The joined fields' names: the prefix before each, and _1, _2... after
    a name already taken (letter case not counting), as the tool names them."""
    taken = {f.name().lower() for f in main_fields}
    names = []
    for name in data_names:
        base = prefix + name
        candidate, n = base, 0
        while candidate.lower() in taken:
            n += 1
            candidate = '{}_{}'.format(base, n)
        taken.add(candidate.lower())
        names.append(candidate)
    return names


class Canceled(Exception):
    pass


class TabweldJoinAlgorithm(QgsProcessingAlgorithm):
    MAIN = 'MAIN'
    MAIN_KEY = 'MAIN_KEY'
    DATA = 'DATA'
    DATA_KEY = 'DATA_KEY'
    FIELDS_TO_COPY = 'FIELDS_TO_COPY'
    METHOD = 'METHOD'
    DISCARD_NONMATCHING = 'DISCARD_NONMATCHING'
    PREFIX = 'PREFIX'
    KEEP_VALUES = 'KEEP_VALUES'
    KEY_MATCHING = 'KEY_MATCHING'
    OUTPUT = 'OUTPUT'
    NON_MATCHING = 'NON_MATCHING'
    JOINED_COUNT = 'JOINED_COUNT'
    UNJOINABLE_COUNT = 'UNJOINABLE_COUNT'

    def createInstance(self):
        return TabweldJoinAlgorithm()

    def name(self):
        return 'join'

    def displayName(self):
        return 'Join attributes by key (tabweld)'

    def group(self):
        return 'Vector general'

    def groupId(self):
        return 'vectorgeneral'

    def tags(self):
        return ['join', 'attribute', 'attributes', 'table', 'dbf', 'dbase', 'shapefile', 'key', 'field', 'merge']

    def icon(self):
        return QIcon(ICON)

    def shortHelpString(self):
        return HELP

    def helpUrl(self):
        return QUrl.fromLocalFile(HELP_PAGE).toString() if os.path.isfile(HELP_PAGE) else ''

    def canExecute(self):
        exe, why = find_executable()
        return (True, '') if exe else (False, why)

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.MAIN, 'Main layer', [QgsProcessing.TypeVector]))
        self.addParameter(QgsProcessingParameterField(
            self.MAIN_KEY, 'Main key field', parentLayerParameterName=self.MAIN))
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.DATA, 'Data table', [QgsProcessing.TypeVector]))
        self.addParameter(QgsProcessingParameterField(
            self.DATA_KEY, 'Data key field', parentLayerParameterName=self.DATA))
        self.addParameter(QgsProcessingParameterField(
            self.FIELDS_TO_COPY, 'Data fields to copy (leave empty to copy all fields but the key)',
            parentLayerParameterName=self.DATA, allowMultiple=True, optional=True))
        self.addParameter(QgsProcessingParameterEnum(self.METHOD, 'Join type', options=list(METHODS), defaultValue=1))
        self.addParameter(QgsProcessingParameterBoolean(
            self.DISCARD_NONMATCHING, 'Discard records which could not be joined', defaultValue=False))
        self.addParameter(QgsProcessingParameterString(
            self.PREFIX, 'Joined field prefix', optional=True))
        self.addParameter(QgsProcessingParameterBoolean(
            self.KEEP_VALUES, 'Keep logicals, dates and empty numbers as stored', defaultValue=True))
        self.addParameter(QgsProcessingParameterEnum(
            self.KEY_MATCHING, 'Key matching', options=[label for label, _ in runner.KEY_MATCHING],
            defaultValue=0))
        self.addParameter(QgsProcessingParameterFeatureSink(
            self.OUTPUT, 'Joined layer', QgsProcessing.TypeVectorAnyGeometry))
        self.addParameter(QgsProcessingParameterFeatureSink(
            self.NON_MATCHING, 'Unjoinable features from first layer', QgsProcessing.TypeVectorAnyGeometry,
            optional=True, createByDefault=False))
        self.addOutput(QgsProcessingOutputNumber(self.JOINED_COUNT, 'Number of joined features from the main layer'))
        self.addOutput(QgsProcessingOutputNumber(self.UNJOINABLE_COUNT, 'Number of unjoinable features from the main layer'))

    # The run ------------------------------------------------------------

    def processAlgorithm(self, parameters, context, feedback):
        run = {}
        run['main'] = self.parameterAsSource(parameters, self.MAIN, context)
        run['data'] = self.parameterAsSource(parameters, self.DATA, context)
        if run['main'] is None:
            raise QgsProcessingException('Cannot read the main layer.')
        if run['data'] is None:
            raise QgsProcessingException('Cannot read the data table.')
        main_key = self.parameterAsString(parameters, self.MAIN_KEY, context)
        data_key = self.parameterAsString(parameters, self.DATA_KEY, context)
        fields = self.parameterAsFields(parameters, self.FIELDS_TO_COPY, context)
        prefix = self.parameterAsString(parameters, self.PREFIX, context)
        method = self.parameterAsEnum(parameters, self.METHOD, context)
        discard = self.parameterAsBoolean(parameters, self.DISCARD_NONMATCHING, context)
        keep_values = self.parameterAsBoolean(parameters, self.KEEP_VALUES, context)
        key_matching = self.parameterAsEnum(parameters, self.KEY_MATCHING, context)
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        self.output_path = output
        unmatched_wanted = self.wants_output(parameters, self.NON_MATCHING)
        exe, why = find_executable()
        if exe is None:
            raise QgsProcessingException(why)

        main_fields, data_fields = run['main'].fields(), run['data'].fields()
        if main_fields.lookupField(main_key) < 0:
            raise QgsProcessingException('Cannot locate main key field: {}'.format(main_key))
        if data_fields.lookupField(data_key) < 0:
            raise QgsProcessingException('Cannot locate data key field: {}'.format(data_key))
        for name in fields:
            if data_fields.lookupField(name) < 0:
                raise QgsProcessingException('Cannot locate data field: {}'.format(name))
        if not fields:
            fields = [f.name() for f in data_fields if f.name() != data_fields.at(data_fields.lookupField(data_key)).name()]
        kind = output_kind(output)
        if kind != 'other':
            self.check_output_folder(output)
        dbase_output = os.path.splitext(output)[1].lower() in ('.shp', '.dbf') and kind != 'other'
        if prefix and dbase_output and not DBASE_PREFIX.match(prefix):
            raise QgsProcessingException(
                'The joined field prefix "{}" cannot be used in a shapefile or dBase table: there it takes 1 to 9 '
                'letters, digits or _.'.format(prefix))
        main, selected, limit = layer_behind(self, parameters, self.MAIN, context)
        data, data_selected, data_limit = layer_behind(self, parameters, self.DATA, context)
        if kind != 'other':
            replaced = replaced_input([os.path.splitext(output)[0] + '.dbf', output] if dbase_output else [output],
                                      [main, data])
            if replaced:
                raise QgsProcessingException('Output table would replace an input table: {}'.format(replaced))

        try:
            unmatched_output = self.parameterAsOutputLayer(parameters, self.NON_MATCHING, context) \
                if unmatched_wanted else None
            reason = self.file_route_reason(exe, main, selected, limit, main_key, data, data_selected, data_limit,
                                            data_key, fields, kind, method, discard, unmatched_output, feedback)
            if reason is None:
                feedback.pushInfo('File route: the tool joins the layers\' own tables ({} and {}) into {}.'.format(
                    dbf_beside(file_path(main)), dbf_beside(file_path(data)), output))
                return self.file_route(exe, main, main_key, data, data_key, fields, prefix, keep_values,
                                       key_matching, output, unmatched_output, context, feedback)
            written = self.main_written_first(exe, main, selected, limit, main_key, data, data_selected, data_limit,
                                              data_key, fields, kind, method, discard, unmatched_output, reason,
                                              prefix, keep_values, key_matching, output, context, feedback)
            if written is None:
                written = self.data_written_first(exe, run['data'], main, selected, limit, main_key, data,
                                                  data_selected, data_limit, data_key, fields, kind, method, discard,
                                                  unmatched_output, prefix, keep_values, key_matching, output,
                                                  context, feedback)
            if written is not None:
                return written
            if reason == NOT_DBASE_OUTPUT:
                written = self.table_written(exe, run['main'], main, selected, limit, main_key, data, data_selected,
                                             data_limit, data_key, fields, prefix, method, discard, unmatched_output,
                                             keep_values, key_matching, parameters, context, feedback)
                if written is not None:
                    return written
            feedback.pushInfo('QGIS route ({}): the tool joins the keys, QGIS writes the features.'.format(reason))
            return self.qgis_route(exe, run['main'], main_key, run['data'], data_key, fields, prefix, method, discard,
                                   keep_values, key_matching, parameters, context, feedback)
        except Canceled as stop:
            feedback.pushInfo('Canceled {}.'.format(stop))
            raise QgsProcessingException('Canceled: the join did not finish.')

    def wants_output(self, parameters, name):
        value = parameters.get(name)
        if isinstance(value, QgsProcessingOutputLayerDefinition):
            value = value.sink.staticValue()
        return value is not None and value != '' and str(value) != 'None'

    def file_route_reason(self, exe, main, selected, limit, main_key, data, data_selected, data_limit, data_key,
                          fields, kind, method, discard, unmatched_output, feedback):
        """Why the file route could give another result than QGIS's own
        join, or None when it cannot. Notes the tool's options the route
        then needs in self.route_options."""
        self.unmatched_marker = None
        self.route_options = []
        known = runner.tool_options(exe)
        if kind != 'dbase':
            return NOT_DBASE_OUTPUT
        if method != 1:
            # The tool's --all-matches gives a main feature's matches in the
            # data table's order; QGIS's own join the last first, the order
            # the route then gives them (last_match_first).
            if '--all-matches' not in known:
                return 'one feature for each matching feature (this tabweld has no --all-matches)'
            self.route_options.append('--all-matches')
        has_shapes = file_path(main).lower().endswith('.shp') and os.path.splitext(
            self.output_path)[1] == '.shp'
        if discard:
            if '--matched-only' not in known:
                return 'records without a match are discarded (this tabweld has no --matched-only)'
            self.route_options.append('--matched-only')
        if unmatched_output is not None:
            if output_kind(unmatched_output) != 'dbase':
                return 'the unjoinable features go to another kind of output than a .shp or .dbf file'
            if '--unmatched' not in known:
                return 'the unjoinable features are asked for (this tabweld has no --unmatched)'
            if has_shapes != (os.path.splitext(unmatched_output)[1] == '.shp'):
                return 'the unjoinable features are asked for as a table, the joined ones as a layer, or the other way'
        for role, layer, key, sel, lim in (('main layer', main, main_key, selected, limit),
                                           ('data table', data, data_key, data_selected, data_limit)):
            why = whole_file_reason(layer, key, sel, lim) or as_read_from_file(layer)
            if why:
                return 'the {}: {}'.format(role, why)
        main_dbf, data_dbf = dbf_beside(file_path(main)), dbf_beside(file_path(data))
        why = encodings_agree(known_encoding(main) or 'UTF-8', known_encoding(data) or 'UTF-8', data_dbf, data_key,
                              fields, feedback)
        if why:
            return why
        main_deleted = False
        for role, dbf, key, copied in (('main layer', main_dbf, main_key, ()), ('data table', data_dbf, data_key, fields)):
            info = dbf_fields(dbf)
            if info is None:
                return 'the {}: its table cannot be read'.format(role)
            by_name = {name.lower(): (t, offset, width) for name, t, offset, width in info[3]}
            entry = by_name.get(key.lower())
            if entry is None or entry[0] != 'C':
                return 'the {}\'s key field is not a character field'.format(role)
            why = scan_records(dbf, info, entry[1], entry[2], feedback)
            if why == 'it has records marked deleted' and role == 'main layer':
                main_deleted = True
            if why == 'it has records marked deleted' and '--skip-deleted' in known:
                # The tool leaves them out as QGIS does; the keys still count.
                if '--skip-deleted' not in self.route_options:
                    self.route_options.append('--skip-deleted')
                why = scan_records(dbf, info, entry[1], entry[2], feedback, deleted=False)
            if why:
                return 'the {}: {}'.format(role, why)
            logicals = [name for name in copied if by_name.get(name.lower(), ('',))[0] == 'L']
            if any(by_name[name.lower()][2] != 1 for name in logicals):
                return 'a logical data field is wider than 1'
            if any(stored_anywhere(dbf, info, by_name[name.lower()][1], b'?') for name in logicals):
                # The tool writes '?' in a logical without a match, which must
                # read NULL, while a stored '?' reads '?': records without a
                # match are told by another field's NULL marker, one that no
                # data record starts with.
                self.unmatched_marker = None
                for j, name in enumerate(copied):
                    t, offset, _ = by_name.get(name.lower(), ('', 0, 0))
                    marker = {'C': b'\0', 'N': b'*', 'F': b'*'}.get(t)
                    if marker and not stored_anywhere(dbf, info, offset, marker):
                        self.unmatched_marker = (j, marker)
                        break
                if self.unmatched_marker is None:
                    return 'a logical data field holds ? and no other data field tells records without a match'
        if has_shapes and '--with-shapes' in known:
            self.route_options.append('--with-shapes')
        elif has_shapes and (discard or unmatched_output is not None or main_deleted or method != 1):
            return 'the shapes must follow the records written (this tabweld has no --with-shapes)'
        return None

    def main_written_first(self, exe, main, selected, limit, main_key, data, data_selected, data_limit, data_key,
                           fields, kind, method, discard, unmatched_output, reason, prefix, keep_values, key_matching,
                           output, context, feedback):
        """The file route on the main layer as QGIS's writer writes it, where
        only the main layer keeps the route from its own files: QGIS writes
        the main features into a shapefile of their own (in C++, as its own
        join would write them), then the tool joins that table and the data
        table. Taken only where every main key reads back as it is: a text
        of at most 60 characters, neither empty nor NULL nor with blanks at
        either end. Returns the results, or None where it cannot be taken."""
        if not reason.startswith('the main layer: ') or kind != 'dbase' or method != 1 or discard \
                or unmatched_output is not None or main is None or (limit is not None and limit > 0):
            return None
        mk = main.fields().lookupField(main_key)
        if mk < 0 or main.fields().at(mk).type() != QVariant.String:
            return None
        # QGIS writes the main layer in UTF-8.
        if whole_file_reason(data, data_key, data_selected, data_limit) or as_read_from_file(data) or \
                encodings_agree('UTF-8', known_encoding(data) or 'UTF-8', dbf_beside(file_path(data)), data_key,
                                fields, feedback):
            return None
        # The keys in one call (far cheaper than an expression per feature).
        keys_read, ok = QgsVectorLayerUtils.getValues(main, main_key, selected)
        if not ok:
            return None
        if any(not kept_by_table(k) or len(k) > 60 for k in keys_read):
            return None
        del keys_read
        folder = tempfile.mkdtemp(prefix='.tabweld-', dir=os.path.dirname(os.path.abspath(output)))
        try:
            options = shapefile_options(selected, feedback)
            if os.path.splitext(output)[1] == '.dbf' or main.wkbType() == QgsWkbTypes.NoGeometry:
                options.overrideGeometryType = QgsWkbTypes.NoGeometry
            error = QgsVectorFileWriter.writeAsVectorFormatV3(main, os.path.join(folder, 'main.shp'),
                                                              context.transformContext(), options)
            if feedback.isCanceled():
                raise Canceled('while QGIS wrote the main layer: no output was written')
            if error[0] != QgsVectorFileWriter.NoError:
                raise QgsProcessingException('Cannot write the main layer for the join: {}'.format(error[1]))
            path = dbf_beside(os.path.join(folder, 'main.shp'))
            shp = file_beside(os.path.join(folder, 'main.shp'), '.shp')
            written = QgsVectorLayer(shp or path, 'main', 'ogr')
            if not written.isValid() or written.fields().count() != main.fields().count():
                raise QgsProcessingException('Cannot read back the main layer written for the join.')
            key = written.fields().at(mk).name()
            why = self.file_route_reason(exe, written, False, -1, key, data, data_selected, data_limit, data_key,
                                         fields, kind, method, discard, None, feedback)
            if why is not None:
                return None
            feedback.pushInfo('File route, the main layer written by QGIS first ({}): QGIS wrote the main '
                              'features as a shapefile, the tool joins its table and {} into {}.'.format(
                                  reason, dbf_beside(file_path(data)), output))
            return self.file_route(exe, written, key, data, data_key, fields, prefix, keep_values, key_matching,
                                   output, None, context, feedback)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def data_written_first(self, exe, source, main, selected, limit, main_key, data, data_selected, data_limit,
                           data_key, fields, kind, method, discard, unmatched_output, prefix, keep_values,
                           key_matching, output, context, feedback):
        """The file route on the data features as QGIS reads them, where the
        data table keeps the route from its own file: its key and the copied
        fields are written first as a dBase table, and the tool joins the
        main layer's table (written first by QGIS where it must be) and that
        one. Texts alone are written by the plugin, a field without a length
        as wide as its longest text (texts_written); other fields by QGIS's
        writer, as its own join writes them to a dBase output
        (fields_written). Taken
        only where the key is a text field whose values read back from a
        dBase table as they are (neither NULL nor empty nor with blanks at
        either end) and the names fit a dBase table. Returns the results, or
        None where it cannot be taken."""
        if kind != 'dbase' or method != 1 or source is None or (data is not None and not (
                whole_file_reason(data, data_key, data_selected, data_limit) or as_read_from_file(data))):
            return None
        data_fields = source.fields()
        dk = data_fields.lookupField(data_key)
        copied = [data_fields.lookupField(name) for name in fields]
        columns = ([] if dk in copied else [dk]) + copied
        names = [data_fields.at(i).name() for i in columns]
        key_name, copied_names = data_fields.at(dk).name(), [data_fields.at(i).name() for i in copied]
        if data_fields.at(dk).type() != QVariant.String or len({name.lower() for name in names}) != len(names):
            return None
        folder = tempfile.mkdtemp(prefix='.tabweld-', dir=os.path.dirname(os.path.abspath(output)))
        try:
            path = os.path.join(folder, 'data.dbf')
            if all(data_fields.at(i).type() == QVariant.String for i in columns):
                how = 'its key and fields as QGIS reads them'
                written = self.texts_written(source, main, selected, limit, main_key, dk, columns, names, path,
                                             feedback)
            else:
                how = 'its key and fields written by QGIS\'s writer'
                written = self.fields_written(data, data_selected, data_limit, data_key, columns, names, path,
                                              context, feedback)
            if written is None:
                return None
            why = self.file_route_reason(exe, main, selected, limit, main_key, written, False, -1, key_name,
                                         copied_names, kind, method, discard, unmatched_output, feedback)
            if why is not None and why.startswith('the main layer: '):
                results = self.main_written_first(exe, main, selected, limit, main_key, written, False, -1, key_name,
                                                  copied_names, kind, method, discard, unmatched_output, why, prefix,
                                                  keep_values, key_matching, output, context, feedback)
                if results is not None:
                    return results
            if why is not None:
                return None
            feedback.pushInfo('File route, the data table written first ({}): the tool joins {} and them into '
                              '{}.'.format(how, dbf_beside(file_path(main)), output))
            return self.file_route(exe, main, main_key, written, key_name, copied_names, prefix, keep_values,
                                   key_matching, output, unmatched_output, context, feedback,
                                   lambda p: feedback.setProgress(30 + 0.7 * p))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def texts_written(self, source, main, selected, limit, main_key, dk, columns, names, path, feedback):
        """Writes the source's text fields (by index, the key dk among them)
        as a dBase table at path, in the main table's code page where the
        tool joins the main layer's own table, else in UTF-8 (in which QGIS
        writes the main layer first); a field of a length as wide as QGIS's
        writer makes it, one without as wide as its longest text, at most
        254 bytes. Returns the table as a layer, or None."""
        encoding = 'UTF-8'
        if main is not None and not whole_file_reason(main, main_key, selected, limit) and \
                not as_read_from_file(main):
            encoding = known_encoding(main) or 'UTF-8'
        try:
            codec = codecs.lookup(encoding).name
        except LookupError:
            encoding, codec = 'UTF-8', 'utf-8'
        try:
            encoded_names = [name.encode(codec) for name in names]
        except UnicodeEncodeError:
            return None
        if any(len(name) > DBASE_NAME for name in encoded_names):
            return None
        request = QgsFeatureRequest().setFlags(QgsFeatureRequest.NoGeometry).setSubsetOfAttributes(columns)
        texts = [[] for _ in columns]
        total = max(source.featureCount(), 1)
        try:
            for n, f in enumerate(source.getFeatures(request,
                                                     QgsProcessingFeatureSource.FlagSkipGeometryValidityChecks)):
                a = f.attributes()
                for column, i in zip(texts, columns):
                    v = a[i]
                    column.append(v.encode(codec) if isinstance(v, str) else b'')
                if not kept_by_table(a[dk]):
                    return None
                if n % 5000 == 0:
                    if feedback.isCanceled():
                        raise Canceled('while reading the data table: no output was written')
                    feedback.setProgress(30.0 * n / total)
        except UnicodeEncodeError:
            # A character the main layer's code page does not hold.
            return None
        # A field of a length is as wide as QGIS's writer makes it, which
        # refuses a longer text; one without, as wide as its longest text.
        widths = []
        for column, i in zip(texts, columns):
            longest, length = max(map(len, column), default=0), source.fields().at(i).length()
            if longest > (length if length > 0 else DBASE_TEXT) or length > DBASE_TEXT:
                return None
            widths.append(length if length > 0 else max(longest, 1))
        if 1 + sum(widths) > 65535:
            return None
        keys.write_text_table(path, encoded_names, texts, widths, encoding)
        del texts
        if feedback.isCanceled():
            raise Canceled('while writing the data table for the join: no output was written')
        return self.read_back(path, names)

    def fields_written(self, data, selected, limit, data_key, columns, names, path, context, feedback):
        """Writes the data layer's fields (by index) with QGIS's writer as a
        dBase table of UTF-8 at path, as QGIS's own join writes them to a
        dBase output: texts, whole and 64-bit integers, reals and dates.
        Returns the table as a layer, or None."""
        if data is None or (limit is not None and limit > 0):
            return None
        fields = data.fields()
        if any(fields.at(i).type() not in WRITTEN_TYPES for i in columns) or \
                any(len(name.encode('utf-8')) > DBASE_NAME for name in names):
            return None
        keys_read, ok = QgsVectorLayerUtils.getValues(data, data_key, selected)
        if not ok or not all(map(kept_by_table, keys_read)):
            return None
        del keys_read
        if feedback.isCanceled():
            raise Canceled('while reading the data table\'s keys: no output was written')
        options = shapefile_options(selected, feedback)
        options.attributes = columns
        options.overrideGeometryType = QgsWkbTypes.NoGeometry
        error = QgsVectorFileWriter.writeAsVectorFormatV3(data, path[:-4] + '.shp', context.transformContext(),
                                                          options)
        if feedback.isCanceled():
            raise Canceled('while QGIS wrote the data table: no output was written')
        if error[0] != QgsVectorFileWriter.NoError:
            return None
        return self.read_back(path, names)

    def read_back(self, path, names):
        """The dBase table written for the join as a layer, or None where its
        fields are not the names it was written with."""
        written = QgsVectorLayer(path, 'data', 'ogr')
        if not written.isValid() or [f.name() for f in written.fields()] != names:
            return None
        return written

    def table_written(self, exe, source, main, selected, limit, main_key, data, data_selected, data_limit, data_key,
                      fields, prefix, method, discard, unmatched_output, keep_values, key_matching, parameters,
                      context, feedback):
        """The file route into a table of its own, which QGIS's writer then
        writes to the output (in C++, as its own join writes): taken where
        only the output's format keeps the file route from it and every
        field reads back from that table as the QGIS route would write it
        (its name, type, length and precision). Returns the results, or None
        where it cannot be taken."""
        if method != 1 or unmatched_output is not None or not keep_values or main is None or data is None:
            return None
        if prefix and not DBASE_PREFIX.match(prefix):
            return None
        main_fields, data_fields = source.fields(), data.fields()
        copied = [data_fields.at(data_fields.lookupField(name)) for name in fields]
        names = joined_names(main_fields, [f.name() for f in copied], prefix)
        if any(len(f.name().encode('utf-8')) > DBASE_NAME for f in main_fields) or \
                any(len(name.encode('utf-8')) > DBASE_NAME for name in names):
            return None
        expected = [QgsField(f) for f in main_fields]
        for f, name in zip(copied, names):
            f = QgsField(f)
            f.setName(name)
            expected.append(f)
        shapes = file_path(main).lower().endswith('.shp') and main.wkbType() != QgsWkbTypes.NoGeometry
        # The joined table is as large as the output: beside a file output,
        # on the drive that will hold it; else in the system's temporary folder.
        beside = None if output_kind(self.output_path) == 'other' else \
            os.path.dirname(os.path.abspath(self.output_path))
        folder = tempfile.mkdtemp(prefix='.tabweld-', dir=beside)
        table = os.path.join(folder, 'joined.shp' if shapes else 'joined.dbf')
        kept_path = self.output_path
        self.output_path = table
        try:
            why = self.file_route_reason(exe, main, selected, limit, main_key, data, data_selected, data_limit,
                                         data_key, fields, 'dbase', method, discard, None, feedback)
            if why is not None:
                return None
            feedback.pushInfo('File route, written by QGIS ({}): the tool joins the layers\' own tables ({} and {}), '
                              'QGIS writes the joined table to the output.'.format(
                                  NOT_DBASE_OUTPUT, dbf_beside(file_path(main)), dbf_beside(file_path(data))))
            joined = self.file_route(exe, main, main_key, data, data_key, fields, prefix, keep_values, key_matching,
                                     table, None, context, feedback, lambda p: feedback.setProgress(p / 10.0),
                                     kept_path)
            layer = QgsVectorLayer(joined[self.OUTPUT], 'joined', 'ogr')
            if not layer.isValid() or not same_fields(layer.fields(), expected):
                feedback.pushInfo('The joined table does not read back as QGIS would write the fields: QGIS route.')
                return None
            return self.write_table(layer, source, joined, parameters, context, feedback)
        finally:
            self.output_path = kept_path
            shutil.rmtree(folder, ignore_errors=True)

    def write_table(self, layer, source, joined, parameters, context, feedback):
        """QGIS's writer writes the joined table's features to the output,
        staged as the QGIS route stages it."""
        parameters = dict(parameters)
        parameters[self.OUTPUT], geometry, final, folder, table = staged_destination(parameters.get(self.OUTPUT),
                                                                                     source.wkbType())
        staging = (geometry, final, folder, table)
        error = None
        try:
            sink, dest = self.parameterAsSink(parameters, self.OUTPUT, context, layer.fields(), geometry,
                                              source.sourceCrs(), QgsFeatureSink.RegeneratePrimaryKey)
            if sink is None:
                raise QgsProcessingException('Cannot create the output layer.')
            where = final or ('{}|layername={}'.format(table[0], table[1]) if table else dest)
            feedback.pushInfo('QGIS writes the joined features to {}.'.format(where))
            # The features pass through untouched, in batches, so that Cancel
            # and progress reach the writing.
            batch, written, total = [], 0, max(layer.featureCount(), 1)
            for f in layer.getFeatures():
                batch.append(f)
                if len(batch) >= BATCH:
                    written += self.flush(sink, batch, dest, feedback, written)
                    if feedback.isCanceled():
                        raise Canceled('while QGIS was writing the output, after {} features: {}'.format(
                            written, '{} was left as it was'.format(where) if folder or table else
                            'the layer {} holds them'.format(dest)))
                    feedback.setProgress(10 + 90.0 * written / total)
            self.flush(sink, batch, dest, feedback, written)
            del sink
            feedback.setProgress(100)
            return {self.OUTPUT: self.put_in_place(context, dest, staging, feedback),
                    self.JOINED_COUNT: joined[self.JOINED_COUNT], self.UNJOINABLE_COUNT: joined[self.UNJOINABLE_COUNT]}
        except BaseException as e:
            error = e
        finally:
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
        if table:
            error.__traceback__ = None
            drop_table(table[0], table[2])
        raise error

    # The file route -----------------------------------------------------

    def file_route(self, exe, main, main_key, data, data_key, fields, prefix, keep_values, key_matching, output,
                   unmatched_output, context, feedback, progress=None, shown=None):
        main_shp = file_path(main)
        main_dbf = dbf_beside(main_shp)
        data_dbf = dbf_beside(file_path(data))
        if main_shp.lower().endswith('.dbf'):
            main_shp = None
        ext = os.path.splitext(output)[1]
        final_dbf = os.path.splitext(os.path.abspath(output))[0] + '.dbf'
        default_fields = [f.name() for f in data.fields() if f.name().lower() != data_key.lower()]
        options = runner.option_args(None if fields == default_fields else fields, prefix, keep_values, key_matching)
        options += self.route_options
        with_shapes = '--with-shapes' in self.route_options
        # The tool writes into a new folder beside the output; its files are
        # moved into place only when the join is whole, so that a cancel or
        # failure leaves an older output (and a layer showing it) as it was.
        folder = tempfile.mkdtemp(prefix='.tabweld-', dir=os.path.dirname(final_dbf))
        unmatched_dbf = unmatched_folder = None
        try:
            if unmatched_output is not None:
                unmatched_dbf = os.path.splitext(os.path.abspath(unmatched_output))[0] + '.dbf'
                unmatched_folder = tempfile.mkdtemp(prefix='.tabweld-', dir=os.path.dirname(unmatched_dbf))
                options.append('--unmatched=' + os.path.join(unmatched_folder, os.path.basename(unmatched_dbf)))
            output_dbf = os.path.join(folder, os.path.basename(final_dbf))
            args = runner.tool_args(exe, options, main_key, data_key, os.path.abspath(main_dbf),
                                    os.path.abspath(data_dbf), output_dbf)
            feedback.pushInfo('Running {}'.format(exe))
            feedback.pushCommandInfo(' '.join(_quoted(a) for a in args))
            result = runner.run_tool(args, progress or feedback.setProgress, feedback.isCanceled)
            if result.status != 0:
                if result.canceled or result.forced:
                    self.report_stop(result, output_dbf, shown or final_dbf, feedback)
                    raise QgsProcessingException('Canceled: the join did not finish.')
                if result.message:
                    raise QgsProcessingException(result.message)
                raise QgsProcessingException(
                    'tabweld ended with status {} without a message; the output is not a finished join.'.format(
                        result.status))
            if result.report is None:
                raise QgsProcessingException('tabweld gave no report of its join: the counts are unknown.')
            if '--all-matches' in options and result.report.get('duplicate_data_records', 1):
                # (Without a repeated data key no main record has two matches.)
                last_match_first(output_dbf, main.fields().count(), with_shapes)
            if not keep_values:
                # The command line's rules write every logical as NULL ('?'):
                # a blank is the NULL QGIS reads.
                blank_unmatched_logicals(output_dbf, 0)
            elif result.report.get('unmatched'):
                blank_unmatched_logicals(output_dbf, main.fields().count(), self.unmatched_marker)
            if ext.lower() == '.shp' and not with_shapes:
                self.copy_shapes(main_shp, output_dbf)
            inputs = [main_dbf, main_shp, data_dbf, file_path(main), file_path(data)]
            for staged, final in ((folder, final_dbf), (unmatched_folder, unmatched_dbf)):
                if staged is None:
                    continue
                self.clear_companions(final, inputs, feedback)
                stem = os.path.splitext(final)[0]
                for e in ('.cpg', '.CPG', '.dbf', '.DBF'):
                    if os.path.lexists(stem + e) and \
                            os.path.realpath(stem + e) not in {os.path.realpath(i) for i in inputs if i}:
                        os.remove(stem + e)
                for name in os.listdir(staged):
                    os.replace(os.path.join(staged, name), os.path.join(os.path.dirname(final), name))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            if unmatched_folder:
                shutil.rmtree(unmatched_folder, ignore_errors=True)
        shp = os.path.splitext(final_dbf)[0] + '.shp'
        layer_path = shp if ext.lower() == '.shp' and main_shp and os.path.isfile(shp) else final_dbf
        if layer_path != output:
            if ext.lower() == '.shp' and not main_shp:
                feedback.pushInfo('The main layer has no shapes: the output is the dBase table {}.'.format(layer_path))
            self.loaded_as(context, output, layer_path)
        results = {self.OUTPUT: layer_path}
        if unmatched_dbf is not None:
            shp = os.path.splitext(unmatched_dbf)[0] + '.shp'
            results[self.NON_MATCHING] = shp if os.path.isfile(shp) else unmatched_dbf
            if results[self.NON_MATCHING] != unmatched_output:
                self.loaded_as(context, unmatched_output, results[self.NON_MATCHING])
        results.update(self.counts(result.report, feedback))
        return results

    # The QGIS route -----------------------------------------------------

    def qgis_route(self, exe, main, main_key, data, data_key, fields, prefix, method, discard, keep_values,
                   key_matching, parameters, context, feedback):
        main_fields, data_fields = main.fields(), data.fields()
        mk, dk = main_fields.lookupField(main_key), data_fields.lookupField(data_key)
        copied = [data_fields.lookupField(name) for name in fields]
        exact = key_matching == 0
        options = list(runner.KEY_MATCHING[key_matching][1])
        main_out = [QgsField(f) for f in main_fields]
        data_out = []
        for i, name in zip(copied, joined_names(main_fields, [data_fields.at(i).name() for i in copied], prefix)):
            f = QgsField(data_fields.at(i))
            f.setName(name)
            data_out.append(f)
        convert_main, convert_data = None, None
        if not keep_values:
            convert_main, convert_data = self.value_rules(main_out), self.value_rules(data_out)
        out_fields, unmatched_fields = QgsFields(), QgsFields()
        for f in main_out + data_out:
            out_fields.append(f)
        for f in main_out:
            unmatched_fields.append(f)

        temp = tempfile.TemporaryDirectory(prefix='tabweld-')
        try:
            # Step 1 (0-30 %): the data table's keys and copied values.
            feedback.pushInfo('Reading the data table\'s keys and fields.')
            encode = keys.encoder(KEY_KINDS.get(data_fields.at(dk).type(), keys.OTHER), exact)
            request = QgsFeatureRequest().setFlags(QgsFeatureRequest.NoGeometry).setSubsetOfAttributes(copied + [dk])
            data_keys, rows = [], []
            total = max(data.featureCount(), 1)
            # Fields in a row are taken as one slice.
            span = (copied[0], copied[-1] + 1) if copied and copied == list(range(copied[0], copied[-1] + 1)) \
                else None
            for n, f in enumerate(data.getFeatures(request, QgsProcessingFeatureSource.FlagSkipGeometryValidityChecks)):
                a = f.attributes()
                data_keys.append(encode(a[dk]))
                rows.append(a[span[0]:span[1]] if span else [a[i] for i in copied])
                if n % 5000 == 0:
                    if feedback.isCanceled():
                        raise Canceled('while reading the data table: no output was written')
                    feedback.setProgress(30.0 * n / total)
            if convert_data:
                rows = [convert_data(r) for r in rows]
            # Step 2 (30-40 %): the main layer's keys.
            feedback.pushInfo('Reading the main layer\'s keys.')
            encode = keys.encoder(KEY_KINDS.get(main_fields.at(mk).type(), keys.OTHER), exact)
            request = QgsFeatureRequest().setFlags(QgsFeatureRequest.NoGeometry).setSubsetOfAttributes([mk])
            main_keys = []
            total = max(main.featureCount(), 1)
            for n, f in enumerate(main.getFeatures(request, QgsProcessingFeatureSource.FlagSkipGeometryValidityChecks)):
                main_keys.append(encode(f[mk]))
                if n % 20000 == 0:
                    if feedback.isCanceled():
                        raise Canceled('while reading the main layer\'s keys: no output was written')
                    feedback.setProgress(30 + 10.0 * n / total)
            # Step 3 (40-50 %): the tool joins the keys.
            folder = temp.name
            main_table, data_table = os.path.join(folder, 'main.dbf'), os.path.join(folder, 'data.dbf')
            keys.shorten(main_keys, data_keys)
            try:
                keys.write_key_table(main_table, main_keys)
                keys.write_key_table(data_table, data_keys, positions=True)
            except ValueError as e:
                raise QgsProcessingException('Cannot join these keys: {}.'.format(e))
            del main_keys
            first = self.run_keys(exe, options + ['--fields=' + keys.POSITION_FIELD], main_table, data_table,
                                  os.path.join(folder, 'joined.dbf'), keys.POSITION_FIELD, 40, 47, feedback)
            groups = None
            if method == 0:
                firsts = self.run_keys(exe, options + ['--fields=' + keys.POSITION_FIELD, '--prefix=F'], data_table,
                                       data_table, os.path.join(folder, 'classes.dbf'), 'F' + keys.POSITION_FIELD,
                                       47, 50, feedback)
                groups = keys.group_by_first(firsts)
                del firsts
            del data_keys
        finally:
            temp.cleanup()

        # Step 4 (50-100 %): QGIS writes the main features with the joined values.
        parameters = dict(parameters)
        staging = {}
        for name in (self.OUTPUT, self.NON_MATCHING):
            parameters[name], geometry, final, folder, table = staged_destination(parameters.get(name),
                                                                                   main.wkbType())
            staging[name] = (geometry, final, folder, table)
        error = None
        try:
            return self.write_joined(parameters, context, feedback, main, out_fields, unmatched_fields, staging,
                                     first, rows, groups, len(copied), convert_main, discard)
        except BaseException as e:
            error = e
        finally:
            for _, _, folder, _ in staging.values():
                if folder:
                    shutil.rmtree(folder, ignore_errors=True)
        # A partial table is dropped once its writer is closed: the frames of
        # the failed write hold it until their traceback goes.
        tables = [table for _, _, _, table in staging.values() if table]
        if tables:
            error.__traceback__ = None
            for path, _, staged in tables:
                drop_table(path, staged)
        raise error

    def write_joined(self, parameters, context, feedback, main, out_fields, unmatched_fields, staging, first, rows,
                     groups, copied, convert_main, discard):
        sink, dest = self.parameterAsSink(parameters, self.OUTPUT, context, out_fields, staging[self.OUTPUT][0],
                                          main.sourceCrs(), QgsFeatureSink.RegeneratePrimaryKey)
        if sink is None:
            raise QgsProcessingException('Cannot create the output layer.')
        unmatched_sink, unmatched_dest = self.parameterAsSink(
            parameters, self.NON_MATCHING, context, unmatched_fields, staging[self.NON_MATCHING][0],
            main.sourceCrs(), QgsFeatureSink.RegeneratePrimaryKey)
        table = staging[self.OUTPUT][3]
        final = staging[self.OUTPUT][1] or ('{}|layername={}'.format(table[0], table[1]) if table else dest)
        feedback.pushInfo('QGIS writes the joined features to {}.'.format(final))
        blank = [None] * copied
        joined = unmatched = written = 0
        batch, batch_unmatched = [], []
        total = max(len(first), 1)
        width = main.fields().count() + copied
        # Where the main values stay as they are, the joined values are set
        # on the feature itself: far cheaper in Python than its whole list.
        in_place = convert_main is None and groups is None
        columns = list(enumerate(range(width - copied, width)))
        request = QgsFeatureRequest()
        for n, f in enumerate(main.getFeatures(request, QgsProcessingFeatureSource.FlagSkipGeometryValidityChecks)):
            if n >= len(first):
                raise QgsProcessingException('The main layer gave more features than when its keys were read.')
            q = first[n]
            if in_place:
                if q < 0 and unmatched_sink is not None:
                    batch_unmatched.append(QgsFeature(f))
                f.resizeAttributes(width)
                if q >= 0:
                    joined += 1
                    row = rows[q]
                    for j, i in columns:
                        f.setAttribute(i, row[j])
                    batch.append(f)
                else:
                    unmatched += 1
                    if not discard:
                        batch.append(f)
            else:
                attrs = f.attributes()
                if convert_main:
                    attrs = convert_main(attrs)
                if q >= 0:
                    joined += 1
                    if groups is None:
                        f.setAttributes(attrs + rows[q])
                        batch.append(f)
                    else:
                        # QGIS's own order: the last matching data feature first.
                        for p in reversed(groups[q]):
                            g = QgsFeature(f)
                            g.setAttributes(attrs + rows[p])
                            batch.append(g)
                else:
                    unmatched += 1
                    if unmatched_sink is not None:
                        g = QgsFeature(f)
                        g.setAttributes(attrs)
                        batch_unmatched.append(g)
                    if not discard:
                        f.setAttributes(attrs + blank)
                        batch.append(f)
            if len(batch) >= BATCH or len(batch_unmatched) >= BATCH:
                written += self.flush(sink, batch, dest, feedback, written)
                self.flush(unmatched_sink, batch_unmatched, unmatched_dest, feedback, None)
                if feedback.isCanceled():
                    raise Canceled('while QGIS was writing the output, after {} features: {}'.format(
                        written, '{} was left as it was'.format(final) if staging[self.OUTPUT][2] or table else
                        'the layer {} holds them'.format(dest)))
                feedback.setProgress(50 + 50.0 * n / total)
        written += self.flush(sink, batch, dest, feedback, written)
        self.flush(unmatched_sink, batch_unmatched, unmatched_dest, feedback, None)
        if joined + unmatched != len(first):
            raise QgsProcessingException('The main layer gave fewer features than when its keys were read.')
        feedback.setProgress(100)
        feedback.pushInfo('{} of {} main features joined; {} without a match.'.format(
            joined, joined + unmatched, unmatched))
        if joined == 0 and unmatched:
            self.warn_no_match(feedback)
        del sink, unmatched_sink
        results = {self.OUTPUT: self.put_in_place(context, dest, staging[self.OUTPUT], feedback),
                   self.JOINED_COUNT: joined, self.UNJOINABLE_COUNT: unmatched}
        if unmatched_dest:
            results[self.NON_MATCHING] = self.put_in_place(context, unmatched_dest, staging[self.NON_MATCHING],
                                                           feedback)
        return results

    def put_in_place(self, context, dest, staging, feedback):
        """Moves what QGIS's writer made in the staging folder beside it, in
        place of an older layer of that name; returns the layer's file."""
        _, final, folder, table = staging
        if table:
            return self.database_layer_in_place(context, dest, table)
        if not folder:
            return dest
        made = self.written_file(context, dest)
        stem = os.path.splitext(final)[0]
        names = os.listdir(folder)
        if os.path.splitext(made)[1].lower() in ('.shp', '.dbf'):
            self.clear_companions(stem + '.dbf', [], feedback)
            for ext in ('.dbf', '.cpg'):
                for e in {ext, ext.upper()}:
                    if os.path.lexists(stem + e):
                        os.remove(stem + e)
        for name in names:
            target = os.path.join(os.path.dirname(final), name)
            if os.path.lexists(target) and os.path.isdir(target):
                raise QgsProcessingException('Cannot write the output {}: {} is a folder.'.format(final, target))
            os.replace(os.path.join(folder, name), target)
        result = os.path.join(os.path.dirname(final), os.path.basename(made))
        self.loaded_as(context, made, result)
        return result

    def database_layer_in_place(self, context, dest, table):
        """Renames the layer written under a name of its own to its name, in
        place of an older layer of that name; returns the layer's source."""
        path, name, staged = table
        try:
            connection = database_connection(path)
            if connection.tableExists('', name):
                connection.dropVectorTable('', name)
            quiet_gdal(True)
            try:
                connection.renameVectorTable('', staged, name)
            finally:
                quiet_gdal(False)
        except Exception as e:
            drop_table(path, staged)
            raise QgsProcessingException('Cannot write the layer {} into {}: {}'.format(name, path, e))
        result = '{}|layername={}'.format(path, name)
        self.loaded_as(context, dest, result)
        return result

    def written_file(self, context, dest):
        """The file QGIS's writer made for dest: a shapefile without shapes is
        its .dbf, and the writer spells a shapefile's extensions in lower case."""
        if output_kind(dest) == 'other' or os.path.exists(dest):
            return dest
        stem, ext = os.path.splitext(dest)
        for candidate in (stem + ext.lower(), stem + '.dbf'):
            if os.path.exists(candidate):
                self.loaded_as(context, dest, candidate)
                return candidate
        return dest

    def flush(self, sink, batch, dest, feedback, written):
        if sink is None or not batch:
            batch.clear()
            return 0
        count = len(batch)
        if not sink.addFeatures(batch, QgsFeatureSink.FastInsert):
            raise QgsProcessingException('Cannot write the features to {}: {}'.format(
                dest, sink.lastError() if hasattr(sink, 'lastError') else ''))
        batch.clear()
        return count

    def run_keys(self, exe, options, main_table, data_table, output_table, field, start, end, feedback):
        """Runs the tool on two key tables; returns the positions the output
        holds in field, one for each record of main_table."""
        args = runner.tool_args(exe, ['--progress', '--stop-on-eof', '--unique-names'] + options,
                                keys.KEY_FIELD, keys.KEY_FIELD, main_table, data_table, output_table)
        feedback.pushInfo('Running {}'.format(exe))
        feedback.pushCommandInfo(' '.join(_quoted(a) for a in args))
        result = runner.run_tool(args, lambda p: feedback.setProgress(start + (end - start) * p / 100.0),
                                 feedback.isCanceled)
        if result.status != 0:
            if result.canceled or result.forced:
                raise Canceled('while the tool joined the keys: no output was written')
            raise QgsProcessingException(result.message or
                                         'tabweld ended with status {} without a message.'.format(result.status))
        return keys.read_positions(output_table, field)

    def value_rules(self, fields):
        """The command line's rules for values (logicals NULL, dates as
        numbers, empty numbers 0) on a list of fields, whose dates it turns
        into integer fields. Returns a function on a list of values, or None."""
        rules = []
        for n, f in enumerate(fields):
            t = f.type()
            if t == QVariant.Bool:
                rules.append(lambda v: None)
            elif t == QVariant.Date:
                fields[n] = QgsField(f.name(), QVariant.Int, 'integer', 8, 0)
                rules.append(lambda v: int(v.toString('yyyyMMdd')) if keys.is_value(v) and v.isValid() else 0)
            elif t in (QVariant.Int, QVariant.UInt, QVariant.LongLong, QVariant.ULongLong, QVariant.Double):
                rules.append(lambda v: v if keys.is_value(v) else 0)
            else:
                rules.append(None)
        if all(r is None for r in rules):
            return None
        return lambda values: [v if r is None else r(v) for v, r in zip(values, rules)]

    def check_output_folder(self, output):
        folder = os.path.dirname(os.path.abspath(output))
        if not os.path.isdir(folder):
            reason = 'it is not a folder' if os.path.exists(folder) else 'no such folder'
            raise QgsProcessingException('Cannot write the output {}: the folder {} cannot be used ({}).'.format(
                output, folder, reason))
        # A file made and removed there: the system's own answer, whatever
        # the cause (permissions, a read-only drive, a full disk).
        try:
            tempfile.TemporaryFile(dir=folder).close()
        except OSError as e:
            raise QgsProcessingException('Cannot write the output {}: the folder {} is not writable ({}).'.format(
                output, folder, (e.strerror or str(e)).lower()))

    def clear_companions(self, output_dbf, inputs, feedback):
        """Removes the files of an older layer of the output's name (shapes,
        index, coordinate system) beside a new table, never one of the
        inputs' files. Returns the names removed."""
        keep = set()
        for path in inputs:
            if path:
                for f in glob.glob(glob.escape(os.path.splitext(path)[0]) + '.*'):
                    keep.add(os.path.realpath(f))
        stem = os.path.splitext(output_dbf)[0]
        removed = []
        for ext in LAYER_COMPANIONS:
            for e in {ext, ext.upper()}:
                path = stem + e
                if os.path.lexists(path) and os.path.realpath(path) not in keep:
                    os.remove(path)
                    removed.append(os.path.basename(path))
        if removed:
            feedback.pushInfo('Removed the files of an older layer beside the new table: {}.'.format(', '.join(removed)))
        return removed

    def copy_shapes(self, main_shp, output_dbf):
        if not main_shp:
            return
        stem = os.path.splitext(output_dbf)[0]
        for ext in SHAPE_FILES:
            source = file_beside(main_shp, ext)
            if source:
                shutil.copyfile(source, stem + ext)

    def loaded_as(self, context, registered, actual):
        """The layer QGIS loads after the run is the file the output really is."""
        layers = context.layersToLoadOnCompletion()
        if registered in layers:
            details = layers.pop(registered)
            layers[actual] = details
            context.setLayersToLoadOnCompletion(layers)

    def report_stop(self, result, output_dbf, final_dbf, feedback):
        records = runner.header_records(output_dbf)
        where = 'before its first record was written' if records is None else 'after {} records'.format(records)
        if result.forced:
            feedback.reportError('tabweld did not stop when asked and was killed ({}): {} was left as it was.'.format(
                where, final_dbf))
            return
        feedback.pushInfo('Canceled during the join, {}: {} was left as it was.'.format(where, final_dbf))

    def counts(self, report, feedback):
        joined, unmatched = report.get('joined'), report.get('unmatched')
        feedback.pushInfo('{} of {} main records joined; {} without a match.'.format(
            joined, report.get('main_records'), unmatched))
        if report.get('unmatched_keys'):
            feedback.pushInfo('Keys without a match{}: {}'.format(
                ' (the first 10)' if unmatched > 10 else '', ', '.join(report['unmatched_keys'])))
        if report.get('duplicate_keys'):
            feedback.pushInfo('Keys of more than one data record (the first is joined): {}; {} data records not '
                              'joined.'.format(', '.join(report['duplicate_keys']), report.get('duplicate_data_records')))
        if joined == 0 and unmatched:
            self.warn_no_match(feedback)
        return {self.JOINED_COUNT: joined, self.UNJOINABLE_COUNT: unmatched}

    def warn_no_match(self, feedback):
        feedback.pushWarning(
            'No main record matched a data record. Check that the two key fields hold the same values the '
            'same way: a number field with decimals stores 12 as 12.00, and keys may be padded with leading '
            'zeros or differ in letter case ("Key matching" compares them as numbers or ignoring case).')


def _quoted(arg):
    return "'" + arg.replace("'", "'\\''") + "'" if any(c in arg for c in " '\"\\$`") or not arg else arg
