"""The Processing algorithm tabweld:join: the tool run on a main layer's
dBase table and a data table, with the shapes copied beside the result."""

import os
import shutil
import tempfile

from qgis.core import (
    QgsProcessing,
    QgsProcessingAlgorithm,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingOutputNumber,
    QgsProcessingParameterField,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterVectorLayer,
    QgsProviderRegistry,
    QgsVectorFileWriter,
    QgsWkbTypes,
)

from . import runner

SETTING_EXECUTABLE = 'TABWELD_EXECUTABLE'
SETTING_LABEL = 'tabweld executable'
PLUGIN_DIR = os.path.dirname(os.path.abspath(__file__))

HELP = """<p>Joins the data table's fields onto every record of the main layer by a key field, with the tabweld command-line tool, and writes a new dBase table (.dbf). With a shapefile main layer and a .shp output, the layer's .shp, .shx and .prj files are copied beside the joined table, so the output is a complete layer with the main layer's shapes and coordinate system.</p>
<p>Every main record appears once, in its own order. The first data record with the same key supplies the data fields; a main record without a match gets NULL in all of them. Keys are compared as their stored text, without leading and trailing blanks: <i>ab</i> does not match <i>AB</i>, and <i>12</i> does not match <i>12.00</i>.</p>
<p>What the join does to values:</p>
<ul>
<li>Logical fields always come out as <b>?</b> (NULL), whatever they held.</li>
<li>Dates become numbers: 2024-01-31 becomes 20240131; a blank date becomes 0.</li>
<li>Blank numbers become 0: a blank or * number field comes out 0, not NULL.</li>
<li>The first data record with a key wins; later ones with the same key are never joined.</li>
<li>Keys are compared as text; blank keys match each other.</li>
<li>A data field named like a main field appears twice.</li>
</ul>
<p>The main layer must be a shapefile or a dBase table on disk, without a filter (save any other layer as a shapefile first). The data table may be any table QGIS reads: one that is not a dBase file is first written to a temporary dBase table by QGIS, in the main table's encoding, and the log lists the fields it wrote. The output may not replace an input table.</p>
<p>Results: JOINED_COUNT and UNJOINABLE_COUNT, the main records with and without a match, counted from the output.</p>
<p>The executable: the Processing setting "tabweld executable" (Settings &gt; Options &gt; Processing &gt; Providers &gt; tabweld); when it is empty, tabweld on the PATH, then the one shipped in the plugin folder. The log names the executable that ran. Cancel stops the tool cleanly: the output then holds the records joined so far, and the log says how many.</p>"""


def executable_setting():
    from processing.core.ProcessingConfig import ProcessingConfig
    return (ProcessingConfig.getSetting(SETTING_EXECUTABLE) or '').strip()


