"""tabweld:join through processing.run, in this process's QGIS."""

import hashlib
import os
import re
import struct
import subprocess

import pytest
from qgis.core import (
    QgsProcessingException, QgsProcessingFeatureSourceDefinition,
    QgsProcessingModelAlgorithm, QgsProcessingModelChildAlgorithm, QgsProcessingModelChildParameterSource,
    QgsProcessingModelOutput, QgsProcessingModelParameter, QgsProcessingOutputLayerDefinition,
    QgsProcessingParameterVectorLayer, QgsProject, QgsVectorLayer,
)

import processing
from processing.tools import dataobjects
from processing.core.ProcessingConfig import ProcessingConfig
from conftest import Feedback, open_layer, values, write_dbf, write_layer
from qgis.PyQt.QtCore import QVariant
from tabweld.join_algorithm import SETTING_EXECUTABLE

# The data fields that QGIS's own join and tabweld both copy.
COPIED = ['REGION', 'AREA', 'SINCE']
# The options every run passes, and the command line's equivalent of the defaults.
ALWAYS = ['--report=json', '--progress', '--stop-on-eof', '--unique-names']


def join(main, main_key, data, data_key, output, feedback=None, context=None, **extra):
    feedback = feedback or Feedback()
    params = {'MAIN': main, 'MAIN_KEY': main_key, 'DATA': data, 'DATA_KEY': data_key, 'OUTPUT': output}
    params.update(extra)
    return processing.run('tabweld:join', params, feedback=feedback, context=context), feedback


def failed_join(*args, feedback=None, **extra):
    """The algorithm's error and its log, for a join that must fail."""
    feedback = feedback or Feedback()
    with pytest.raises(QgsProcessingException) as error:
        join(*args, feedback=feedback, **extra)
    return str(error.value), feedback


def native_join(main, main_key, data, data_key, fields=COPIED):
    """QGIS's own join, first match, keeping unmatched features, to memory."""
    return processing.run('native:joinattributestable', {
        'INPUT': main, 'FIELD': main_key, 'INPUT_2': data, 'FIELD_2': data_key, 'FIELDS_TO_COPY': fields,
        'METHOD': 1, 'DISCARD_NONMATCHING': False, 'PREFIX': '', 'OUTPUT': 'memory:'})['OUTPUT']


def header(path):
    with open(path, 'rb') as f:
        head = f.read(12)
    return struct.unpack('<IHH', head[4:12])   # records, header length, record length


def digest(paths):
    return {p: hashlib.sha256(open(p, 'rb').read()).hexdigest() for p in paths}


def layer_files(path):
    stem = os.path.splitext(str(path))[0]
    return sorted(p for p in (stem + e for e in ('.shp', '.shx', '.prj', '.dbf', '.cpg')) if os.path.exists(p))


def test_shapefile_main_gives_the_command_lines_table_and_a_complete_layer(executable, towns, tmp_path):
    main, data = towns
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'joined.shp'))

    subprocess.run([executable, '--verbatim', '--unique-names', 'TOWN_ID', 'ID', main, data, str(tmp_path / 'cli')],
                   check=True)
    assert (tmp_path / 'joined.dbf').read_bytes() == (tmp_path / 'cli.dbf').read_bytes()
    assert (tmp_path / 'joined.cpg').read_bytes() == (tmp_path / 'cli.cpg').read_bytes()
    for ext in ('.shp', '.shx', '.prj'):
        assert (tmp_path / ('joined' + ext)).read_bytes() == (tmp_path / ('towns' + ext)).read_bytes()

    assert results['OUTPUT'] == str(tmp_path / 'joined.shp')
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (3, 2)
    assert 'Running {}'.format(executable) in feedback.infos
    assert feedback.infos[0].startswith('File route'), feedback.log()
    assert any('3 of 5 main records joined; 2 without a match' in i for i in feedback.infos)
    assert any('Keys of more than one data record' in i and 'T1' in i for i in feedback.infos)
    assert feedback.progress[-1] == 100 and len(set(feedback.progress)) > 2


