"""The Processing algorithm tabweld:join: the tool run on the main layer's
dBase table and a data table's, with the main layer's shapes copied beside
the result.

The fast path hands the tool the main layer's own .dbf: taken only when
that file is exactly what the layer shows. Anything else (a selection, a
filter, unsaved edits, virtual fields, a GeoPackage or memory layer, a model
step's output) is first written to a temporary shapefile by QGIS's writer,
and the join runs on that. Every rule of the join and of the tables is the
tool's: counts come from its report, progress from its progress lines.
"""

import codecs
import glob
import os
import shutil
import tempfile

from qgis.core import (
    QgsFeatureRequest,
    QgsFields,
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingFeatureSourceDefinition,
    QgsProcessingMultiStepFeedback,
    QgsProcessingOutputNumber,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterString,
    QgsProcessingParameterVectorDestination,
    QgsProcessingParameterVectorLayer,
    QgsProcessingUtils,
    QgsProviderRegistry,
    QgsVectorFileWriter,
    QgsVectorLayer,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QUrl, QVariant
from qgis.PyQt.QtGui import QIcon

from . import runner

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

HELP = """<p>Joins the data table's fields onto every feature of the main layer by a key field, with the tabweld command-line tool, and writes a new layer: the main layer's features in their order, each with the fields of the first data record of the same key (NULL where none matches).</p>
<p><b>Main layer</b>: any vector layer or table, with "Selected features only". A shapefile or dBase table on disk used whole (no selection, filter, unsaved edits or virtual fields) is joined from its own file, and its shapes are copied; any other main layer is first written to a temporary shapefile by QGIS, and the join runs on that. The log says which.</p>
<p><b>Data table</b>: any table QGIS reads. A dBase table (or a shapefile's) in the main table's code page is used as it is; any other, or one in another code page, is first written to a temporary dBase table in the main table's code page; characters that code page cannot hold are counted in the log.</p>
<p><b>Fields to copy</b>: the data fields to join, in that order (tool option --fields); empty: all but the data key. <b>Joined field prefix</b>: 1 to 9 letters, digits or _, put before every joined field's name (--prefix). A joined field named like an earlier field gets _1, _2... (--unique-names, always on).</p>
<p><b>Keep logicals, dates and empty numbers as stored</b> (on by default, as QGIS's own join keeps them; --verbatim): values are copied as stored, with their field types. Off: the command line's default rules (logicals become NULL, dates become numbers such as 20240131, empty numbers become 0).</p>
<p><b>Key matching</b>: exact text (without leading and trailing blanks); ignoring the case of letters (--ignore-case); as numbers, so that 12 matches 012 and 12.00 (--numeric-keys); or both.</p>
<p><b>Joined layer</b>: any format QGIS writes. A shapefile or dBase table is written by the tool directly; any other (GeoPackage...) is converted from the joined shapefile. Results: JOINED_COUNT and UNJOINABLE_COUNT, from the tool's report; the log lists unmatched and repeated keys.</p>
<p><b>Cancel</b> stops the tool at a record boundary: the output's table holds the records joined so far under a header that counts them, and no shapes of another layer are left beside it. The executable: the Processing setting "tabweld executable", else tabweld on the PATH, else one shipped in the plugin folder.</p>"""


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


def written_names(path, layer_fields):
    """The field names QGIS's writer gave the table at path, by the source's
    field names (the writer cuts names to fit)."""
    written = QgsVectorLayer(path, 'written', 'ogr')
    names = [f.name() for f in written.fields()] if written.isValid() else []
    if len(names) != len(layer_fields):
        return {}
    return dict(zip(layer_fields, names))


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


class Canceled(Exception):
    pass


class TabweldJoinAlgorithm(QgsProcessingAlgorithm):
    MAIN = 'MAIN'
    MAIN_KEY = 'MAIN_KEY'
    DATA = 'DATA'
    DATA_KEY = 'DATA_KEY'
    FIELDS_TO_COPY = 'FIELDS_TO_COPY'
    PREFIX = 'PREFIX'
    KEEP_VALUES = 'KEEP_VALUES'
    KEY_MATCHING = 'KEY_MATCHING'
    OUTPUT = 'OUTPUT'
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
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.DATA, 'Data table', [QgsProcessing.TypeVector]))
        self.addParameter(QgsProcessingParameterField(
            self.DATA_KEY, 'Data key field', parentLayerParameterName=self.DATA))
        self.addParameter(QgsProcessingParameterField(
            self.FIELDS_TO_COPY, 'Data fields to copy (leave empty to copy all fields)',
            parentLayerParameterName=self.DATA, allowMultiple=True, optional=True))
        self.addParameter(QgsProcessingParameterString(
            self.PREFIX, 'Joined field prefix', optional=True))
        self.addParameter(QgsProcessingParameterBoolean(
            self.KEEP_VALUES, 'Keep logicals, dates and empty numbers as stored', defaultValue=True))
        self.addParameter(QgsProcessingParameterEnum(
            self.KEY_MATCHING, 'Key matching', options=[label for label, _ in runner.KEY_MATCHING],
            defaultValue=0))
        output = QgsProcessingParameterVectorDestination(self.OUTPUT, 'Joined layer', QgsProcessing.TypeVectorAnyGeometry)
        output.setSupportsNonFileBasedOutput(False)
        self.addParameter(output)
        self.addOutput(QgsProcessingOutputNumber(self.JOINED_COUNT, 'Number of joined features from the main layer'))
        self.addOutput(QgsProcessingOutputNumber(self.UNJOINABLE_COUNT, 'Number of unjoinable features from the main layer'))

    # The run ------------------------------------------------------------

    def processAlgorithm(self, parameters, context, feedback):
        main = self.parameterAsVectorLayer(parameters, self.MAIN, context)
        data = self.parameterAsVectorLayer(parameters, self.DATA, context)
        main_key = self.parameterAsString(parameters, self.MAIN_KEY, context)
        data_key = self.parameterAsString(parameters, self.DATA_KEY, context)
        fields = self.parameterAsFields(parameters, self.FIELDS_TO_COPY, context)
        prefix = self.parameterAsString(parameters, self.PREFIX, context).strip()
        keep_values = self.parameterAsBoolean(parameters, self.KEEP_VALUES, context)
        key_matching = self.parameterAsEnum(parameters, self.KEY_MATCHING, context)
        output = self.parameterAsOutputLayer(parameters, self.OUTPUT, context)
        if data is None:
            raise QgsProcessingException('Cannot read the data table.')
        exe, why = find_executable()
        if exe is None:
            raise QgsProcessingException(why)
        self.check_output_folder(output)

        definition = parameters.get(self.MAIN)
        selected, limit = False, -1
        if isinstance(definition, QgsProcessingFeatureSourceDefinition):
            selected, limit = definition.selectedFeaturesOnly, definition.featureLimit
            if main is None:
                name, _ = definition.source.valueAsString(context.expressionContext(), '')
                main = QgsProcessingUtils.mapLayerFromString(name, context)
                main = main if isinstance(main, QgsVectorLayer) else None
        main_reason = whole_file_reason(main, main_key, selected, limit)
        data_reason = whole_file_reason(data, data_key)
        try:
            encoding = self.main_encoding(main, main_reason, data, data_reason, feedback)
        except Canceled:
            raise QgsProcessingException('Canceled: the join did not finish.')
        if data_reason is None and not same_encoding(known_encoding(data) or 'UTF-8', encoding):
            data_reason = 'its code page {} is not the main table\'s, {}'.format(known_encoding(data) or 'unknown', encoding)

        ext = os.path.splitext(output)[1].lower()
        direct = ext in ('.shp', '.dbf')
        # The tool sees a temporary copy of an input written first: the
        # output must not replace the file it came from either.
        replaced = replaced_input([os.path.splitext(output)[0] + '.dbf', output] if direct else [output], [main, data])
        if replaced:
            raise QgsProcessingException('Output table would replace an input table: {}'.format(replaced))
        steps = 1 + (main_reason is not None) + (data_reason is not None) + (not direct)
        progress = QgsProcessingMultiStepFeedback(steps, feedback)
        temp = tempfile.TemporaryDirectory(prefix='tabweld-')
        try:
            step = 0
            if main_reason is None:
                main_shp = file_path(main)
                main_dbf = dbf_beside(main_shp)
                feedback.pushInfo('The main layer "{}" is joined from its own table {} (a {} used whole).'.format(
                    main.name(), main_dbf, 'shapefile' if main_shp.lower().endswith('.shp') else 'dBase table'))
                if main_shp.lower().endswith('.dbf'):
                    main_shp = None
            else:
                progress.setCurrentStep(step)
                step += 1
                feedback.pushInfo('The main layer is written to a temporary shapefile first ({}), '
                                  'and the join runs on that (code page {}).'.format(main_reason, encoding))
                main_shp, main_dbf, main_key = self.write_main(
                    parameters, context, main, selected, main_key, encoding, temp.name, progress)
            if data_reason is None:
                data_dbf = dbf_beside(file_path(data))
            else:
                progress.setCurrentStep(step)
                step += 1
                data_dbf, data_key, fields = self.write_data(
                    data, data_key, fields, data_reason, encoding, temp.name, context, progress, feedback)

            progress.setCurrentStep(step)
            step += 1
            if direct:
                output_dbf = os.path.splitext(output)[0] + '.dbf'
            else:
                output_dbf = os.path.join(temp.name, 'joined.dbf')
            options = runner.option_args(fields, prefix, keep_values, key_matching)
            args = runner.tool_args(exe, options, main_key, data_key, os.path.abspath(main_dbf),
                                    os.path.abspath(data_dbf), os.path.abspath(output_dbf))
            feedback.pushInfo('Running {}'.format(exe))
            feedback.pushCommandInfo(' '.join(_quoted(a) for a in args))
            inputs = [main_dbf, main_shp, data_dbf, file_path(main), file_path(data)]
            before = _identity(output_dbf)
            result = runner.run_tool(args, progress.setProgress, feedback.isCanceled)
            written = _identity(output_dbf) != before
            if result.status != 0:
                if direct and written:
                    self.clear_companions(output_dbf, inputs, feedback)
                if result.canceled or result.forced:
                    self.report_stop(result, output_dbf if direct else None, feedback)
                    raise Canceled()
                if result.message:
                    raise QgsProcessingException(result.message)
                raise QgsProcessingException(
                    'tabweld ended with status {} without a message; the output is not a finished join.'.format(
                        result.status))
            if result.report is None:
                raise QgsProcessingException('tabweld gave no report of its join: the counts are unknown.')

            self.clear_companions(output_dbf, inputs, feedback)
            if ext != '.dbf':
                self.copy_shapes(main_shp, output_dbf)
            shp = os.path.splitext(output_dbf)[0] + '.shp'
            joined = shp if main_shp and os.path.isfile(shp) else output_dbf
            if direct:
                layer_path = joined if ext == '.shp' else output_dbf
                if ext == '.shp' and layer_path != output:
                    feedback.pushInfo('The main layer has no shapes: the output is the dBase table {}.'.format(layer_path))
                    self.loaded_as(context, output, layer_path)
            else:
                progress.setCurrentStep(step)
                layer_path = self.write_output(joined, output, temp.name, context, progress)
        except Canceled:
            raise QgsProcessingException('Canceled: the join did not finish.')
        finally:
            temp.cleanup()

        results = {self.OUTPUT: layer_path}
        results.update(self.counts(result.report, feedback))
        return results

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

    def write_main(self, parameters, context, layer, selected, key, encoding, folder, feedback):
        """Writes the main features as QGIS's own join would read them to a
        temporary shapefile; returns its .shp (None without shapes), its
        .dbf and the key's name there."""
        if layer is None or (isinstance(parameters.get(self.MAIN), QgsProcessingFeatureSourceDefinition)
                             and parameters[self.MAIN].featureLimit > 0):
            source = self.parameterAsSource(parameters, self.MAIN, context)
            if source is None:
                raise QgsProcessingException('Cannot read the main layer.')
            layer = source.materialize(QgsFeatureRequest(), feedback)
            selected = False
        names = [f.name() for f in layer.fields()]
        if key not in names:
            raise QgsProcessingException('Cannot locate main key field: {}'.format(key))
        no_shapes = layer.geometryType() in (QgsWkbTypes.NullGeometry, QgsWkbTypes.UnknownGeometry)
        stem = os.path.join(folder, 'main')
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = 'ESRI Shapefile'
        options.fileEncoding = encoding
        options.onlySelectedFeatures = selected
        options.feedback = feedback
        if no_shapes:
            options.overrideGeometryType = QgsWkbTypes.NoGeometry
        error, message, _, _ = QgsVectorFileWriter.writeAsVectorFormatV3(
            layer, stem, context.transformContext(), options)
        if feedback.isCanceled():
            feedback.pushInfo('Canceled while writing the main layer: no output was written.')
            raise Canceled()
        if error != QgsVectorFileWriter.NoError:
            raise QgsProcessingException('Cannot write the main layer "{}" to a temporary shapefile: {}'.format(
                layer.name(), message))
        dbf = stem + '.dbf'
        renamed = written_names(dbf, names)
        return (None if no_shapes else stem + '.shp'), dbf, renamed.get(key, key)

    def write_data(self, layer, key, fields, reason, encoding, folder, context, feedback, log):
        """Writes the data table to a temporary dBase table in the main
        table's code page; returns it, and the key's and the chosen fields'
        names there."""
        log.pushInfo('The data table "{}" is written to a temporary dBase table in the code page {} ({}).'.format(
            layer.name(), encoding, reason))
        target = os.path.join(folder, 'data')
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = 'ESRI Shapefile'
        options.fileEncoding = encoding
        options.overrideGeometryType = QgsWkbTypes.NoGeometry
        options.feedback = feedback
        error, message, _, _ = QgsVectorFileWriter.writeAsVectorFormatV3(
            layer, target, context.transformContext(), options)
        if feedback.isCanceled():
            log.pushInfo('Canceled while writing the data table: no output was written.')
            raise Canceled()
        if error != QgsVectorFileWriter.NoError:
            raise QgsProcessingException('Cannot write the data table "{}" as a dBase table: {}'.format(
                layer.name(), message))
        # UTF-8 holds every text: nothing to count.
        lost = None if same_encoding(encoding, 'UTF-8') else self.unwritable_characters(layer, encoding, feedback)
        if lost and lost[0]:
            log.pushWarning('{} character(s) of the data table cannot be held by the code page {} and were '
                            'written as QGIS writes them (as ?): {}'.format(lost[0], encoding, lost[1]))
        renamed = written_names(target + '.dbf', [f.name() for f in layer.fields()])
        changed = ['{} as {}'.format(a, b) for a, b in renamed.items() if a != b]
        if changed:
            log.pushInfo('Field names in the temporary table: {}.'.format(', '.join(changed)))
        return target + '.dbf', renamed.get(key, key), [renamed.get(f, f) for f in fields]

    def main_encoding(self, main, main_reason, data, data_reason, feedback):
        """The code page of the table the tool reads as main, which the
        output declares: the main file's own on the fast path; for a main
        layer written first, the dBase data table's when every text of the
        main layer fits in it (the data table is then used as it is), else
        UTF-8, which holds every text. The check reads every main feature in
        Python, about half what writing a data record again costs: it is
        made only when the main layer is not much longer than the data table."""
        if main_reason is None:
            return known_encoding(main) or 'UTF-8'
        own = known_encoding(main) if main is not None and main.providerType() == 'ogr' else None
        theirs = known_encoding(data) if data_reason is None else None
        if (theirs and main is not None and not same_encoding(theirs, own or 'UTF-8')
                and main.featureCount() <= 1.5 * data.featureCount()):
            feedback.pushInfo('Checking that the main layer\'s text fits the data table\'s code page {}, '
                              'so that the data table can be used as it is.'.format(theirs))
            lost = self.unwritable_characters(main, theirs, feedback)
            if lost is not None and lost[0] == 0:
                return theirs
        return own or 'UTF-8'

    def unwritable_characters(self, layer, encoding, feedback):
        """(count, a few of them) of the characters in the layer's text
        fields that the code page cannot hold, or None when Python does not
        know the code page."""
        try:
            codecs.lookup(encoding)
        except LookupError:
            return None
        text = [i for i, f in enumerate(layer.fields()) if f.type() == QVariant.String]
        if not text:
            return 0, ''
        request = QgsFeatureRequest().setFlags(QgsFeatureRequest.NoGeometry).setSubsetOfAttributes(text)
        count, seen = 0, []
        for feature in layer.getFeatures(request):
            if feedback.isCanceled():
                raise Canceled()
            for i in text:
                value = feature[i]
                if not isinstance(value, str):
                    continue
                try:
                    value.encode(encoding)
                except UnicodeEncodeError:
                    for c in value:
                        try:
                            c.encode(encoding)
                        except UnicodeEncodeError:
                            count += 1
                            if c not in seen and len(seen) < 10:
                                seen.append(c)
        return count, ' '.join(seen)

    def write_output(self, joined, output, folder, context, feedback):
        """Converts the joined layer to the output's format; written in the
        temporary folder and moved into place whole, so a cancel or failure
        leaves an existing output as it was."""
        layer = QgsVectorLayer(joined, 'joined', 'ogr')
        if not layer.isValid():
            raise QgsProcessingException('Cannot read the joined table: {}'.format(joined))
        ext = os.path.splitext(output)[1]
        driver = QgsVectorFileWriter.driverForExtension(ext)
        if not driver:
            raise QgsProcessingException('QGIS cannot write a {} file: {}'.format(ext, output))
        feedback.pushInfo('The joined layer is converted to the output\'s format ({}): {}'.format(driver, output))
        target_folder = os.path.join(folder, 'output')
        os.mkdir(target_folder)
        target = os.path.join(target_folder, os.path.basename(output))
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = driver
        options.fileEncoding = 'UTF-8'
        options.layerName = os.path.splitext(os.path.basename(output))[0]
        options.feedback = feedback
        error, message, _, _ = QgsVectorFileWriter.writeAsVectorFormatV3(
            layer, target, context.transformContext(), options)
        if feedback.isCanceled():
            feedback.pushInfo('Canceled while writing the output: {} was left as it was.'.format(output))
            raise Canceled()
        if error != QgsVectorFileWriter.NoError:
            raise QgsProcessingException('Cannot write the output {}: {}'.format(output, message))
        for name in os.listdir(target_folder):
            destination = os.path.join(os.path.dirname(os.path.abspath(output)), name)
            if os.path.lexists(destination):
                os.remove(destination)
            shutil.move(os.path.join(target_folder, name), destination)
        return output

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

    def report_stop(self, result, output_dbf, feedback):
        if result.forced:
            feedback.reportError('tabweld did not stop when asked and was killed: the output {} may not be a '
                                 'valid table.'.format(output_dbf or ''))
            return
        records = runner.header_records(output_dbf) if output_dbf else None
        if output_dbf is None:
            feedback.pushInfo('Canceled during the join: the output was not written.')
        elif records is None:
            feedback.pushInfo('Canceled before the output was written: {} holds no table.'.format(output_dbf))
        else:
            feedback.pushInfo('Canceled: the output {} is a dBase table of the first {} records joined, '
                              'without shapes.'.format(output_dbf, records))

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
            feedback.pushWarning(
                'No main record matched a data record. Check that the two key fields hold the same values the '
                'same way: a number field with decimals stores 12 as 12.00, and keys may be padded with leading '
                'zeros or differ in letter case ("Key matching" compares them as numbers or ignoring case).')
        return {self.JOINED_COUNT: joined, self.UNJOINABLE_COUNT: unmatched}


def _identity(path):
    try:
        s = os.stat(path)
    except OSError:
        return None
    return (s.st_dev, s.st_ino, s.st_mtime_ns, s.st_size)


def _quoted(arg):
    return "'" + arg.replace("'", "'\\''") + "'" if any(c in arg for c in " '\"\\$`") or not arg else arg