class TabweldJoinAlgorithm(QgsProcessingAlgorithm):
    MAIN = 'MAIN'
    MAIN_KEY = 'MAIN_KEY'
    DATA = 'DATA'
    DATA_KEY = 'DATA_KEY'
    OUTPUT = 'OUTPUT'
    JOINED_COUNT = 'JOINED_COUNT'
    UNJOINABLE_COUNT = 'UNJOINABLE_COUNT'

    def createInstance(self):
        return TabweldJoinAlgorithm()

    def name(self):
        return 'join'

    def displayName(self):
        return 'Join attributes by key (tabweld)'

    def shortHelpString(self):
        return HELP

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.MAIN, 'Main layer (shapefile or dBase table)', [QgsProcessing.TypeVector]))
        self.addParameter(QgsProcessingParameterField(
            self.MAIN_KEY, 'Main key field', parentLayerParameterName=self.MAIN))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.DATA, 'Data table', [QgsProcessing.TypeVector]))
        self.addParameter(QgsProcessingParameterField(
            self.DATA_KEY, 'Data key field', parentLayerParameterName=self.DATA))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.OUTPUT, 'Joined layer', 'ESRI Shapefile (*.shp);;dBase table (*.dbf)'))
        self.addOutput(QgsProcessingOutputNumber(self.JOINED_COUNT, 'Number of joined features from the main layer'))
        self.addOutput(QgsProcessingOutputNumber(self.UNJOINABLE_COUNT, 'Number of unjoinable features from the main layer'))

    def processAlgorithm(self, parameters, context, feedback):
        main = self.parameterAsVectorLayer(parameters, self.MAIN, context)
        data = self.parameterAsVectorLayer(parameters, self.DATA, context)
        main_key = self.parameterAsString(parameters, self.MAIN_KEY, context)
        data_key = self.parameterAsString(parameters, self.DATA_KEY, context)
        output = self.parameterAsFileOutput(parameters, self.OUTPUT, context)
        if main is None or data is None:
            raise QgsProcessingException('Cannot read the main layer or the data table.')

        main_path, main_dbf = self.main_table(main)
        output_ext = os.path.splitext(output)[1].lower()
        if output_ext not in ('.shp', '.dbf'):
            raise QgsProcessingException(
                'The output must be a shapefile (.shp) or a dBase table (.dbf): {}'.format(output))
        output_dbf = os.path.splitext(output)[0] + '.dbf'

        setting = executable_setting()
        exe, why = runner.find_executable(setting, PLUGIN_DIR)
        if exe is None:
            if why == 'setting':
                raise QgsProcessingException(
                    'The "{}" setting names {}, which is not an executable file: correct it in '
                    'Settings > Options > Processing > Providers > tabweld.'.format(SETTING_LABEL, setting))
            raise QgsProcessingException(
                'Cannot find the tabweld executable: set "{}" in Settings > Options > Processing > '
                'Providers > tabweld, or put tabweld on the PATH.'.format(SETTING_LABEL))

        main_header = runner.read_dbf_header(main_dbf)
        if main_header is None:
            raise QgsProcessingException('Cannot open main table: {}'.format(main_dbf))

        temp = tempfile.TemporaryDirectory(prefix='tabweld-')
        try:
            data_dbf, data_key = self.data_table(data, data_key, main, temp.name, context, feedback)
            # Whole paths: the tool takes no options, and a path cannot be
            # read as one.
            args = [exe, main_key, data_key, os.path.abspath(main_dbf), os.path.abspath(data_dbf),
                    os.path.abspath(output_dbf)]
            feedback.pushInfo('Running {}'.format(exe))
            feedback.pushCommandInfo(' '.join(_quoted(a) for a in args))
            data_header = runner.read_dbf_header(data_dbf)
            total = runner.expected_output_size(main_header, data_header, data_key) if data_header else 0
            result = runner.run_tool(args, total, output_dbf,
                                     feedback.setProgress, feedback.isCanceled)
        finally:
            temp.cleanup()

        if result.canceled:
            return self.canceled(result, output_dbf, main_header.records, feedback)
        if result.status != 0:
            if result.message:
                raise QgsProcessingException(result.message)
            raise QgsProcessingException(
                'tabweld ended with status {} without a message; the output is not a finished join.'.format(result.status))

        layer_path = output_dbf
        if output_ext == '.shp':
            self.replace_shapes(main_path if main_path != main_dbf else None, output, feedback)
            if os.path.isfile(os.path.splitext(output)[0] + '.shp'):
                layer_path = os.path.splitext(output)[0] + '.shp'

        results = {self.OUTPUT: layer_path}
        results.update(self.counts(output_dbf, main_header, feedback))

        if context.project() is not None:
            name = os.path.splitext(os.path.basename(layer_path))[0]
            context.addLayerToLoadOnCompletion(
                layer_path, QgsProcessingContext.LayerDetails(name, context.project(), self.OUTPUT))
        return results

    def main_table(self, layer):
        """The main layer's file and its dBase table, or an error saying what to do."""
        advice = ('The main layer must be a shapefile or a dBase table (.dbf) on disk; "{}" is not. '
                  'Save it as a shapefile first (Export > Save Features As...) and choose that file.')
        if layer.providerType() != 'ogr':
            raise QgsProcessingException(advice.format(layer.name()))
        parts = QgsProviderRegistry.instance().decodeUri('ogr', layer.source())
        path = parts.get('path') or ''
        if os.path.splitext(path)[1].lower() not in ('.shp', '.dbf') or not os.path.isfile(path):
            raise QgsProcessingException(advice.format(layer.name()))
        if layer.subsetString():
            raise QgsProcessingException(
                'The main layer "{}" has a filter, but the join takes every record of its file: '
                'remove the filter, or save the filtered layer as a shapefile first.'.format(layer.name()))
        dbf = path if path.lower().endswith('.dbf') else runner.dbf_beside(path)
        if dbf is None:
            raise QgsProcessingException('Cannot open main table: {}'.format(path))
        return path, dbf

    def data_table(self, layer, key, main, folder, context, feedback):
        """The data table's dBase file and the key's name in it: the layer's
        own file when it is a dBase table or shapefile without a filter,
        else a temporary dBase table written by QGIS."""
        if layer.providerType() == 'ogr' and not layer.subsetString():
            path = QgsProviderRegistry.instance().decodeUri('ogr', layer.source()).get('path') or ''
            ext = os.path.splitext(path)[1].lower()
            if ext == '.dbf' and os.path.isfile(path):
                return path, key
            if ext == '.shp' and runner.dbf_beside(path):
                return runner.dbf_beside(path), key

        index = layer.fields().lookupField(key)
        if index < 0:
            # No such field: the tool names it, in its own words.
            index = None
        # QGIS's writer names a table without shapes by its own rule (it
        # appends .dbf to any other extension than .shp): a bare stem gives
        # data.dbf.
        target = os.path.join(folder, 'data.dbf')
        options = QgsVectorFileWriter.SaveVectorOptions()
        options.driverName = 'ESRI Shapefile'
        # The data text arrives in the main table's code page, the one the
        # output declares.
        encoding = main.dataProvider().encoding() or 'UTF-8'
        options.fileEncoding = encoding
        options.overrideGeometryType = QgsWkbTypes.NoGeometry
        error, message, _, _ = QgsVectorFileWriter.writeAsVectorFormatV3(
            layer, os.path.splitext(target)[0], context.transformContext(), options)
        if error != QgsVectorFileWriter.NoError:
            raise QgsProcessingException(
                'Cannot write the data table "{}" as a dBase table: {}'.format(layer.name(), message))
        header = runner.read_dbf_header(target)
        if header is None:
            raise QgsProcessingException('Cannot write the data table "{}" as a dBase table.'.format(layer.name()))
        fields = ', '.join('{} {}({}{})'.format(n, t, w, '.{}'.format(d) if d else '')
                           for n, t, w, d in header.fields)
        feedback.pushInfo('The data table "{}" is not a dBase table: QGIS wrote it to a temporary dBase '
                          'table ({} encoding) with the fields {}.'.format(layer.name(), encoding, fields))
        if index is not None and len(header.fields) == layer.fields().count():
            written = header.fields[index][0]
            if written != key:
                feedback.pushInfo('The key field {} is called {} there.'.format(key, written))
            key = written
        return target, key

    def replace_shapes(self, main_shp, output, feedback):
        """Puts the main layer's .shp, .shx and .prj beside the joined table,
        in place of those of the layer the output replaced (the .dbf is new:
        an older layer's shapes must not stay beside it)."""
        stem = os.path.splitext(output)[0]
        for ext in ('.shp', '.shx', '.prj'):
            source = runner.file_beside(main_shp, ext) if main_shp else None
            target = stem + ext
            if source and os.path.exists(target) and os.path.samefile(source, target):
                continue
            if os.path.lexists(target):
                os.remove(target)
            if source:
                shutil.copyfile(source, target)
        if main_shp:
            feedback.pushInfo("Copied the main layer's shapes beside the joined table.")
        else:
            feedback.pushInfo('The main layer is a table without shapes: the output is the dBase table {}.'.format(
                stem + '.dbf'))

    def main_fields_in_output(self, main_header):
        # Fields of width 0 hold nothing and the output leaves them out.
        return sum(1 for _, _, w, _ in main_header.fields if w > 0)

    def counts(self, output_dbf, main_header, feedback):
        counted = runner.count_matches(output_dbf, self.main_fields_in_output(main_header))
        if counted is None:
            raise QgsProcessingException('Cannot read the joined table: {}'.format(output_dbf))
        joined, unjoinable, records, tellable = counted
        if not tellable:
            feedback.pushWarning(
                'The data fields of the output are all logical fields (or there are none), which hold ? '
                'in every record: matched and unmatched records cannot be told apart, so no counts are given.')
            return {self.JOINED_COUNT: None, self.UNJOINABLE_COUNT: None}
        feedback.pushInfo('{} of {} main records joined; {} without a match.'.format(joined, records, unjoinable))
        if joined == 0 and records > 0:
            feedback.pushWarning(
                'No main record matched a data record. Keys are compared as their stored text: check that '
                'the two key fields are of the same type (a number field with decimals stores 12 as 12.00), '
                'the same width, and padded the same way (leading zeros or blanks inside the key).')
        return {self.JOINED_COUNT: joined, self.UNJOINABLE_COUNT: unjoinable}

    def canceled(self, result, output_dbf, total, feedback):
        header = runner.read_dbf_header(output_dbf)
        if result.forced:
            feedback.reportError(
                'tabweld could not be stopped by its stop signal and was terminated: the output {} may not '
                'be a valid table.'.format(output_dbf))
        elif header is None:
            feedback.pushInfo('Canceled before the output was written: {} holds no table.'.format(output_dbf))
        else:
            feedback.pushInfo('Canceled: the output {} holds the first {} of {} records.'.format(
                output_dbf, header.records, total))
        raise QgsProcessingException('Canceled: the join did not finish.')


def _quoted(arg):
    return "'" + arg.replace("'", "'\\''") + "'" if any(c in arg for c in " '\"\\$`") or not arg else arg