def _geopackage(layer, tmp_path):
    return write_layer(str(tmp_path / 'towns.gpkg'), [('TOWN_ID', QVariant.String, 8, 0),
                       ('NAME', QVariant.String, 20, 0), ('POP', QVariant.Int, 9, 0)],
                       [f.attributes() for f in layer.getFeatures()],
                       points=[(f.geometry().asPoint().x(), f.geometry().asPoint().y()) for f in layer.getFeatures()])


def _memory(layer):
    memory = QgsVectorLayer('Point?crs=EPSG:2056&field=TOWN_ID:string(8)&field=NAME:string(20)&field=POP:integer',
                            'memory towns', 'memory')
    memory.dataProvider().addFeatures(list(layer.getFeatures()))
    return memory


def test_a_models_temporary_output_as_main(executable, towns, tmp_path):
    main, data = towns
    model = QgsProcessingModelAlgorithm('extract and join', 'tests')
    for name in ('main', 'data'):
        model.addModelParameter(QgsProcessingParameterVectorLayer(name, name), QgsProcessingModelParameter(name))
    extract = QgsProcessingModelChildAlgorithm('native:extractbyexpression')
    extract.setChildId('extract')
    extract.addParameterSources('INPUT', [QgsProcessingModelChildParameterSource.fromModelParameter('main')])
    extract.addParameterSources('EXPRESSION', [QgsProcessingModelChildParameterSource.fromStaticValue('"POP" > 200000')])
    model.addChildAlgorithm(extract)
    step = QgsProcessingModelChildAlgorithm('tabweld:join')
    step.setChildId('join')
    step.addParameterSources('MAIN', [QgsProcessingModelChildParameterSource.fromChildOutput('extract', 'OUTPUT')])
    step.addParameterSources('DATA', [QgsProcessingModelChildParameterSource.fromModelParameter('data')])
    for name, value in (('MAIN_KEY', 'TOWN_ID'), ('DATA_KEY', 'ID'), ('KEEP_VALUES', True)):
        step.addParameterSources(name, [QgsProcessingModelChildParameterSource.fromStaticValue(value)])
    output = QgsProcessingModelOutput('joined', 'joined')
    output.setChildId('join')
    output.setChildOutputName('OUTPUT')
    step.setModelOutputs({'joined': output})
    model.addChildAlgorithm(step)
    model.updateDestinationParameters()

    feedback = Feedback()
    context = dataobjects.createContext()
    results = processing.run(model, {'main': main, 'data': data, 'join:joined': str(tmp_path / 'model.shp')},
                             feedback=feedback, context=context)
    filtered = open_layer(main)
    filtered.setSubsetString('"POP" > 200000')
    assert values(open_layer(results['join:joined'])) == values(native_join(filtered, 'TOWN_ID', data, 'ID'))
    assert any(i.startswith('File route, the main layer written by QGIS first (the main layer: it is a memory layer)')
               for i in feedback.infos), feedback.log()


@pytest.mark.parametrize('output', ['joined.shp', 'joined.dbf'])
def test_the_file_routes_outputs_hold_the_command_lines_table(executable, towns, tmp_path, output):
    main, data = towns
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / output))
    subprocess.run([executable, '--verbatim', '--unique-names', 'TOWN_ID', 'ID', main, data, str(tmp_path / 'cli')],
                   check=True)
    assert (tmp_path / 'joined.dbf').read_bytes() == (tmp_path / 'cli.dbf').read_bytes()
    assert feedback.infos[0].startswith('File route'), feedback.log()
    # A table was asked for: no shapes beside it.
    assert (tmp_path / 'joined.shp').exists() == output.endswith('.shp')


def test_a_temporary_output_is_a_memory_layer(executable, towns):
    main, data = towns
    results, feedback = join(main, 'TOWN_ID', data, 'ID', 'TEMPORARY_OUTPUT')
    layer = results['OUTPUT']
    assert isinstance(layer, QgsVectorLayer) and layer.providerType() == 'memory'
    assert layer.featureCount() == 5


