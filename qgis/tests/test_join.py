"""tabweld:join through processing.run, in this process's QGIS."""

import os
import struct
import subprocess

import pytest
from qgis.core import QgsProcessingException, QgsVectorLayer, QgsWkbTypes

import processing
from processing.tools import dataobjects
from processing.core.ProcessingConfig import ProcessingConfig
from conftest import Feedback, open_layer, write_dbf, write_layer
from qgis.PyQt.QtCore import QVariant
from tabweld.join_algorithm import SETTING_EXECUTABLE


def join(main, main_key, data, data_key, output, feedback=None, context=None):
    feedback = feedback or Feedback()
    params = {'MAIN': main, 'MAIN_KEY': main_key, 'DATA': data, 'DATA_KEY': data_key, 'OUTPUT': output}
    return processing.run('tabweld:join', params, feedback=feedback, context=context), feedback


def failed_join(*args, feedback=None):
    """The algorithm's error and its log, for a join that must fail."""
    feedback = feedback or Feedback()
    with pytest.raises(QgsProcessingException) as error:
        join(*args, feedback=feedback)
    return str(error.value), feedback


def header(path):
    with open(path, 'rb') as f:
        head = f.read(12)
    return struct.unpack('<IHH', head[4:12])   # records, header length, record length


def test_shapefile_main_gives_the_command_lines_table_and_a_complete_layer(executable, towns, tmp_path):
    main, data = towns
    context = dataobjects.createContext()
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'joined.shp'), context=context)

    subprocess.run([executable, 'TOWN_ID', 'ID', main, data, str(tmp_path / 'cli')], check=True)
    with open(tmp_path / 'joined.dbf', 'rb') as a, open(tmp_path / 'cli.dbf', 'rb') as b:
        assert a.read() == b.read()
    assert (tmp_path / 'joined.cpg').read_bytes() == (tmp_path / 'cli.cpg').read_bytes()

    assert results['OUTPUT'] == str(tmp_path / 'joined.shp')
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (3, 2)
    joined, source = open_layer(results['OUTPUT']), open_layer(main)
    assert joined.featureCount() == 5
    assert joined.wkbType() == source.wkbType() == QgsWkbTypes.Point
    assert joined.crs().authid() == source.crs().authid() == 'EPSG:2056'
    rows = {f['TOWN_ID']: (f['REGION'], f['AREA'], f.geometry().asPoint().x()) for f in joined.getFeatures()}
    assert rows['T1'] == ('Zürich', 87.88, 2683000)          # the first data record of T1 wins
    assert rows['T2'][0] is None or rows['T2'][0] == QVariant()  # no match: NULL
    assert 'Running {}'.format(executable) in feedback.infos
    assert any('3 of 5 main records joined; 2 without a match' in i for i in feedback.infos)
    assert feedback.progress[-1] == 100
    # The desktop adds the layers a context lists to the project.
    assert results['OUTPUT'] in context.layersToLoadOnCompletion()


def test_dbf_output_is_the_table_alone_and_replaces_an_older_layers_shapes(executable, towns, tmp_path):
    main, data = towns
    # A .dbf main layer has no shapes: a .shp output leaves no shapes of an
    # earlier layer of that name beside the new table.
    stale = tmp_path / 'old.shp'
    join(main, 'TOWN_ID', data, 'ID', str(stale))
    assert stale.exists()
    results, _ = join(str(tmp_path / 'towns.dbf'), 'TOWN_ID', data, 'ID', str(stale))
    assert results['OUTPUT'] == str(tmp_path / 'old.dbf')
    assert not stale.exists() and not (tmp_path / 'old.shx').exists() and not (tmp_path / 'old.prj').exists()
    assert open_layer(results['OUTPUT']).featureCount() == 5


def test_csv_data_joins_by_its_converted_table(executable, towns, tmp_path):
    main, _ = towns
    S, R = QVariant.String, QVariant.Double
    csv = write_layer(str(tmp_path / 'regions.csv'),
                      [('town_identifier', S, 0, 0), ('region_name', S, 0, 0), ('share', R, 0, 0)],
                      [['T4', 'Łódzkie', 0.25], ['T2', 'Genève', 1.5], ['T9', 'nowhere', 2.0]])
    layer = QgsVectorLayer('file://{}?delimiter=,'.format(csv), 'regions', 'delimitedtext')
    assert layer.isValid()
    results, feedback = join(main, 'TOWN_ID', layer, 'town_identifier',
                             str(tmp_path / 'with_csv.dbf'))
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (2, 3)
    log = feedback.log()
    assert 'is not a dBase table: QGIS wrote it to a temporary dBase table' in log
    assert 'region_nam' in log                     # the fields it wrote, by their dBase names
    assert 'The key field town_identifier is called town_ident there.' in log
    rows = {f['TOWN_ID']: f['region_nam'] for f in open_layer(results['OUTPUT']).getFeatures()}
    assert rows['T4'] == 'Łódzkie' and rows['T2'] == 'Genève'
    assert not os.path.exists(csv[:-4] + '.dbf')