@pytest.mark.parametrize('main_file, open_after', [('towns.shp', True), ('towns.shp', False), ('towns.dbf', True)])
def test_the_joined_layer_is_loaded_only_when_asked(executable, towns, tmp_path, main_file, open_after):
    _, data = towns
    context = dataobjects.createContext()
    path = str(tmp_path / 'loaded.shp')
    target = QgsProcessingOutputLayerDefinition(path, QgsProject.instance() if open_after else None)
    results, _ = join(str(tmp_path / main_file), 'TOWN_ID', data, 'ID', target, context=context)
    loading = context.layersToLoadOnCompletion()
    # A main table without shapes gives a table: that is the layer loaded.
    loaded = path if main_file.endswith('.shp') else str(tmp_path / 'loaded.dbf')
    assert results['OUTPUT'] == loaded
    if open_after:
        assert list(loading) == [loaded] and loading[loaded].name == 'Joined layer'
    else:
        assert loading == {}


def test_a_data_table_in_another_code_page_takes_the_qgis_route(executable, tmp_path):
    S = QVariant.String
    main = write_layer(str(tmp_path / 'latin.shp'), [('K', S, 4, 0)], [['A'], ['B']],
                       points=[(0, 0), (1, 1)], encoding='ISO-8859-1')
    data = write_layer(str(tmp_path / 'utf8.dbf'), [('K', S, 4, 0), ('TOWN', S, 12, 0)],
                       [['A', 'Zürich'], ['B', 'Łódź']], encoding='UTF-8')
    results, feedback = join(main, 'K', data, 'K', str(tmp_path / 'out.shp'))
    assert [f['TOWN'] for f in open_layer(results['OUTPUT']).getFeatures()] == ['Zürich', 'Łódź']
    assert feedback.infos[0].startswith("QGIS route (the data table's encoding UTF-8 is not the main layer's"), \
        feedback.log()


def test_csv_data_keeps_its_names_where_the_output_does(executable, towns, tmp_path):
    main, _ = towns
    S, R = QVariant.String, QVariant.Double
    csv = write_layer(str(tmp_path / 'regions.csv'),
                      [('town_identifier', S, 0, 0), ('region_name', S, 0, 0), ('share', R, 0, 0)],
                      [['T4', 'Łódzkie', 0.25], ['T2', 'Genève', 1.5], ['T9', 'nowhere', 2.0]])
    layer = QgsVectorLayer('file://{}?delimiter=,'.format(csv), 'regions', 'delimitedtext')
    assert layer.isValid()
    for output, name in (('with_csv.dbf', 'region_nam'), ('with_csv.gpkg', 'region_name')):
        results, feedback = join(main, 'TOWN_ID', layer, 'town_identifier', str(tmp_path / output),
                                 FIELDS_TO_COPY=['region_name'])
        assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (2, 3)
        out = open_layer(results['OUTPUT'])
        assert [f.name() for f in out.fields()][-4:] == ['TOWN_ID', 'NAME', 'POP', name]
        rows = {f['TOWN_ID']: f[name] for f in out.getFeatures()}
        assert rows['T4'] == 'Łódzkie' and rows['T2'] == 'Genève'
    assert not os.path.exists(csv[:-4] + '.dbf')


def test_counts_come_from_the_tool_with_a_field_wider_than_255(executable, tmp_path):
    main = write_dbf(str(tmp_path / 'wide.dbf'), [('ID', 'C', 2), ('NOTE', 'C', 300)],
                     [['a', 'x' * 300], ['b', ''], ['z', 'note']])
    data = write_dbf(str(tmp_path / 'keys.dbf'), [('ID', 'C', 2), ('V', 'C', 3)], [['a', '1'], ['b', '2']])
    results, feedback = join(main, 'ID', data, 'ID', str(tmp_path / 'wide_out.dbf'))
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (2, 1)
    assert any('Keys without a match: z' in i for i in feedback.infos)


# Each parameter's value and the options it passes (beside those always passed).
PARAMETER_CASES = [
    ({}, ['--verbatim']),
    ({'KEEP_VALUES': False}, []),
    ({'KEY_MATCHING': 1}, ['--verbatim', '--ignore-case']),
    ({'KEY_MATCHING': 2}, ['--verbatim', '--numeric-keys']),
    ({'KEY_MATCHING': 3}, ['--verbatim', '--numeric-keys', '--ignore-case']),
    ({'FIELDS_TO_COPY': ['AREA', 'REGION']}, ['--verbatim', '--fields=AREA,REGION']),
    ({'PREFIX': 's_'}, ['--verbatim', '--prefix=s_']),
]


@pytest.mark.parametrize('params, options', PARAMETER_CASES)
def test_each_parameter_passes_its_option(executable, towns, tmp_path, params, options):
    main, data = towns
    _, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.dbf'), **params)
    command = feedback.commands[0].split(' ')
    assert command[1:command.index('--')] == ALWAYS + options


def test_the_options_reach_the_output(executable, towns, tmp_path):
    main, _ = towns
    data = write_dbf(str(tmp_path / 'mixed.dbf'), [('ID', 'C', 4), ('POP', 'N', 6), ('SINCE', 'D', 8)],
                     [['t1', '12', '20240131'], ['T3', '', '']])
    results, _ = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'opts.dbf'),
                      PREFIX='s_', KEY_MATCHING=1, KEEP_VALUES=False)
    out = open_layer(results['OUTPUT'])
    assert [f.name() for f in out.fields()] == ['TOWN_ID', 'NAME', 'POP', 's_POP', 's_SINCE']
    rows = {f['TOWN_ID']: (f['s_POP'], f['s_SINCE']) for f in out.getFeatures()}
    assert rows['T1'] == (12, 20240131) and rows['T3'] == (0, 0)    # the command line's rules
    assert results['JOINED_COUNT'] == 2                               # t1 matched T1 ignoring case
    results, _ = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'dup.dbf'), KEY_MATCHING=1)
    assert [f.name() for f in open_layer(results['OUTPUT']).fields()][3] == 'POP_1'


def test_a_data_table_written_first_takes_the_key_rules(executable, towns, tmp_path):
    main, _ = towns
    data = write_layer(str(tmp_path / 'lower.csv'), [('ID', QVariant.String, 0, 0), ('V', QVariant.String, 0, 0)],
                       [['t1', 'one'], ['t3', 'three'], ['t9', 'none']])
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.dbf'), KEY_MATCHING=1)
    assert feedback.infos[0].startswith('File route, the data table written first'), feedback.log()
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (2, 3)
    assert {f['TOWN_ID']: f['V'] for f in open_layer(results['OUTPUT']).getFeatures()}['T3'] == 'three'
    assert not any(name.startswith('.tabweld-') for name in os.listdir(tmp_path))


def test_the_command_lines_value_rules_are_the_same_on_both_routes(executable, tmp_path):
    main = write_dbf(str(tmp_path / 'rules.dbf'), [('ID', 'C', 4), ('DAY', 'D', 8), ('OK', 'L', 1), ('N', 'N', 6)],
                     [['a', '20240131', 'T', '12'], ['b', '', 'F', ''], ['c', '19991231', '?', '7']])
    data = write_dbf(str(tmp_path / 'rdata.dbf'), [('ID', 'C', 4), ('WHEN', 'D', 8), ('YES', 'L', 1), ('M', 'N', 4)],
                     [['a', '20000101', 'T', ''], ['b', '', 'F', '5']])
    got = []
    for output in ('file.dbf', 'qgis.gpkg'):
        results, feedback = join(main, 'ID', data, 'ID', str(tmp_path / output), KEEP_VALUES=False)
        assert feedback.infos[0].startswith('File route' if output == 'file.dbf' else 'QGIS route'), feedback.log()
        rows = values(open_layer(results['OUTPUT']))
        got.append([attrs[-7:] for attrs, _ in rows])
    # Dates as numbers and empty numbers as 0 on both; a logical NULL on
    # the file route (GDAL reads a dBase logical as text, which the QGIS
    # route keeps).
    assert got[0] == [['a', 20240131.0, None, 12.0, 20000101.0, None, 0.0],
                      ['b', 0.0, None, 0.0, 0.0, None, 5.0],
                      ['c', 19991231.0, None, 7.0, None, None, None]]
    assert [[v for i, v in enumerate(row) if i not in (2, 5)] for row in got[1]] == \
        [[v for i, v in enumerate(row) if i not in (2, 5)] for row in got[0]]


def test_no_match_warns_of_the_likely_causes(executable, towns, tmp_path):
    main, _ = towns
    S = QVariant.String
    data = write_layer(str(tmp_path / 'padded.dbf'), [('ID', S, 6, 0), ('V', S, 4, 0)],
                       [['t1', 'a'], ['T-1', 'b']])
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'none.dbf'))
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (0, 5)
    assert any('No main record matched' in w and 'Key matching' in w for w in feedback.warnings)