def test_no_match_warns_of_the_likely_causes(executable, towns, tmp_path):
    main, _ = towns
    S = QVariant.String
    data = write_layer(str(tmp_path / 'padded.dbf'), [('ID', S, 6, 0), ('V', S, 4, 0)],
                       [['t1', 'a'], ['T-1', 'b']])
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'none.dbf'))
    assert (results['JOINED_COUNT'], results['UNJOINABLE_COUNT']) == (0, 5)
    assert any('No main record matched' in w and 'type' in w and 'padded' in w for w in feedback.warnings)


def test_only_logical_data_fields_give_no_counts(executable, towns, tmp_path):
    main, _ = towns
    data = write_dbf(str(tmp_path / 'flags.dbf'), [('ID', 'C', 4), ('OK', 'L', 1), ('DONE', 'L', 1)],
                     [['T1', 'T', 'F'], ['T2', 'N', 'Y']])
    results, feedback = join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'flags_out.dbf'))
    assert results['JOINED_COUNT'] is None and results['UNJOINABLE_COUNT'] is None
    assert any('cannot be told apart' in w for w in feedback.warnings)


@pytest.mark.parametrize('case, message', [
    ('main key', 'Cannot locate main key field: NOPE'),
    ('data key', 'Cannot locate data key field: NOPE'),
    ('output replaces main', 'Output table would replace an input table: {main_dbf}'),
    ('csv main', 'The main layer must be a shapefile or a dBase table'),
    ('csv output', 'The output must be a shapefile (.shp) or a dBase table (.dbf)'),
])
def test_failures_reach_the_user_in_the_tools_words(executable, towns, tmp_path, case, message):
    main, data = towns
    main_dbf = str(tmp_path / 'towns.dbf')
    before = open(main_dbf, 'rb').read()
    args = {
        'main key': (main, 'NOPE', data, 'ID', str(tmp_path / 'o.dbf')),
        'data key': (main, 'TOWN_ID', data, 'NOPE', str(tmp_path / 'o.dbf')),
        'output replaces main': (main, 'TOWN_ID', data, 'ID', main),
        'csv main': (QgsVectorLayer('file://{}?delimiter=,'.format(write_layer(
            str(tmp_path / 'm.csv'), [('K', QVariant.String, 0, 0)], [['T1']])), 'm', 'delimitedtext'),
            'K', data, 'ID', str(tmp_path / 'o.dbf')),
        'csv output': (main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.csv')),
    }[case]
    error, _ = failed_join(*args)
    expected = message.format(main_dbf=main_dbf)
    assert error == expected or (not case.endswith('key') and case != 'output replaces main'
                                 and error.startswith(expected)), error
    assert open(main_dbf, 'rb').read() == before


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
        error, _ = failed_join(main, 'TOWN_ID', data, 'ID', str(tmp_path / 'o.dbf'))
    finally:
        ProcessingConfig.setSettingValue(SETTING_EXECUTABLE, '')
    assert error.startswith(message.format(setting)), error
    assert not (tmp_path / 'o.dbf').exists()


def test_cancel_mid_run_leaves_a_truthful_output(executable, tmp_path):
    gen = os.environ['TABWELD_GENTABLES']
    n = 1000000
    subprocess.run([gen, str(tmp_path / 'm.dbf'), str(tmp_path / 'd.dbf'), str(n), str(n), '1', '0.8', 'shuffled'],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([executable, 'PLACE_ID', 'ID', str(tmp_path / 'm'), str(tmp_path / 'd'), str(tmp_path / 'whole')],
                   check=True)
    error, feedback = failed_join(str(tmp_path / 'm.dbf'), 'PLACE_ID', str(tmp_path / 'd.dbf'), 'ID',
                                  str(tmp_path / 'part.dbf'), feedback=Feedback(cancel_at=1))
    assert error == 'Canceled: the join did not finish.'

    records, header_length, record_length = header(tmp_path / 'part.dbf')
    assert 0 < records < n, 'the cancel came too late to test: the join had finished'
    part = (tmp_path / 'part.dbf').read_bytes()
    assert len(part) == header_length + records * record_length + 1
    with open(tmp_path / 'whole.dbf', 'rb') as f:
        whole = f.read(len(part) - 1)
    # The same fields and records as the whole join's, but for the count.
    assert part[header_length:-1] == whole[header_length:]
    assert part[32:header_length] == whole[32:header_length]
    assert 'Canceled: the output {} holds the first {} of {} records.'.format(
        tmp_path / 'part.dbf', records, n) in feedback.infos