@pytest.mark.parametrize('case, message', [
    ('main key', 'Cannot locate main key field: NOPE'),
    ('data key', 'Cannot locate data key field: NOPE'),
    ('output replaces main', 'Output table would replace an input table: {main_dbf}'),
    ('converted main key', 'Cannot locate main key field: NOPE'),
    ('selection replaces main', 'Output table would replace an input table: {main_dbf}'),
    ('gpkg replaces main', 'Output table would replace an input table: {tmp}/towns.gpkg'),
    ('bad prefix', 'The joined field prefix "a b" cannot be used in a shapefile or dBase table: there it takes 1 '
                   'to 9 letters, digits or _.'),
    ('missing folder', 'Cannot write the output {tmp}/none/o.shp: the folder {tmp}/none cannot be used '
                       '(no such folder).'),
    ('folder is a file', 'Cannot write the output {tmp}/towns.prj/o.shp: the folder {tmp}/towns.prj cannot be used '
                         '(it is not a folder).'),
    ('unwritable folder', 'Cannot write the output {tmp}/locked/o.shp: the folder {tmp}/locked is not writable '
                          '(permission denied).'),
])
def test_failures_reach_the_user_in_words_and_harm_no_file(executable, towns, tmp_path, case, message):
    main, data = towns
    main_dbf = str(tmp_path / 'towns.dbf')
    (tmp_path / 'locked').mkdir(mode=0o500)
    before = digest(layer_files(main) + [data])
    memory = _memory(open_layer(main))
    gpkg = _geopackage(open_layer(main), tmp_path)
    before.update(digest([gpkg]))
    args = {
        'main key': (main, 'NOPE', data, 'ID', str(tmp_path / 'o.dbf')),
        'data key': (main, 'TOWN_ID', data, 'NOPE', str(tmp_path / 'o.dbf')),
        'output replaces main': (main, 'TOWN_ID', data, 'ID', main),
        'converted main key': (memory, 'NOPE', data, 'ID', str(tmp_path / 'o.dbf')),
        'selection replaces main': (QgsProcessingFeatureSourceDefinition(main, True), 'TOWN_ID', data, 'ID', main),
        'gpkg replaces main': (gpkg, 'TOWN_ID', data, 'ID', gpkg),
        'bad prefix': (main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.dbf')),
        'missing folder': (main, 'TOWN_ID', data, 'ID', str(tmp_path / 'none' / 'o.shp')),
        'folder is a file': (main, 'TOWN_ID', data, 'ID', str(tmp_path / 'towns.prj' / 'o.shp')),
        'unwritable folder': (main, 'TOWN_ID', data, 'ID', str(tmp_path / 'locked' / 'o.shp')),
    }[case]
    if case == 'unwritable folder' and os.geteuid() == 0:
        pytest.skip('every folder is writable for root')
    extra = {'PREFIX': 'a b'} if case == 'bad prefix' else {}
    error, feedback = failed_join(*args, **extra)
    expected = message.format(main_dbf=main_dbf, tmp=tmp_path)
    assert error.splitlines()[0] == expected, error
    assert digest(layer_files(main) + [data, gpkg]) == before
    assert not (tmp_path / 'o.dbf').exists()
    if 'folder' in case:
        assert not any(i.startswith('Running') for i in feedback.infos)


@pytest.mark.parametrize('setting, message', [
    ('notes.txt', 'The "tabweld executable" setting names {}, which is not an executable file'),
    ('', 'Cannot find the tabweld executable: set "tabweld executable" in Settings > Options > Processing'),
])
def test_missing_executable_names_the_setting(towns, tmp_path, monkeypatch, setting, message):
    main, data = towns
    # PATH without tabweld; the setting names a file that is not executable.
    monkeypatch.setenv('PATH', str(tmp_path))
    if setting:
        setting = str(tmp_path / setting)
        open(setting, 'w').close()
    ProcessingConfig.setSettingValue(SETTING_EXECUTABLE, setting)
    try:
        from qgis.core import QgsApplication
        algorithm = QgsApplication.processingRegistry().algorithmById('tabweld:join')
        can, why = algorithm.canExecute()
        error, _ = failed_join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.dbf'))
    finally:
        ProcessingConfig.setSettingValue(SETTING_EXECUTABLE, '')
    assert not can and why.startswith(message.format(setting)), why
    assert error.startswith(message.format(setting)), error
    assert not (tmp_path / 'o.dbf').exists()


@pytest.fixture(scope='module')
def large(tmp_path_factory):
    """10^6 main and data records (the benchmark's tables), and their whole join."""
    folder = tmp_path_factory.mktemp('large')
    n = 1000000
    subprocess.run([os.environ['TABWELD_GENTABLES'], str(folder / 'm.dbf'), str(folder / 'd.dbf'), str(n), str(n),
                    '1', '0.8', 'shuffled'], check=True, stdout=subprocess.DEVNULL)
    return folder, n


def test_cancel_of_the_file_route_leaves_an_existing_layer_whole(executable, towns, large, tmp_path):
    folder, n = large
    main, data = towns
    # An older layer of the output's name, with shapes, shown in the project.
    join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'part.shp'))
    older = digest(layer_files(tmp_path / 'part.shp'))
    layer = QgsProject.instance().addMapLayer(open_layer(str(tmp_path / 'part.shp'), 'part'))
    try:
        inputs = digest([str(folder / 'm.dbf'), str(folder / 'd.dbf')])
        error, feedback = failed_join(str(folder / 'm.dbf'), 'PLACE_ID', str(folder / 'd.dbf'), 'ID',
                                      str(tmp_path / 'part.shp'), feedback=Feedback(cancel_at=60))
        assert error == 'Canceled: the join did not finish.'
        assert feedback.infos[0].startswith('File route'), feedback.log()
        stopped = [i for i in feedback.infos if i.startswith('Canceled during the join, after ')]
        assert stopped and stopped[0].endswith(': {} was left as it was.'.format(tmp_path / 'part.dbf')), \
            feedback.log()
        records = int(stopped[0].split('after ')[1].split(' ')[0])
        assert 0 < records < n, 'the cancel came before the first main record or after the last'
        assert digest(layer_files(tmp_path / 'part.shp')) == older
        assert layer.featureCount() == 5 and layer.isValid()
        assert not any(name.startswith('.tabweld-') for name in os.listdir(tmp_path))
        assert digest([str(folder / 'm.dbf'), str(folder / 'd.dbf')]) == inputs
    finally:
        QgsProject.instance().removeMapLayer(layer.id())


# Where a cancel comes (the percent of the whole bar), the output, and what
# the log then says: the conversion of the data table, of the main layer and
# of the joined layer to the output's format.
CONVERSION_CASES = {
    'data': (5, 'kept.dbf', 'Canceled while reading the data table: no output was written.'),
    'data of numbers': (5, 'kept.dbf', 'Canceled while QGIS wrote the data table: no output was written.'),
    'main': (5, 'kept.dbf', 'Canceled while QGIS wrote the main layer: no output was written.'),
    'main, QGIS route': (5, 'kept.gpkg', "Canceled while reading the main layer's keys: no output was written."),
    'output': (75, 'kept.gpkg', 'Canceled while QGIS was writing the output, after {count} features: {output} was '
                                'left as it was.'),
}


@pytest.mark.parametrize('case', CONVERSION_CASES)
def test_cancel_during_a_conversion_stops_it_and_leaves_an_older_output(executable, towns, tmp_path, case):
    main, data = towns
    cancel_at, name, message = CONVERSION_CASES[case]
    csv = tmp_path / 'big.csv'
    # V holds numbers (QGIS's writer writes the data table) or texts.
    line = 'T{0},{0}\n' if case == 'data of numbers' else 'T{0},v{0}\n'
    with open(csv, 'w') as f:
        f.write('ID,V\n')
        f.writelines(line.format(i) for i in range(300000))
    big = QgsVectorLayer('file://{}?delimiter=,'.format(csv), 'big', 'delimitedtext')
    assert big.isValid()
    output = tmp_path / name
    output.write_bytes(b'an older table')
    args = (main, 'TOWN_ID', big, 'ID') if case.startswith('data') else (big, 'ID', data, 'ID')
    # The main layer's conversion: QGIS writing it whole for the file route
    # (a .dbf output) or its keys read for the QGIS route (a GeoPackage).
    error, feedback = failed_join(*args, str(output), feedback=Feedback(cancel_at=cancel_at))
    assert error == 'Canceled: the join did not finish.'
    count = re.search(r'after (\d+) features', feedback.log())
    assert message.format(output=output, count=count.group(1) if count else '') in feedback.infos, feedback.log()
    assert any(i.startswith('Running') for i in feedback.infos) == (case == 'output')
    assert output.read_bytes() == b'an older table'



def test_cancel_while_qgis_writes_a_joined_table_leaves_an_older_output(executable, large, tmp_path):
    folder, n = large
    output = tmp_path / 'kept.gpkg'
    output.write_bytes(b'an older table')
    error, feedback = failed_join(str(folder / 'm.dbf'), 'PLACE_ID', str(folder / 'd.dbf'), 'ID', str(output),
                                  feedback=Feedback(cancel_at=50))
    assert error == 'Canceled: the join did not finish.'
    assert feedback.infos[0].startswith('File route, written by QGIS'), feedback.log()
    count = re.search(r'Canceled while QGIS was writing the output, after (\d+) features: (.*) was left as it was',
                      feedback.log())
    assert count and 0 < int(count.group(1)) < n and count.group(2) == str(output), feedback.log()
    assert output.read_bytes() == b'an older table'
    assert os.listdir(tmp_path) == ['kept.gpkg']


def geopackage_tables(path):
    from qgis.core import QgsProviderRegistry
    connection = QgsProviderRegistry.instance().providerMetadata('ogr').createConnection(str(path), {})
    return sorted(t.tableName() for t in connection.tables())


@pytest.mark.parametrize('older', [False, True])
def test_cancel_into_an_existing_geopackage_leaves_its_layers_as_they_were(executable, towns, tmp_path, older):
    main, data = towns
    gpkg = tmp_path / 'project.gpkg'
    write_layer(str(gpkg), [('ID', QVariant.String, 4, 0)], [['x']], points=[(0, 0)])
    target = "ogr:dbname='{}' table=\"joined\" (geom)".format(gpkg)
    if older:
        join(main, 'TOWN_ID', data, 'ID', target)
    before = {name: values(open_layer('{}|layername={}'.format(gpkg, name))) for name in geopackage_tables(gpkg)}
    csv = tmp_path / 'big.csv'
    with open(csv, 'w') as f:
        f.write('ID,V\n')
        f.writelines('T{},v{}\n'.format(i, i) for i in range(300000))
    big = QgsVectorLayer('file://{}?delimiter=,'.format(csv), 'big', 'delimitedtext')
    error, feedback = failed_join(big, 'ID', data, 'ID', target, feedback=Feedback(cancel_at=75))
    assert error == 'Canceled: the join did not finish.'
    assert any(i.startswith('Canceled while QGIS was writing the output') and
               i.endswith('{}|layername=joined was left as it was.'.format(gpkg)) for i in feedback.infos), \
        feedback.log()
    assert geopackage_tables(gpkg) == sorted(before)
    assert {name: values(open_layer('{}|layername={}'.format(gpkg, name))) for name in before} == before


def test_a_layer_of_an_existing_geopackage_is_replaced_whole(executable, towns, tmp_path):
    main, data = towns
    gpkg = tmp_path / 'project.gpkg'
    write_layer(str(gpkg), [('ID', QVariant.String, 4, 0)], [['x']], points=[(0, 0)])
    target = "ogr:dbname='{}' table=\"joined\" (geom)".format(gpkg)
    join(main, 'TOWN_ID', data, 'ID', target, DISCARD_NONMATCHING=True)
    result, _ = join(main, 'TOWN_ID', data, 'ID', target)
    assert result['OUTPUT'] == '{}|layername=joined'.format(gpkg)
    assert geopackage_tables(gpkg) == ['joined', 'project']
    # The GeoPackage's own fid first.
    assert [(a[1:], g) for a, g in values(open_layer(result['OUTPUT']))] == values(native_join(main, 'TOWN_ID', data,
                                                                                                  'ID'))
